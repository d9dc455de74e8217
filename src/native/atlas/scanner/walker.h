// The project walker: a depth-first walk of a directory tree that honours
// ignore files in gitignore syntax and skips hidden entries.
//
// Honoured, in each visited directory and in every parent of the root:
// .norvoignore (or another custom name), .ignore, and - only inside a git
// repository (a directory holding .git or .jj) - .gitignore, plus the
// repository's .git/info/exclude and the user's global excludes file. When
// several files speak about one path, the first of these kinds with a
// matching line decides (custom, .ignore, .gitignore, info/exclude, global);
// within a kind the deepest directory decides; within a file the last line.
// .gitignore files above the repository top are not used.
//
// Entries come in the order the operating system lists each directory (no
// sorting), a directory's contents right after the directory itself.
// Symbolic links are reported, never followed, so links cannot make the walk
// loop. Ignored directories are not entered. Path bytes are kept as they are;
// invalid UTF-8 is only an issue for whoever turns them into text.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace norvo::atlas::scanner {

struct WalkEntry {
  enum class Type { File, Dir, Symlink, Other };  // as listed, links not followed

  const std::string& absolute;        // the root joined with `relative`, as bytes
  std::string_view relative;          // "/"-separated bytes below the root
  std::string_view name;              // the last component
  Type type;
  size_t depth;                       // 1 for the root's own entries

  struct Child {
    std::string name;
    Type type;
  };
  // A directory's entries as listed; nullptr for other entries.
  const std::vector<Child>* children = nullptr;
  // A listed directory's own metadata, taken when it was opened, before its
  // entries were read (so a later change shows in a later time); nullptr
  // for other entries.
  const struct stat* dir_stat = nullptr;

  // False only when the entry is a listed directory without `name`: lets a
  // caller skip probing for files the listing already rules out.
  bool may_hold(std::string_view name) const;

  // `absolute` as a path, made on first use: most entries never need one.
  const std::filesystem::path& path() const {
    if (!path_) path_.emplace(absolute);
    return *path_;
  }
  mutable std::optional<std::filesystem::path> path_;
};

struct WalkOptions {
  std::string custom_ignore_filename = ".norvoignore";
  // Told of each directory left out because its path is too long to open.
  std::function<void(const WalkEntry&)> too_long;
};

// Walks below `root` (the root itself is not reported), calling `visit` for
// every entry that is neither hidden nor ignored; `visit` returns false to
// stop early. A directory that cannot be listed ends the walk with WalkFailed
// (path: the root; message "{directory}: {system message} (os error N)"),
// except one whose path is too long for the system to open: it is skipped
// with a warning. A pending interrupt stops the walk with interrupted_error().
Status walk(const std::filesystem::path& root, const WalkOptions& options,
            const std::function<bool(const WalkEntry&)>& visit);

}  // namespace norvo::atlas::scanner
