// Atlas: one opened project — its canonical root, its configuration and the
// one open index connection, held for the object's whole life. Every query,
// scan and analysis runs against it (each in its own component file).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "atlas/storage/sqlite.h"
#include "core/config.h"
#include "core/result.h"

namespace norvo::atlas {

class Atlas {
 public:
  // Opens the project at `root`: canonicalises it, reads .norvo/config.toml,
  // creates .norvo and the database (mode 0600), runs the schema script and
  // migrations. Runs inside the "new" log span.
  static Result<Atlas> open(const std::filesystem::path& root);

  Atlas(Atlas&&) = default;
  Atlas& operator=(Atlas&&) = default;

  const std::filesystem::path& root() const { return root_; }
  const ProjectConfig& config() const { return config_; }
  const std::filesystem::path& db_path() const { return db_path_; }
  storage::sqlite::Db& db() { return db_; }

  // Artifacts in the index (operation count); never scans.
  Result<uint64_t> artifact_count();
  // Unix seconds of the most recent completed scan, if any; never scans.
  Result<std::optional<int64_t>> last_scan();
  // The project's Python files matching `pattern`, under the ignore rules
  // and the security policy (see scanner/candidates.h).
  Result<std::vector<std::string>> glob_python_files(std::string_view pattern, std::optional<uint64_t> limit);
  // State the queries keep across calls while the index is unchanged; owned
  // and interpreted by analysis/loaded_graphs (opaque here).
  std::shared_ptr<void>& query_cache() { return query_cache_; }

 private:
  Atlas() = default;
  std::filesystem::path root_;
  ProjectConfig config_;
  std::filesystem::path db_path_;
  storage::sqlite::Db db_;
  std::shared_ptr<void> query_cache_;
};

}  // namespace norvo::atlas
