// Strict TOML mapping of config.toml onto ProjectConfig with per-key defaults.
#include "core/config.h"

#include "core/file_read.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <toml++/toml.h>

namespace norvo {

namespace {

// Each reader leaves `out` untouched when the key is absent and returns false
// when the key is present with a value of the wrong type.
bool read(const toml::table& t, std::string_view key, bool& out) {
  // An absent key keeps the default already in `out`, which is how per-key defaults come about.
  const toml::node* n = t.get(key);
  if (!n) return true;
  if (!n->is_boolean()) return false;
  out = n->as_boolean()->get();
  return true;
}
bool read(const toml::table& t, std::string_view key, std::string& out) {
  const toml::node* n = t.get(key);
  if (!n) return true;
  if (!n->is_string()) return false;
  out = n->as_string()->get();
  return true;
}
bool read(const toml::table& t, std::string_view key, std::optional<std::string>& out) {
  const toml::node* n = t.get(key);
  if (!n) return true;
  if (!n->is_string()) return false;
  out = n->as_string()->get();
  return true;
}
bool read(const toml::table& t, std::string_view key, uint64_t& out) {
  const toml::node* n = t.get(key);
  if (!n) return true;
  if (!n->is_integer()) return false;
  int64_t v = n->as_integer()->get();
  // TOML integers are signed 64-bit, so the largest value that can be read is INT64_MAX. A
  // negative value is reported like a wrong type.
  if (v < 0) return false;
  out = static_cast<uint64_t>(v);
  return true;
}
bool read(const toml::table& t, std::string_view key, double& out) {
  const toml::node* n = t.get(key);
  if (!n) return true;
  // An integer is accepted for a float setting, so typosquat_threshold = 1 reads as 1.0.
  if (n->is_floating_point()) out = n->as_floating_point()->get();
  else if (n->is_integer()) out = static_cast<double>(n->as_integer()->get());
  else return false;
  return true;
}
bool read(const toml::table& t, std::string_view key, std::vector<std::string>& out) {
  const toml::node* n = t.get(key);
  if (!n) return true;
  const toml::array* arr = n->as_array();
  if (!arr) return false;
  // The list is built apart and moved in only when every item is a string, so ["a", 1] leaves the
  // default list unchanged.
  std::vector<std::string> v;
  for (const auto& item : *arr) {
    if (!item.is_string()) return false;
    v.push_back(item.as_string()->get());
  }
  out = std::move(v);
  return true;
}

// A section given as something other than a table is a type error too.
bool section(const toml::table& root, std::string_view name, const toml::table*& out) {
  // Absent gives true with `out` null; present but not a table gives false. Callers need both
  // results to tell these cases apart.
  out = nullptr;
  const toml::node* n = root.get(name);
  if (!n) return true;
  out = n->as_table();
  return out != nullptr;
}

}  // namespace

namespace {
// TOML allows bytes above 0x7F only inside strings and comments. The system's
// TOML reader reaches undefined behaviour on some of them elsewhere, so such a
// document is rejected before it is handed over (it is invalid anyway). A
// quote opens a string only where TOML lets one stand: at a line start or
// after one of = [ { , . (spaces between).
std::optional<size_t> non_ascii_outside_strings(std::string_view d) {
  size_t i = 0, n = d.size();
  // `prev` starts as a newline so a quote at the very start of the document counts as being at a
  // line start.
  unsigned char prev = '\n';
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(d[i]);
    // Returns the offset of the first byte above 0x7F found outside a comment or string; `é = 1`
    // gives 0.
    if (c >= 0x80) return i;
    if (c == '#') {
      // A comment runs to the newline, which is then read in the next step and sets `prev` to a
      // line start.
      size_t j = d.find('\n', i);
      i = j == std::string_view::npos ? n : j;
      continue;
    }
    // `prev` is the last non-blank character, so in `a = "é"` the quote follows '=' and opens a
    // string whose content is skipped; a dotted key such as `a."é"` opens after '.'.
    if ((c == '"' || c == '\'') && std::string_view("\n=[{,.").find(static_cast<char>(prev)) != std::string_view::npos) {
      // Three equal quote characters open a multi-line string that ends only at the same three
      // characters. A single quote ends at its match or at a newline.
      std::string close = d.substr(i, 3) == std::string(3, static_cast<char>(c)) ? std::string(3, static_cast<char>(c))
                                                                                 : std::string(1, static_cast<char>(c));
      size_t j = i + close.size();
      while (j < n) {
        // Backslash escapes are skipped two bytes at a time only in basic strings, so an escaped
        // quote does not close the string; literal strings in single quotes have no escapes.
        if (c == '"' && d[j] == '\\') {
          j += 2;
          continue;
        }
        if (d.substr(j, close.size()) == close || (close.size() == 1 && d[j] == '\n')) break;
        ++j;
      }
      // This also steps past the closing quote or newline; when no closer is found, `i` runs past
      // the end and the scan stops.
      i = j + close.size();
      prev = c;
      continue;
    }
    // Blanks never change `prev`, so "= " followed by a quote still opens a string.
    if (c != ' ' && c != '\t' && c != '\r') prev = c;
    ++i;
  }
  return std::nullopt;
}
}  // namespace

namespace {

// Collects the problems of one settings table. A key of the wrong type
// rejects the whole file (the defaults apply), an unknown key is ignored.
struct Checker {
  // `file` and `problems` are references: both must outlive the Checker, and problems are appended
  // to the caller's list.
  const std::string& file;
  std::string prefix;  // "" for config.toml, "tool.norvo." for pyproject.toml
  std::vector<ConfigProblem>& problems;
  bool ok = true;

  // The 1-based source line of a node, or 0 when there is no node to point at.
  static uint64_t line_of(const toml::node* n) { return n ? static_cast<uint64_t>(n->source().begin.line) : 0; }

  template <typename T>
  void key(const toml::table& t, std::string_view section, std::string_view name, T& out, const char* expected) {
    // A failed read leaves the value as it was and clears `ok`. For prefix "tool.norvo." the
    // problem names "tool.norvo.atlas.max_file_size" with "expected a whole number, 0 or more",
    // flagged true like every problem that rejects the file.
    if (read(t, name, out)) return;
    ok = false;
    problems.push_back({file, line_of(t.get(name)), prefix + std::string(section) + "." + std::string(name),
                        std::string("expected ") + expected, true});
  }

  // A value above `ceiling` is lowered to it; the rest of the file applies.
  void clamp(const toml::table& t, std::string_view section, std::string_view name, uint64_t& value,
             uint64_t ceiling) {
    // Runs after key(), so it checks the value read or, when the key is absent or wrongly typed,
    // the default. Lowering a value is only noted (flag false), and `ok` stays true.
    if (value <= ceiling) return;
    value = ceiling;
    problems.push_back({file, line_of(t.get(name)), prefix + std::string(section) + "." + std::string(name),
                        "above the largest allowed value, " + std::to_string(ceiling) + ", which is used instead",
                        false});
  }

  void unknown(const toml::table& t, std::string_view section, std::initializer_list<std::string_view> known) {
    // Each key not in `known` is reported with its own line and otherwise ignored. The `known`
    // lists in the section readers must name every key they read.
    for (const auto& [k, v] : t) {
      bool found = false;
      for (auto name : known) found = found || k.str() == name;
      if (!found)
        problems.push_back({file, line_of(&v), prefix + std::string(section) + "." + std::string(k.str()),
                            "unknown key (ignored)", false});
    }
  }
};

// These texts follow "expected " in the wrong-type messages.
constexpr const char* kStrings = "a list of strings";
constexpr const char* kUint = "a whole number, 0 or more";

constexpr const char* kBool = "true or false";

// Reports the top-level keys that are no section, and sections that are no table.
void check_sections(const toml::table& root, Checker& ck) {
  // An unknown top-level name is only noted, but a known section given as something other than a
  // table clears `ok`. parse_settings then skips that section because section() fails.
  for (const auto& [k, v] : root) {
    std::string_view name = k.str();
    bool known = name == "atlas" || name == "security" || name == "logging" || name == "firewall" || name == "governance";
    if (!known)
      ck.problems.push_back({ck.file, Checker::line_of(&v), ck.prefix + std::string(name), "unknown section (ignored)", false});
    else if (!v.is_table()) {
      ck.ok = false;
      ck.problems.push_back({ck.file, Checker::line_of(&v), ck.prefix + std::string(name), "expected a table", true});
    }
  }
}

void read_atlas(const toml::table& s, AtlasConfig& a, Checker& ck) {
  ck.key(s, "atlas", "ignore_patterns", a.ignore_patterns, kStrings);
  ck.key(s, "atlas", "max_file_size", a.max_file_size, kUint);
  // The ceiling is applied right after the value is read, so a larger value is lowered to
  // kMaxFileSizeCeiling instead of rejecting the file.
  ck.clamp(s, "atlas", "max_file_size", a.max_file_size, kMaxFileSizeCeiling);
  ck.key(s, "atlas", "parallel_workers", a.parallel_workers, kUint);
  ck.key(s, "atlas", "db_filename", a.db_filename, "a string");
  ck.key(s, "atlas", "incremental", a.incremental, kBool);
  ck.key(s, "atlas", "extract_docstrings", a.extract_docstrings, kBool);
  ck.key(s, "atlas", "detect_endpoints", a.detect_endpoints, kBool);
  ck.key(s, "atlas", "detect_contracts", a.detect_contracts, kBool);
  ck.key(s, "atlas", "auto_scan_on_first_search", a.auto_scan_on_first_search, kBool);
  ck.key(s, "atlas", "track_git_commit", a.track_git_commit, kBool);
  ck.key(s, "atlas", "source_roots", a.source_roots, kStrings);
  ck.unknown(s, "atlas", {"source_roots", "ignore_patterns", "max_file_size", "parallel_workers", "db_filename",
                          "incremental", "extract_docstrings", "detect_endpoints", "detect_contracts",
                          "auto_scan_on_first_search", "track_git_commit"});
}

void read_security(const toml::table& s, SecurityConfig& x, Checker& ck) {
  ck.key(s, "security", "allowed_extensions", x.allowed_extensions, kStrings);
  ck.key(s, "security", "denied_extensions", x.denied_extensions, kStrings);
  ck.key(s, "security", "denied_directories", x.denied_directories, kStrings);
  ck.key(s, "security", "denied_file_patterns", x.denied_file_patterns, kStrings);
  ck.key(s, "security", "strict_mode", x.strict_mode, kBool);
  ck.unknown(s, "security", {"allowed_extensions", "denied_extensions", "denied_directories",
                             "denied_file_patterns", "strict_mode"});
}

void read_logging(const toml::table& s, LoggingConfig& l, Checker& ck) {
  ck.key(s, "logging", "level", l.level, "a string");
  ck.key(s, "logging", "format", l.format, "a string");
  ck.key(s, "logging", "include_location", l.include_location, kBool);
  ck.key(s, "logging", "include_target", l.include_target, kBool);
  ck.unknown(s, "logging", {"level", "format", "include_location", "include_target"});
}

void read_firewall(const toml::table& s, FirewallConfig& f, Checker& ck) {
  ck.key(s, "firewall", "enabled", f.enabled, kBool);
  ck.key(s, "firewall", "allowed_deps_file", f.allowed_deps_file, "a string");
  ck.key(s, "firewall", "blocked_deps_file", f.blocked_deps_file, "a string");
  ck.key(s, "firewall", "typosquat_detection", f.typosquat_detection, kBool);
  ck.key(s, "firewall", "typosquat_threshold", f.typosquat_threshold, "a number");
  ck.unknown(s, "firewall", {"enabled", "allowed_deps_file", "blocked_deps_file", "typosquat_detection",
                             "typosquat_threshold"});
}

void read_governance(const toml::table& s, GovernanceConfig& g, Checker& ck) {
  ck.key(s, "governance", "require_index", g.require_index, kBool);
  ck.key(s, "governance", "critical_paths", g.critical_paths, kStrings);
  ck.key(s, "governance", "min_artifacts_per_critical_path", g.min_artifacts_per_critical_path, kUint);
  ck.key(s, "governance", "fail_closed_on_unavailable", g.fail_closed_on_unavailable, kBool);
  ck.key(s, "governance", "max_index_age_seconds", g.max_index_age_seconds, kUint);
  ck.unknown(s, "governance", {"require_index", "critical_paths", "min_artifacts_per_critical_path",
                               "fail_closed_on_unavailable", "max_index_age_seconds"});
}

// Fills `c` from a settings table (the document, or pyproject's [tool.norvo]),
// section by section; a section that is no table is skipped.
bool parse_settings(const toml::table& root, ProjectConfig& c, Checker& ck) {
  // Every section is read even after an earlier failure, so a single pass reports all the problems
  // of the file.
  check_sections(root, ck);
  const toml::table* s = nullptr;
  if (section(root, "atlas", s) && s) read_atlas(*s, c.atlas, ck);
  if (section(root, "security", s) && s) read_security(*s, c.security, ck);
  if (section(root, "logging", s) && s) read_logging(*s, c.logging, ck);
  if (section(root, "firewall", s) && s) read_firewall(*s, c.firewall, ck);
  if (section(root, "governance", s) && s) read_governance(*s, c.governance, ck);
  return ck.ok;
}

// Parses a whole document; nullopt (with a problem) when it is not valid TOML.
std::optional<toml::table> parse_document(std::string_view text, const std::string& file,
                                          std::vector<ConfigProblem>& problems) {
  if (auto at = non_ascii_outside_strings(text)) {
    uint64_t line = 1 + static_cast<uint64_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(*at), '\n'));
    problems.push_back({file, line, "", "not valid TOML: a non-ASCII character outside a string or comment", true});
    return std::nullopt;
  }
  // Only text that passed the byte check reaches toml::parse; a parse error is reported at the
  // line where toml++ found it.
  toml::parse_result parsed = toml::parse(text);
  if (!parsed) {
    const auto& err = parsed.error();
    problems.push_back({file, static_cast<uint64_t>(err.source().begin.line), "",
                        "not valid TOML: " + std::string(err.description()), true});
    return std::nullopt;
  }
  // Moves the table out of the parse result instead of copying it.
  return std::move(parsed).table();
}

}  // namespace

bool toml_has_stray_non_ascii(std::string_view text) { return non_ascii_outside_strings(text).has_value(); }

std::optional<ProjectConfig> parse_project_config(std::string_view text) {
  // The problems list is discarded; any invalid document or wrongly typed key simply gives
  // nullopt, with "config.toml" used only as a label.
  std::vector<ConfigProblem> problems;
  std::string file = "config.toml";
  auto doc = parse_document(text, file, problems);
  if (!doc) return std::nullopt;
  ProjectConfig c;
  Checker ck{file, "", problems};
  if (!parse_settings(*doc, c, ck)) return std::nullopt;
  return c;
}

ConfigReport check_project_config(const std::filesystem::path& project_root) {
  ConfigReport report;
  const auto own = project_root / ".norvo" / "config.toml";
  const auto pyproject = project_root / "pyproject.toml";
  std::error_code ec;
  // symlink_status also counts a dangling symlink as present. Such a file then fails to read and
  // is reported instead of falling back to pyproject.toml.
  const bool own_exists = std::filesystem::exists(std::filesystem::symlink_status(own, ec));
  if (own_exists) {
    std::string file = own.string();
    auto text = read_regular_file(own);
    if (!text) {
      report.problems.push_back({file, 0, "", "cannot be read (not a regular file, or unreadable)", true});
      return report;
    }
    auto doc = parse_document(*text, file, report.problems);
    // An own file that is not valid TOML ends the check without looking at pyproject.toml;
    // report.config stays as ConfigReport left it.
    if (!doc) return report;
    ProjectConfig c;
    Checker ck{file, "", report.problems};
    if (parse_settings(*doc, c, ck)) {
      report.config = std::move(c);
      report.source = file;
    }
  }
  // Errors from the existence test go into `ec` and count as "no pyproject.toml".
  if (!std::filesystem::is_regular_file(pyproject, ec)) return report;
  // pyproject.toml belongs to the whole project: one that is not valid TOML
  // is for other tools to complain about, unless it is where our settings are.
  auto text = read_regular_file(pyproject);
  if (!text) return report;
  std::vector<ConfigProblem> problems;
  std::string file = pyproject.string();
  auto doc = parse_document(*text, file, problems);
  if (!doc) {
    // A plain text search, so "tool.norvo" anywhere, even in a comment, is enough to surface the
    // parse problems, and only when no own config file exists.
    if (!own_exists && text->find("tool.norvo") != std::string::npos)
      report.problems.insert(report.problems.end(), problems.begin(), problems.end());
    return report;
  }
  const toml::node* tool = doc->get("tool");
  // `tool` must be a table to be looked into, but `norvo` is fetched whatever its type, so a
  // non-table value can be reported below.
  const toml::node* ours = tool && tool->is_table() ? tool->as_table()->get("norvo") : nullptr;
  if (!ours) return report;
  // When the own file exists, [tool.norvo] is only noted as ignored, even if the own file was
  // rejected for a wrongly typed key.
  if (own_exists) {
    report.problems.push_back({file, Checker::line_of(ours), "tool.norvo",
                               "ignored: " + own.string() + " exists and takes precedence", false});
    return report;
  }
  if (!ours->is_table()) {
    report.problems.push_back({file, Checker::line_of(ours), "tool.norvo", "expected a table", true});
    return report;
  }
  ProjectConfig c;
  // The prefix makes every problem path start with "tool.norvo.", matching where the keys stand in
  // pyproject.toml.
  Checker ck{file, "tool.norvo.", report.problems};
  if (parse_settings(*ours->as_table(), c, ck)) {
    report.config = std::move(c);
    report.source = file;
  }
  return report;
}

ProjectConfig load_project_config(const std::filesystem::path& project_root) {
  // Only the configuration is kept; the problems and the source of the report are dropped.
  return check_project_config(project_root).config;
}

}  // namespace norvo
