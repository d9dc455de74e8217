// What the parser extracted from a file, as JSON with the field names of the
// parser's records, so that the cases compare whole tables and a failure
// prints both sides; and helpers to write and parse fixture files.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "atlas/parser/python_ast.h"
#include "core/result.h"

namespace norvo::testing {

// Objects compare key by key, in any order, as the expected tables are written.
using json = nlohmann::json;

json error_json(const AtlasError& e);  // kind, path, line, message, text
json result_json(const atlas::parser::ParseResult& r);
// {"ok": true, "result": ...} or {"ok": false, "error": ...}
json outcome_json(const Result<atlas::parser::ParseResult>& r);

// Writes `text` to root/relative (creating folders) and returns the path.
std::filesystem::path write_file(const std::filesystem::path& root, const std::string& relative,
                                 const std::string& text);

// The outcome of each file with a fresh parser, as outcome_json.
json parse_files(const std::vector<std::filesystem::path>& files);
// The result of one file with a fresh parser; fails the case when it did not parse.
json parse_one(const std::filesystem::path& file);

// What a scan derives from the files under `root`: "module_map" (module ->
// file, for each file that owns its module) and "rows" (per file: its module
// path, import rows with resolved targets, call rows).
json project_json(const std::filesystem::path& root, const std::vector<std::filesystem::path>& files);

// `fields` of each element of `items`, as one array per element.
json pick(const json& items, std::initializer_list<const char*> fields);

// The elements of `items` by the text of their `keys` fields (joined by '|').
std::map<std::string, json> by(const json& items, std::initializer_list<const char*> keys);

// The 1-based number of the first line of `text` containing `marker`.
int line_of(const std::string& text, const std::string& marker);

// Memory figures of repeated parsing: `rounds` rounds, each with a fresh
// parser parsing every file twice, then a garbage collection.
struct LeakFigures {
  size_t ok = 0, failed = 0;
  std::vector<long long> blocks, gc_objects;  // after each round
};
LeakFigures parse_rounds(int rounds, const std::vector<std::filesystem::path>& files);
// Checks that after the first round the allocated blocks move by at most 10
// and the number of tracked objects not at all, and that both outcomes occurred.
void check_flat(const LeakFigures& figures);

// `code` run with PythonPatch: ast.parse replaced by a function that evaluates
// the file's text, so that each fixture is an expression building the tree
// handed to the walks.
extern const char* const kFakeParse;
extern const char* const kUndoFakeParse;

}  // namespace norvo::testing
