// Opening a project: each failing step ends the open and is returned.
#include "atlas/atlas.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "atlas/scanner/candidates.h"
#include "atlas/storage/index_location.h"
#include "atlas/storage/migrations.h"
#include "atlas/storage/repository.h"
#include "core/logging.h"
#include "util/text.h"

namespace norvo::atlas {

namespace fs = std::filesystem;

namespace {

// The index file's name from the settings: only a plain file name, so a
// project's own settings cannot make the index (and its chmod) land anywhere
// outside .norvo.
std::string_view db_file_name(const ProjectConfig& config) {
  std::string_view name = config.atlas.db_filename;
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    NLOG_WARN("norvo_atlas", "Invalid db_filename; using atlas.sqlite", {"db_filename", util::utf8_lossy(name)});
    return "atlas.sqlite";
  }
  return name;
}

// Creates .norvo when missing; a new one is never writable by others.
Status make_index_dir(const fs::path& norvo_dir) {
  std::error_code ec;
  const bool existed = fs::exists(norvo_dir, ec);
  fs::create_directories(norvo_dir, ec);
  if (ec) {
    return fail(AtlasError::database("create_dir", "Failed to create .norvo directory: " + os_error_text(ec.value())));
  }
  if (!existed) {
    // Under a permissive umask (0) the index directory would be world-writable,
    // letting anyone replace the database; take the write bit from others.
    struct stat st;
    if (::stat(norvo_dir.c_str(), &st) == 0 && (st.st_mode & S_IWOTH)) ::chmod(norvo_dir.c_str(), st.st_mode & 07775);
  }
  return {};
}

// Mode 0600 on the database file, through a descriptor that refuses links,
// so a shipped link is never chmod-ed. A failure is only logged.
void make_private(const fs::path& db_path, const std::string& db_text) {
  int rc = -1;
  int pfd = ::open(db_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (pfd >= 0) {
    do {
      rc = ::fchmod(pfd, 0600);
    } while (rc != 0 && errno == EINTR);
    int err = errno;
    ::close(pfd);
    errno = err;
  }
  if (rc == 0) {
    NLOG_DEBUG("norvo_atlas", "Set secure permissions (600) on database file", {"path", db_text});
  } else {
    NLOG_WARN("norvo_atlas", "Failed to set secure permissions on database file", {"path", db_text},
              {"error", os_error_text(errno)});
  }
}

}  // namespace

Result<Atlas> Atlas::open(const fs::path& root) {
  struct stat st;
  if (::stat(root.c_str(), &st) != 0) return fail(AtlasError::project_not_found(util::path_text(root)));
  log::Span span("new", {{"project", util::path_text(root)}});
  Atlas a;
  std::error_code ec;
  a.root_ = fs::canonical(root, ec);
  if (ec) {
    return fail(AtlasError::walk_failed(util::path_text(root),
                                        "Failed to resolve project root: " + os_error_text(ec.value())));
  }
  a.config_ = load_project_config(a.root_);
  a.db_path_ = a.root_ / ".norvo" / std::string(db_file_name(a.config_));

  const fs::path norvo_dir = a.db_path_.parent_path();
  NORVO_TRY(storage::check_index_location(norvo_dir, a.db_path_));
  NORVO_TRY(make_index_dir(norvo_dir));
  std::string db_text = util::path_text(a.db_path_);
  // Create a new database file private from its first byte, not only after the chmod below.
  int fd = ::open(a.db_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::close(fd);
  a.db_ = NORVO_TRY(storage::sqlite::Db::open(a.db_path_.native(), 5000));
  make_private(a.db_path_, db_text);

  NORVO_TRY(a.db_.exec("PRAGMA foreign_keys = ON", "pragma"));
  NORVO_TRY(a.db_.exec(storage::schema_script(), "schema"));
  NORVO_TRY(storage::migrate(a.db_));

  NLOG_INFO("norvo_atlas::storage::repository", "Database initialized", {"path", db_text});
  NLOG_INFO("norvo_atlas", "Atlas initialized", {"db_path", db_text});
  return a;
}

Result<uint64_t> Atlas::artifact_count() { return storage::count(db_); }

Result<std::optional<int64_t>> Atlas::last_scan() { return storage::last_scan(db_); }

Result<std::vector<std::string>> Atlas::glob_python_files(std::string_view pattern, std::optional<uint64_t> limit) {
  return scanner::glob_python_files(root_, config_, pattern, limit);
}

}  // namespace norvo::atlas
