// Atlas.detect_patterns(), Atlas.get_patterns() and Atlas.find_duplicates():
// the code-structure analyses over the stored artifacts, returned as plain
// dicts with keys in their documented order.
#include "atlas/atlas.h"
#include "bindings/atlas_type.h"
#include "core/logging.h"

namespace norvo::bindings {

namespace {

// Builds one pattern as a dict whose keys go in the order shown here, so Python sees them in that
// order; it returns an empty PyRef when the dict cannot be made or any key cannot be set.
PyRef pattern_to_py(const atlas::analysis::DetectedPattern& p) {
  PyRef d = PyRef::steal(PyDict_New());
  if (!d) return PyRef();
  // The && chain stops at the first insertion that fails, so the values after it are never
  // converted and the partly filled dict is dropped.
  bool ok = dict_set(d.get(), "pattern_type", to_py(atlas::analysis::pattern_type_text(p.pattern_type))) &&
            dict_set(d.get(), "name", to_py(p.name)) && dict_set(d.get(), "file_path", to_py(p.file_path)) &&
            dict_set(d.get(), "confidence", PyRef::steal(PyFloat_FromDouble(p.confidence))) &&
            dict_set(d.get(), "artifacts", to_py_list(p.artifacts)) &&
            dict_set(d.get(), "indicators", to_py_list(p.indicators)) &&
            dict_set(d.get(), "explanation", to_py(p.explanation));
  return ok ? std::move(d) : PyRef();
}

// Turns the pair of line numbers into a 2-tuple (first, second). It returns an empty PyRef when
// either number or the tuple cannot be made.
PyRef lines_to_py(const std::pair<uint64_t, uint64_t>& lines) {
  PyRef start = to_py_uint(lines.first);
  PyRef end = to_py_uint(lines.second);
  if (!start || !end) return PyRef();
  return PyRef::steal(PyTuple_Pack(2, start.get(), end.get()));
}

// Same scheme as pattern_to_py, applied to a duplicate match. lines_a and lines_b become tuples
// through lines_to_py, and a failed tuple fails the whole dict.
PyRef match_to_py(const atlas::analysis::DuplicateMatch& m) {
  PyRef d = PyRef::steal(PyDict_New());
  if (!d) return PyRef();
  bool ok = dict_set(d.get(), "artifact_a", to_py(m.artifact_a)) &&
            dict_set(d.get(), "artifact_b", to_py(m.artifact_b)) && dict_set(d.get(), "file_a", to_py(m.file_a)) &&
            dict_set(d.get(), "file_b", to_py(m.file_b)) && dict_set(d.get(), "lines_a", lines_to_py(m.lines_a)) &&
            dict_set(d.get(), "lines_b", lines_to_py(m.lines_b)) &&
            dict_set(d.get(), "similarity", PyRef::steal(PyFloat_FromDouble(m.similarity))) &&
            dict_set(d.get(), "match_type", to_py(atlas::analysis::match_type_text(m.match_type))) &&
            dict_set(d.get(), "suggestion", to_py(m.suggestion));
  return ok ? std::move(d) : PyRef();
}

}  // namespace

// Takes no arguments. An error from the atlas is raised as a Python exception; on success the
// count is logged before the list of pattern dicts is returned.
PyObject* atlas_detect_patterns(AtlasCall& call, PyObject* args, PyObject* kwargs) {
  if (!bind_no_args(args, kwargs, "Atlas.detect_patterns()")) return nullptr;
  auto patterns = call.atlas.detect_patterns();
  if (!patterns) return raise_atlas(patterns.error());
  NLOG_INFO("norvo_native", "Pattern detection complete", {"pattern_count", static_cast<uint64_t>(patterns->size())});
  return list_of(*patterns, pattern_to_py).release();
}

// Same conversion and error path as detect_patterns, but without the log line.
PyObject* atlas_get_patterns(AtlasCall& call, PyObject* args, PyObject* kwargs) {
  if (!bind_no_args(args, kwargs, "Atlas.get_patterns()")) return nullptr;
  auto patterns = call.atlas.get_patterns();
  if (!patterns) return raise_atlas(patterns.error());
  return list_of(*patterns, pattern_to_py).release();
}

// All three limits are optional, by position or by keyword (zero required).
PyObject* atlas_find_duplicates(AtlasCall& call, PyObject* args, PyObject* kwargs) {
  PyObject* argv[3] = {};
  if (!bind_args(args, kwargs, "Atlas.find_duplicates()", {"min_statements", "min_nodes", "min_lines"}, 0, argv))
    return nullptr;
  // Starts from the defaults of StructureLimits. Each limit that is given overrides its field; one
  // left out keeps its default.
  atlas::analysis::StructureLimits limits;
  std::optional<uint64_t> v;
  if (!arg_opt_u64(argv[0], "min_statements", v)) return nullptr;
  if (v) limits.min_statements = *v;
  if (!arg_opt_u64(argv[1], "min_nodes", v)) return nullptr;
  if (v) limits.min_nodes = *v;
  if (!arg_opt_u64(argv[2], "min_lines", v)) return nullptr;
  if (v) limits.min_lines = *v;
  // Any bad limit has already returned above, so the search only runs with limits that all parsed.
  auto matches = call.atlas.find_duplicates(limits);
  if (!matches) return raise_atlas(matches.error());
  return list_of(*matches, match_to_py).release();
}

}  // namespace norvo::bindings
