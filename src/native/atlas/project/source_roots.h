// Source roots: the folders of a project that Python imports it from, so
// that a file's module name is its path relative to the root it lies under
// (src/pkg/models.py is the module pkg.models in a src layout).
//
// Detection, in priority order: the package folders named in pyproject.toml
// ([tool.setuptools] package-dir and packages.find `where`, poetry `packages`
// `from`, hatch wheel `sources` and `packages`), then src/ when it is a folder
// that is not itself a package, then the project root. The configuration key
// atlas.source_roots replaces detection. The project root always serves as
// the last fallback: files outside every root are named relative to it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvo::atlas::project {

struct SourceRoots {
  // Folders relative to the project root, '/'-separated, without leading
  // "./" or trailing '/'; "" is the project root. Earlier entries win when
  // two files claim one module name, as earlier sys.path entries do.
  std::vector<std::string> dirs;
  // Prefix of module names under the project root when the root is itself a
  // package (has an __init__.py): its folder name and ".". Empty otherwise.
  std::string root_package_prefix;

  bool operator==(const SourceRoots&) const = default;
};

// A root folder text made canonical ("./src/" -> "src", "." -> ""); empty
// optional for absolute paths and for paths with a ".." component.
std::optional<std::string> normalize_root(std::string_view dir);

// The roots named by a pyproject.toml text, in document order, normalised;
// a text that is not valid TOML names none.
std::vector<std::string> pyproject_roots(std::string_view pyproject_text);

// The source roots of the project at `root`. `configured` (atlas.source_roots)
// replaces detection when it names at least one usable folder. Reads only
// root/pyproject.toml (bounded, regular files only) and the existence of
// root/src, root/src/__init__.py and root/__init__.py. Never fails: an
// unreadable pyproject.toml names no roots.
SourceRoots detect_source_roots(const std::filesystem::path& root, const std::vector<std::string>& configured);

}  // namespace norvo::atlas::project
