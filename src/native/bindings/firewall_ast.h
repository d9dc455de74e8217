// Reading a file's imports with the host interpreter's parser, for
// Firewall.analyze_file: the located import statements first, the whole file
// when the locator is unsure, nothing when the file does not parse.
#pragma once

#include <string_view>
#include <vector>

#include "bindings/py.h"
#include "firewall/python_imports.h"

namespace norvo::bindings {

enum class AstRead {
  Read,     // `out` holds every import Python would execute
  NoParse,  // the file is no valid Python (no exception set)
  Raised,   // a Python exception is set (interrupt, memory)
};

// Appends the import records of `text` to `out` and its `# norvo: allow`
// comments to `suppressions`.
AstRead read_imports_with_host(std::string_view text, std::vector<firewall::ImportRecord>& out,
                               std::vector<firewall::Suppression>& suppressions);

}  // namespace norvo::bindings
