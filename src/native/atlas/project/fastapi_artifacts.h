// Carrying the FastAPI application model into the index's artifact records:
// endpoints get their full paths, the route path of their real route
// decorator, resolved dependencies and the security schemes they reach;
// classes that are models become model artifacts; functions decorated by an
// object that is known not to be FastAPI stop being endpoints.
#pragma once

#include <vector>

#include "atlas/artifact.h"
#include "atlas/project/fastapi_app.h"

namespace norvo::atlas::project {

// Tags written on endpoints: "full_path:<path>" per full path,
// "fastapi_router:<router id>", and when a security scheme is reached
// "auth_enforced", "auth_scheme:<scheme class>" and "auth_enforced_by:<the
// direct dependency that reaches it>". `router_prefix` becomes the full
// prefix of the first path. direct_dependencies, dependency_chain,
// security_dependencies and request_models hold qualified names where the
// model resolved them (the source text where it did not).
void apply_fastapi_app(const FastapiApp& app, std::vector<Artifact>& artifacts);

// The same for a freshly parsed definition of `file_path` (the analyses
// re-parse): an endpoint's route path comes from its route decorator and
// its router prefix is its first full prefix; a function decorated by an
// object known not to be FastAPI loses its route tags.
void apply_fastapi_app(const FastapiApp& app, const std::string& file_path, parser::Definition& def);

}  // namespace norvo::atlas::project
