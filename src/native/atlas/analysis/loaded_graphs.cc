// Query graphs cached per index version on the Atlas.
#include "atlas/analysis/loaded_graphs.h"

#include <memory>

#include "atlas/atlas.h"

namespace norvo::atlas::analysis {

namespace {

// All three entries share one version stamp; an empty pointer means that entry is not loaded yet.
struct LoadedGraphs {
  storage::sqlite::Db::Version version;
  std::shared_ptr<const ImportGraph> imports;
  std::shared_ptr<const CallGraph> calls;
  std::shared_ptr<const std::vector<Artifact>> artifacts;
};

// The cache of `atlas`, emptied first when the index changed since it was
// filled.
Result<LoadedGraphs*> current(Atlas& atlas) {
  // The version is read first, and a failure returns before the cache is touched.
  const auto version = NORVO_TRY(atlas.db().version());
  std::shared_ptr<void>& slot = atlas.query_cache();
  // The slot is created here as a LoadedGraphs, and the static_cast below relies on that.
  if (!slot) slot = std::make_shared<LoadedGraphs>();
  auto* g = static_cast<LoadedGraphs*>(slot.get());
  // A version change drops all three entries together. Callers already holding pointers keep their
  // old data.
  if (g->version != version) {
    *g = LoadedGraphs{};
    g->version = version;
  }
  return g;
}

}  // namespace

Result<std::shared_ptr<const ImportGraph>> loaded_import_graph(Atlas& atlas) {
  LoadedGraphs* g = NORVO_TRY(current(atlas));
  // On a load failure the error is returned and `imports` stays empty, so the next call tries the
  // load again.
  if (!g->imports) g->imports = std::make_shared<const ImportGraph>(NORVO_TRY(ImportGraph::load(atlas.db())));
  return g->imports;
}

Result<std::shared_ptr<const CallGraph>> loaded_call_graph(Atlas& atlas) {
  LoadedGraphs* g = NORVO_TRY(current(atlas));
  if (!g->calls) g->calls = std::make_shared<const CallGraph>(NORVO_TRY(CallGraph::load(atlas.db())));
  return g->calls;
}

Result<std::shared_ptr<const std::vector<Artifact>>> loaded_artifacts(Atlas& atlas) {
  LoadedGraphs* g = NORVO_TRY(current(atlas));
  if (!g->artifacts)
    g->artifacts = std::make_shared<const std::vector<Artifact>>(NORVO_TRY(storage::all_artifacts(atlas.db())));
  return g->artifacts;
}

}  // namespace norvo::atlas::analysis
