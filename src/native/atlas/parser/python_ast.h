// PythonAstParser: parses Python files with the host interpreter's own `ast`
// module and extracts definitions, import records and call sites.
//
// One parser serves one run (a scan, an analysis) and is used by one thread at
// a time. It takes the interpreter lock only when the calling thread does not
// hold it already, and releases every Python reference it fetched before a
// call returns, on success and on every error path. A parser must be
// destroyed while the interpreter is alive (it drops its references to the
// ast classes then); after finalisation it leaks them instead.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "atlas/parser/definitions.h"
#include "atlas/edges.h"
#include "core/result.h"

namespace norvo::atlas::parser {

class AstContext;

struct ParseResult {
  std::string content_hash;  // SHA-256 of the file's bytes, 64 lower-case hex digits
  std::vector<Definition> definitions;
  std::vector<ImportRecord> imports;
  std::vector<CallSite> calls;
  FastapiFacts fastapi;  // FastAPI wiring facts for the project model
  uint64_t line_count = 0;
  bool from_cache = false;  // answered from the cache: the three lists are empty
};

class PythonAstParser {
 public:
  // Imports the host's `ast` module (taking the lock if needed). Fails with
  // ParseFailed, empty path, "Failed to import Python ast module: " + the
  // Python exception text.
  [[nodiscard]] static Result<PythonAstParser> create();

  PythonAstParser(PythonAstParser&&) noexcept;
  PythonAstParser& operator=(PythonAstParser&&) noexcept;
  ~PythonAstParser();

  // Reads `path` (UTF-8, or the encoding its PEP 263 coding cookie names),
  // hashes it, and either answers from the cache (same path, same hash:
  // empty lists, from_cache) or parses it with ast.parse and walks the tree.
  // Errors: ParseFailed for unreadable or non-UTF-8 files without a cookie
  // and for fatal node reads (the latter with an empty path), SyntaxError
  // when ast.parse raised. A failed parse leaves the cache as it was.
  // When the host raised KeyboardInterrupt or SystemExit (any exception that
  // is not an Exception) while parsing, that exception stays set for the
  // caller and the error is the interruption error (is_interruption).
  [[nodiscard]] Result<ParseResult> parse_file(const std::filesystem::path& path);

  // parse_file for the bytes `source` already read from `path`; a non-empty
  // `content_hash` is their SHA-256 hex, already computed by the caller.
  [[nodiscard]] Result<ParseResult> parse_source(const std::filesystem::path& path, std::string source,
                                                 std::string content_hash = {});

  // The tree of `source`, for a caller that keeps its own record of the
  // contents: they are neither hashed, nor counted, nor looked up in or added
  // to the cache (content_hash stays empty, line_count 0).
  [[nodiscard]] Result<ParseResult> parse_text(const std::filesystem::path& path, std::string_view source);

 private:
  struct PathHash {
    size_t operator()(const std::filesystem::path& p) const { return std::filesystem::hash_value(p); }
  };
  struct ContextDeleter {
    void operator()(AstContext* cx) const;
  };

  PythonAstParser() = default;
  // Parses and walks `source`; `owned`, when given, holds it and is dropped
  // as soon as the host has its tree.
  Status build(const std::filesystem::path& path, std::string_view source, bool as_bytes, ParseResult& result,
               std::optional<std::string>* owned);

  std::unique_ptr<AstContext, ContextDeleter> cx_;
  // Path (compared component-wise) -> content hash of its last successful parse.
  std::unordered_map<std::filesystem::path, std::string, PathHash> cache_;
};

// The whole regular file at `path`; ParseFailed "Failed to read file: ..."
// (the path as text) when it cannot be read.
[[nodiscard]] Result<std::string> read_source_file(const std::filesystem::path& path);

// Stops for a pending interrupt (core/interrupt.h): the interrupted error
// when the user asked to stop, otherwise success. The boundary raises the
// exception the handler raised instead of any result.
[[nodiscard]] Status check_interrupts();

// The error a scan stops with for an interrupt, and its test.
AtlasError interruption_error();
bool is_interruption(const AtlasError& e);

// Lines of a text: split at '\n'; a last line without '\n' counts, the empty
// rest after a final '\n' does not ("" -> 0, "a\n" -> 1, "a\n\nb" -> 3).
uint64_t count_lines(std::string_view text);

// The line of a syntax-error text: the digits right after the first "line "
// that is followed by a digit; 0 when there is none or the number overflows.
uint64_t syntax_error_line(std::string_view message);

// SHA-256 of `bytes` as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace norvo::atlas::parser
