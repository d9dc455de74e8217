/*
 * Parses YAML text with yaml-cpp's event parser into a flat Document of nodes addressed by index,
 * then hands that document to a caller's function for typed reads. StoreBuilder receives the
 * parser's events in order. It keeps a stack of open sequences and maps, to which each new node is
 * attached, and an anchor table, so an alias reuses the index of an earlier node instead of
 * copying it. Limits on node count, nesting depth and number of documents, and the read budget of
 * FieldsBase, are enforced by throwing Failure. read catches that, together with yaml-cpp and
 * allocation exceptions, and returns a yaml_parse error carrying the position.
 */
#include "util/yaml_reader.h"

#include <limits>
#include <new>
#include <sstream>
#include <unordered_map>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include "util/levenshtein.h"

namespace norvo::util::yaml {

std::string at(const Mark& m) {
  if (m.is_null()) return {};
  return fmt::format(" at line {} column {}", m.line + 1, m.column + 1);
}

namespace {

// A null yaml-cpp mark stays null, so at() leaves such errors without a position.
Mark mark_of(const YAML::Mark& m) {
  if (m.is_null()) return {};
  return {m.line, m.column};
}

// YAML admits only printable characters. Checking first also keeps yaml-cpp
// from guessing UTF-16 or UTF-32 from NUL bytes in what is UTF-8 text.
void check_characters(std::string_view text) {
  // column counts scalar values, not bytes, and only '\n' starts a new line. Bytes that are not
  // UTF-8 decode as U+FFFD, which counts as printable here.
  size_t i = 0, line = 0, column = 0;
  while (i < text.size()) {
    char32_t c = next_scalar(text, i);
    bool printable = c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0x7E) || c == 0x85 ||
                     (c >= 0xA0 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
    if (!printable) throw Failure{"control characters are not allowed", {static_cast<int>(line), static_cast<int>(column)}};
    if (c == '\n') line++, column = 0;
    else column++;
  }
}

// yaml-cpp calls these handlers in document order. open_ is the stack of collections still open,
// and a map's items are its keys and values in event order.
class StoreBuilder : public YAML::EventHandler {
 public:
  StoreBuilder(Document& doc, const Options& options) : doc_(doc), options_(options) {}

  void OnDocumentStart(const YAML::Mark& mark) override {
    // The first document start is allowed; any later one fails with the text from the options.
    if (documents_++ > 0) throw Failure{std::string(options_.second_document), mark_of(mark)};
  }
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override { add(Node::Null, mark, anchor, false, {}); }

  // An alias attaches the anchored node's existing index, so the node is shared. An alias to a
  // collection that is still open would make a cycle, and it is refused.
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) throw Failure{"unknown anchor", mark_of(mark)};
    for (uint32_t open : open_)
      if (open == it->second) throw Failure{"recursive alias", mark_of(mark)};
    attach(it->second);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    // yaml-cpp reports the tag "?" for an untagged plain scalar, so plain records that it was
    // unquoted; the null, boolean and number reads accept only plain scalars.
    add(Node::Scalar, mark, anchor, tag == "?", value);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(Node::Seq, mark, anchor);
  }
  void OnSequenceEnd() override { open_.pop_back(); }

  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(Node::Map, mark, anchor);
  }
  void OnMapEnd() override { open_.pop_back(); }

 private:
  uint32_t add(Node::Kind kind, const YAML::Mark& mark, YAML::anchor_t anchor, bool plain, const std::string& text) {
    std::vector<Node>& nodes = doc_.nodes;
    // The count is checked before pushing, so nodes never exceed max_nodes.
    if (nodes.size() >= options_.max_nodes) throw Failure{"document has too many nodes", mark_of(mark)};
    Node n;
    n.kind = kind;
    n.plain = plain;
    n.text = text;
    n.mark = mark_of(mark);
    nodes.push_back(std::move(n));
    auto idx = static_cast<uint32_t>(nodes.size() - 1);
    // A reused anchor name is overwritten, so later aliases refer to the newest node.
    if (anchor != YAML::NullAnchor) anchors_[anchor] = idx;
    attach(idx);
    return idx;
  }

  void open(Node::Kind kind, const YAML::Mark& mark, YAML::anchor_t anchor) {
    // Refusing here, before the parser descends, is what bounds its recursion.
    if (open_.size() >= options_.max_depth) throw Failure{"recursion limit exceeded", mark_of(mark)};
    // add attaches the collection to its parent before it is pushed, so the collection's own items
    // go into it and not into itself.
    uint32_t idx = add(kind, mark, anchor, false, {});
    open_.push_back(idx);
  }

  // A node that arrives with nothing open is the document's root.
  void attach(uint32_t idx) {
    if (open_.empty()) {
      doc_.root = idx;
    } else {
      doc_.nodes[open_.back()].items.push_back(idx);
    }
  }

  Document& doc_;
  const Options& options_;
  // Indices of the sequences and maps whose end event has not yet arrived, innermost last.
  std::vector<uint32_t> open_;
  // Maps yaml-cpp's anchor numbers to node indices.
  std::unordered_map<YAML::anchor_t, uint32_t> anchors_;
  int documents_ = 0;
};

}  // namespace

Status read(std::string_view text, const Options& options, const std::function<void(const Document&)>& map) {
  try {
    // This check runs before parsing, so yaml-cpp never sees control characters.
    if (options.refuse_control_characters) check_characters(text);
    Document doc;
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    StoreBuilder builder(doc, options);
    // The loop runs until the parser reports no further document; a second document throws inside
    // the builder.
    while (parser.HandleNextDocument(builder)) {
    }
    // map runs inside the try, so a Failure thrown by the typed reads during map also comes back
    // as an error value.
    map(doc);
    return {};
  } catch (const Failure& f) {
    return norvo::fail(AtlasError::yaml_parse(f.message + at(f.mark)));
  } catch (const YAML::Exception& e) {
    return norvo::fail(AtlasError::yaml_parse(e.msg + at(mark_of(e.mark))));
  } catch (const std::bad_alloc&) {
    // bad_alloc derives from std::exception, so it must be caught before the general handler to
    // keep its own message.
    return norvo::fail(AtlasError::yaml_parse("out of memory"));
  } catch (const std::exception& e) {
    return norvo::fail(AtlasError::yaml_parse(e.what()));
  }
}

// ---- typed reads ------------------------------------------------------------

void FieldsBase::fail(uint32_t v, std::string_view path, std::string_view message) const {
  // The field path, when there is one, prefixes the message, and the position is that of the
  // offending node.
  throw Failure{path.empty() ? std::string(message) : fmt::format("{}: {}", path, message), nodes_[v].mark};
}

void FieldsBase::spend(uint32_t v, std::string_view path) {
  // Aliases share nodes, so one node can be read many times. Counting every typed read bounds the
  // total work however often the nodes are reached.
  if (++spent_ > options_.max_values) fail(v, path, "repetition limit exceeded");
}

bool FieldsBase::is_null(uint32_t v) const {
  const Node& n = nodes_[v];
  if (n.kind == Node::Null) return true;
  // An empty plain scalar also counts as null, as do the spellings ~, null, Null and NULL.
  return options_.plain_null_words && n.kind == Node::Scalar && n.plain &&
         (n.text.empty() || n.text == "~" || n.text == "null" || n.text == "Null" || n.text == "NULL");
}

std::string FieldsBase::describe(uint32_t v) const {
  const Node& n = nodes_[v];
  // Nulls are described as "unit value" whatever their spelling.
  if (is_null(v)) return "unit value";
  switch (n.kind) {
    case Node::Seq: return "sequence";
    case Node::Map: return "map";
    default: break;
  }
  // Scalar text is cut to its first 64 bytes, followed by "...".
  return fmt::format("string \"{}\"", n.text.size() > 64 ? n.text.substr(0, 64) + "..." : n.text);
}

void FieldsBase::require(uint32_t v, std::string_view path, bool present, std::string_view name) const {
  if (!present) fail(v, path, fmt::format("missing field `{}`", name));
}

std::string FieldsBase::text(uint32_t v, std::string_view path) {
  spend(v, path);
  const Node& n = nodes_[v];
  // A plain null-like scalar such as ~ is refused here, but a quoted "~" is returned as text.
  if (n.kind != Node::Scalar || is_null(v)) fail(v, path, fmt::format("invalid type: {}, expected a string", describe(v)));
  return n.text;
}

bool FieldsBase::boolean(uint32_t v, std::string_view path) {
  spend(v, path);
  const Node& n = nodes_[v];
  // A quoted "true" is not a boolean. Since fail throws, control never falls off the end.
  if (n.kind == Node::Scalar && n.plain) {
    if (n.text == "true" || n.text == "True" || n.text == "TRUE") return true;
    if (n.text == "false" || n.text == "False" || n.text == "FALSE") return false;
  }
  fail(v, path, fmt::format("invalid type: {}, expected a boolean", describe(v)));
}

// A text that is not an unsigned number returns nullopt so the caller can decide what to do, but a
// number that overflows throws. "+12" gives 12, "0x1F" gives 31, and "0b101" gives 5 only when
// binary is set.
std::optional<uint64_t> FieldsBase::plain_unsigned(uint32_t v, std::string_view path, bool binary) const {
  const Node& n = nodes_[v];
  if (n.kind != Node::Scalar || !n.plain) return std::nullopt;
  std::string_view t = n.text;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  int base = 10;
  // The size > 2 test leaves a bare "0x" in base 10, where 'x' is not a digit, so it yields
  // nullopt.
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'o' || (binary && t[1] == 'b'))) {
    base = t[1] == 'x' ? 16 : t[1] == 'o' ? 8 : 2;
    t.remove_prefix(2);
  }
  if (t.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : t) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 99;
    if (d >= base) return std::nullopt;
    // This is value * base + d > max rearranged so that nothing overflows, since value <= (max -
    // d) / base exactly when the new value fits.
    if (value > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base))
      fail(v, path, fmt::format("invalid value: integer `{}` out of range for u64", n.text));
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  return value;
}

}  // namespace norvo::util::yaml
