// The FastAPI application model of a whole project, built from the per-file
// facts of the parser (parser/fastapi.h) and nothing else: which objects are
// FastAPI applications and routers (by a construction that resolves to the
// `fastapi` package), how include_router/mount chains hang them together with
// their prefixes, tags and dependencies, every endpoint's full paths, its
// dependencies resolved to qualified names with their sub-dependencies, the
// security schemes it reaches, and which classes are pydantic/SQLModel models.
//
// Pure C++ over facts: no Python, no I/O. Names are resolved the way Python
// would through the project's modules (packages as their __init__), imports
// with aliases and relative levels; what leads outside the project stays an
// external dotted name (fastapi.APIRouter). Every walk has a visited set and
// explicit bounds, since the input is a repository someone else wrote.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "atlas/parser/definitions.h"
#include "atlas/parser/fastapi.h"

namespace norvo::atlas::project {

// One parsed file as the model reads it. The pointers must outlive the call
// of build_fastapi_app.
struct FileInput {
  std::string file_path;  // relative to the project root, '/' separators
  std::string module;     // its module name (project/module_map.h): pkg/__init__.py is pkg
  const parser::FastapiFacts* facts = nullptr;
};

inline constexpr size_t kMaxIncludeDepth = 32;       // include/mount chain length
inline constexpr size_t kMaxPrefixesPerRouter = 64;  // full prefixes kept per router
inline constexpr size_t kMaxDependencyDepth = 25;    // sub-dependency levels followed
inline constexpr size_t kMaxDependencyNodes = 256;   // dependency callables met per endpoint
inline constexpr size_t kMaxFastapiResolveSteps = 64;       // import hops of one name resolution

// One dependency as declared: where (a parameter, the route decorator, a
// router or include), its source text, and what it resolved to.
struct DependencyUse {
  std::string origin;  // "param:<name>", "decorator", "router:<router id>", "include:<router id>"
  std::string text;    // as written: get_db, get_repository(UsersRepository)
  std::string target;  // qualified callable (project or external); empty when unresolved
  bool is_security = false;  // a Security(...) marker
};

// A security scheme reached by an endpoint's dependency graph.
struct SchemeUse {
  std::string scheme;  // the scheme object or class: app.api.deps.reusable_oauth2
  std::string kind;    // the FastAPI class: OAuth2PasswordBearer, APIKeyHeader, ..., or Security
  std::string via;     // the endpoint's direct dependency through which it is reached
};

struct EndpointModel {
  std::string file_path;
  std::string module;          // module name, as artifacts carry it
  std::string function;        // scope inside the file (f, or C.m)
  std::string qualified_name;  // module + "." + last name, as artifacts are named
  int64_t line = 0;
  bool is_async = false;
  std::vector<std::string> methods;  // lower case
  std::optional<std::string> route_path;
  std::string router;  // router id, or "" when the receiver did not resolve
  std::vector<std::string> full_paths;
  std::vector<DependencyUse> dependencies;
  std::vector<std::string> dependency_chain;  // qualified callables reached, first-visit order
  std::vector<SchemeUse> schemes;
  std::vector<std::string> request_models;  // qualified model classes of body parameters
  std::optional<std::string> route_name;    // the route decorator's name=
};

// A test that requests an endpoint through a test client, by method and full
// path (or by the route name given to url_path_for).
struct TestLink {
  std::string test_caller;  // artifact module path + "." + the calling function's scope
  std::string test_file;
  int64_t line = 0;
  size_t endpoint = 0;  // index into FastapiApp::endpoints
};

struct RouterModel {
  std::string id;  // module + "." + [scope + "."] + variable
  std::string file_path;
  std::string variable;
  bool is_app = false;
  int64_t line = 0;
  std::optional<std::string> own_prefix;
  std::vector<std::string> tags;
  bool own_prefix_literal = true;     // own_prefix is a literal, not a symbolic "{expr}"
  std::vector<std::string> prefixes;  // full prefixes under the applications (bounded)
  // The first full prefix under an application whose every part is a
  // literal: what the router's endpoints carry as their router prefix.
  std::optional<std::string> resolved_prefix;
  struct Include {
    std::string child;   // router id
    std::string prefix;  // resolved prefix text ("" when none)
    bool is_mount = false;
  };
  std::vector<Include> includes;
  std::vector<size_t> endpoints;  // indexes into FastapiApp::endpoints
};

struct FastapiApp {
  std::vector<RouterModel> routers;
  std::vector<EndpointModel> endpoints;
  // Route decorators whose receiver resolved to something that is not a
  // FastAPI application or router: (file path, function line).
  std::vector<std::pair<std::string, int64_t>> rejected_routes;
  std::vector<bool> rejected_async;  // per rejected route: an async def
  std::unordered_set<std::string> models;    // qualified class names (module path + "." + scope)
  std::unordered_set<std::string> settings;  // the subset that are settings classes
  // Classes, named as artifacts are (module path + "." + class name), whose
  // every base resolved and none leads to a model base (a pydantic config
  // class deriving from BaseConfig, a class of another library).
  std::unordered_set<std::string> not_models;
  std::vector<TestLink> test_links;  // in file order, then line order

  // The endpoint declared at `line` of `file_path`, or nullptr.
  const EndpointModel* endpoint_at(const std::string& file_path, int64_t line) const;
  bool is_rejected(const std::string& file_path, int64_t line) const;
  const RouterModel* router(const std::string& id) const;

  // Built by build_fastapi_app: "file:line" -> endpoint, router id -> router.
  std::unordered_map<std::string, size_t> endpoint_index;
  std::unordered_map<std::string, size_t> router_index;
  std::unordered_set<std::string> rejected_index;
};

FastapiApp build_fastapi_app(const std::vector<FileInput>& files);

// A route path joined to a prefix as FastAPI joins them: plain concatenation.
std::string join_path(const std::string& prefix, const std::string& path);

// How a route path matches a requested path, segment by segment (leading and
// trailing slashes and a query string ignored): -1 for no match, else the
// number of literal segments that matched. A {parameter} of the route matches
// any one segment; a {placeholder} of the request matches only a parameter.
int path_match(std::string_view route, std::string_view requested);

}  // namespace norvo::atlas::project
