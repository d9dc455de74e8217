// Truth capsules: a bundle of evidence about one FastAPI endpoint, assembled
// from the index alone — the handler's span, its dependency functions, its
// pydantic models, the project's middleware, exception handlers and callees
// reachable through the call graph, and what could not be resolved. Nothing
// is parsed and nothing is written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "atlas/artifact.h"
#include "atlas/storage/repository.h"
#include "atlas/analysis/records.h"
#include "core/result.h"

namespace norvo::atlas {
class Atlas;
}

namespace norvo::atlas::analysis {

// The capsule over already read index contents: `artifacts` ordered by file
// path then start line, `calls` by caller then line. Request errors are
// AtlasUnavailable (recoverable false) with the request's message. The
// capsule's elapsed_ms counts from the start of this call.
//
// Selection by method and path never returns another handler: the path must
// match one of the endpoint's full paths (its "full_path:" tags, else its
// router prefix joined with its route path) or, failing every full path, its
// route path, segment by segment with path parameters compared by position.
// The match with most literal segments wins; several equal matches or none
// are an error naming the closest candidates (whatever `strict` says). The
// endpoint dict also lists `full_paths`. Call edges are keyed by their caller
// with the class part of the scope dropped (module + "." + function name),
// which is how artifacts are named, so the call walks also continue through
// methods. A schema name that is a wrapped type text (list[Item], Item | None)
// that does not resolve as a whole gives the models it mentions. Unresolved
// entries are listed once per (kind, detail).
Result<nlohmann::json> build_truth_capsule(const CapsuleRequest& request, const std::vector<Artifact>& artifacts,
                                           const std::vector<storage::CallEdge>& calls);

// The whole method: freshness check (may scan), index reads, capsule. Runs
// in the "fastapi_truth_capsule" span; a failure is logged at ERROR with its
// text before it is returned.
Result<nlohmann::json> fastapi_truth_capsule(Atlas& atlas, const CapsuleRequest& request);

}  // namespace norvo::atlas::analysis
