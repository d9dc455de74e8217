// Module initialisation and the module-level functions version(),
// init_logging(), compute_file_hash() and check_config().

#include <string>
#include <vector>

#include "bindings/atlas_type.h"
#include "bindings/firewall_type.h"
#include "bindings/py.h"
#include "core/config.h"
#include "core/logging.h"
#include "util/hashing.h"


namespace {

using namespace norvo;
using namespace norvo::bindings;

// From pyproject.toml, through CMakeLists.txt.
constexpr const char* kVersion = NORVO_VERSION;

// Returns the version compiled in through NORVO_VERSION; the call refuses any argument.
PyObject* fn_version(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    if (!bind_no_args(args, kwargs, "version()")) return nullptr;
    return to_py(kVersion).release();
  });
}

PyObject* fn_init_logging(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* argv[1];
    // One required argument of zero makes `level` optional; arg_opt_str leaves `level` empty when
    // it is not given.
    if (!bind_args(args, kwargs, "init_logging()", {"level"}, 0, argv)) return nullptr;
    std::optional<std::string> level;
    if (!arg_opt_str(argv[0], "level", level)) return nullptr;
    // An absent level is passed on as nullopt, leaving the default choice to log::init.
    log::init(level ? std::optional<std::string_view>(*level) : std::nullopt);
    Py_RETURN_NONE;
  });
}

PyObject* fn_compute_file_hash(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* argv[1];
    if (!bind_args(args, kwargs, "compute_file_hash()", {"file_path"}, 1, argv)) return nullptr;
    auto path = arg_str(argv[0], "file_path");
    if (!path) return nullptr;
    // The file is hashed with blake3 and returned as hex text; read failures are raised through
    // raise_atlas rather than returned.
    auto digest = util::blake3_file_hex(*path);
    if (!digest) return raise_atlas(digest.error());
    return to_py(*digest).release();
  });
}

PyRef problem_to_py(const ConfigProblem& p) {
  PyRef d = PyRef::steal(PyDict_New());
  // Unlike policy_problem_dict, `line` is always an integer here, never None.
  if (!d || !dict_set(d.get(), "file", to_py(p.file)) || !dict_set(d.get(), "line", to_py_uint(p.line)) ||
      !dict_set(d.get(), "key", to_py(p.key)) || !dict_set(d.get(), "message", to_py(p.message)) ||
      !dict_set(d.get(), "rejected", to_py_bool(p.rejected)))
    return PyRef();
  return d;
}

PyObject* fn_check_config(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* argv[1];
    if (!bind_args(args, kwargs, "check_config()", {"project_root"}, 1, argv)) return nullptr;
    auto root = arg_str(argv[0], "project_root");
    if (!root) return nullptr;
    // The project's settings are read as Atlas does; any problems found come back inside the
    // report and are not raised.
    ConfigReport report = check_project_config(*root);
    PyRef problems = list_of(report.problems, problem_to_py);
    // The problem list is built before the result dict, so a failure while converting a problem
    // returns before the dict is created.
    if (!problems) return nullptr;
    PyRef d = PyRef::steal(PyDict_New());
    std::optional<std::string> source;
    // An empty source means the defaults are in force, and it is reported as None instead of "".
    if (!report.source.empty()) source = report.source;
    if (!d || !dict_set(d.get(), "source", to_py(source)) || !dict_set(d.get(), "problems", std::move(problems)))
      return nullptr;
    return d.release();
  });
}

PyMethodDef kCheckConfigDef = {
    "check_config", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn_check_config)),
    METH_VARARGS | METH_KEYWORDS,
    "check_config(project_root)\n--\n\nRead the project's settings as Atlas does and report what was rejected.\n\n"
    "Returns:\n    {'source': the settings file in force or None for the defaults,\n     'problems': [{'file', "
    "'line', 'key', 'message', 'rejected'}]} where rejected means the\n    whole file was discarded and the "
    "defaults apply."};

PyMethodDef kVersionDef = {"version", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn_version)),
                           METH_VARARGS | METH_KEYWORDS,
                           "version()\n--\n\nGet the version of the norvo_native module."};
PyMethodDef kInitLoggingDef = {
    "init_logging", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn_init_logging)),
    METH_VARARGS | METH_KEYWORDS,
    "init_logging(level=None)\n--\n\nInitialize logging for the Norvo library.\n\nArgs:\n    level: Log level "
    "(\"trace\", \"debug\", \"info\", \"warn\", \"error\").\n           Default is \"info\"."};
PyMethodDef kHashDef = {
    "compute_file_hash", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn_compute_file_hash)),
    METH_VARARGS | METH_KEYWORDS,
    "compute_file_hash(file_path)\n--\n\nCompute the blake3 hash of a file.\n\nArgs:\n    file_path: Path to the "
    "file to hash.\n\nReturns:\n    Hex-encoded blake3 hash of the file contents.\n\nRaises:\n    IOError: If the "
    "file cannot be read."};

PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT,
    "norvo_native",
    "Python module definition.\n\nExposes:\n- Atlas: Main class for codebase indexing\n- ArtifactKind: "
    "Enumeration of artifact types\n- version(): Get module version\n- init_logging(): Initialize logging",
    0,
    nullptr,
};

// Adds `value` as attribute `name` and appends the name to __all__.
bool add(PyObject* module, const char* name, PyRef value) {
  // A null value means its constructor already failed with an exception set; that failure is
  // passed on.
  if (!value) return false;
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // Only a missing `__all__` is expected here; any other lookup error aborts module
    // construction.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = PyRef::steal(PyList_New(0));
    // `__all__` is created empty on the first add and stored on the module; later calls append to
    // that same list.
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) != 0) return false;
  }
  PyRef n = PyRef::steal(PyUnicode_FromString(name));
  // The name is appended to `__all__` before the attribute is set.
  if (!n || PyList_Append(all.get(), n.get()) != 0) return false;
  return PyObject_SetAttrString(module, name, value.get()) == 0;
}

// The module receives a new reference, and the type getters keep their own cached references.
PyRef type_ref(PyTypeObject* t) { return PyRef::borrow(reinterpret_cast<PyObject*>(t)); }

// A null self with the module as owner gives a plain module-level function.
PyRef function(PyMethodDef* def, PyObject* module) { return PyRef::steal(PyCFunction_NewEx(def, nullptr, module)); }

PyRef build_module() {
  PyRef m = PyRef::steal(PyModule_Create(&kModuleDef));
  if (!m) return m;
  PyObject* mod = m.get();
  // The `&&` chain stops at the first failure, leaving its exception set and the remaining names
  // unadded.
  bool ok = add(mod, "__version__", PyRef::steal(PyUnicode_FromString(kVersion))) &&
            add(mod, "Atlas", type_ref(atlas_type())) && add(mod, "ArtifactKind", type_ref(artifact_kind_type())) &&
            add(mod, "version", function(&kVersionDef, mod)) &&
            add(mod, "init_logging", function(&kInitLoggingDef, mod)) &&
            add(mod, "compute_file_hash", function(&kHashDef, mod)) &&
            add(mod, "check_config", function(&kCheckConfigDef, mod));
  ok = ok && add(mod, "Firewall", type_ref(firewall_type()));
  // On any failure the partly built module is released and null is returned.
  return ok ? std::move(m) : PyRef();
}

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_norvo_native() {
  // Process-wide statics: they remember which interpreter loaded the module and the module object
  // it received.
  static PyInterpreterState* owner = nullptr;
  static PyObject* module = nullptr;  // one module object per process, never freed
  return guarded([&]() -> PyObject* {
    PyInterpreterState* current = PyInterpreterState_Get();
    // A second interpreter is refused with ImportError, since the types and interned texts are
    // process-wide.
    if (owner && owner != current) {
      PyErr_SetString(PyExc_ImportError,
                      "norvo_native does not support sub-interpreters: it is already loaded by another interpreter");
      return nullptr;
    }
    // A repeat import from the same interpreter returns the existing module, with a new reference
    // for the caller.
    if (module) return PyRef::borrow(module).release();
    PyRef m = build_module();
    if (!m) return nullptr;
    // Installed only once the module is complete, and only on the first successful initialisation.
    install_interrupt_check();
    // The owner is recorded only after success, so a failed first import can be retried from any
    // interpreter.
    owner = current;
    module = m.release();
    return PyRef::borrow(module).release();
  });
}
