// Compiling a policy into lookup structures, and classifying import paths.
//
// Typo candidates live in a BK-tree keyed by edit distance: the triangle
// inequality lets a search skip every subtree whose key lies outside
// [d - max, d + max]. Insertion order (sorted allowed names, then the known
// typos in policy order) and the search's stack order decide ties, so both
// are fixed.
#include "firewall/validator.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>
#include <utf8proc.h>

#include "firewall/builtin_rules.h"
#include "util/levenshtein.h"
#include "util/text.h"

namespace norvo::firewall {

namespace {

uint64_t abs_diff(size_t a, size_t b) { return a > b ? a - b : b - a; }

}  // namespace

// ---- result texts -------------------------------------------------------------

std::string_view status_word(const ValidationResult& r) {
  switch (r.index()) {
    case 0: return "allowed";
    case 1: return "blocked";
    case 2: return "typosquat";
    default: return "unknown";
  }
}

bool is_allowed(const ValidationResult& r) { return std::holds_alternative<Allowed>(r); }

std::string Blocked::text() const {
  return fmt::format("Package '{}' blocked by pattern '{}': {}", package, pattern, reason);
}

std::string long_reason(const ValidationResult& r) {
  if (std::holds_alternative<Allowed>(r)) return "Import is allowed";
  if (auto* b = std::get_if<Blocked>(&r)) return b->text();
  if (auto* t = std::get_if<Typosquat>(&r))
    return fmt::format("Possible typosquat of '{}' (distance: {})", t->intended, t->distance);
  return "Unknown package - not in allowed list";
}

std::string short_reason(const ValidationResult& r) {
  if (std::holds_alternative<Allowed>(r)) return "Import is allowed";
  if (auto* b = std::get_if<Blocked>(&r)) return b->text();
  if (auto* t = std::get_if<Typosquat>(&r)) return fmt::format("Possible typosquat of '{}'", t->intended);
  return "Unknown package";
}

// ---- building -----------------------------------------------------------------

namespace {

// Allowed entries are distribution names or import names; both forms are
// accepted, and a dotted entry ("os.path") names a module path.
void add_allowed_entry(const std::string& entry, std::unordered_set<std::string>& tops,
                       std::vector<std::string>& dotted) {
  if (entry.find('.') != std::string::npos && entry.front() != '.') {
    dotted.push_back(entry);
    return;
  }
  tops.insert(entry);
  const std::string dist = normalize_distribution(entry);
  for (const auto& row : distribution_imports())
    if (row.distribution == dist) tops.emplace(row.import_name);
  if (entry.find('-') != std::string::npos) {
    std::string underscored = entry;
    std::replace(underscored.begin(), underscored.end(), '-', '_');
    tops.insert(std::move(underscored));
  }
}

void add_lines(std::string_view text, std::unordered_set<std::string>& out) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    out.emplace(util::trim(line));
  }
}

// How far a misspelling of a name of this length may be from it: short names
// are one or two edits away from many unrelated names, so they only match
// the known typos exactly.
uint64_t distance_limit(size_t scalars, uint64_t configured) {
  uint64_t limit = scalars <= 3 ? 0 : scalars <= 7 ? 1 : 2;
  return std::min(limit, configured);
}

}  // namespace

ImportValidator::ImportValidator(const Policy& policy, const ImportContext& context) {
  trie_.emplace_back();
  patterns_ = policy.blocked_patterns;
  for (uint32_t i = 0; i < patterns_.size(); ++i) add_pattern(patterns_[i], i);

  add_lines(stdlib_module_text(), stdlib_);
  for (const auto& name : context.host_stdlib) stdlib_.insert(name);
  for (const auto& name : context.internal) internal_.insert(name);

  for (const auto& entry : policy.allowed_packages) {
    std::string name = normalize_package(entry);
    if (!name.empty()) add_allowed_entry(name, allowed_, allowed_dotted_);
  }

  max_edit_distance_ = policy.typo_detection.max_edit_distance;
  typo_enabled_ = policy.typo_detection.enabled;
  // Standard-library names are never typo targets: nobody installs them, and
  // the short ones ("io", "re") are two edits away from almost anything.
  std::vector<std::string> sorted;
  for (const auto& name : allowed_)
    if (!stdlib_.contains(name)) sorted.push_back(name);
  std::sort(sorted.begin(), sorted.end());  // byte-wise: the order that decides ties
  for (const auto& name : sorted) add_typo_name(name);
  for (const auto& group : policy.typo_detection.known_typos) {
    for (const auto& typo : group.typos) {
      if (typo.empty()) continue;
      typo_map_[typo] = group.actual;
      add_typo_name(typo);
    }
  }
  internal_prefixes_ = policy.internal_prefixes;
}

void ImportValidator::add_pattern(const BlockedPattern& p, uint32_t index) {
  uint32_t node = 0;
  std::string_view s = p.pattern;
  size_t i = 0;
  while (i < s.size()) {
    char32_t c = util::next_scalar(s, i);
    uint32_t next = 0;
    for (const auto& [ch, child] : trie_[node].children)
      if (ch == c) next = child;
    if (next == 0) {
      next = static_cast<uint32_t>(trie_.size());
      trie_.emplace_back();
      trie_[node].children.emplace_back(c, next);
    }
    node = next;
  }
  trie_[node].pattern = index;  // a later pattern at the same node replaces the earlier
  trie_[node].prefix = p.is_prefix_match;
}

void ImportValidator::add_typo_name(const std::string& name) {
  if (name.empty() || !typo_seen_.insert(name).second) return;
  std::u32string scalars = util::utf8_scalars(name);
  typo_by_length_[scalars.size()].push_back(static_cast<uint32_t>(typo_names_.size()));
  typo_names_.push_back({name, std::move(scalars)});
}

bool ImportValidator::is_popular_name(std::string_view name) {
  static const std::unordered_set<std::string> popular = [] {
    std::unordered_set<std::string> s;
    add_lines(popular_distribution_text(), s);
    for (auto p : kPopularPackages) s.emplace(p);
    for (const auto& row : distribution_imports()) s.emplace(normalize_distribution(row.import_name));
    return s;
  }();
  return popular.contains(normalize_distribution(name));
}

// ---- classifying --------------------------------------------------------------

std::string nfkc(std::string_view text) {
  bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii || text.find('\0') != std::string_view::npos) return std::string(text);
  std::string in(text);
  utf8proc_uint8_t* out = utf8proc_NFKC(reinterpret_cast<const utf8proc_uint8_t*>(in.c_str()));
  if (!out) return in;  // not valid UTF-8: compared as written
  std::string result(reinterpret_cast<const char*>(out));
  std::free(out);
  return result;
}

std::optional<uint32_t> ImportValidator::match_pattern(std::string_view path) const {
  uint32_t node = 0;
  std::optional<uint32_t> last_prefix;
  size_t i = 0;
  while (i < path.size()) {
    const TrieNode& n = trie_[node];
    if (n.pattern && n.prefix) last_prefix = n.pattern;
    char32_t c = util::next_scalar(path, i);
    uint32_t next = 0;
    for (const auto& [ch, child] : n.children)
      if (ch == c) {
        next = child;
        break;
      }
    if (next == 0) return last_prefix;  // walk stopped before the end of the path
    node = next;
  }
  if (trie_[node].pattern) return trie_[node].pattern;
  return last_prefix;
}

const std::string& ImportValidator::intended_for(const std::string& name) const {
  auto it = typo_map_.find(name);
  return it == typo_map_.end() ? name : it->second;
}

bool ImportValidator::is_allowed_path(std::string_view path, std::string_view top) const {
  if (allowed_.contains(std::string(top))) return true;
  for (const auto& entry : allowed_dotted_)
    if (path.starts_with(entry) && (path.size() == entry.size() || path[entry.size()] == '.')) return true;
  return false;
}

std::optional<Typosquat> ImportValidator::search_typo(std::string_view top) const {
  if (auto it = typo_map_.find(std::string(top)); it != typo_map_.end()) return Typosquat{it->second, 0};
  // A name that is itself a well-known distribution is what its author meant.
  if (is_popular_name(top)) return std::nullopt;
  const std::u32string target = util::utf8_scalars(top);
  const uint64_t k = std::min<uint64_t>(max_edit_distance_, 2);
  std::optional<uint32_t> best;
  uint64_t best_d = 0;
  const size_t lo = target.size() > k ? target.size() - k : 0;
  for (size_t len = lo; len <= target.size() + k; ++len) {
    auto bucket = typo_by_length_.find(len);
    if (bucket == typo_by_length_.end()) continue;
    for (uint32_t index : bucket->second) {
      const TypoName& cand = typo_names_[index];
      const uint64_t limit = distance_limit(cand.scalars.size(), k);
      uint64_t d = util::levenshtein_within(cand.scalars, target, k);
      bool near = d <= limit || (limit >= 1 && util::is_adjacent_swap(cand.scalars, target));
      if (!near || d == 0) continue;
      if (!best || d < best_d || (d == best_d && index < *best)) best = index, best_d = d;
    }
  }
  if (!best) return std::nullopt;
  return Typosquat{intended_for(typo_names_[*best].name), best_d};
}

ValidationResult ImportValidator::classify(std::string_view raw, const LocalNames* local) const {
  const std::string normalized = nfkc(raw);
  const std::string_view path = normalized;
  // Relative imports always name the project's own modules.
  if (!path.empty() && path.front() == '.') return Allowed{};
  const std::string top(path.substr(0, path.find('.')));
  const bool stdlib = stdlib_.contains(top);
  // The project's own packages win over patterns named like risky modules,
  // except where they would shadow a standard-library module.
  const bool own = !top.empty() && (internal_.contains(top) || (local && local->contains(top)) || top == "__main__");
  if (own && !stdlib) return Allowed{};
  if (auto m = match_pattern(path)) {
    const BlockedPattern& p = patterns_[*m];
    return Blocked{std::string(raw), p.pattern, p.reason};
  }
  if (stdlib || own) return Allowed{};
  if (is_allowed_path(path, top)) return Allowed{};
  for (const auto& prefix : internal_prefixes_)
    if (path.starts_with(prefix)) return Unknown{};
  if (typo_enabled_ && !top.empty())
    if (auto t = search_typo(top)) return std::move(*t);
  return Unknown{};
}

// ---- similarity check -----------------------------------------------------------

namespace {

bool is_cased(char32_t c) {
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  if (cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_LT) return true;
  auto cp = static_cast<utf8proc_int32_t>(c);
  return utf8proc_tolower(cp) != cp || utf8proc_toupper(cp) != cp;
}

bool is_case_ignorable(char32_t c) {
  switch (c) {
    case U'\'': case U'.': case U':': case U'^': case U'`': case U'\u00A8': case U'\u00AD': case U'\u00AF':
    case U'\u00B4': case U'\u00B7': case U'\u00B8': case U'\u0387': case U'\u2018': case U'\u2019':
    case U'\u2024': case U'\u2027': case U'\uFE13': case U'\uFE52': case U'\uFE55': case U'\uFF07':
    case U'\uFF0E': case U'\uFF1A':
      return true;
    default: break;
  }
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_ME || cat == UTF8PROC_CATEGORY_CF ||
         cat == UTF8PROC_CATEGORY_LM || cat == UTF8PROC_CATEGORY_SK;
}

// A cased letter follows after skipping case-ignorable ones, scanning from
// `from` in the direction `step` (+1 or -1).
bool cased_beyond(const std::u32string& s, ptrdiff_t from, ptrdiff_t step) {
  for (ptrdiff_t i = from; i >= 0 && i < static_cast<ptrdiff_t>(s.size()); i += step) {
    if (is_case_ignorable(s[static_cast<size_t>(i)])) continue;
    return is_cased(s[static_cast<size_t>(i)]);
  }
  return false;
}

void append_utf8(std::string& out, char32_t c) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

// Full Unicode lower-casing: the simple mappings plus the two unconditional
// and context-dependent special cases (dotted capital I, final sigma).
std::string to_lower_full(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool ascii = true;
  for (char c : text) ascii &= static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    for (char c : text) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    return out;
  }
  std::u32string s = util::utf8_scalars(text);
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c == U'\u0130') {
      out += "i\xCC\x87";  // i + COMBINING DOT ABOVE
    } else if (c == U'\u03A3') {
      auto pos = static_cast<ptrdiff_t>(i);
      bool final_sigma = cased_beyond(s, pos - 1, -1) && !cased_beyond(s, pos + 1, +1);
      append_utf8(out, final_sigma ? U'\u03C2' : U'\u03C3');
    } else {
      append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
    }
  }
  return out;
}

}  // namespace

SimilarityResult check_similarity(std::string_view package_name) {
  std::string name = to_lower_full(package_name);
  if (!name.empty() && name.front() == '.') return {};
  const size_t name_scalars = util::scalar_count(name);
  for (std::string_view entry : kPopularPackages) {
    if (name == entry) return {};
    const size_t longest = std::max(name.size(), entry.size());
    // similarity < 0.8 - 1/longest is certain when the length gap alone exceeds
    // a fifth of the longest byte length by a margin; skipping the quadratic
    // distance then cannot change the answer.
    uint64_t lower = abs_diff(name_scalars, entry.size());  // popular names are ASCII
    if (lower * 5 > longest + 5) continue;
    double distance = static_cast<double>(util::levenshtein(std::string_view(name), entry));
    double similarity = longest == 0 ? 1.0 : 1.0 - distance / static_cast<double>(longest);
    if (similarity >= 0.8 && similarity < 1.0) return {true, std::string(entry), similarity};
  }
  return {};
}

}  // namespace norvo::firewall
