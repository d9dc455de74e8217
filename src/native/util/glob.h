// Shell-style glob patterns over text: `*` and `**` match any run of
// characters (path separators included), `?` one character, `[...]` a class
// with ranges and a leading `!` for negation. A pattern matches only the whole
// text, case-sensitively, character by character (Unicode scalar values).
// Used by the ignore filter, the security policy and the span tools.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "util/glob_rows.h"

namespace norvo::util {

// Why a pattern does not compile: the message of an AtlasError of kind
// PatternSyntax ("Pattern syntax error near position {pos}: {message}").
inline constexpr const char* kGlobErrWildcards = "wildcards are either regular `*` or recursive `**`";
inline constexpr const char* kGlobErrRecursive = "recursive wildcards must form a single path component";
inline constexpr const char* kGlobErrRange = "invalid range pattern";

class Glob {
 public:
  // Compiles `pattern` (UTF-8; invalid bytes are taken as U+FFFD). Fails on
  // three or more `*` in a row, a `**` that is not a whole path component,
  // and a bracket class without its closing `]` (PatternSyntax errors).
  static Result<Glob> compile(std::string_view pattern);

  // True when the whole of `text` (UTF-8) matches.
  bool matches(std::string_view text) const;
  // The same for a text prepared once (`prepare`) for many patterns.
  static void prepare(std::string_view text, GlobText& out);
  bool matches(const GlobText& text) const;

  const std::string& pattern() const { return pattern_; }

  // Literal text (UTF-8) that every matching text starts or ends with: the
  // plain characters before the first and after the last wildcard or class.
  // For a pattern without wildcards both are the whole pattern.
  std::string literal_prefix() const;
  std::string literal_suffix() const;
  std::string longest_literal() const;  // the longest run of plain characters
  bool is_literal() const { return literal_; }
  size_t size() const { return tokens_.size(); }  // a measure of the cost of one match

  struct ClassItem {
    char32_t lo, hi;  // a single character has lo == hi
  };
  struct Token {
    enum Kind : unsigned char { Char, AnyChar, AnySequence, AnyRecursive, Within, Except } kind;
    char32_t ch = 0;  // Char
    size_t cls = 0;   // Within / Except: index into classes_
  };

 private:
  Status compile_stars(const std::u32string& chars, size_t& i);
  bool compile_class(const std::u32string& chars, size_t& i);

  std::string pattern_;
  bool literal_ = false;
  std::vector<Token> tokens_;
  std::vector<std::vector<ClassItem>> classes_;
};

// Decodes UTF-8 into scalar values; each maximal invalid subpart becomes U+FFFD.
std::u32string decode_utf8(std::string_view s);

}  // namespace norvo::util
