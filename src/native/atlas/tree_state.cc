// Recording, checking and storing the tree state. Checks read metadata only.
#include "atlas/tree_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <algorithm>
#include <charconv>
#include <ctime>
#include <system_error>
#include <thread>

#include "atlas/scanner/gitignore.h"
#include "atlas/scanner/walker.h"

namespace norvo::atlas {

namespace fs = std::filesystem;

namespace {

// These are the distances from now within which a change time is too close to vouch for: 20 ms, or
// 2 s on a filesystem that keeps whole seconds.
constexpr int64_t kFineTickNs = 20'000'000;
constexpr int64_t kCoarseTickNs = 2'000'000'000;

// When both stamps fall on whole seconds, the filesystem is taken to keep only seconds.
bool coarse(const struct stat& st) { return st.st_mtim.tv_nsec == 0 && st.st_ctim.tv_nsec == 0; }
// encode_tree writes this header first, and decode_tree rejects any text that lacks it.
constexpr std::string_view kHeader = "norvo-tree 1\n";

// An absolute path is kept as it is, and an empty one gives the root. With root "/r" or "/r/",
// "a/b" becomes "/r/a/b", with a single slash either way.
std::string absolute_text(const fs::path& root, const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  if (path.empty()) return root.native();
  std::string out = root.native();
  if (out.empty() || out.back() != '/') out += '/';
  out += path;
  return out;
}

// This uses stat, not lstat, so a symbolic link to a regular file counts as regular.
bool is_regular(const std::string& path, struct stat& st) { return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode); }

// Backslashes, control bytes and bytes from 0x7F up are written as \x and two lowercase hex
// digits. A newline becomes "\x0a", so every entry stays on one line.
void append_escaped(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '\\' || c < 0x20 || c >= 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
}

// Each backslash must be followed by 'x' and exactly two hex digits, or the whole text is
// rejected. "a\x0ab" decodes to 'a', a newline, and 'b'.
std::optional<std::string> unescape(std::string_view text) {
  size_t i = text.find('\\');
  if (i == std::string_view::npos) return std::string(text);  // the common case: nothing escaped
  std::string out(text.substr(0, i));
  out.reserve(text.size());
  for (; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (i + 3 >= text.size() || text[i + 1] != 'x') return std::nullopt;
    unsigned v = 0;
    // The parse is limited to the two digits, and the end-pointer check makes sure both were
    // consumed.
    auto [p, ec] = std::from_chars(text.data() + i + 2, text.data() + i + 4, v, 16);
    if (ec != std::errc() || p != text.data() + i + 4) return std::nullopt;
    out += static_cast<char>(v);
    // Together with the loop's ++i, this skips all four characters of the escape.
    i += 3;
  }
  return out;
}

// The number must end at a space. The space is consumed, so the next field starts at the front of
// `line`; a line without a space is rejected.
bool read_i64(std::string_view& line, int64_t& v) {
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return false;
  auto [p, ec] = std::from_chars(line.data(), line.data() + sp, v);
  if (ec != std::errc() || p != line.data() + sp) return false;
  line.remove_prefix(sp + 1);
  return true;
}

// decode_tree casts this letter straight to TreeEntry::Kind, the same character that encode_tree
// writes, so only these letters are accepted.
bool known_kind(char c) {
  return c == 'D' || c == 'P' || c == 'F' || c == 'X' || c == 'E';
}

}  // namespace

int64_t stamp_ns(const struct timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + static_cast<int64_t>(ts.tv_nsec);
}

int64_t now_ns() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return stamp_ns(ts);
}

// A directory's size is recorded as 0. The entry is trusted only when its change time lies more
// than one tick from `now`, before or after. On a fine filesystem, a ctime 5 ms before now gives a
// distance of 5,000,000 ns, under 20,000,000, so the entry is untrusted.
TreeEntry make_entry(TreeEntry::Kind kind, std::string path, const struct stat& st, int64_t now) {
  TreeEntry e{kind, std::move(path), kind == TreeEntry::Kind::Dir ? 0 : static_cast<int64_t>(st.st_size),
              stamp_ns(st.st_mtim), stamp_ns(st.st_ctim)};
  int64_t distance = e.ctime_ns > now ? e.ctime_ns - now : now - e.ctime_ns;
  e.trusted = distance > (coarse(st) ? kCoarseTickNs : kFineTickNs);
  return e;
}

// The result is the latest time, over all untrusted entries, just past the fine tick after their
// change time. Untrusted ctimes of 1,000,000,005 and 2,000,000,007 give 2,020,000,008. When there
// are no untrusted entries, the result is empty.
std::optional<int64_t> trust_deadline(const std::vector<TreeEntry>& entries) {
  std::optional<int64_t> deadline;
  for (const auto& e : entries) {
    if (e.trusted) continue;
    // An untrusted entry whose stamps both fall on whole seconds gives no deadline at all, rather
    // than one based on the fine tick.
    if (e.ctime_ns % 1'000'000'000 == 0 && e.mtime_ns % 1'000'000'000 == 0) return std::nullopt;
    deadline = std::max(deadline.value_or(0), e.ctime_ns + kFineTickNs + 1);
  }
  return deadline;
}

namespace {

// The root, opened once per check: stats of the entries below it start there
// instead of walking the root's own path each time (a third of the path
// components in a typical tree).
class OpenRoot {
 public:
  // O_PATH opens the directory only for lookups. The descriptor is kept only if the path, looked
  // up without following a link, still has the same device and inode. Otherwise every stat falls
  // back to full paths.
  explicit OpenRoot(const fs::path& root) : root_(root) {
    int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat by_fd, by_path;
    // Only while the path still names the directory opened.
    if (fd >= 0 && ::fstat(fd, &by_fd) == 0 && ::lstat(root.c_str(), &by_path) == 0 &&
        by_fd.st_dev == by_path.st_dev && by_fd.st_ino == by_path.st_ino) {
      fd_ = fd;
    } else if (fd >= 0) {
      ::close(fd);
    }
  }
  OpenRoot(const OpenRoot&) = delete;
  OpenRoot& operator=(const OpenRoot&) = delete;
  ~OpenRoot() {
    if (fd_ >= 0) ::close(fd_);
  }

  // stat(2) of the entry's path (lstat(2) with `no_follow`); 0 or -1 with errno.
  int stat(const std::string& path, struct stat& st, bool no_follow) const {
    // The root itself, paths outside it and paths too long to name as a
    // whole keep the path's own answer.
    if (fd_ >= 0 && !path.empty() && path.front() != '/' && root_.native().size() + 1 + path.size() < PATH_MAX)
      return ::fstatat(fd_, path.c_str(), &st, no_follow ? AT_SYMLINK_NOFOLLOW : 0);
    // The root itself, absolute paths and very long paths are looked up by their whole text.
    const std::string full = absolute_text(root_, path);
    return no_follow ? ::lstat(full.c_str(), &st) : ::stat(full.c_str(), &st);
  }

 private:
  // This is a reference, so an OpenRoot must not outlive the path it was built from;
  // first_change's parameter outlives it.
  const fs::path& root_;
  int fd_ = -1;
};

// For Absent, other errors such as EACCES count as a change. For Present, any successful lstat
// holds and times are not compared. For Dir, lstat is used, so a link to a directory fails. For
// Admitted and Watched, links are followed, and the target must be a regular file of the recorded
// size.
bool holds(const OpenRoot& root, const TreeEntry& e) {
  struct stat st;
  switch (e.kind) {
    case TreeEntry::Kind::Absent:
      // A path too long to name stays out of reach just as a missing one does.
      return root.stat(e.path, st, true) != 0 && (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG);
    case TreeEntry::Kind::Present:
      return root.stat(e.path, st, true) == 0;
    case TreeEntry::Kind::Dir:
      if (root.stat(e.path, st, true) != 0 || !S_ISDIR(st.st_mode)) return false;
      break;
    case TreeEntry::Kind::Admitted:
    case TreeEntry::Kind::Watched:
      if (root.stat(e.path, st, false) != 0 || !S_ISREG(st.st_mode) || static_cast<int64_t>(st.st_size) != e.size)
        return false;
      break;
  }
  // An untrusted entry never holds, so it is always reported as a change.
  return e.trusted && stamp_ns(st.st_mtim) == e.mtime_ns && stamp_ns(st.st_ctim) == e.ctime_ns;
}

}  // namespace

// The result is the path of the first entry that no longer holds, or nothing when all of them
// hold.
std::optional<std::string> first_change(const fs::path& root, const std::vector<TreeEntry>& entries) {
  // One stat per entry is the whole cost (a file changed in place leaves its
  // folder's time alone, so no folder can vouch for its files). A large tree
  // is split in two halves checked side by side; the first change in entry
  // order is reported either way.
  constexpr size_t kSplitAbove = 2048;
  const OpenRoot open_root(root);
  auto first_in = [&](size_t from, size_t to) -> std::optional<size_t> {
    for (size_t i = from; i < to; ++i)
      if (!holds(open_root, entries[i])) return i;
    return std::nullopt;
  };
  std::optional<size_t> found;
  if (entries.size() <= kSplitAbove) {
    found = first_in(0, entries.size());
  } else {
    // With 5000 entries, this thread checks 0 to 2499 and the other thread checks 2500 to 4999.
    // The second half's result is used only when the first half has none, which keeps entry order.
    const size_t half = entries.size() / 2;
    std::optional<size_t> second;
    std::thread other;
    try {
      other = std::thread([&] { second = first_in(half, entries.size()); });
    } catch (const std::system_error&) {
      second = first_in(half, entries.size());  // no thread to be had: check it here
    }
    found = first_in(0, half);
    // The lambda writes `second` by reference, so it is read only after the join.
    if (other.joinable()) other.join();
    if (!found) found = second;
  }
  if (found) return entries[*found].path;
  return std::nullopt;
}

// Each line is "kind size mtime ctime path". A trusted Admitted entry becomes the kind letter,
// then for example "12 1700 1800 src/a.py".
std::string encode_tree(const std::vector<TreeEntry>& entries) {
  std::string out(kHeader);
  out.reserve(entries.size() * 64);
  for (const auto& e : entries) {
    out += static_cast<char>(e.kind);
    out += ' ';
    out += std::to_string(e.size);
    out += ' ';
    out += std::to_string(e.mtime_ns);
    out += ' ';
    // An untrusted entry stores kUntrusted in place of its ctime. That marker is how decode_tree
    // restores the flag; the real ctime is not kept.
    out += std::to_string(e.trusted ? e.ctime_ns : kUntrusted);
    out += ' ';
    append_escaped(out, e.path);
    out += '\n';
  }
  return out;
}

// Any malformed line, or a last line without its newline, rejects the whole text.
std::optional<std::vector<TreeEntry>> decode_tree(std::string_view text) {
  if (!text.starts_with(kHeader)) return std::nullopt;
  text.remove_prefix(kHeader.size());
  std::vector<TreeEntry> out;
  out.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')));
  while (!text.empty()) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    if (line.size() < 2 || !known_kind(line[0]) || line[1] != ' ') return std::nullopt;
    TreeEntry e;
    e.kind = static_cast<TreeEntry::Kind>(line[0]);
    line.remove_prefix(2);
    if (!read_i64(line, e.size) || !read_i64(line, e.mtime_ns) || !read_i64(line, e.ctime_ns)) return std::nullopt;
    // Only the kUntrusted marker marks an entry untrusted; any other ctime is trusted.
    e.trusted = e.ctime_ns != kUntrusted;
    auto path = unescape(line);
    if (!path) return std::nullopt;
    e.path = std::move(*path);
    out.push_back(std::move(e));
  }
  return out;
}

// ---- recording ---------------------------------------------------------------------

TreeRecorder::TreeRecorder(fs::path root) : root_(std::move(root)), now_(now_ns()) { outside_root(); }

// A regular file, or a link to one, becomes Watched with its stamps. A failing lstat gives Absent.
// Anything else, such as a directory or a dangling link, gives Present, with no times.
void TreeRecorder::watch_path(const fs::path& absolute, std::string stored) {
  struct stat st;
  if (is_regular(absolute.native(), st)) {
    entries_.push_back(make_entry(TreeEntry::Kind::Watched, std::move(stored), st, now_));
  } else if (::lstat(absolute.c_str(), &st) != 0) {
    entries_.push_back({TreeEntry::Kind::Absent, std::move(stored), 0, 0, 0});
  } else {
    entries_.push_back({TreeEntry::Kind::Present, std::move(stored), 0, 0, 0});
  }
}

// Paths are stored absolute, so OpenRoot::stat looks them up by their whole path and not under the
// root.
void TreeRecorder::outside_root() {
  // Ignore files and repository markers of every parent speak about the
  // walk too (walker.h); their appearance would not change any recorded time.
  for (fs::path p = root_; p.has_relative_path();) {
    // The parent is taken before the checks, so only ancestors are recorded. With root "/r/a", the
    // loop covers "/r" and then "/", and stops there.
    p = p.parent_path();
    for (const char* name : kIgnoreFileNames) watch_path(p / name, (p / name).native());
    for (const char* marker : {".git", ".jj"}) {
      fs::path m = p / marker;
      struct stat st;
      bool present = ::lstat(m.c_str(), &st) == 0;
      entries_.push_back({present ? TreeEntry::Kind::Present : TreeEntry::Kind::Absent, m.native(), 0, 0, 0});
    }
    if (auto common = scanner::git_common_dir(p)) {
      fs::path exclude = *common / "info" / "exclude";
      watch_path(exclude, exclude.native());
    }
  }
  // The global excludes file, when there is one, is watched once, outside the loop.
  if (auto global = scanner::global_excludes_file()) watch_path(*global, global->native());
}

// A directory that cannot be looked up is recorded as Absent, and nothing below it is recorded
// here.
void TreeRecorder::directory(std::string_view relative, const scanner::WalkEntry* entry) {
  auto dir = [&] { return relative.empty() ? root_ : root_ / fs::path(std::string(relative)); };
  struct stat st;
  // The walk's own metadata of a listed directory spares a lookup of its path.
  if (entry && entry->dir_stat) {
    // The walk's metadata of the directory is reused, which saves one lookup.
    st = *entry->dir_stat;
  } else if (::lstat(dir().c_str(), &st) != 0) {
    entries_.push_back({TreeEntry::Kind::Absent, std::string(relative), 0, 0, 0});
    return;
  }
  entries_.push_back(make_entry(TreeEntry::Kind::Dir, std::string(relative), st, now_));
  std::string prefix = relative.empty() ? std::string() : std::string(relative) + "/";
  // Without a walk entry, every name is looked up.
  auto may_hold = [&](const char* name) { return !entry || entry->may_hold(name); };
  for (const char* name : kIgnoreFileNames) {
    if (!may_hold(name)) continue;
    struct stat fst;
    // Only ignore files that exist as regular files get an entry here. A missing one is not
    // recorded as Absent, as watch_path would do.
    if (is_regular((dir() / name).native(), fst))
      entries_.push_back(make_entry(TreeEntry::Kind::Watched, prefix + name, fst, now_));
  }
  struct stat gst;
  // .git is tested with lstat and any file type counts. Only its presence decides whether the
  // repository's info/exclude is watched.
  if (may_hold(".git") && ::lstat((dir() / ".git").c_str(), &gst) == 0) {
    if (auto common = scanner::git_common_dir(dir())) {
      fs::path exclude = *common / "info" / "exclude";
      watch_path(exclude, exclude.native());
    }
  }
}

// The new entry's index in entries_ is returned.
size_t TreeRecorder::admitted(std::string_view relative, const struct stat& st) {
  entries_.push_back(make_entry(TreeEntry::Kind::Admitted, std::string(relative), st, now_));
  return entries_.size() - 1;
}

void TreeRecorder::watched(std::string_view relative, const struct stat& st) {
  entries_.push_back(make_entry(TreeEntry::Kind::Watched, std::string(relative), st, now_));
}

}  // namespace norvo::atlas
