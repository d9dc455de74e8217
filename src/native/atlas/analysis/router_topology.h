// Router topology: how the FastAPI routers of a project hang together —
// which routers exist, under which URL prefix, in which modules their
// endpoints live, which routers include which, and which endpoints are
// declared directly on the application object. Works from freshly parsed
// definitions only (no policy, no call edges); never writes to the index.
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

#include "atlas/analysis/fastapi_scaling.h"
#include "core/result.h"

namespace norvo::atlas {
class Atlas;
}

namespace norvo::atlas::analysis {

// The topology of already collected analysis records and the application
// model built over the same files: {"applications": [...], "direct_app_routes":
// [...], "routers": [...]}.
//
// Every router the model resolved (a FastAPI()/APIRouter() construction) is a
// node of its own, named module + "." + variable, with its first full prefix
// and the routers it includes as the source declares them; "applications"
// holds each application as a tree down its include/mount chains (include
// prefix, own prefix, full prefixes, endpoints). Endpoints on receivers the
// model could not resolve keep the name-based routers ("unscoped" without a
// router tag) and the prefix-based include inference. When one variable name
// carries endpoints under two or more different prefixes, each module's
// router is then named module + "." + name (router_of). Endpoint entries also
// list their full paths.
nlohmann::json router_topology(const std::vector<AnalysisRecord>& records, const project::FastapiApp& app);

// The whole method: freshness check (may scan), records, topology. Runs in
// the "analyze_fastapi_router_topology" span; a failure is logged at ERROR
// with its text before it is returned.
Result<nlohmann::json> analyze_fastapi_router_topology(Atlas& atlas);

}  // namespace norvo::atlas::analysis
