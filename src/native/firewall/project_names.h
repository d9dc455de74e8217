// The names under which a project's own code is imported: its top-level
// packages and modules, found from the tree rather than configured.
//
// Only directory listings and file-type checks; nothing is read. Every
// listing is bounded, so a folder of a million entries costs a bounded walk.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "firewall/validator.h"

namespace norvo::firewall {

// Packages (folders holding Python files) and modules (`*.py`) directly in
// `root` and in `root/src`, the two usual source roots. Hidden entries and
// names that are not identifiers are skipped. Empty when the root cannot be
// listed.
std::vector<std::string> project_top_level_names(std::string_view root);

// The names a file's imports use for the code next to it: the top-level
// package that contains the file (the outermost folder of an unbroken chain
// of `__init__.py` folders), or, when the file's folder is no package, the
// modules and packages beside the file (Python puts a script's folder first
// on the import path). Beside-the-file names are looked up one by one when
// asked (two file-type checks), never by listing the folder, so analysing
// every file of a huge flat folder stays linear.
class FileLocalNames : public LocalNames {
 public:
  explicit FileLocalNames(std::string_view file_path);
  bool contains(const std::string& top) const override;

 private:
  std::string package_;  // top-level package of the file, or ""
  std::string folder_;   // the file's folder when it is no package, or ""
};

}  // namespace norvo::firewall
