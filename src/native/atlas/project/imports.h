// Import resolution as the interpreter does it. Two steps, so that the second
// can be rerun for the whole project from stored rows alone:
//  1. per file, `import_rows` turns the parser's records into rows with the
//     absolute dotted name each statement refers to (relative imports climb
//     from the importing module's package; an __init__ is its own package);
//  2. for the whole project, `resolve_import_targets` sets each row's target
//     file from the module map: `from P import n` reaches the submodule P.n
//     when the project has it, else P itself (a package as its __init__.py);
//     `import a.b` reaches a.b. Names outside the project get an invented
//     path (dots as '/', plus ".py") that no project file has.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "atlas/edges.h"
#include "atlas/project/module_map.h"

namespace norvo::atlas::project {

// The absolute module a record names: its `module` for an absolute import;
// for a relative one, `package` with level - 1 trailing parts dropped, then
// "." + module when there is one. A level that climbs above the top gives
// the module text alone (the interpreter would refuse such an import).
std::string absolute_module(const ImportRecord& r, std::string_view package);

// The rows of one file, in record order (one row per name of a from-import),
// with empty targets. `package` is the file's package (ModuleMap::package_of).
std::vector<ImportEdge> import_rows(const std::vector<ImportRecord>& records, std::string_view source_file,
                                   std::string_view package);

// The target file of one row (rule above).
std::string import_target(std::string_view import_name, ImportType type, const ModuleMap& modules);

// Sets the target of every row.
void resolve_import_targets(std::span<ImportEdge> rows, const ModuleMap& modules);

}  // namespace norvo::atlas::project
