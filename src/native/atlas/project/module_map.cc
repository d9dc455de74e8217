// Module names of files and the module -> file map.
#include "atlas/project/module_map.h"

#include <algorithm>

namespace norvo::atlas::project {

namespace {

// The root a path lies under: the longest matching entry ("" matches all);
// returns its index in roots.dirs, or roots.dirs.size() for none.
size_t root_of(const SourceRoots& roots, std::string_view path) {
  // Example: roots {"", "src"} and "src/app/x.py" match both entries, and the longer "src" wins.
  // On equal lengths the earlier entry is kept. The path "src" itself does not match "src",
  // because a '/' must follow.
  size_t best = roots.dirs.size();
  size_t best_len = 0;
  bool found = false;
  for (size_t i = 0; i < roots.dirs.size(); ++i) {
    const std::string& d = roots.dirs[i];
    bool under = d.empty() || (path.size() > d.size() && path.starts_with(d) && path[d.size()] == '/');
    if (!under || (found && d.size() <= best_len)) continue;
    best = i, best_len = d.size(), found = true;
  }
  return best;
}

std::string dotted(std::string_view path) {
  while (path.ends_with(".py")) path.remove_suffix(3);
  std::string out(path);
  for (char& c : out)
    if (c == '/' || c == '\\') c = '.';
  return out;
}

}  // namespace

bool is_package_file(std::string_view p) { return p == "__init__.py" || p.ends_with("/__init__.py"); }

std::string module_name_of(const SourceRoots& roots, std::string_view path) {
  size_t r = root_of(roots, path);
  std::string_view rest = path;
  // Only a path under no root, or under the empty root, gets root_package_prefix prepended.
  bool project_root = r == roots.dirs.size() || roots.dirs[r].empty();
  if (!project_root) rest.remove_prefix(roots.dirs[r].size() + 1);
  std::string name = dotted(rest);
  if (name == "__init__") {
    if (project_root && !roots.root_package_prefix.empty())
      return roots.root_package_prefix.substr(0, roots.root_package_prefix.size() - 1);
    return name;
  }
  // 9 is the length of ".__init__": "pkg.__init__" becomes "pkg".
  if (name.ends_with(".__init__")) name.resize(name.size() - 9);
  return project_root ? roots.root_package_prefix + name : name;
}

ModuleMap ModuleMap::build(const SourceRoots& roots, std::span<const std::string> paths) {
  ModuleMap m;
  m.roots_ = roots;
  struct Claim {
    bool package;
    size_t root;
    const std::string* path;
  };
  // Orders claims as Python finds them: package first, then lower root index, then smaller path.
  auto better = [](const Claim& a, const Claim& b) {
    if (a.package != b.package) return a.package;
    if (a.root != b.root) return a.root < b.root;
    return *a.path < *b.path;
  };
  std::unordered_map<std::string, Claim> winners;
  winners.reserve(paths.size());
  std::vector<std::string> names;
  names.reserve(paths.size());
  for (const auto& p : paths) {
    names.push_back(module_name_of(roots, p));
    Claim c{is_package_file(p), root_of(roots, p), &p};
    // The first claim is inserted, and a later one replaces it only when better, so the winner
    // does not depend on the order of paths.
    auto [it, fresh] = winners.try_emplace(names.back(), c);
    if (!fresh && better(c, it->second)) it->second = c;
  }
  m.by_module_.reserve(winners.size());
  m.by_file_.reserve(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    const Claim& w = winners.at(names[i]);
    // Winners are found by pointer identity with the span element, which tells apart repeated
    // equal paths.
    if (w.path == &paths[i]) {
      m.by_module_.emplace(names[i], paths[i]);
      m.by_file_.emplace(paths[i], std::move(names[i]));
    } else {
      // A shadowed file stays in by_file_, so module_of returns its dotted path, but file_of never
      // reaches it.
      m.by_file_.emplace(paths[i], dotted(paths[i]));
    }
  }
  return m;
}

const std::string* ModuleMap::file_of(std::string_view module) const {
  auto it = by_module_.find(std::string(module));
  return it == by_module_.end() ? nullptr : &it->second;
}

std::string ModuleMap::module_of(std::string_view path) const {
  auto it = by_file_.find(std::string(path));
  // Paths not given to build fall back to module_name_of with the stored roots.
  return it == by_file_.end() ? module_name_of(roots_, path) : it->second;
}

std::string ModuleMap::package_of(std::string_view path) const {
  std::string module = module_of(path);
  if (is_package_file(path)) return module;
  size_t dot = module.rfind('.');
  return dot == std::string::npos ? std::string() : module.substr(0, dot);
}

}  // namespace norvo::atlas::project
