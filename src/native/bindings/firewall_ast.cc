// The host parser is called through the compile API with PyCF_ONLY_AST, not
// through `ast.parse`, so patched Python code never runs here. The node
// classes come from `_ast`; trees are fresh from the compiler, so exact type
// checks suffice and a walk cannot meet a cycle (it is bounded anyway).
#include "bindings/firewall_ast.h"

#include <algorithm>
#include <string>

namespace norvo::bindings {

namespace {

using firewall::ImportKind;
using firewall::ImportRecord;

struct AstTypes {
  PyObject *ast_base, *import, *import_from, *expr, *call, *name, *attribute, *constant;
};

// Process-wide and never freed, like the module's interned texts.
const AstTypes* ast_types() {
  static AstTypes t{};
  static bool ready = false;
  if (ready) return &t;
  PyRef mod = PyRef::steal(PyImport_ImportModule("_ast"));
  if (!mod) return nullptr;
  const char* names[] = {"AST", "Import", "ImportFrom", "Expr", "Call", "Name", "Attribute", "Constant"};
  PyObject** slots[] = {&t.ast_base, &t.import, &t.import_from, &t.expr, &t.call, &t.name, &t.attribute, &t.constant};
  // Kept only once all are found, so a failed attempt holds nothing.
  PyRef found[std::size(names)];
  for (size_t i = 0; i < std::size(names); ++i)
    if (!(found[i] = PyRef::steal(PyObject_GetAttrString(mod.get(), names[i])))) return nullptr;
  for (size_t i = 0; i < std::size(names); ++i) *slots[i] = found[i].release();
  ready = true;
  return &t;
}

// Compiles `source` to a tree; nullptr with no exception when it does not
// parse, nullptr with an exception for an interrupt.
PyRef parse(const std::string& source) {
  PyCompilerFlags flags = _PyCompilerFlags_INIT;
  flags.cf_flags = PyCF_ONLY_AST;
  PyRef tree = PyRef::steal(Py_CompileStringExFlags(source.c_str(), "<unknown>", Py_file_input, &flags, -1));
  if (!tree && !PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) PyErr_Clear();
  return tree;
}

std::optional<std::string> str_attr(PyObject* o, const char* name) {
  PyRef v = PyRef::steal(PyObject_GetAttrString(o, name));
  if (!v || !PyUnicode_Check(v.get())) {
    PyErr_Clear();
    return std::nullopt;
  }
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(v.get(), &n);
  if (!p) {
    PyErr_Clear();  // a lone surrogate in a string literal: not a module name
    return std::nullopt;
  }
  return std::string(p, static_cast<size_t>(n));
}

long int_attr(PyObject* o, const char* name) {
  PyRef v = PyRef::steal(PyObject_GetAttrString(o, name));
  long r = v && PyLong_Check(v.get()) ? PyLong_AsLong(v.get()) : 0;
  PyErr_Clear();
  return std::max(r, 0L);
}

// Where records found in a node come from: the located snippet (its line and
// column) or, for a whole-file tree, the node's own position.
struct Place {
  uint32_t line, column, end_line;
};

Place node_place(PyObject* node) {
  auto line = static_cast<uint32_t>(int_attr(node, "lineno"));
  auto end = static_cast<uint32_t>(int_attr(node, "end_lineno"));
  return {line, static_cast<uint32_t>(int_attr(node, "col_offset")) + 1, std::max(line, end)};
}

void alias_names(PyObject* node, std::vector<std::string>& out) {
  PyRef names = PyRef::steal(PyObject_GetAttrString(node, "names"));
  if (!names || !PyList_Check(names.get())) {
    PyErr_Clear();
    return;
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.get()); ++i)
    if (auto n = str_attr(PyList_GET_ITEM(names.get(), i), "name")) out.push_back(std::move(*n));
}

// The module named by a literal first argument of __import__ / import_module.
std::optional<std::string> dynamic_target(const AstTypes& t, PyObject* call) {
  PyRef func = PyRef::steal(PyObject_GetAttrString(call, "func"));
  if (!func) return PyErr_Clear(), std::nullopt;
  std::optional<std::string> fname;
  if (Py_IS_TYPE(func.get(), reinterpret_cast<PyTypeObject*>(t.name))) fname = str_attr(func.get(), "id");
  else if (Py_IS_TYPE(func.get(), reinterpret_cast<PyTypeObject*>(t.attribute))) fname = str_attr(func.get(), "attr");
  if (!fname || (*fname != "__import__" && *fname != "import_module")) return std::nullopt;
  PyRef args = PyRef::steal(PyObject_GetAttrString(call, "args"));
  if (!args || !PyList_Check(args.get()) || PyList_GET_SIZE(args.get()) == 0) return PyErr_Clear(), std::nullopt;
  PyObject* first = PyList_GET_ITEM(args.get(), 0);
  if (!Py_IS_TYPE(first, reinterpret_cast<PyTypeObject*>(t.constant))) return std::nullopt;
  return str_attr(first, "value");
}

// Records of one node if it is an import statement or a dynamic import.
void records_of(const AstTypes& t, PyObject* node, Place at, std::vector<ImportRecord>& out) {
  auto add = [&](std::string module, ImportKind kind) {
    out.push_back({std::move(module), at.line, at.column, at.end_line, kind});
  };
  if (Py_IS_TYPE(node, reinterpret_cast<PyTypeObject*>(t.import))) {
    std::vector<std::string> names;
    alias_names(node, names);
    for (auto& n : names) add(std::move(n), ImportKind::Import);
  } else if (Py_IS_TYPE(node, reinterpret_cast<PyTypeObject*>(t.import_from))) {
    std::string base(static_cast<size_t>(std::min(int_attr(node, "level"), 1000L)), '.');
    if (auto m = str_attr(node, "module")) base += *m;
    std::vector<std::string> names;
    alias_names(node, names);
    add(base, ImportKind::From);
    for (auto& n : names)
      if (n != "*") add(base + (base.back() == '.' ? "" : ".") + n, ImportKind::Member);
  } else if (Py_IS_TYPE(node, reinterpret_cast<PyTypeObject*>(t.call))) {
    if (auto target = dynamic_target(t, node)) add(std::move(*target), ImportKind::Dynamic);
  }
}

// Records of the located snippets, parsed as one small module. False when
// the host refuses it (the locator misjudged the text).
bool read_snippets(const AstTypes& t, std::string_view text, const firewall::LocatedImports& located,
                   std::vector<ImportRecord>& out) {
  std::vector<uint32_t> first_lines;
  std::string source = firewall::snippet_source(text, located.snippets, first_lines);
  PyRef tree = parse(source);
  if (!tree) return false;
  PyRef body = PyRef::steal(PyObject_GetAttrString(tree.get(), "body"));
  if (!body || !PyList_Check(body.get())) return PyErr_Clear(), false;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(body.get()); ++i) {
    PyObject* stmt = PyList_GET_ITEM(body.get(), i);
    const auto line = static_cast<uint32_t>(int_attr(stmt, "lineno"));
    size_t k = static_cast<size_t>(std::upper_bound(first_lines.begin(), first_lines.end(), line) - first_lines.begin());
    if (k == 0) return false;
    const auto& snip = located.snippets[k - 1];
    Place at{snip.line, snip.column, std::max(snip.line, snip.end_line)};
    PyRef value;
    if (Py_IS_TYPE(stmt, reinterpret_cast<PyTypeObject*>(t.expr))) {
      value = PyRef::steal(PyObject_GetAttrString(stmt, "value"));
      if (!value) return PyErr_Clear(), false;
      stmt = value.get();
    }
    records_of(t, stmt, at, out);
  }
  return true;
}

// Every import node of a whole-file tree, in source order.
bool read_tree(const AstTypes& t, PyObject* tree, std::vector<ImportRecord>& out) {
  constexpr size_t kMaxNodes = 50'000'000;
  std::vector<PyRef> stack;
  stack.push_back(PyRef::borrow(tree));
  size_t visited = 0;
  while (!stack.empty() && ++visited < kMaxNodes) {
    PyRef node = std::move(stack.back());
    stack.pop_back();
    records_of(t, node.get(), node_place(node.get()), out);
    PyRef fields = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(node.get())), "_fields"));
    if (!fields || !PyTuple_Check(fields.get())) {
      PyErr_Clear();
      continue;
    }
    std::vector<PyRef> children;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fields.get()); ++i) {
      PyRef v = PyRef::steal(PyObject_GetAttr(node.get(), PyTuple_GET_ITEM(fields.get(), i)));
      if (!v) {
        PyErr_Clear();
        continue;
      }
      if (PyList_Check(v.get())) {
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(v.get()); ++j)
          if (PyObject_TypeCheck(PyList_GET_ITEM(v.get(), j), reinterpret_cast<PyTypeObject*>(t.ast_base)))
            children.push_back(PyRef::borrow(PyList_GET_ITEM(v.get(), j)));
      } else if (PyObject_TypeCheck(v.get(), reinterpret_cast<PyTypeObject*>(t.ast_base))) {
        children.push_back(std::move(v));
      }
    }
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(std::move(*it));
  }
  return true;
}

void sort_by_position(std::vector<ImportRecord>& out) {
  std::stable_sort(out.begin(), out.end(), [](const ImportRecord& a, const ImportRecord& b) {
    return a.line != b.line ? a.line < b.line : a.column < b.column;
  });
}

}  // namespace

AstRead read_imports_with_host(std::string_view text, std::vector<ImportRecord>& out,
                               std::vector<firewall::Suppression>& suppressions) {
  const AstTypes* t = ast_types();
  if (!t) return AstRead::Raised;
  // Python refuses source with NUL bytes; the C API would cut the text there.
  if (text.find('\0') != std::string_view::npos) return AstRead::NoParse;
  firewall::LocatedImports located = firewall::locate_imports(text);
  suppressions = located.suppressions;
  if (located.understood) {
    if (read_snippets(*t, text, located, out)) {
      sort_by_position(out);
      return AstRead::Read;
    }
    if (PyErr_Occurred()) return AstRead::Raised;
    out.clear();
  }
  PyRef tree = parse(std::string(text));
  if (!tree) return PyErr_Occurred() ? AstRead::Raised : AstRead::NoParse;
  if (!located.understood) suppressions = firewall::scan_suppressions(text);
  read_tree(*t, tree.get(), out);
  sort_by_position(out);
  return AstRead::Read;
}

}  // namespace norvo::bindings
