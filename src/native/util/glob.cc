// Glob compilation and whole-text matching. Matching runs bit rows over the
// text positions from the end of the pattern backwards, so no pattern can
// make it backtrack exponentially.
#include "util/glob.h"

#include "util/text.h"

namespace norvo::util {

std::u32string decode_utf8(std::string_view bytes) {
  std::string valid = utf8_lossy(bytes);
  std::u32string out;
  out.reserve(valid.size());
  const auto* s = reinterpret_cast<const unsigned char*>(valid.data());
  size_t n = valid.size(), i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      out.push_back(c);
      i += 1;
    } else if (c < 0xE0) {
      out.push_back(char32_t(c & 0x1F) << 6 | (s[i + 1] & 0x3F));
      i += 2;
    } else if (c < 0xF0) {
      out.push_back(char32_t(c & 0x0F) << 12 | char32_t(s[i + 1] & 0x3F) << 6 | (s[i + 2] & 0x3F));
      i += 3;
    } else {
      out.push_back(char32_t(c & 0x07) << 18 | char32_t(s[i + 1] & 0x3F) << 12 | char32_t(s[i + 2] & 0x3F) << 6 |
                    (s[i + 3] & 0x3F));
      i += 4;
    }
  }
  return out;
}

namespace {

// Items of a class body: "a-z" is a range when a character follows the dash,
// anything else is taken one character at a time (so "]" first and a trailing
// "-" are literal).
std::vector<Glob::ClassItem> parse_class(const char32_t* s, size_t len) {
  std::vector<Glob::ClassItem> items;
  size_t i = 0;
  while (i < len) {
    if (i + 3 <= len && s[i + 1] == U'-') {
      items.push_back({s[i], s[i + 2]});
      i += 3;
    } else {
      items.push_back({s[i], s[i]});
      i += 1;
    }
  }
  return items;
}

bool in_class(const std::vector<Glob::ClassItem>& items, char32_t c) {
  for (const auto& it : items) {
    if (c >= it.lo && c <= it.hi) return true;
  }
  return false;
}

}  // namespace

// A run of "*" at chars[i]: "*" any run, "**" a whole path component (at the
// start or after "/", and at the end or before "/", which it swallows).
Status Glob::compile_stars(const std::u32string& chars, size_t& i) {
  const size_t n = chars.size();
  size_t start = i;
  while (i < n && chars[i] == U'*') ++i;
  size_t count = i - start;
  if (count > 2) return fail(AtlasError::pattern_syntax(start + 2, kGlobErrWildcards));
  if (count == 1) {
    tokens_.push_back({Token::AnySequence});
    return {};
  }
  if (start != 0 && chars[start - 1] != U'/') return fail(AtlasError::pattern_syntax(start - 1, kGlobErrRecursive));
  if (i < n) {
    if (chars[i] != U'/') return fail(AtlasError::pattern_syntax(i, kGlobErrRecursive));
    ++i;
  }
  // "**/**/" is "**/": both match any run ending in "/", or nothing.
  if (tokens_.empty() || tokens_.back().kind != Token::AnyRecursive) tokens_.push_back({Token::AnyRecursive});
  return {};
}

// A bracket class at chars[i]; false when it has no closing "]". "[!...]"
// needs at least one character after "!" before the closing bracket is
// looked for, "[...]" one character after "[": so "[]]" and "[!]]" are
// classes holding "]".
bool Glob::compile_class(const std::u32string& chars, size_t& i) {
  const size_t n = chars.size();
  bool negated = i + 4 <= n && chars[i + 1] == U'!';
  if (!negated && !(i + 3 <= n && chars[i + 1] != U'!')) return false;
  size_t body = negated ? i + 2 : i + 1;
  size_t j = body + 1;
  while (j < n && chars[j] != U']') ++j;
  if (j >= n) return false;
  classes_.push_back(parse_class(chars.data() + body, j - body));
  tokens_.push_back({negated ? Token::Except : Token::Within, 0, classes_.size() - 1});
  i = j + 1;
  return true;
}

Result<Glob> Glob::compile(std::string_view pattern) {
  Glob g;
  g.pattern_ = std::string(pattern);
  std::u32string chars = decode_utf8(pattern);
  size_t i = 0;
  while (i < chars.size()) {
    char32_t c = chars[i];
    if (c == U'?') {
      g.tokens_.push_back({Token::AnyChar});
      ++i;
    } else if (c == U'*') {
      NORVO_TRY(g.compile_stars(chars, i));
    } else if (c == U'[') {
      if (!g.compile_class(chars, i)) return fail(AtlasError::pattern_syntax(i, kGlobErrRange));
    } else {
      g.tokens_.push_back({Token::Char, c});
      ++i;
    }
  }
  // A pattern of plain characters is a string comparison (when its text is
  // valid UTF-8, so that comparing bytes is comparing characters).
  g.literal_ = is_utf8(pattern);
  for (const auto& t : g.tokens_) g.literal_ = g.literal_ && t.kind == Token::Char;
  return g;
}

namespace {

std::string encode_utf8(const std::vector<Glob::Token>& tokens, size_t from, size_t to) {
  std::string out;
  for (size_t k = from; k < to; ++k) {
    char32_t c = tokens[k].ch;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

}  // namespace

std::string Glob::literal_prefix() const {
  size_t k = 0;
  while (k < tokens_.size() && tokens_[k].kind == Token::Char) ++k;
  return encode_utf8(tokens_, 0, k);
}

std::string Glob::longest_literal() const {
  size_t best_from = 0, best_len = 0;
  for (size_t k = 0; k < tokens_.size();) {
    if (tokens_[k].kind != Token::Char) {
      ++k;
      continue;
    }
    size_t from = k;
    while (k < tokens_.size() && tokens_[k].kind == Token::Char) ++k;
    if (k - from > best_len) best_from = from, best_len = k - from;
  }
  return encode_utf8(tokens_, best_from, best_from + best_len);
}

std::string Glob::literal_suffix() const {
  size_t k = tokens_.size();
  while (k > 0 && tokens_[k - 1].kind == Token::Char) --k;
  return encode_utf8(tokens_, k, tokens_.size());
}

namespace {

bool all_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

}  // namespace

void Glob::prepare(std::string_view text, GlobText& out) {
  // ASCII text is matched byte by byte; anything else as scalar values.
  if (all_ascii(text)) {
    out.assign_bytes(text);
    return;
  }
  thread_local std::u32string chars;
  chars = decode_utf8(text);
  out.assign_chars(chars.data(), chars.size(), text);
}

bool Glob::matches(const GlobText& text) const {
  if (literal_) return text.source() == pattern_;
  return text.match(tokens_.size(), 0, [&](size_t k, const uint64_t* next, uint64_t* cur, uint64_t* mask) {
    const Token& t = tokens_[k];
    switch (t.kind) {
      case Token::AnySequence: text.any_run(next, cur); break;
      // Nothing, or a run ending in "/", or (as a last resort) all of the
      // remaining text.
      case Token::AnyRecursive: text.dirs(next, cur, true); break;
      case Token::Char: {
        const uint64_t* m = text.unit(t.ch);
        if (!m) return false;
        text.step(next, m, cur);
        break;
      }
      case Token::AnyChar: text.step(next, text.any(), cur); break;
      case Token::Within:
      case Token::Except: {
        const auto& items = classes_[t.cls];
        const bool within = t.kind == Token::Within;
        text.units_where([&](char32_t c) { return in_class(items, c) == within; }, mask);
        text.step(next, mask, cur);
        break;
      }
    }
    return true;
  });
}

bool Glob::matches(std::string_view text) const {
  if (literal_) return text == pattern_;
  thread_local GlobText prepared;
  prepare(text, prepared);
  return matches(prepared);
}

}  // namespace norvo::util
