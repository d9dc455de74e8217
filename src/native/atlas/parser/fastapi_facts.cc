// The per-file FastAPI facts: imports, router and scheme constructions,
// Annotated aliases, include_router/mount calls, route decorators, functions
// (with parameters and returned names) and classes (with bases and string
// field defaults). One walk over the whole module with an explicit stack, so
// nesting cannot exhaust the C stack; facts stay syntactic, the project model
// resolves them across files.
#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

#include "atlas/parser/walkers.h"
#include "util/text.h"

namespace norvo::atlas::parser {

namespace {

// Expects a name that is already lowercased: "Get" fails here, so callers pass it through
// ascii_lower first. Matches the eight HTTP method names used as router decorator attributes and
// as test-client methods.
bool is_route_attr(std::string_view lower) {
  static constexpr std::array<std::string_view, 8> kMethods = {"get",   "put",    "post",    "head",
                                                               "patch", "delete", "options", "trace"};
  return std::find(kMethods.begin(), kMethods.end(), lower) != kMethods.end();
}

// The module scope is the empty string, so ("", "f") gives "f" and ("C", "f") gives "C.m"-style
// names such as "C.f".
std::string join_scope(const std::string& scope, const std::string& name) {
  return scope.empty() ? name : scope + "." + name;
}

// Caps each fact vector at kMaxFactsPerKind. Callers check it before pushing, so a huge file stops
// gaining facts of that kind while the walk itself goes on.
template <class T>
bool room(const std::vector<T>& v) {
  return v.size() < kMaxFactsPerKind;
}

// Walks the statements of one module and appends syntactic facts to out_. Pending statements sit
// on stack_, and each carries its dotted scope, nesting depth and the index of the enclosing
// function fact.
class FactsWalker {
 public:
  FactsWalker(AstContext& cx, const SharedWalk& shared, FastapiFacts& out)
      : cx_(cx), n_(cx.n), tables_(shared.tables), shared_(shared), out_(out) {}

  // The module body starts with an empty scope, depth 0 and no function. Bodies are pushed in
  // reverse, so this LIFO loop meets the statements of each block in source order. The first
  // failing statement stops the run and returns its error, and facts added before it stay in out_.
  Status run(const ListView& body) {
    push_body(body, "", 0, -1, false);
    while (!stack_.empty()) {
      Work w = std::move(stack_.back());
      stack_.pop_back();
      NORVO_TRY(statement(w));
    }
    return {};
  }

 private:
  struct Work {
    PyRef stmt;
    std::string scope;
    int depth = 0;
    long fn = -1;  // index of the enclosing function's fact
    bool in_class = false;
  };

  // A body nested deeper than kMaxFactNesting is dropped whole, with none of its statements
  // walked. Pushing from the last item down makes body[0] the next one popped.
  void push_body(const ListView& body, const std::string& scope, int depth, long fn, bool in_class) {
    if (depth > kMaxFactNesting) return;
    for (Py_ssize_t i = body.size(); i-- > 0;) stack_.push_back(Work{PyRef::borrow(body[i]), scope, depth, fn, in_class});
  }

  // Control-flow blocks open no scope: they keep the statement's scope and function and only add
  // one to the depth.
  void push_attr_body(PyObject* node, PyObject* attr, const Work& w) {
    push_body(opt_list(node, attr), w.scope, w.depth + 1, w.fn, w.in_class);
  }

  // Imports count only at module level. Assign, Expr, AnnAssign and Return are also checked for a
  // test-client request in their value. An AnnAssign gives no assignment fact.
  Status statement(const Work& w) {
    PyObject* s = w.stmt.get();
    switch (cx_.kind(s)) {
      case NodeKind::Import:
      case NodeKind::ImportFrom:
        if (w.scope.empty()) import(s);
        return {};
      case NodeKind::Assign:
        assign(s, w);
        client_call(s, n_.value, w);
        return {};
      case NodeKind::Expr:
        expr_statement(s, w);
        client_call(s, n_.value, w);
        return {};
      case NodeKind::AnnAssign:
        client_call(s, n_.value, w);
        return {};
      case NodeKind::Return:
        // w.fn is an index, not a reference, because later push_back calls on out_.functions may
        // reallocate the vector. -1 means the function got no fact, so its returns are skipped.
        if (w.fn >= 0) returned(s, out_.functions[static_cast<size_t>(w.fn)]);
        client_call(s, n_.value, w);
        return {};
      case NodeKind::FunctionDef:
      case NodeKind::AsyncFunctionDef:
        return function(s, w, cx_.kind(s) == NodeKind::AsyncFunctionDef);
      case NodeKind::ClassDef:
        class_def(s, w);
        return {};
      case NodeKind::If:
      case NodeKind::For:
      case NodeKind::AsyncFor:
      case NodeKind::While:
      case NodeKind::With:
      case NodeKind::AsyncWith:
      case NodeKind::Try:
      // Pushed as finalbody, handlers from last to first, orelse, then body, so they pop as body,
      // orelse, each handler in order, then finalbody. A list the statement lacks adds nothing.
      // Tests, iterators and with-items are not examined.
      case NodeKind::TryStar: {
        push_attr_body(s, n_.finalbody, w);
        ListView handlers = opt_list(s, n_.handlers);
        for (Py_ssize_t i = handlers.size(); i-- > 0;) push_attr_body(handlers[i], n_.body, w);
        push_attr_body(s, n_.orelse, w);
        push_attr_body(s, n_.body, w);
        return {};
      }
      default:
        return {};
    }
  }

  // Examples: `import a.b as c` gives module "a.b" and local "c". `from ..pkg import r as s` gives
  // level 2, module "pkg", name "r" and local "s". For `from . import x` the module is "".
  void import(PyObject* s) {
    ListView names = opt_list(s, n_.names);
    bool from = cx_.kind(s) == NodeKind::ImportFrom;
    std::string module = from ? opt_text(s, n_.module).value_or("") : std::string();
    int64_t level = from ? opt_int(s, n_.level).value_or(0) : 0;
    for (Py_ssize_t i = 0; i < names.size() && room(out_.imports); ++i) {
      std::optional<std::string> name = opt_text(names[i], n_.name);
      // A plain `import *` is skipped, while a from-import star is kept.
      if (!name || name->empty() || (*name == "*" && !from)) continue;
      std::optional<std::string> asname = opt_text(names[i], n_.asname);
      ImportBinding b;
      b.level = level;
      if (from) {  // `from m import *` is kept with name and local "*"
        b.module = module;
        b.name = *name;
        b.local = asname ? *asname : *name;
      } else if (asname) {
        b.module = *name;
        b.local = *asname;
      } else {
        // `import a.b` binds `a`, which refers to the package a.
        b.local = name->substr(0, name->find('.'));
        b.module = b.local;
      }
      out_.imports.push_back(std::move(b));
    }
  }

  // String constants of a list/tuple keyword value.
  std::vector<std::string> strings_of(PyObject* node) const {
    std::vector<std::string> out;
    if (!node) return out;
    NodeKind k = cx_.kind(node);
    if (k != NodeKind::List && k != NodeKind::Tuple) return out;
    ListView elts = opt_list(node, n_.elts);
    for (Py_ssize_t i = 0; i < elts.size(); ++i)
      if (std::optional<std::string> t = string_constant(cx_, elts[i])) out.push_back(std::move(*t));
    return out;
  }

  // Keeps at most 256 markers. Elements that depends_marker does not recognise are skipped.
  std::vector<DependsFact> markers_of(PyObject* node) const {
    std::vector<DependsFact> out;
    if (!node) return out;
    NodeKind k = cx_.kind(node);
    if (k != NodeKind::List && k != NodeKind::Tuple) return out;
    ListView elts = opt_list(node, n_.elts);
    for (Py_ssize_t i = 0; i < elts.size() && out.size() < 256; ++i)
      if (auto m = depends_marker(cx_, elts[i])) out.push_back(std::move(*m));
    return out;
  }

  // Returns the value of the first keyword argument with this name, or an empty PyRef when none
  // matches.
  PyRef keyword(PyObject* call, std::string_view arg) const {
    ListView keywords = opt_list(call, n_.keywords);
    for (Py_ssize_t i = 0; i < keywords.size(); ++i) {
      std::optional<std::string> name = opt_text(keywords[i], n_.arg);
      if (name && *name == arg) return opt_attr(keywords[i], n_.value);
    }
    return {};
  }

  // Only the first target counts, and only when it is a plain name. `a = b = APIRouter()` records
  // a, while `self.r = APIRouter()` records nothing. Call values are recorded in any scope.
  // Subscript values are tried as Annotated aliases only at module level.
  void assign(PyObject* s, const Work& w) {
    ListView targets = opt_list(s, n_.targets);
    if (targets.size() == 0 || cx_.kind(targets[0]) != NodeKind::Name) return;
    std::optional<std::string> target = opt_text(targets[0], n_.id);
    PyRef value = opt_attr(s, n_.value);
    if (!target || !value) return;
    NodeKind vk = cx_.kind(value.get());
    if (vk == NodeKind::Call && room(out_.assigns)) {
      PyRef func = opt_attr(value.get(), n_.func);
      std::optional<std::string> callee = dotted_name_of(cx_, func.get());
      // A callee that is not a dotted name, as in `r = make()()`, yields no fact.
      if (!callee) return;
      CallAssignFact f;
      f.scope = w.scope;
      f.target = *target;
      f.callee = *callee;
      f.line = opt_int(s, n_.lineno).value_or(0);
      // The prefix is kept as an expression fact, so `prefix=settings.API` is captured too. Tags
      // keep only literal strings.
      if (PyRef prefix = keyword(value.get(), "prefix")) f.prefix = expr_fact(cx_, prefix.get());
      f.tags = strings_of(keyword(value.get(), "tags").get());
      f.dependencies = markers_of(keyword(value.get(), "dependencies").get());
      out_.assigns.push_back(std::move(f));
    } else if (vk == NodeKind::Subscript && w.scope.empty() && room(out_.aliases)) {
      annotated_alias(*target, value.get());
    }
  }

  // Example: `Dep = Annotated[Session, Depends(get_db)]` gives an AliasFact named "Dep" with the
  // get_db marker and the type text "Session". Element 0 is the type, so the search for a marker
  // starts at 1, and the first marker found wins. `Annotated[X]` has no tuple slice and gives
  // nothing.
  void annotated_alias(const std::string& name, PyObject* value) {
    PyRef head = opt_attr(value, n_.value);
    std::optional<std::string> spelled = dotted_name_of(cx_, head.get());
    if (!spelled || !(*spelled == "Annotated" || spelled->ends_with(".Annotated"))) return;
    PyRef slice = opt_attr(value, n_.slice);
    if (!slice || cx_.kind(slice.get()) != NodeKind::Tuple) return;
    ListView elts = opt_list(slice.get(), n_.elts);
    for (Py_ssize_t i = 1; i < elts.size(); ++i) {
      std::optional<DependsFact> m = depends_marker(cx_, elts[i]);
      if (!m) continue;
      out_.aliases.push_back(AliasFact{name, std::move(*m), type_text_of(cx_, elts[0])});
      return;
    }
  }

  // Only bare expression statements such as `app.include_router(r)` or `app.mount(...)` are read.
  // The receiver must be a dotted name.
  void expr_statement(PyObject* s, const Work& w) {
    PyRef call = opt_attr(s, n_.value);
    if (!call || cx_.kind(call.get()) != NodeKind::Call || !room(out_.includes)) return;
    PyRef func = opt_attr(call.get(), n_.func);
    if (!func || cx_.kind(func.get()) != NodeKind::Attribute) return;
    std::optional<std::string> attr = opt_text(func.get(), n_.attr);
    if (!attr || (*attr != "include_router" && *attr != "mount")) return;
    PyRef owner = opt_attr(func.get(), n_.value);
    std::optional<std::string> receiver = dotted_name_of(cx_, owner.get());
    if (!receiver) return;
    IncludeFact f;
    f.scope = w.scope;
    f.receiver = *receiver;
    f.is_mount = *attr == "mount";
    f.line = opt_int(s, n_.lineno).value_or(0);
    ListView args = opt_list(call.get(), n_.args);
    if (f.is_mount) {
      // mount(path, app)
      if (args.size() > 0) f.prefix = expr_fact(cx_, args[0]);
      PyRef app = args.size() > 1 ? PyRef::borrow(args[1]) : keyword(call.get(), "app");
      if (!app) return;
      f.target = expr_fact(cx_, app.get());
    } else {
      // The router is the first positional argument or `router=`. Prefix, tags and dependencies
      // come only from keywords.
      PyRef router = args.size() > 0 ? PyRef::borrow(args[0]) : keyword(call.get(), "router");
      if (!router) return;
      f.target = expr_fact(cx_, router.get());
      if (PyRef prefix = keyword(call.get(), "prefix")) f.prefix = expr_fact(cx_, prefix.get());
      f.tags = strings_of(keyword(call.get(), "tags").get());
      f.dependencies = markers_of(keyword(call.get(), "dependencies").get());
    }
    out_.includes.push_back(std::move(f));
  }

  // A test client request held by a statement's value (awaited or not).
  void client_call(PyObject* s, PyObject* attr, const Work& w) {
    if (w.scope.empty() || !room(out_.client_calls)) return;
    PyRef call = opt_attr(s, attr);
    // Unwraps one `await` so that async test clients are seen the same way as sync ones.
    if (call && cx_.kind(call.get()) == NodeKind::Await) call = opt_attr(call.get(), n_.value);
    if (!call || cx_.kind(call.get()) != NodeKind::Call) return;
    PyRef func = opt_attr(call.get(), n_.func);
    if (!func || cx_.kind(func.get()) != NodeKind::Attribute) return;
    std::optional<std::string> attr_name = opt_text(func.get(), n_.attr);
    PyRef owner = opt_attr(func.get(), n_.value);
    std::optional<std::string> receiver = dotted_name_of(cx_, owner.get());
    if (!attr_name || !receiver || util::ascii_lower(*receiver).find("client") == std::string::npos) return;
    std::string method = util::ascii_lower(*attr_name);
    if (!is_route_attr(method)) return;
    ListView args = opt_list(call.get(), n_.args);
    // The URL is the first positional argument or `url=`.
    PyRef url = args.size() > 0 ? PyRef::borrow(args[0]) : keyword(call.get(), "url");
    if (!url) return;
    ClientCallFact c;
    c.scope = w.scope;
    c.line = opt_int(s, n_.lineno).value_or(0);
    c.method = method;
    c.path = string_constant(cx_, url.get());
    // When the URL is not a plain string, its source text may be an f-string, whose inner text is
    // kept with the placeholders unresolved.
    if (!c.path) c.path = fstring_template(source_text(cx_, url.get()));
    // A URL built by `url_path_for("items")` or `app.url_path_for("items")` records the route name
    // "items" instead of a path. When neither path nor name is found, the call is dropped.
    if (!c.path && cx_.kind(url.get()) == NodeKind::Call) {
      PyRef uf = opt_attr(url.get(), n_.func);
      std::optional<std::string> callee = dotted_name_of(cx_, uf.get());
      ListView uargs = opt_list(url.get(), n_.args);
      if (callee && (*callee == "url_path_for" || callee->ends_with(".url_path_for")) && uargs.size() > 0)
        c.route_name = string_constant(cx_, uargs[0]);
    }
    if (c.path || c.route_name) out_.client_calls.push_back(std::move(c));
  }

  // f'{settings.API_V1_STR}/items/' -> {settings.API_V1_STR}/items/
  static std::optional<std::string> fstring_template(const std::string& text) {
    // Requires a lowercase f followed directly by a quote, with the same quote as the last
    // character. substr(2, size-3) removes f, the opening quote and the closing quote. For
    // `f'{x}/a'` (8 chars) this gives `{x}/a`.
    if (text.size() < 3 || text[0] != 'f' || (text[1] != '\'' && text[1] != '"') || text.back() != text[1])
      return std::nullopt;
    return text.substr(2, text.size() - 3);
  }

  // Dotted names a return statement gives back (both arms of a conditional).
  void returned(PyObject* s, FunctionFact& fn) const {
    PyRef value = opt_attr(s, n_.value);
    std::vector<PyRef> stack;
    if (value) stack.push_back(std::move(value));
    auto add = [](std::vector<std::string>& out, std::string d) {
      if (out.size() < 64 && std::find(out.begin(), out.end(), d) == out.end()) out.push_back(std::move(d));
    };
    for (size_t steps = 0; !stack.empty() && steps < 128; ++steps) {
      PyRef v = std::move(stack.back());
      stack.pop_back();
      NodeKind k = cx_.kind(v.get());
      if (k == NodeKind::IfExp) {
        // orelse is pushed before body, so the body arm is visited first.
        if (PyRef o = opt_attr(v.get(), n_.orelse)) stack.push_back(std::move(o));
        if (PyRef b = opt_attr(v.get(), n_.body)) stack.push_back(std::move(b));
      } else if (k == NodeKind::Call) {
        PyRef func = opt_attr(v.get(), n_.func);
        if (std::optional<std::string> d = dotted_name_of(cx_, func.get())) add(fn.returned_calls, std::move(*d));
      } else if (std::optional<std::string> d = dotted_name_of(cx_, v.get())) {
        add(fn.returns, std::move(*d));
      }
    }
  }

  // Route facts are read from the decorators even when the function list is full. In that case the
  // index stays -1 and returns in the body are not attributed.
  Status function(PyObject* s, const Work& w, bool is_async) {
    std::optional<std::string> name = opt_text(s, n_.name);
    if (!name) return {};
    std::string scope = join_scope(w.scope, *name);
    int64_t line = opt_int(s, n_.lineno).value_or(0);
    route_facts(s, scope, line);
    long index = -1;
    if (room(out_.functions)) {
      FunctionFact f;
      f.scope = scope;
      f.line = line;
      f.is_async = is_async;
      f.cached = cached(s);
      PyRef args = opt_attr(s, n_.args);
      // Parameters already computed by the shared walk for this arguments node are reused.
      // Otherwise they are computed here, and a failure aborts the whole run.
      if (const auto* known = shared_.params_of(args.get())) f.params = *known;
      else NORVO_TRY(fastapi_params(cx_, tables_, args.get(), f.params));
      index = static_cast<long>(out_.functions.size());
      out_.functions.push_back(std::move(f));
    }
    // The body opens the function's scope, so a nested def inside method m of class C gets the
    // scope "C.m.inner".
    push_body(opt_list(s, n_.body), scope, w.depth + 1, index, false);
    return {};
  }

  // @cache, @lru_cache, @lru_cache(maxsize=...), also through functools.
  bool cached(PyObject* fn) {
    ListView decorators = opt_list(fn, n_.decorator_list);
    for (Py_ssize_t i = 0; i < decorators.size(); ++i) {
      PyObject* dec = decorators[i];
      PyRef func = cx_.kind(dec) == NodeKind::Call ? opt_attr(dec, n_.func) : PyRef::borrow(dec);
      std::optional<std::string> name = dotted_name_of(cx_, func.get());
      if (!name) continue;
      std::string_view n = *name;
      // 10 is the length of "functools.". Only that exact module prefix is stripped, so an aliased
      // module such as `ft.cache` is not matched.
      if (n.starts_with("functools.")) n.remove_prefix(10);
      if (n == "cache" || n == "lru_cache") return true;
    }
    return false;
  }

  // One fact per matching decorator, so a stacked function can yield several facts, all carrying
  // the function's line. `@router.get("/x")` gives methods {"get"}, receiver "router" and path
  // "/x". A decorator that is not called, such as `@router.get`, is skipped.
  void route_facts(PyObject* fn, const std::string& scope, int64_t line) {
    ListView decorators = opt_list(fn, n_.decorator_list);
    for (Py_ssize_t i = 0; i < decorators.size() && room(out_.routes); ++i) {
      PyObject* dec = decorators[i];
      if (cx_.kind(dec) != NodeKind::Call) continue;
      PyRef func = opt_attr(dec, n_.func);
      if (!func || cx_.kind(func.get()) != NodeKind::Attribute) continue;
      std::optional<std::string> attr = opt_text(func.get(), n_.attr);
      if (!attr) continue;
      std::string lower = util::ascii_lower(*attr);
      RouteFact r;
      if (is_route_attr(lower)) {
        r.methods.push_back(lower);
      } else if (*attr == "api_route") {
        for (auto& m : strings_of(keyword(dec, "methods").get())) r.methods.push_back(util::ascii_lower(m));
        if (r.methods.empty()) r.methods.emplace_back("get");
      } else {
        continue;
      }
      PyRef owner = opt_attr(func.get(), n_.value);
      std::optional<std::string> receiver = dotted_name_of(cx_, owner.get());
      if (!receiver) continue;
      r.function = scope;
      r.line = line;
      r.receiver = *receiver;
      ListView args = opt_list(dec, n_.args);
      if (args.size() > 0) r.path = string_constant(cx_, args[0]);
      // A path that is neither a positional nor a `path=` string constant leaves r.path empty, and
      // the fact is still recorded.
      if (!r.path) r.path = string_constant(cx_, keyword(dec, "path").get());
      r.dependencies = markers_of(keyword(dec, "dependencies").get());
      r.name = string_constant(cx_, keyword(dec, "name").get());
      if (PyRef model = keyword(dec, "response_model")) {
        std::string text = type_text_of(cx_, model.get());
        // `response_model=None` is treated as no response model.
        if (!text.empty() && text != "None") r.response_model = std::move(text);
      }
      out_.routes.push_back(std::move(r));
    }
  }

  // Only dotted-name bases are kept, so `Base[T]` is skipped. String fields come only from
  // annotated assignments directly in the class body with a literal string value: `prefix: str =
  // "/v1"` gives ("prefix", "/v1"), with at most 1024 of them.
  void class_def(PyObject* s, const Work& w) {
    std::optional<std::string> name = opt_text(s, n_.name);
    if (!name) return;
    std::string scope = join_scope(w.scope, *name);
    if (room(out_.classes)) {
      ClassFact c;
      c.scope = scope;
      c.line = opt_int(s, n_.lineno).value_or(0);
      ListView bases = opt_list(s, n_.bases);
      for (Py_ssize_t i = 0; i < bases.size(); ++i)
        if (std::optional<std::string> b = dotted_name_of(cx_, bases[i])) c.bases.push_back(std::move(*b));
      ListView body = opt_list(s, n_.body);
      for (Py_ssize_t i = 0; i < body.size() && c.string_fields.size() < 1024; ++i) {
        if (cx_.kind(body[i]) != NodeKind::AnnAssign) continue;
        PyRef target = opt_attr(body[i], n_.target);
        std::optional<std::string> field = dotted_name_of(cx_, target.get());
        PyRef value = opt_attr(body[i], n_.value);
        std::optional<std::string> literal = string_constant(cx_, value.get());
        if (field && literal) c.string_fields.emplace_back(std::move(*field), std::move(*literal));
      }
      out_.classes.push_back(std::move(c));
    }
    // The body is walked even when the class list is full. The function index is -1, so a return
    // directly in a class body is never attributed, while methods get scopes such as "C.m".
    push_body(opt_list(s, n_.body), scope, w.depth + 1, -1, true);
  }

  AstContext& cx_;
  const AstNames& n_;
  const FastapiTables& tables_;
  const SharedWalk& shared_;
  FastapiFacts& out_;
  // Pending statements in LIFO order, and run drains it completely.
  std::vector<Work> stack_;
};

// What a route receiver's first name is bound to in this file, looked up as
// the project model does over the same facts: enclosing scopes, then the
// module's own names, then its imports (the last binding wins).
class FileNames {
 public:
  // Collects every name defined in the file, qualified by its scope. Imports map each local name
  // to its binding, and insert_or_assign makes the last import of a name win. The map holds
  // pointers into facts.imports, so that vector must not change while this object is in use.
  explicit FileNames(const FastapiFacts& facts) {
    for (const auto& a : facts.assigns) scoped_.insert(join_scope(a.scope, a.target));
    for (const auto& a : facts.aliases) scoped_.insert(a.name);
    for (const auto& c : facts.classes) scoped_.insert(c.scope);
    for (const auto& f : facts.functions) scoped_.insert(f.scope);
    for (const auto& b : facts.imports)
      if (b.local != "*") imports_.insert_or_assign(b.local, &b);
  }

  // The absolute dotted name of an import-bound receiver, or nothing.
  std::optional<std::string> imported(std::string scope, std::string_view receiver) const {
    const size_t dot = receiver.find('.');
    const std::string head(receiver.substr(0, dot));
    // From scope "C.m" this checks "C.m.api", then "C.api". Any local definition shadows the
    // import and gives nothing.
    for (; !scope.empty(); scope = parent(scope))
      if (scoped_.contains(scope + "." + head)) return std::nullopt;
    if (scoped_.contains(head)) return std::nullopt;
    auto it = imports_.find(head);
    // Relative imports (level > 0) are never resolved.
    if (it == imports_.end() || it->second->level != 0) return std::nullopt;
    const ImportBinding& b = *it->second;
    // `from pkg import api` with receiver "api.router" gives "pkg.api.router". `import mock` with
    // receiver "mock" gives "mock".
    std::string full = b.name ? b.module + "." + *b.name : b.module;
    if (dot != std::string_view::npos) full += receiver.substr(dot);
    return full;
  }

  // "C.m" gives "C", and "f" gives "".
  static std::string parent(const std::string& scope) {
    const size_t dot = scope.rfind('.');
    return dot == std::string::npos ? std::string() : scope.substr(0, dot);
  }

 private:
  std::unordered_set<std::string> scoped_;
  std::unordered_map<std::string, const ImportBinding*> imports_;
};

}  // namespace

// Removes the route facts whose receiver resolves to one of kMockModules. It then demotes function
// and method definitions that start on a rejected line, unless a kept route shares that line.
void drop_mock_routes(FastapiFacts& facts, std::vector<Definition>& definitions) {
  if (facts.routes.empty()) return;
  const FileNames names(facts);
  std::unordered_set<int64_t> rejected, kept;
  std::erase_if(facts.routes, [&](const RouteFact& r) {
    // A route's receiver is written in the decorator, outside the function, so it is resolved from
    // the function's enclosing scope.
    auto target = names.imported(FileNames::parent(r.function), r.receiver);
    // The module itself, not a name taken from it: `from mock import router`
    // may be a project's own module called mock.
    const bool mock = target && std::find(kMockModules.begin(), kMockModules.end(), *target) != kMockModules.end();
    (mock ? rejected : kept).insert(r.line);
    return mock;
  });
  if (rejected.empty()) return;
  for (auto& d : definitions) {
    if (d.kind != DefinitionKind::Function && d.kind != DefinitionKind::Method) continue;
    // Route facts carry the def line, so a definition whose line_start matches is the decorated
    // function itself.
    if (rejected.contains(d.line_start) && !kept.contains(d.line_start)) demote_route(d);
  }
}

// Uses a fresh walker for each call, appends to out and returns the first error met.
Status extract_fastapi_facts(AstContext& cx, const ListView& module_body, const SharedWalk& shared,
                             FastapiFacts& out) {
  return FactsWalker(cx, shared, out).run(module_body);
}

}  // namespace norvo::atlas::parser
