// FastAPI and pydantic metadata carried on definitions: the parameter record,
// the roles of a handler, the per-file lookup tables the module walk builds
// before extracting definitions, and the artifact dependency fields derived
// from parameters.
//
// The extraction (fastapi.cc) plugs into the module walk through the hooks
// declared in walkers.h: four pre-passes over module-level statements fill
// FastapiTables, then each function gets its params, response models, roles
// and router prefix, each class its roles and, for pydantic models, the
// fields and validators summaries; a last pass over the finished list sets
// the request models of route handlers. Everything is read from one file's
// syntax; the scan links dependencies across files afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace norvo::atlas::parser {

enum class ParamKind : uint8_t { Positional, KeywordOnly, Star, DoubleStar };

// One parameter of a function or method, in declaration order.
struct ParamInfo {
  std::string name;                       // the parameter's `arg`
  ParamKind kind = ParamKind::Positional;  // positional covers posonlyargs and args
  std::optional<std::string> annotation;   // host repr() of the annotation node
  std::optional<std::string> default_value;  // host repr() of the default node
  std::vector<std::string> type_names;     // names the annotation mentions, pre-order
  std::optional<std::string> dependency;   // dependency callable's name or source text
  // The annotation's source text (bounded); absent without an annotation.
  std::optional<std::string> annotation_text;
  // A marker without argument (Depends()): FastAPI calls the declared type,
  // so this is the type's source text (Annotated's first element, else the
  // annotation).
  std::optional<std::string> implicit_dependency;
  bool is_dependency = false;
  bool is_security = false;
  bool is_background_tasks = false;
  bool is_body = false;
  std::optional<bool> body_embed;
};

// Roles derived from tags, always listed in this order.
enum class FastapiRole : uint8_t { RouteHandler, Middleware, LifespanStartup, LifespanShutdown };

// "route_handler", "middleware", "lifespan_startup", "lifespan_shutdown".
std::string_view fastapi_role_text(FastapiRole role);

// The mock library (unittest.mock and its backport): `@mock.patch("x")` on a
// test reads like a PATCH route of a router called mock.
inline constexpr std::array<std::string_view, 2> kMockModules = {"unittest.mock", "mock"};

// Longest router prefix the include pre-pass composes; an include that would
// give a longer one is not applied.
inline constexpr size_t kMaxRouterPrefixLength = 4096;

// Per-file lookup tables built by the pre-passes over module-level statements.
// Never stored; they only steer the extraction of one file.
struct FastapiTables {
  struct Alias {
    std::string dependency;
    bool is_security = false;
  };
  std::unordered_map<std::string, std::string> router_prefix_map;  // router variable -> URL prefix
  std::unordered_map<std::string, Alias> dependency_alias_map;      // alias name -> dependency
  std::unordered_set<std::string> security_scheme_vars;             // OAuth2 password-bearer variables
};

// ---- per-file facts for the project-wide application model ------------------
// What one file says about FastAPI wiring, without any project knowledge:
// the project model (atlas/project/fastapi_app.h) resolves names across files.
// Scopes are dotted paths inside the file ("" for the module, "f", "C.m",
// "f.inner"); receivers and targets are dotted names as written.

// An expression as written: bounded source text, its dotted name when it is a
// name or attribute chain, the dotted callee when it is a call, and the text
// when it is a string constant.
struct ExprFact {
  std::string text;
  std::optional<std::string> dotted;
  std::optional<std::string> callee;
  std::optional<std::string> literal;
};

// A Depends(...) / Security(...) marker; `target` is absent for Depends().
struct DependsFact {
  std::optional<ExprFact> target;
  bool is_security = false;
};

// One name bound by a module-level import: `local` refers to `name` of
// `module` (a from-import), or to the module itself (no name).
struct ImportBinding {
  std::string local;
  std::string module;  // as written, without the leading dots of `level`
  std::optional<std::string> name;
  int64_t level = 0;
};

// `target = callee(...)` in some scope (module level or a function body).
struct CallAssignFact {
  std::string scope;
  std::string target;
  std::string callee;  // dotted
  std::optional<ExprFact> prefix;
  std::vector<std::string> tags;
  std::vector<DependsFact> dependencies;
  int64_t line = 0;
};

// `alias = Annotated[T, Depends(x)]` at module level.
struct AliasFact {
  std::string name;
  DependsFact marker;
  std::string type_text;  // T
};

// `receiver.include_router(target, prefix=..., tags=..., dependencies=...)` or
// `receiver.mount(path, target)` anywhere in the file.
struct IncludeFact {
  std::string scope;
  std::string receiver;
  bool is_mount = false;
  ExprFact target;
  std::optional<ExprFact> prefix;
  std::vector<std::string> tags;
  std::vector<DependsFact> dependencies;
  int64_t line = 0;
};

// A route decorator `@receiver.get(path, dependencies=[...])` (any HTTP
// method, or api_route with methods=[...]) on the function `function`.
struct RouteFact {
  std::string function;  // scope of the decorated function
  int64_t line = 0;      // the function's line
  std::string receiver;
  std::vector<std::string> methods;  // lower case
  std::optional<std::string> path;
  std::vector<DependsFact> dependencies;
  std::optional<std::string> response_model;
  std::optional<std::string> name;  // the route's name= keyword
};

// A test client request `client.get(path)` (any receiver whose name contains
// "client"; awaited or not) in a function body: the method and either the
// path (a literal, or an f-string's template with its {expressions}) or the
// route name given to `app.url_path_for("name")`.
struct ClientCallFact {
  std::string scope;
  int64_t line = 0;
  std::string method;  // lower case
  std::optional<std::string> path;
  std::optional<std::string> route_name;
};

// Every function (nested ones too): its parameters and what it returns.
struct FunctionFact {
  std::string scope;
  int64_t line = 0;
  bool is_async = false;
  bool cached = false;  // decorated with functools.cache or lru_cache: one result per arguments
  std::vector<ParamInfo> params;
  std::vector<std::string> returns;  // dotted names returned (both arms of a conditional)
  std::vector<std::string> returned_calls;  // dotted callees of calls returned: return Settings()
};

// Every class: bases as written and the string defaults of its fields.
struct ClassFact {
  std::string scope;
  int64_t line = 0;
  std::vector<std::string> bases;  // dotted
  std::vector<std::pair<std::string, std::string>> string_fields;
};

struct FastapiFacts {
  std::vector<ImportBinding> imports;
  std::vector<CallAssignFact> assigns;
  std::vector<AliasFact> aliases;
  std::vector<IncludeFact> includes;
  std::vector<RouteFact> routes;
  std::vector<FunctionFact> functions;
  std::vector<ClassFact> classes;
  std::vector<ClientCallFact> client_calls;
};

// Bounds of one file's facts: a file beyond them keeps the first ones.
inline constexpr size_t kMaxFactsPerKind = 20000;
inline constexpr size_t kMaxFactText = 512;
inline constexpr int kMaxFactNesting = 64;

// Artifact dependency fields: the `dependency` names of parameters with
// `is_dependency` set, each once, in first-occurrence order; and the subset
// of those that are also `is_security`.
std::vector<std::string> direct_dependencies(const std::vector<ParamInfo>& params);
std::vector<std::string> security_dependencies(const std::vector<ParamInfo>& params);

}  // namespace norvo::atlas::parser
