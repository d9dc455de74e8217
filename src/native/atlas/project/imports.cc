// Absolute import names per file, and their targets over the module map.
#include "atlas/project/imports.h"

namespace norvo::atlas::project {

namespace {

// Example: "a.b" becomes "a/b.py".
std::string invented_path(std::string_view dotted) {
  std::string out(dotted);
  for (char& c : out)
    if (c == '.') c = '/';
  out += ".py";
  return out;
}

std::string_view parent_of(std::string_view dotted) {
  size_t dot = dotted.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : dotted.substr(0, dot);
}

}  // namespace

// Level 1 uses the package unchanged, and each further level drops one trailing part. Example:
// package "pkg.sub", level 2, module "m" gives "pkg.m". An early return fires once the base is
// already empty and another climb remains.
std::string absolute_module(const ImportRecord& r, std::string_view package) {
  if (!r.is_relative) return r.module;
  std::string_view base = package;
  for (int64_t up = 1; up < r.level; ++up) {
    if (base.empty()) return r.module;
    base = parent_of(base);
  }
  if (r.module.empty()) return std::string(base);
  if (base.empty()) return r.module;
  return std::string(base) + "." + r.module;
}

std::vector<ImportEdge> import_rows(const std::vector<ImportRecord>& records, std::string_view source_file,
                                   std::string_view package) {
  std::vector<ImportEdge> rows;
  for (const auto& r : records) {
    const std::string base = absolute_module(r, package);
    // Wildcard takes precedence over Relative, and Relative over From, so a relative from-import
    // gets the Relative type.
    const ImportType type = r.is_wildcard      ? ImportType::Wildcard
                            : r.is_relative    ? ImportType::Relative
                            : !r.names.empty() ? ImportType::From
                                               : ImportType::Module;
    auto add = [&](std::string import_name, std::optional<std::string> alias) {
      ImportEdge row;
      row.source_file = std::string(source_file);
      row.import_name = std::move(import_name);
      row.import_type = type;
      row.line_number = r.line_number;
      row.alias = std::move(alias);
      row.is_wildcard = r.is_wildcard;
      row.scope = r.scope;
      rows.push_back(std::move(row));
    };
    // A record with no names, such as `import a.b`, yields one row carrying the record's own
    // alias.
    if (r.names.empty()) {
      add(base, r.alias);
      continue;
    }
    for (size_t i = 0; i < r.names.size(); ++i) {
      // name_aliases may be shorter than names; a name without an alias entry gets nullopt.
      std::optional<std::string> alias = i < r.name_aliases.size() ? r.name_aliases[i] : std::nullopt;
      add(base.empty() ? r.names[i] : base + "." + r.names[i], std::move(alias));
    }
  }
  return rows;
}

std::string import_target(std::string_view import_name, ImportType type, const ModuleMap& modules) {
  if (const std::string* f = modules.file_of(import_name)) return *f;
  // A from-import row names package + "." + name; when that is no module, the
  // name is an attribute of the package, which the package's file defines.
  // A wildcard row with names also lands here (its name is the package).
  bool names_attribute = type == ImportType::From || (type == ImportType::Relative);
  if (names_attribute) {
    std::string_view parent = parent_of(import_name);
    if (!parent.empty()) {
      if (const std::string* f = modules.file_of(parent)) return *f;
    }
  }
  return invented_path(import_name);
}

void resolve_import_targets(std::span<ImportEdge> rows, const ModuleMap& modules) {
  for (auto& row : rows) row.target_file = import_target(row.import_name, row.import_type, modules);
}

}  // namespace norvo::atlas::project
