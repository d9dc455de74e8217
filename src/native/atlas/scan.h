// The scan: brings the index in line with the project's Python sources, in
// stages: discover the admitted files (recording the tree's state); then per
// file, reuse its facts when it is unchanged, or parse it and replace its
// rows in the index (a vanished, ignored, refused or oversized file loses its
// rows); then a project-wide step over all stored facts (import targets,
// dependency chains, authentication tags); then the staleness record and a
// scan-run row.
//
// A file is unchanged when its size and times equal those recorded, or else
// when its content hash does. `atlas.incremental = false`, a changed
// configuration or a new facts format re-parse every file. Rows are written
// in batches of files; a file's rows change in one transaction.
//
// `atlas.parallel_workers` is reserved: parsing needs the interpreter lock
// and is most of a scan's time (bench/scan_vs_floor.py compares the scan with
// reading plus ast.parse alone), so the scan runs on the calling thread; no
// benchmark has shown a gain from moving reading or storing to other threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/result.h"

namespace norvo::atlas {

class Atlas;

struct FailedFile {
  std::string path;  // absolute, as discovered, as text
  std::optional<std::string> error;
};

// A file found but left out before parsing, and why: "refused by the
// security policy" or "larger than max_file_size".
struct SkippedFile {
  std::string path;  // relative to the root, as text
  std::string reason;
};

// Skipped files listed by name; beyond this only the counts grow.
inline constexpr size_t kMaxListedSkipped = 1000;

struct ScanResult {
  std::vector<FailedFile> failed_files;          // new failures and unchanged files that still fail
  std::vector<SkippedFile> skipped_files;        // the first kMaxListedSkipped, in walk order
  std::map<std::string, uint64_t> skipped_by_reason;
  std::map<std::string, uint64_t> artifacts_by_kind;  // artifacts produced by the files parsed now
  uint64_t files_scanned = 0;                    // admitted files
  uint64_t files_parsed = 0;                     // admitted files whose facts are stored (parsed or reused)
  uint64_t files_failed = 0;
  uint64_t files_skipped = 0;                    // all skipped files (skipped_by_reason summed)
  uint64_t files_cached = 0;                     // admitted files whose stored facts were reused
  uint64_t artifacts_found = 0;
  uint64_t duration_ms = 0;
};

// Raise when the parser's facts for the same source change, so that every
// index re-parses everything once instead of keeping facts of the old form.
inline constexpr int kFactsFormat = 7;

// Metadata keys of the scan's own state.
inline constexpr const char* kTreeKey = "scan_tree";
inline constexpr const char* kFingerprintKey = "scan_fingerprint";
inline constexpr const char* kPendingKey = "scan_pending";  // "1" while a scan's work is unfinished

// What the stored facts depend on besides the files: the facts format, the
// settings that decide which files are admitted, and the source roots found
// at `root` (they decide every module name).
std::string scan_fingerprint(const ProjectConfig& config, const std::filesystem::path& root);

// Runs a scan inside the "scan" log span. Per-file parse failures are
// listed, never fatal; any other failure aborts with its error, leaving what
// was already committed. A KeyboardInterrupt or SystemExit raised by the host
// during the scan stops it between files (or during the parse of one, which
// is then left out): the files finished so far stay committed, the index is
// marked as needing a scan, and the interruption error is returned with the
// Python exception still set.
Result<ScanResult> scan(Atlas& atlas);

}  // namespace norvo::atlas
