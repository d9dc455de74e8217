// The four FastAPI methods of Atlas: the scaling policy, the scaling
// analysis, the router topology and truth capsules. Each result is built as a
// key-sorted JSON tree and converted to Python objects in that order.
#include <string_view>

#include <nlohmann/json.hpp>

#include "atlas/atlas.h"
#include "bindings/atlas_type.h"

namespace norvo::bindings {

namespace {

// The common tail of the four methods: it raises the atlas error, or converts the JSON tree and
// hands the new reference to the caller.
PyObject* json_or_raise(const Result<nlohmann::json>& r) {
  if (!r) return raise_atlas(r.error());
  return json_to_py(*r).release();
}

// Only a real bool is a flag; 0/1 and other truthy values are refused.
bool arg_bool(PyObject* o, const char* name, bool& out) {
  // PyBool_Check accepts only True and False, since bool cannot be subclassed. A value such as 1
  // therefore raises a cast error that names the argument.
  if (!PyBool_Check(o)) {
    raise_cast_error(o, name, "bool");
    return false;
  }
  // An identity comparison is enough because True is a singleton.
  out = o == Py_True;
  return true;
}

// Keyword arguments of fastapi_truth_capsule: None counts as absent, unknown
// keywords are ignored, every known one is type-checked.
bool capsule_request(PyObject* kwargs, atlas::analysis::CapsuleRequest& req) {
  // With no keywords, every field of the request keeps its default.
  if (!kwargs) return true;
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  // pos is the cursor of PyDict_Next, and key and value are borrowed from the dict.
  while (PyDict_Next(kwargs, &pos, &key, &value)) {
    // A key that is not a str gives nullptr. PyUnicode_AsUTF8 can also fail and set its own error;
    // that error is kept, and a TypeError is set only when none is pending.
    const char* k = PyUnicode_Check(key) ? PyUnicode_AsUTF8(key) : nullptr;
    if (!k) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "Atlas.fastapi_truth_capsule() keywords must be strings");
      return false;
    }
    // A None value is skipped, so strict=None leaves req.strict at its default, just as if the
    // keyword were absent.
    if (value == Py_None) continue;
    std::string_view name = k;
    // Both helpers pass the current key as the argument name used in error messages.
    auto text = [&](std::optional<std::string>& out) { return arg_opt_str(value, k, out); };
    auto number = [&](uint64_t& out) { return arg_u64(value, k, out); };
    bool ok = true;
    // A name that matches no branch leaves ok true, which is how unknown keywords are ignored.
    if (name == "method") ok = text(req.method);
    else if (name == "path") ok = text(req.path);
    else if (name == "operation_id") ok = text(req.operation_id);
    else if (name == "handler_qualified_name") ok = text(req.handler_qualified_name);
    else if (name == "mode") {
      // mode is required to be a str when given, and it goes into req.mode as a plain string, not
      // an optional.
      auto mode = arg_str(value, k);
      ok = mode.has_value();
      if (ok) req.mode = std::move(*mode);
    } else if (name == "strict") ok = arg_bool(value, k, req.strict);
    else if (name == "max_spans") ok = number(req.max_spans);
    else if (name == "max_dependency_depth") ok = number(req.max_dependency_depth);
    else if (name == "max_call_depth") ok = number(req.max_call_depth);
    else if (name == "max_call_nodes") ok = number(req.max_call_nodes);
    else if (name == "include_snippets") ok = arg_bool(value, k, req.include_snippets);
    else if (name == "snippet_max_lines") ok = number(req.snippet_max_lines);
    // The first bad value ends the walk. Fields already filled stay in req, but the caller then
    // returns without using it.
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// Takes no arguments and passes the atlas result straight to json_or_raise.
PyObject* atlas_fastapi_scaling_policy(AtlasCall& call, PyObject* args, PyObject* kwargs) {
  if (!bind_no_args(args, kwargs, "Atlas.fastapi_scaling_policy()")) return nullptr;
  return json_or_raise(call.atlas.fastapi_scaling_policy());
}

PyObject* atlas_analyze_fastapi_scaling(AtlasCall& call, PyObject* args, PyObject* kwargs) {
  if (!bind_no_args(args, kwargs, "Atlas.analyze_fastapi_scaling()")) return nullptr;
  return json_or_raise(call.atlas.analyze_fastapi_scaling());
}

PyObject* atlas_analyze_fastapi_router_topology(AtlasCall& call, PyObject* args, PyObject* kwargs) {
  if (!bind_no_args(args, kwargs, "Atlas.analyze_fastapi_router_topology()")) return nullptr;
  return json_or_raise(call.atlas.analyze_fastapi_router_topology());
}

PyObject* atlas_fastapi_truth_capsule(AtlasCall& call, PyObject* args, PyObject* kwargs) {
  // Positional arguments are refused with Python's own wording, for example "takes 0 positional
  // arguments but 2 were given".
  if (args && PyTuple_GET_SIZE(args) > 0) {
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    PyErr_Format(PyExc_TypeError, "Atlas.fastapi_truth_capsule() takes 0 positional arguments but %zd %s given", n,
                 n == 1 ? "was" : "were");
    return nullptr;
  }
  // req holds the defaults, overridden only by keywords that are present, known and not None.
  atlas::analysis::CapsuleRequest req;
  if (!capsule_request(kwargs, req)) return nullptr;
  return json_or_raise(call.atlas.fastapi_truth_capsule(req));
}

}  // namespace norvo::bindings
