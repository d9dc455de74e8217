// The locator follows the rules of Python's tokenizer that decide what is
// code: string literals (any prefix, single or triple quotes, a backslash
// always escapes the next character), comments, bracket depth, backslash
// line joins and the three newline forms. It needs no keyword list beyond
// the import keywords, which are ASCII-only in Python.
#include "firewall/python_imports.h"

#include <algorithm>

#include "core/logging.h"
#include "util/levenshtein.h"
#include "util/read_text.h"
#include "util/text.h"

namespace norvo::firewall {

namespace {

// Far above any real source file. Without a bound, an endless device or a
// giant file of import lines would exhaust memory (every import becomes a
// record and possibly a Python dict) instead of producing an error.
constexpr size_t kMaxSourceBytes = size_t{64} << 20;

// Bytes from 0x80 up count as name bytes, so a UTF-8 encoded non-ASCII identifier stays one word
// without decoding it.
bool is_name_byte(unsigned char c) {
  return c >= 0x80 || c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// `text` after "norvo: allow": "", "[a, b]" or " a".
std::vector<std::string> suppression_names(std::string_view rest) {
  // In the bracket form, a missing ']' takes the list to the end of the text, and empty parts are
  // dropped: "[a,, b.c]" gives "a" and "b.c".
  std::vector<std::string> names;
  rest = util::trim(rest);
  if (rest.starts_with("[")) {
    size_t close = rest.find(']');
    rest = rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view part = util::trim(rest.substr(0, comma));
      if (!part.empty()) names.emplace_back(part);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return names;
  }
  // The bare form keeps only the leading run of name bytes and dots: " pkg.mod  reason" gives
  // "pkg.mod". Nothing after the marker gives no names, which means every import of the line.
  size_t end = 0;
  while (end < rest.size() && (is_name_byte(static_cast<unsigned char>(rest[end])) || rest[end] == '.')) ++end;
  if (end > 0) names.emplace_back(rest.substr(0, end));
  return names;
}

// A comment's text (after '#') holding the marker, as a suppression.
std::optional<Suppression> parse_suppression(std::string_view comment, uint32_t line) {
  // Only the first "norvo:" of the comment is looked at. The 6 skips that marker.
  size_t at = comment.find("norvo:");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = util::trim(comment.substr(at + 6));
  if (!rest.starts_with("allow")) return std::nullopt;
  rest.remove_prefix(5);
  // A name byte right after "allow" makes it another word, so "allowed" is not a marker, while
  // "allow[" and "allow a" are.
  if (!rest.empty() && is_name_byte(static_cast<unsigned char>(rest.front()))) return std::nullopt;  // "allowed"
  return Suppression{line, suppression_names(rest)};
}

// A single forward pass over the text. `stmt_` is the import statement being collected, `from_` is
// a `from` still waiting for its `import`, and `calls_` holds open dynamic-import calls, innermost
// last.
class Locator {
 public:
  explicit Locator(std::string_view text) : t_(text) {}

  LocatedImports run() {
    while (i_ < t_.size()) step();
    // A statement still open at the end of the file is closed there. Brackets or calls left open
    // mean the located pieces cannot be trusted.
    if (stmt_) close_statement(t_.size());
    if (depth_ != 0 || !calls_.empty()) out_.understood = false;
    return std::move(out_);
  }

 private:
  struct Open {
    size_t begin;
    uint32_t line, column;
    // The byte offset where the statement or call begins, with its line and 1-based scalar column.
    int depth;  // for calls: the depth outside the call's parentheses
  };

  uint32_t column_of(size_t pos) const {
    return static_cast<uint32_t>(util::scalar_count(t_.substr(line_start_, pos - line_start_))) + 1;
  }

  void newline(size_t after) {
    ++line_;
    line_start_ = after;
  }

  void end_logical_line(size_t at) {
    if (stmt_) close_statement(at);
    from_.reset();
  }

  void close_statement(size_t end) {
    // The snippet's end line is the line where the statement closes, which is later than its start
    // line for statements joined across lines.
    out_.snippets.push_back({stmt_->begin, end, stmt_->line, stmt_->column, line_});
    stmt_.reset();
  }

  void step() {
    const char c = t_[i_];
    if (c == '#') return comment();
    // A backslash join counts a new physical line but does not end the logical line. CRLF takes
    // three bytes, LF or CR alone takes two.
    if (c == '\\' && i_ + 1 < t_.size() && (t_[i_ + 1] == '\n' || t_[i_ + 1] == '\r')) {
      i_ += (t_[i_ + 1] == '\r' && i_ + 2 < t_.size() && t_[i_ + 2] == '\n') ? 3 : 2;
      return newline(i_);
    }
    if (c == '\n' || c == '\r') {
      // The position before the newline is kept so the snippet does not include it. Inside
      // brackets the line continues, as Python's implicit joining does.
      size_t at = i_;
      i_ += (c == '\r' && i_ + 1 < t_.size() && t_[i_ + 1] == '\n') ? 2 : 1;
      if (depth_ == 0) end_logical_line(at);
      return newline(i_);
    }
    // A string prefix such as b or rb is read as a name first, and then its quote starts the
    // literal. This is why any prefix works.
    if (c == '"' || c == '\'') return string_literal();
    if (is_name_byte(static_cast<unsigned char>(c))) return name();
    // The advance happens before the switch, so when a call closes, `i_` already lies past its ')'
    // and the snippet includes it.
    ++i_;
    switch (c) {
      case '(': case '[': case '{': ++depth_; break;
      case ')': case ']': case '}':
        if (depth_ == 0) {
          out_.understood = false;
        } else {
          --depth_;
          // A call closes when the depth falls back to the one recorded outside its parentheses.
          // For `__import__("a")` at top level, 0 becomes 1 at '(' and returns to 0 at ')'.
          if (!calls_.empty() && calls_.back().depth == depth_) {
            const Open call = calls_.back();
            calls_.pop_back();
            out_.snippets.push_back({call.begin, i_, call.line, call.column, line_});
          }
        }
        break;
      // The snippet ends at the ';' itself, so the semicolon is excluded.
      case ';': if (depth_ == 0) end_logical_line(i_ - 1); break;
      // A top-level colon drops a pending `from`, so it cannot pair with an `import` that follows
      // the colon.
      case ':': if (depth_ == 0) from_.reset(); break;
      default: break;
    }
  }

  void comment() {
    size_t end = t_.find_first_of("\r\n", i_);
    if (end == std::string_view::npos) end = t_.size();
    // `i_` stops at the line break so that step() handles the newline and its logical-line end.
    if (auto s = parse_suppression(t_.substr(i_ + 1, end - i_ - 1), line_)) out_.suppressions.push_back(std::move(*s));
    i_ = end;
  }

  void string_literal() {
    const char q = t_[i_];
    const bool triple = i_ + 2 < t_.size() && t_[i_ + 1] == q && t_[i_ + 2] == q;
    i_ += triple ? 3 : 1;
    while (i_ < t_.size()) {
      const char c = t_[i_];
      if (c == '\\') {
        if (i_ + 1 < t_.size() && (t_[i_ + 1] == '\n' || t_[i_ + 1] == '\r')) {
          i_ += (t_[i_ + 1] == '\r' && i_ + 2 < t_.size() && t_[i_ + 2] == '\n') ? 3 : 2;
          newline(i_);
        } else {
          // Any other escaped character is skipped along with the backslash, including an escaped
          // quote.
          i_ += 2;
        }
        continue;
      }
      if (c == '\n' || c == '\r') {
        if (!triple) {  // unterminated single-quoted string: Python refuses the file
          out_.understood = false;
          return;
        }
        i_ += (c == '\r' && i_ + 1 < t_.size() && t_[i_ + 1] == '\n') ? 2 : 1;
        newline(i_);
        continue;
      }
      // A triple-quoted literal closes only on three matching quotes. One or two quotes inside it
      // are content.
      if (c == q && (!triple || (i_ + 2 < t_.size() && t_[i_ + 1] == q && t_[i_ + 2] == q))) {
        i_ += triple ? 3 : 1;
        return;
      }
      ++i_;
    }
    out_.understood = false;  // unterminated at the end of the file
  }

  void name() {
    const size_t begin = i_;
    while (i_ < t_.size() && is_name_byte(static_cast<unsigned char>(t_[i_]))) ++i_;
    const std::string_view word = t_.substr(begin, i_ - begin);
    if (word == "import" && !stmt_) {
      // In `from a import b` the statement starts at `from`. An `import` at any bracket depth
      // opens a statement, but `from` counts only at depth 0.
      if (from_) stmt_ = from_;
      else stmt_ = Open{begin, line_, column_of(begin), depth_};
    } else if (word == "from" && !stmt_ && depth_ == 0) {
      from_ = Open{begin, line_, column_of(begin), depth_};
    } else if (word == "__import__" || word == "import_module") {
      size_t j = i_;
      while (j < t_.size() && (t_[j] == ' ' || t_[j] == '\t' || t_[j] == '\f')) ++j;
      // Only a call counts, meaning the name followed on the same line by '(' after spaces, tabs
      // or form feeds. At most 64 calls are tracked at once.
      if (j < t_.size() && t_[j] == '(' && calls_.size() < 64) calls_.push_back({begin, line_, column_of(begin), depth_});
    }
  }

  std::string_view t_;
  size_t i_ = 0;
  size_t line_start_ = 0;
  uint32_t line_ = 1;
  int depth_ = 0;
  std::optional<Open> stmt_, from_;
  std::vector<Open> calls_;
  LocatedImports out_;
};

void scan_import_line(std::string_view rest, uint32_t line, std::vector<ImportRecord>& out) {
  rest = util::trim(rest);
  while (true) {
    size_t comma = rest.find(',');
    std::string_view part = util::trim(rest.substr(0, comma));
    // Aliases are dropped and each comma part becomes its own record: "a.b as c, d" gives "a.b"
    // and "d".
    if (size_t as = part.find(" as "); as != std::string_view::npos) part = util::trim(part.substr(0, as));
    if (!part.empty()) out.push_back({std::string(part), line, 1, line, ImportKind::Import});
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
}

bool starts_with_word(std::string_view line, std::string_view word) {
  // A space or tab must follow the keyword, so "importlib" and a bare "import" are not statements.
  return line.size() > word.size() && line.starts_with(word) && (line[word.size()] == ' ' || line[word.size()] == '\t');
}

bool suppresses(const Suppression& s, const ImportRecord& r) {
  // An end line of 0 means the statement's own line, so the range then covers one line.
  const uint32_t last = std::max(r.line, r.end_line);
  if (s.line < r.line || s.line > last) return false;
  if (s.names.empty()) return true;
  // A name matches the module itself or its dotted submodules: "a" covers "a.b" but not "ab".
  for (const auto& n : s.names)
    if (r.module == n || (r.module.starts_with(n) && r.module.size() > n.size() && r.module[n.size()] == '.'))
      return true;
  return false;
}

}  // namespace

LocatedImports locate_imports(std::string_view text) { return Locator(text).run(); }

std::string snippet_source(std::string_view text, const std::vector<ImportSnippet>& snippets,
                           std::vector<uint32_t>& first_lines) {
  std::string out;
  uint32_t line = 1;
  first_lines.clear();
  first_lines.reserve(snippets.size());
  for (const auto& s : snippets) {
    std::string_view piece = text.substr(s.begin, s.end - s.begin);
    first_lines.push_back(line);
    out.append(piece);
    out.push_back('\n');
    for (size_t k = 0; k < piece.size(); ++k)
      if (piece[k] == '\n' || (piece[k] == '\r' && (k + 1 == piece.size() || piece[k + 1] != '\n'))) ++line;
    ++line;
  }
  return out;
}

std::vector<ImportRecord> scan_imports(std::string_view text) {
  std::vector<ImportRecord> out;
  uint32_t number = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = util::trim(line);
    if (line.empty() || line.front() == '#' || line.front() == '"' || line.front() == '\'') continue;
    if (starts_with_word(line, "import")) {
      // Offset 7 skips "import" and the blank that starts_with_word required.
      scan_import_line(line.substr(7), number, out);
    } else if (starts_with_word(line, "from")) {
      std::string_view rest = util::trim(line.substr(5));
      // The module runs up to " import ", so "from . import x" yields the module ".". Without that
      // keyword on the same line the line gives no record.
      size_t kw = rest.find(" import ");
      if (kw != std::string_view::npos)
        out.push_back({std::string(util::trim(rest.substr(0, kw))), number, 1, number, ImportKind::From});
    }
  }
  return out;
}

std::vector<Suppression> scan_suppressions(std::string_view text) {
  std::vector<Suppression> out;
  uint32_t number = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++number;
    // The first '#' on the line is used even when it sits inside a string, because this scan does
    // not track literals.
    size_t hash = line.find('#');
    if (hash == std::string_view::npos) continue;
    if (auto s = parse_suppression(line.substr(hash + 1), number)) out.push_back(std::move(*s));
  }
  return out;
}

Result<std::string> read_source(std::string_view file_path) {
  // The caller names this file: a pipe or device is read (bounded) as asked.
  auto text = util::read_utf8_file(file_path, kMaxSourceBytes, /*regular_only=*/false);
  if (!text) return fail(AtlasError::source_read(text.error().message));
  return std::move(*text);
}

FileAnalysis classify_imports(const ImportValidator& validator, std::string_view file_path,
                              std::vector<ImportRecord> records, const std::vector<Suppression>& suppressions,
                              const LocalNames* local) {
  FileAnalysis report;
  std::vector<bool> used(suppressions.size(), false);
  bool module_blocked = false;  // the module of the current from-import
  for (auto& rec : records) {
    if (rec.kind != ImportKind::Member) ++report.imports_found;
    ValidationResult r = validator.classify(rec.module, local);
    // This relies on each From record coming before its Member records, which inherit the module's
    // blocked state.
    if (rec.kind == ImportKind::From) module_blocked = std::holds_alternative<Blocked>(r);
    // A member is reported only when it is blocked on its own account: its
    // module decides everything else and is reported already.
    if (rec.kind == ImportKind::Member && (module_blocked || !std::holds_alternative<Blocked>(r))) continue;
    // Allowed records are counted in imports_found but are never reported.
    if (is_allowed(r)) continue;
    bool quiet = false;
    for (size_t k = 0; k < suppressions.size(); ++k)
      if (suppresses(suppressions[k], rec)) quiet = used[k] = true;
    (quiet ? report.suppressed : report.violations).push_back({std::move(rec), std::move(r)});
  }
  for (size_t k = 0; k < suppressions.size(); ++k)
    if (!used[k]) report.unused_suppressions.push_back(suppressions[k]);
  NLOG_INFO(kLogTarget, "File analyzed", {"file", file_path}, {"violations", report.violations.size()});
  return report;
}

}  // namespace norvo::firewall
