// git's wildmatch with WM_PATHNAME, compiled once per pattern and matched
// without backtracking: "*", "?" and classes never match "/"; "**" between
// slashes (or at either end of the pattern) matches across directories, and
// "**/" may also match no directory at all; classes support ranges, "!" or
// "^" negation, "\" escapes and [:name:]. Patterns and texts are bytes.
//
// Matching costs O(tokens x text / 64) word operations (bit rows, see
// util/glob_rows.h) and O(text) memory whatever the pattern, so ignore files
// written to hurt cannot blow up the stack or the clock. Runs of "**/"
// collapse into one token.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/glob_rows.h"

namespace norvo::atlas::scanner {

class WildPattern {
 public:
  // Never fails: a malformed pattern (an unclosed class, an unknown
  // [:name:], a trailing "\") compiles to one that matches nothing.
  static WildPattern compile(std::string_view pattern);

  bool matches(std::string_view text) const;
  // Whether text[from..] matches, with `text` prepared once for many
  // patterns.
  bool matches(const util::GlobText& text, size_t from) const;

  // Tokens after collapsing; a measure of the cost of one match.
  size_t size() const { return tokens_.size(); }

  // Bytes every matching text starts with, ends with, and contains (the
  // longest run of literal bytes); a pattern that matches nothing has none.
  std::string literal_prefix() const;
  std::string literal_suffix() const;
  std::string longest_literal() const;
  bool is_literal() const;
  bool matches_nothing() const { return !tokens_.empty() && tokens_[0].kind == Kind::Never; }

 private:
  enum class Kind : uint8_t {
    Byte,     // exactly `byte`
    AnyByte,  // "?": one byte other than "/"
    Class,    // one byte of classes_[cls] ("/" never is)
    Star,     // "*": any run without "/"
    StarAll,  // "**" at the end or before an escaped "/": any run
    Dirs,     // "**/": nothing, or any run ending in "/"
    Never,    // from a malformed pattern: no text matches
  };
  struct Token {
    Kind kind;
    unsigned char byte = 0;
    uint32_t cls = 0;
  };

  void push(Token t);
  bool compile_class(std::string_view p, size_t& i);
  size_t compile_stars(std::string_view p, size_t i);

  std::vector<Token> tokens_;
  std::vector<std::bitset<256>> classes_;
  size_t min_len_ = 0;  // bytes any matching text has at least
};

}  // namespace norvo::atlas::scanner
