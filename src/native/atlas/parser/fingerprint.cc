// Body fingerprints: one pass over a function body's syntax tree, reading
// each node's fields straight from its instance dict (field order is the
// node class's _fields order), with explicit stacks and the file's walk
// budget, so no tree can exhaust the C stack or run unbounded.
#include "atlas/parser/fingerprint.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "atlas/parser/walkers.h"

namespace norvo::atlas::parser {

namespace {

constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;

// FNV-1a over the bytes: stable, unlike the host's string hash.
uint64_t text_hash(std::string_view s) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

uint64_t add(uint64_t h, uint64_t token) { return (std::rotl(h, 5) ^ token) * kMul; }

uint64_t finish(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

const uint64_t kNoneToken = text_hash("<none>");
const uint64_t kListToken = text_hash("<list>");
const uint64_t kElseMark = text_hash("<else>");
const uint64_t kFinallyMark = text_hash("<finally>");

std::string_view utf8_of(PyObject* s) {
  Py_ssize_t len = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s, &len);
  if (!p) {
    PyErr_Clear();  // lone surrogates: the kind alone must do
    return {};
  }
  return {p, static_cast<size_t>(len)};
}

uint32_t line_of(std::optional<int64_t> line) {
  return line && *line > 0 && *line <= UINT32_MAX ? static_cast<uint32_t>(*line) : 0;
}

}  // namespace

// One per file: the type and key tokens and the scratch stacks are shared by
// all its functions (a file's tree keeps every type and key alive while it
// is walked), instead of being built again for each body.
class BodyFingerprinter::Printer {
 public:
  explicit Printer(AstContext& cx) : cx_(cx), cases_(PyRef::steal(PyUnicode_InternFromString("cases"))) {
    if (!cases_) PyErr_Clear();
  }

  BodyPrint print(const ListView& body) {
    BodyPrint out;
    std::vector<Pending>& stack = body_stack_;
    std::vector<Pending>& nested = nested_;
    stack.clear();
    next_sequence_ = 0;
    Py_ssize_t first = is_docstring(body) ? 1 : 0;
    for (Py_ssize_t i = body.size(); i-- > first;) stack.push_back({PyRef::borrow(body[i]), 0, 0});
    while (!stack.empty() && out.statements.size() < kMaxBodyStatements) {
      Pending p = std::move(stack.back());
      stack.pop_back();
      nested.clear();
      StatementPrint s = statement(p.node.get(), nested);
      if (s.nodes == 0) continue;  // not a node (or the walk budget is spent)
      if (p.mark != 0) {
        s.shape = finish(s.shape ^ p.mark);
        s.exact = finish(s.exact ^ p.mark);
      }
      s.depth = p.depth;
      out.statements.push_back(s);
      out.nodes += s.nodes;
      const uint16_t inner = p.depth == UINT16_MAX ? p.depth : static_cast<uint16_t>(p.depth + 1);
      for (size_t i = nested.size(); i-- > 0;) stack.push_back({std::move(nested[i].node), inner, nested[i].mark});
      sequence_elements(out.elements);
    }
    stack.clear();
    nested.clear();
    sequences_.clear();
    if (!out.statements.empty()) {
      out.shape = run_hash(out.statements.data(), out.statements.size(), false);
      out.exact = run_hash(out.statements.data(), out.statements.size(), true);
    }
    return out;
  }

 private:
  struct Pending {
    PyRef node;
    uint16_t depth = 0;
    uint64_t mark = 0;  // mixed into the statement's hashes: it starts an else or finally block
  };

  // The long lists met while fingerprinting statements (and elements, which
  // may hold more), turned into elements one sequence after another.
  void sequence_elements(std::vector<ElementPrint>& out) {
    std::vector<Pending>& scratch = scratch_;
    scratch.clear();
    for (size_t q = 0; q < sequences_.size() && out.size() < kMaxBodyElements; ++q) {
      const uint32_t number = next_sequence_++;
      for (size_t i = 0; i < sequences_[q].size() && out.size() < kMaxBodyElements; ++i) {
        PyRef item = std::move(sequences_[q][i]);
        StatementPrint s = statement(item.get(), scratch);
        if (s.nodes == 0) continue;
        out.push_back({s.exact, s.line, s.end_line, s.nodes, number});
      }
    }
    sequences_.clear();
  }

  bool is_docstring(const ListView& body) {
    if (body.size() == 0 || cx_.kind(body[0]) != NodeKind::Expr) return false;
    PyRef value = opt_attr(body[0], cx_.n.value);
    return value && string_constant(cx_, value.get()).has_value();
  }

  bool is_block_key(PyObject* key) const {
    const AstNames& n = cx_.n;
    return key == n.body || key == n.orelse || key == n.finalbody || key == n.handlers || key == cases_.get();
  }

  // A named kind is one class of the context's table: its token is kept by
  // kind, without a hash lookup per node.
  uint64_t type_token(NodeKind kind, PyTypeObject* t) {
    const auto k = static_cast<size_t>(kind);
    if (k < kind_tokens_.size()) {
      if (!kind_known_[k]) {
        kind_tokens_[k] = text_hash(t->tp_name ? t->tp_name : "");
        kind_known_[k] = true;
      }
      return kind_tokens_[k];
    }
    auto [it, inserted] = types_.try_emplace(t, 0);
    if (inserted) it->second = text_hash(t->tp_name ? t->tp_name : "");
    return it->second;
  }

  uint64_t key_token(PyObject* key) {
    auto [it, inserted] = keys_.try_emplace(key, 0);
    if (inserted) it->second = text_hash("ident:") ^ text_hash(PyUnicode_Check(key) ? utf8_of(key) : "");
    return it->second;
  }

  // A constant: its kind in the shape, its value too in the exact hash. Only
  // the exact built-in types are hashed by value (no code of a subclass runs).
  void constant(PyObject* node, uint64_t& shape, uint64_t& exact) {
    PyRef v = opt_attr(node, cx_.n.value);
    PyObject* o = v ? v.get() : Py_None;
    uint64_t kind = text_hash(Py_TYPE(o)->tp_name ? Py_TYPE(o)->tp_name : "");
    uint64_t value = 0;
    if (PyUnicode_Check(o)) {
      value = text_hash(utf8_of(o));
    } else if (PyBytes_Check(o)) {
      value = text_hash(std::string_view(PyBytes_AS_STRING(o), static_cast<size_t>(PyBytes_GET_SIZE(o))));
    } else if (PyLong_CheckExact(o) || PyFloat_CheckExact(o) || PyComplex_CheckExact(o) || PyBool_Check(o)) {
      Py_hash_t h = PyObject_Hash(o);  // not randomised for numbers
      if (h == -1) PyErr_Clear();
      value = static_cast<uint64_t>(h);
    }
    shape = add(shape, kind);
    exact = add(exact, kind ^ finish(value));
  }

  // One statement without its nested blocks, whose statements go to `nested`
  // in source order. nodes == 0 when `stmt` is no syntax node. Long lists
  // of items inside it are queued in sequences_.
  StatementPrint statement(PyObject* stmt, std::vector<Pending>& nested) {
    StatementPrint s;
    uint64_t shape = 0, exact = 0;
    bool compound = false;
    std::vector<PyRef>& stack = node_stack_;
    NodeFields& f = fields_;
    f.compound = false;
    stack.clear();
    stack.push_back(PyRef::borrow(stmt));
    while (!stack.empty()) {
      PyRef node = std::move(stack.back());
      stack.pop_back();
      NodeKind kind = cx_.kind(node.get());
      if (kind == NodeKind::NotNode) continue;
      if (s.nodes < UINT32_MAX) ++s.nodes;
      uint64_t t = type_token(kind, Py_TYPE(node.get()));
      shape = add(shape, t);
      exact = add(exact, t);
      if (kind == NodeKind::Constant) {
        constant(node.get(), shape, exact);
        if (node.get() == stmt) {  // an item of a list: its lines place it
          s.line = line_of(opt_int(stmt, cx_.n.lineno));
          s.end_line = line_of(opt_int(stmt, cx_.n.end_lineno));
        }
        continue;
      }
      PyObject** dictptr = _PyObject_GetDictPtr(node.get());
      if (!dictptr || !*dictptr || !PyDict_Check(*dictptr)) continue;
      f.top = node.get() == stmt;
      f.listing = kind == NodeKind::Call || kind == NodeKind::Tuple || kind == NodeKind::List || kind == NodeKind::Set;
      f.lines[0] = f.lines[1] = 0;
      f.items.clear();
      f.children.clear();
      fields(*dictptr, f, shape, exact, nested);
      compound = compound || f.compound;
      if (f.top) s.line = f.lines[0], s.end_line = f.lines[1];
      for (size_t i = f.children.size(); i-- > 0;) stack.push_back(std::move(f.children[i]));
      if (f.items.size() >= kMinSequenceItems && f.lines[0] > 0 && f.lines[1] >= f.lines[0] + kMinSequenceLines - 1)
        sequences_.push_back(std::move(f.items));
    }
    if (compound || s.end_line < s.line) s.end_line = s.line;
    s.shape = finish(shape);
    s.exact = finish(exact);
    return s;
  }

  // What the walk of one node collects besides the hashes.
  struct NodeFields {
    bool top = false, listing = false, compound = false;
    uint32_t lines[2] = {0, 0};     // lineno, end_lineno (of the statement and of lists)
    std::vector<PyRef> children;    // child nodes, in field order
    std::vector<PyRef> items;       // a call's arguments or a display's items
  };

  // The fields of one node: names and constants into the hashes, child nodes
  // into f.children, the blocks of the statement itself into `nested`.
  void fields(PyObject* dict, NodeFields& f, uint64_t& shape, uint64_t& exact, std::vector<Pending>& nested) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(dict, &pos, &key, &value)) {
      if (!spend_walk_step()) break;
      if ((f.top || f.listing) && (key == cx_.n.lineno || key == cx_.n.end_lineno)) {
        long long line = PyLong_Check(value) ? PyLong_AsLongLong(value) : 0;
        if (line == -1 && PyErr_Occurred()) PyErr_Clear();
        f.lines[key == cx_.n.lineno ? 0 : 1] = line > 0 && line <= UINT32_MAX ? static_cast<uint32_t>(line) : 0;
      } else if (value == Py_None) {
        shape = add(shape, kNoneToken);
        exact = add(exact, kNoneToken);
      } else if (PyUnicode_Check(value)) {
        identifier(key, value, shape, exact);
      } else if (PyList_Check(value) && f.top && is_block_key(key)) {
        f.compound = true;
        block_items(value, key, nested);
      } else if (PyList_Check(value)) {
        size_t before = f.children.size();
        list_items(value, key, shape, exact, f.children);
        if (f.listing && (key == cx_.n.args || key == cx_.n.keywords || key == cx_.n.elts))
          for (size_t i = before; i < f.children.size(); ++i) f.items.push_back(PyRef::borrow(f.children[i].get()));
      } else if (!PyLong_Check(value) && !PyFloat_Check(value)) {
        f.children.push_back(PyRef::borrow(value));  // positions and flags are no structure
      }
    }
  }

  void identifier(PyObject* key, PyObject* value, uint64_t& shape, uint64_t& exact) {
    uint64_t k = key_token(key);
    shape = add(shape, k);
    exact = add(exact, k ^ finish(text_hash(utf8_of(value))));
  }

  // The items of a list field: names (global x, y) as identifiers, the rest
  // as nodes appended to `out` in order; the length counts as structure.
  void list_items(PyObject* list, PyObject* key, uint64_t& shape, uint64_t& exact, std::vector<PyRef>& out) {
    Py_ssize_t n = PyList_GET_SIZE(list);
    uint64_t len = kListToken ^ static_cast<uint64_t>(n);
    shape = add(shape, len);
    exact = add(exact, len);
    for (Py_ssize_t i = 0; i < n && i < PyList_GET_SIZE(list); ++i) {
      if (!spend_walk_step()) return;
      PyObject* item = PyList_GET_ITEM(list, i);
      if (PyUnicode_Check(item)) identifier(key, item, shape, exact);
      else out.push_back(PyRef::borrow(item));
    }
  }

  // The statements of a block of a compound statement, in order. Their
  // number is no part of the header: they follow it one level deeper.
  void block_items(PyObject* list, PyObject* key, std::vector<Pending>& out) {
    uint64_t mark = 0;
    if (key == cx_.n.orelse) mark = kElseMark;
    if (key == cx_.n.finalbody) mark = kFinallyMark;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
      if (!spend_walk_step()) return;
      out.push_back({PyRef::borrow(PyList_GET_ITEM(list, i)), 0, i == 0 ? mark : 0});
    }
  }

  AstContext& cx_;
  PyRef cases_;
  std::vector<std::vector<PyRef>> sequences_;
  uint32_t next_sequence_ = 0;
  std::unordered_map<PyTypeObject*, uint64_t> types_;  // classes the walks do not name
  std::array<uint64_t, static_cast<size_t>(NodeKind::OtherNode)> kind_tokens_{};
  std::array<bool, static_cast<size_t>(NodeKind::OtherNode)> kind_known_{};
  std::unordered_map<PyObject*, uint64_t> keys_;
  // Scratch, reused (and cleared) by each call.
  std::vector<Pending> body_stack_, nested_, scratch_;
  std::vector<PyRef> node_stack_;
  NodeFields fields_;
};

namespace {

constexpr size_t kRecordBytes = 8 + 8 + 4 + 4 + 4 + 2;

template <class T>
void put(std::string& out, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((static_cast<uint64_t>(v) >> (8 * i)) & 0xFF));
}

template <class T>
T get(const unsigned char*& p) {
  uint64_t v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  p += sizeof(T);
  return static_cast<T>(v);
}

// Annotations rendered as the source writes the common forms (names, dotted
// names, subscripts, tuples and lists inside them, X | Y, string and None
// constants); any other expression as "?". Depth and length are bounded.
class AnnotationWriter {
 public:
  explicit AnnotationWriter(AstContext& cx) : cx_(cx), op_(PyRef::steal(PyUnicode_InternFromString("op"))) {
    if (!op_) PyErr_Clear();
  }

  std::string text(PyObject* node) {
    std::string out;
    write(node, 0, out);
    if (out.size() > kMaxAnnotationBytes) out = out.substr(0, kMaxAnnotationBytes) + "...";
    return out;
  }

 private:
  static constexpr int kMaxDepth = 24;

  void write(PyObject* node, int depth, std::string& out) {
    if (depth > kMaxDepth || out.size() > kMaxAnnotationBytes) return out.append("?"), void();
    const AstNames& n = cx_.n;
    switch (cx_.kind(node)) {
      case NodeKind::Name:
        return out.append(opt_text(node, n.id).value_or("?")), void();
      case NodeKind::Attribute: {
        PyRef value = opt_attr(node, n.value);
        if (value) write(value.get(), depth + 1, out);
        return out.append("." + opt_text(node, n.attr).value_or("?")), void();
      }
      case NodeKind::Subscript: {
        PyRef value = opt_attr(node, n.value), slice = opt_attr(node, n.slice);
        if (value) write(value.get(), depth + 1, out);
        out += '[';
        if (slice && cx_.kind(slice.get()) == NodeKind::Tuple) items(slice.get(), depth, out);
        else if (slice) write(slice.get(), depth + 1, out);
        return out.append("]"), void();
      }
      case NodeKind::Tuple:
        return items(node, depth, out);
      case NodeKind::List:
        out += '[';
        items(node, depth, out);
        return out.append("]"), void();
      case NodeKind::Constant: {
        PyRef value = opt_attr(node, n.value);
        if (!value || value.get() == Py_None) return out.append("None"), void();
        if (value.get() == Py_Ellipsis) return out.append("..."), void();
        return out.append(string_constant(cx_, node).value_or("?")), void();
      }
      case NodeKind::BinOp: {
        PyRef left = opt_attr(node, n.left), right = opt_attr(node, n.right);
        PyRef op = op_ ? PyRef::steal(PyObject_GetAttr(node, op_.get())) : PyRef();
        if (!op) PyErr_Clear();
        const char* type = op ? Py_TYPE(op.get())->tp_name : "";
        if (!left || !right || std::strcmp(type, "BitOr") != 0) return out.append("?"), void();
        write(left.get(), depth + 1, out);
        out += " | ";
        return write(right.get(), depth + 1, out);
      }
      default:
        return out.append("?"), void();
    }
  }

  void items(PyObject* node, int depth, std::string& out) {
    ListView elts = opt_list(node, cx_.n.elts);
    for (Py_ssize_t i = 0; i < elts.size(); ++i) {
      if (i) out += ", ";
      write(elts[i], depth + 1, out);
    }
  }

  AstContext& cx_;
  PyRef op_;
};

}  // namespace

BodyFingerprinter::BodyFingerprinter(AstContext& cx) : printer_(std::make_unique<Printer>(cx)) {}
BodyFingerprinter::~BodyFingerprinter() = default;
BodyPrint BodyFingerprinter::print(const ListView& body) { return printer_->print(body); }

std::string annotated_signature(AstContext& cx, std::string_view name, PyObject* function, PyObject* args) {
  AnnotationWriter writer(cx);
  const AstNames& n = cx.n;
  std::string out = std::string(name) + "(";
  bool annotated = false, first = true;
  auto param = [&](PyObject* arg, std::string_view stars) {
    if (!arg || arg == Py_None) return;
    if (!first) out += ", ";
    first = false;
    out += stars;
    out += opt_text(arg, n.arg).value_or("?");
    PyRef annotation = opt_attr(arg, n.annotation);
    if (!annotation || annotation.get() == Py_None) return;
    annotated = true;
    out += ": " + writer.text(annotation.get());
  };
  for (PyObject* list_name : {n.posonlyargs, n.args}) {
    ListView list = opt_list(args, list_name);
    for (Py_ssize_t i = 0; i < list.size(); ++i) param(list[i], "");
  }
  PyRef vararg = opt_attr(args, n.vararg);
  param(vararg.get(), "*");
  ListView kwonly = opt_list(args, n.kwonlyargs);
  for (Py_ssize_t i = 0; i < kwonly.size(); ++i) param(kwonly[i], "");
  PyRef kwarg = opt_attr(args, n.kwarg);
  param(kwarg.get(), "**");
  out += ")";
  PyRef returns = opt_attr(function, n.returns);
  if (returns && returns.get() != Py_None) {
    annotated = true;
    out += " -> " + writer.text(returns.get());
  }
  return annotated ? out : std::string();
}

uint64_t run_hash(const StatementPrint* first, size_t count, bool exact) {
  uint64_t h = count;
  for (size_t i = 0; i < count; ++i) {
    const StatementPrint& s = first[i];
    h = add(h, exact ? s.exact : s.shape);
    h = add(h, static_cast<uint64_t>(static_cast<int64_t>(s.depth) - static_cast<int64_t>(first->depth)));
  }
  return finish(h);
}

std::string encode_statements(const std::vector<StatementPrint>& statements) {
  std::string out;
  out.reserve(statements.size() * kRecordBytes);
  for (const auto& s : statements) {
    put(out, s.shape);
    put(out, s.exact);
    put(out, s.line);
    put(out, s.end_line);
    put(out, s.nodes);
    put(out, s.depth);
  }
  return out;
}

std::string encode_body(const BodyPrint& print) {
  std::string out = encode_statements(print.statements);
  if (print.elements.empty()) return out;
  out.append(kRecordBytes, '\xFF');
  for (const auto& e : print.elements) {
    put(out, e.exact);
    put(out, uint64_t{0});
    put(out, e.line);
    put(out, e.end_line);
    put(out, e.nodes);
    put(out, static_cast<uint16_t>(std::min<uint32_t>(e.sequence, UINT16_MAX)));
  }
  return out;
}

void decode_body(std::string_view bytes, BodyPrint& print) {
  print.statements.clear();
  print.elements.clear();
  if (bytes.size() % kRecordBytes != 0) return;
  size_t split = bytes.size();
  for (size_t at = 0; at < bytes.size(); at += kRecordBytes) {
    std::string_view record = bytes.substr(at, kRecordBytes);
    if (record.find_first_not_of('\xFF') == std::string_view::npos) {
      split = at;
      break;
    }
  }
  print.statements = decode_statements(bytes.substr(0, split));
  if (split == bytes.size()) return;
  for (const StatementPrint& r : decode_statements(bytes.substr(split + kRecordBytes)))
    print.elements.push_back({r.shape, r.line, r.end_line, r.nodes, r.depth});
}

std::vector<StatementPrint> decode_statements(std::string_view bytes) {
  std::vector<StatementPrint> out;
  if (bytes.size() % kRecordBytes != 0) return out;
  out.reserve(bytes.size() / kRecordBytes);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  for (size_t i = 0; i < bytes.size() / kRecordBytes; ++i) {
    StatementPrint s;
    s.shape = get<uint64_t>(p);
    s.exact = get<uint64_t>(p);
    s.line = get<uint32_t>(p);
    s.end_line = get<uint32_t>(p);
    s.nodes = get<uint32_t>(p);
    s.depth = get<uint16_t>(p);
    out.push_back(s);
  }
  return out;
}

}  // namespace norvo::atlas::parser
