// Binding toolkit implementation: argument binding texts follow CPython's
// own wording so that errors read the same as for Python functions.
#include "bindings/py.h"

#include "core/interrupt.h"

#include <pythread.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/logging.h"
#include "util/text.h"

namespace norvo::bindings {

namespace {

// Joins the names in single quotes in the manner of CPython's missing-argument message: ["a"]
// gives 'a', ["a","b"] gives 'a' and 'b', and ["a","b","c"] gives 'a', 'b', and 'c', because the
// comma is added only when there are more than two names and the last separator is " and ".
std::string quoted_list(const std::vector<std::string>& names) {
  std::string msg;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i != 0) {
      if (names.size() > 2) msg += ',';
      msg += i == names.size() - 1 ? " and " : " ";
    }
    msg += '\'' + names[i] + '\'';
  }
  return msg;
}

// Returns the type's tp_name as a borrowed C string, so it is only used while `o` is alive.
const char* type_name(PyObject* o) { return Py_TYPE(o)->tp_name; }

}  // namespace

// Works in three passes: positional arguments fill the first slots, keywords fill slots by name,
// then the first `required` slots are checked. Errors are raised in that order: too many
// positional, a non-string keyword, an unknown keyword, a duplicate, then missing ones.
bool bind_args(PyObject* args, PyObject* kwargs, const char* fullname, std::initializer_list<const char*> names,
               size_t required, PyObject** out) {
  const size_t total = names.size();
  // A null `args` tuple counts as zero positional arguments.
  const size_t nargs = args ? static_cast<size_t>(PyTuple_GET_SIZE(args)) : 0;
  // With total 3, required 1 and 4 positional arguments, the message is "takes from 1 to 3
  // positional arguments but 4 were given"; when every parameter is required the shorter "takes 3
  // positional arguments" form is used.
  if (nargs > total) {
    const char* was = nargs == 1 ? "was" : "were";
    if (required != total)
      PyErr_Format(PyExc_TypeError, "%s takes from %zu to %zu positional arguments but %zu %s given", fullname,
                   required, total, nargs, was);
    else
      PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zu %s given", fullname, total, nargs,
                   was);
    return false;
  }
  // Every slot is written, so a nullptr in a slot later means "not given yet". `out` must hold
  // `total` entries; with no names it is never touched, which is why bind_no_args may pass
  // nullptr.
  for (size_t i = 0; i < total; ++i) out[i] = i < nargs ? PyTuple_GET_ITEM(args, i) : nullptr;
  if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      // A non-str key gets the "keywords must be strings" TypeError. A str key whose UTF-8
      // conversion fails keeps the exception PyUnicode_AsUTF8 set.
      const char* k = PyUnicode_Check(key) ? PyUnicode_AsUTF8(key) : nullptr;
      if (!k) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_TypeError, "%s keywords must be strings", fullname);
        return false;
      }
      // A linear search over the names; `idx` ends equal to `total` when none matches.
      size_t idx = 0;
      for (const char* n : names) {
        if (std::string_view(n) == k) break;
        ++idx;
      }
      if (idx == total) {
        PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%s'", fullname, k);
        return false;
      }
      // Dictionary keys are unique, so a slot can only be filled already by a positional argument,
      // as in f(1, path=2) when path is the first name.
      if (out[idx]) {
        PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", fullname, k);
        return false;
      }
      out[idx] = value;
    }
  }
  // The missing names are gathered in parameter order. For names (path, limit, kind) with required
  // 2 and only kind given, the message is "missing 2 required positional arguments: 'path' and
  // 'limit'".
  std::vector<std::string> missing;
  size_t i = 0;
  for (const char* n : names) {
    if (i < required && !out[i]) missing.emplace_back(n);
    ++i;
  }
  if (!missing.empty()) {
    PyErr_Format(PyExc_TypeError, "%s missing %zu required positional argument%s: %s", fullname, missing.size(),
                 missing.size() == 1 ? "" : "s", quoted_list(missing).c_str());
    return false;
  }
  return true;
}

bool bind_no_args(PyObject* args, PyObject* kwargs, const char* fullname) {
  // With no names and required equal to total (0), any positional argument gives "takes 0
  // positional arguments but N were given", and any keyword gives the unexpected-keyword error.
  return bind_args(args, kwargs, fullname, {}, 0, nullptr);
}

void raise_arg_type_error(const char* name, const std::string& message) {
  // The conversion's own TypeError is the cause; a check made here without
  // calling into Python raises it first, so the chain reads the same.
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, message.c_str());
  // The pending exception is taken out and normalized so that the cause is a real exception
  // instance. PyErr_Fetch keeps the traceback apart from it, so the traceback is attached to the
  // instance again.
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  PyRef cause_type = PyRef::steal(type), cause = PyRef::steal(value), cause_tb = PyRef::steal(tb);
  if (cause && cause_tb) PyException_SetTraceback(cause.get(), cause_tb.get());
  std::string text = std::string("argument '") + name + "': " + message;
  // The TypeError is built as an instance so that its cause can be set before it is raised. If
  // building it fails, that failure's exception stays set, and the PyRefs drop the old cause.
  PyRef exc = PyRef::steal(PyObject_CallFunction(PyExc_TypeError, "s#", text.data(), (Py_ssize_t)text.size()));
  if (!exc) return;
  // PyException_SetCause steals a reference, so ownership passes over with release().
  if (cause) PyException_SetCause(exc.get(), cause.release());
  PyErr_SetObject(PyExc_TypeError, exc.get());
}

void raise_cast_error(PyObject* o, const char* name, const char* expected) {
  raise_arg_type_error(name, std::string("'") + type_name(o) + "' object cannot be cast as '" + expected + "'");
}

// Only str and its subclasses are accepted; nothing is converted with str(), so bytes or int give
// the cast error. The length comes from CPython, so embedded NUL characters are kept.
std::optional<std::string> arg_str(PyObject* o, const char* name) {
  if (!PyUnicode_Check(o)) {
    raise_cast_error(o, name, "str");
    return std::nullopt;
  }
  Py_ssize_t len = 0;
  const char* p = PyUnicode_AsUTF8AndSize(o, &len);  // UnicodeEncodeError propagates unchanged
  if (!p) return std::nullopt;
  return std::string(p, static_cast<size_t>(len));
}

bool arg_opt_str(PyObject* o, const char* name, std::optional<std::string>& out) {
  // `out` is cleared first, so it is empty both for None or absent and after a failed conversion.
  out.reset();
  if (!o || o == Py_None) return true;
  auto s = arg_str(o, name);
  if (!s) return false;
  out = std::move(*s);
  return true;
}

bool arg_u64(PyObject* o, const char* name, uint64_t& out) {
  // PyNumber_Index accepts int and any object with __index__, and it rejects float. Only its
  // TypeError is rewritten into the argument message, with the original as cause; other errors
  // pass through.
  PyRef idx = PyRef::steal(PyNumber_Index(o));
  if (!idx) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      std::string msg = std::string("'") + type_name(o) + "' object cannot be interpreted as an integer";
      raise_arg_type_error(name, msg);
    }
    return false;
  }
  unsigned long long v = PyLong_AsUnsignedLongLong(idx.get());
  // -1 converted to unsigned is also the valid value 2**64-1, so only a set exception marks
  // failure. Negative numbers and values above 2**64-1 raise OverflowError there.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;  // OverflowError unchanged
  out = v;
  return true;
}

bool arg_opt_u64(PyObject* o, const char* name, std::optional<uint64_t>& out) {
  out.reset();
  if (!o || o == Py_None) return true;
  uint64_t v;
  if (!arg_u64(o, name, v)) return false;
  out = v;
  return true;
}

PyRef to_py(std::string_view s) {
  // The strict decode is tried first. Only on invalid UTF-8 is its error cleared and the text
  // repaired through util::utf8_lossy and decoded again. A second failure returns an empty PyRef
  // with the exception set.
  PyRef r = PyRef::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr));
  if (r) return r;
  PyErr_Clear();
  std::string fixed = util::utf8_lossy(s);
  return PyRef::steal(PyUnicode_DecodeUTF8(fixed.data(), static_cast<Py_ssize_t>(fixed.size()), nullptr));
}

PyRef to_py(const std::optional<std::string>& s) {
  if (!s) return py_none();
  return to_py(std::string_view(*s));
}

PyRef to_py_list(const std::vector<std::string>& v) {
  return list_of(v, [](const std::string& s) { return to_py(std::string_view(s)); });
}

PyRef to_py_int(int64_t v) { return PyRef::steal(PyLong_FromLongLong(v)); }
PyRef to_py_uint(uint64_t v) { return PyRef::steal(PyLong_FromUnsignedLongLong(v)); }
PyRef to_py_bool(bool v) { return PyRef::steal(PyBool_FromLong(v)); }

// Signed and unsigned JSON integers are kept apart so that values above INT64_MAX still become
// exact Python ints. An array or object child whose conversion fails makes the whole result empty
// with the exception set.
PyRef json_to_py(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: return py_none();
    case nlohmann::json::value_t::boolean: return to_py_bool(j.get<bool>());
    case nlohmann::json::value_t::number_integer: return to_py_int(j.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: return to_py_uint(j.get<uint64_t>());
    case nlohmann::json::value_t::number_float: return PyRef::steal(PyFloat_FromDouble(j.get<double>()));
    case nlohmann::json::value_t::string: return to_py(j.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: return list_of(j, json_to_py);
    case nlohmann::json::value_t::object: {
      PyRef d = PyRef::steal(PyDict_New());
      if (!d) return d;
      for (const auto& [k, v] : j.items()) {  // std::map order: ascending bytes
        if (!dict_set(d.get(), k.c_str(), json_to_py(v))) return PyRef();
      }
      return d;
    }
    // The remaining nlohmann kinds (binary and discarded) become None.
    default: return py_none();
  }
}

bool dict_set(PyObject* d, const char* key, PyRef value) {
  // `value` is consumed either way. An empty value returns false without touching the dict,
  // leaving its conversion's exception set. PyDict_SetItemString takes its own reference, and the
  // PyRef drops the one passed in.
  return value && PyDict_SetItemString(d, key, value.get()) == 0;
}

bool dict_put(PyObject* d, PyObject* key, PyRef value) { return value && PyDict_SetItem(d, key, value.get()) == 0; }

// A Parse error with file "a.py" and message "x" reads "Parse error in a.py: x". OsFailure and
// Other return the message unchanged, because their text is already complete.
std::string BindingError::to_string() const {
  switch (kind) {
    case BindingKind::ProjectNotFound: return "Project not found: " + message;
    case BindingKind::Database: return "Database error: " + message;
    case BindingKind::Parse: return fmt::format("Parse error in {}: {}", file, message);
    case BindingKind::Io: return "I/O error: " + message;
    case BindingKind::InvalidArgument: return "Invalid argument: " + message;
    case BindingKind::OsFailure:
    case BindingKind::Other: return message;
  }
  // Reached only for a `kind` outside the enumerators.
  return message;
}

BindingError BindingError::from(const AtlasError& e) {
  // The helper's parameters are ordered (kind, message, file) while BindingError is {kind, file,
  // message}, so the file can be left out for the kinds that have none.
  auto b = [](BindingKind k, std::string msg, std::string file = {}) {
    return BindingError{k, std::move(file), std::move(msg)};
  };
  switch (e.kind) {
    case ErrorKind::ProjectNotFound: return b(BindingKind::ProjectNotFound, e.path);
    case ErrorKind::WalkFailed: return b(BindingKind::Io, fmt::format("Failed to walk {}: {}", e.path, e.message));
    case ErrorKind::ParseFailed: return b(BindingKind::Parse, e.message, e.path);
    case ErrorKind::SyntaxError: return b(BindingKind::Parse, fmt::format("Line {}: {}", e.line, e.message), e.path);
    case ErrorKind::Database: return b(BindingKind::Database, fmt::format("{}: {}", e.operation, e.message));
    case ErrorKind::MigrationFailed:
      return b(BindingKind::Database,
               fmt::format("Migration failed (v{} -> v{}): {}", e.from_version, e.to_version, e.message));
    case ErrorKind::Io: return b(BindingKind::Io, e.message);
    case ErrorKind::AtlasUnavailable:
      return b(BindingKind::Database,
               fmt::format("Atlas unavailable: {} (recoverable: {})", e.message, e.recoverable ? "true" : "false"));
    case ErrorKind::AnalysisConfig:
    case ErrorKind::PatternSyntax: return b(BindingKind::InvalidArgument, e.to_string());
    case ErrorKind::FileRead: return b(BindingKind::OsFailure, e.to_string());
    case ErrorKind::SourceRead:
    case ErrorKind::Policy:
    case ErrorKind::YamlParse:
    case ErrorKind::Json: return b(BindingKind::Other, e.to_string());
  }
  return b(BindingKind::Other, e.to_string());
}

PyObject* raise_binding(const BindingError& e) {
  // The exception class depends on the kind alone: ProjectNotFound becomes FileNotFoundError, Io
  // and OsFailure become OSError, InvalidArgument becomes ValueError, and the rest become
  // RuntimeError.
  PyObject* cls = PyExc_RuntimeError;
  switch (e.kind) {
    case BindingKind::ProjectNotFound: cls = PyExc_FileNotFoundError; break;
    case BindingKind::Io:
    case BindingKind::OsFailure: cls = PyExc_OSError; break;
    case BindingKind::InvalidArgument: cls = PyExc_ValueError; break;
    case BindingKind::Database:
    case BindingKind::Parse:
    case BindingKind::Other: cls = PyExc_RuntimeError; break;
  }
  std::string text = util::utf8_lossy(e.to_string());
  // One argument only, so OSError subclasses leave errno unset.
  PyRef exc = PyRef::steal(PyObject_CallFunction(cls, "(N)", to_py(text).release()));
  // If the instance cannot be built, the exception from that attempt stays set instead. Either way
  // the result is nullptr for the caller to return to CPython.
  if (exc) PyErr_SetObject(cls, exc.get());
  return nullptr;
}

PyObject* raise_atlas(const AtlasError& e) {
  // A KeyboardInterrupt or SystemExit that stopped the work is still set:
  // it reaches the caller as it is.
  if (is_interrupted(e) && PyErr_Occurred()) return nullptr;
  return raise_binding(BindingError::from(e));
}

namespace {
// The exception a signal handler raised during the current call.
PyObject *g_interrupt_type = nullptr, *g_interrupt_value = nullptr, *g_interrupt_tb = nullptr;

bool check_signals() {
  // PyErr_CheckSignals runs the pending Python signal handlers and returns nonzero with the
  // exception a handler raised.
  if (PyErr_CheckSignals() == 0) return false;
  // Only the first exception of a call is kept in the globals. Later ones are cleared, so
  // finish_call raises the first, and the current error indicator stays empty while native work
  // stops.
  if (g_interrupt_type) {
    PyErr_Clear();
  } else {
    PyErr_Fetch(&g_interrupt_type, &g_interrupt_value, &g_interrupt_tb);
  }
  return true;
}
}  // namespace

void install_interrupt_check() { norvo::install_interrupt_check(&check_signals); }

PyObject* finish_call(PyObject* result) noexcept {
  // take_interrupt decides whether an interrupt was seen during the call. Without one, the result
  // or the error passes through untouched.
  if (!take_interrupt()) return result;
  PyRef::steal(result);  // dropped: the interrupt wins
  if (g_interrupt_type) {
    // PyErr_Restore takes over the three references and replaces any exception the body set, so
    // the globals are reset to null for the next call.
    PyErr_Restore(g_interrupt_type, g_interrupt_value, g_interrupt_tb);
    g_interrupt_type = g_interrupt_value = g_interrupt_tb = nullptr;
  } else if (!PyErr_Occurred()) {
    PyErr_SetNone(PyExc_KeyboardInterrupt);
  }  // else: a KeyboardInterrupt or SystemExit raised by Python code the call ran
  return nullptr;
}

PyObject* failure_exception_type() {
  // The type is created on first use. If creation fails, nullptr is returned with the exception
  // set, and a later call tries again. Callers get a borrowed pointer.
  static PyObject* type = nullptr;  // process-wide, never freed
  if (!type) {
    type = PyErr_NewExceptionWithDoc(
        "norvo_native.NativeFailure",
        "Raised when native code called from Python fails unexpectedly.\n\n"
        "Like SystemExit, it derives from BaseException, so it typically propagates\n"
        "through the whole stack and ends the interpreter.",
        PyExc_BaseException, nullptr);
  }
  return type;
}

PyObject* raise_failure(const std::string& message, const std::string& location) {
  // The failure is reported before the type is looked up, so it is logged even when the exception
  // class cannot be created.
  log::report_failure(message, location);
  PyObject* type = failure_exception_type();
  if (!type) return nullptr;
  // An empty message, as from the catch (...) path in guarded, is replaced by a fixed text.
  std::string text = message.empty() ? "native code failed unexpectedly" : util::utf8_lossy(message);
  PyErr_SetString(type, text.c_str());
  return nullptr;
}

void affinity_init(Affinity& a) {
  // Records the creating thread's identifier and starts with no holds; later checks compare the
  // caller's identifier against `owner`.
  a.owner = PyThread_get_thread_ident();
  a.holds = 0;
}

bool check_thread(const Affinity& a, const char* type_name) {
  unsigned long current = PyThread_get_thread_ident();
  if (current == a.owner) return true;
  // With the type "Atlas", thread 7 and owner 3, the text reads "assertion `left == right` failed:
  // Atlas is unsendable, but sent to another thread", followed by "left: ThreadId(7)" and "right:
  // ThreadId(3)" on their own lines.
  std::string msg = std::string("assertion `left == right` failed: ") + type_name +
                    " is unsendable, but sent to another thread\n  left: ThreadId(" + std::to_string(current) +
                    ")\n right: ThreadId(" + std::to_string(a.owner) + ")";
  raise_failure(msg, std::string(__FILE__) + ":" + std::to_string(__LINE__) + ":9");
  return false;
}

bool drop_on_owner_thread(const Affinity& a, const char* type_name) {
  if (PyThread_get_thread_ident() == a.owner) return true;
  PyObject *type, *value, *tb;
  // PyErr_WriteUnraisable consumes the current exception, so any exception already in flight is
  // set aside first and restored afterwards, unchanged.
  PyErr_Fetch(&type, &value, &tb);  // keep any exception in flight
  std::string msg = std::string(type_name) + " is unsendable, but is being dropped on another thread";
  PyErr_SetString(PyExc_RuntimeError, msg.c_str());
  PyErr_WriteUnraisable(nullptr);
  PyErr_Restore(type, value, tb);
  return false;
}

// `holds` is a borrow counter: each Shared hold adds 1 while it is not -1, and an Exclusive hold
// needs 0 and sets -1. Two shared holds give 2, and an exclusive one then fails with "Already
// borrowed"; while an exclusive hold exists, a shared one fails with "Already mutably borrowed".
Hold::Hold(Affinity& a, Kind kind) : a_(a), kind_(kind) {
  if (kind == Shared) {
    if (a.holds < 0) {
      PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
      return;
    }
    ++a.holds;
  } else {
    if (a.holds != 0) {
      PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
      return;
    }
    a.holds = -1;
  }
  // `ok_` is set only after the counter changed, so a failed hold is never undone by the
  // destructor.
  ok_ = true;
}

Hold::~Hold() {
  if (!ok_) return;
  // Releasing an Exclusive hold sets the counter back to 0, because only one such hold can exist.
  if (kind_ == Shared) --a_.holds;
  else a_.holds = 0;
}

}  // namespace norvo::bindings
