// A pre-filter for long lists of patterns: each pattern is filed under one
// literal it demands of every text it matches (the whole text, a prefix, a
// suffix, or a run of four bytes somewhere), so that a text is tested only
// against the patterns whose literal it carries, plus those that demand
// nothing. With thousands of patterns
// that never match, a lookup costs a few hash probes instead of a match per
// pattern. The caller still runs the full match on every candidate.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace norvo::util {

class GlobIndex {
 public:
  // Files pattern `id`. `exact`: the pattern matches only this text;
  // otherwise `prefix`, `suffix` and `inner` are literals every match starts
  // with, ends with and contains (any may be empty).
  void add_exact(uint32_t id, std::string_view exact);
  void add(uint32_t id, std::string_view prefix, std::string_view suffix, std::string_view inner);

  // Replaces `out` with the ids of the patterns that may match `text`, each
  // once, in decreasing order.
  void candidates(std::string_view text, std::vector<uint32_t>& out) const;

  bool empty() const { return size_ == 0; }

 private:
  // Keys are at most this many bytes of a prefix or suffix; a text is looked
  // up under each of its first and last 1..kKey bytes.
  static constexpr size_t kKey = 4;
  using Buckets = std::unordered_map<std::string, std::vector<uint32_t>>;

  Buckets exact_, prefix_, suffix_, inner_;
  std::vector<uint32_t> any_;
  size_t size_ = 0;
};

}  // namespace norvo::util
