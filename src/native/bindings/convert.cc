// Artifact records as Python dicts, built directly so the key order is the
// insertion order callers rely on.
#include "bindings/convert.h"

namespace norvo::bindings {

PyRef artifact_to_py(const atlas::Artifact& a) {
  PyRef d = PyRef::steal(PyDict_New());
  // On allocation failure the empty PyRef is returned as it is.
  if (!d) return d;
  PyObject* o = d.get();
  // The kind enum is stored as its text from atlas::kind_text. The four vector fields become lists
  // through to_py_list. Because of the && chain, the first failing insertion skips the rest.
  bool ok = dict_set(o, "symbol_name", to_py(a.symbol_name)) &&
            dict_set(o, "qualified_name", to_py(a.qualified_name)) &&
            dict_set(o, "kind", to_py(atlas::kind_text(a.kind))) && dict_set(o, "file_path", to_py(a.file_path)) &&
            dict_set(o, "module_path", to_py(a.module_path)) && dict_set(o, "line_start", to_py_uint(a.line_start)) &&
            dict_set(o, "line_end", to_py_uint(a.line_end)) && dict_set(o, "signature", to_py(a.signature)) &&
            dict_set(o, "docstring", to_py(a.docstring)) && dict_set(o, "feature", to_py(a.feature)) &&
            dict_set(o, "hash", to_py(a.hash)) && dict_set(o, "http_method", to_py(a.http_method)) &&
            dict_set(o, "route_path", to_py(a.route_path)) && dict_set(o, "router_prefix", to_py(a.router_prefix)) &&
            dict_set(o, "direct_dependencies", to_py_list(a.direct_dependencies)) &&
            dict_set(o, "dependency_chain", to_py_list(a.dependency_chain)) &&
            dict_set(o, "security_dependencies", to_py_list(a.security_dependencies)) &&
            dict_set(o, "tags", to_py_list(a.tags));
  // A partly built dict is discarded rather than returned.
  return ok ? std::move(d) : PyRef();
}

// Converts each artifact with artifact_to_py, keeping the input order in the list.
PyRef artifacts_to_py(const std::vector<atlas::Artifact>& artifacts) { return list_of(artifacts, artifact_to_py); }

}  // namespace norvo::bindings
