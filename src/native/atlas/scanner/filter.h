// File discovery: the system's own ignore filter (built-in directory names
// plus user glob patterns) and `discover`, which walks a project with the
// ignore-file aware walker and returns the candidate Python files under a
// size limit. The security policy is applied by the callers, not here.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "atlas/scanner/walker.h"

#include "core/result.h"
#include "util/glob.h"
#include "util/glob_index.h"

namespace norvo::atlas::scanner {

// Directory names that are never walked into, whatever the configuration.
// Entries holding "*" are globs matched against one path component.
inline constexpr const char* kDefaultIgnoredDirs[] = {
    "venv",        ".venv",        "env",         ".env",         "virtualenv", ".virtualenv", "__pycache__",
    "*.egg-info",  "dist",         "build",       "eggs",         ".eggs",      ".git",        ".hg",
    ".svn",        ".idea",        ".vscode",     "node_modules", ".tox",       ".nox",        ".pytest_cache",
    ".mypy_cache", ".ruff_cache",  ".norvo",      "norvo-[0-9]*", "site-packages"};

class IgnoreFilter {
 public:
  // Compiles the lines of `project_root`/.norvoignore (trimmed; blank lines
  // and "#" comments skipped; an unreadable file counts as absent) followed
  // by `ignore_patterns`. Patterns that do not compile or repeat an earlier
  // one are dropped, and so are .norvoignore lines beyond the bounds of
  // ignore files (gitignore.h), with a warning. Never fails.
  static IgnoreFilter build(const std::filesystem::path& project_root, const std::vector<std::string>& ignore_patterns);

  // True when a component of `relative` (a path below the project root) is a
  // built-in directory name, or a pattern matches the whole path text or the
  // file name alone.
  bool is_ignored(const std::filesystem::path& relative) const;
  bool is_ignored(std::string_view relative) const;  // "/"-separated bytes

  size_t pattern_count() const { return patterns_.size(); }

 private:
  // False when the pattern is dropped for the bound on wildcard tokens.
  bool add(std::string_view pattern);

  std::unordered_set<std::string> seen_;  // while building: patterns already added
  size_t wild_tokens_ = 0;                // while building: tokens of .norvoignore's wildcard patterns
  std::vector<util::Glob> patterns_;
  util::GlobIndex index_;  // candidates per text among patterns_
  std::vector<util::Glob> default_globs_;  // the wildcard entries of kDefaultIgnoredDirs
};

// What a discovery walk meets, for callers that stream the candidates or keep
// the state of the tree. `candidate` returns false to end the walk early.
// `st` is the metadata (links followed), null when it could not be read.
class DiscoveryObserver {
 public:
  virtual ~DiscoveryObserver() = default;
  virtual void directory(const WalkEntry& entry) { (void)entry; }
  virtual bool candidate(const WalkEntry& entry, const struct stat* st) = 0;
  virtual void too_large(const WalkEntry& entry, const struct stat& st) {
    (void)entry;
    (void)st;
  }
  // A directory left out because its path is too long to open.
  virtual void too_long(const WalkEntry& entry) { (void)entry; }
};

// The walk of `discover`, reporting to `observer` as it goes instead of
// collecting: candidates in walk order, every directory walked into, every
// Python file skipped for its size, every directory too deep to open. Fails
// as `discover` does.
Status discover_each(const std::filesystem::path& project_root, const IgnoreFilter& filter, uint64_t max_file_size,
                     DiscoveryObserver& observer);

// Walks `project_root` and returns the absolute paths of the candidate
// Python files in walk order: regular files (or links to them) named
// "<stem>.py", not ignored by `filter`, at most `max_file_size` bytes.
// A directory that cannot be listed fails with WalkFailed.
Result<std::vector<std::filesystem::path>> discover(const std::filesystem::path& project_root,
                                                    const IgnoreFilter& filter, uint64_t max_file_size);

}  // namespace norvo::atlas::scanner
