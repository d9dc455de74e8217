// Ignore files in gitignore syntax (.gitignore, .ignore, .norvoignore,
// .git/info/exclude, the global excludes file), matched the way git matches
// them: last matching line wins, "!" re-includes, a leading or inner "/"
// anchors the pattern to the file's directory, a trailing "/" matches only
// directories, "**" spans directories, "\" escapes, trailing spaces are cut
// unless escaped. Patterns and paths are bytes; nothing here needs UTF-8.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "atlas/scanner/wildmatch.h"
#include "util/glob_index.h"

namespace norvo::atlas::scanner {

enum class IgnoreMatch { None, Ignore, Whitelist };

// git's wildmatch with WM_PATHNAME (see wildmatch.h); compiles `pattern`
// for one match.
bool wildmatch(std::string_view pattern, std::string_view text);

// Bounds on one ignore file, applied before any matching work: larger files
// are not read, lines beyond the count are dropped, and so are patterns
// whose compiled form is longer than any real path could need.
inline constexpr uint64_t kMaxIgnoreFileBytes = 16ull << 20;
inline constexpr size_t kMaxIgnoreRules = 100000;
inline constexpr size_t kMaxIgnorePatternTokens = 4096;
// Every path is matched against the wildcard lines that its literals do not
// rule out, so their total size bounds the work per path: beyond this many
// tokens of wildcard patterns, further wildcard lines of the file are
// dropped. Real ignore files hold tens to a few hundred lines of a few
// tokens each; literal lines cost a hash probe and are not counted.
inline constexpr size_t kMaxIgnoreWildTokens = 20000;
// The same bound for all ignore files that apply to one path at a time (a
// folder's own and its parents'): a file read below folders whose files
// already hold this many keeps only its literal lines.
inline constexpr size_t kMaxWalkWildTokens = 50000;

class IgnoreRules {
 public:
  // Parses the contents of one ignore file. Never fails: a line that can
  // never match is kept and simply never matches; a line repeated later is
  // kept only there (where it decides first); lines beyond the bounds above
  // are counted in dropped().
  static IgnoreRules parse(std::string_view content, size_t max_wild_tokens = kMaxIgnoreWildTokens);

  // Reads and parses `file` (a regular file of at most kMaxIgnoreFileBytes);
  // nullopt when it cannot be read (or is absent). Logs a warning when the
  // file is too large or lines were dropped.
  static std::optional<IgnoreRules> read(const std::filesystem::path& file,
                                         size_t max_wild_tokens = kMaxIgnoreWildTokens);

  bool empty() const { return rules_.empty(); }
  size_t size() const { return rules_.size(); }
  size_t dropped() const { return dropped_; }
  size_t wild_tokens() const { return wild_tokens_; }  // tokens of the wildcard lines kept

  // The verdict of the last line matching `path`, given relative to the
  // directory holding the file ("/"-separated, no leading "/").
  IgnoreMatch matched(std::string_view path, bool is_dir) const;

 private:
  struct Rule {
    std::string head;  // path patterns: the literal start, compared as bytes first; the whole text of literals
    WildPattern rest;  // what follows `head`; the whole pattern for basename patterns
    bool negative = false;
    bool dir_only = false;
    bool basename_only = false;  // no "/" in the pattern: match the last component
    bool literal = false;        // no wildcard: `head` is the text it matches
  };
  bool add_line(std::string_view line, size_t max_wild_tokens);
  bool hits(const Rule& r, std::string_view path, size_t base_from, util::GlobText& text, bool& prepared) const;

  std::vector<Rule> rules_;
  // Candidates per text, so that long lists of lines cost hash probes.
  util::GlobIndex by_base_, by_path_;
  size_t dropped_ = 0;
  size_t wild_tokens_ = 0;
};

// The user's global excludes file: core.excludesFile from the system and
// global git configuration files (read here, no git process), else
// $XDG_CONFIG_HOME/git/ignore or ~/.config/git/ignore. nullopt when none can
// be named (for example without HOME).
std::optional<std::filesystem::path> global_excludes_file();

// The git directory of a repository whose top is `dir`: dir/.git when it is
// a directory, or the directory a ".git" file points to. For a linked
// worktree the shared (common) directory is returned, which holds info/.
std::optional<std::filesystem::path> git_common_dir(const std::filesystem::path& dir);

}  // namespace norvo::atlas::scanner
