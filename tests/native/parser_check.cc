// Test driver for the Python source extraction: embeds the interpreter, runs
// PythonAstParser over the files named on the command line and prints what it
// extracted (or the error) as JSON on standard output.
//
//   parser_check [options] FILE...
//     --root DIR        also print the module map over FILE... and each
//                       file's import rows and call rows relative to DIR
//     --twice           parse every file a second time with the same parser
//     --touch-between   with --twice: append a comment line to the file
//                       between the two parses
//     --log LEVEL       turn logging on (records go to standard error)
//     --release-gil     call the parser without holding the interpreter lock
//     --python CODE     run Python code before the parser is created
//     --python-after CODE
//                       run Python code after the parser is created (e.g. to
//                       make `import ast` fail, or to replace ast.parse with a
//                       function returning hand-built trees)
//     --leak ROUNDS     parse FILE... ROUNDS times (fresh parser each round,
//                       each file twice) and print memory figures per round
//     --no-parser       with --leak: measure rounds that parse nothing
//     --bench ROUNDS    time parsing FILE... (fresh parser each round) against
//                       a Python loop that reads them and calls ast.parse;
//                       prints the seconds of each round (a measurement, not a test)
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "atlas/artifact.h"
#include "atlas/parser/python_ast.h"
#include "atlas/project/imports.h"
#include "atlas/project/module_map.h"
#include "core/logging.h"

using nlohmann::ordered_json;
namespace fs = std::filesystem;
namespace p = norvo::atlas::parser;
namespace pr = norvo::atlas::project;

namespace {

// Absent values become JSON null instead of being left out, so every key is always present.
ordered_json opt(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

// Same as opt, for the numeric counts of a definition.
template <class T>
ordered_json opt_num(const std::optional<T>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

// Error kinds other than the two named ones are reported as "Other"; `text` carries the fully
// formatted message next to the separate fields.
ordered_json error_json(const norvo::AtlasError& e) {
  const char* kind = e.kind == norvo::ErrorKind::ParseFailed   ? "ParseFailed"
                     : e.kind == norvo::ErrorKind::SyntaxError ? "SyntaxError"
                                                               : "Other";
  return ordered_json{{"kind", kind}, {"path", e.path}, {"line", e.line}, {"message", e.message},
                      {"text", e.to_string()}};
}

ordered_json definition_json(const p::Definition& d) {
  ordered_json roles = ordered_json::array();
  // Roles are written as their text names, in the order the definition holds them.
  for (auto r : d.fastapi_roles) roles.push_back(std::string(p::fastapi_role_text(r)));
  return ordered_json{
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

// A missing expression fact becomes null, so for example a route without a prefix prints "prefix":
// null.
ordered_json expr_json(const std::optional<p::ExprFact>& e) {
  if (!e) return nullptr;
  return ordered_json{{"text", e->text}, {"dotted", opt(e->dotted)}, {"callee", opt(e->callee)},
                      {"literal", opt(e->literal)}};
}

ordered_json deps_json(const std::vector<p::DependsFact>& deps) {
  ordered_json out = ordered_json::array();
  for (const auto& d : deps) out.push_back({{"target", expr_json(d.target)}, {"is_security", d.is_security}});
  return out;
}

// The FastAPI facts of a file, for the checks of what the parser records.
ordered_json fastapi_json(const p::FastapiFacts& f) {
  // The arrays are taken by reference into `out`, so pushing to them fills `out`; ordered_json
  // keeps keys in insertion order, making the output stable.
  ordered_json out;
  ordered_json& imports = out["imports"] = ordered_json::array();
  for (const auto& b : f.imports)
    imports.push_back({{"local", b.local}, {"module", b.module}, {"name", opt(b.name)}, {"level", b.level}});
  ordered_json& assigns = out["assigns"] = ordered_json::array();
  for (const auto& a : f.assigns)
    assigns.push_back({{"scope", a.scope}, {"target", a.target}, {"callee", a.callee}, {"prefix", expr_json(a.prefix)},
                       {"tags", a.tags}, {"dependencies", deps_json(a.dependencies)}});
  ordered_json& aliases = out["aliases"] = ordered_json::array();
  for (const auto& a : f.aliases)
    aliases.push_back({{"name", a.name}, {"marker", deps_json({a.marker})[0]}, {"type_text", a.type_text}});
  ordered_json& includes = out["includes"] = ordered_json::array();
  for (const auto& i : f.includes)
    includes.push_back({{"scope", i.scope}, {"receiver", i.receiver}, {"is_mount", i.is_mount},
                        {"target", expr_json(i.target)}, {"prefix", expr_json(i.prefix)}, {"tags", i.tags},
                        {"dependencies", deps_json(i.dependencies)}});
  ordered_json& routes = out["routes"] = ordered_json::array();
  for (const auto& r : f.routes)
    routes.push_back({{"function", r.function}, {"receiver", r.receiver}, {"methods", r.methods},
                      {"path", opt(r.path)}, {"dependencies", deps_json(r.dependencies)},
                      {"response_model", opt(r.response_model)}});
  ordered_json& functions = out["functions"] = ordered_json::array();
  for (const auto& fn : f.functions) {
    ordered_json params = ordered_json::array();
    for (const auto& prm : fn.params)
      params.push_back({{"name", prm.name}, {"dependency", opt(prm.dependency)},
                        {"annotation_text", opt(prm.annotation_text)},
                        {"implicit_dependency", opt(prm.implicit_dependency)}, {"is_security", prm.is_security}});
    functions.push_back({{"scope", fn.scope}, {"is_async", fn.is_async}, {"params", params}, {"returns", fn.returns}});
  }
  ordered_json& classes = out["classes"] = ordered_json::array();
  for (const auto& c : f.classes) {
    ordered_json fields = ordered_json::object();
    for (const auto& [name, value] : c.string_fields) fields[name] = value;
    classes.push_back({{"scope", c.scope}, {"bases", c.bases}, {"string_fields", fields}});
  }
  return out;
}

// The fastapi section is always present, even when it is empty.
ordered_json result_json(const p::ParseResult& r) {
  ordered_json defs = ordered_json::array(), imports = ordered_json::array(), calls = ordered_json::array();
  for (const auto& d : r.definitions) defs.push_back(definition_json(d));
  for (const auto& i : r.imports)
    imports.push_back({{"module", i.module},
                       {"names", i.names},
                       {"alias", opt(i.alias)},
                       {"line_number", i.line_number},
                       {"level", i.level},
                       {"is_relative", i.is_relative},
                       {"is_wildcard", i.is_wildcard},
                       {"scope", std::string(norvo::atlas::import_scope_text(i.scope))}});
  for (const auto& c : r.calls)
    calls.push_back({{"scope", c.scope},
                     {"callee", c.callee},
                     {"line_number", c.line_number},
                     {"is_await", c.is_await},
                     {"is_attribute", c.is_attribute}});
  return ordered_json{{"content_hash", r.content_hash}, {"line_count", r.line_count}, {"from_cache", r.from_cache},
                      {"definitions", defs},          {"imports", imports},           {"calls", calls},
                      {"fastapi", fastapi_json(r.fastapi)}};
}

// Either {"ok": true, "result": ...} or {"ok": false, "error": ...}, the shape the native tests
// index into.
ordered_json outcome_json(const norvo::Result<p::ParseResult>& r) {
  if (!r) return ordered_json{{"ok", false}, {"error", error_json(r.error())}};
  return ordered_json{{"ok", true}, {"result", result_json(*r)}};
}

// Reads the VmRSS line of /proc/self/status (Linux); atol skips the spaces and stops at " kB".
// Returns -1 when the file or the line is missing.
long rss_kb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// Calls a no-argument function of a module and returns its integer result.
long long call_int(PyObject* fn) {
  PyObject* v = PyObject_CallNoArgs(fn);
  // The Python error is printed and -1 marks the figure as failed in the output.
  if (!v) {
    PyErr_Print();
    return -1;
  }
  // Integer results are returned as they are; for anything else (the list from gc.get_objects) the
  // length is used, giving an object count.
  long long x = PyLong_Check(v) ? PyLong_AsLongLong(v) : static_cast<long long>(PyObject_Length(v));
  Py_DECREF(v);
  return x;
}

// With `create_parser` false the rounds only measure the measuring itself.
int run_leak(int rounds, const std::vector<fs::path>& files, bool create_parser) {
  PyObject* sys = PyImport_ImportModule("sys");
  PyObject* gc = PyImport_ImportModule("gc");
  // sys.getallocatedblocks counts the interpreter's live memory blocks, the figure that should
  // stay flat across rounds.
  PyObject* blocks_fn = PyObject_GetAttrString(sys, "getallocatedblocks");
  PyObject* collect_fn = PyObject_GetAttrString(gc, "collect");
  PyObject* objects_fn = PyObject_GetAttrString(gc, "get_objects");
  ordered_json blocks = ordered_json::array(), rss = ordered_json::array(), objects = ordered_json::array();
  size_t ok = 0, failed = 0;
  for (int round = 0; round < rounds; ++round) {
    if (create_parser) {
      // A fresh parser each round, destroyed at the end of this block before the figures are
      // taken, so they show only what outlives the parser.
      auto parser = p::PythonAstParser::create();
      if (!parser) {
        std::cerr << parser.error().to_string() << "\n";
        return 2;
      }
      // The second pass over the same files runs with the parser already having seen them once.
      for (int pass = 0; pass < 2; ++pass)
        for (const auto& f : files) {
          auto r = parser->parse_file(f);
          r ? ++ok : ++failed;
        }
    }
    // Collecting first keeps garbage waiting in reference cycles from counting as growth.
    call_int(collect_fn);
    objects.push_back(call_int(objects_fn));
    blocks.push_back(call_int(blocks_fn));
    rss.push_back(rss_kb());
  }
  Py_DECREF(objects_fn);
  Py_DECREF(collect_fn);
  Py_DECREF(blocks_fn);
  Py_DECREF(gc);
  Py_DECREF(sys);
  // One JSON line with per-round arrays; ok and failed are totals over all rounds and passes.
  ordered_json out{{"ok", ok}, {"failed", failed}, {"blocks", blocks}, {"gc_objects", objects}, {"rss_kb", rss}};
  std::cout << out.dump() << "\n";
  return 0;
}

// Evaluates a Python expression in __main__'s globals, where run_bench defines FILES and floor();
// -1 after printing the error when it raises.
double python_float(const char* expr) {
  PyObject* main = PyImport_AddModule("__main__");
  PyObject* globals = PyModule_GetDict(main);
  PyObject* v = PyRun_String(expr, Py_eval_input, globals, globals);
  if (!v) {
    PyErr_Print();
    return -1;
  }
  double x = PyFloat_AsDouble(v);
  Py_DECREF(v);
  return x;
}

int run_bench(int rounds, const std::vector<fs::path>& files) {
  PyObject* main = PyImport_AddModule("__main__");
  PyObject* list = PyList_New(0);
  for (const auto& f : files) {
    PyObject* s = PyUnicode_DecodeFSDefault(f.c_str());
    // PyList_Append takes its own reference, so the local one is released.
    PyList_Append(list, s);
    Py_DECREF(s);
  }
  // PyModule_AddObject takes over the list's reference when it succeeds.
  PyModule_AddObject(main, "FILES", list);
  // floor() times reading each file and calling ast.parse with all errors swallowed, a baseline of
  // bare parsing cost.
  PyRun_SimpleString(
      "import ast, time\n"
      "def floor():\n"
      "    t = time.perf_counter()\n"
      "    for f in FILES:\n"
      "        try:\n"
      "            with open(f, encoding='utf-8') as fh: src = fh.read()\n"
      "            ast.parse(src)\n"
      "        except Exception: pass\n"
      "    return time.perf_counter() - t\n");
  ordered_json floor = ordered_json::array(), ours = ordered_json::array();
  size_t failed = 0;
  for (int round = 0; round < rounds; ++round) {
    floor.push_back(python_float("floor()"));
    // Both timings use Python's perf_counter, so the two figures come from the same clock.
    double t0 = python_float("time.perf_counter()");
    {
      // The parser is created and destroyed inside the timed span, so its setup and teardown count
      // toward its figure.
      auto parser = p::PythonAstParser::create();
      for (const auto& f : files)
        if (!parser->parse_file(f)) ++failed;
    }
    ours.push_back(python_float("time.perf_counter()") - t0);
  }
  std::cout << ordered_json{{"files", files.size()}, {"failed", failed}, {"floor_s", floor}, {"parser_s", ours}}.dump()
            << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<fs::path> files;
  std::optional<fs::path> root;
  std::optional<std::string> log_level;
  bool twice = false, touch = false, no_parser = false, release_gil = false;
  std::vector<std::string> code_before, code_after;
  int leak_rounds = 0, bench_rounds = 0;
  // An option that needs a value is consumed only when one follows; otherwise the word falls
  // through and is taken as a file.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--root" && i + 1 < argc) root = argv[++i];
    else if (a == "--log" && i + 1 < argc) log_level = argv[++i];
    else if (a == "--leak" && i + 1 < argc) leak_rounds = std::atoi(argv[++i]);
    else if (a == "--bench" && i + 1 < argc) bench_rounds = std::atoi(argv[++i]);
    else if (a == "--twice") twice = true;
    else if (a == "--touch-between") touch = true;
    else if (a == "--no-parser") no_parser = true;
    else if (a == "--release-gil") release_gil = true;
    else if (a == "--python" && i + 1 < argc) code_before.emplace_back(argv[++i]);
    else if (a == "--python-after" && i + 1 < argc) code_after.emplace_back(argv[++i]);
    else files.emplace_back(a);
  }

  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  // Let the path calculation find the standard library of the interpreter
  // the module is built for.
  PyConfig_SetBytesString(&config, &config.program_name, NORVO_PYTHON_EXECUTABLE);
  PyStatus status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) Py_ExitStatusException(status);
  // Logging is set up only after the interpreter exists, and only with --log.
  if (log_level) norvo::log::init(*log_level);

  int rc = 0;
  // Any snippet that raises ends the run with exit code 4.
  for (const auto& code : code_before)
    if (PyRun_SimpleString(code.c_str()) != 0) return 4;
  // The modes are exclusive: --leak wins over --bench, and both replace the normal JSON output.
  if (leak_rounds > 0) {
    rc = run_leak(leak_rounds, files, !no_parser);
  } else if (bench_rounds > 0) {
    rc = run_bench(bench_rounds, files);
  } else {
    auto parser = p::PythonAstParser::create();
    if (!parser) {
      // A failed creation is printed as JSON and the exit code stays 0, so callers read the
      // failure from the output.
      std::cout << ordered_json{{"create_error", error_json(parser.error())}}.dump() << "\n";
    } else {
      // Runs after creation so a patch here (failing `import ast`, a replaced ast.parse) affects
      // the parses, not the parser's setup.
      for (const auto& code : code_after)
        if (PyRun_SimpleString(code.c_str()) != 0) return 4;
      // With --release-gil the main thread drops the interpreter lock, so the parser must take it
      // itself.
      PyThreadState* saved = release_gil ? PyEval_SaveThread() : nullptr;
      ordered_json out = ordered_json::array();
      for (const auto& f : files) {
        ordered_json item = outcome_json(parser->parse_file(f));
        item["file"] = f.string();
        // The comment line is appended before the second parse so it sees a changed file.
        if (touch) std::ofstream(f, std::ios::app) << "# touched\n";
        if (twice) item["second"] = outcome_json(parser->parse_file(f));
        out.push_back(std::move(item));
      }
      ordered_json doc{{"files", out}};
      if (root) {
        std::vector<std::string> rels;
        for (const auto& f : files) rels.push_back(norvo::atlas::relative_file_text(*root, f));
        auto map = pr::ModuleMap::build(pr::detect_source_roots(*root, {}), rels);
        ordered_json jmap = ordered_json::object();
        // Only modules whose owning file is this file are listed, so when two files map to the
        // same module only the owner appears.
        for (const auto& rel : rels)
          if (const std::string* owner = map.file_of(map.module_of(rel)); owner && *owner == rel)
            jmap[map.module_of(rel)] = rel;
        ordered_json rows = ordered_json::array();
        // A fresh parser: the first one would answer from its cache.
        auto fresh = p::PythonAstParser::create();
        for (const auto& f : files) {
          auto r = fresh->parse_file(f);
          // Files that fail to parse give no rows.
          if (!r) continue;
          std::string rel = norvo::atlas::relative_file_text(*root, f);
          std::string mod = map.module_of(rel);
          ordered_json imports = ordered_json::array(), calls = ordered_json::array();
          // Relative imports need the file's package to resolve; target files are filled in
          // against the module map afterwards.
          auto import_rows = pr::import_rows(r->imports, rel, map.package_of(rel));
          pr::resolve_import_targets(import_rows, map);
          for (const auto& row : import_rows)
            imports.push_back({{"source_file", row.source_file},
                               {"target_file", row.target_file},
                               {"import_name", row.import_name},
                               {"import_type", std::string(norvo::atlas::import_type_text(row.import_type))},
                               {"line_number", row.line_number},
                               {"alias", opt(row.alias)},
                               {"is_wildcard", row.is_wildcard ? 1 : 0},
                               {"scope", std::string(norvo::atlas::import_scope_text(row.scope))}});
          for (const auto& row : norvo::atlas::call_rows(r->calls, rel, mod))
            calls.push_back({{"caller_qualified_name", row.caller_qualified_name},
                             {"callee_qualified_name", row.callee_qualified_name},
                             {"caller_file", row.caller_file},
                             {"line_number", row.line_number},
                             {"call_type", std::string(norvo::atlas::call_type_text(row.call_type))}});
          rows.push_back({{"file", rel}, {"module_path", mod}, {"import_rows", imports}, {"call_rows", calls}});
        }
        doc["module_map"] = jmap;
        doc["rows"] = rows;
      }
      // The lock must be taken back before Py_FinalizeEx runs below.
      if (saved) PyEval_RestoreThread(saved);
      std::cout << doc.dump() << "\n";
    }
  }
  // A finalize failure gives 3 only when no earlier code was set.
  if (Py_FinalizeEx() < 0) rc = rc ? rc : 3;
  return rc;
}
