// File import analysis: finding the imports of one Python source file and
// classifying each.
//
// Imports are read in three ways, best first:
//   1. A tokenizer-level locator (strings, comments, brackets, line joins as
//      Python tokenizes them) finds every import statement at any depth and
//      every call of `__import__` / `import_module`; the host parser (in the
//      bindings) then reads just those statements. This is the usual road:
//      the host decides what each statement means, without building the
//      tree of the whole file.
//   2. When the locator does not understand the text, or the host refuses a
//      located statement, the host parses the whole file.
//   3. Only when the file does not parse at all: the line scanner below.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "firewall/validator.h"

namespace norvo::firewall {

enum class ImportKind : uint8_t {
  Import,   // import a.b
  From,     // the module of from a.b import c
  Member,   // a.b.c of from a.b import c: checked, never counted
  Dynamic,  // __import__("a") / importlib.import_module("a")
};

struct ImportRecord {
  std::string module;  // "a.b" for both `import a.b` and `from a.b import c`
  uint32_t line = 0;   // 1-based physical line of the statement's start
  uint32_t column = 1;     // 1-based, in scalar values
  uint32_t end_line = 0;   // last line of the statement (0: same as line)
  ImportKind kind = ImportKind::Import;
};

// The line scanner: every `import` / `from` line, in order. Used for files
// that do not parse.
std::vector<ImportRecord> scan_imports(std::string_view text);

// One located piece of source for the host parser: an import statement or a
// dynamic-import call, as the byte range [begin, end) of the file.
struct ImportSnippet {
  size_t begin = 0, end = 0;
  uint32_t line = 0;    // 1-based line of `begin`
  uint32_t column = 1;  // 1-based column of `begin`, in scalar values
  uint32_t end_line = 0;
};

// `# norvo: allow` (every import of the line) or `# norvo: allow[a, b]` /
// `# norvo: allow a` (only those imports) in a comment.
struct Suppression {
  uint32_t line = 0;
  std::vector<std::string> names;  // empty: any import
};

struct LocatedImports {
  std::vector<ImportSnippet> snippets;
  std::vector<Suppression> suppressions;
  bool understood = true;  // false: unterminated string or unbalanced brackets
};

LocatedImports locate_imports(std::string_view text);

// The located statements as one module for the host parser: each on its own
// line(s) from column 0. `first_lines[i]` is the 1-based line of snippet i in
// that text.
std::string snippet_source(std::string_view text, const std::vector<ImportSnippet>& snippets,
                           std::vector<uint32_t>& first_lines);

// Finds the suppression comments of text the locator did not understand
// (a line-based look for the marker after a '#').
std::vector<Suppression> scan_suppressions(std::string_view text);

struct Violation {
  ImportRecord record;
  ValidationResult result;  // never Allowed
};

struct FileAnalysis {
  size_t imports_found = 0;
  std::vector<Violation> violations;
  std::vector<Violation> suppressed;          // matched by a `# norvo: allow`
  std::vector<Suppression> unused_suppressions;  // matched nothing
};

// Reads `file_path` (used as given: relative to the current directory) as
// UTF-8 within the source size bound. The error is SourceRead, whose text is
// "Failed to parse file: Cannot read file: " + reason.
Result<std::string> read_source(std::string_view file_path);

// Classifies the records of one file (`local`: FileLocalNames of it),
// applies the suppressions and logs "File analyzed".
FileAnalysis classify_imports(const ImportValidator& validator, std::string_view file_path,
                              std::vector<ImportRecord> records, const std::vector<Suppression>& suppressions,
                              const LocalNames* local);

}  // namespace norvo::firewall
