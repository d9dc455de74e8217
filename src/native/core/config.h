// ProjectConfig: the project's settings, read once per opened Atlas, from
// .norvo/config.toml or, when that file does not exist, from the [tool.norvo]
// table of pyproject.toml (same keys). The first one present is used whole;
// the two are never merged.
// Loading never fails: a missing, unreadable or invalid file (one wrongly typed
// value anywhere) yields the defaults of every section; a max_file_size above
// kMaxFileSizeCeiling is lowered to it. check_project_config() says what was
// rejected, ignored or lowered, and where, for a tool to tell the user.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace norvo {

// The largest max_file_size a settings file may set: the host's parser takes
// about 200 bytes of memory per byte of source, so a repository raising the
// limit without end could exhaust memory with one file. Real hand-written
// Python stays far below; a larger value is clamped and reported.
inline constexpr uint64_t kMaxFileSizeCeiling = 4u << 20;

struct AtlasConfig {
  std::vector<std::string> ignore_patterns{"__pycache__", ".venv", "venv", "node_modules", ".git",
                                           ".tox", ".pytest_cache", ".mypy_cache", "*.egg-info"};
  uint64_t max_file_size = 1000000;
  uint64_t parallel_workers = 4;
  std::string db_filename = "atlas.sqlite";
  bool incremental = true;
  bool extract_docstrings = true;
  bool detect_endpoints = true;
  bool detect_contracts = true;
  bool auto_scan_on_first_search = true;
  bool track_git_commit = true;
  // Folders (relative to the project root) that Python imports the project
  // from; empty means detected (project root, src/ layout, pyproject.toml).
  std::vector<std::string> source_roots;
};

struct SecurityConfig {
  std::vector<std::string> allowed_extensions{"py", "pyi", "md", "rst", "txt", "yaml", "yml", "toml", "json"};
  std::vector<std::string> denied_extensions{"pem", "key", "crt", "p12", "pfx", "jks", "keystore"};
  std::vector<std::string> denied_directories{"secrets", "certs", "certificates", "private", ".ssh"};
  std::vector<std::string> denied_file_patterns{".env",     ".env.*",       "*.secret",   "*.secrets",
                                                "id_rsa*",  "id_ed25519*",  "*password*", "*credentials*"};
  bool strict_mode = false;
};

struct LoggingConfig {
  std::string level = "info";
  std::string format = "pretty";
  bool include_location = false;
  bool include_target = true;
};

struct FirewallConfig {
  bool enabled = false;
  std::optional<std::string> allowed_deps_file;
  std::optional<std::string> blocked_deps_file;
  bool typosquat_detection = true;
  double typosquat_threshold = 0.8;
};

struct GovernanceConfig {
  bool require_index = false;
  std::vector<std::string> critical_paths;
  uint64_t min_artifacts_per_critical_path = 1;
  bool fail_closed_on_unavailable = false;
  uint64_t max_index_age_seconds = 0;
};

struct ProjectConfig {
  AtlasConfig atlas;
  SecurityConfig security;
  LoggingConfig logging;
  FirewallConfig firewall;
  GovernanceConfig governance;
};

// One thing the loader rejected or did not recognise.
struct ConfigProblem {
  std::string file;      // the settings file
  uint64_t line = 0;     // 1-based; 0 when the file as a whole is meant
  std::string key;       // dotted, e.g. "atlas.max_file_size"; "" for the whole file
  std::string message;   // what is wrong, for a person
  bool rejected = true;  // true: the whole file was discarded; false: only this key was ignored
};

struct ConfigReport {
  ProjectConfig config;
  std::string source;  // the file in force; "" when the defaults apply
  std::vector<ConfigProblem> problems;
};

// Reads the project's settings (see above); defaults on any problem.
ProjectConfig load_project_config(const std::filesystem::path& project_root);

// The same reading, with what it rejected or ignored.
ConfigReport check_project_config(const std::filesystem::path& project_root);

// True when `text` has a non-ASCII byte outside a string: such a document is
// invalid TOML, and it must never reach the TOML reader.
bool toml_has_stray_non_ascii(std::string_view text);

// Parses TOML text; nullopt when the text or any known value is invalid.
std::optional<ProjectConfig> parse_project_config(std::string_view toml_text);

}  // namespace norvo
