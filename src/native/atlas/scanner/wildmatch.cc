// Compilation follows git's wildmatch byte for byte (which "**" cross
// directories, how a class is read), so the answers are git's; matching runs
// bit rows over the text positions from the end of the pattern backwards
// instead of git's recursion, which a pattern of many "**/" drives into
// exponential time and a stack overflow.
#include "atlas/scanner/wildmatch.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace norvo::atlas::scanner {

namespace {

// Character classes of the C locale, ASCII only (as git's own ctype).
bool in_named_class(std::string_view name, unsigned char c, bool& known) {
  known = true;
  bool ascii = c < 0x80;
  if (name == "alnum") return ascii && (isalnum(c) != 0);
  if (name == "alpha") return ascii && (isalpha(c) != 0);
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return ascii && (iscntrl(c) != 0);
  if (name == "digit") return c >= '0' && c <= '9';
  if (name == "graph") return c > 0x20 && c < 0x7f;
  if (name == "lower") return c >= 'a' && c <= 'z';
  if (name == "print") return c >= 0x20 && c < 0x7f;
  if (name == "punct") return ascii && (ispunct(c) != 0);
  if (name == "space") return c == ' ' || c == '\t' || c == '\n' || c == '\r';
  if (name == "upper") return c >= 'A' && c <= 'Z';
  if (name == "xdigit") return ascii && (isxdigit(c) != 0);
  known = false;
  return false;
}

bool add_named_class(std::string_view name, std::bitset<256>& set) {
  bool known = false;
  for (unsigned c = 1; c < 256; ++c) {
    if (in_named_class(name, static_cast<unsigned char>(c), known)) set.set(c);
    if (!known) return false;
  }
  return true;
}

}  // namespace

void WildPattern::push(Token t) {
  if (!tokens_.empty() && tokens_.back().kind == Kind::Dirs) {
    // "**/**/" is "**/", and "**/**" at the end is "**".
    if (t.kind == Kind::Dirs) return;
    if (t.kind == Kind::StarAll) {
      tokens_.back() = t;
      return;
    }
  }
  if (t.kind == Kind::Byte || t.kind == Kind::AnyByte || t.kind == Kind::Class) ++min_len_;
  tokens_.push_back(t);
}

// A run of "*" at p[i]. "**" crosses directories only as a whole path
// component: at the start of the pattern or after "/", and at its end or
// before "/" (also an escaped one); anywhere else it is a plain "*".
// Returns the index after the run (and after the "/" of "**/").
size_t WildPattern::compile_stars(std::string_view p, size_t i) {
  const size_t n = p.size();
  size_t q = i;
  while (q < n && p[q] == '*') ++q;
  bool component_start = i == 0 || p[i - 1] == '/';
  bool component_end = q == n || p[q] == '/' || (p[q] == '\\' && q + 1 < n && p[q + 1] == '/');
  if (q - i >= 2 && component_start && component_end) {
    if (q < n && p[q] == '/') {
      push({Kind::Dirs});
      return q + 1;
    }
    push({Kind::StarAll});
    return q;
  }
  push({Kind::Star});
  return q;
}

// A bracket class at p[i] == '['; on success `i` is moved past its "]".
// Read exactly as git reads it: "]" first is a member, "-" makes a range only
// between two members, "\" escapes, "[:name:]" names a class.
bool WildPattern::compile_class(std::string_view p, size_t& i) {
  auto at = [&](size_t k) -> unsigned char { return k < p.size() ? static_cast<unsigned char>(p[k]) : 0; };
  std::bitset<256> set;
  size_t k = i;
  unsigned char ch = at(++k);
  if (ch == '^') ch = '!';
  const bool negated = ch == '!';
  if (negated) ch = at(++k);
  unsigned char prev = 0;
  do {
    if (ch == 0) return false;
    if (ch == '\\') {
      ch = at(++k);
      if (ch == 0) return false;
      set.set(ch);
    } else if (ch == '-' && prev && at(k + 1) && at(k + 1) != ']') {
      ch = at(++k);
      if (ch == '\\') {
        ch = at(++k);
        if (ch == 0) return false;
      }
      for (unsigned c = prev; c <= ch; ++c) set.set(c);
      ch = 0;  // a range cannot start another range
    } else if (ch == '[' && at(k + 1) == ':') {
      size_t s = k + 2;
      k = s;
      while ((ch = at(k)) != 0 && ch != ']') ++k;
      if (ch == 0) return false;
      if (k == s || at(k - 1) != ':') {
        // Not "[:name:]": the "[" is an ordinary member.
        k = s - 2;
        ch = '[';
        set.set('[');
        continue;
      }
      if (!add_named_class(p.substr(s, k - 1 - s), set)) return false;
      ch = 0;
    } else {
      set.set(ch);
    }
  } while (prev = ch, (ch = at(++k)) != ']');
  if (negated) set.flip();
  set.reset('/');
  set.reset(0);
  classes_.push_back(set);
  tokens_.push_back({Kind::Class, 0, static_cast<uint32_t>(classes_.size() - 1)});
  ++min_len_;
  i = k + 1;
  return true;
}

WildPattern WildPattern::compile(std::string_view p) {
  // git patterns are C strings.
  if (size_t nul = p.find('\0'); nul != std::string_view::npos) p = p.substr(0, nul);
  WildPattern w;
  size_t i = 0;
  while (i < p.size()) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    bool ok = true;
    if (c == '\\') {
      // The escaped byte is literal; a lone trailing "\" matches nothing.
      ok = i + 1 < p.size();
      if (ok) w.push({Kind::Byte, static_cast<unsigned char>(p[i + 1])});
      i += 2;
    } else if (c == '?') {
      w.push({Kind::AnyByte});
      ++i;
    } else if (c == '*') {
      i = w.compile_stars(p, i);
    } else if (c == '[') {
      ok = w.compile_class(p, i);
    } else {
      w.push({Kind::Byte, c});
      ++i;
    }
    if (!ok) {
      w.tokens_.assign(1, Token{Kind::Never});
      w.classes_.clear();
      return w;
    }
  }
  return w;
}

std::string WildPattern::literal_prefix() const {
  std::string out;
  for (size_t k = 0; k < tokens_.size() && tokens_[k].kind == Kind::Byte; ++k) out.push_back(static_cast<char>(tokens_[k].byte));
  return out;
}

std::string WildPattern::literal_suffix() const {
  size_t k = tokens_.size();
  while (k > 0 && tokens_[k - 1].kind == Kind::Byte) --k;
  std::string out;
  for (; k < tokens_.size(); ++k) out.push_back(static_cast<char>(tokens_[k].byte));
  return out;
}

std::string WildPattern::longest_literal() const {
  std::string best, run;
  for (const Token& t : tokens_) {
    if (t.kind == Kind::Byte) {
      run.push_back(static_cast<char>(t.byte));
      if (run.size() > best.size()) best = run;
    } else {
      run.clear();
    }
  }
  return best;
}

bool WildPattern::is_literal() const {
  return std::all_of(tokens_.begin(), tokens_.end(), [](const Token& t) { return t.kind == Kind::Byte; });
}

bool WildPattern::matches(std::string_view text) const {
  thread_local util::GlobText prepared;
  prepared.assign_bytes(text);
  return matches(prepared, 0);
}

bool WildPattern::matches(const util::GlobText& text, size_t from) const {
  const size_t n = text.size();
  if (from > n || n - from < min_len_) return false;
  return text.match(tokens_.size(), from, [&](size_t k, const uint64_t* next, uint64_t* cur, uint64_t* mask) {
    const Token& t = tokens_[k];
    switch (t.kind) {
      case Kind::Star: text.run_within_component(next, cur); break;
      case Kind::StarAll: text.any_run(next, cur); break;
      case Kind::Dirs: text.dirs(next, cur, false); break;
      case Kind::Byte: {
        const uint64_t* m = text.unit(t.byte);
        if (!m) return false;
        text.step(next, m, cur);
        break;
      }
      case Kind::AnyByte: text.step(next, text.non_slash(), cur); break;
      case Kind::Class: {
        const std::bitset<256>& set = classes_[t.cls];
        text.units_where([&](char32_t c) { return set.test(c); }, mask);
        text.step(next, mask, cur);
        break;
      }
      case Kind::Never: return false;
    }
    return true;
  });
}

}  // namespace norvo::atlas::scanner
