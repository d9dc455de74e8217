// The Python class Atlas. The type, constructor, text forms, thread and hold
// checks live in atlas_type.cc; each method body is a free function defined by
// the facility's own bindings file (atlas_<facility>.cc), called after the
// checks with the facade and the raw arguments.
#pragma once

#include "bindings/py.h"

namespace norvo::atlas {
// A forward declaration is enough here, because AtlasCall only holds a reference.
class Atlas;
}

namespace norvo::bindings {

// This name is passed to check_thread and drop_on_owner_thread in atlas_type.cc. It is not the
// Python-visible name, which is "norvo_native.Atlas" in the PyType_Spec.
inline constexpr const char* kAtlasTypeName = "norvo_native::Atlas";

// Built on the stack by trampoline for a single call, after the thread check and the hold have
// succeeded. It must not be kept beyond the body's return.
struct AtlasCall {
  // Refers to the Atlas owned by the object's unique_ptr, so it is valid only while the object is
  // alive and the hold lasts.
  atlas::Atlas& atlas;
  // The Python Atlas object the method was called on. trampoline stores it without taking a new
  // reference.
  PyObject* self;
};

// X(name, exclusive, text signature, docstring body)
#define NORVO_ATLAS_METHODS(X)                                                                                  \
  X(scan, true, "scan($self)",                                                                                  \
    "Scan the project and (re)build the index.\n\nReturns:\n    dict: Scan statistics (files_scanned, "           \
    "files_failed, artifacts_found, duration_ms, by_kind, failed_files).\n\nRaises:\n    RuntimeError: If the "    \
    "scan fails.")                                                                                              \
  X(search, true, "search($self, query, limit=None)",                                                           \
    "Search indexed artifacts by name.\n\nArgs:\n    query: Text to look for in symbol names, qualified names, "  \
    "module paths and file paths.\n    limit: Maximum number of results (default 100).\n\nReturns:\n    "          \
    "list[dict]: Matching artifacts, best matches first.")                                                      \
  X(search_by_feature, true, "search_by_feature($self, feature)",                                               \
    "Find artifacts by feature or kind.\n\nArgs:\n    feature: Feature name (or artifact kind).\n\nReturns:\n    " \
    "list[dict]: Matching artifacts ordered by file and line.")                                                 \
  X(count, false, "count($self)", "Get the number of indexed artifacts.\n\nReturns:\n    int: Artifact count.")   \
  X(health, false, "health($self)",                                                                             \
    "Get the health of the index.\n\nReturns:\n    dict: artifact_count, last_scan, db_path and status.")         \
  X(detect_patterns, false, "detect_patterns($self)",                                                           \
    "Detect architectural patterns in the codebase.\n\nAnalyzes indexed artifacts to detect common patterns "     \
    "like:\n- CRUD: Services with create/read/update/delete methods\n- Repository: Data access layer pattern\n- "  \
    "Factory: Object creation pattern\n- ServiceLayer: Business logic encapsulation\n\nReturns:\n    "            \
    "list[dict]: Detected patterns, each containing:\n        - pattern_type: Type of pattern (crud, repository, " \
    "etc.)\n        - name: Name of the class implementing the pattern\n        - file_path: File where the "     \
    "pattern is found\n        - confidence: Detection confidence (0.0-1.0)\n        - explanation: "              \
    "Human-readable explanation\n\nRaises:\n    RuntimeError: If pattern detection fails.")                        \
  X(get_patterns, false, "get_patterns($self)",                                                                 \
    "Get all detected patterns from the database.\n\nReturns patterns detected by a previous "                    \
    "`detect_patterns()` call.\n\nReturns:\n    list[dict]: Detected patterns.")                                  \
  X(analyze_function_impact, false, "analyze_function_impact($self, qualified_name)",                           \
    "Predict the impact of changing a function.\n\nArgs:\n    qualified_name: Qualified name of the "             \
    "function.\n\nReturns:\n    dict: Impact report with callers, affected files, tests and risk level.")          \
  X(analyze_file_impact, false, "analyze_file_impact($self, file_path)",                                        \
    "Predict the impact of changing a file.\n\nArgs:\n    file_path: Path of the file relative to the project "   \
    "root.\n\nReturns:\n    dict: Impact report with dependents, tests and risk level.")                           \
  X(get_dependents, false, "get_dependents($self, file_path)",                                                  \
    "Get the files that import a file, directly or transitively.\n\nArgs:\n    file_path: Path of the file.\n\n"  \
    "Returns:\n    list[str]: Dependent file paths.")                                                           \
  X(get_dependencies, false, "get_dependencies($self, file_path)",                                              \
    "Get the files a file imports, directly or transitively.\n\nArgs:\n    file_path: Path of the file.\n\n"       \
    "Returns:\n    list[str]: Dependency file paths.")                                                          \
  X(find_duplicates, false, "find_duplicates($self, min_statements=None, min_nodes=None, min_lines=None)",      \
    "Find duplicate or similar code.\n\nDetects functions whose bodies are the same (exact_duplicate) or "        \
    "differ only in names and constants (similar_structure), copied blocks of statements inside longer "         \
    "functions, and functions with similar annotated signatures (similar_signature).\n\nArgs:\n    "              \
    "min_statements: Smallest copied block in statements (default 6).\n    min_nodes: Smallest copy in syntax "   \
    "nodes (default 40).\n    min_lines: Smallest span reported, in lines (default 0).\n\nReturns:\n    "          \
    "list[dict]: Duplicate matches, each containing:\n        - artifact_a: First artifact's "                   \
    "qualified name\n        - artifact_b: Second artifact's qualified name\n        - file_a, file_b: File "     \
    "paths\n        - lines_a, lines_b: The two spans (first and last line)\n        - similarity: Similarity "   \
    "score (0.0-1.0)\n        - match_type: Type of match (exact_duplicate, similar_structure, "                   \
    "similar_signature)\n        - suggestion: Refactoring suggestion")                                        \
  X(detect_cycles, false, "detect_cycles($self, with_examples=False)",                                          \
    "Detect import cycles.\n\nEach strongly connected component of the import graph is reported once.\n\n"     \
    "Returns:\n    list[list[str]]: Each component's file paths, sorted; with with_examples, dicts with\n"     \
    "    'files' and 'example' (a shortest cycle through the first file).")                                   \
  X(glob_python_files, false, "glob_python_files($self, pattern, limit=None)", "")                         \
  X(grep_spans, false, "grep_spans($self, query, limit=None, path_glob=None)", "")                         \
  X(read_span, false, "read_span($self, file_path, line_start, line_end, max_bytes=None)", "")            \
  X(search_spans, true, "search_spans($self, query, limit=None)", "")                                      \
  X(fastapi_scaling_policy, false, "fastapi_scaling_policy($self)", "")                                    \
  X(analyze_fastapi_scaling, true, "analyze_fastapi_scaling($self)", "")                                   \
  X(analyze_fastapi_router_topology, true, "analyze_fastapi_router_topology($self)", "")                   \
  X(fastapi_truth_capsule, true, "fastapi_truth_capsule($self, **kwargs)", "")

// NORVO_ATLAS_METHODS is an X-macro whose entries are (name, exclusive, signature, doc). This
// expansion declares atlas_<name> for every entry. atlas_type.cc expands the same list into its
// PyMethodDef table, where each entry calls trampoline<&atlas_<name>, exclusive>. The flag selects
// Hold::Exclusive (true, for example scan, search and search_by_feature) or Hold::Shared (false,
// for example count and health). A new entry therefore needs a matching atlas_<name> definition in
// some bindings file, or the table's address-of fails to link.
#define NORVO_DECLARE_ATLAS_METHOD(name, excl, sig, doc) \
  PyObject* atlas_##name(AtlasCall& call, PyObject* args, PyObject* kwargs);
// The method table pastes each signature, "\n--\n\n" and the doc together, so the signature must
// be a string literal that starts with the method name and "($self". Python reads that prefix as
// the text signature. Entries with an empty doc still get a signature.
NORVO_ATLAS_METHODS(NORVO_DECLARE_ATLAS_METHOD)
#undef NORVO_DECLARE_ATLAS_METHOD

// Creates the type once; borrowed reference, nullptr with an exception set.
PyTypeObject* atlas_type();

// The artifact-kind enumeration class; borrowed reference.
PyTypeObject* artifact_kind_type();

}  // namespace norvo::bindings
