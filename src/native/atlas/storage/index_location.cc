/*
 * Checks, with lstat so that links are seen instead of followed, that the index directory is not a
 * symbolic link and that the database and its companion files, where they exist, are regular files
 * owned by the directory's owner. A missing directory or file passes, so a first run that has
 * created nothing yet is not refused.
 */
#include "atlas/storage/index_location.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "util/text.h"

namespace norvo::atlas::storage {

namespace {

AtlasError refused(const std::filesystem::path& path, const std::string& why) {
  return AtlasError::database("check_index_path", "Refusing to use " + util::path_text(path) + ": " + why);
}

}  // namespace

Status check_index_location(const std::filesystem::path& norvo_dir, const std::filesystem::path& db_path) {
  struct stat dir {};
  // Any lstat error other than ENOENT, such as EACCES, refuses the location instead of passing it.
  if (::lstat(norvo_dir.c_str(), &dir) != 0) {
    if (errno == ENOENT) return {};
    return fail(refused(norvo_dir, os_error_text(errno)));
  }
  if (S_ISLNK(dir.st_mode))
    return fail(refused(norvo_dir, "it is a symbolic link; the index must stay inside the project"));
  if (!S_ISDIR(dir.st_mode)) return {};  // creating the directory fails and says so
  // The empty suffix checks the database file itself.
  for (const char* suffix : {"", "-wal", "-journal", "-shm"}) {
    std::filesystem::path p = db_path;
    p += suffix;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return fail(refused(p, os_error_text(errno)));
    }
    if (S_ISLNK(st.st_mode)) return fail(refused(p, "it is a symbolic link"));
    if (!S_ISREG(st.st_mode)) return fail(refused(p, "it is not a regular file"));
    if (st.st_uid != dir.st_uid) return fail(refused(p, "it is owned by another user than its directory"));
  }
  return {};
}

}  // namespace norvo::atlas::storage
