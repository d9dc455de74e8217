// Navigation methods of Atlas: the span tools (grep_spans, read_span,
// search_spans), the import graph (get_dependents, get_dependencies,
// detect_cycles) and impact analysis (analyze_function_impact,
// analyze_file_impact). Span and impact dicts are built directly, with their
// keys made once.
#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "atlas/atlas.h"
#include "bindings/atlas_type.h"
#include "util/text.h"

namespace norvo::bindings {

namespace {

// The span keys in the order callers have always seen (sorted), then the two
// evidence texts, made once for the life of the process: a grep can return
// tens of thousands of spans. nullptr with a Python error set when they
// cannot be made (retried at the next call). Needs the GIL.
enum SpanText { kEvidenceType, kFilePath, kKind, kLineEnd, kLineStart, kScore, kSnippet, kArtifact, kGrep, kSpanTexts };

PyObject* const* span_texts() {
  static PyObject* texts[kSpanTexts] = {};
  static constexpr const char* kNames[kSpanTexts] = {"evidence_type", "file_path", "kind",     "line_end", "line_start",
                                                     "score",         "snippet",   "artifact", "grep"};
  for (size_t i = 0; i < kSpanTexts; ++i)
    if (!texts[i] && !(texts[i] = PyUnicode_InternFromString(kNames[i]))) return nullptr;
  return texts;
}

PyRef opt_text_to_py(const std::optional<std::string>& text) { return text ? to_py(*text) : py_none(); }

// `file` is the span's path as a Python string (borrowed).
PyRef span_to_py(const atlas::analysis::Span& s, PyObject* const* t, PyObject* file) {
  PyRef d = PyRef::steal(PyDict_New());
  if (!d) return d;
  PyObject* evidence = t[s.evidence == atlas::analysis::Evidence::Artifact ? kArtifact : kGrep];
  PyRef score = std::isfinite(s.score) ? PyRef::steal(PyFloat_FromDouble(static_cast<double>(s.score))) : py_none();
  bool ok = dict_put(d.get(), t[kEvidenceType], PyRef::borrow(evidence)) &&
            dict_put(d.get(), t[kFilePath], PyRef::borrow(file)) && dict_put(d.get(), t[kKind], opt_text_to_py(s.kind)) &&
            dict_put(d.get(), t[kLineEnd], to_py_uint(s.line_end)) &&
            dict_put(d.get(), t[kLineStart], to_py_uint(s.line_start)) && dict_put(d.get(), t[kScore], std::move(score)) &&
            dict_put(d.get(), t[kSnippet], opt_text_to_py(s.snippet));
  return ok ? std::move(d) : PyRef();
}

bool all_utf8(const std::vector<atlas::analysis::Span>& spans) {
  auto ok = [](const std::optional<std::string>& t) { return !t || util::is_utf8(*t); };
  return std::all_of(spans.begin(), spans.end(),
                     [&](const atlas::analysis::Span& s) { return util::is_utf8(s.file_path) && ok(s.kind) && ok(s.snippet); });
}

// The spans as a list of dicts, built directly (a JSON tree in between cost
// three quarters of a large grep). Text that is not UTF-8 is refused as the
// JSON writer refuses it, with its message: the boundary's serialization error.
PyRef spans_to_py(const std::vector<atlas::analysis::Span>& spans) {
  if (!all_utf8(spans)) {
    auto tree = atlas::analysis::spans_json(spans);
    if (!tree) {
      raise_atlas(tree.error());
      return PyRef();
    }
    return json_to_py(*tree);
  }
  PyObject* const* texts = span_texts();
  if (!texts) return PyRef();
  // Hits come grouped by file: one string object serves a file's spans.
  PyRef file;
  const std::string* file_text = nullptr;
  return list_of(spans, [&](const atlas::analysis::Span& span) {
    if (!file_text || *file_text != span.file_path) {
      file = to_py(span.file_path);
      if (!file) return PyRef();
      file_text = &span.file_path;
    }
    return span_to_py(span, texts, file.get());
  });
}

// The item keys and impact-type texts, made once and kept for the life of
// the process: a report can list thousands of items. Needs the GIL.
struct ItemTexts {
  PyObject* qualified_name;
  PyObject* file_path;
  PyObject* impact_type;
  PyObject* distance;
  PyObject* line_number;
  PyObject* types[6];
};

// nullptr with a Python error set when the texts cannot be made (retried at
// the next call).
const ItemTexts* item_texts() {
  static ItemTexts* texts = nullptr;
  if (texts) return texts;
  const char* names[] = {"qualified_name", "file_path", "impact_type", "distance", "line_number"};
  PyRef made[5 + 6];
  for (size_t i = 0; i < 5; ++i)
    if (!(made[i] = PyRef::steal(PyUnicode_InternFromString(names[i])))) return nullptr;
  for (int i = 0; i < 6; ++i) {
    auto text = atlas::analysis::impact_type_text(static_cast<atlas::analysis::ImpactType>(i));
    made[5 + i] = PyRef::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    if (!made[5 + i]) return nullptr;
  }
  ItemTexts t{};
  PyObject** slots[] = {&t.qualified_name, &t.file_path, &t.impact_type, &t.distance, &t.line_number};
  for (size_t i = 0; i < 5; ++i) *slots[i] = made[i].release();
  for (int i = 0; i < 6; ++i) t.types[i] = made[5 + i].release();
  texts = new ItemTexts(t);
  return texts;
}

PyRef item_to_py(const atlas::analysis::AffectedItem& item, bool with_line) {
  const ItemTexts* t = item_texts();
  if (!t) return PyRef();
  PyRef d = PyRef::steal(PyDict_New());
  if (!d) return d;
  PyRef name = to_py(item.qualified_name);
  if (!name) return name;
  // Importer items carry one path twice: one string object serves both keys.
  PyRef file = item.file_path == item.qualified_name ? PyRef::borrow(name.get()) : to_py(item.file_path);
  bool ok = dict_put(d.get(), t->qualified_name, std::move(name)) && dict_put(d.get(), t->file_path, std::move(file)) &&
            dict_put(d.get(), t->impact_type, PyRef::borrow(t->types[static_cast<int>(item.impact_type) % 6])) &&
            dict_put(d.get(), t->distance, to_py_uint(item.distance));
  if (ok && with_line)
    ok = dict_put(d.get(), t->line_number, item.line_number ? to_py_uint(*item.line_number) : py_none());
  return ok ? std::move(d) : PyRef();
}

PyRef items_to_py(const std::vector<atlas::analysis::AffectedItem>& items, bool with_line) {
  return list_of(items, [&](const atlas::analysis::AffectedItem& item) { return item_to_py(item, with_line); });
}

PyRef function_report_to_py(const atlas::analysis::ImpactReport& r) {
  PyRef d = PyRef::steal(PyDict_New());
  if (!d) return d;
  bool ok = dict_set(d.get(), "target", to_py(r.target)) &&
            dict_set(d.get(), "risk_level", to_py(atlas::analysis::risk_level_text(r.risk_level))) &&
            dict_set(d.get(), "direct_callers", to_py_uint(r.direct_callers)) &&
            dict_set(d.get(), "transitive_callers", to_py_uint(r.transitive_callers)) &&
            dict_set(d.get(), "test_files", to_py_uint(r.test_files)) &&
            dict_set(d.get(), "api_endpoints", to_py_uint(r.api_endpoints)) &&
            dict_set(d.get(), "summary", to_py(r.summary)) &&
            dict_set(d.get(), "affected_items", items_to_py(r.affected_items, true));
  return ok ? std::move(d) : PyRef();
}

PyRef file_report_to_py(const atlas::analysis::ImpactReport& r) {
  PyRef d = PyRef::steal(PyDict_New());
  if (!d) return d;
  bool ok = dict_set(d.get(), "target", to_py(r.target)) &&
            dict_set(d.get(), "risk_level", to_py(atlas::analysis::risk_level_text(r.risk_level))) &&
            dict_set(d.get(), "direct_importers", to_py_uint(r.direct_importers)) &&
            dict_set(d.get(), "transitive_importers", to_py_uint(r.transitive_importers)) &&
            dict_set(d.get(), "test_files", to_py_uint(r.test_files)) &&
            dict_set(d.get(), "summary", to_py(r.summary)) &&
            dict_set(d.get(), "affected_items", items_to_py(r.affected_items, false));
  return ok ? std::move(d) : PyRef();
}

// Binds the single string argument `name` of `fullname`.
std::optional<std::string> one_str_arg(PyObject* args, PyObject* kwargs, const char* fullname, const char* name) {
  PyObject* argv[1];
  if (!bind_args(args, kwargs, fullname, {name}, 1, argv)) return std::nullopt;
  return arg_str(argv[0], name);
}

}  // namespace

// ---- span tools --------------------------------------------------------------------

PyObject* atlas_grep_spans(AtlasCall& call, PyObject* args, PyObject* kwargs) {
  PyObject* argv[3];
  if (!bind_args(args, kwargs, "Atlas.grep_spans()", {"query", "limit", "path_glob"}, 1, argv)) return nullptr;
  auto query = arg_str(argv[0], "query");
  if (!query) return nullptr;
  std::optional<uint64_t> limit;
  if (!arg_opt_u64(argv[1], "limit", limit)) return nullptr;
  std::optional<std::string> path_glob;
  if (!arg_opt_str(argv[2], "path_glob", path_glob)) return nullptr;
  std::optional<std::string_view> glob_view;
  if (path_glob) glob_view = *path_glob;
  auto spans = call.atlas.grep_spans(*query, limit, glob_view);
  if (!spans) return raise_atlas(spans.error());
  return spans_to_py(*spans).release();
}

PyObject* atlas_read_span(AtlasCall& call, PyObject* args, PyObject* kwargs) {
  PyObject* argv[4];
  if (!bind_args(args, kwargs, "Atlas.read_span()", {"file_path", "line_start", "line_end", "max_bytes"}, 3, argv)) {
    return nullptr;
  }
  auto file_path = arg_str(argv[0], "file_path");
  if (!file_path) return nullptr;
  uint64_t line_start = 0, line_end = 0;
  if (!arg_u64(argv[1], "line_start", line_start) || !arg_u64(argv[2], "line_end", line_end)) return nullptr;
  std::optional<uint64_t> max_bytes;
  if (!arg_opt_u64(argv[3], "max_bytes", max_bytes)) return nullptr;
  auto text = call.atlas.read_span(*file_path, line_start, line_end, max_bytes);
  if (!text) return raise_atlas(text.error());
  return to_py(*text).release();
}

PyObject* atlas_search_spans(AtlasCall& call, PyObject* args, PyObject* kwargs) {
  PyObject* argv[2];
  if (!bind_args(args, kwargs, "Atlas.search_spans()", {"query", "limit"}, 1, argv)) return nullptr;
  auto query = arg_str(argv[0], "query");
  if (!query) return nullptr;
  std::optional<uint64_t> limit;
  if (!arg_opt_u64(argv[1], "limit", limit)) return nullptr;
  auto spans = call.atlas.search_spans(*query, limit);
  if (!spans) return raise_atlas(spans.error());
  return spans_to_py(*spans).release();
}

// ---- import graph ------------------------------------------------------------------

PyObject* atlas_get_dependents(AtlasCall& call, PyObject* args, PyObject* kwargs) {
  auto file_path = one_str_arg(args, kwargs, "Atlas.get_dependents()", "file_path");
  if (!file_path) return nullptr;
  auto files = call.atlas.get_dependents(*file_path);
  if (!files) return raise_atlas(files.error());
  return to_py_list(*files).release();
}

PyObject* atlas_get_dependencies(AtlasCall& call, PyObject* args, PyObject* kwargs) {
  auto file_path = one_str_arg(args, kwargs, "Atlas.get_dependencies()", "file_path");
  if (!file_path) return nullptr;
  auto files = call.atlas.get_dependencies(*file_path);
  if (!files) return raise_atlas(files.error());
  return to_py_list(*files).release();
}

// Each import cycle as its sorted file list; with `with_examples` true, as a
// dict of that list ("files") and a shortest cycle through its first file
// ("example").
PyObject* atlas_detect_cycles(AtlasCall& call, PyObject* args, PyObject* kwargs) {
  PyObject* argv[1];
  if (!bind_args(args, kwargs, "Atlas.detect_cycles()", {"with_examples"}, 0, argv)) return nullptr;
  if (argv[0] && !PyBool_Check(argv[0])) {
    raise_cast_error(argv[0], "with_examples", "bool");
    return nullptr;
  }
  const bool with_examples = argv[0] == Py_True;
  auto cycles = call.atlas.detect_cycles();
  if (!cycles) return raise_atlas(cycles.error());
  return list_of(*cycles, [&](const atlas::analysis::ImportCycle& c) {
           PyRef files = to_py_list(c.files);
           if (!files || !with_examples) return files;
           PyRef d = PyRef::steal(PyDict_New());
           if (!d || !dict_set(d.get(), "files", std::move(files)) || !dict_set(d.get(), "example", to_py_list(c.example)))
             return PyRef();
           return d;
         })
      .release();
}

// ---- impact analysis ---------------------------------------------------------------

PyObject* atlas_analyze_function_impact(AtlasCall& call, PyObject* args, PyObject* kwargs) {
  auto name = one_str_arg(args, kwargs, "Atlas.analyze_function_impact()", "qualified_name");
  if (!name) return nullptr;
  auto report = call.atlas.analyze_function_impact(*name);
  if (!report) return raise_atlas(report.error());
  return function_report_to_py(*report).release();
}

PyObject* atlas_analyze_file_impact(AtlasCall& call, PyObject* args, PyObject* kwargs) {
  auto file_path = one_str_arg(args, kwargs, "Atlas.analyze_file_impact()", "file_path");
  if (!file_path) return nullptr;
  auto report = call.atlas.analyze_file_impact(*file_path);
  if (!report) return raise_atlas(report.error());
  return file_report_to_py(*report).release();
}

}  // namespace norvo::bindings
