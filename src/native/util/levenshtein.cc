// Two-row Levenshtein over decoded scalar values.
#include "util/levenshtein.h"

#include <algorithm>
#include <vector>

namespace norvo::util {

namespace {

template <class Char>
size_t distance_impl(std::basic_string_view<Char> a, std::basic_string_view<Char> b);

bool is_ascii(std::string_view s);

}  // namespace

// Invalid input yields U+FFFD and consumes one byte, so decoding always
// terminates.
char32_t next_scalar(std::string_view s, size_t& i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  size_t need;
  char32_t cp;
  // The bounds lo..hi apply only to the first continuation byte. For example, E0 needs A0..BF
  // next, which refuses overlong three-byte forms, and ED needs 80..9F, which refuses the
  // surrogates.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) need = 1, cp = c & 0x1F;
  else if (c == 0xE0) need = 2, cp = c & 0x0F, lo = 0xA0;
  else if (c >= 0xE1 && c <= 0xEC) need = 2, cp = c & 0x0F;
  else if (c == 0xED) need = 2, cp = c & 0x0F, hi = 0x9F;
  else if (c >= 0xEE && c <= 0xEF) need = 2, cp = c & 0x0F;
  else if (c == 0xF0) need = 3, cp = c & 0x07, lo = 0x90;
  else if (c >= 0xF1 && c <= 0xF3) need = 3, cp = c & 0x07;
  else if (c == 0xF4) need = 3, cp = c & 0x07, hi = 0x8F;
  else {
    ++i;
    return U'\uFFFD';
  }
  // The sequence needs bytes i+1..i+need, so it is cut off once i + need reaches the end. Only the
  // lead byte is consumed, and the bytes after it are decoded again on the next call.
  if (i + need >= s.size()) {  // truncated sequence
    ++i;
    return U'\uFFFD';
  }
  for (size_t k = 1; k <= need; ++k) {
    unsigned char d = b(i + k);
    // A bad continuation byte also consumes only the lead byte, so E2 41 yields U+FFFD and then
    // 'A'.
    if (d < (k == 1 ? lo : 0x80) || d > (k == 1 ? hi : 0xBF)) {
      ++i;
      return U'\uFFFD';
    }
    // Each continuation byte adds six bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    cp = (cp << 6) | (d & 0x3F);
  }
  i += need + 1;
  return cp;
}

namespace {

template <class Char>
size_t distance_impl(std::basic_string_view<Char> a, std::basic_string_view<Char> b) {
  if (a.size() < b.size()) std::swap(a, b);  // b is the shorter: rows of b.size() + 1
  if (b.empty()) return a.size();
  // Common prefix and suffix do not change the distance.
  while (!b.empty() && a.front() == b.front()) a.remove_prefix(1), b.remove_prefix(1);
  while (!b.empty() && a.back() == b.back()) a.remove_suffix(1), b.remove_suffix(1);
  // Only a text that differs at both ends reaches the table; "abc" against "ab" empties b in the
  // prefix loop and returns 1.
  if (b.empty()) return a.size();

  // While the shorter text has at most 64 units, both rows live on the stack; a longer one takes a
  // single heap block split into two halves.
  constexpr size_t kStack = 64;
  size_t stack_rows[2 * (kStack + 1)];
  std::vector<size_t> heap_rows;
  size_t* prev = stack_rows;
  if (b.size() > kStack) {
    heap_rows.resize(2 * (b.size() + 1));
    prev = heap_rows.data();
  }
  size_t* cur = prev + b.size() + 1;
  // Row 0: matching the first j units of b against an empty prefix of a costs j.
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 0; i < a.size(); ++i) {
    cur[0] = i + 1;
    const Char ca = a[i];
    for (size_t j = 0; j < b.size(); ++j) {
      // Each cell is the cheapest of substituting (diagonal), deleting a[i] (above) and inserting
      // b[j] (left); "sitting" against "kitten" ends at 3.
      size_t sub = prev[j] + (ca == b[j] ? 0 : 1);
      size_t del = prev[j + 1] + 1;
      size_t ins = cur[j] + 1;
      cur[j + 1] = std::min({sub, del, ins});
    }
    std::swap(prev, cur);
  }
  // The final swap leaves the last computed row in prev.
  return prev[b.size()];
}

bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

}  // namespace

std::u32string utf8_scalars(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) out.push_back(next_scalar(text, i));
  return out;
}

size_t scalar_count(std::string_view text) {
  size_t n = 0, i = 0;
  while (i < text.size()) {
    next_scalar(text, i);
    ++n;
  }
  return n;
}

size_t levenshtein(std::u32string_view a, std::u32string_view b) { return distance_impl(a, b); }

size_t levenshtein_within(std::u32string_view a, std::u32string_view b, size_t limit) {
  if (a.size() < b.size()) std::swap(a, b);
  // The length difference alone is a lower bound on the distance, so lengths 10 and 3 with limit 5
  // answer 6 at once.
  if (a.size() - b.size() > limit) return limit + 1;
  while (!b.empty() && a.front() == b.front()) a.remove_prefix(1), b.remove_prefix(1);
  while (!b.empty() && a.back() == b.back()) a.remove_suffix(1), b.remove_suffix(1);
  if (b.empty()) return a.size() <= limit ? a.size() : limit + 1;
  // Row i covers columns j in [i - limit, i + limit]; cells outside the band
  // are at least limit + 1 and are treated as exactly that.
  const size_t cap = limit + 1;
  std::vector<size_t> prev(b.size() + 1, cap), cur(b.size() + 1, cap);
  // Cells of row 0 beyond the limit stay at cap.
  for (size_t j = 0; j <= std::min(b.size(), limit); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    const size_t lo = i > limit ? i - limit : 0;
    const size_t hi = std::min(b.size(), i + limit);
    std::fill(cur.begin(), cur.end(), cap);
    // Column 0 lies inside the band only while i <= limit.
    if (lo == 0) cur[0] = std::min(i, cap);
    size_t row_min = cur[0];
    for (size_t j = std::max<size_t>(lo, 1); j <= hi; ++j) {
      size_t v = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      // Clamping to cap makes out-of-band cells and true values over the limit equal, so an
      // exceeded limit always yields exactly limit + 1.
      v = std::min({v, prev[j] + 1, cur[j - 1] + 1, cap});
      cur[j] = v;
      row_min = std::min(row_min, v);
    }
    // Every cell of the next row comes from this row or from its left neighbour, so none can fall
    // below row_min; once the whole row is at cap, the answer is cap.
    if (row_min >= cap) return cap;
    std::swap(prev, cur);
  }
  return std::min(prev[b.size()], cap);
}

bool is_adjacent_swap(std::u32string_view a, std::u32string_view b) {
  if (a.size() != b.size() || a.size() < 2) return false;
  size_t i = 0;
  while (i < a.size() && a[i] == b[i]) ++i;
  // i is the first difference. The two units there must be crossed and must differ from each
  // other, and the rest must match: "abcd" and "acbd" give i = 1 and true.
  if (i + 1 >= a.size() || a[i] != b[i + 1] || a[i + 1] != b[i] || a[i] == a[i + 1]) return false;
  return a.substr(i + 2) == b.substr(i + 2);
}

size_t levenshtein(std::string_view a, std::string_view b) {
  // In ASCII each byte is one scalar value, so the bytes are compared directly and decoding is
  // skipped.
  if (is_ascii(a) && is_ascii(b)) return distance_impl(a, b);
  std::u32string ua = utf8_scalars(a), ub = utf8_scalars(b);
  return distance_impl(std::u32string_view(ua), std::u32string_view(ub));
}

}  // namespace norvo::util
