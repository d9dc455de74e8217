// gitignore parsing and matching. The matcher follows git's own rules
// (wildmatch, basename versus pathname patterns, the literal-prefix shortcut)
// so that a tree is ignored here exactly where `git check-ignore` says so.
#include "atlas/scanner/gitignore.h"

#include "core/file_read.h"
#include "core/logging.h"
#include "util/text.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

namespace norvo::atlas::scanner {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "norvo_atlas::scanner::walker";

bool glob_special(unsigned char c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

size_t literal_prefix_len(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && !glob_special(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

// git trims trailing spaces unless the last one is escaped with "\".
void trim_trailing_spaces(std::string& line) {
  size_t last_space = std::string::npos;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == ' ') {
      if (last_space == std::string::npos) last_space = i;
    } else if (c == '\\') {
      ++i;
      if (i >= line.size()) return;
      last_space = std::string::npos;
    } else {
      last_space = std::string::npos;
    }
  }
  if (last_space != std::string::npos) line.resize(last_space);
}

std::optional<std::string> read_all(const fs::path& file) { return read_regular_file(file); }


// ---- git configuration ------------------------------------------------------

// The value of a config line from text[i] (after "=" and the blanks after
// it) to the end of its logical line or a comment; `i` is left there.
// Quotes are dropped, escapes decoded, unquoted inner blanks kept and
// trailing ones cut.
std::string config_value(std::string_view text, size_t& i) {
  const size_t n = text.size();
  std::string val;
  bool quoted = false;
  size_t pending_space = 0;
  while (i < n) {
    char ch = text[i];
    if (ch == '\n' && !quoted) break;
    if (!quoted && (ch == '#' || ch == ';')) break;  // the rest of the line is a comment
    ++i;
    if (ch == '\\') {
      if (i >= n) break;
      char e = text[i++];
      if (e == '\n') continue;  // line continuation
      if (e == '\r' && i < n && text[i] == '\n') {
        ++i;
        continue;
      }
      val.append(pending_space, ' ');
      pending_space = 0;
      val.push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e == 'b' ? '\b' : e);
      continue;
    }
    if (ch == '"') {
      quoted = !quoted;
      continue;
    }
    if (!quoted && (ch == ' ' || ch == '\t' || ch == '\r')) {
      ++pending_space;
      continue;
    }
    val.append(pending_space, ' ');
    pending_space = 0;
    val.push_back(ch);
  }
  return val;
}

// Reads core.excludesFile from one git config file into `value` (the last
// setting wins). Handles sections, quoting, escapes, comments and line
// continuations; include directives are not followed.
void scan_config(std::string_view text, std::optional<std::string>& value) {
  size_t i = 0, n = text.size();
  bool in_core = false;
  auto skip_blank = [&] {
    while (i < n && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r')) ++i;
  };
  auto skip_line = [&] {
    while (i < n && text[i] != '\n') ++i;
    if (i < n) ++i;
  };
  while (i < n) {
    skip_blank();
    if (i >= n) break;
    char c = text[i];
    if (c == '\n') {
      ++i;
      continue;
    }
    if (c == '#' || c == ';') {
      skip_line();
      continue;
    }
    if (c == '[') {
      size_t close = text.find(']', i);
      if (close == std::string_view::npos) return;  // malformed: git rejects the file
      std::string name(text.substr(i + 1, close - i - 1));
      for (auto& ch : name) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
      in_core = name == "core";
      i = close + 1;
      continue;  // a key may follow on the same line
    }
    // A key: letters, digits and "-".
    size_t key_start = i;
    while (i < n && (isalnum(static_cast<unsigned char>(text[i])) || text[i] == '-')) ++i;
    std::string key(text.substr(key_start, i - key_start));
    for (auto& ch : key) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    if (key.empty()) {
      skip_line();
      continue;
    }
    skip_blank();
    std::string val;
    if (i < n && text[i] == '=') {
      ++i;
      skip_blank();
      val = config_value(text, i);
    }
    if (in_core && key == "excludesfile") value = val;
    skip_line();
  }
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::optional<fs::path> home_dir() {
  if (auto h = env("HOME")) return fs::path(*h);
  return std::nullopt;
}

std::optional<fs::path> expand_user(const std::string& value) {
  if (value.empty()) return std::nullopt;
  if (value[0] != '~') return fs::path(value);
  size_t slash = value.find('/');
  std::string user = value.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string rest = slash == std::string::npos ? "" : value.substr(slash + 1);
  std::optional<fs::path> base;
  if (user.empty()) {
    base = home_dir();
  } else if (const struct passwd* pw = ::getpwnam(user.c_str())) {
    base = fs::path(pw->pw_dir);
  }
  if (!base) return std::nullopt;
  return rest.empty() ? *base : *base / rest;
}

}  // namespace

bool wildmatch(std::string_view pattern, std::string_view text) { return WildPattern::compile(pattern).matches(text); }

IgnoreRules IgnoreRules::parse(std::string_view content, size_t max_wild_tokens) {
  IgnoreRules out;
  if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    std::string_view raw = content.substr(start, end - start);
    start = end + 1;
    if (raw.empty() || raw[0] == '#') continue;
    if (raw.back() == '\r') raw.remove_suffix(1);
    // git patterns are C strings: a NUL byte ends the line's pattern.
    if (size_t nul = raw.find('\0'); nul != std::string_view::npos) raw = raw.substr(0, nul);
    if (lines.size() >= kMaxIgnoreRules) {
      ++out.dropped_;
      continue;
    }
    lines.emplace_back(raw);
    trim_trailing_spaces(lines.back());
  }
  // A line repeated later is decided there first (the last match wins), so
  // only its last copy is kept.
  std::vector<bool> keep(lines.size(), true);
  {
    std::unordered_set<std::string_view> seen;
    for (size_t i = lines.size(); i-- > 0;) keep[i] = seen.insert(lines[i]).second;
  }
  max_wild_tokens = std::min(max_wild_tokens, kMaxIgnoreWildTokens);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (keep[i] && !out.add_line(lines[i], max_wild_tokens)) ++out.dropped_;
  }
  return out;
}

// Compiles one line into a rule and files it in the index; false when the
// pattern is dropped for its size, or for the wildcard tokens of the file
// passing `max_wild_tokens`.
bool IgnoreRules::add_line(std::string_view line, size_t max_wild_tokens) {
  if (line.empty()) return true;
  Rule r;
  std::string_view p = line;
  if (p[0] == '!') {
    r.negative = true;
    p.remove_prefix(1);
  }
  if (!p.empty() && p.back() == '/') {
    r.dir_only = true;
    p.remove_suffix(1);
  }
  if (p.empty()) return true;  // can never match anything
  r.basename_only = p.find('/') == std::string_view::npos;
  size_t head = literal_prefix_len(p);
  if (!r.basename_only) {
    // git compares the wildcard-free head literally first and hands only the
    // rest to wildmatch, so a "**" right after that head counts as starting
    // the pattern. A leading "/" only marks the anchoring.
    if (p[0] == '/') {
      p.remove_prefix(1);
      --head;
    }
    r.head = std::string(p.substr(0, head));
    r.rest = WildPattern::compile(p.substr(head));
  } else {
    r.rest = WildPattern::compile(p);
  }
  if (r.rest.size() > kMaxIgnorePatternTokens) return false;
  if (!r.rest.is_literal() && !r.rest.matches_nothing()) {
    if (wild_tokens_ + r.rest.size() > max_wild_tokens) return false;
    wild_tokens_ += r.rest.size();
  }

  auto id = static_cast<uint32_t>(rules_.size());
  util::GlobIndex& index = r.basename_only ? by_base_ : by_path_;
  if (r.rest.matches_nothing()) {
    // Kept for its place in the file only.
  } else if (r.rest.is_literal()) {
    r.literal = true;
    r.head += r.rest.literal_prefix();  // the whole text it matches
    index.add_exact(id, r.head);
  } else {
    index.add(id, r.head + r.rest.literal_prefix(), r.rest.literal_suffix(), r.rest.longest_literal());
  }
  rules_.push_back(std::move(r));
  return true;
}

std::optional<IgnoreRules> IgnoreRules::read(const fs::path& file, size_t max_wild_tokens) {
  auto text = read_file_bounded(file, kMaxIgnoreFileBytes, /*regular_only=*/true);
  if (!text) {
    if (text.error().cause == IoCause::TooLarge)
      NLOG_WARN(kTarget, "Ignore file too large; not read", {"path", util::path_text(file)},
                {"max_bytes", kMaxIgnoreFileBytes});
    return std::nullopt;
  }
  IgnoreRules rules = parse(*text, max_wild_tokens);
  if (rules.dropped_ > 0)
    NLOG_WARN(kTarget, "Ignore file lines beyond the bounds on ignore patterns are not applied",
              {"path", util::path_text(file)}, {"dropped", rules.dropped_}, {"max_rules", kMaxIgnoreRules},
              {"max_pattern_tokens", kMaxIgnorePatternTokens},
              {"max_wildcard_tokens", std::min(max_wild_tokens, kMaxIgnoreWildTokens)},
              {"max_wildcard_tokens_per_path", kMaxWalkWildTokens});
  return rules;
}

bool IgnoreRules::hits(const Rule& r, std::string_view path, size_t base_from, util::GlobText& text,
                       bool& prepared) const {
  if (r.literal) return (r.basename_only ? path.substr(base_from) : path) == r.head;
  if (!r.basename_only && !path.starts_with(r.head)) return false;
  if (!prepared) {
    text.assign_bytes(path);
    prepared = true;
  }
  return r.rest.matches(text, r.basename_only ? base_from : r.head.size());
}

IgnoreMatch IgnoreRules::matched(std::string_view path, bool is_dir) const {
  if (path.empty()) return IgnoreMatch::None;
  size_t slash = path.rfind('/');
  size_t base_from = slash == std::string_view::npos ? 0 : slash + 1;
  // The last matching line wins: candidates are tried from the last down.
  thread_local std::vector<uint32_t> by_base, by_path;
  by_base_.candidates(path.substr(base_from), by_base);
  by_path_.candidates(path, by_path);
  // The path's bit rows, made once for all candidates that need them.
  thread_local util::GlobText text;
  bool prepared = false;
  // Both lists run from the last line down; merge them in that order.
  size_t i = 0, j = 0;
  while (i < by_base.size() || j < by_path.size()) {
    uint32_t k = j == by_path.size() || (i < by_base.size() && by_base[i] > by_path[j]) ? by_base[i++] : by_path[j++];
    const Rule& r = rules_[k];
    if (r.dir_only && !is_dir) continue;
    if (hits(r, path, base_from, text, prepared)) return r.negative ? IgnoreMatch::Whitelist : IgnoreMatch::Ignore;
  }
  return IgnoreMatch::None;
}

std::optional<fs::path> global_excludes_file() {
  std::optional<std::string> value;
  if (!env("GIT_CONFIG_NOSYSTEM")) {
    fs::path system = env("GIT_CONFIG_SYSTEM").value_or("/etc/gitconfig");
    if (auto t = read_all(system)) scan_config(*t, value);
  }
  auto home = home_dir();
  if (auto global = env("GIT_CONFIG_GLOBAL")) {
    if (auto t = read_all(*global)) scan_config(*t, value);
  } else {
    // git reads the XDG file first and ~/.gitconfig after it, so the latter wins.
    std::optional<fs::path> xdg;
    if (auto x = env("XDG_CONFIG_HOME")) {
      xdg = fs::path(*x) / "git" / "config";
    } else if (home) {
      xdg = *home / ".config" / "git" / "config";
    }
    if (xdg) {
      if (auto t = read_all(*xdg)) scan_config(*t, value);
    }
    if (home) {
      if (auto t = read_all(*home / ".gitconfig")) scan_config(*t, value);
    }
  }
  if (value) return expand_user(*value);
  if (auto x = env("XDG_CONFIG_HOME")) return fs::path(*x) / "git" / "ignore";
  if (home) return *home / ".config" / "git" / "ignore";
  return std::nullopt;
}

std::optional<fs::path> git_common_dir(const fs::path& dir) {
  fs::path dot_git = dir / ".git";
  struct stat st;
  if (::stat(dot_git.c_str(), &st) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return dot_git;
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  // A ".git" file ("gitdir: <path>") marks a linked worktree or a submodule.
  auto text = read_all(dot_git);
  if (!text || !text->starts_with("gitdir:")) return std::nullopt;
  std::string target = text->substr(7);
  while (!target.empty() && (target.back() == '\n' || target.back() == '\r' || target.back() == ' ')) target.pop_back();
  size_t lead = target.find_first_not_of(' ');
  if (lead == std::string::npos) return std::nullopt;
  fs::path gitdir(target.substr(lead));
  if (gitdir.is_relative()) gitdir = dir / gitdir;
  if (auto common = read_all(gitdir / "commondir")) {
    std::string c = *common;
    while (!c.empty() && (c.back() == '\n' || c.back() == '\r')) c.pop_back();
    fs::path cp(c);
    return cp.is_relative() ? gitdir / cp : cp;
  }
  return gitdir;
}

}  // namespace norvo::atlas::scanner
