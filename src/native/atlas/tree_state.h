// The state of a project tree as the last scan saw it: every directory it
// walked, every file it admitted, every ignore file that shaped the walk, and
// the places where a new ignore file would change it. The freshness check
// compares this record with the disk using file metadata only; the span
// tools take the admitted files from it while it still holds.
//
// Why directory times suffice: creating, deleting or renaming an entry
// changes its directory's modification time, so an unchanged directory has
// the entries it had; contents are covered by each recorded file's own
// metadata. Ignored folders are not recorded, and changes inside them do not
// matter unless an ignore file changes, which is recorded. Time stamps close
// to the moment they were read cannot vouch for the next change (file
// systems stamp in coarse ticks), so they are recorded as untrusted and seen
// as changed by the next check.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvo::atlas::scanner {
struct WalkEntry;
}

namespace norvo::atlas {

struct TreeEntry {
  enum class Kind : char {
    Dir = 'D',       // a directory walked (links not followed); its times
    Admitted = 'P',  // a Python file the scan admitted; size and times
    Watched = 'F',   // an ignore file or a file skipped for its size; size and times
    Absent = 'X',    // a path that did not exist and would matter if it did
    Present = 'E',   // a path that existed, whatever it is and however it changes
  };
  Kind kind = Kind::Dir;
  std::string path;  // bytes, relative to the root ("" is the root); absolute outside it
  int64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  // False when read too close to the change time to vouch for the next
  // change: a file system stamps in ticks, and a change within the same tick
  // would keep every time stamp. Stored as a change time of kUntrusted.
  bool trusted = true;
};

inline constexpr int64_t kUntrusted = -1;

// Nanoseconds of a time stamp.
int64_t stamp_ns(const struct timespec& ts);

// The wall clock in nanoseconds since the epoch.
int64_t now_ns();

// Builds an entry from metadata read at `now`; it is untrusted when its change
// time lies within a tick of `now`, either side: 20 ms on file systems with
// fine time stamps (nanosecond parts), two seconds on those without.
TreeEntry make_entry(TreeEntry::Kind kind, std::string path, const struct stat& st, int64_t now);

// When entries are untrusted only for a fine tick, the wall-clock time (ns)
// after which metadata read again can be trusted; nullopt when every entry
// is trusted or some needs a coarse tick (not worth waiting for).
std::optional<int64_t> trust_deadline(const std::vector<TreeEntry>& entries);

// The first entry that no longer describes the disk below `root` (the same
// kind of object with the same size and times, still nothing for Absent,
// still something for Present), or nullopt when all do.
std::optional<std::string> first_change(const std::filesystem::path& root, const std::vector<TreeEntry>& entries);

// Text form kept in the index: one line per entry, paths escaped so that any
// bytes survive (and the text stays ASCII). decode gives nullopt for text it
// did not write.
std::string encode_tree(const std::vector<TreeEntry>& entries);
std::optional<std::vector<TreeEntry>> decode_tree(std::string_view text);

// The ignore files one directory can hold, as discovery reads them.
inline constexpr const char* kIgnoreFileNames[] = {".norvoignore", ".ignore", ".gitignore"};

// Records the directories and ignore files of a walk, and the ignore files and
// repository markers above the root and in git's own places (see walker.h).
class TreeRecorder {
 public:
  explicit TreeRecorder(std::filesystem::path root);

  // A directory of the walk (`relative` "" for the root): its times, its
  // ignore files, and its repository's exclude file when it is a repository top.
  // With the walk's `entry` for it, files its listing lacks are not probed.
  void directory(std::string_view relative, const scanner::WalkEntry* entry = nullptr);
  // Returns the index of the new entry.
  size_t admitted(std::string_view relative, const struct stat& st);
  void watched(std::string_view relative, const struct stat& st);

  std::vector<TreeEntry> take() { return std::move(entries_); }

 private:
  void watch_path(const std::filesystem::path& absolute, std::string stored);
  void outside_root();

  std::filesystem::path root_;
  int64_t now_;
  std::vector<TreeEntry> entries_;
};

}  // namespace norvo::atlas
