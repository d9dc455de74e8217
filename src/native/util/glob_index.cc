#include "util/glob_index.h"

#include <algorithm>
#include <functional>

namespace norvo::util {

void GlobIndex::add_exact(uint32_t id, std::string_view exact) {
  exact_[std::string(exact)].push_back(id);
  ++size_;
}

void GlobIndex::add(uint32_t id, std::string_view prefix, std::string_view suffix, std::string_view inner) {
  ++size_;
  // Filed under the longest of its keys (the most telling one); on a tie the
  // suffix ("*.pyc", "**/build"), then the prefix.
  size_t s = std::min(suffix.size(), kKey), p = std::min(prefix.size(), kKey);
  size_t i = inner.size() >= kKey ? kKey : 0;
  if (s > 0 && s >= p && s >= i) {
    suffix_[std::string(suffix.substr(suffix.size() - s))].push_back(id);
  } else if (p > 0 && p >= i) {
    prefix_[std::string(prefix.substr(0, p))].push_back(id);
  } else if (i > 0) {
    inner_[std::string(inner.substr(0, i))].push_back(id);
  } else {
    any_.push_back(id);
  }
}

void GlobIndex::candidates(std::string_view text, std::vector<uint32_t>& out) const {
  // The lists that apply, each ascending (ids are filed in order).
  thread_local std::vector<const std::vector<uint32_t>*> lists;
  lists.clear();
  if (!any_.empty()) lists.push_back(&any_);
  auto take = [&](const Buckets& b, std::string_view key) {
    thread_local std::string k;
    k.assign(key);
    if (auto it = b.find(k); it != b.end()) lists.push_back(&it->second);
  };
  if (!exact_.empty()) take(exact_, text);
  for (size_t len = 1; len <= kKey && len <= text.size(); ++len) {
    if (!suffix_.empty()) take(suffix_, text.substr(text.size() - len));
    if (!prefix_.empty()) take(prefix_, text.substr(0, len));
  }
  if (!inner_.empty()) {
    for (size_t i = 0; i + kKey <= text.size(); ++i) take(inner_, text.substr(i, kKey));
  }
  out.clear();
  if (lists.size() == 1) {
    // Common with long lists of wildcard lines: no sort needed.
    out.assign(lists[0]->rbegin(), lists[0]->rend());
    return;
  }
  for (const auto* l : lists) out.insert(out.end(), l->begin(), l->end());
  std::sort(out.begin(), out.end(), std::greater<>());
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

}  // namespace norvo::util
