// Scaling analysis: record collection, the eleven passes, the JSON report.
#include "atlas/analysis/fastapi_scaling.h"

#include "atlas/analysis/fastapi_blocking.h"
#include "atlas/project/fastapi_artifacts.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "atlas/artifact.h"
#include "atlas/atlas.h"
#include "atlas/parser/python_ast.h"
#include "atlas/project/module_map.h"
#include "atlas/project/source_roots.h"
#include "atlas/scanner/filter.h"
#include "atlas/scanner/security.h"
#include "atlas/staleness.h"
#include "core/logging.h"
#include "util/text.h"

namespace norvo::atlas::analysis {

using json = nlohmann::json;
using parser::FastapiRole;

// ---- records -----------------------------------------------------------------

namespace {

// Exact, case-sensitive match of a whole tag string, so a tag that only contains `tag` does not
// count.
bool has_tag(const parser::Definition& d, std::string_view tag) {
  return std::find(d.tags.begin(), d.tags.end(), tag) != d.tags.end();
}

// Roles are derived from tags; reading both keeps records right whether or
// not the parser filled the role list.
std::string_view role_tag(FastapiRole role) {
  // Maps each role to the tag that marks it, so has_role can fall back to the tag list. An
  // enumerator value outside these cases gets empty text.
  switch (role) {
    case FastapiRole::RouteHandler: return "fastapi_route";
    case FastapiRole::Middleware: return "fastapi_middleware";
    case FastapiRole::LifespanStartup: return "fastapi_lifespan_startup";
    case FastapiRole::LifespanShutdown: return "fastapi_lifespan_shutdown";
  }
  return "";
}

}  // namespace

// The role list is checked first and the tag second, so either source alone makes the role
// present.
bool AnalysisRecord::has_role(FastapiRole role) const {
  if (std::find(def.fastapi_roles.begin(), def.fastapi_roles.end(), role) != def.fastapi_roles.end()) return true;
  return has_tag(def, role_tag(role));
}

bool AnalysisRecord::is_endpoint() const { return has_role(FastapiRole::RouteHandler); }

// The first matching role wins: a definition that is both a route handler and a middleware is an
// Endpoint. Every definition with none of the four roles, including plain helpers and classes, is
// reported as a Dependency.
ScopeKind AnalysisRecord::scope() const {
  if (has_role(FastapiRole::RouteHandler)) return ScopeKind::Endpoint;
  if (has_role(FastapiRole::Middleware)) return ScopeKind::Middleware;
  if (has_role(FastapiRole::LifespanStartup) || has_role(FastapiRole::LifespanShutdown)) return ScopeKind::Lifespan;
  return ScopeKind::Dependency;
}

// Takes the first tag that starts with "router_" and has at least one more character:
// "router_users" gives "users", "router_app" gives "app", and a bare "router_" tag is skipped.
std::optional<std::string> AnalysisRecord::router_name() const {
  for (const auto& t : def.tags)
    if (t.size() > 7 && t.starts_with("router_")) return t.substr(7);
  return std::nullopt;
}

// Finds router variable names that serve more than one distinct non-empty prefix, such as "router"
// with prefix "/users" in one module and "/items" in another. Endpoints without a prefix, or on
// "app", never count. Such names must be split by module, or their endpoints would be counted as
// one router.
std::set<std::string> shared_router_names(const std::vector<AnalysisRecord>& records) {
  std::map<std::string, std::set<std::string>> prefixes;
  for (const auto& r : records) {
    if (!r.is_endpoint() || !r.def.router_prefix || r.def.router_prefix->empty()) continue;
    if (auto name = r.router_name(); name && *name != "app") prefixes[*name].insert(*r.def.router_prefix);
  }
  std::set<std::string> out;
  for (const auto& [name, set] : prefixes)
    if (set.size() > 1) out.insert(name);
  return out;
}

// A shared name gets its module in front, e.g. "api.users" + "router" gives "api.users.router".
// Other names, "app" included, are returned bare, and so is a shared name whose module is empty.
std::optional<std::string> router_of(const AnalysisRecord& r, const std::set<std::string>& shared) {
  auto name = r.router_name();
  if (name && shared.contains(*name) && !r.module.empty()) return r.module + "." + *name;
  return name;
}

// Discovers the project's files, drops those the security policy denies, parses the rest, and
// turns every definition into a record. It also builds the FastAPI app model from all parsed files
// and applies it to the records. A file that fails to parse is logged and skipped, so it adds no
// records and no app facts.
Result<std::vector<AnalysisRecord>> collect_analysis_records(Atlas& atlas, const RecordLogTexts& texts,
                                                             project::FastapiApp* app) {
  auto ast = NORVO_TRY(parser::PythonAstParser::create());
  const ProjectConfig& config = atlas.config();
  auto filter = scanner::IgnoreFilter::build(atlas.root(), config.atlas.ignore_patterns);
  auto files = NORVO_TRY(scanner::discover(atlas.root(), filter, config.atlas.max_file_size));
  scanner::SecurityPolicy security(atlas.root(), config.security);

  // `allowed` and `relative` are kept in step: index i of both names the same file, which the
  // parse loop below relies on.
  std::vector<std::filesystem::path> allowed;
  std::vector<std::string> relative;
  for (auto& file : files) {
    if (!security.is_path_allowed(file)) {
      NLOG_DEBUG("norvo_atlas", texts.denied, {"file", util::path_text(file)});
      continue;
    }
    // The relative text is taken before the next line moves `file` out.
    relative.push_back(relative_file_text(atlas.root(), file));
    allowed.push_back(std::move(file));
  }
  // Module names as the scan gives them, so records match the index's names.
  const project::ModuleMap modules =
      project::ModuleMap::build(project::detect_source_roots(atlas.root(), config.atlas.source_roots), relative);

  std::vector<AnalysisRecord> records;
  std::vector<project::FileInput> inputs;
  // The facts live behind unique_ptr so that the raw pointers stored in `inputs` keep pointing at
  // the same objects when this vector grows.
  std::vector<std::unique_ptr<parser::FastapiFacts>> facts;
  for (size_t i = 0; i < allowed.size(); ++i) {
    const auto& file = allowed[i];
    auto parsed = ast.parse_file(file);
    if (!parsed) {
      NLOG_WARN("norvo_atlas", texts.parse_failed, {"file", util::path_text(file)},
                {"error", parsed.error().to_string()});
      continue;
    }
    // Safe to index `relative` with i only because both vectors were filled together above.
    const std::string& rel = relative[i];
    std::string module = modules.module_of(rel);
    for (auto& def : parsed->definitions) {
      AnalysisRecord r;
      // Qualified name = module + scope + name: module "app.api", scope "Users", name "get" gives
      // "app.api.Users.get". With an empty module it is just "Users.get".
      std::string scoped = def.scope.empty() ? def.name : def.scope + "." + def.name;
      r.qualified_name = module.empty() ? scoped : module + "." + scoped;
      // The definition is moved only after its name and scope were read above.
      r.def = std::move(def);
      r.file_path = rel;
      r.module = module;
      records.push_back(std::move(r));
    }
    // Facts are pushed only for files that parsed, so `inputs` and the app model cover exactly
    // those files.
    facts.push_back(std::make_unique<parser::FastapiFacts>(std::move(parsed->fastapi)));
    inputs.push_back({rel, module, facts.back().get()});
  }
  // The model must be built from every file before any record is handed to apply_fastapi_app. Each
  // record is passed with its own file path.
  project::FastapiApp model = project::build_fastapi_app(inputs);
  for (auto& r : records) project::apply_fastapi_app(model, r.file_path, r.def);
  // With a null `app` the model is built and applied, then dropped.
  if (app) *app = std::move(model);
  return records;
}

// ---- the passes ----------------------------------------------------------------

namespace {

bool contains(const std::vector<std::string>& v, std::string_view s) { return std::find(v.begin(), v.end(), s) != v.end(); }

bool contains(const std::vector<ScopeKind>& v, ScopeKind s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// An absent optional becomes JSON null, not an empty string, so report readers can tell "not set"
// apart.
json opt(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

std::string sev(ScalingSeverity s) { return std::string(severity_text(s)); }

// One pass over the records; holds the outputs in the order they are produced.
class Analysis {
 public:
  // Holds references to the policy, records and calls, so those must outlive the Analysis object.
  // scaling_report keeps the object only for one run.
  Analysis(const FastapiScalingPolicy& policy, const std::vector<AnalysisRecord>& records,
           const std::vector<storage::CallEdge>& calls, const project::FastapiApp* app)
      : p_(policy), app_(app), records_(records), edges_(calls), reach_(records, calls) {
    // Indexes edges by caller. The pointers refer into the caller's calls vector, which must not
    // change while the analysis runs. Each caller's edges keep their order in that vector.
    for (const auto& e : edges_) calls_by_caller_[e.caller_qualified_name].push_back(&e);
  }

  // The order matters. resources() fills first_usage_, which lifespan() reads, so lifespan() sees
  // nothing if resources() did not run or the dependencies section is disabled. With the policy
  // disabled, the report still has every key: stats zero except total_definitions, and every list
  // empty.
  json run() {
    if (p_.enabled) {
      endpoints();
      resources();
      lifespan();
      routers();
      models();
      endpoint_calls();
      middleware();
      background_tasks();
      auth_wiring();
      call_findings();
      test_links();
    }
    // nlohmann::json objects order their keys, so the report's keys come out sorted, not in the
    // order written here.
    return json{{"policy_version", p_.version},
                {"stats",
                 {{"total_definitions", records_.size()},
                  {"total_endpoints", total_endpoints_},
                  {"async_endpoints", async_endpoints_},
                  {"sync_endpoints", sync_endpoints_},
                  {"modules_with_endpoints", modules_with_endpoints_}}},
                {"violations", violations_},
                {"background_insights", background_insights_},
                {"middleware_stack", middleware_stack_},
                {"external_calls", external_calls_},
                {"db_queries", db_queries_},
                {"env_links", env_links_},
                {"db_patterns", db_patterns_},
                {"side_effects", side_effects_},
                {"config_env_links", config_env_links_},
                {"auth_wiring", auth_wiring_},
                {"lifespan_map", lifespan_map_},
                {"test_links", test_links_}};
  }

 private:
  // A caller with no edges gets a reference to one static empty vector, so the returned reference
  // is always valid.
  const std::vector<const storage::CallEdge*>& calls_of(const AnalysisRecord& r) const {
    static const std::vector<const storage::CallEdge*> none;
    auto it = calls_by_caller_.find(r.qualified_name);
    return it == calls_by_caller_.end() ? none : it->second;
  }

  // `at` is null for project-wide findings such as thresholds; their file_path and qualified_name
  // are then JSON null.
  void violation(std::string message, ScalingSeverity severity, ScopeKind scope, std::optional<std::string> category,
                 std::optional<std::string> suggestion, const AnalysisRecord* at) {
    violations_.push_back(json{{"message", std::move(message)},
                               {"severity", sev(severity)},
                               {"scope", std::string(scope_text(scope))},
                               {"category", opt(category)},
                               {"suggestion", opt(suggestion)},
                               {"file_path", at ? json(at->file_path) : json(nullptr)},
                               {"qualified_name", at ? json(at->qualified_name) : json(nullptr)}});
  }

  // Joins the path's steps with " -> ": steps "x", "y", "z" give "x -> y -> z". The last step is
  // named as the blocking call, and its category is dereferenced without a check, so the path must
  // be non-empty and end at a call blocking_call_category recognises.
  void blocking_in_async(const AnalysisRecord& r, const std::vector<std::string>& path) {
    std::string via;
    for (const auto& step : path) via += (via.empty() ? "" : " -> ") + step;
    violation(fmt::format("Async endpoint '{}' reaches blocking call '{}' ({}) on the event loop via {}",
                          r.qualified_name, path.back(), *blocking_call_category(path.back()), via),
              ScalingSeverity::High, ScopeKind::Endpoint, "blocking_call_in_async_endpoint",
              "Declare the handler with plain def (FastAPI runs it in its threadpool), await an async equivalent, "
              "or run the call through run_in_threadpool",
              &r);
  }

  // Pass 1.
  void endpoints() {
    // With the section disabled this returns before any counting, so every endpoint statistic
    // stays zero in the report.
    const auto& rules = p_.endpoints;
    if (!rules.enabled) return;
    // Sorted maps: the threshold violations come out in name order.
    std::map<std::string, uint64_t> per_module, per_router;
    const std::set<std::string> shared = shared_router_names(records_);
    for (const auto& r : records_) {
      if (!r.is_endpoint()) continue;
      ++total_endpoints_;
      // The reach is computed for sync endpoints too, because it decides whether the sync-handler
      // warning is raised.
      std::optional<std::vector<std::string>> blocking = reach_.path_from(r);
      if (r.def.is_async) {
        ++async_endpoints_;
        if (blocking) blocking_in_async(r, *blocking);
      } else {
        ++sync_endpoints_;
        // A plain def runs in FastAPI's threadpool: when it reaches blocking
        // code it is right as it is, and making it async would block the loop.
        if (rules.warn_on_sync_handlers && !blocking)
          violation(fmt::format("Endpoint '{}' is synchronous; convert to async to improve scalability", r.qualified_name),
                    rules.sync_handler_severity, ScopeKind::Endpoint, "sync_handler",
                    "Use async HTTP handlers or move blocking work into background tasks", &r);
      }
      // Endpoints whose module is empty are counted together under the empty module name.
      ++per_module[r.module];
      // Router counts go through router_of, so a shared name is split per module and "app" is
      // counted as a router of its own.
      if (auto router = router_of(r, shared)) ++per_router[*router];
    }
    modules_with_endpoints_ = per_module.size();
    const auto& t = rules.thresholds;
    // The comparison is strict: with max_sync_endpoints 5, six sync endpoints give one violation
    // and five give none. Threshold violations carry fixed severities and no location.
    if (t.max_sync_endpoints && sync_endpoints_ > *t.max_sync_endpoints)
      violation(fmt::format("Project has {} synchronous endpoints (max allowed: {})", sync_endpoints_,
                            *t.max_sync_endpoints),
                ScalingSeverity::High, ScopeKind::Endpoint, "threshold_sync_endpoints",
                "Convert synchronous handlers to async or delegate blocking work", nullptr);
    if (t.max_endpoints_per_module)
      for (const auto& [module, n] : per_module)
        if (n > *t.max_endpoints_per_module)
          violation(fmt::format("Module '{}' defines {} endpoints (max allowed per module: {})", module, n,
                                *t.max_endpoints_per_module),
                    ScalingSeverity::Medium, ScopeKind::Endpoint, "threshold_module_endpoints",
                    "Consider splitting endpoints into feature-focused modules or routers", nullptr);
    if (t.max_endpoints_per_router)
      for (const auto& [router, n] : per_router)
        if (n > *t.max_endpoints_per_router)
          violation(fmt::format("Router '{}' exposes {} endpoints (max allowed per router: {})", router, n,
                                *t.max_endpoints_per_router),
                    ScalingSeverity::Medium, ScopeKind::Endpoint, "threshold_router_endpoints",
                    "Break routers into smaller sub-routers to keep routing tables efficient", nullptr);
  }

  // Pass 2. Creation patterns are matched by name only: the rule's own
  // allowed_scopes decides where creating the resource is fine.
  void resources() {
    const auto& rules = p_.dependencies;
    if (!rules.enabled) return;
    // Nothing configured in the section means nothing to check, so the per-record scan is skipped.
    if (rules.resources.empty() && rules.require_yield_for_kinds.empty() &&
        rules.forbid_inline_resources_in_endpoints.empty())
      return;
    for (const auto& r : records_) {
      ScopeKind scope = r.scope();
      for (const auto& rule : rules.resources) {
        // An empty prefix list applies the rule to every module. Prefixes are raw string prefixes,
        // so "app" also covers module "application".
        if (!rule.module_prefixes.empty() &&
            std::none_of(rule.module_prefixes.begin(), rule.module_prefixes.end(),
                         [&](const std::string& prefix) { return r.module.starts_with(prefix); }))
          continue;
        // Tracks whether this record creates the rule's kind through any call, for the yield check
        // after the loop.
        bool created = false;
        for (const auto* call : calls_of(r)) {
          const std::string& callee = call->callee_qualified_name;
          // Each pattern that matches is handled on its own, so a callee matched by two patterns
          // of one rule gives two sets of violations. The pattern's own scope lists are not
          // consulted here.
          for (const auto& pattern : rule.create_call_patterns) {
            if (!pattern.matches(callee)) continue;
            created = true;
            // try_emplace keeps the first creator of each (kind, module) in record order; later
            // creators never replace it.
            first_usage_.try_emplace({rule.kind, r.module}, &r);
            // An empty allowed_scopes list means creation is allowed anywhere.
            if (!rule.allowed_scopes.empty() && !contains(rule.allowed_scopes, scope))
              violation(fmt::format("Function '{}' (scope {}) creates resource kind '{}' via call '{}' which is outside "
                                    "allowed_scopes",
                                    r.qualified_name, scope_text(scope), rule.kind, callee),
                        rule.severity_outside_allowed, scope, "resource_scope", std::nullopt, &r);
            if (scope == ScopeKind::Endpoint && contains(rules.forbid_inline_resources_in_endpoints, rule.kind))
              violation(fmt::format("Endpoint '{}' creates resource kind '{}' inline via call '{}' (consider moving "
                                    "creation into a dependency or background task)",
                                    r.qualified_name, rule.kind, callee),
                        rule.severity_outside_allowed, ScopeKind::Endpoint, "inline_resource_in_endpoint",
                        std::nullopt, &r);
          }
        }
        // Checked once per rule per record after all calls. It applies only to Dependency scope,
        // which covers every function without a FastAPI role, and only when that function created
        // the kind.
        if (scope == ScopeKind::Dependency && created && contains(rules.require_yield_for_kinds, rule.kind) &&
            !r.def.has_yield)
          violation(fmt::format("Function '{}' manages resource kind '{}' but does not use a yield-based pattern "
                                "(consider FastAPI's yield dependencies)",
                                r.qualified_name, rule.kind),
                    rule.severity_outside_allowed, ScopeKind::Dependency, "resource_missing_yield", std::nullopt, &r);
      }
    }
  }

  // Pass 3.
  void lifespan() {
    const auto& rules = p_.lifespan;
    // No kinds to check means no lifespan_map rows and no violations.
    if (!rules.enabled || rules.require_lifespan_for_kinds.empty()) return;
    // Modules holding at least one startup or shutdown handler; any handler counts for every kind.
    std::unordered_set<std::string> with_handler;
    for (const auto& r : records_)
      if (r.has_role(FastapiRole::LifespanStartup) || r.has_role(FastapiRole::LifespanShutdown))
        with_handler.insert(r.module);
    for (const auto& kind : rules.require_lifespan_for_kinds) {
      // The pair (kind, empty module) sorts at or before every entry of that kind. Starting there
      // and stopping when the kind changes visits that kind's modules in module order.
      for (auto it = first_usage_.lower_bound({kind, ""}); it != first_usage_.end() && it->first.first == kind; ++it) {
        const std::string& module = it->first.second;
        const AnalysisRecord& first = *it->second;
        // Ignored modules are matched exactly, with no prefix matching.
        if (contains(rules.ignore_modules, module)) continue;
        bool has = with_handler.contains(module);
        // A row is written for every module using the kind, whether or not a handler exists; only
        // modules without one also get a violation.
        lifespan_map_.push_back(json{{"resource_kind", kind},
                                     {"module", module},
                                     {"first_usage", first.qualified_name},
                                     {"has_lifespan_handler", has},
                                     {"qualified_name", first.qualified_name},
                                     {"file_path", first.file_path}});
        if (!has)
          violation(fmt::format("Module '{}' uses resource kind '{}' (first seen in '{}') but defines no FastAPI "
                                "lifespan handlers (startup/shutdown)",
                                module, kind, first.qualified_name),
                    ScalingSeverity::High, ScopeKind::Lifespan, "missing_lifespan_for_resource", std::nullopt, &first);
      }
    }
  }

  // Pass 4.
  void routers() {
    const auto& rules = p_.routers;
    // The warn flag off skips the whole pass; the router thresholds are not read here.
    if (!rules.enabled || !rules.warn_on_direct_app_routes) return;
    for (const auto& r : records_) {
      // router_name() is an optional, so endpoints with no router tag compare unequal to "app" and
      // are skipped.
      if (!r.is_endpoint() || r.router_name() != "app") continue;
      if (contains(rules.allowed_direct_route_modules, r.module)) continue;
      violation(fmt::format("Endpoint '{}' uses direct app routes in module '{}' (prefer APIRouter instances for "
                            "scalable routing)",
                            r.qualified_name, r.module),
                rules.direct_app_route_severity, ScopeKind::Endpoint, "direct_app_route",
                "Move this endpoint to an APIRouter or explicitly allow this module in "
                "RouterRules.allowed_direct_route_modules",
                &r);
    }
  }

  // Pass 5.
  void models() {
    const auto& rules = p_.models;
    if (!rules.enabled) return;
    const auto& t = rules.thresholds;
    for (const auto& r : records_) {
      // Only records tagged as pydantic models are checked. A threshold applies only when both the
      // limit and the model's count are known, and the comparison is strict.
      if (!has_tag(r.def, "pydantic_model")) continue;
      if (t.max_fields_per_model && r.def.field_count && *r.def.field_count > *t.max_fields_per_model)
        violation(fmt::format("Pydantic model '{}' has {} fields (max allowed: {})", r.qualified_name,
                              *r.def.field_count, *t.max_fields_per_model),
                  ScalingSeverity::Medium, ScopeKind::Dependency, "model_max_fields",
                  "Consider splitting the model into smaller sub-models or simplifying its schema", &r);
      if (t.max_validators_per_model && r.def.validator_count && *r.def.validator_count > *t.max_validators_per_model)
        violation(fmt::format("Pydantic model '{}' defines {} validators (max allowed: {})", r.qualified_name,
                              *r.def.validator_count, *t.max_validators_per_model),
                  ScalingSeverity::Medium, ScopeKind::Dependency, "model_max_validators",
                  "Reduce validator count by consolidating logic or moving heavy checks into services", &r);
    }
  }

  // Pass 6.
  void endpoint_calls() {
    const auto& rules = p_.endpoints;
    // Per CallPattern::counts_at, a pattern whose allowed and forbidden scope lists are both empty
    // never yields a finding in this pass.
    if (!rules.enabled || (rules.blocking_calls.empty() && rules.cpu_bound_calls.empty())) return;
    for (const auto& r : records_) {
      if (!r.is_endpoint()) continue;
      for (const auto* call : calls_of(r)) {
        const std::string& callee = call->callee_qualified_name;
        for (const auto& pattern : rules.blocking_calls)
          if (pattern.matches(callee) && pattern.counts_at(ScopeKind::Endpoint))
            violation(fmt::format("Endpoint '{}' calls '{}' which matches a configured blocking_calls pattern",
                                  r.qualified_name, callee),
                      pattern.severity, ScopeKind::Endpoint, pattern.category, pattern.suggestion, &r);
        for (const auto& pattern : rules.cpu_bound_calls)
          if (pattern.matches(callee) && pattern.counts_at(ScopeKind::Endpoint))
            violation(fmt::format("Endpoint '{}' calls '{}' which matches a configured cpu_bound_calls pattern",
                                  r.qualified_name, callee),
                      pattern.severity, ScopeKind::Endpoint, pattern.category, pattern.suggestion, &r);
      }
    }
  }

  // Pass 7.
  void middleware() {
    const auto& rules = p_.middleware;
    if (!rules.enabled) return;
    // The base class is matched by exact name on any record, middleware role or not.
    if (rules.warn_on_base_http_middleware)
      for (const auto& r : records_)
        if (contains(r.def.bases, "BaseHTTPMiddleware"))
          violation(fmt::format("Class '{}' extends BaseHTTPMiddleware; prefer simpler function-based middleware or "
                                "lighter wrappers for scalability",
                                r.qualified_name),
                    rules.base_http_middleware_severity, ScopeKind::Middleware, "base_http_middleware", std::nullopt,
                    &r);
    // Layers are the records with the middleware role, in record order. The count check and the
    // violations below use that order.
    std::vector<const AnalysisRecord*> layers;
    for (const auto& r : records_)
      if (r.has_role(FastapiRole::Middleware)) layers.push_back(&r);
    if (rules.max_middleware_layers && layers.size() > *rules.max_middleware_layers)
      violation(fmt::format("Project defines {} FastAPI middleware layers (max allowed: {})", layers.size(),
                            *rules.max_middleware_layers),
                ScalingSeverity::Medium, ScopeKind::Middleware, "max_middleware_layers", std::nullopt, nullptr);
    for (const auto* r : layers)
      for (const auto* call : calls_of(*r))
        for (const auto& pattern : rules.blocking_calls)
          if (pattern.matches(call->callee_qualified_name) && pattern.counts_at(ScopeKind::Middleware))
            violation(fmt::format("Middleware '{}' calls '{}' which matches a configured blocking_calls pattern",
                                  r->qualified_name, call->callee_qualified_name),
                      pattern.severity, ScopeKind::Middleware, pattern.category, pattern.suggestion, r);

    // The sort serves only the middleware_stack output: by file, then start line, then name. The
    // violations above were already emitted in record order.
    std::stable_sort(layers.begin(), layers.end(), [](const AnalysisRecord* a, const AnalysisRecord* b) {
      return std::tie(a->file_path, a->def.line_start, a->qualified_name) <
             std::tie(b->file_path, b->def.line_start, b->qualified_name);
    });
    for (const auto* r : layers) {
      json blocking = json::array();
      // The same matches as the violation loop, repeated to list them per layer.
      for (const auto* call : calls_of(*r))
        for (const auto& pattern : rules.blocking_calls)
          if (pattern.matches(call->callee_qualified_name) && pattern.counts_at(ScopeKind::Middleware))
            blocking.push_back(json{{"call", call->callee_qualified_name},
                                    {"pattern", pattern.pattern},
                                    {"category", opt(pattern.category)},
                                    {"severity", sev(pattern.severity)}});
      middleware_stack_.push_back(json{{"qualified_name", r->qualified_name},
                                       {"file_path", r->file_path},
                                       {"router_name", opt(r->router_name())},
                                       {"is_async", r->def.is_async},
                                       {"line_start", r->def.line_start},
                                       {"line_end", r->def.line_end},
                                       {"blocking_calls", std::move(blocking)}});
    }
  }

  // Pass 8. Heavy-call patterns are matched by name: every heavy call of an
  // endpoint is an insight, whatever the pattern's scope lists say.
  void background_tasks() {
    const auto& rules = p_.background_tasks;
    // Without heavy-call patterns there is nothing to report, even when job queues are configured.
    if (!rules.enabled || rules.heavy_call_patterns.empty()) return;
    for (const auto& r : records_) {
      if (!r.is_endpoint()) continue;
      const auto& calls = calls_of(r);
      // Decided once per endpoint. A callee counts as an enqueue when it equals a function name or
      // package + "." + name: with package "jobs" and function "enqueue", both "enqueue" and
      // "jobs.enqueue" count. One enqueue anywhere in the endpoint marks all of its heavy calls as
      // enqueued.
      bool enqueues = std::any_of(calls.begin(), calls.end(), [&](const storage::CallEdge* call) {
        const std::string& callee = call->callee_qualified_name;
        for (const auto& queue : rules.job_queues)
          for (const auto& fn : queue.enqueue_functions)
            if (callee == fn || callee == queue.package + "." + fn) return true;
        return false;
      });
      for (const auto* call : calls) {
        const std::string& callee = call->callee_qualified_name;
        for (const auto& pattern : rules.heavy_call_patterns) {
          if (!pattern.matches(callee)) continue;
          // An insight is written for every match, enqueued or not; only the violation below
          // depends on the flag.
          background_insights_.push_back(json{{"qualified_name", r.qualified_name},
                                              {"file_path", r.file_path},
                                              {"heavy_call", callee},
                                              {"matched_pattern", pattern.pattern},
                                              {"enqueued_via_job_queue", enqueues},
                                              {"is_inline_heavy_call", !enqueues}});
          if (rules.prefer_job_queues_for_heavy_tasks && !enqueues)
            violation(fmt::format("Endpoint '{}' calls '{}' which matches a heavy_call_patterns entry but does not "
                                  "enqueue any configured job queue task",
                                  r.qualified_name, callee),
                      pattern.severity, ScopeKind::BackgroundTask, pattern.category, pattern.suggestion, &r);
        }
      }
    }
  }

  // The first record named `name` (the part after the last "." of a dotted
  // dependency name), in record order.
  const AnalysisRecord* record_named(std::string_view name) const {
    // "deps.auth.get_user" is looked up as "get_user". Matching is by bare name only, so when
    // several modules define that name the first record in record order wins. Constants are
    // skipped.
    if (auto dot = name.rfind('.'); dot != std::string_view::npos) name = name.substr(dot + 1);
    for (const auto& r : records_)
      if (r.def.kind != parser::DefinitionKind::Constant && r.def.name == name) return &r;
    return nullptr;
  }

  // Pass 9.
  void auth_wiring() {
    // Case-insensitive substring test: "require_Auth" matches "auth".
    auto any_of_words = [](std::string_view text, std::initializer_list<std::string_view> words) {
      std::string l = util::ascii_lower(text);
      return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return l.find(w) != std::string::npos; });
    };
    // Keeps first-seen order without duplicates. The security names go into a std::set instead, so
    // they come out sorted.
    auto add_once = [](std::vector<std::string>& v, const std::string& s) {
      if (!contains(v, s)) v.push_back(s);
    };
    for (const auto& r : records_) {
      if (!r.is_endpoint()) continue;
      std::set<std::string> security;
      std::vector<std::string> jwt, permissions;
      bool oauth2 = false, custom_handler = false, http_exception = false;

      // The endpoint's dependency parameters, then those of the dependency
      // functions they reach, breadth first, each function once.
      std::vector<const AnalysisRecord*> queue{&r};
      std::unordered_set<const AnalysisRecord*> seen{&r};
      // The loop runs by index because push_back below may reallocate the queue and invalidate
      // iterators.
      for (size_t i = 0; i < queue.size(); ++i) {
        for (const auto& param : queue[i]->def.params) {
          if (!param.is_dependency || !param.dependency) continue;
          const std::string& dep = *param.dependency;
          // A parameter counts as security either by its is_security flag or by the words in its
          // dependency name.
          if (param.is_security || any_of_words(dep, {"oauth2", "security", "auth"})) security.insert(dep);
          if (any_of_words(dep, {"permission", "authorize", "scope"})) add_once(permissions, dep);
          const AnalysisRecord* target = record_named(dep);
          // `seen` stops dependency cycles and repeated visits.
          if (target && seen.insert(target).second) queue.push_back(target);
        }
      }
      // Only the endpoint's own calls are checked; calls made inside its dependency functions are
      // not. "token" counts as a security word here but not for dependency names.
      for (const auto* call : calls_of(r)) {
        const std::string& callee = call->callee_qualified_name;
        if (any_of_words(callee, {"oauth2", "security", "auth", "token"})) security.insert(callee);
        if (any_of_words(callee, {"jwt"})) add_once(jwt, callee);
        if (any_of_words(callee, {"permission", "authorize", "scope"})) add_once(permissions, callee);
        if (any_of_words(callee, {"oauth2passwordbearer"})) oauth2 = true;
        if (any_of_words(callee, {"exception_handler"})) custom_handler = true;
        // "HTTPException" and "fastapi.HTTPException" count; "MyHTTPException" does not.
        if (callee == "HTTPException" || callee.ends_with(".HTTPException")) http_exception = true;
      }
      auth_wiring_.push_back(json{{"qualified_name", r.qualified_name},
                                  {"file_path", r.file_path},
                                  {"has_security_dependency", !security.empty()},
                                  {"security_dependency_count", security.size()},
                                  {"security_dependencies", std::vector<std::string>(security.begin(), security.end())},
                                  {"has_oauth2_provider", oauth2},
                                  {"has_jwt", !jwt.empty()},
                                  {"jwt_calls", jwt},
                                  {"has_permission_checks", !permissions.empty()},
                                  {"permission_dependencies", permissions},
                                  {"has_custom_exception_handler", custom_handler},
                                  {"has_http_exception", http_exception}});
    }
  }

  static json finding(const AnalysisRecord& r, const std::string& callee, const CallPattern& p) {
    return json{{"qualified_name", r.qualified_name}, {"file_path", r.file_path}, {"callee", callee},
                {"pattern", p.pattern},               {"category", opt(p.category)}, {"severity", sev(p.severity)}};
  }

  // Pass 10.
  void call_findings() {
    // Each of the three lists is checked on its own and, through counts_at, a pattern with both
    // scope lists empty is never reported. One call may appear in several lists.
    for (const auto& r : records_) {
      if (!r.is_endpoint()) continue;
      for (const auto* call : calls_of(r)) {
        const std::string& callee = call->callee_qualified_name;
        for (const auto& p : p_.external_calls)
          if (p.matches(callee) && p.counts_at(ScopeKind::Endpoint)) external_calls_.push_back(finding(r, callee, p));
        for (const auto& p : p_.db_query_calls)
          if (p.matches(callee) && p.counts_at(ScopeKind::Endpoint)) db_queries_.push_back(finding(r, callee, p));
        for (const auto& p : p_.env_call_patterns)
          if (p.matches(callee) && p.counts_at(ScopeKind::Endpoint)) env_links_.push_back(finding(r, callee, p));
      }
    }
    for (const auto& r : records_) {
      if (!r.is_endpoint()) continue;
      // Commits are recognised only by these two exact callee names.
      for (const auto* call : calls_of(r))
        if (call->callee_qualified_name == "session.commit" || call->callee_qualified_name == "Session.commit")
          side_effects_.push_back(json{{"qualified_name", r.qualified_name},
                                       {"file_path", r.file_path},
                                       {"callee", call->callee_qualified_name},
                                       {"category", "commit"}});
    }
    // Both run from this pass whatever the section flags say, since no flag governs them.
    db_patterns();
    config_env_links();
  }

  // Scans every edge, not only calls_of(r), so it can match callers whose qualified names differ
  // from the record's.
  void db_patterns() {
    for (const auto& r : records_) {
      if (!r.is_endpoint()) continue;
      std::string dotted_name = "." + r.def.name;
      for (const auto& e : edges_) {
        // Matches when the caller's file text contains the record's file path, so an absolute
        // caller path ending in the relative one matches.
        if (!r.file_path.empty() && e.caller_file.find(r.file_path) == std::string::npos) continue;
        // Any caller in that file whose name ends in "." + the function name is taken too, such as
        // a method of the same name.
        if (e.caller_qualified_name != r.qualified_name && !e.caller_qualified_name.ends_with(dotted_name)) continue;
        std::string_view stripped = e.callee_qualified_name;
        while (stripped.ends_with("()")) stripped.remove_suffix(2);
        // A plain substring test on the pattern text, ignoring is_prefix_match and scope lists.
        // Each matching pattern gives its own row, and a pattern without a category is reported as
        // "db_query".
        for (const auto& p : p_.db_query_calls)
          if (stripped.find(p.pattern) != std::string_view::npos)
            db_patterns_.push_back(json{{"qualified_name", r.qualified_name},
                                        {"file_path", r.file_path},
                                        {"callee", e.callee_qualified_name},
                                        {"category", p.category.value_or("db_query")},
                                        {"severity", sev(p.severity)}});
      }
    }
  }

  // Only the class's own methods (those within its lines) count, so that two
  // settings classes of one module are not credited with each other's lookups.
  void config_env_links() {
    for (const auto& settings : records_) {
      // Only classes that list BaseSettings by that exact name as a base are checked.
      if (!contains(settings.def.bases, "BaseSettings")) continue;
      // The class's own name is a suffix too, so calls attributed to the class body itself count.
      std::set<std::string> suffixes{"." + settings.def.name};
      for (const auto& r : records_)
        if (r.module == settings.module && r.def.kind == parser::DefinitionKind::Method &&
            r.file_path == settings.file_path && r.def.line_start >= settings.def.line_start &&
            r.def.line_end <= settings.def.line_end)
          suffixes.insert("." + r.def.name);
      json hits = json::array();
      for (const auto& e : edges_) {
        // The caller's file must equal the class's file exactly, and its name must start with the
        // class's module.
        if (e.caller_file != settings.file_path || !e.caller_qualified_name.starts_with(settings.module)) continue;
        if (std::none_of(suffixes.begin(), suffixes.end(),
                         [&](const std::string& s) { return e.caller_qualified_name.ends_with(s); }))
          continue;
        // Only name matching applies here; scope lists are not checked.
        for (const auto& p : p_.env_call_patterns)
          if (p.matches(e.callee_qualified_name))
            hits.push_back(
                json{{"call", e.callee_qualified_name}, {"category", opt(p.category)}, {"severity", sev(p.severity)}});
      }
      // Settings classes without env hits produce no entry.
      if (!hits.empty())
        config_env_links_.push_back(
            json{{"settings_name", settings.qualified_name}, {"file_path", settings.file_path}, {"env_hits", hits}});
    }
  }

  // Lower-cased first. True for paths containing "/tests/" or "\tests\", or a file name starting
  // "test_" or ending "_test.py": "pkg/tests/a.py" is a test, "tests/a.py" is not by this check
  // alone, which is why the caller also accepts a leading "tests/".
  static bool is_test_file(std::string_view file) {
    std::string l = util::ascii_lower(file);
    if (l.find("/tests/") != std::string::npos || l.find("\\tests\\") != std::string::npos) return true;
    std::string_view name = l;
    if (auto cut = name.find_last_of("/\\"); cut != std::string_view::npos) name = name.substr(cut + 1);
    return name.starts_with("test_") || name.ends_with("_test.py");
  }

  // Pass 11: a test calls an endpoint when it sends that method and one of
  // its full paths through a test client (or names its route for
  // url_path_for); a call of a function of the same name is no request.
  void test_links() {
    // Without an app model there are no test links, and test_links stays an empty list.
    if (!app_) return;
    for (const auto& r : records_) {
      if (!r.is_endpoint()) continue;
      // The endpoint model is found by file and start line; endpoints the model does not know are
      // skipped.
      const project::EndpointModel* e = app_->endpoint_at(r.file_path, r.def.line_start);
      if (!e) continue;
      // The index in app_->endpoints is derived from the pointer, so endpoint_at must return a
      // pointer into that vector. Links refer to endpoints by this index.
      size_t index = static_cast<size_t>(e - app_->endpoints.data());
      std::set<std::pair<std::string, std::string>> linked;
      for (const auto& link : app_->test_links) {
        bool test_file = is_test_file(link.test_file) || util::ascii_lower(link.test_file).starts_with("tests/");
        if (link.endpoint != index || !test_file) continue;
        // Only the first link of each (test caller, test file) pair is kept, so several requests
        // from one test give a single row with the first call line.
        if (!linked.insert({link.test_caller, link.test_file}).second) continue;
        test_links_.push_back(json{{"test_caller", link.test_caller},
                                   {"test_file", link.test_file},
                                   {"call_line", link.line},
                                   {"endpoint", r.qualified_name},
                                   {"endpoint_file", r.file_path}});
      }
    }
  }

  // All reference members point at objects owned by the caller.
  const FastapiScalingPolicy& p_;
  const project::FastapiApp* app_ = nullptr;
  const std::vector<AnalysisRecord>& records_;
  const std::vector<storage::CallEdge>& edges_;
  std::unordered_map<std::string, std::vector<const storage::CallEdge*>> calls_by_caller_;
  // (kind, module) -> first record creating it; sorted for a fixed output order.
  std::map<std::pair<std::string, std::string>, const AnalysisRecord*> first_usage_;

  // Built in the constructor from the records and calls; endpoints() asks it for each endpoint's
  // path to a blocking call.
  BlockingReach reach_;
  uint64_t total_endpoints_ = 0, async_endpoints_ = 0, sync_endpoints_ = 0, modules_with_endpoints_ = 0;
  // Every output starts as an empty JSON array, so a pass that is skipped still shows up in the
  // report as [] rather than null.
  json violations_ = json::array(), background_insights_ = json::array(), middleware_stack_ = json::array(),
       external_calls_ = json::array(), db_queries_ = json::array(), env_links_ = json::array(),
       db_patterns_ = json::array(), side_effects_ = json::array(), config_env_links_ = json::array(),
       auth_wiring_ = json::array(), lifespan_map_ = json::array(), test_links_ = json::array();
};

}  // namespace

// Runs the analysis once on a temporary object; the records, calls and app only need to outlive
// this call.
json scaling_report(const FastapiScalingPolicy& policy, const std::vector<AnalysisRecord>& records,
                    const std::vector<storage::CallEdge>& calls, const project::FastapiApp* app) {
  return Analysis(policy, records, calls, app).run();
}

Result<json> analyze_fastapi_scaling(Atlas& atlas) {
  log::Span span("analyze_fastapi_scaling");
  auto run = [&]() -> Result<json> {
    // The index is ensured before anything else, so the calls read from the database below reflect
    // the current files.
    NORVO_TRY(ensure_indexed(atlas));
    // The policy is loaded before files are parsed, so a bad policy file fails the run without any
    // parsing.
    auto policy = NORVO_TRY(load_scaling_policy(atlas.root()));
    project::FastapiApp app;
    auto records = NORVO_TRY(collect_analysis_records(
        atlas,
        {"Skipping file denied by security configuration during FastAPI scaling analysis",
         "Failed to parse file during FastAPI scaling analysis"},
        &app));
    // Calls come from the database while records come from a fresh parse, and the passes join them
    // by qualified name.
    auto calls = NORVO_TRY(storage::all_calls(atlas.db()));
    return scaling_report(policy, records, calls, &app);
  };
  auto result = run();
  // Failures are logged here and still returned unchanged to the caller.
  if (!result) NLOG_ERROR("norvo_atlas", "", {"error", result.error().to_string()});
  return result;
}

}  // namespace norvo::atlas::analysis
