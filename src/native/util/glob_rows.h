// Glob matching over bit rows: one text is prepared once (a bit per
// position, 64 positions a word) and every pattern is then matched against
// it with a few word operations per pattern token, instead of a step per
// token and text position. Long lists of patterns (ignore files) are matched
// against each path this way. Both glob engines (util::Glob over Unicode
// scalar values, the scanner's wildmatch over bytes) share these rows.
//
// A row holds positions 0..n of a text of n units; bit p of the row of a
// token says "this token and the ones after it match text[p..]".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norvo::util {

class GlobText {
 public:
  // Prepares `text`, one unit per byte, or one per scalar value (decoded
  // from `source`).
  void assign_bytes(std::string_view text);
  void assign_chars(const char32_t* text, size_t n, std::string_view source);

  const std::string& source() const { return source_; }

  size_t size() const { return n_; }      // units in the text
  size_t words() const { return words_; }  // words in a row

  // Positions holding unit `c`; null when `c` does not occur.
  const uint64_t* unit(char32_t c) const;
  // Positions before the end (any unit), and those not holding "/".
  const uint64_t* any() const { return any_.data(); }
  const uint64_t* non_slash() const { return non_slash_.data(); }

  // Sets `out` to the positions whose unit satisfies `in` (tested once per
  // distinct unit of the text).
  template <class Pred>
  void units_where(Pred in, uint64_t* out) const {
    for (size_t w = 0; w < words_; ++w) out[w] = 0;
    for (size_t k = 0; k < distinct_.size(); ++k) {
      if (!in(distinct_[k])) continue;
      const uint64_t* m = &masks_[k * words_];
      for (size_t w = 0; w < words_; ++w) out[w] |= m[w];
    }
  }

  // Row operations; `next` is the row of the following tokens, `cur` the
  // row written (never the same array).
  // One unit of `mask` here, then `next`.
  void step(const uint64_t* next, const uint64_t* mask, uint64_t* cur) const;
  // Any run of units: some position at or after p is set in `next`.
  void any_run(const uint64_t* next, uint64_t* cur) const;
  // Any run without "/".
  void run_within_component(const uint64_t* next, uint64_t* cur) const;
  // Nothing, or any run ending in "/" (and with `or_all`, any run at all
  // when the end of the text is set in `next`).
  void dirs(const uint64_t* next, uint64_t* cur, bool or_all) const;

  // Whether text[from..] matches a pattern of `count` tokens. The rows run
  // from the end of the pattern backwards: `row(k, next, cur, scratch)`
  // writes into `cur` the row of token k from `next`, the row of the tokens
  // after it (`scratch` is a free row for a mask), and returns false when
  // the token can match nowhere. Matching stops as soon as no position is
  // left, since nothing before can match either. What a token matches at a
  // position does not depend on the text before it, so `from` only picks
  // the bit read at the end.
  template <class Row>
  bool match(size_t count, size_t from, Row row) const {
    thread_local std::vector<uint64_t> next_buf, cur_buf, scratch;
    next_buf.assign(words_, 0);
    cur_buf.resize(words_);
    scratch.resize(words_);
    uint64_t* next = next_buf.data();
    uint64_t* cur = cur_buf.data();
    next[n_ >> 6] = uint64_t{1} << (n_ & 63);
    for (size_t k = count; k-- > 0;) {
      if (!row(k, static_cast<const uint64_t*>(next), cur, scratch.data()) || !any_set(cur, words_)) return false;
      std::swap(cur, next);
    }
    return from <= n_ && test(next, from);
  }

  static bool any_set(const uint64_t* row, size_t words);
  static bool test(const uint64_t* row, size_t p) { return (row[p >> 6] >> (p & 63)) & 1u; }

 private:
  void reset(size_t n);
  void add(size_t p, char32_t c);
  // The highest position in [a, b] set in `row`, or -1.
  long highest_in(const uint64_t* row, size_t a, size_t b) const;
  void set_range(uint64_t* row, size_t a, size_t b) const;  // [a, b]

  std::string source_;
  size_t n_ = 0, words_ = 1;
  std::vector<uint64_t> any_, non_slash_, masks_;
  std::vector<char32_t> distinct_;
  std::vector<size_t> slashes_;  // positions of "/", ascending
  int16_t byte_slot_[256];
  std::vector<std::pair<char32_t, uint32_t>> wide_slots_;  // scalar values >= 256, sorted
};

}  // namespace norvo::util
