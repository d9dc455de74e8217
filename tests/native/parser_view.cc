/*
 * Runs the native Python parser over files and turns its results into JSON, so tests can compare
 * parser output field by field. parse_files creates one parser and wraps each file's outcome as
 * either ok with a result or not ok with an error, and parse_one requires success. project_json
 * first builds a module map from the detected source roots, then parses each file and resolves its
 * import and call rows against that map. pick and by reshape JSON arrays for assertions.
 * parse_rounds and check_flat track the interpreter's allocated blocks and gc object count across
 * repeated parser lifetimes to catch leaks.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "parser_view.h"

#include <doctest/doctest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "atlas/artifact.h"
#include "atlas/edges.h"
#include "atlas/project/imports.h"
#include "atlas/project/module_map.h"

namespace norvo::testing {

namespace fs = std::filesystem;
namespace p = atlas::parser;
namespace pr = atlas::project;

namespace {

// Absent values become an explicit JSON null, so a missing field still appears as a key that tests
// can compare.
json opt(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// Same as opt, for numeric optionals such as field_count and validator_count.
template <class T>
json opt_num(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

// Enum fields are written as text through the parser's own text helpers, and params is reduced to
// its count rather than listed.
json definition_json(const p::Definition& d) {
  json roles = json::array();
  for (auto r : d.fastapi_roles) roles.push_back(std::string(p::fastapi_role_text(r)));
  return json{
      {"name", d.name},
      {"scope", d.scope},
      {"kind", std::string(p::definition_kind_text(d.kind))},
      {"artifact_kind", std::string(p::artifact_kind_text(d))},
      {"http_method", opt(p::http_method(d.tags))},
      {"line_start", d.line_start},
      {"line_end", d.line_end},
      {"is_async", d.is_async},
      {"has_yield", d.has_yield},
      {"signature", opt(d.signature)},
      {"docstring", opt(d.docstring)},
      {"tags", d.tags},
      {"bases", d.bases},
      {"field_count", opt_num(d.field_count)},
      {"validator_count", opt_num(d.validator_count)},
      {"route_path", opt(d.route_path)},
      {"router_prefix", opt(d.router_prefix)},
      {"fastapi_roles", roles},
      {"params", d.params.size()},
      {"request_models", d.request_models},
      {"response_models", d.response_models},
      {"pydantic_fields_summary", opt(d.pydantic_fields_summary)},
      {"pydantic_validators_summary", opt(d.pydantic_validators_summary)},
  };
}

// A missing expression becomes null; otherwise all four views of it are written, each possibly
// null.
json expr_json(const std::optional<p::ExprFact>& e) {
  if (!e) return nullptr;
  return json{{"text", e->text}, {"dotted", opt(e->dotted)}, {"callee", opt(e->callee)}, {"literal", opt(e->literal)}};
}

json deps_json(const std::vector<p::DependsFact>& deps) {
  json out = json::array();
  for (const auto& d : deps) out.push_back({{"target", expr_json(d.target)}, {"is_security", d.is_security}});
  return out;
}

json fastapi_json(const p::FastapiFacts& f) {
  json out;
  json& imports = out["imports"] = json::array();
  for (const auto& b : f.imports)
    imports.push_back({{"local", b.local}, {"module", b.module}, {"name", opt(b.name)}, {"level", b.level}});
  json& assigns = out["assigns"] = json::array();
  for (const auto& a : f.assigns)
    assigns.push_back({{"scope", a.scope}, {"target", a.target}, {"callee", a.callee}, {"prefix", expr_json(a.prefix)},
                       {"tags", a.tags}, {"dependencies", deps_json(a.dependencies)}});
  json& aliases = out["aliases"] = json::array();
  for (const auto& a : f.aliases)
    aliases.push_back({{"name", a.name}, {"marker", deps_json({a.marker})[0]}, {"type_text", a.type_text}});
  json& includes = out["includes"] = json::array();
  for (const auto& i : f.includes)
    includes.push_back({{"scope", i.scope}, {"receiver", i.receiver}, {"is_mount", i.is_mount},
                        {"target", expr_json(i.target)}, {"prefix", expr_json(i.prefix)}, {"tags", i.tags},
                        {"dependencies", deps_json(i.dependencies)}});
  json& routes = out["routes"] = json::array();
  for (const auto& r : f.routes)
    routes.push_back({{"function", r.function}, {"receiver", r.receiver}, {"methods", r.methods},
                      {"path", opt(r.path)}, {"dependencies", deps_json(r.dependencies)},
                      {"response_model", opt(r.response_model)}});
  json& functions = out["functions"] = json::array();
  for (const auto& fn : f.functions) {
    json params = json::array();
    for (const auto& prm : fn.params)
      params.push_back({{"name", prm.name}, {"dependency", opt(prm.dependency)},
                        {"annotation_text", opt(prm.annotation_text)},
                        {"implicit_dependency", opt(prm.implicit_dependency)}, {"is_security", prm.is_security}});
    functions.push_back({{"scope", fn.scope}, {"is_async", fn.is_async}, {"params", params}, {"returns", fn.returns}});
  }
  json& classes = out["classes"] = json::array();
  for (const auto& c : f.classes) {
    json fields = json::object();
    // string_fields becomes a JSON object keyed by field name; if a name repeats, the later value
    // overwrites the earlier one.
    for (const auto& [name, value] : c.string_fields) fields[name] = value;
    classes.push_back({{"scope", c.scope}, {"bases", c.bases}, {"string_fields", fields}});
  }
  return out;
}

// Serialises resolved import edges, with enum fields as text.
json import_rows_json(const std::vector<atlas::ImportEdge>& rows) {
  json out = json::array();
  for (const auto& row : rows)
    out.push_back({{"source_file", row.source_file},
                   {"target_file", row.target_file},
                   {"import_name", row.import_name},
                   {"import_type", std::string(atlas::import_type_text(row.import_type))},
                   {"line_number", row.line_number},
                   {"alias", opt(row.alias)},
                   {"is_wildcard", row.is_wildcard ? 1 : 0},
                   {"scope", std::string(atlas::import_scope_text(row.scope))}});
  return out;
}

// Calls a no-argument function and returns its integer result (or its length).
long long call_int(PyObject* fn) {
  PyObject* v = PyObject_CallNoArgs(fn);
  // A null result means the call raised, and the test stops here.
  REQUIRE(v != nullptr);
  // Non-integer results are measured by length, so gc.get_objects() yields its element count; a
  // failed length check gives -1.
  long long x = PyLong_Check(v) ? PyLong_AsLongLong(v) : static_cast<long long>(PyObject_Length(v));
  Py_DECREF(v);
  return x;
}

// A function of a module, as a new reference.
PyObject* function_of(const char* module, const char* name) {
  // The module reference is released once the attribute is fetched; the caller owns the returned
  // function and must Py_DECREF it.
  PyObject* m = PyImport_ImportModule(module);
  REQUIRE(m != nullptr);
  PyObject* fn = PyObject_GetAttrString(m, name);
  Py_DECREF(m);
  REQUIRE(fn != nullptr);
  return fn;
}

}  // namespace

json error_json(const AtlasError& e) {
  // Any kind other than the two named ones is reported as "Other".
  const char* kind = e.kind == ErrorKind::ParseFailed   ? "ParseFailed"
                     : e.kind == ErrorKind::SyntaxError ? "SyntaxError"
                                                        : "Other";
  return json{{"kind", kind}, {"path", e.path}, {"line", e.line}, {"message", e.message}, {"text", e.to_string()}};
}

json result_json(const p::ParseResult& r) {
  json defs = json::array(), imports = json::array(), calls = json::array();
  for (const auto& d : r.definitions) defs.push_back(definition_json(d));
  for (const auto& i : r.imports)
    imports.push_back({{"module", i.module},
                       {"names", i.names},
                       {"alias", opt(i.alias)},
                       {"line_number", i.line_number},
                       {"level", i.level},
                       {"is_relative", i.is_relative},
                       {"is_wildcard", i.is_wildcard},
                       {"scope", std::string(atlas::import_scope_text(i.scope))}});
  for (const auto& c : r.calls)
    calls.push_back({{"scope", c.scope},
                     {"callee", c.callee},
                     {"line_number", c.line_number},
                     {"is_await", c.is_await},
                     {"is_attribute", c.is_attribute}});
  return json{{"content_hash", r.content_hash}, {"line_count", r.line_count}, {"from_cache", r.from_cache},
              {"definitions", defs},          {"imports", imports},           {"calls", calls},
              {"fastapi", fastapi_json(r.fastapi)}};
}

json outcome_json(const Result<p::ParseResult>& r) {
  // Every outcome carries "ok", with either "error" or "result" beside it.
  if (!r) return json{{"ok", false}, {"error", error_json(r.error())}};
  return json{{"ok", true}, {"result", result_json(*r)}};
}

fs::path write_file(const fs::path& root, const std::string& relative, const std::string& text) {
  fs::path path = root / relative;
  fs::create_directories(path.parent_path());
  // Binary mode writes newlines exactly as given. Parent directories are created first, so nested
  // relative paths work.
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

json parse_files(const std::vector<fs::path>& files) {
  // One parser is shared by every file in the list. If creation fails, the test stops and shows
  // the creation error text.
  auto parser = p::PythonAstParser::create();
  REQUIRE_MESSAGE(parser.has_value(), parser.error().to_string());
  json out = json::array();
  for (const auto& f : files) out.push_back(outcome_json(parser->parse_file(f)));
  return out;
}

json parse_one(const fs::path& file) {
  json outcome = parse_files({file})[0];
  // Fails with the full outcome dumped, so the parse error is visible in the test report.
  REQUIRE_MESSAGE(outcome["ok"] == true, outcome.dump());
  return outcome["result"];
}

json project_json(const fs::path& root, const std::vector<fs::path>& files) {
  std::vector<std::string> rels;
  for (const auto& f : files) rels.push_back(atlas::relative_file_text(root, f));
  auto map = pr::ModuleMap::build(pr::detect_source_roots(root, {}), rels);
  json module_map = json::object();
  // A file enters module_map only if its module name resolves back to that same file; a file whose
  // module is claimed by another file is left out.
  for (const auto& rel : rels)
    if (const std::string* owner = map.file_of(map.module_of(rel)); owner && *owner == rel)
      module_map[map.module_of(rel)] = rel;
  json rows = json::array();
  auto parser = p::PythonAstParser::create();
  REQUIRE(parser.has_value());
  for (const auto& f : files) {
    auto r = parser->parse_file(f);
    // Files that fail to parse are skipped, so rows can be shorter than files.
    if (!r) continue;
    std::string rel = atlas::relative_file_text(root, f);
    std::string mod = map.module_of(rel);
    // The file's package is passed so relative imports can be turned into rows, which are then
    // resolved to target files using the module map.
    auto import_rows = pr::import_rows(r->imports, rel, map.package_of(rel));
    pr::resolve_import_targets(import_rows, map);
    json calls = json::array();
    for (const auto& row : atlas::call_rows(r->calls, rel, mod))
      calls.push_back({{"caller_qualified_name", row.caller_qualified_name},
                       {"callee_qualified_name", row.callee_qualified_name},
                       {"caller_file", row.caller_file},
                       {"line_number", row.line_number},
                       {"call_type", std::string(atlas::call_type_text(row.call_type))}});
    rows.push_back({{"file", rel}, {"module_path", mod}, {"import_rows", import_rows_json(import_rows)},
                    {"call_rows", calls}});
  }
  return json{{"module_map", module_map}, {"rows", rows}};
}

// Each item becomes an array of the chosen fields in the given order. For example, fields
// {"name","line_start"} give [["f",3],...]. at() throws if a field is missing.
json pick(const json& items, std::initializer_list<const char*> fields) {
  json out = json::array();
  for (const auto& item : items) {
    json row = json::array();
    for (const char* f : fields) row.push_back(item.at(f));
    out.push_back(row);
  }
  return out;
}

// Keys join the chosen string fields with "|", so scope "m.f" and callee "g" give "m.f|g". A
// non-string field throws, and items with the same key keep only the last one.
std::map<std::string, json> by(const json& items, std::initializer_list<const char*> keys) {
  std::map<std::string, json> out;
  for (const auto& item : items) {
    std::string key;
    bool first = true;
    for (const char* k : keys) {
      key += (first ? "" : "|") + item.at(k).get<std::string>();
      first = false;
    }
    out[key] = item;
  }
  return out;
}

// Returns the 1-based number of the first line containing marker; if none does, FAIL ends the
// test, so the final return is never used.
int line_of(const std::string& text, const std::string& marker) {
  std::istringstream in(text);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number)
    if (line.find(marker) != std::string::npos) return number;
  FAIL("no line holds " << marker);
  return 0;
}

// Each round builds a fresh parser and parses every file twice, so ok plus failed grows by twice
// the file count per round.
LeakFigures parse_rounds(int rounds, const std::vector<fs::path>& files) {
  PyObject* blocks_fn = function_of("sys", "getallocatedblocks");
  PyObject* collect_fn = function_of("gc", "collect");
  PyObject* objects_fn = function_of("gc", "get_objects");
  LeakFigures out;
  for (int round = 0; round < rounds; ++round) {
    {
      auto parser = p::PythonAstParser::create();
      REQUIRE(parser.has_value());
      for (int pass = 0; pass < 2; ++pass)
        for (const auto& f : files) parser->parse_file(f) ? ++out.ok : ++out.failed;
    }
    // Collecting first means that only objects still reachable are counted.
    call_int(collect_fn);
    out.gc_objects.push_back(call_int(objects_fn));
    out.blocks.push_back(call_int(blocks_fn));
  }
  Py_DECREF(objects_fn);
  Py_DECREF(collect_fn);
  Py_DECREF(blocks_fn);
  return out;
}

// Both ok and failed must be nonzero, so the file set must include at least one file that fails to
// parse. Round one is dropped as warm-up, which is why at least three rounds are needed to leave
// two to compare.
void check_flat(const LeakFigures& figures) {
  CHECK(figures.ok > 0);
  CHECK(figures.failed > 0);
  REQUIRE(figures.blocks.size() >= 3);
  std::vector<long long> blocks(figures.blocks.begin() + 1, figures.blocks.end());
  std::set<long long> objects(figures.gc_objects.begin() + 1, figures.gc_objects.end());
  INFO("blocks per round: " << json(figures.blocks).dump() << ", gc objects: " << json(figures.gc_objects).dump());
  // Allocated blocks may drift by at most 10 across the kept rounds. For example, 5200, 5205 and
  // 5198 give a range of 7 and pass.
  CHECK(*std::max_element(blocks.begin(), blocks.end()) - *std::min_element(blocks.begin(), blocks.end()) <= 10);
  // The gc object count must be identical in every kept round.
  CHECK(objects.size() == 1);
}

// Python source that swaps ast.parse for a function returning eval of its source, keeping the
// original in _real_parse.
const char* const kFakeParse = R"(
import ast
_real_parse = ast.parse
def _fake_parse(source):
    return eval(source)
ast.parse = _fake_parse
)";

// Restores ast.parse, and only works in the same namespace where kFakeParse defined _real_parse.
const char* const kUndoFakeParse = "ast.parse = _real_parse";

}  // namespace norvo::testing
