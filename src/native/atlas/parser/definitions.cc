// The module walk: constants, classes, functions and methods in source order,
// each class directly followed by the records of its own body.
#include "atlas/parser/definitions.h"

#include <utf8proc.h>

#include <array>

#include "atlas/parser/walkers.h"
#include "util/text.h"

namespace norvo::atlas::parser {

namespace {

// The Unicode Uppercase property: category Lu plus Other_Uppercase.
bool is_unicode_upper(utf8proc_int32_t c) {
  if (utf8proc_category(c) == UTF8PROC_CATEGORY_LU) return true;
  return (c >= 0x2160 && c <= 0x216F) || (c >= 0x24B6 && c <= 0x24CF) || (c >= 0x1F130 && c <= 0x1F149) ||
         (c >= 0x1F150 && c <= 0x1F169) || (c >= 0x1F170 && c <= 0x1F189);
}

// Non-empty and made only of upper-case letters and '_' (MAX_RETRIES, _; not
// API_V2, Timeout, __all__ has lower case so not either).
bool is_constant_name(std::string_view id) {
  // The empty check has to come first: the loop below accepts as soon as it runs out of bytes, so
  // an empty id would otherwise pass with zero iterations.
  if (id.empty()) return false;
  auto* p = reinterpret_cast<const utf8proc_uint8_t*>(id.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(id.size());
  while (left > 0) {
    // ASCII bytes are tested directly without decoding, and only A–Z and '_' pass. Digits
    // therefore reject the name: "API_V2" stops at '2', and "__all__" stops at 'a'.
    if (*p < 0x80) {
      if (!((*p >= 'A' && *p <= 'Z') || *p == '_')) return false;
      ++p;
      --left;
      continue;
    }
    utf8proc_int32_t c = 0;
    // Decodes one code point. A non-positive return means malformed UTF-8, and that rejects the
    // whole name rather than skipping the bad bytes.
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &c);
    if (n <= 0 || !is_unicode_upper(c)) return false;
    p += n;
    left -= n;
  }
  return true;
}

// Expects text that is already lower-cased; the caller applies util::ascii_lower, so `@app.GET`
// also tags as http_get. Matching is exact, so "getx" is not a method.
bool is_http_method(std::string_view lower) {
  static constexpr std::array<std::string_view, 7> kMethods = {"get",   "put",    "post",   "head",
                                                               "patch", "delete", "options"};
  for (auto m : kMethods)
    if (m == lower) return true;
  return false;
}

// Tag of a plain-name decorator, or nullptr.
const char* name_decorator_tag(std::string_view id) {
  // "Contract" is the only plain name whose tag differs from the name; the seven others tag as
  // themselves. Comparison is case-sensitive, so "Property" gives no tag.
  if (id == "Contract") return "contract";
  static constexpr std::array<const char*, 7> kSame = {"property",     "override",    "dataclass",     "deprecated",
                                                       "classmethod", "staticmethod", "abstractmethod"};
  for (const char* t : kSame)
    if (id == t) return t;
  return nullptr;
}

// Appends one Definition per recognised statement to out_ in source order. scope_ carries the
// dotted names of the enclosing classes, and shared_.params maps each function's args node to that
// function's index in out_.
class DefinitionWalker {
 public:
  DefinitionWalker(AstContext& cx, SharedWalk& shared, std::vector<Definition>& out)
      : cx_(cx), n_(cx.n), tables_(shared.tables), shared_(shared), out_(out), prints_(cx) {}

  // `depth`: how many classes and blocks enclose the statement. Blocks
  // (if/try/with/for/while) at module or class level are entered: their
  // definitions run at import time like any other.
  Status statement(PyObject* stmt, bool in_class, int depth) {
    // kind() spends one walk step; once the budget is gone every statement reads as NotNode and is
    // skipped without error.
    NodeKind k = cx_.kind(stmt);
    // Constants come only from module-level assignments outside any block. `X = 1` inside a class
    // body or inside a module-level `if` is ignored, because in_class or depth > 0.
    if (k == NodeKind::Assign) return in_class || depth > 0 ? Status{} : constant(stmt);
    // Functions are not checked against the nesting bound, and their bodies are never walked as
    // statements. Functions nested in functions therefore produce no records; only has_yield and
    // the fingerprinter look inside.
    if (k == NodeKind::FunctionDef || k == NodeKind::AsyncFunctionDef)
      return function_def(stmt, in_class, k == NodeKind::AsyncFunctionDef);
    if (k != NodeKind::ClassDef && !is_block(k)) return {};
    // The bound is checked before the recursion into a class or block, so recursion depth stays at
    // or below kMaxDefinitionNesting. Reaching it returns an error status instead of descending.
    if (depth >= kMaxDefinitionNesting) return fail(too_deep_error());
    if (k == NodeKind::ClassDef) return class_def(stmt, depth);
    return block(stmt, k, in_class, depth);
  }

 private:
  static bool is_block(NodeKind k) {
    switch (k) {
      case NodeKind::If:
      case NodeKind::Try:
      case NodeKind::TryStar:
      case NodeKind::With:
      case NodeKind::AsyncWith:
      case NodeKind::For:
      case NodeKind::AsyncFor:
      case NodeKind::While: return true;
      default: return false;
    }
  }

  // NORVO_TRY returns at the first failing statement. size() is re-read on every pass, so a list
  // that shrank during the walk ends early.
  Status statements(const ListView& body, bool in_class, int depth) {
    for (Py_ssize_t i = 0; i < body.size(); ++i) NORVO_TRY(statement(body[i], in_class, depth));
    return {};
  }

  // The branches of a block in source order: body, each handler, orelse,
  // finalbody.
  Status block(PyObject* stmt, NodeKind k, bool in_class, int depth) {
    // Every branch is walked at depth + 1, so a def inside a module-level `if` is still recorded
    // as a Function, while assignments there are no longer constants.
    NORVO_TRY(statements(opt_list(stmt, n_.body), in_class, depth + 1));
    if (k == NodeKind::Try || k == NodeKind::TryStar) {
      // Only Try and TryStar carry handlers. Each handler's body is read without checking the
      // handler's kind; a handler lacking body reads as empty.
      ListView handlers = opt_list(stmt, n_.handlers);
      for (Py_ssize_t i = 0; i < handlers.size(); ++i)
        NORVO_TRY(statements(opt_list(handlers[i], n_.body), in_class, depth + 1));
    }
    NORVO_TRY(statements(opt_list(stmt, n_.orelse), in_class, depth + 1));
    return statements(opt_list(stmt, n_.finalbody), in_class, depth + 1);
  }

  Status constant(PyObject* stmt) {
    // Only the first target counts: `A = B = 1` records A only. `A, B = 1, 2` has a Tuple target,
    // so nothing is recorded. Annotated assignments never reach this method.
    ListView targets = opt_list(stmt, n_.targets);
    if (targets.size() == 0) return {};
    PyObject* first = targets[0];
    if (cx_.kind(first) != NodeKind::Name) return {};
    std::optional<std::string> id = opt_text(first, n_.id);
    if (!id || !is_constant_name(*id)) return {};
    Definition d;
    d.name = std::move(*id);
    d.kind = DefinitionKind::Constant;
    // lineno is required, so an Assign without it fails the file. A constant always spans one
    // line, and end_lineno is not read.
    d.line_start = NORVO_TRY(req_int(stmt, n_.lineno));
    d.line_end = d.line_start;
    out_.push_back(std::move(d));
    return {};
  }

  Status class_def(PyObject* node, int depth) {
    Definition d;
    d.kind = DefinitionKind::Class;
    d.name = NORVO_TRY(req_text(node, n_.name));
    // The scope is captured before this class's own name is appended. For `class A:` containing
    // `class B:`, B gets scope "A" and A gets "".
    d.scope = scope_;
    d.line_start = NORVO_TRY(req_int(node, n_.lineno));
    d.line_end = opt_int(node, n_.end_lineno).value_or(d.line_start);
    ListView body = opt_list(node, n_.body);
    d.docstring = docstring(body);

    ListView decorators = opt_list(node, n_.decorator_list);
    // A null route means classes collect decorator tags but never a route path.
    for (Py_ssize_t i = 0; i < decorators.size(); ++i) decorator_tags(decorators[i], d.tags, nullptr);

    // Only bare names and the final segment of an attribute are kept (`models.Base` gives "Base").
    // Subscripted or called bases such as `Generic[T]` are dropped.
    ListView bases = opt_list(node, n_.bases);
    for (Py_ssize_t i = 0; i < bases.size(); ++i) {
      PyObject* b = bases[i];
      std::optional<std::string> text;
      switch (cx_.kind(b)) {
        case NodeKind::Name: text = opt_text(b, n_.id); break;
        case NodeKind::Attribute: text = opt_text(b, n_.attr); break;
        default: break;
      }
      if (text) d.bases.push_back(std::move(*text));
    }

    // Only direct body statements count. Every AnnAssign is a field, even one without a value. A
    // method counts once as a validator however many validator decorators it has, because of the
    // break.
    uint64_t fields = 0, validators = 0;
    for (Py_ssize_t i = 0; i < body.size(); ++i) {
      PyObject* s = body[i];
      NodeKind k = cx_.kind(s);
      if (k == NodeKind::AnnAssign) {
        ++fields;
      } else if (k == NodeKind::FunctionDef || k == NodeKind::AsyncFunctionDef) {
        ListView decs = opt_list(s, n_.decorator_list);
        for (Py_ssize_t j = 0; j < decs.size(); ++j) {
          if (validator_decorator_name(cx_, decs[j])) {
            ++validators;
            break;
          }
        }
      }
    }
    d.field_count = fields;
    d.validator_count = validators;

    // The tag is added at most once and only from direct base names, so a class deriving from a
    // user subclass of BaseModel is not tagged.
    for (const auto& b : d.bases) {
      if (b == "BaseModel" || b == "BaseSettings" || b == "BaseConfig") {
        d.tags.emplace_back("pydantic_model");
        break;
      }
    }
    NORVO_TRY(fastapi_class_metadata(cx_, node, d));
    // The class record is pushed before its body is walked, so it precedes its members in out_.
    // scope_ is restored to its saved length even when the body fails, because the status is kept
    // and returned after the resize.
    const size_t saved = scope_.size();
    if (!scope_.empty()) scope_ += '.';
    scope_ += d.name;
    out_.push_back(std::move(d));

    Status st = statements(body, true, depth + 1);
    scope_.resize(saved);
    return st;
  }

  Status function_def(PyObject* node, bool in_class, bool is_async) {
    Definition d;
    d.name = NORVO_TRY(req_text(node, n_.name));
    d.scope = scope_;
    d.line_start = NORVO_TRY(req_int(node, n_.lineno));
    d.line_end = opt_int(node, n_.end_lineno).value_or(d.line_start);
    // Unlike body, args is required: a FunctionDef without it fails the file.
    PyRef args = NORVO_TRY(req_attr(node, n_.args, "Failed to get function args: "));

    // Only the plain positional parameters (args.args) make the signature.
    std::string sig = d.name;
    // For `def f(a, b=1, *c, d, **e)` the signature is "f(a, b)". A parameter whose arg is not a
    // str is skipped without leaving an empty slot.
    sig += '(';
    ListView plain = opt_list(args.get(), n_.args);
    bool first = true;
    for (Py_ssize_t i = 0; i < plain.size(); ++i) {
      std::optional<std::string> a = opt_text(plain[i], n_.arg);
      if (!a) continue;
      if (!first) sig += ", ";
      sig += *a;
      first = false;
    }
    sig += ')';
    d.signature = std::move(sig);

    ListView body = opt_list(node, n_.body);
    d.docstring = docstring(body);

    std::optional<std::string> route;
    ListView decorators = opt_list(node, n_.decorator_list);
    // Decorators are processed top to bottom, so their tags keep that order. Each decorator call
    // with a string first argument overwrites route, so the lowest such decorator wins.
    for (Py_ssize_t i = 0; i < decorators.size(); ++i) decorator_tags(decorators[i], d.tags, &route);
    d.route_path = std::move(route);

    NORVO_TRY(fastapi_function_metadata(cx_, tables_, node, args.get(), d));
    // out_.size() is read before the push below, and nothing in between appends to out_, so the
    // stored index is exactly where d lands.
    shared_.params.emplace(args.get(), out_.size());  // d's place once pushed

    d.has_yield = has_yield(body);
    d.body_print = prints_.print(body);
    // The annotated signature is set only after print() has produced body_print.
    d.body_print->signature = annotated_signature(cx_, d.name, node, args.get());

    // in_class is passed through blocks, so a def inside an `if` in a class body is still a
    // Method.
    d.kind = in_class ? DefinitionKind::Method : DefinitionKind::Function;
    d.is_async = is_async;
    out_.push_back(std::move(d));
    return {};
  }

  // First statement an Expr holding a str constant: that text, trimmed.
  std::optional<std::string> docstring(const ListView& body) {
    // The text is only trimmed. An f-string first statement is not a Constant, and a non-str
    // constant is rejected by string_constant, so neither gives a docstring.
    if (body.size() == 0) return std::nullopt;
    PyObject* first = body[0];
    if (cx_.kind(first) != NodeKind::Expr) return std::nullopt;
    PyRef value = opt_attr(first, n_.value);
    std::optional<std::string> text = string_constant(cx_, value.get());
    if (!text) return std::nullopt;
    return std::string(util::trim(*text));
  }

  // Only a plain name before the attribute tags: `router.get` adds "router_router", while
  // `app.api.get` has an Attribute value and adds none.
  void router_tag(PyObject* attribute, std::vector<std::string>& tags) {
    PyRef value = opt_attr(attribute, n_.value);
    if (!value || cx_.kind(value.get()) != NodeKind::Name) return;
    if (std::optional<std::string> id = opt_text(value.get(), n_.id)) tags.push_back("router_" + *id);
  }

  // Tags of one decorator, appended in order. `route` (functions only)
  // receives the route-path candidate of a call whose first positional
  // argument is a string constant.
  //
  // A call contributes the tags of its callee first, then its own middleware
  // and on_event tags; for a chain of calls f(..)(..) that is the innermost
  // callee's tags followed by each call's own tags from the inside out. Only
  // the decorator itself offers a route path.
  void decorator_tags(PyObject* dec, std::vector<std::string>& tags, std::optional<std::string>* route) {
    // Only the outermost call supplies the route: `@app.get("/items")` sets "/items", and
    // `@app.get(path)` leaves route untouched.
    if (route && cx_.kind(dec) == NodeKind::Call) {
      ListView args = opt_list(dec, n_.args);
      if (args.size() > 0) {
        if (std::optional<std::string> path = string_constant(cx_, args[0])) *route = std::move(path);
      }
    }
    // Trace for `@app.get("/x")`: calls holds the Call, cur becomes the Attribute `app.get`, the
    // plain tags are http_get, fastapi_route and router_app, and the call adds nothing of its own.
    // Each kind() spends a step, so an exhausted budget ends the chain.
    std::vector<PyRef> calls;
    PyRef cur = PyRef::borrow(dec);
    while (cur && cx_.kind(cur.get()) == NodeKind::Call) {
      PyRef func = opt_attr(cur.get(), n_.func);
      calls.push_back(std::move(cur));
      cur = std::move(func);
    }
    if (cur) plain_decorator_tags(cur.get(), tags);
    // Reverse iteration applies the innermost call's own tags first, matching the order described
    // above.
    for (size_t i = calls.size(); i-- > 0;) call_decorator_tags(calls[i].get(), tags);
  }

  // Tags of a name or attribute decorator.
  void plain_decorator_tags(PyObject* dec, std::vector<std::string>& tags) {
    switch (cx_.kind(dec)) {
      case NodeKind::Name: {
        std::optional<std::string> id = opt_text(dec, n_.id);
        if (!id) return;
        if (const char* tag = name_decorator_tag(*id)) tags.emplace_back(tag);
        return;
      }
      case NodeKind::Attribute: {
        std::optional<std::string> attr = opt_text(dec, n_.attr);
        if (!attr) return;
        // Only the HTTP method test is case-insensitive; include_router is compared exactly.
        std::string lower = util::ascii_lower(*attr);
        if (is_http_method(lower)) {
          tags.push_back("http_" + lower);
          tags.emplace_back("fastapi_route");
          router_tag(dec, tags);
        } else if (*attr == "include_router") {
          tags.emplace_back("router_mount");
        }
        return;
      }
      default:
        return;
    }
  }

  // A call's own tags: app.middleware(...) and app.on_event("startup"/"shutdown").
  void call_decorator_tags(PyObject* call, std::vector<std::string>& tags) {
    PyRef func = opt_attr(call, n_.func);
    // Only attribute callees (`x.middleware(...)`) are recognised; a bare `middleware(...)` call
    // adds nothing.
    if (!func || cx_.kind(func.get()) != NodeKind::Attribute) return;
    std::optional<std::string> attr = opt_text(func.get(), n_.attr);
    if (attr && *attr == "middleware") {
      tags.emplace_back("fastapi_middleware");
      router_tag(func.get(), tags);
    } else if (attr && *attr == "on_event") {
      ListView args = opt_list(call, n_.args);
      std::optional<std::string> event = args.size() > 0 ? string_constant(cx_, args[0]) : std::nullopt;
      if (event && *event == "startup") tags.emplace_back("fastapi_lifespan_startup");
      else if (event && *event == "shutdown") tags.emplace_back("fastapi_lifespan_shutdown");
      // The router tag is added for any on_event call, even when the event is neither "startup"
      // nor "shutdown" or is not a string.
      router_tag(func.get(), tags);
    }
  }

  // Yield or YieldFrom reachable from the body's statements through body,
  // orelse, finalbody, value, test, iter and target only, not entering nested
  // functions or classes. The order of the search does not matter for the
  // answer, so a plain stack serves.
  bool has_yield(const ListView& body) {
    std::vector<PyRef> stack;
    // Items are borrowed into PyRefs so each stack entry holds its own reference while Python
    // objects may change.
    for (Py_ssize_t i = 0; i < body.size(); ++i) stack.push_back(PyRef::borrow(body[i]));
    static constexpr std::array<YieldField, 7> kOrder = {kYBody, kYOrelse, kYFinalbody, kYValue,
                                                         kYTest, kYIter,   kYTarget};
    while (!stack.empty()) {
      PyRef node = std::move(stack.back());
      stack.pop_back();
      switch (cx_.kind(node.get())) {
        case NodeKind::Yield:
        case NodeKind::YieldFrom:
          return true;
        case NodeKind::FunctionDef:
        case NodeKind::AsyncFunctionDef:
        case NodeKind::ClassDef:
        case NodeKind::Constant:  // its value is a payload, never a node
        case NodeKind::NotNode:
          continue;
        default:
          break;
      }
      // The field mask comes from the class table and is 0 once the budget is spent, so exhaustion
      // stops all further pushes and the search ends with false.
      uint8_t fields = cx_.yield_fields(node.get());
      for (YieldField f : kOrder) {
        if (!(fields & f)) continue;
        PyObject* name = f == kYBody        ? n_.body
                         : f == kYOrelse    ? n_.orelse
                         : f == kYFinalbody ? n_.finalbody
                         : f == kYValue     ? n_.value
                         : f == kYTest      ? n_.test
                         : f == kYIter      ? n_.iter
                                            : n_.target;
        PyRef v = opt_attr(node.get(), name);
        if (!v) continue;
        // List attributes such as body are expanded item by item; a single value is pushed whole.
        // Non-node values read as NotNode when popped and are dropped.
        if (PyList_Check(v.get())) {
          ListView items(std::move(v));
          for (Py_ssize_t i = 0; i < items.size(); ++i) stack.push_back(PyRef::borrow(items[i]));
        } else {
          stack.push_back(std::move(v));
        }
      }
    }
    return false;
  }

  AstContext& cx_;
  const AstNames& n_;
  const FastapiTables& tables_;
  SharedWalk& shared_;
  std::vector<Definition>& out_;
  BodyFingerprinter prints_;
  std::string scope_;  // enclosing classes, dotted
};

}  // namespace

Result<std::vector<Definition>> extract_definitions(AstContext& cx, PyObject* module, SharedWalk& shared) {
  // The module's body is required; failing to read it fails the whole extraction.
  PyRef body_obj = NORVO_TRY(req_attr(module, cx.n.body, "Failed to get AST body: "));
  ListView body(std::move(body_obj));
  // The prepasses read the whole top-level body before the walk, so shared.tables is complete by
  // the time function_def consults it.
  NORVO_TRY(fastapi_prepasses(cx, body, shared.tables));
  std::vector<Definition> out;
  DefinitionWalker walker(cx, shared, out);
  for (Py_ssize_t i = 0; i < body.size(); ++i) NORVO_TRY(walker.statement(body[i], false, 0));
  // Runs on the finished list, after every definition has been collected.
  fastapi_request_models(out);
  return out;
}

// ---- artifact fields ------------------------------------------------------------

std::string_view definition_kind_text(DefinitionKind kind) {
  switch (kind) {
    case DefinitionKind::Function: return "function";
    case DefinitionKind::Class: return "class";
    case DefinitionKind::Method: return "method";
    case DefinitionKind::Constant: return "constant";
  }
  // Reached only for a value outside the four enumerators.
  return "function";
}

std::string_view artifact_kind_text(const Definition& def) {
  // The first matching tag in order decides. http_patch, http_head and http_options are not
  // listed, but decorator_tags always pairs them with fastapi_route, so such functions still
  // become "endpoint".
  for (const auto& t : def.tags) {
    if (t == "http_get" || t == "http_put" || t == "http_post" || t == "http_delete" || t == "fastapi_route")
      return "endpoint";
    if (t == "contract") return "contract";
    if (t == "pydantic_model") return "model";
  }
  switch (def.kind) {
    case DefinitionKind::Constant: return "constant";
    case DefinitionKind::Method: return "method";
    case DefinitionKind::Class: return "class";
    case DefinitionKind::Function: return def.is_async ? "async_function" : "function";
  }
  return "function";
}

bool is_route_tag(const std::string& t) {
  // router_mount is excluded explicitly because it also starts with "router_" but marks an
  // include_router call, not a route.
  return t == "fastapi_route" || t.starts_with("http_") || (t.starts_with("router_") && t != "router_mount");
}

void demote_route(Definition& def) {
  // Only route tags, the RouteHandler role, route_path and router_prefix are removed; tags such as
  // contract or pydantic_model stay.
  std::erase_if(def.tags, is_route_tag);
  std::erase(def.fastapi_roles, FastapiRole::RouteHandler);
  def.route_path.reset();
  def.router_prefix.reset();
}

std::optional<std::string> http_method(const std::vector<std::string>& tags) {
  // Takes the first http_ tag and drops the five-character prefix: "http_post" gives "post".
  for (const auto& t : tags)
    if (t.starts_with("http_")) return t.substr(5);
  return std::nullopt;
}

std::string relative_path_text(const std::filesystem::path& root, const std::filesystem::path& file) {
  // The root must be a component-wise prefix of the file. For root "/src" and file
  // "/src/pkg/m.py", the components "/" and "src" match, leaving "pkg/m.py".
  auto f = file.begin();
  for (const auto& part : root) {
    if (part.empty()) continue;  // a trailing separator of the root
    // If the root is not a prefix, the file's full path text is returned unchanged.
    if (f == file.end() || *f != part) return util::path_text(file);
    ++f;
  }
  std::filesystem::path rel;
  // Empty components, such as one from a trailing separator, are skipped when rebuilding the
  // relative path.
  for (; f != file.end(); ++f)
    if (!f->empty()) rel /= *f;
  return util::path_text(rel);
}

}  // namespace norvo::atlas::parser
