// The module map of a project: which module name each file is, and which file
// the interpreter loads for each module name. A package is its __init__.py:
// pkg/__init__.py is the module pkg. Names are relative to the file's source
// root (source_roots.h). Pure: built from relative file paths alone.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "atlas/project/source_roots.h"

namespace norvo::atlas::project {

// The module name of a relative path under `roots`: the path below the
// longest root that contains it, without ".py" (removed repeatedly) and
// without a final __init__ component, '/' and '\' as '.'; under the project
// root `root_package_prefix` comes first. A bare __init__.py at the project
// root without prefix is the module __init__.
std::string module_name_of(const SourceRoots& roots, std::string_view relative_path);

// True for an __init__.py (a package: relative imports inside it start from
// the package itself).
bool is_package_file(std::string_view relative_path);

class ModuleMap {
 public:
  ModuleMap() = default;

  // Maps every file. When several files claim one module name, the one
  // Python finds wins: a package over a plain module, then the earlier root,
  // then the smaller path. A losing (shadowed) file keeps a name of its own:
  // its whole relative path as a dotted name (src.pkg.mod), so that its
  // definitions still have distinct names.
  static ModuleMap build(const SourceRoots& roots, std::span<const std::string> relative_paths);

  // The file the interpreter loads for `module`, or nullptr when the project
  // has no such module.
  const std::string* file_of(std::string_view module) const;

  // The module name of a mapped file; for a path that was not mapped, the
  // name module_name_of would give it.
  std::string module_of(std::string_view relative_path) const;

  // The package a module's relative imports start from: the module itself
  // for a package file, its parent otherwise ("" at top level).
  std::string package_of(std::string_view relative_path) const;

  const SourceRoots& roots() const { return roots_; }
  size_t size() const { return by_module_.size(); }

 private:
  SourceRoots roots_;
  std::unordered_map<std::string, std::string> by_module_;  // module -> file
  std::unordered_map<std::string, std::string> by_file_;    // file -> module
};

}  // namespace norvo::atlas::project
