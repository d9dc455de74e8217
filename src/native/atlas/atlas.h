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

#include <nlohmann/json_fwd.hpp>

#include "atlas/analysis/records.h"
#include "atlas/storage/sqlite.h"
#include "core/config.h"
#include "core/result.h"

namespace norvo::atlas {

class Atlas {
 public:
  // Opens the project at `root` (ProjectNotFound when nothing is there, as
  // the system sees it through links): canonicalises it, reads .norvo/config.toml,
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
  // The analyses, each documented with its component in atlas/analysis; the
  // callers of the facade see their records (analysis/records.h) only.
  Result<std::vector<analysis::DetectedPattern>> detect_patterns();
  Result<std::vector<analysis::DetectedPattern>> get_patterns();
  Result<std::vector<analysis::DuplicateMatch>> find_duplicates(const analysis::StructureLimits& limits);
  Result<std::vector<analysis::Span>> grep_spans(std::string_view query, std::optional<uint64_t> limit,
                                                 std::optional<std::string_view> path_glob);
  Result<std::vector<analysis::Span>> search_spans(std::string_view query, std::optional<uint64_t> limit);
  Result<std::string> read_span(std::string_view file_path, uint64_t line_start, uint64_t line_end,
                                std::optional<uint64_t> max_bytes);
  Result<std::vector<std::string>> get_dependents(std::string_view file_path);
  Result<std::vector<std::string>> get_dependencies(std::string_view file_path);
  Result<std::vector<analysis::ImportCycle>> detect_cycles();
  Result<analysis::ImpactReport> analyze_function_impact(std::string_view qualified_name);
  Result<analysis::ImpactReport> analyze_file_impact(std::string_view file_path);
  // The FastAPI analyses, each as its JSON tree.
  Result<nlohmann::json> fastapi_scaling_policy();
  Result<nlohmann::json> analyze_fastapi_scaling();
  Result<nlohmann::json> analyze_fastapi_router_topology();
  Result<nlohmann::json> fastapi_truth_capsule(const analysis::CapsuleRequest& request);

  // State the queries keep across calls while the index is unchanged; owned
  // and interpreted by analysis/loaded_graphs (opaque here).
  std::shared_ptr<void>& query_cache() { return query_cache_; }
  // The last scan's tree record as the freshness check decoded it, kept while
  // the index is unchanged; owned and interpreted by staleness.cc.
  std::shared_ptr<void>& tree_cache() { return tree_cache_; }

 private:
  Atlas() = default;
  std::filesystem::path root_;
  ProjectConfig config_;
  std::filesystem::path db_path_;
  storage::sqlite::Db db_;
  std::shared_ptr<void> query_cache_;
  std::shared_ptr<void> tree_cache_;
};

}  // namespace norvo::atlas
