// Internal to atlas/parser: the per-parser table of ast node classes and
// interned attribute names, and the node readers with the required/optional
// rules and error texts that every extractor shares.
//
// Only the parser's own .cc files include this header (it pulls in Python.h);
// the public headers of the parser stay free of the C API, apart from
// py_ref.h, which the bindings share. Everything here needs the interpreter
// lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "atlas/parser/py_ref.h"
#include "core/result.h"

namespace norvo::atlas::parser {

// The ast node classes the walks tell apart, fetched once per parser so that a
// node's type is one pointer comparison instead of a name lookup.
#define NORVO_AST_NODE_TYPES(X)                                                        \
  X(Module) X(FunctionDef) X(AsyncFunctionDef) X(ClassDef) X(Return) X(Assign)         \
  X(AnnAssign) X(AugAssign) X(For) X(AsyncFor) X(While) X(If) X(With) X(AsyncWith)     \
  X(Raise) X(Try) X(TryStar) X(Import) X(ImportFrom) X(Expr) X(BoolOp) X(BinOp)        \
  X(UnaryOp) X(Lambda) X(IfExp) X(Dict) X(Set) X(ListComp) X(SetComp) X(DictComp)      \
  X(GeneratorExp) X(Await) X(Yield) X(YieldFrom) X(Compare) X(Call) X(Constant)        \
  X(Attribute) X(Subscript) X(Starred) X(Name) X(List) X(Tuple) X(keyword) X(arg)      \
  X(arguments) X(alias)

// Attribute names, interned once per parser.
#define NORVO_AST_ATTRS(X)                                                             \
  X(body) X(orelse) X(finalbody) X(handlers) X(value) X(test) X(iter) X(target)        \
  X(targets) X(id) X(attr) X(name) X(asname) X(names) X(module) X(level) X(lineno)     \
  X(end_lineno) X(args) X(arg) X(decorator_list) X(bases) X(func) X(keywords) X(elts)  \
  X(values) X(left) X(right) X(operand) X(comparators) X(elt) X(key) X(exc) X(items)   \
  X(context_expr) X(annotation) X(slice) X(posonlyargs) X(vararg) X(kwonlyargs)        \
  X(kw_defaults) X(kwarg) X(defaults) X(returns) X(simple) X(parse)

enum class NodeKind : uint8_t {
#define NORVO_X(n) n,
  NORVO_AST_NODE_TYPES(NORVO_X)
#undef NORVO_X
  OtherNode,  // an ast node of a class the walks do not name
  NotNode,    // not an ast node at all (a constant's payload, None, ...)
};

// Bits of the attributes the yield search follows, in its order.
enum YieldField : uint8_t {
  kYBody = 1, kYOrelse = 2, kYFinalbody = 4, kYValue = 8, kYTest = 16, kYIter = 32, kYTarget = 64,
};

struct AstNames {
#define NORVO_X(n) PyObject* n = nullptr;
  NORVO_AST_ATTRS(NORVO_X)
#undef NORVO_X
};

// ---- walk budget ------------------------------------------------------------

// The walks over one tree are bounded together: every kind read, list item
// and optional attribute read spends one step. Once the budget is spent,
// nodes read as NotNode, lists as empty and optional attributes as absent,
// so no walk descends or pushes further, and walk_exhausted() turns true.
// A tree from ast.parse never comes near the budget its source allows; a
// cyclic or replaced one does.
namespace detail {
inline thread_local uint64_t g_walk_budget = UINT64_MAX;
inline thread_local bool g_walk_exhausted = false;
}  // namespace detail

inline void start_walks(uint64_t budget) {
  detail::g_walk_budget = budget;
  detail::g_walk_exhausted = false;
}
inline bool walk_exhausted() { return detail::g_walk_exhausted; }
inline bool spend_walk_step() {
  if (detail::g_walk_budget == 0) {
    detail::g_walk_exhausted = true;
    return false;
  }
  --detail::g_walk_budget;
  return true;
}

// Per-parser view of the host's ast classes. Owns one reference to each
// class and to each interned name (`n` and the slots point at them); must be
// destroyed with the lock held.
class AstContext {
 public:
  // Reads the classes from the imported `ast` module. On failure the Python
  // exception is left set and nullptr is returned.
  static AstContext* create(PyObject* ast_module);
  ~AstContext() = default;
  AstContext(const AstContext&) = delete;
  AstContext& operator=(const AstContext&) = delete;

  NodeKind kind(PyObject* node) const {
    if (!spend_walk_step()) return NodeKind::NotNode;
    return find(Py_TYPE(node)).kind;
  }
  uint8_t yield_fields(PyObject* node) const { return walk_exhausted() ? 0 : find(Py_TYPE(node)).yield_fields; }

  AstNames n;

 private:
  AstContext() = default;
  struct Slot {
    PyTypeObject* type = nullptr;
    NodeKind kind = NodeKind::NotNode;
    uint8_t yield_fields = 0;
  };
  static constexpr size_t kSlots = 512;  // power of two, well above the ~120 ast classes
  static size_t hash(PyTypeObject* t) {
    return static_cast<size_t>((reinterpret_cast<uintptr_t>(t) >> 4) * 0x9E3779B97F4A7C15ull) >> 55;
  }
  const Slot& find(PyTypeObject* t) const {
    size_t i = hash(t);
    while (slots_[i].type != nullptr && slots_[i].type != t) i = (i + 1) & (kSlots - 1);
    return slots_[i];  // an empty slot reads as NotNode
  }
  bool add_class(PyObject* cls, NodeKind kind);
  bool add_subclasses(PyObject* base);

  // Interns `text` and keeps the reference; nullptr with the error set.
  PyObject* keep_name(const char* text);

  Slot slots_[kSlots];
  PyRef owned_[kSlots];
  size_t owned_count_ = 0;
  PyRef names_[sizeof(AstNames) / sizeof(PyObject*)];
  size_t names_count_ = 0;
};

// Expression and statement walks use explicit stacks, so no source nesting
// can exhaust the C stack. Only class and function definitions nested in
// class bodies recurse; the host stops indentation at 100 levels, so only a
// hand-built tree can exceed this, and it then fails the file. The bound
// keeps the recursion well inside the C stack of a sanitized build too.
inline constexpr int kMaxDefinitionNesting = 256;

// ---- errors ---------------------------------------------------------------

// The pending Python exception as "TypeName: str(exc)", cleared afterwards;
// "attempted to fetch exception but none was set" when none is pending.
std::string exception_text();

// ParseFailed with an empty path: errors raised inside the walks carry no
// path; the caller reports them with the file being parsed.
AtlasError walk_error(std::string message);

// `prefix` followed by exception_text().
AtlasError walk_error_from_python(std::string_view prefix);

AtlasError too_deep_error();

// ---- readers ----------------------------------------------------------------

// Optional attribute: empty when missing, None or unreadable (errors cleared).
PyRef opt_attr(PyObject* node, PyObject* name);

// Required attribute fetch; a failure becomes `prefix` + exception text.
Result<PyRef> req_attr(PyObject* node, PyObject* name, std::string_view prefix);

// Text of a Python str (lossless UTF-8); nullopt for anything else or for a
// str that cannot be encoded (lone surrogates). Clears any error.
std::optional<std::string> str_value(PyObject* obj);

// Required text attribute ("Failed to get attribute 'x': ",
// "Failed to extract string from 'x': ").
Result<std::string> req_text(PyObject* node, PyObject* name);
// Optional text attribute; nullopt when missing, None or not a str.
std::optional<std::string> opt_text(PyObject* node, PyObject* name);

// Required integer attribute ("Failed to get attribute 'x': ",
// "Failed to extract int from 'x': ").
Result<int64_t> req_int(PyObject* node, PyObject* name);
std::optional<int64_t> opt_int(PyObject* node, PyObject* name);

// repr() of an expression node as text ("Failed to get repr for expression: ",
// "Failed to extract string from repr: ").
Result<std::string> repr_text(PyObject* node);

// A list attribute read by the list rule: items 0 .. min(length at start,
// current length); anything that is not a list reads as empty. The items are
// held by a copy taken at the start: a walk runs Python code (repr() of a
// node, which a caller may override), and that code may empty the list and
// free them while the walk still points at them.
class ListView {
 public:
  ListView() = default;
  explicit ListView(PyRef list);
  Py_ssize_t size() const {
    if (!list_ || walk_exhausted()) return 0;
    Py_ssize_t now = PyList_GET_SIZE(list_.get());
    return n_ < now ? n_ : now;
  }
  // None once the walk budget is spent.
  PyObject* operator[](Py_ssize_t i) const {
    return spend_walk_step() ? PyList_GET_ITEM(items_.get(), i) : Py_None;
  }

 private:
  PyRef list_, items_;
  Py_ssize_t n_ = 0;
};

ListView opt_list(PyObject* node, PyObject* name);
inline ListView as_list(PyRef obj) { return ListView(std::move(obj)); }

// Text of a string constant node (`Constant` whose value is a str).
std::optional<std::string> string_constant(const AstContext& cx, PyObject* node);

}  // namespace norvo::atlas::parser
