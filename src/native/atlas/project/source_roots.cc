// Source-root detection from the configuration, pyproject.toml and the layout.
#include "atlas/project/source_roots.h"

#include <toml++/toml.h>

#include <system_error>

#include "core/config.h"
#include "core/file_read.h"

namespace norvo::atlas::project {

namespace fs = std::filesystem;

namespace {

// Upper bound on the bytes of pyproject.toml handed to read_regular_file, 4 MiB (4 << 20).
constexpr uint64_t kMaxPyprojectBytes = 4ull << 20;

// Normalises first, then skips a folder already listed, so a repeat keeps the place of its first
// occurrence: "./src/" and then "src" give one "src" entry. Absolute paths and ".." paths are
// dropped without error.
void add_root(std::vector<std::string>& out, std::string_view dir) {
  std::optional<std::string> n = normalize_root(dir);
  if (!n) return;
  for (const auto& d : out)
    if (d == *n) return;
  out.push_back(std::move(*n));
}

// The parent folder of a package folder ("src/pkg" -> "src", "pkg" -> "").
std::string parent_dir(std::string_view dir) {
  size_t slash = dir.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(dir.substr(0, slash));
}

// Follows the keys in order and returns nullptr as soon as one is missing or is not a table, so a
// document whose "tool" is a scalar names no roots.
const toml::table* table_at(const toml::table& t, std::initializer_list<std::string_view> keys) {
  const toml::table* cur = &t;
  for (auto k : keys) {
    const toml::node* n = cur->get(k);
    if (!n || !n->is_table()) return nullptr;
    cur = n->as_table();
  }
  return cur;
}

// [tool.setuptools] package-dir {"" = "lib"} and {"pkg" = "lib/pkg"};
// [tool.setuptools.packages.find] where = ["src"].
void setuptools_roots(const toml::table& doc, std::vector<std::string>& out) {
  const toml::table* st = table_at(doc, {"tool", "setuptools"});
  if (!st) return;
  // A dotted key such as "pkg.sub" is ignored, and so is a folder whose last part differs from the
  // package name. {"pkg" = "lib/pkg"} gives "lib"; {"pkg" = "code"} gives nothing.
  if (const toml::table* pd = table_at(*st, {"package-dir"})) {
    for (const auto& [key, value] : *pd) {
      const auto* dir = value.as_string();
      if (!dir) continue;
      std::string_view k = key.str();
      std::string_view d = dir->get();
      // A named package maps to its own folder: the root is that folder's parent
      // when the folder carries the package's name.
      if (k.empty()) add_root(out, d);
      else if (k.find('.') == std::string_view::npos && (d == k || d.ends_with("/" + std::string(k))))
        add_root(out, parent_dir(d));
    }
  }
  // Each `where` entry is a root as written; entries that are not strings are skipped.
  if (const toml::table* find = table_at(*st, {"packages", "find"})) {
    if (const toml::array* where = find->get_as<toml::array>("where")) {
      for (const auto& w : *where)
        if (const auto* s = w.as_string()) add_root(out, s->get());
    }
  }
}

// [tool.poetry] packages = [{include = "pkg", from = "src"}].
void poetry_roots(const toml::table& doc, std::vector<std::string>& out) {
  const toml::table* poetry = table_at(doc, {"tool", "poetry"});
  if (!poetry) return;
  const toml::array* packages = poetry->get_as<toml::array>("packages");
  if (!packages) return;
  for (const auto& p : *packages) {
    const toml::table* entry = p.as_table();
    if (!entry) continue;
    // Only `from` names a root; an entry without it names none here.
    if (const auto* from = entry->get_as<std::string>("from")) add_root(out, from->get());
  }
}

// [tool.hatch.build.targets.wheel] sources = ["src"] or {"src" = ""}, and
// packages = ["src/pkg"] (whose parent folder is the root).
void hatch_roots(const toml::table& doc, std::vector<std::string>& out) {
  const toml::table* wheel = table_at(doc, {"tool", "hatch", "build", "targets", "wheel"});
  if (!wheel) return;
  if (const toml::node* sources = wheel->get("sources")) {
    if (const toml::array* list = sources->as_array()) {
      for (const auto& s : *list)
        if (const auto* text = s.as_string()) add_root(out, text->get());
    } else if (const toml::table* map = sources->as_table()) {
      for (const auto& [key, value] : *map) {
        const auto* repl = value.as_string();
        // In the table form only folders mapped to "" count: {"src" = ""} gives "src", while
        // {"src" = "lib"} is skipped.
        if (repl && repl->get().empty()) add_root(out, key.str());
      }
    }
  }
  if (const toml::array* packages = wheel->get_as<toml::array>("packages")) {
    for (const auto& p : *packages) {
      if (const auto* text = p.as_string()) {
        // Normalised before taking the parent, so "./src/pkg/" becomes "src/pkg" and then "src";
        // an entry that normalises to "" is skipped.
        std::optional<std::string> n = normalize_root(text->get());
        if (n && !n->empty()) add_root(out, parent_dir(*n));
      }
    }
  }
}

bool exists(const fs::path& p, bool dir) {
  std::error_code ec;
  // symlink_status does not follow links, so a symlinked src or __init__.py counts as absent, as
  // does any error.
  auto st = fs::symlink_status(p, ec);
  if (ec) return false;
  return dir ? fs::is_directory(st) : fs::is_regular_file(st);
}

}  // namespace

std::optional<std::string> normalize_root(std::string_view dir) {
  // Both separator styles count as absolute at the start.
  if (dir.starts_with('/') || dir.starts_with('\\')) return std::nullopt;
  std::string out;
  size_t start = 0;
  // The `<=` lets an empty input run once and return "". Empty parts and "." are dropped, and ".."
  // anywhere rejects the whole path: "./src//pkg/" gives "src/pkg".
  while (start <= dir.size()) {
    size_t slash = dir.find_first_of("/\\", start);
    std::string_view part = dir.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out += part;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

std::vector<std::string> pyproject_roots(std::string_view text) {
  std::vector<std::string> out;
  // A text that this check flags names no roots and is never parsed.
  if (toml_has_stray_non_ascii(text)) return out;
  toml::parse_result parsed = toml::parse(text);
  if (!parsed) return out;
  // setuptools first, then poetry, then hatch; duplicates are removed later by add_root, so the
  // earliest keeps priority.
  setuptools_roots(parsed.table(), out);
  poetry_roots(parsed.table(), out);
  hatch_roots(parsed.table(), out);
  return out;
}

SourceRoots detect_source_roots(const fs::path& root, const std::vector<std::string>& configured) {
  SourceRoots roots;
  for (const auto& c : configured) add_root(roots.dirs, c);
  // Detection runs only when no configured folder survived normalisation, for example when every
  // one was absolute.
  if (roots.dirs.empty()) {
    if (auto text = read_regular_file(root / "pyproject.toml", kMaxPyprojectBytes)) {
      for (auto& d : pyproject_roots(*text)) add_root(roots.dirs, d);
    }
    if (exists(root / "src", true) && !exists(root / "src" / "__init__.py", false)) add_root(roots.dirs, "src");
  }
  // Always appended last as the fallback; if "" was already listed it stays at its earlier place.
  add_root(roots.dirs, "");
  if (exists(root / "__init__.py", false)) {
    std::string name = root.filename().string();
    // filename() of a path with a trailing separator is empty, and then no prefix is set.
    if (!name.empty()) roots.root_package_prefix = name + ".";
  }
  return roots;
}

}  // namespace norvo::atlas::project
