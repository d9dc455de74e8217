// The freshness check run before searches and FastAPI analyses: decides from
// what the last scan recorded (the tree's state, its settings, whether it
// finished), git HEAD and the index age whether to rescan, and runs at most
// one scan per call. The tree is compared entry by entry with the disk,
// reading metadata only (tree_state.h says why that sees every change that
// matters); files the scan refuses or ignores are not recorded, so changes
// to them never cause a scan.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace norvo::atlas {

class Atlas;

inline constexpr int64_t kMaxIndexAgeSecs = 3600;

// Scans when the index is missing or out of date. Fails only when the artifact
// count cannot be read or the scan fails.
Status ensure_indexed(Atlas& atlas);

// Why the recorded scan state no longer describes the project ("" when it
// still does): settings changed, a scan left its work unfinished, nothing
// recorded, or the first path that changed. Metadata only, never contents.
std::string tree_staleness(Atlas& atlas);

// The admitted files of the last scan (relative paths as bytes, in walk
// order) when its record still describes the project under this Atlas's
// settings; nullopt otherwise. Reads the index but never scans.
std::optional<std::vector<std::string>> fresh_admitted_files(const Atlas& atlas);

}  // namespace norvo::atlas
