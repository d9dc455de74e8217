// The FastAPI application model, step by step: class roots (models, settings,
// security schemes), routers by construction, includes, full prefixes from
// the applications down, endpoints, and their dependency graphs.
#include "atlas/project/fastapi_app.h"

#include <algorithm>
#include <array>
#include <deque>
#include <set>

#include "atlas/project/fastapi_names.h"

namespace norvo::atlas::project {

namespace {

using parser::DependsFact;
using parser::ExprFact;

// Text after the last dot, or the whole text when it has none: "fastapi.security.HTTPBearer" gives
// "HTTPBearer".
std::string last_part(std::string_view dotted) {
  size_t dot = dotted.rfind('.');
  return std::string(dot == std::string_view::npos ? dotted : dotted.substr(dot + 1));
}

// Text before the first dot, or the whole text: "pydantic.BaseModel" gives "pydantic".
std::string first_part(std::string_view dotted) { return std::string(dotted.substr(0, dotted.find('.'))); }

// Appends only when no equal element is present, by a linear scan, so the first-seen order is
// kept.
template <class T>
void push_once(std::vector<T>& v, const T& x) {
  if (std::find(v.begin(), v.end(), x) == v.end()) v.push_back(x);
}

enum class Ctor { None, App, Router };

// Only these two spellings of each class count; any other external name, such as a subclass from
// another package, is Ctor::None.
Ctor fastapi_ctor(const std::string& external) {
  if (external == "fastapi.FastAPI" || external == "fastapi.applications.FastAPI") return Ctor::App;
  if (external == "fastapi.APIRouter" || external == "fastapi.routing.APIRouter") return Ctor::Router;
  return Ctor::None;
}

// The FastAPI security scheme class an external name is, or "".
std::string scheme_kind(const std::string& external) {
  static constexpr std::array<std::string_view, 10> kSchemes = {
      "OAuth2PasswordBearer", "OAuth2AuthorizationCodeBearer", "OAuth2",        "HTTPBearer",    "HTTPBasic",
      "HTTPDigest",           "APIKeyHeader",                  "APIKeyQuery",   "APIKeyCookie",  "OpenIdConnect"};
  // Any depth below the fastapi package matches, so "fastapi.security.OAuth2PasswordBearer" gives
  // "OAuth2PasswordBearer", while the same class name from another package gives "".
  if (first_part(external) != "fastapi") return {};
  std::string last = last_part(external);
  return std::find(kSchemes.begin(), kSchemes.end(), last) != kSchemes.end() ? last : std::string();
}

// The package is judged by the first dotted part and the class by the last, so
// "pydantic.main.BaseModel" and "sqlmodel.SQLModel" both count.
bool is_model_root(const std::string& external) {
  std::string head = first_part(external), last = last_part(external);
  if (head != "pydantic" && head != "sqlmodel" && head != "pydantic_settings") return false;
  return last == "BaseModel" || last == "BaseSettings" || last == "RootModel" || last == "SQLModel" ||
         last == "GenericModel";
}

// A subset of is_model_root: classify_classes puts a class in the settings set only when it is
// already a model.
bool is_settings_root(const std::string& external) {
  std::string head = first_part(external);
  return (head == "pydantic" || head == "pydantic_settings") && last_part(external) == "BaseSettings";
}

// A dependency as declared, with the place its names are resolved from.
struct DepRef {
  // `origin` tags where the dependency was declared ("router:<id>", "include:<parent id>",
  // "decorator" or "param:<name>"); compute_prefixes uses it with the target text to drop repeats,
  // and follow_dependency copies it into the DependencyUse.
  DependsFact fact;
  std::optional<std::string> implicit_type;  // Depends() without argument
  size_t file = 0;
  std::string scope;
  std::string origin;
};

struct DepNode {
  Symbol sym;
  // When set, expand also follows the function's return expressions, since FastAPI calls what the
  // factory call returns.
  bool via_call = false;  // Depends(factory(...)): the factory's returns are the callables
};

class Builder {
 public:
  explicit Builder(const std::vector<FileInput>& files) : names_(files) {}

  // The order matters: classify_classes fills the settings set that prefix_text and settings_value
  // read during find_routers and link_includes; compute_prefixes needs the includes and router
  // dependencies; endpoint dependencies need inherited_deps_ and the model set; and link_tests
  // matches against the full paths and methods built just before it.
  FastapiApp run() {
    classify_classes();
    find_routers();
    link_includes();
    find_endpoints();
    compute_prefixes();
    for (auto& e : app_.endpoints) endpoint_dependencies(e);
    for (auto& e : app_.endpoints) full_paths(e);
    link_tests();
    return std::move(app_);
  }

  // An endpoint gets one path per prefix of its router. With prefixes {"/api", "/v1"} and route
  // "/items", the paths are "/api/items" and "/v1/items". Without a router, or with a router that
  // no walk reached, only the route path itself is kept.
  void full_paths(EndpointModel& e) {
    const RouterModel* r = nullptr;
    for (const auto& candidate : app_.routers)
      if (!e.router.empty() && candidate.id == e.router) r = &candidate;
    if (!r || r->prefixes.empty()) {
      if (e.route_path) e.full_paths.push_back(*e.route_path);
      return;
    }
    for (const auto& p : r->prefixes) push_once(e.full_paths, join_path(p, e.route_path.value_or("")));
  }

  // A client request's path with every {expression} that is a settings
  // attribute replaced by its literal default.
  std::string request_path(const std::string& tmpl, size_t file, const std::string& scope) {
    // Scans left to right for "{...}" pairs. An unmatched "{" ends the scan, and the rest is
    // copied as it stands.
    std::string out;
    for (size_t i = 0; i < tmpl.size();) {
      size_t open = tmpl.find('{', i);
      size_t close = open == std::string::npos ? std::string::npos : tmpl.find('}', open);
      if (close == std::string::npos) {
        out += tmpl.substr(i);
        break;
      }
      out += tmpl.substr(i, open - i);
      std::string expr = tmpl.substr(open + 1, close - open - 1);
      std::optional<std::string> value;
      // An expression holding a call, subscript or space stays symbolic. So
      // "{settings.API_PREFIX}/items/{item_id}" becomes "/api/items/{item_id}" when the settings
      // default is "/api" and item_id names no settings attribute.
      if (expr.find_first_of("()[] ") == std::string::npos) value = settings_value(file, scope, expr);
      out += value ? *value : "{" + expr + "}";
      i = close + 1;
    }
    return out;
  }

  void link_tests() {
    for (size_t f = 0; f < names_.file_count(); ++f) {
      for (const auto& c : names_.facts(f).client_calls) {
        std::optional<size_t> hit;
        // A named lookup (url_for style) needs exactly one endpoint with that route name; two
        // endpoints sharing the name give no link.
        if (c.route_name) {
          size_t named = 0;
          for (size_t i = 0; i < app_.endpoints.size(); ++i)
            if (app_.endpoints[i].route_name == c.route_name) hit = i, ++named;
          if (named != 1) hit.reset();  // an ambiguous name links nothing
        } else if (c.path) {
          // Placeholders left in the request path only match parameter segments of a route,
          // because path_match compares segments that are not parameters literally.
          hit = best_match(c.method, request_path(*c.path, f, c.scope));
        }
        if (hit) app_.test_links.push_back({names_.module_path(f) + "." + c.scope, names_.file_path(f), c.line, *hit});
      }
    }
  }

  std::optional<size_t> best_match(const std::string& method, const std::string& path) const {
    // Keeps the endpoint whose path has the most literal segments. For "/items/me", the route
    // "/items/me" (2) beats "/items/{id}" (1). Two different endpoints sharing the best score give
    // nullopt, and a later higher score clears that tie.
    int best = -1;
    std::optional<size_t> hit;
    bool tie = false;
    for (size_t i = 0; i < app_.endpoints.size(); ++i) {
      const auto& e = app_.endpoints[i];
      if (std::find(e.methods.begin(), e.methods.end(), method) == e.methods.end()) continue;
      for (const auto& full : e.full_paths) {
        int m = path_match(full, path);
        if (m < 0 || m < best) continue;
        if (m == best && hit != i) tie = true;
        if (m > best) tie = false;
        best = m;
        hit = i;
      }
    }
    if (tie) return std::nullopt;
    return hit;
  }

 private:
  // ---- classes ---------------------------------------------------------------

  // External roots reached through the bases of a project class (bounded walk).
  const std::set<std::string>& class_roots(size_t file, const std::string& scope) {
    // The result is cached by qualified class name. A std::map keeps its values in place, so the
    // reference returned stays valid as more entries are added.
    std::string key = names_.module_path(file) + "." + scope;
    if (auto it = roots_.find(key); it != roots_.end()) return it->second;
    std::set<std::string> out;
    std::set<std::string> seen{key};
    std::deque<std::pair<size_t, std::string>> queue{{file, scope}};
    // Breadth-first over project bases, capped at 256 visited classes so that long or cyclic
    // hierarchies end.
    while (!queue.empty() && seen.size() < 256) {
      auto [f, sc] = queue.front();
      queue.pop_front();
      const parser::ClassFact* c = names_.class_fact(f, sc);
      if (!c) continue;
      // Bases are resolved in the scope enclosing the class: for "Outer.Inner" that is "Outer",
      // and for a top-level class it is the module scope "".
      std::string outer = sc.find('.') == std::string::npos ? std::string() : sc.substr(0, sc.rfind('.'));
      for (const auto& base : c->bases) {
        Symbol s = names_.resolve(f, outer, base);
        if (s.kind == Symbol::Kind::External) out.insert(s.name);
        // Only a whole project class is followed further; an attribute of a class (non-empty rest)
        // is not.
        if (s.kind != Symbol::Kind::Class || !s.rest.empty()) continue;
        if (seen.insert(names_.qualified(s)).second) queue.emplace_back(s.file, s.name);
      }
    }
    return roots_.emplace(key, std::move(out)).first->second;
  }

  void classify_classes() {
    for (size_t f = 0; f < names_.file_count(); ++f) {
      for (const auto& c : names_.facts(f).classes) {
        const auto& roots = class_roots(f, c.scope);
        bool model = std::any_of(roots.begin(), roots.end(), is_model_root);
        if (!model) {
          // Known not to be a model only when every base resolves.
          std::string outer = c.scope.find('.') == std::string::npos ? std::string() : c.scope.substr(0, c.scope.rfind('.'));
          // One base that fails to resolve leaves the class in neither set, since it might still
          // derive from a model through unknown code.
          bool resolved = std::all_of(c.bases.begin(), c.bases.end(),
                                      [&](const std::string& b) { return bool(names_.resolve(f, outer, b)); });
          if (resolved) app_.not_models.insert(names_.module_path(f) + "." + c.scope);
          continue;
        }
        std::string q = names_.module_path(f) + "." + c.scope;
        app_.models.insert(q);
        if (std::any_of(roots.begin(), roots.end(), is_settings_root)) app_.settings.insert(q);
      }
    }
  }

  // The security scheme class a project class derives from, or "".
  std::string class_scheme(size_t file, const std::string& scope) {
    for (const auto& r : class_roots(file, scope))
      if (std::string k = scheme_kind(r); !k.empty()) return k;
    return {};
  }

  // ---- routers ---------------------------------------------------------------

  void find_routers() {
    for (size_t f = 0; f < names_.file_count(); ++f) {
      // Every assignment whose callee resolves to FastAPI() or APIRouter() is one router, and its
      // id is the module path plus the scoped target name.
      const auto& assigns = names_.facts(f).assigns;
      for (size_t k = 0; k < assigns.size(); ++k) {
        const auto& a = assigns[k];
        Symbol callee = names_.resolve(f, a.scope, a.callee);
        if (callee.kind != Symbol::Kind::External) continue;
        Ctor ctor = fastapi_ctor(callee.name);
        if (ctor == Ctor::None) continue;
        RouterModel r;
        std::string local = a.scope.empty() ? a.target : a.scope + "." + a.target;
        r.id = names_.module_path(f) + "." + local;
        r.file_path = names_.file_path(f);
        r.variable = a.target;
        r.is_app = ctor == Ctor::App;
        r.line = a.line;
        r.tags = a.tags;
        if (a.prefix) {
          r.own_prefix = prefix_text(*a.prefix, f, a.scope);
          r.own_prefix_literal = is_literal(*a.prefix, f, a.scope);
        }
        // router_at_ maps (file, scoped name) to the router's index. router_deps_ is appended in
        // step with app_.routers, so both stay indexed alike.
        router_at_[{f, local}] = app_.routers.size();
        router_deps_.emplace_back();
        for (const auto& d : a.dependencies) router_deps_.back().push_back(DepRef{d, {}, f, a.scope, "router:" + r.id});
        app_.routers.push_back(std::move(r));
      }
    }
  }

  // What a receiver or include target denotes.
  struct RouterRef {
    enum class Kind { Unknown, Router, NotFastapi } kind = Kind::Unknown;
    size_t index = 0;
  };

  // Matches the module itself or any submodule ("unittest.mock.patch" is under "unittest.mock");
  // the size check keeps a bare prefix such as "unittest.mocker" from matching.
  static bool is_mock_module(const std::string& name) {
    for (std::string_view m : parser::kMockModules)
      if (name == m || (name.starts_with(m) && name.size() > m.size() && name[m.size()] == '.')) return true;
    return false;
  }

  // Unknown means nothing could be decided. NotFastapi marks the receiver as known to be no
  // FastAPI router, and find_endpoints then rejects the route.
  RouterRef router_for(size_t file, const std::string& scope, const std::string& dotted, int depth = 0) {
    Symbol s = names_.resolve(file, scope, dotted);
    // A module is no router (a project's own unittest.mock included), nor is the mock library.
    if (s.kind == Symbol::Kind::Module && s.rest.empty()) return {RouterRef::Kind::NotFastapi, 0};
    if (s.kind == Symbol::Kind::External && is_mock_module(s.name)) return {RouterRef::Kind::NotFastapi, 0};
    if (s.kind == Symbol::Kind::Var && s.rest.empty()) {
      if (auto it = router_at_.find({s.file, s.name}); it != router_at_.end())
        return {RouterRef::Kind::Router, it->second};
      // A variable that is no direct construction may still come from a factory; var_router
      // follows it, with `depth` bounding nested factories.
      return var_router(s, depth);
    }
    return {};
  }

  // A variable that is no router construction: `app = create_app()` denotes
  // the router its factory returns; a construction of a class from another
  // package (Limiter(), a bot framework's App()) is known not to be FastAPI.
  RouterRef var_router(const Symbol& var, int depth) {
    // `var.index` points into the assignment facts of the variable's file.
    const parser::CallAssignFact& a = names_.facts(var.file).assigns[var.index];
    Symbol callee = names_.resolve(var.file, a.scope, a.callee);
    if (callee.kind == Symbol::Kind::External) return {RouterRef::Kind::NotFastapi, 0};
    // Only a plain project function is followed, and only up to a depth of 4 nested factories.
    if (callee.kind != Symbol::Kind::Function || !callee.rest.empty() || depth >= 4) return {};
    const parser::FunctionFact* fn = names_.function(callee.file, callee.name);
    if (!fn) return {};
    // Each return expression is resolved in the factory's own scope, and the first one that
    // denotes a router wins.
    for (const auto& ret : fn->returns) {
      RouterRef r = router_for(callee.file, fn->scope, ret, depth + 1);
      if (r.kind == RouterRef::Kind::Router) return r;
    }
    return {};
  }

  void link_includes() {
    for (size_t f = 0; f < names_.file_count(); ++f) {
      for (const auto& inc : names_.facts(f).includes) {
        RouterRef parent = router_for(f, inc.scope, inc.receiver);
        // The include is skipped unless both sides are known routers and they differ, so a router
        // including itself adds no edge.
        if (parent.kind != RouterRef::Kind::Router || !inc.target.dotted) continue;
        RouterRef child = router_for(f, inc.scope, *inc.target.dotted);
        if (child.kind != RouterRef::Kind::Router || child.index == parent.index) continue;
        std::string prefix = inc.prefix ? prefix_text(*inc.prefix, f, inc.scope) : std::string();
        // An include with no prefix counts as literal, since it adds nothing symbolic to the path.
        bool literal = !inc.prefix || is_literal(*inc.prefix, f, inc.scope);
        app_.routers[parent.index].includes.push_back({app_.routers[child.index].id, prefix, inc.is_mount});
        // include_deps_ keeps indices and the resolved prefix for compute_prefixes, while the
        // router's own `includes` list records the child by id.
        include_deps_.push_back({parent.index, child.index, prefix, literal, {}});
        for (const auto& d : inc.dependencies)
          include_deps_.back().deps.push_back(DepRef{d, {}, f, inc.scope, "include:" + app_.routers[parent.index].id});
      }
    }
  }

  // ---- prefixes --------------------------------------------------------------

  // A prefix expression's text: a literal as is; a settings attribute as the
  // literal default its class gives; otherwise symbolic, "{expr}".
  std::string prefix_text(const ExprFact& e, size_t file, const std::string& scope) {
    // Examples: the literal "/api" stays "/api"; settings.API_V1 whose class default is "/v1"
    // gives "/v1"; get_prefix() gives "{get_prefix()}".
    if (e.literal) return *e.literal;
    if (e.dotted) {
      if (std::optional<std::string> v = settings_value(file, scope, *e.dotted)) return *v;
    }
    return "{" + e.text + "}";
  }

  // Whether prefix_text gives a literal (not a symbolic "{expr}").
  bool is_literal(const ExprFact& e, size_t file, const std::string& scope) {
    // The same rule as prefix_text, without building the text.
    return e.literal || (e.dotted && settings_value(file, scope, *e.dotted));
  }

  std::optional<std::string> settings_value(size_t file, const std::string& scope, const std::string& dotted) {
    Symbol s = names_.resolve(file, scope, dotted);
    // Only a name with exactly one trailing attribute is read, as in `settings.PREFIX` or
    // `Settings.PREFIX`.
    if (s.rest.size() != 1) return std::nullopt;
    const std::string& attr = s.rest[0];
    // For an instance, the class comes from the callee of the assignment that bound it, as in
    // `settings = Settings()`.
    if (s.kind == Symbol::Kind::Var) {
      const auto& a = names_.facts(s.file).assigns[s.index];
      Symbol cls = names_.resolve(s.file, a.scope, a.callee);
      if (cls.kind == Symbol::Kind::Class && cls.rest.empty()) {
        if (auto v = class_field(cls.file, cls.name, attr)) return v;
      }
    } else if (s.kind == Symbol::Kind::Class) {
      if (auto v = class_field(s.file, s.name, attr)) return v;
    }
    // The object's class is not known (a settings factory): the one literal
    // default that every settings class agrees on.
    std::optional<std::string> found;
    // The fallback scans every settings class for a string field with this name. If two classes
    // give "/api" the result is "/api"; if one gives "/v2" instead, the result is nullopt. This
    // fallback also runs when the known class has no such field.
    for (size_t f = 0; f < names_.file_count(); ++f) {
      for (const auto& c : names_.facts(f).classes) {
        if (!app_.settings.contains(names_.module_path(f) + "." + c.scope)) continue;
        for (const auto& [name, value] : c.string_fields) {
          if (name != attr) continue;
          if (found && *found != value) return std::nullopt;
          found = value;
        }
      }
    }
    return found;
  }

  // A string field default of a class or of its project bases.
  std::optional<std::string> class_field(size_t file, const std::string& scope, const std::string& attr) {
    std::set<std::string> seen;
    std::deque<std::pair<size_t, std::string>> queue{{file, scope}};
    // Breadth-first, so a class's own field wins over its bases. The walk stops after 64 classes,
    // and the seen set stops cycles.
    while (!queue.empty() && seen.size() < 64) {
      auto [f, sc] = queue.front();
      queue.pop_front();
      if (!seen.insert(names_.module_path(f) + "." + sc).second) continue;
      const parser::ClassFact* c = names_.class_fact(f, sc);
      if (!c) continue;
      for (const auto& [name, value] : c->string_fields)
        if (name == attr) return value;
      for (const auto& base : c->bases) {
        // Bases here are resolved at module scope ("").
        Symbol b = names_.resolve(f, "", base);
        if (b.kind == Symbol::Kind::Class && b.rest.empty()) queue.emplace_back(b.file, b.name);
      }
    }
    return std::nullopt;
  }

  void compute_prefixes();
  void find_endpoints();
  void endpoint_dependencies(EndpointModel& e);
  std::vector<DepRef> direct_dependencies(EndpointModel& e, size_t index);
  void follow_dependency(EndpointModel& e, const DepRef& d, std::set<std::string>& met, size_t& nodes);
  std::vector<DepRef> param_deps(size_t file, const parser::FunctionFact& fn, bool skip_self);
  std::optional<DepNode> resolve_dep(const DepRef& d);
  void expand(const DepNode& node, std::vector<DepNode>& next, std::vector<SchemeUse>& schemes, const std::string& via);

  struct IncludeDeps {
    size_t parent, child;
    std::string prefix;
    bool literal = true;
    std::vector<DepRef> deps;
  };

  NameIndex names_;
  FastapiApp app_;
  std::map<std::string, std::set<std::string>> roots_;
  std::map<std::pair<size_t, std::string>, size_t> router_at_;
  std::vector<std::vector<DepRef>> router_deps_;  // per router: its own dependencies
  std::vector<IncludeDeps> include_deps_;
  std::vector<std::vector<DepRef>> inherited_deps_;  // per router: from every path down to it
  std::vector<size_t> endpoint_file_;
  std::vector<std::vector<DepRef>> decorator_deps_;  // per endpoint
};

// Full prefixes: a walk from every application (and from every router no one
// includes) down the include edges, the path's routers as visited set.
void Builder::compute_prefixes() {
  const size_t n = app_.routers.size();
  // inherited_deps_ gets one list per router, filled below from every path that reaches the
  // router.
  inherited_deps_.assign(n, {});
  std::vector<bool> included(n, false);
  std::map<std::string, size_t> by_id;
  for (size_t i = 0; i < n; ++i) by_id[app_.routers[i].id] = i;
  for (const auto& r : app_.routers)
    for (const auto& inc : r.includes) included[by_id[inc.child]] = true;

  std::vector<std::vector<size_t>> children(n);  // per router: its include_deps_ entries
  for (size_t k = 0; k < include_deps_.size(); ++k) children[include_deps_[k].parent].push_back(k);

  struct Work {
    size_t router;
    std::string base;
    bool literal;  // every prefix on the way resolved to a literal
    std::vector<size_t> path;
    std::vector<DepRef> deps;
  };
  size_t budget = 100000;
  for (size_t root = 0; root < n; ++root) {
    // The walks start at every application and at every router that no router includes. A router
    // that is only included is reached through its parents.
    if (included[root] && !app_.routers[root].is_app) continue;
    const bool from_app = app_.routers[root].is_app;
    std::vector<Work> stack{{root, "", true, {}, {}}};
    // `budget` is shared by all roots, so the total walk has a limit even when many include paths
    // fan out.
    while (!stack.empty() && budget-- > 0) {
      Work w = std::move(stack.back());
      stack.pop_back();
      RouterModel& r = app_.routers[w.router];
      std::string full = w.base + r.own_prefix.value_or("");
      // A path stays literal only while each own prefix and each include prefix on it resolved to
      // a literal.
      const bool literal = w.literal && (!r.own_prefix || r.own_prefix_literal);
      if (r.prefixes.size() < kMaxPrefixesPerRouter) push_once(r.prefixes, full);
      // resolved_prefix is the first all-literal full prefix reached from an application. Walks
      // from routers no one includes add to `prefixes` but never set it.
      if (from_app && literal && !r.resolved_prefix) r.resolved_prefix = full;
      for (const auto& d : router_deps_[w.router]) w.deps.push_back(d);
      for (const auto& d : w.deps) {
        auto& mine = inherited_deps_[w.router];
        // A dependency counts as a repeat when its origin and its target text (or the lack of one)
        // are the same as an entry already held. Each router keeps at most 256.
        bool dup = std::any_of(mine.begin(), mine.end(), [&](const DepRef& m) {
          return m.origin == d.origin && m.fact.target.has_value() == d.fact.target.has_value() &&
                 (!m.fact.target || m.fact.target->text == d.fact.target->text);
        });
        if (!dup && mine.size() < 256) mine.push_back(d);
      }
      w.path.push_back(w.router);
      if (w.path.size() >= kMaxIncludeDepth) continue;
      for (size_t k : children[w.router]) {
        const IncludeDeps& inc = include_deps_[k];
        // Each work item carries its own path, so the same router reached by two different include
        // paths gets both prefixes, while a router already on the current path ends that branch.
        if (std::find(w.path.begin(), w.path.end(), inc.child) != w.path.end()) continue;  // a cycle
        // For example, app with no prefix, then include prefix "/api", then a router with own
        // prefix "/users", gives the full prefix "/api/users".
        Work next{inc.child, full + inc.prefix, literal && inc.literal, w.path, w.deps};
        for (const auto& d : inc.deps) next.deps.push_back(d);
        stack.push_back(std::move(next));
      }
    }
  }
}

std::string enclosing_scope(const std::string& scope) {
  size_t dot = scope.rfind('.');
  return dot == std::string::npos ? std::string() : scope.substr(0, dot);
}

void Builder::find_endpoints() {
  for (size_t f = 0; f < names_.file_count(); ++f) {
    for (const auto& route : names_.facts(f).routes) {
      // A route decorator inside a function is resolved in that function's enclosing scope, where
      // its receiver was bound.
      RouterRef ref = router_for(f, enclosing_scope(route.function), route.receiver);
      if (ref.kind == RouterRef::Kind::NotFastapi) {
        app_.rejected_routes.emplace_back(names_.file_path(f), route.line);
        // rejected_async is kept parallel to rejected_routes, one flag per rejected decorator.
        if (const auto* fn = names_.function(f, route.function)) app_.rejected_async.push_back(fn->is_async);
        else app_.rejected_async.push_back(false);
        continue;
      }
      // Several route decorators on one function make one endpoint.
      size_t index = app_.endpoints.size();
      // Decorators are matched to an existing endpoint by file and line. The first one sets the
      // router, path and name; later ones only add methods and decorator dependencies.
      for (size_t i = 0; i < app_.endpoints.size(); ++i)
        if (endpoint_file_[i] == f && app_.endpoints[i].line == route.line) index = i;
      if (index == app_.endpoints.size()) {
        EndpointModel e;
        e.file_path = names_.file_path(f);
        e.module = names_.module_path(f);
        e.function = route.function;
        e.qualified_name = e.module + "." + route.function;
        e.line = route.line;
        if (const auto* fn = names_.function(f, route.function)) e.is_async = fn->is_async;
        e.route_path = route.path;
        e.route_name = route.name;
        if (ref.kind == RouterRef::Kind::Router) {
          e.router = app_.routers[ref.index].id;
          app_.routers[ref.index].endpoints.push_back(index);
        }
        app_.endpoints.push_back(std::move(e));
        // endpoint_file_ and decorator_deps_ grow in step with app_.endpoints, so all three share
        // an index.
        endpoint_file_.push_back(f);
        decorator_deps_.emplace_back();
      }
      EndpointModel& e = app_.endpoints[index];
      for (const auto& m : route.methods) push_once(e.methods, m);
      for (const auto& d : route.dependencies) decorator_deps_[index].push_back(DepRef{d, {}, f, route.function, "decorator"});
    }
  }
}

// The dependencies a function's parameters declare: markers, aliases
// (Annotated names defined in any module) and Depends() on the declared type.
std::vector<DepRef> Builder::param_deps(size_t file, const parser::FunctionFact& fn, bool skip_self) {
  std::vector<DepRef> out;
  for (size_t i = 0; i < fn.params.size(); ++i) {
    const parser::ParamInfo& p = fn.params[i];
    // For __init__ and __call__ the first parameter is the instance and declares nothing.
    if (skip_self && i == 0) continue;
    std::string origin = "param:" + p.name;
    if (p.is_dependency) {
      DepRef d{DependsFact{}, p.implicit_dependency, file, fn.scope, origin};
      d.fact.is_security = p.is_security;
      // Only the marker's text is set, so resolve_dep takes the text branch and cuts it at the
      // first "(".
      if (p.dependency) d.fact.target = ExprFact{*p.dependency, {}, {}, {}};
      out.push_back(std::move(d));
      continue;
    }
    // Only a bare name or dotted name can be an Annotated alias; any annotation with a subscript,
    // space, union or call is skipped.
    if (!p.annotation_text || p.annotation_text->find_first_of("[ |(") != std::string::npos) continue;
    Symbol s = names_.resolve(file, fn.scope, *p.annotation_text);
    if (s.kind != Symbol::Kind::Alias || !s.rest.empty()) continue;
    const parser::AliasFact& alias = names_.facts(s.file).aliases[s.index];
    // The alias's marker is resolved in the alias's own file at module scope, not where the
    // parameter is. A bare Depends() in the alias takes the alias's type as the callable.
    DepRef d{alias.marker, {}, s.file, "", origin};
    if (!alias.marker.target && !alias.type_text.empty()) d.implicit_type = alias.type_text;
    out.push_back(std::move(d));
  }
  return out;
}

// The callable a dependency names. A text that is a call (get_repository(X),
// Checker(1)) names its callee, whose result FastAPI calls.
std::optional<DepNode> Builder::resolve_dep(const DepRef& d) {
  std::string text;
  bool via_call = false;
  if (d.fact.target) {
    const ExprFact& t = *d.fact.target;
    // A dotted name is preferred. A callee means the text was a call, so FastAPI uses the call's
    // result. Otherwise the text is cut at "(": "Checker(1)" gives "Checker" with via_call set.
    if (t.dotted) {
      text = *t.dotted;
    } else if (t.callee) {
      text = *t.callee;
      via_call = true;
    } else {
      size_t open = t.text.find('(');
      text = t.text.substr(0, open);
      via_call = open != std::string::npos;
    }
  } else if (d.implicit_type) {
    text = *d.implicit_type;
  } else {
    return std::nullopt;
  }
  // Text that still holds brackets, spaces, unions, parentheses or quotes is no plain name and is
  // left unresolved, as is a symbol with trailing attributes.
  if (text.empty() || text.find_first_of("[ |()'\"") != std::string::npos) return std::nullopt;
  Symbol s = names_.resolve(d.file, d.scope, text);
  if (!s || !s.rest.empty()) return std::nullopt;
  return DepNode{std::move(s), via_call};
}

// One node of a dependency graph: the schemes it is, and the callables it
// depends on in turn.
void Builder::expand(const DepNode& node, std::vector<DepNode>& next, std::vector<SchemeUse>& schemes,
                     const std::string& via) {
  const Symbol& s = node.sym;
  std::string q = names_.qualified(s);
  auto add_refs = [&](const std::vector<DepRef>& refs) {
    for (const auto& r : refs)
      if (auto n = resolve_dep(r)) next.push_back(std::move(*n));
  };
  switch (s.kind) {
    case Symbol::Kind::External:
      // An external symbol ends the walk; it only adds a scheme when it is one of the FastAPI
      // security classes.
      if (std::string k = scheme_kind(s.name); !k.empty()) schemes.push_back({q, k, via});
      return;
    case Symbol::Kind::Var: {
      const auto& a = names_.facts(s.file).assigns[s.index];
      Symbol cls = names_.resolve(s.file, a.scope, a.callee);
      // A variable is a scheme when it was built by a FastAPI scheme class or by a project class
      // deriving from one; it has no further dependencies.
      std::string k = cls.kind == Symbol::Kind::External ? scheme_kind(cls.name)
                      : cls.kind == Symbol::Kind::Class  ? class_scheme(cls.file, cls.name)
                                                         : std::string();
      if (!k.empty()) schemes.push_back({q, k, via});
      return;
    }
    case Symbol::Kind::Class: {
      if (std::string k = class_scheme(s.file, s.name); !k.empty()) {
        schemes.push_back({q, k, via});
        return;
      }
      // A class that is no scheme is a callable dependency: FastAPI builds it through __init__ and
      // calls it through __call__, so the parameters of both are followed.
      for (const char* method : {"__init__", "__call__"})
        if (const auto* fn = names_.function(s.file, s.name + "." + method)) add_refs(param_deps(s.file, *fn, true));
      return;
    }
    case Symbol::Kind::Function: {
      const parser::FunctionFact* fn = names_.function(s.file, s.name);
      if (!fn) return;
      add_refs(param_deps(s.file, *fn, false));
      // Return values are followed only for a factory call, as in Depends(get_repo(X)), and each
      // is added as a plain node.
      if (!node.via_call) return;
      for (const auto& ret : fn->returns) {
        Symbol r = names_.resolve(s.file, fn->scope, ret);
        if (r && r.rest.empty()) next.push_back(DepNode{std::move(r), false});
      }
      return;
    }
    default:
      return;
  }
}

// The dependencies an endpoint declares itself (parameters, decorator) and
// inherits from its router; records the models its parameters are typed with.
std::vector<DepRef> Builder::direct_dependencies(EndpointModel& e, size_t index) {
  size_t file = endpoint_file_[index];
  std::vector<DepRef> direct;
  // The order is parameters, then decorator dependencies, then those inherited through the
  // router's include paths.
  if (const auto* fn = names_.function(file, e.function)) {
    direct = param_deps(file, *fn, false);
    for (const auto& p : fn->params) {
      // Dependency and BackgroundTasks parameters are no request bodies; every other type name
      // that resolves to a known model class is recorded once.
      if (p.is_dependency || p.is_background_tasks || p.type_names.empty()) continue;
      for (const auto& t : p.type_names) {
        Symbol s = names_.resolve(file, fn->scope, t);
        std::string q = names_.qualified(s);
        if (s.kind == Symbol::Kind::Class && s.rest.empty() && app_.models.contains(q)) push_once(e.request_models, q);
      }
    }
  }
  for (const auto& d : decorator_deps_[index]) direct.push_back(d);
  for (const auto& r : app_.routers)
    if (r.id == e.router) {
      // The router's index is taken from its address, which works because `r` is a reference into
      // app_.routers.
      size_t ri = static_cast<size_t>(&r - app_.routers.data());
      for (const auto& d : inherited_deps_[ri]) direct.push_back(d);
    }
  return direct;
}

// One direct dependency and the graph below it: the callables it reaches
// join the endpoint's chain (each once, `met`), the schemes its schemes.
// `nodes` counts the nodes of all the endpoint's walks against the bound.
void Builder::follow_dependency(EndpointModel& e, const DepRef& d, std::set<std::string>& met, size_t& nodes) {
  std::optional<DepNode> root = resolve_dep(d);
  DependencyUse use{d.origin, d.fact.target ? d.fact.target->text : d.implicit_type.value_or(""), {}, d.fact.is_security};
  if (!root) {
    // A dependency that cannot be resolved is still listed with its text and an empty target,
    // unless it has no text at all.
    if (!use.text.empty()) e.dependencies.push_back(std::move(use));
    return;
  }
  use.target = names_.qualified(root->sym);
  size_t schemes_before = e.schemes.size();
  // Depth first, each callable once, so the chain lists callables in the
  // order FastAPI resolves them and a layered graph stays linear.
  struct Item {
    DepNode node;
    size_t depth;
  };
  std::vector<Item> stack{{*root, 0}};
  std::set<std::string> seen;
  while (!stack.empty()) {
    Item it = std::move(stack.back());
    stack.pop_back();
    if (it.depth >= kMaxDependencyDepth) continue;
    std::string q = names_.qualified(it.node.sym);
    // The "()" suffix lets a factory that is both referenced and called expand once in each role.
    // The `nodes` budget is shared by all of this endpoint's dependencies.
    if (!seen.insert(q + (it.node.via_call ? "()" : "")).second || ++nodes > kMaxDependencyNodes) continue;
    // `met` spans all the endpoint's dependencies, so a callable reached twice appears once in the
    // chain, at its first position.
    if (met.insert(q).second) e.dependency_chain.push_back(q);
    std::vector<DepNode> next;
    expand(it.node, next, e.schemes, use.target);
    // Pushing children in reverse makes them pop in declaration order, which keeps the depth-first
    // order.
    for (auto k = next.rbegin(); k != next.rend(); ++k) stack.push_back(Item{std::move(*k), it.depth + 1});
  }
  // A Security(...) marker whose graph held no known scheme class still records one entry, with
  // "Security" as the scheme and the target as both name and via.
  if (use.is_security && e.schemes.size() == schemes_before) e.schemes.push_back({use.target, "Security", use.target});
  e.dependencies.push_back(std::move(use));
}

void Builder::endpoint_dependencies(EndpointModel& e) {
  // The index comes from the element's address, so `e` has to be an element of app_.endpoints.
  size_t index = static_cast<size_t>(&e - app_.endpoints.data());
  std::set<std::string> met;
  size_t nodes = 0;
  for (const auto& d : direct_dependencies(e, index)) follow_dependency(e, d, met, nodes);
  // One entry per (scheme, via).
  std::vector<SchemeUse> unique;
  // Keeps the first entry of each (scheme, via) pair, in order of discovery.
  for (const auto& s : e.schemes)
    if (std::none_of(unique.begin(), unique.end(), [&](const SchemeUse& u) { return u.scheme == s.scheme && u.via == s.via; }))
      unique.push_back(s);
  e.schemes = std::move(unique);
}

}  // namespace

FastapiApp build_fastapi_app(const std::vector<FileInput>& files) {
  FastapiApp app = Builder(files).run();
  // Lookups use "file:line" keys for endpoints and rejected routes and ids for routers. emplace
  // keeps the first entry when two share a key.
  for (size_t i = 0; i < app.routers.size(); ++i) app.router_index.emplace(app.routers[i].id, i);
  for (size_t i = 0; i < app.endpoints.size(); ++i)
    app.endpoint_index.emplace(app.endpoints[i].file_path + ":" + std::to_string(app.endpoints[i].line), i);
  for (const auto& [file, line] : app.rejected_routes) app.rejected_index.insert(file + ":" + std::to_string(line));
  return app;
}

// Plain concatenation with no slash handling: "/api/" and "/x" give "/api//x". Matching still
// works, because segments drops empty parts.
std::string join_path(const std::string& prefix, const std::string& path) { return prefix + path; }

namespace {

std::vector<std::string_view> segments(std::string_view path) {
  // The query and fragment are cut off first. Empty segments are dropped, so "/a//b/" gives ["a",
  // "b"] and "/" gives none.
  path = path.substr(0, path.find_first_of("?#"));
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t cut = path.find('/', start);
    if (cut == std::string_view::npos) cut = path.size();
    if (cut > start) out.push_back(path.substr(start, cut - start));
    start = cut + 1;
  }
  return out;
}

// A segment is a parameter only when it is wholly "{...}", so "file.{ext}" is compared literally.
bool is_param(std::string_view seg) { return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}'; }

}  // namespace

// Returns -1 when the segment counts differ or a literal segment differs; otherwise it returns the
// number of literal segments, so "/items/{id}" matched against "/items/5" scores 1.
int path_match(std::string_view route, std::string_view requested) {
  auto a = segments(route), b = segments(requested);
  if (a.size() != b.size()) return -1;
  int literal = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (is_param(a[i])) continue;
    if (a[i] != b[i]) return -1;
    ++literal;
  }
  return literal;
}

namespace {
std::string at_key(const std::string& file_path, int64_t line) { return file_path + ":" + std::to_string(line); }
}  // namespace

// Returns nullptr when no endpoint starts at that file and line. The pointer points into
// `endpoints` and is valid while that vector is unchanged.
const EndpointModel* FastapiApp::endpoint_at(const std::string& file_path, int64_t line) const {
  auto it = endpoint_index.find(at_key(file_path, line));
  return it == endpoint_index.end() ? nullptr : &endpoints[it->second];
}

// True when a route decorator at that file and line had a receiver known to be no FastAPI router.
bool FastapiApp::is_rejected(const std::string& file_path, int64_t line) const {
  return rejected_index.contains(at_key(file_path, line));
}

// Looks up a router by its qualified id, "module.scope.variable"; returns nullptr for an unknown
// id.
const RouterModel* FastapiApp::router(const std::string& id) const {
  auto it = router_index.find(id);
  return it == router_index.end() ? nullptr : &routers[it->second];
}

}  // namespace norvo::atlas::project
