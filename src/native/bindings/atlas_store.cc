// Atlas.count() and Atlas.health(): read-only summaries of the index that
// never check freshness and so never scan.
#include "atlas/atlas.h"
#include "bindings/atlas_type.h"
#include "util/text.h"

namespace norvo::bindings {

// Reads the stored artifact count under a shared hold and does no scan.
PyObject* atlas_count(AtlasCall& call, PyObject* args, PyObject* kwargs) {
  if (!bind_no_args(args, kwargs, "Atlas.count()")) return nullptr;
  auto n = call.atlas.artifact_count();
  if (!n) return raise_atlas(n.error());
  return to_py_uint(*n).release();
}

PyObject* atlas_health(AtlasCall& call, PyObject* args, PyObject* kwargs) {
  if (!bind_no_args(args, kwargs, "Atlas.health()")) return nullptr;
  auto n = call.atlas.artifact_count();
  if (!n) return raise_atlas(n.error());
  // The outer result carries a read error. The inner optional is empty when there is no recorded
  // scan, which becomes None below.
  auto last = call.atlas.last_scan();
  if (!last) return raise_atlas(last.error());

  PyRef d = PyRef::steal(PyDict_New());
  // PyDict_New has already set the exception, so returning nullptr is enough.
  if (!d) return nullptr;
  // status depends only on the count: "healthy" when at least one artifact is indexed, otherwise
  // "needs_scan". last_scan plays no part in it.
  bool ok = dict_set(d.get(), "artifact_count", to_py_uint(*n)) &&
            dict_set(d.get(), "last_scan", *last ? to_py_int(**last) : py_none()) &&
            dict_set(d.get(), "db_path", to_py(util::path_text(call.atlas.db_path()))) &&
            dict_set(d.get(), "status", to_py(*n > 0 ? "healthy" : "needs_scan"));
  return ok ? d.release() : nullptr;
}

}  // namespace norvo::bindings
