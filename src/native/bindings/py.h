// The binding toolkit every Python-facing function uses: argument binding
// with Python's standard TypeError texts, conversions, error-to-exception
// mapping, the unexpected-failure boundary, and the thread-affinity and borrow
// rules of the module's classes.
//
// Convention: helpers hand out new references as PyRef (empty with a Python
// exception set on failure). Functions CPython calls return PyObject*: a new
// reference (a released PyRef), or nullptr with an exception set. Functions
// returning bool return false with an exception set.
#pragma once

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "atlas/parser/py_ref.h"
#include "core/errors.h"

namespace norvo::bindings {

// The owning reference shared with the parser; borrowed references are
// plain PyObject*.
using atlas::parser::PyRef;
using atlas::parser::py_none;

// ---- argument binding -------------------------------------------------------

// Binds positional and keyword arguments to `names` (positional-or-keyword
// parameters, the first `required` of them mandatory). `out` receives borrowed
// references, nullptr for absent optionals. `fullname` is e.g. "Atlas.search()".
bool bind_args(PyObject* args, PyObject* kwargs, const char* fullname, std::initializer_list<const char*> names,
               size_t required, PyObject** out);

// For functions without parameters.
bool bind_no_args(PyObject* args, PyObject* kwargs, const char* fullname);

// Argument conversions. On a wrong type they raise TypeError
// "argument '{name}': '{type}' object cannot be cast as '{expected}'".
std::optional<std::string> arg_str(PyObject* o, const char* name);
// `None` or absent (nullptr) give nullopt in `out`.
bool arg_opt_str(PyObject* o, const char* name, std::optional<std::string>& out);
bool arg_u64(PyObject* o, const char* name, uint64_t& out);
bool arg_opt_u64(PyObject* o, const char* name, std::optional<uint64_t>& out);

// Raises TypeError "argument '{name}': {message}" whose cause is the current
// TypeError, or a new TypeError(message) when none is set.
void raise_arg_type_error(const char* name, const std::string& message);
// The same for "'{type of o}' object cannot be cast as '{expected}'".
void raise_cast_error(PyObject* o, const char* name, const char* expected);

// ---- conversions -----------------------------------------------------------

// Each returns the new object, or an empty PyRef with an exception set.
PyRef to_py(std::string_view s);  // invalid UTF-8 is replaced
inline PyRef to_py(const std::string& s) { return to_py(std::string_view(s)); }
inline PyRef to_py(const char* s) { return to_py(std::string_view(s)); }
PyRef to_py(const std::optional<std::string>& s);  // None for nullopt
PyRef to_py_list(const std::vector<std::string>& v);
PyRef to_py_int(int64_t v);
PyRef to_py_uint(uint64_t v);
PyRef to_py_bool(bool v);
// JSON value tree -> plain Python objects (object keys in ascending order).
PyRef json_to_py(const nlohmann::json& j);

// d[key] = value, taking over `value`; false when value is empty (its
// conversion failed) or on failure, with the exception set.
bool dict_set(PyObject* d, const char* key, PyRef value);
bool dict_put(PyObject* d, PyObject* key, PyRef value);

// The list of convert(item) over `items` (convert returns a PyRef).
template <class Items, class F>
PyRef list_of(const Items& items, F&& convert) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(std::size(items))));
  if (!list) return list;
  Py_ssize_t i = 0;
  for (const auto& item : items) {
    PyRef v = convert(item);
    if (!v) return v;
    PyList_SET_ITEM(list.get(), i++, v.release());
  }
  return list;
}

// ---- errors ----------------------------------------------------------------

// OsFailure: an operating-system failure whose text is already complete
// (compute_file_hash's "Failed to read {path}: {os error}"), raised as OSError.
enum class BindingKind : uint8_t { ProjectNotFound, Database, Parse, Io, InvalidArgument, OsFailure, Other };

// The boundary's coarser error; the exception class is decided by `kind` alone.
struct BindingError {
  BindingKind kind = BindingKind::Other;
  std::string file;     // Parse
  std::string message;  // every kind; the path for ProjectNotFound

  // Text form, e.g. "Database error: set_metadata: disk I/O error".
  std::string to_string() const;

  static BindingError from(const AtlasError& e);
};

// Raises the Python exception of a BindingError / AtlasError; returns nullptr.
// Every native error reaches Python through these two.
PyObject* raise_binding(const BindingError& e);
PyObject* raise_atlas(const AtlasError& e);

// The BaseException-derived class for unexpected native failures (created once).
PyObject* failure_exception_type();

// Logs the failure (when logging is on), prints the failure notice and raises
// the unexpected-failure exception. Returns nullptr.
PyObject* raise_failure(const std::string& message, const std::string& location);

// Installs the interrupt check of core/interrupt.h: the interpreter's
// pending signal handlers run, and an exception they raise is kept for
// finish_call.
void install_interrupt_check();

// `result` unchanged, unless an interrupt was seen during the call: then it
// is dropped and the kept exception (or KeyboardInterrupt) raised instead.
PyObject* finish_call(PyObject* result) noexcept;

// Runs `body` (returning PyObject*), turning any C++ exception into the
// unexpected-failure exception so none ever crosses into CPython.
// An interrupt seen during the call (see core/interrupt.h) wins over its
// result or error: the exception the signal handler raised is raised.
template <class F>
PyObject* guarded(F&& body) noexcept {
  PyObject* result;
  try {
    result = body();
  } catch (const std::exception& e) {
    result = raise_failure(e.what(), "<native>:0:0");
  } catch (...) {
    result = raise_failure("", "<native>:0:0");
  }
  return finish_call(result);
}

// ---- thread affinity and holds ----------------------------------------------

// Per-instance state shared by Atlas and Firewall objects.
struct Affinity {
  unsigned long owner = 0;  // PyThread_get_thread_ident() of the creating thread
  int holds = 0;            // >0: shared holds; -1: exclusive
};

void affinity_init(Affinity& a);

// Raises the unexpected-failure exception ("{type_name} is unsendable, but
// sent to another thread") when called off the owner thread.
bool check_thread(const Affinity& a, const char* type_name);

// True on the owner thread. Otherwise reports the unraisable RuntimeError
// "{type_name} is unsendable, but is being dropped on another thread": the
// caller must then leak the native state.
bool drop_on_owner_thread(const Affinity& a, const char* type_name);

// RAII holds; `ok()` false means the RuntimeError "Already mutably borrowed"
// or "Already borrowed" has been raised.
class Hold {
 public:
  enum Kind { Shared, Exclusive };
  Hold(Affinity& a, Kind kind);
  ~Hold();
  bool ok() const { return ok_; }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  Affinity& a_;
  Kind kind_;
  bool ok_ = false;
};

}  // namespace norvo::bindings
