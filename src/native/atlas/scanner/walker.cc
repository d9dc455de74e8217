// The walk keeps one Level per directory from the file-system root down to
// the directory being listed, each with the ignore files found there, and an
// explicit stack of listings, so deep trees cannot exhaust the call stack.
#include "atlas/scanner/walker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <vector>

#include "atlas/scanner/gitignore.h"
#include "core/errors.h"
#include "core/interrupt.h"
#include "core/logging.h"
#include "util/text.h"

namespace norvo::atlas::scanner {

namespace fs = std::filesystem;

namespace {

struct Level {
  // The path of an entry relative to this directory is prepend + the
  // entry's root-relative path without its first `strip` bytes.
  size_t strip = 0;
  std::string prepend;
  bool has_git = false;  // this directory is the top of a repository
  bool any_git = false;  // this directory or an outer one is
  std::optional<IgnoreRules> custom, dot_ignore, gitignore, exclude;
  size_t wild_tokens = 0;  // of the wildcard lines of these files and of the levels above
};

using Child = WalkEntry::Child;

// The record getdents64 fills (the C library declares none for it).
struct Dirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

WalkEntry::Type type_of_mode(mode_t m) {
  if (S_ISDIR(m)) return WalkEntry::Type::Dir;
  if (S_ISLNK(m)) return WalkEntry::Type::Symlink;
  if (S_ISREG(m)) return WalkEntry::Type::File;
  return WalkEntry::Type::Other;
}

// Lists `dir` in the order the system gives; an Io error of cause Os on failure.
// `st`, when given, receives the directory's metadata as it was opened.
// The entries are read with getdents64 straight into a buffer on the stack:
// opendir would check the folder's metadata a second time and allocate a
// buffer for each of the thousands of folders a project can have.
Result<std::vector<Child>> list_dir(const char* dir, std::optional<struct stat>* st = nullptr) {
  const int fd = ::open(dir, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_DIRECTORY);
  if (fd < 0) return fail(AtlasError::io_errno(errno));
  if (st) {
    struct stat s;
    if (::fstat(fd, &s) == 0) *st = s;
  }
  std::vector<Child> out;
  alignas(8) char buf[32768];
  int err = 0;
  while (true) {
    const long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      const auto* e = reinterpret_cast<const Dirent64*>(buf + at);
      if (e->d_reclen == 0) break;  // cannot happen; never loop on it
      at += e->d_reclen;
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      WalkEntry::Type t;
      switch (e->d_type) {
        case DT_DIR: t = WalkEntry::Type::Dir; break;
        case DT_LNK: t = WalkEntry::Type::Symlink; break;
        case DT_REG: t = WalkEntry::Type::File; break;
        case DT_UNKNOWN: {
          struct stat est;
          t = ::fstatat(fd, e->d_name, &est, AT_SYMLINK_NOFOLLOW) == 0 ? type_of_mode(est.st_mode)
                                                                      : WalkEntry::Type::Other;
          break;
        }
        default: t = WalkEntry::Type::Other; break;
      }
      out.push_back({std::string(name), t});
    }
  }
  ::close(fd);
  if (err != 0) return fail(AtlasError::io_errno(err));
  return out;
}

bool is_repo_top(const fs::path& dir) {
  struct stat st;
  if (::lstat((dir / ".git").c_str(), &st) == 0 && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) return true;
  return ::lstat((dir / ".jj").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<IgnoreRules> read_rules(const fs::path& file, size_t max_wild_tokens = kMaxIgnoreWildTokens) {
  auto r = IgnoreRules::read(file, max_wild_tokens);
  if (r && r->empty()) return std::nullopt;
  return r;
}

class Walker {
 public:
  Walker(const WalkOptions& options) : options_(options) {}

  Status run(const fs::path& root_in, const std::function<bool(const WalkEntry&)>& visit);

 private:
  void push_level(const std::string& dir, size_t strip, std::string prepend,
                  const std::vector<Child>* listing = nullptr);
  void push_parents(const fs::path& root);
  bool is_ignored(std::string_view rel, bool is_dir);
  std::string_view relative_to(const Level& level, std::string_view rel);
  const IgnoreRules* global_rules();

  const WalkOptions& options_;
  std::vector<Level> levels_;
  std::string scratch_;
  bool global_loaded_ = false;
  std::optional<IgnoreRules> global_;
};

// Whether `name` may exist in a directory: with its listing at hand, only
// names in it are worth an open (most folders hold no ignore file at all).
bool may_exist(const std::vector<Child>* listing, std::string_view name) {
  if (!listing) return true;
  for (const Child& c : *listing)
    if (c.name == name) return true;
  return false;
}

void Walker::push_level(const std::string& dir_text, size_t strip, std::string prepend,
                        const std::vector<Child>* listing) {
  // Made only for a folder that holds an ignore file or a repository.
  auto dir = [&] { return fs::path(dir_text); };
  Level l;
  l.strip = strip;
  l.prepend = std::move(prepend);
  l.has_git = may_exist(listing, ".git") || may_exist(listing, ".jj") ? is_repo_top(dir()) : false;
  l.any_git = l.has_git || (!levels_.empty() && levels_.back().any_git);
  // Every path below is matched against the files of this level and of
  // the levels above: their wildcard lines share one bound.
  size_t used = levels_.empty() ? 0 : levels_.back().wild_tokens;
  auto read = [&](const fs::path& file) {
    auto r = read_rules(file, kMaxWalkWildTokens - std::min(used, kMaxWalkWildTokens));
    if (r) used += r->wild_tokens();
    return r;
  };
  const std::string& custom = options_.custom_ignore_filename;
  if (!custom.empty() && may_exist(listing, custom)) l.custom = read(dir() / custom);
  if (may_exist(listing, ".ignore")) l.dot_ignore = read(dir() / ".ignore");
  if (l.any_git && may_exist(listing, ".gitignore")) l.gitignore = read(dir() / ".gitignore");
  if (l.has_git) {
    if (auto common = git_common_dir(dir())) l.exclude = read(*common / "info" / "exclude");
  }
  l.wild_tokens = used;  // with the levels above
  levels_.push_back(std::move(l));
}

std::string_view Walker::relative_to(const Level& level, std::string_view rel) {
  if (level.prepend.empty()) return rel.substr(level.strip);
  scratch_.assign(level.prepend);
  scratch_.append(rel);
  return scratch_;
}

const IgnoreRules* Walker::global_rules() {
  if (!global_loaded_) {
    global_loaded_ = true;
    if (auto file = global_excludes_file()) global_ = read_rules(*file);
  }
  return global_ ? &*global_ : nullptr;
}

bool Walker::is_ignored(std::string_view rel, bool is_dir) {
  IgnoreMatch custom = IgnoreMatch::None, dot = IgnoreMatch::None, gi = IgnoreMatch::None, ex = IgnoreMatch::None;
  const bool any_git = levels_.back().any_git;
  bool saw_git = false;
  const Level* repo_top = nullptr;
  for (size_t i = levels_.size(); i-- > 0;) {
    const Level& l = levels_[i];
    bool want_git = any_git && !saw_git;
    bool has_rules = (custom == IgnoreMatch::None && l.custom) || (dot == IgnoreMatch::None && l.dot_ignore) ||
                     (want_git && ((gi == IgnoreMatch::None && l.gitignore) || (ex == IgnoreMatch::None && l.exclude)));
    if (has_rules) {
      std::string_view path = relative_to(l, rel);
      if (custom == IgnoreMatch::None && l.custom) custom = l.custom->matched(path, is_dir);
      if (dot == IgnoreMatch::None && l.dot_ignore) dot = l.dot_ignore->matched(path, is_dir);
      if (want_git && gi == IgnoreMatch::None && l.gitignore) gi = l.gitignore->matched(path, is_dir);
      if (want_git && ex == IgnoreMatch::None && l.exclude) ex = l.exclude->matched(path, is_dir);
    }
    if (l.has_git && !repo_top) repo_top = &l;
    saw_git = saw_git || l.has_git;
  }
  for (IgnoreMatch m : {custom, dot, gi, ex}) {
    if (m != IgnoreMatch::None) return m == IgnoreMatch::Ignore;
  }
  if (any_git && repo_top) {
    // The global excludes speak relative to the top of the repository.
    if (const IgnoreRules* global = global_rules()) {
      return global->matched(relative_to(*repo_top, rel), is_dir) == IgnoreMatch::Ignore;
    }
  }
  return false;
}

AtlasError list_error(const fs::path& root, const fs::path& dir, const AtlasError& io_error) {
  return AtlasError::walk_failed(util::path_text(root), util::path_text(dir) + ": " + io_error.message);
}

// The levels of the root's parents, outermost first: their ignore files see
// the walk's paths through the root's own path below them.
void Walker::push_parents(const fs::path& root) {
  std::vector<std::pair<fs::path, std::string>> parents;
  fs::path p = root;
  std::string prepend;
  while (p.has_relative_path()) {
    prepend = p.filename().native() + "/" + prepend;
    p = p.parent_path();
    parents.emplace_back(p, prepend);
  }
  for (auto it = parents.rbegin(); it != parents.rend(); ++it) push_level(it->first.native(), 0, it->second);
}

Status Walker::run(const fs::path& root_in, const std::function<bool(const WalkEntry&)>& visit) {
  fs::path root = fs::absolute(root_in).lexically_normal();
  if (root.filename().empty() && root.has_relative_path()) root = root.parent_path();

  push_parents(root);

  struct Frame {
    std::vector<Child> children;
    size_t next = 0;
    size_t rel_len = 0;  // bytes of the directory's own relative prefix ("a/b/")
  };
  std::vector<Frame> stack;
  auto listed = list_dir(root.c_str());
  if (!listed) return fail(list_error(root_in, root, listed.error()));
  push_level(root.native(), 0, "", &*listed);
  stack.push_back({std::move(*listed), 0, 0});

  std::string rel;
  // The root joined with `rel`, kept as text: a path object per entry split
  // every name into components and was a good part of the walk.
  std::string abs = root.native();
  if (abs.empty() || abs.back() != '/') abs += '/';
  const size_t abs_base = abs.size();
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.children.size()) {
      stack.pop_back();
      levels_.pop_back();
      continue;
    }
    // Ignore files can make each entry costly, and trees can be huge.
    if (interrupt_requested()) return fail(interrupted_error());
    const Child& c = f.children[f.next++];
    if (c.name[0] == '.') continue;  // hidden
    rel.resize(f.rel_len);
    rel += c.name;
    const bool is_dir = c.type == WalkEntry::Type::Dir;
    if (is_ignored(rel, is_dir)) continue;

    abs.resize(abs_base);
    abs += rel;
    // A directory is listed before it is reported, so that its listing goes with it.
    decltype(list_dir(abs.c_str())) kids;
    std::optional<struct stat> dir_stat;
    if (is_dir) kids = list_dir(abs.c_str(), &dir_stat);
    WalkEntry entry{abs, rel, std::string_view(rel).substr(f.rel_len), c.type, stack.size(),
                    is_dir && kids ? &*kids : nullptr, is_dir && kids && dir_stat ? &*dir_stat : nullptr};
    if (!visit(entry)) return {};
    if (is_dir) {
      if (!kids && kids.error().cause == IoCause::Os && kids.error().os_error == ENAMETOOLONG) {
        // Deeper than the system can name: that folder is left out, not the project.
        NLOG_WARN("norvo_atlas::scanner::walker", "Skipping directory whose path is too long",
                  {"path", util::utf8_lossy(abs)});
        if (options_.too_long) options_.too_long(entry);
        continue;
      }
      if (!kids) return fail(list_error(root_in, entry.path(), kids.error()));
      size_t rel_len = rel.size() + 1;
      push_level(abs, rel_len, "", &*kids);
      stack.push_back({std::move(*kids), 0, rel_len});  // `f` and `c` are invalid from here
      rel += '/';
    }
  }
  return {};
}

}  // namespace

bool WalkEntry::may_hold(std::string_view name) const { return may_exist(children, name); }

Status walk(const fs::path& root, const WalkOptions& options, const std::function<bool(const WalkEntry&)>& visit) {
  Walker w(options);
  return w.run(root, visit);
}

}  // namespace norvo::atlas::scanner
