// Import and call extraction over one parsed module.
#include "atlas/edges.h"
#include "atlas/parser/walkers.h"

namespace norvo::atlas::parser {

// ---- imports ----------------------------------------------------------------------

namespace {

// The record(s) of one import statement, appended to `out`.
void import_records(const AstContext& cx, PyObject* stmt, NodeKind k, ImportScope scope,
                    std::vector<ImportRecord>& out) {
  const AstNames& n = cx.n;
  int64_t line = opt_int(stmt, n.lineno).value_or(0);
  ListView aliases = opt_list(stmt, n.names);
  if (k == NodeKind::Import) {
    for (Py_ssize_t j = 0; j < aliases.size(); ++j) {
      std::optional<std::string> name = opt_text(aliases[j], n.name);
      if (!name || name->empty()) continue;
      ImportRecord r;
      r.module = std::move(*name);
      r.alias = opt_text(aliases[j], n.asname);
      r.line_number = line;
      r.scope = scope;
      out.push_back(std::move(r));
    }
    return;
  }
  ImportRecord r;
  r.line_number = line;
  r.scope = scope;
  r.module = opt_text(stmt, n.module).value_or("");
  std::optional<int64_t> level = opt_int(stmt, n.level);
  r.level = level.value_or(0);
  r.is_relative = level && *level != 0;
  for (Py_ssize_t j = 0; j < aliases.size(); ++j) {
    std::optional<std::string> name = opt_text(aliases[j], n.name);
    if (!name) continue;
    if (*name == "*") {
      r.is_wildcard = true;
      continue;
    }
    r.names.push_back(std::move(*name));
    r.name_aliases.push_back(opt_text(aliases[j], n.asname));
  }
  out.push_back(std::move(r));
}

// `if TYPE_CHECKING:` or `if typing.TYPE_CHECKING:` (any module name).
bool is_type_checking_test(const AstContext& cx, PyObject* test) {
  if (!test) return false;
  NodeKind k = cx.kind(test);
  if (k == NodeKind::Name) return opt_text(test, cx.n.id) == "TYPE_CHECKING";
  if (k == NodeKind::Attribute) return opt_text(test, cx.n.attr) == "TYPE_CHECKING";
  return false;
}

}  // namespace

void extract_imports(AstContext& cx, const ListView& body, std::vector<ImportRecord>& out) {
  const AstNames& n = cx.n;
  // Pre-order over every statement, with the scope each block runs in; the
  // explicit stack holds blocks pushed in reverse so they pop in source order.
  struct Work {
    PyRef stmt;
    ImportScope scope;
  };
  std::vector<Work> stack;
  auto push_block = [&](const ListView& stmts, ImportScope scope) {
    for (Py_ssize_t i = stmts.size(); i-- > 0;) stack.push_back({PyRef::borrow(stmts[i]), scope});
  };
  auto push_attr = [&](PyObject* node, PyObject* name, ImportScope scope) { push_block(opt_list(node, name), scope); };
  push_block(body, ImportScope::Module);
  while (!stack.empty()) {
    Work w = std::move(stack.back());
    stack.pop_back();
    PyObject* s = w.stmt.get();
    NodeKind k = cx.kind(s);
    switch (k) {
      case NodeKind::Import:
      case NodeKind::ImportFrom: import_records(cx, s, k, w.scope, out); break;
      case NodeKind::FunctionDef:
      case NodeKind::AsyncFunctionDef:
        push_attr(s, n.body, w.scope == ImportScope::TypeChecking ? w.scope : ImportScope::Function);
        break;
      case NodeKind::If: {
        push_attr(s, n.orelse, w.scope);
        PyRef test = opt_attr(s, n.test);
        push_attr(s, n.body, is_type_checking_test(cx, test.get()) ? ImportScope::TypeChecking : w.scope);
        break;
      }
      case NodeKind::Try:
      case NodeKind::TryStar: {
        ListView handlers = opt_list(s, n.handlers);
        for (Py_ssize_t i = handlers.size(); i-- > 0;) push_attr(handlers[i], n.body, w.scope);
        push_attr(s, n.finalbody, w.scope);
        push_attr(s, n.orelse, w.scope);
        push_attr(s, n.body, w.scope);
        break;
      }
      case NodeKind::ClassDef:
      case NodeKind::For:
      case NodeKind::AsyncFor:
      case NodeKind::While:
      case NodeKind::With:
      case NodeKind::AsyncWith:
        push_attr(s, n.orelse, w.scope);
        push_attr(s, n.body, w.scope);
        break;
      default: break;
    }
  }
}

// ---- calls ------------------------------------------------------------------------

std::string callee_text(const AstContext& cx, PyObject* func, bool* is_attribute) {
  *is_attribute = false;
  NodeKind k = cx.kind(func);
  if (k == NodeKind::Name) return opt_text(func, cx.n.id).value_or("");
  if (k != NodeKind::Attribute) return {};
  *is_attribute = true;
  // Collect the attribute chain inward (a.b.c gives c, b), then prefix the
  // innermost name when there is one; a chain ending in any other expression
  // keeps its attributes alone.
  std::vector<std::string> attrs;
  PyRef cur = PyRef::borrow(func);
  std::string head;
  bool has_head = false;
  while (true) {
    attrs.push_back(opt_text(cur.get(), cx.n.attr).value_or(""));
    PyRef value = opt_attr(cur.get(), cx.n.value);
    if (!value) break;
    NodeKind vk = cx.kind(value.get());
    if (vk == NodeKind::Attribute) {
      cur = std::move(value);
      continue;
    }
    if (vk == NodeKind::Name) {
      head = opt_text(value.get(), cx.n.id).value_or("");
      has_head = true;
    }
    break;
  }
  std::string out;
  if (has_head) out = std::move(head);
  for (size_t i = attrs.size(); i-- > 0;) {
    if (has_head || i + 1 != attrs.size()) out += '.';
    out += attrs[i];
  }
  return out;
}

namespace {

class CallWalker {
 public:
  CallWalker(const AstContext& cx, std::vector<CallSite>& out) : cx_(cx), n_(cx.n), out_(out) {}

  // Module and class level: only classes and functions are entered. `depth`
  // counts the enclosing definitions.
  Status outer(const ListView& stmts, int depth) {
    for (Py_ssize_t i = 0; i < stmts.size(); ++i) {
      PyObject* s = stmts[i];
      NodeKind k = cx_.kind(s);
      if (k != NodeKind::ClassDef && k != NodeKind::FunctionDef && k != NodeKind::AsyncFunctionDef) continue;
      if (depth >= kMaxDefinitionNesting) return fail(too_deep_error());
      size_t saved = scope_.size();
      if (!scope_.empty()) scope_ += '.';
      scope_ += opt_text(s, n_.name).value_or("");
      ListView body = opt_list(s, n_.body);
      Status st = {};
      if (k == NodeKind::ClassDef) st = outer(body, depth + 1);
      else function_body(body);
      scope_.resize(saved);
      if (!st) return st;
    }
    return {};
  }

 private:
  // A pending node of a function body. The walk is pre-order with an
  // explicit stack: children are pushed in reverse so that they pop in
  // source order, and a call is recorded when it pops, before its arguments.
  struct Work {
    PyRef node;
    bool is_statement;
    bool is_await;
  };

  void function_body(const ListView& stmts) {
    push_list(stmts, true);
    while (!stack_.empty()) {
      Work w = std::move(stack_.back());
      stack_.pop_back();
      if (w.is_statement) statement(w.node.get());
      else expr(w.node.get(), w.is_await);
    }
  }

  void push(PyRef node, bool is_statement, bool is_await = false) {
    if (node && node.get() != Py_None) stack_.push_back(Work{std::move(node), is_statement, is_await});
  }
  void push_attr(PyObject* node, PyObject* name, bool is_await = false) {
    push(opt_attr(node, name), false, is_await);
  }
  void push_list(const ListView& items, bool is_statement) {
    for (Py_ssize_t i = items.size(); i-- > 0;) push(PyRef::borrow(items[i]), is_statement);
  }
  void push_list_attr(PyObject* node, PyObject* name, bool is_statement) {
    push_list(opt_list(node, name), is_statement);
  }

  // Function-body statements; nested functions and classes are not entered.
  // Pushes happen in reverse visiting order.
  void statement(PyObject* s) {
    switch (cx_.kind(s)) {
      case NodeKind::If:
      case NodeKind::While:
        push_list_attr(s, n_.orelse, true);
        push_list_attr(s, n_.body, true);
        push_attr(s, n_.test);
        return;
      case NodeKind::For:
        push_list_attr(s, n_.body, true);
        push_attr(s, n_.iter);
        return;
      case NodeKind::AsyncFor:
        // The iterable of `async for` is asynchronous by construction.
        push_list_attr(s, n_.body, true);
        push_attr(s, n_.iter, true);
        return;
      case NodeKind::Try:
      case NodeKind::TryStar: {
        // body, orelse, finalbody, then each handler's body
        ListView handlers = opt_list(s, n_.handlers);
        for (Py_ssize_t i = handlers.size(); i-- > 0;) push_list_attr(handlers[i], n_.body, true);
        push_list_attr(s, n_.finalbody, true);
        push_list_attr(s, n_.orelse, true);
        push_list_attr(s, n_.body, true);
        return;
      }
      case NodeKind::With:
      case NodeKind::AsyncWith: {
        // An `async with` item is an asynchronous context manager
        // (aiohttp's `async with session.get(url)`): counted as awaited.
        bool is_async = cx_.kind(s) == NodeKind::AsyncWith;
        push_list_attr(s, n_.body, true);
        ListView items = opt_list(s, n_.items);
        for (Py_ssize_t i = items.size(); i-- > 0;) push_attr(items[i], n_.context_expr, is_async);
        return;
      }
      case NodeKind::Expr:
      case NodeKind::Return:
      case NodeKind::Assign:
      case NodeKind::AugAssign:
      case NodeKind::AnnAssign:
        push_attr(s, n_.value);
        return;
      case NodeKind::Raise:
        push_attr(s, n_.exc);
        return;
      default:
        return;
    }
  }

  // Records the call, then walks its parts. Keyword values and the called
  // expression are walked too: calls in keyword arguments count, and in
  // session.exec(stmt).all() the inner session.exec(...) is a call of its
  // own. Visiting order: the called expression, the positional arguments,
  // then the keyword values.
  void call(PyObject* e, bool is_await) {
    PyRef func = opt_attr(e, n_.func);
    bool is_attribute = false;
    std::string callee = func ? callee_text(cx_, func.get(), &is_attribute) : std::string();
    if (!callee.empty())
      out_.push_back(CallSite{scope_, std::move(callee), opt_int(e, n_.lineno).value_or(0), is_await, is_attribute});
    ListView keywords = opt_list(e, n_.keywords);
    for (Py_ssize_t i = keywords.size(); i-- > 0;) push_attr(keywords[i], n_.value);
    push_list_attr(e, n_.args, false);
    push_attr(e, n_.func);
  }

  void expr(PyObject* e, bool is_await) {
    switch (cx_.kind(e)) {
      case NodeKind::Call:
        call(e, is_await);
        return;
      case NodeKind::Await:
        push_attr(e, n_.value, true);
        return;
      case NodeKind::List:
      case NodeKind::Tuple:
      case NodeKind::Set:
        push_list_attr(e, n_.elts, false);
        return;
      case NodeKind::Dict:
      case NodeKind::BoolOp:
        push_list_attr(e, n_.values, false);
        return;
      case NodeKind::BinOp:
        push_attr(e, n_.right);
        push_attr(e, n_.left);
        return;
      case NodeKind::UnaryOp:
        push_attr(e, n_.operand);
        return;
      case NodeKind::Compare:
        push_list_attr(e, n_.comparators, false);
        push_attr(e, n_.left);
        return;
      case NodeKind::IfExp:
        push_attr(e, n_.orelse);
        push_attr(e, n_.body);
        push_attr(e, n_.test);
        return;
      case NodeKind::ListComp:
      case NodeKind::SetComp:
      case NodeKind::GeneratorExp:
        push_attr(e, n_.elt);
        return;
      case NodeKind::DictComp:
        push_attr(e, n_.value);
        push_attr(e, n_.key);
        return;
      case NodeKind::Attribute:
      case NodeKind::Subscript:
        push_attr(e, n_.value);
        return;
      default:
        return;
    }
  }

  const AstContext& cx_;
  const AstNames& n_;
  std::vector<CallSite>& out_;
  std::string scope_;
  std::vector<Work> stack_;
};

}  // namespace

Status extract_calls(AstContext& cx, const ListView& body, std::vector<CallSite>& out) {
  CallWalker walker(cx, out);
  return walker.outer(body, 0);
}

}  // namespace norvo::atlas::parser
