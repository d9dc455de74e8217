// Atlas.scan(), Atlas.search() and Atlas.search_by_feature().
#include "atlas/atlas.h"
#include "atlas/scan.h"
#include "atlas/search.h"
#include "bindings/atlas_type.h"
#include "bindings/convert.h"
#include "core/logging.h"

namespace norvo::bindings {

namespace {

// Builds the dict that Atlas.scan() returns, with a nested "stats" dict and two lists of per-file
// dicts. It returns an empty PyRef at the first failed allocation or insertion, so the caller
// never sees a half-filled result.
PyRef scan_result_to_py(const atlas::ScanResult& r) {
  PyRef by_kind = PyRef::steal(PyDict_New());
  if (!by_kind) return PyRef();
  // Each count is keyed by its kind text, in the iteration order of artifacts_by_kind.
  for (const auto& [kind, n] : r.artifacts_by_kind)
    if (!dict_set(by_kind.get(), kind.c_str(), to_py_uint(n))) return PyRef();
  PyRef skipped_by = PyRef::steal(PyDict_New());
  if (!skipped_by) return PyRef();
  // Counts per skip reason, nested later as stats["skipped_by_reason"].
  for (const auto& [reason, n] : r.skipped_by_reason)
    if (!dict_set(skipped_by.get(), reason.c_str(), to_py_uint(n))) return PyRef();
  PyRef stats = PyRef::steal(PyDict_New());
  if (!stats) return PyRef();
  // The chain of && stops at the first failing dict_set. skipped_by and by_kind are moved in, so
  // they are reachable only through stats from here on.
  bool ok = dict_set(stats.get(), "files_scanned", to_py_uint(r.files_scanned)) &&
            dict_set(stats.get(), "files_parsed", to_py_uint(r.files_parsed)) &&
            dict_set(stats.get(), "files_failed", to_py_uint(r.files_failed)) &&
            dict_set(stats.get(), "files_skipped", to_py_uint(r.files_skipped)) &&
            dict_set(stats.get(), "skipped_by_reason", std::move(skipped_by)) &&
            dict_set(stats.get(), "files_cached", to_py_uint(r.files_cached)) &&
            dict_set(stats.get(), "artifacts_found", to_py_uint(r.artifacts_found)) &&
            dict_set(stats.get(), "artifacts_by_kind", std::move(by_kind));
  if (!ok) return PyRef();
  // Each failed file becomes {"path", "error"}, appended in the order of r.failed_files.
  PyRef failed = PyRef::steal(PyList_New(0));
  if (!failed) return PyRef();
  for (const auto& f : r.failed_files) {
    PyRef item = PyRef::steal(PyDict_New());
    if (!item || !dict_set(item.get(), "path", to_py(f.path)) || !dict_set(item.get(), "error", to_py(f.error)) ||
        PyList_Append(failed.get(), item.get()) != 0)
      return PyRef();
  }
  // Each skipped file becomes {"path", "reason"}. The per-reason totals are already in stats.
  PyRef skipped = PyRef::steal(PyList_New(0));
  if (!skipped) return PyRef();
  for (const auto& f : r.skipped_files) {
    PyRef item = PyRef::steal(PyDict_New());
    if (!item || !dict_set(item.get(), "path", to_py(f.path)) || !dict_set(item.get(), "reason", to_py(f.reason)) ||
        PyList_Append(skipped.get(), item.get()) != 0)
      return PyRef();
  }
  PyRef d = PyRef::steal(PyDict_New());
  if (!d) return PyRef();
  // The top level repeats artifacts_found, files_scanned, files_parsed and files_failed from
  // stats. duration_ms and the two file lists appear only here.
  ok = dict_set(d.get(), "stats", std::move(stats)) &&
       dict_set(d.get(), "artifacts_found", to_py_uint(r.artifacts_found)) &&
       dict_set(d.get(), "files_scanned", to_py_uint(r.files_scanned)) &&
       dict_set(d.get(), "files_parsed", to_py_uint(r.files_parsed)) &&
       dict_set(d.get(), "files_failed", to_py_uint(r.files_failed)) &&
       dict_set(d.get(), "duration_ms", to_py_uint(r.duration_ms)) &&
       dict_set(d.get(), "failed_files", std::move(failed)) &&
       dict_set(d.get(), "skipped_files", std::move(skipped));
  return ok ? std::move(d) : PyRef();
}

}  // namespace

// Takes no arguments and runs under an exclusive hold, because the scan entry is marked exclusive
// in NORVO_ATLAS_METHODS.
PyObject* atlas_scan(AtlasCall& call, PyObject* args, PyObject* kwargs) {
  if (!bind_no_args(args, kwargs, "Atlas.scan()")) return nullptr;
  auto r = atlas::scan(call.atlas);
  // A scan error is turned into a Python exception, and nothing is logged.
  if (!r) return raise_atlas(r.error());
  NLOG_INFO("norvo_native", "Scan complete", {"artifacts", r->artifacts_found}, {"files", r->files_scanned});
  // release() hands the new reference to Python. If the conversion failed, the empty result passes
  // through as the null return.
  return scan_result_to_py(*r).release();
}

PyObject* atlas_search(AtlasCall& call, PyObject* args, PyObject* kwargs) {
  PyObject* argv[2];
  // Only query is required: the minimum count is 1, so limit may be left out.
  if (!bind_args(args, kwargs, "Atlas.search()", {"query", "limit"}, 1, argv)) return nullptr;
  auto query = arg_str(argv[0], "query");
  if (!query) return nullptr;
  std::optional<uint64_t> limit;
  // limit stays empty when it is not given, so value_or falls back to atlas::kDefaultSearchLimit.
  if (!arg_opt_u64(argv[1], "limit", limit)) return nullptr;
  auto rows = atlas::search(call.atlas, *query, limit.value_or(atlas::kDefaultSearchLimit));
  if (!rows) return raise_atlas(rows.error());
  // The result count is cast to uint64_t for the log field.
  NLOG_DEBUG("norvo_native", "Search completed", {"query", *query}, {"results", static_cast<uint64_t>(rows->size())});
  return artifacts_to_py(*rows).release();
}

PyObject* atlas_search_by_feature(AtlasCall& call, PyObject* args, PyObject* kwargs) {
  PyObject* argv[1];
  // The single argument feature is required.
  if (!bind_args(args, kwargs, "Atlas.search_by_feature()", {"feature"}, 1, argv)) return nullptr;
  auto feature = arg_str(argv[0], "feature");
  if (!feature) return nullptr;
  auto rows = atlas::search_by_feature(call.atlas, *feature);
  if (!rows) return raise_atlas(rows.error());
  NLOG_DEBUG("norvo_native", "Feature search completed", {"feature", *feature},
             {"results", static_cast<uint64_t>(rows->size())});
  return artifacts_to_py(*rows).release();
}

}  // namespace norvo::bindings
