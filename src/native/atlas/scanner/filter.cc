// The ignore filter and the discovery loop over the walker's entries.
#include "atlas/scanner/filter.h"

#include "core/file_read.h"

#include <sys/stat.h>

#include <optional>
#include <string_view>

#include "atlas/scanner/gitignore.h"
#include "atlas/scanner/walker.h"
#include "core/logging.h"
#include "util/text.h"

namespace norvo::atlas::scanner {

namespace fs = std::filesystem;

namespace {

// Filter setup logs under the filter target; the discovery walk and the .norvoignore warnings log
// under the walker target.
constexpr const char* kFilterTarget = "norvo_atlas::scanner::filter";
constexpr const char* kWalkerTarget = "norvo_atlas::scanner::walker";

// Splits a path into its normal components as text: empty and "." parts
// are dropped, so "a//./b/" gives a, b.
std::vector<std::string> component_texts(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  // The "<=" visits the text after the last slash once, even when it is empty; j + 1 then passes
  // the size and ends the loop. For "a/", the parts are "a" and "".
  while (i <= s.size()) {
    size_t j = s.find('/', i);
    if (j == std::string_view::npos) j = s.size();
    std::string_view part = s.substr(i, j - i);
    if (!part.empty() && part != ".") out.push_back(util::utf8_lossy(part));
    i = j + 1;
  }
  return out;
}

// "<stem>.py" with a non-empty stem; ".py" and "module.PY" are not.
bool has_py_extension(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot > 0 && name.substr(dot + 1) == "py";
}

}  // namespace

// Returning true for a repeated pattern or one that fails to compile means build does not count it
// as dropped; only the wildcard-token bound yields false.
bool IgnoreFilter::add(std::string_view pattern) {
  // Any match ignores, so a repeated pattern adds nothing.
  if (!seen_.insert(std::string(pattern)).second) return true;
  auto g = util::Glob::compile(pattern);
  if (!g) return true;
  if (!g->is_literal()) {
    // Only wildcard patterns spend the token budget, since literal ones cost a single exact lookup
    // in the index.
    if (wild_tokens_ + g->size() > kMaxIgnoreWildTokens) return false;
    wild_tokens_ += g->size();
  }
  // The id is the pattern's future index in patterns_, so it must be taken before the push_back
  // below.
  auto id = static_cast<uint32_t>(patterns_.size());
  if (g->is_literal()) {
    index_.add_exact(id, g->pattern());
  } else {
    // Wildcard patterns are filed under their literal prefix, suffix and longest literal, so the
    // index can rule most of them out for a given text without running the glob.
    index_.add(id, g->literal_prefix(), g->literal_suffix(), g->longest_literal());
  }
  patterns_.push_back(std::move(*g));
  return true;
}

IgnoreFilter IgnoreFilter::build(const fs::path& project_root, const std::vector<std::string>& ignore_patterns) {
  IgnoreFilter f;
  for (const char* d : kDefaultIgnoredDirs) {
    // Plain names are compared directly in is_ignored; only entries such as "*.egg-info" or
    // "norvo-[0-9]*" are compiled here.
    if (std::string_view(d).find('*') == std::string_view::npos) continue;
    if (auto g = util::Glob::compile(d)) f.default_globs_.push_back(std::move(*g));
  }
  fs::path file = project_root / ".norvoignore";
  auto text = read_file_bounded(file, kMaxIgnoreFileBytes, /*regular_only=*/true);
  // Any failure other than TooLarge is silent and treated as an absent file.
  if (!text && text.error().cause == IoCause::TooLarge)
    NLOG_WARN(kWalkerTarget, "Ignore file too large; not read", {"path", util::path_text(file)},
              {"max_bytes", kMaxIgnoreFileBytes});
  if (text) {
    // Invalid UTF-8 is repaired rather than losing the whole file.
    std::string content = util::utf8_lossy(*text);
    std::string_view rest = content;
    size_t lines = 0, dropped = 0;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      line = util::trim(line);
      if (line.empty() || line.starts_with('#')) continue;
      // The count is taken before add, so lines past kMaxIgnoreRules are dropped without being
      // compiled. Comments and blank lines do not count.
      if (++lines > kMaxIgnoreRules || !f.add(line)) ++dropped;
    }
    if (dropped > 0)
      NLOG_WARN(kWalkerTarget, "Ignore file lines beyond the bounds on ignore patterns are not applied",
                {"path", util::path_text(file)}, {"dropped", dropped}, {"max_rules", kMaxIgnoreRules},
                {"max_wildcard_tokens", kMaxIgnoreWildTokens});
  }
  // The configured patterns are the user's own: never dropped.
  for (const auto& p : ignore_patterns) {
    // Resetting the budget before each configured pattern means neither .norvoignore's wildcard
    // tokens nor earlier configured patterns can push a configured one over the bound.
    f.wild_tokens_ = 0;
    f.add(p);
  }
  // seen_ is only needed while building, and a built filter adds nothing more.
  f.seen_.clear();
  NLOG_DEBUG(kFilterTarget, "Initialized ignore filter", {"default_dirs", std::size(kDefaultIgnoredDirs)},
             {"custom_patterns", f.patterns_.size()});
  return f;
}

bool IgnoreFilter::is_ignored(const fs::path& relative) const { return is_ignored(std::string_view(relative.native())); }

bool IgnoreFilter::is_ignored(std::string_view relative) const {
  // thread_local buffers let one const filter be queried from several threads while reusing
  // allocations between calls.
  thread_local std::vector<uint32_t> candidates;
  thread_local util::GlobText text;  // prepared once for all candidates
  std::vector<std::string> parts = component_texts(relative);
  for (const auto& part : parts) {
    for (const char* d : kDefaultIgnoredDirs)
      if (part == d && std::string_view(d).find('*') == std::string_view::npos) return true;
    // With no wildcard defaults, the per-component glob preparation is skipped entirely.
    if (default_globs_.empty()) continue;
    util::Glob::prepare(part, text);  // once for all the wildcard names
    for (const auto& glob : default_globs_)
      if (glob.matches(text)) return true;
  }
  if (patterns_.empty()) return false;
  std::string whole = util::utf8_lossy(relative);
  index_.candidates(whole, candidates);
  // The text is prepared only when some candidate needs it; each candidates call overwrites the
  // same buffer.
  if (!candidates.empty()) util::Glob::prepare(whole, text);
  for (uint32_t k : candidates)
    if (patterns_[k].matches(text)) return true;
  if (parts.empty()) return false;
  // The second pass tries the last component alone, so a pattern like "*.py" also matches
  // "pkg/mod.py".
  index_.candidates(parts.back(), candidates);
  if (!candidates.empty()) util::Glob::prepare(parts.back(), text);
  for (uint32_t k : candidates)
    if (patterns_[k].matches(text)) return true;
  return false;
}

Status discover_each(const fs::path& project_root, const IgnoreFilter& filter, uint64_t max_file_size,
                     DiscoveryObserver& observer) {
  WalkOptions options;
  options.too_long = [&](const WalkEntry& e) { observer.too_long(e); };
  return walk(project_root, options, [&](const WalkEntry& e) {
    if (e.type == WalkEntry::Type::Dir) {
      observer.directory(e);
      return true;
    }
    // Other entries are neither Python candidates nor directories to report.
    if (e.type == WalkEntry::Type::Other) return true;
    // The name check comes first so non-Python entries cost no stat call.
    if (!has_py_extension(e.name)) return true;

    // Links are judged by their target. A target that cannot be examined
    // (a dangling link) stays a candidate; directories, pipes and devices
    // are not files to read.
    struct stat st;
    // stat follows links, so a link to a regular file passes and a link to a directory is skipped.
    bool have_meta = ::stat(e.absolute.c_str(), &st) == 0;
    if (have_meta && !S_ISREG(st.st_mode)) return true;

    std::string path_text = util::utf8_lossy(e.absolute);
    NLOG_DEBUG(kWalkerTarget, "Discovered candidate Python file", {"path", path_text});
    if (filter.is_ignored(e.relative)) {
      NLOG_DEBUG(kWalkerTarget, "Skipping Python file ignored by filter", {"path", path_text});
      return true;
    }
    // The size limit applies only when metadata was read; a dangling link is passed on with null
    // metadata.
    if (have_meta && static_cast<uint64_t>(st.st_size) > max_file_size) {
      NLOG_DEBUG(kWalkerTarget, "Skipping large file", {"path", path_text}, {"size", static_cast<uint64_t>(st.st_size)},
                 {"max", max_file_size});
      observer.too_large(e, st);
      return true;
    }
    NLOG_DEBUG(kWalkerTarget, "Including Python file in scan set", {"path", path_text});
    // The observer's answer is returned to walk, so false stops the walk.
    return observer.candidate(e, have_meta ? &st : nullptr);
  });
}

Result<std::vector<fs::path>> discover(const fs::path& project_root, const IgnoreFilter& filter,
                                       uint64_t max_file_size) {
  // Only candidate is overridden; directory, too_large and too_long keep their default no-ops.
  struct Collect : DiscoveryObserver {
    std::vector<fs::path> found;
    bool candidate(const WalkEntry& e, const struct stat*) override {
      found.push_back(e.path());
      return true;
    }
  } collect;
  // A walk failure is returned as is, and any paths gathered so far are discarded.
  NORVO_TRY(discover_each(project_root, filter, max_file_size, collect));
  NLOG_DEBUG(kWalkerTarget, "Found Python files", {"count", collect.found.size()});
  return std::move(collect.found);
}

}  // namespace norvo::atlas::scanner
