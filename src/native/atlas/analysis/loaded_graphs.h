// The query graphs of an index (import graph, call graph, artifacts), loaded
// on first use and kept on the Atlas while the index is unchanged, so that
// repeated queries answer from memory. The index counts as changed when this
// connection wrote rows since the load or another connection committed
// (SQLite's total_changes and data_version). Each accessor reads only the
// table it needs.
#pragma once

#include <memory>
#include <vector>

#include "atlas/analysis/impact.h"
#include "atlas/analysis/import_graph.h"
#include "atlas/artifact.h"
#include "core/result.h"

namespace norvo::atlas {
class Atlas;
}

namespace norvo::atlas::analysis {

// Shared with the cache: a result stays usable after the cache moved on. A
// read failure is returned (Database errors of the repository reads).
[[nodiscard]] Result<std::shared_ptr<const ImportGraph>> loaded_import_graph(Atlas& atlas);
[[nodiscard]] Result<std::shared_ptr<const CallGraph>> loaded_call_graph(Atlas& atlas);
[[nodiscard]] Result<std::shared_ptr<const std::vector<Artifact>>> loaded_artifacts(Atlas& atlas);

}  // namespace norvo::atlas::analysis
