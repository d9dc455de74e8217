/*
 * Turns one text into bit rows for the glob matcher: one row per distinct unit marking where it
 * occurs, plus rows of all positions and of non-"/" positions, and the list of "/" positions. Each
 * row has n + 1 bits, where bit n stands for the end of the text. `Glob::matches` hands its
 * callback a row `next` for the tokens after token k and fills `cur`, where bit p means the tokens
 * from k onwards match the text from p to its end. `assign_bytes` or `assign_chars` must run
 * before any other call.
 */
#include "util/glob_rows.h"

#include <algorithm>
#include <bit>

namespace norvo::util {

void GlobText::reset(size_t n) {
  n_ = n;
  // One bit more than the text length, for the end position, rounded up to whole words: 64 units
  // need 2 words.
  words_ = (n + 1 + 63) / 64;
  any_.assign(words_, 0);
  non_slash_.assign(words_, 0);
  distinct_.clear();
  slashes_.clear();
  wide_slots_.clear();
  std::fill(std::begin(byte_slot_), std::end(byte_slot_), int16_t{-1});
}

void GlobText::add(size_t p, char32_t c) {
  uint64_t bit = uint64_t{1} << (p & 63);
  any_[p >> 6] |= bit;
  if (c == U'/') {
    // Positions are added in ascending order, so `slashes_` stays sorted; `dirs` relies on this
    // when it walks it backwards.
    slashes_.push_back(p);
  } else {
    non_slash_[p >> 6] |= bit;
  }
  size_t slot;
  if (c < 256) {
    slot = static_cast<size_t>(byte_slot_[c]);
  } else {
    // Every wide unit was put into `wide_slots_` by `assign_chars` before `add` runs, so this
    // search always finds it.
    auto it = std::lower_bound(wide_slots_.begin(), wide_slots_.end(), std::pair<char32_t, uint32_t>{c, 0});
    slot = it->second;
  }
  masks_[slot * words_ + (p >> 6)] |= bit;
}

void GlobText::assign_bytes(std::string_view text) {
  reset(text.size());
  source_.assign(text);
  for (unsigned char c : text) {
    // Slots are numbered in order of first appearance, so `masks_` holds one row per distinct
    // byte.
    if (byte_slot_[c] < 0) {
      byte_slot_[c] = static_cast<int16_t>(distinct_.size());
      distinct_.push_back(c);
    }
  }
  masks_.assign(distinct_.size() * words_, 0);
  for (size_t p = 0; p < text.size(); ++p) add(p, static_cast<unsigned char>(text[p]));
}

void GlobText::assign_chars(const char32_t* text, size_t n, std::string_view source) {
  reset(n);
  source_.assign(source);
  for (size_t p = 0; p < n; ++p) {
    char32_t c = text[p];
    if (c < 256) {
      if (byte_slot_[c] < 0) {
        byte_slot_[c] = static_cast<int16_t>(distinct_.size());
        distinct_.push_back(c);
      }
    } else {
      wide_slots_.push_back({c, 0});
    }
  }
  std::sort(wide_slots_.begin(), wide_slots_.end());
  // Sorted and deduplicated so that `add` and `unit` can binary-search it; wide slots are numbered
  // after all byte slots.
  wide_slots_.erase(std::unique(wide_slots_.begin(), wide_slots_.end()), wide_slots_.end());
  for (auto& [c, slot] : wide_slots_) {
    slot = static_cast<uint32_t>(distinct_.size());
    distinct_.push_back(c);
  }
  masks_.assign(distinct_.size() * words_, 0);
  for (size_t p = 0; p < n; ++p) add(p, text[p]);
}

const uint64_t* GlobText::unit(char32_t c) const {
  // A null row means the character never occurs, and `matches` then reports no match at once.
  if (c < 256) return byte_slot_[c] < 0 ? nullptr : &masks_[static_cast<size_t>(byte_slot_[c]) * words_];
  auto it = std::lower_bound(wide_slots_.begin(), wide_slots_.end(), std::pair<char32_t, uint32_t>{c, 0});
  if (it == wide_slots_.end() || it->first != c) return nullptr;
  return &masks_[it->second * words_];
}

void GlobText::step(const uint64_t* next, const uint64_t* mask, uint64_t* cur) const {
  // cur[p] = mask[p] && next[p + 1]; the mask has no bit at the end.
  for (size_t w = 0; w < words_; ++w) {
    uint64_t shifted = next[w] >> 1;
    // Bit p + 1 may lie in the next word; its lowest bit becomes bit 63 here.
    if (w + 1 < words_) shifted |= next[w + 1] << 63;
    cur[w] = shifted & mask[w];
  }
}

// Returns the highest set bit in [a, b], scanning down from b's word, or -1 if none is set.
long GlobText::highest_in(const uint64_t* row, size_t a, size_t b) const {
  for (size_t w = b >> 6;; --w) {
    uint64_t v = row[w];
    if (w == (b >> 6) && (b & 63) != 63) v &= (uint64_t{1} << ((b & 63) + 1)) - 1;
    if (w == (a >> 6)) v &= ~uint64_t{0} << (a & 63);
    if (v) return static_cast<long>(w * 64 + 63 - static_cast<size_t>(std::countl_zero(v)));
    if (w == (a >> 6)) return -1;
  }
}

void GlobText::set_range(uint64_t* row, size_t a, size_t b) const {
  for (size_t w = a >> 6; w <= (b >> 6); ++w) {
    uint64_t v = ~uint64_t{0};
    if (w == (a >> 6)) v &= ~uint64_t{0} << (a & 63);
    if (w == (b >> 6) && (b & 63) != 63) v &= (uint64_t{1} << ((b & 63) + 1)) - 1;
    row[w] |= v;
  }
}

void GlobText::any_run(const uint64_t* next, uint64_t* cur) const {
  for (size_t w = 0; w < words_; ++w) cur[w] = 0;
  // "*" crosses "/", so p matches when any later q has `next` set: with `next` bits {3, 7},
  // positions 0..7 are set.
  long h = highest_in(next, 0, n_);
  if (h >= 0) set_range(cur, 0, static_cast<size_t>(h));
}

void GlobText::run_within_component(const uint64_t* next, uint64_t* cur) const {
  // cur[p] = next[p] | (text[p] is not "/" & cur[p + 1]): each set bit of
  // `next` spreads to lower positions through non-"/" units, a word at a
  // time from the top, doubling the reach per step inside a word.
  uint64_t carry = 0;  // cur at the lowest position of the word above
  for (size_t w = words_; w-- > 0;) {
    uint64_t pass = non_slash_[w];
    // Position 63 of this word continues into the lowest position of the word above only when
    // position 63 is not "/".
    uint64_t g = next[w] | (carry & pass & (uint64_t{1} << 63));
    if (pass == ~uint64_t{0}) {
      // No "/" here: every position below the highest set one.
      cur[w] = g ? ~uint64_t{0} >> std::countl_zero(g) : 0;
      carry = (cur[w] & 1) ? ~uint64_t{0} : 0;
      continue;
    }
    // Six doubling steps spread each bit across runs of up to 64 passable positions: `pass` keeps
    // only those positions whose whole stretch of the current length is passable.
    for (unsigned shift = 1; shift < 64; shift <<= 1) {
      g |= (g >> shift) & pass;
      pass &= pass >> shift;
    }
    cur[w] = g;
    carry = (g & 1) ? ~uint64_t{0} : 0;
  }
}

void GlobText::dirs(const uint64_t* next, uint64_t* cur, bool or_all) const {
  for (size_t w = 0; w < words_; ++w) cur[w] = next[w];
  // If the rest of the pattern matches at the end of the text, "**" may take all of it from any
  // position.
  if (or_all && test(next, n_)) {
    set_range(cur, 0, n_);
    return;
  }
  // The last "/" followed by a match: every position up to it matches.
  for (size_t k = slashes_.size(); k-- > 0;) {
    // Only the last such "/" matters, because the range up to it covers every earlier one.
    if (test(next, slashes_[k] + 1)) {
      set_range(cur, 0, slashes_[k]);
      return;
    }
  }
}

bool GlobText::any_set(const uint64_t* row, size_t words) {
  for (size_t w = 0; w < words; ++w)
    if (row[w]) return true;
  return false;
}

}  // namespace norvo::util
