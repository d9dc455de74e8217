// The Firewall type object. Results are built directly as dicts in the key
// order callers see; the fixed keys and status words are created once and
// reused, because check_imports builds one dict per import.
#include "bindings/firewall_type.h"

#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/logging.h"
#include "firewall/firewall.h"
#include "bindings/firewall_ast.h"
#include "firewall/project_names.h"
#include "firewall/python_imports.h"
#include "util/text.h"

namespace norvo::bindings {

namespace {

using firewall::ValidationResult;

// tp_alloc hands out raw zeroed memory: `fw` is constructed in place once
// the object exists and destroyed in fw_dealloc.
struct FirewallObject {
  // Must come first in the struct so that the Python object header sits at offset zero, which
  // every `reinterpret_cast<FirewallObject*>` in this file relies on.
  PyObject_HEAD
  Affinity affinity;
  // Null from tp_alloc until fw_new's placement new; once the object is returned from fw_new it is
  // always set, and every member below dereferences it without checking.
  std::unique_ptr<firewall::Firewall> fw;
};

// Precondition: `self` is a fully built Firewall instance, since the pointer is dereferenced
// without a null check.
firewall::Firewall& state(PyObject* self) { return *reinterpret_cast<FirewallObject*>(self)->fw; }

// ---- interned texts -------------------------------------------------------------

// Process-wide and never freed: the module supports one interpreter only.
struct Texts {
  // Dict keys used by the result builders; `k_allowed` and `s_allowed` intern the same text but
  // each slot holds its own reference.
  PyObject *k_allowed, *k_status, *k_reason, *k_suggestion, *k_import, *k_line;
  // Status words, chosen per result by status_text.
  PyObject *s_allowed, *s_blocked, *s_typosquat, *s_unknown;
  // Fixed reason texts for the allowed and unknown outcomes, in the long and short forms, plus the
  // empty string used as the default suggestion.
  PyObject *r_allowed, *r_unknown_long, *r_unknown_short, *empty;
};

// Interns all fourteen texts on the first successful call, then returns the cached set; null means
// a Python exception is set.
const Texts* texts() {
  static Texts t{};
  static bool ready = false;
  // `ready` becomes true only after every slot is filled, so a call that failed part way leaves it
  // false.
  if (ready) return &t;
  auto intern = [](const char* s) { return PyUnicode_InternFromString(s); };
  PyObject** slots[] = {&t.k_allowed, &t.k_status,  &t.k_reason,    &t.k_suggestion, &t.k_import,
                        &t.k_line,    &t.s_allowed, &t.s_blocked,   &t.s_typosquat,  &t.s_unknown,
                        &t.r_allowed, &t.r_unknown_long, &t.r_unknown_short, &t.empty};
  const char* values[] = {"allowed", "status", "reason", "suggestion", "import", "line", "allowed", "blocked",
                          "typosquat", "unknown", "Import is allowed", "Unknown package - not in allowed list",
                          "Unknown package", ""};
  // `slots` and `values` are parallel arrays matched by index, so an entry added to one must be
  // added at the same position in the other.
  for (size_t i = 0; i < std::size(slots); ++i) {
    // Slots filled by an earlier failed attempt are kept, so a retry interns only the texts that
    // are still missing.
    if (!*slots[i]) *slots[i] = intern(values[i]);
    if (!*slots[i]) return nullptr;
  }
  ready = true;
  return &t;
}

// Maps the result's variant index to a status word: 0 to "allowed", 1 to "blocked", 2 to
// "typosquat" and any other index to "unknown"; the words are shared, so only a reference is
// taken.
PyRef status_text(const Texts& t, const ValidationResult& r) {
  PyObject* s = r.index() == 0 ? t.s_allowed : r.index() == 1 ? t.s_blocked : r.index() == 2 ? t.s_typosquat : t.s_unknown;
  return PyRef::borrow(s);
}

// A str argument as UTF-8 without copying: the view lives as long as `o`.
std::optional<std::string_view> arg_str_view(PyObject* o, const char* name) {
  // Accepts str subclasses as well as exact str; any other type becomes an argument error naming
  // the parameter and the rejected type, e.g. "'int' object cannot be cast as 'str'".
  if (!PyUnicode_Check(o)) {
    raise_arg_type_error(name, std::string("'") + Py_TYPE(o)->tp_name + "' object cannot be cast as 'str'");
    return std::nullopt;
  }
  Py_ssize_t len = 0;
  const char* p = PyUnicode_AsUTF8AndSize(o, &len);  // UnicodeEncodeError propagates unchanged
  if (!p) return std::nullopt;
  return std::string_view(p, static_cast<size_t>(len));
}

// The text as Python sees it: the argument itself when it is an exact str.
PyRef same_text(PyObject* original, std::string_view utf8) {
  // An exact str is handed back as the same object; for a str subclass a plain str is built from
  // the UTF-8, so results never carry the subclass.
  if (PyUnicode_CheckExact(original)) return PyRef::borrow(original);
  return to_py(utf8);
}

// ---- reasons ---------------------------------------------------------------------

PyRef long_reason(const Texts& t, const ValidationResult& r) {
  // Allowed and unknown results use the shared interned texts; only blocked and typosquat results
  // build a fresh string from the firewall's own wording.
  if (r.index() == 0) return PyRef::borrow(t.r_allowed);
  if (r.index() == 3) return PyRef::borrow(t.r_unknown_long);
  return to_py(firewall::long_reason(r));
}

// Same split as long_reason, with the shorter unknown text used in check_imports' per-item dicts.
PyRef short_reason(const Texts& t, const ValidationResult& r) {
  if (r.index() == 0) return PyRef::borrow(t.r_allowed);
  if (r.index() == 3) return PyRef::borrow(t.r_unknown_short);
  return to_py(firewall::short_reason(r));
}

// ---- members ---------------------------------------------------------------------

PyObject* fw_check_import(PyObject* self, PyObject* args, PyObject* kwargs) {
  // `argv` is filled by bind_args from either the positional or the keyword form of `import_path`.
  PyObject* argv[1];
  if (!bind_args(args, kwargs, "Firewall.check_import()", {"import_path"}, 1, argv)) return nullptr;
  auto path = arg_str_view(argv[0], "import_path");
  if (!path) return nullptr;
  const Texts* t = texts();
  if (!t) return nullptr;
  // The returned dict carries four keys in this order: allowed, status, reason, suggestion.
  ValidationResult r = state(self).validator().classify(*path);
  PyRef d = PyRef::steal(PyDict_New());
  if (!d) return nullptr;
  PyRef suggestion;
  // Only a typosquat result has an intended package; every other outcome gets the shared empty
  // string, so the key is always present.
  if (auto* ty = std::get_if<firewall::Typosquat>(&r)) suggestion = to_py(ty->intended);
  else suggestion = PyRef::borrow(t->empty);
  if (!dict_put(d.get(), t->k_allowed, to_py_bool(firewall::is_allowed(r))) ||
      !dict_put(d.get(), t->k_status, status_text(*t, r)) || !dict_put(d.get(), t->k_reason, long_reason(*t, r)) ||
      !dict_put(d.get(), t->k_suggestion, std::move(suggestion)))
    return nullptr;
  // Logged only after the dict is complete, so a failed build logs nothing.
  NLOG_DEBUG(firewall::kLogTarget, "Import checked", {"import", *path}, {"allowed", firewall::is_allowed(r)});
  return d.release();
}

// Binds `imports` as a sequence of str. A bare str is refused even though it
// is a sequence: iterating it would silently check single characters.
PyObject* fw_check_imports(PyObject* self, PyObject* args, PyObject* kwargs) {
  // Each returned dict has the keys import, allowed, status and reason, in that order, and no
  // suggestion.
  PyObject* argv[1];
  if (!bind_args(args, kwargs, "Firewall.check_imports()", {"imports"}, 1, argv)) return nullptr;
  PyObject* seq = argv[0];
  // Checked before PySequence_Check because str passes that test.
  if (PyUnicode_Check(seq)) {
    raise_arg_type_error("imports", "Can't extract `str` into a list");
    return nullptr;
  }
  if (!PySequence_Check(seq)) {
    raise_arg_type_error("imports", std::string("'") + Py_TYPE(seq)->tp_name + "' object cannot be cast as 'Sequence'");
    return nullptr;
  }
  // PySequence_Fast gives a list or tuple whose item array can be read directly; `items` keeps
  // those elements alive, which the string views below depend on.
  PyRef items = PyRef::steal(PySequence_Fast(seq, "imports must be a sequence"));
  if (!items) {
    // A TypeError raised while reading the sequence is reported as an argument error carrying the
    // original message; any other exception is returned as it was raised.
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyObject *type, *value, *tb;
      PyErr_Fetch(&type, &value, &tb);  // restored below: no reference changes hands
      PyRef text = PyRef::steal(value ? PyObject_Str(value) : nullptr);
      const char* msg = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
      // Fallback wording for when the exception has no value or its text cannot be read as UTF-8.
      std::string message = msg ? msg : "sequence could not be read";
      PyErr_Restore(type, value, tb);
      raise_arg_type_error("imports", message);
    }
    return nullptr;
  }
  // An empty sequence gives n == 0 and an empty list, with no classification done.
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  PyObject** elems = PySequence_Fast_ITEMS(items.get());
  // Convert every item first, so a bad item fails the call before any work.
  std::vector<std::string_view> paths;
  // Each view points into the UTF-8 buffer of an element held by `items`, so `paths` must not
  // outlive `items`.
  paths.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    auto p = arg_str_view(elems[i], "imports");
    if (!p) return nullptr;
    paths.push_back(*p);
  }
  const Texts* t = texts();
  if (!t) return nullptr;
  const auto& validator = state(self).validator();
  // PyList_New leaves every slot null until PyList_SET_ITEM fills it; if a later item fails, the
  // partly filled list is released along with the PyRef.
  PyRef list = PyRef::steal(PyList_New(n));
  if (!list) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    ValidationResult r = validator.classify(paths[static_cast<size_t>(i)]);
    // Sized for the four keys every per-import dict receives.
    PyRef d = PyRef::steal(_PyDict_NewPresized(4));
    if (!d) return nullptr;
    if (!dict_put(d.get(), t->k_import, same_text(elems[i], paths[static_cast<size_t>(i)])) ||
        !dict_put(d.get(), t->k_allowed, to_py_bool(firewall::is_allowed(r))) ||
        !dict_put(d.get(), t->k_status, status_text(*t, r)) || !dict_put(d.get(), t->k_reason, short_reason(*t, r)))
      return nullptr;
    // PyList_SET_ITEM takes over the reference, so `d` gives up ownership rather than dropping it.
    PyList_SET_ITEM(list.get(), i, d.release());
  }
  return list.release();
}

// An empty PyRef means a Python exception is set.
PyRef violation_dict(const Texts& t, const firewall::Violation& v) {
  PyRef d = PyRef::steal(PyDict_New());
  if (!d) return d;
  // The keys import, line, status and reason always come first, in that order.
  if (!dict_put(d.get(), t.k_import, to_py(v.record.module)) || !dict_put(d.get(), t.k_line, to_py_uint(v.record.line)) ||
      !dict_put(d.get(), t.k_status, status_text(t, v.result)) || !dict_put(d.get(), t.k_reason, long_reason(t, v.result)))
    return PyRef();
  // `suggestion` appears only for typosquat violations, unlike check_import where the key is
  // always present.
  if (auto* ty = std::get_if<firewall::Typosquat>(&v.result))
    if (!dict_put(d.get(), t.k_suggestion, to_py(ty->intended))) return PyRef();
  // `column` is added after the optional suggestion, so key order differs between typosquat and
  // other violations.
  if (!dict_set(d.get(), "column", to_py_uint(v.record.column))) return PyRef();
  // `dynamic` is added only for dynamic imports and is always True when present; callers must
  // treat a missing key as False.
  if (v.record.kind == firewall::ImportKind::Dynamic && !dict_set(d.get(), "dynamic", to_py_bool(true))) return PyRef();
  return d;
}

PyRef violation_list(const Texts& t, const std::vector<firewall::Violation>& items) {
  return list_of(items, [&](const firewall::Violation& v) { return violation_dict(t, v); });
}

// Gives one `# norvo: allow` comment's line and the names it lists; used for the
// unused_suppressions entry of analyze_file.
PyRef suppression_dict(const firewall::Suppression& s) {
  PyRef d = PyRef::steal(PyDict_New());
  if (!d || !dict_set(d.get(), "line", to_py_uint(s.line)) || !dict_set(d.get(), "imports", to_py_list(s.names)))
    return PyRef();
  return d;
}

// Imports are read with the host parser when the file parses, with the
// line scanner otherwise (Python would not run such a file; its import lines
// are still worth reporting).
PyObject* fw_analyze_file(PyObject* self, PyObject* args, PyObject* kwargs) {
  // The returned dict has file_path, imports_found, violations, passed, suppressed,
  // unused_suppressions and reader, in that order.
  PyObject* argv[1];
  if (!bind_args(args, kwargs, "Firewall.analyze_file()", {"file_path"}, 1, argv)) return nullptr;
  auto path = arg_str_view(argv[0], "file_path");
  if (!path) return nullptr;
  const Texts* t = texts();
  if (!t) return nullptr;
  auto text = firewall::read_source(*path);
  // A file that cannot be read raises through raise_atlas before any parsing is tried.
  if (!text) return raise_atlas(text.error());
  std::vector<firewall::ImportRecord> records;
  std::vector<firewall::Suppression> suppressions;
  AstRead read = read_imports_with_host(*text, records, suppressions);
  // An exception raised inside the host parser, such as an interrupt, is passed on instead of
  // falling back to the scanner.
  if (read == AstRead::Raised) return nullptr;
  const bool parsed = read == AstRead::Read;
  // On NoParse whatever the host reader appended is replaced outright, so records and suppressions
  // always come from a single reader.
  if (!parsed) {
    records = firewall::scan_imports(*text);
    suppressions = firewall::scan_suppressions(*text);
  }
  // The source text is not needed after reading, so its buffer is freed before classification
  // builds the report.
  text->clear();
  text->shrink_to_fit();
  // Local names are derived from the file path and passed by pointer for classify_imports to
  // consult.
  const firewall::FileLocalNames local(*path);
  firewall::FileAnalysis report =
      firewall::classify_imports(state(self).validator(), *path, std::move(records), suppressions, &local);
  // Only unsuppressed violations fail the file; a file whose violations are all suppressed still
  // has passed True.
  const bool passed = report.violations.empty();
  PyRef d = PyRef::steal(PyDict_New());
  if (!d) return nullptr;
  if (!dict_set(d.get(), "file_path", same_text(argv[0], *path)) ||
      !dict_set(d.get(), "imports_found", to_py_uint(report.imports_found)) ||
      !dict_set(d.get(), "violations", violation_list(*t, report.violations)) ||
      !dict_set(d.get(), "passed", to_py_bool(passed)) ||
      !dict_set(d.get(), "suppressed", violation_list(*t, report.suppressed)) ||
      !dict_set(d.get(), "unused_suppressions", list_of(report.unused_suppressions, suppression_dict)) ||
      !dict_set(d.get(), "reader", to_py(parsed ? "ast" : "line_scanner")))
    return nullptr;
  return d.release();
}

// Depends only on the name and the firewall's similarity check, not on this instance's policy, so
// `self` is unused.
PyObject* fw_check_typosquat(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* argv[1];
  if (!bind_args(args, kwargs, "Firewall.check_typosquat()", {"package_name"}, 1, argv)) return nullptr;
  auto name = arg_str_view(argv[0], "package_name");
  if (!name) return nullptr;
  // `similarity` is returned as a Python float.
  firewall::SimilarityResult s = firewall::check_similarity(*name);
  PyRef d = PyRef::steal(PyDict_New());
  if (!d) return nullptr;
  if (!dict_set(d.get(), "is_typosquat", to_py_bool(s.is_typosquat)) ||
      !dict_set(d.get(), "intended_package", to_py(s.intended_package)) ||
      !dict_set(d.get(), "similarity", PyRef::steal(PyFloat_FromDouble(s.similarity))))
    return nullptr;
  return d.release();
}

// Severity is given as its name string, not as a number.
PyRef blocked_pattern_dict(const firewall::BlockedPattern& b) {
  PyRef d = PyRef::steal(PyDict_New());
  if (!d || !dict_set(d.get(), "pattern", to_py(b.pattern)) || !dict_set(d.get(), "reason", to_py(b.reason)) ||
      !dict_set(d.get(), "severity", to_py(firewall::severity_name(b.severity))))
    return PyRef();
  return d;
}

PyObject* fw_get_blocked_patterns(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (!bind_no_args(args, kwargs, "Firewall.get_blocked_patterns()")) return nullptr;
  // Each pattern becomes a dict with pattern, reason and severity; the list follows the policy's
  // order.
  return list_of(state(self).policy().blocked_patterns, blocked_pattern_dict).release();
}

PyObject* fw_get_allowed_packages(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (!bind_no_args(args, kwargs, "Firewall.get_allowed_packages()")) return nullptr;
  return to_py_list(state(self).policy().allowed_packages).release();
}

// Reports only the sizes of the policy lists, together with the policy version, mode and where the
// policy came from.
PyObject* fw_get_policy_info(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (!bind_no_args(args, kwargs, "Firewall.get_policy_info()")) return nullptr;
  const auto& fw = state(self);
  const auto& p = fw.policy();
  firewall::PolicySource src = fw.source();
  PyRef d = PyRef::steal(PyDict_New());
  if (!d) return nullptr;
  // The mode is rendered with mode_name here, while list_rules, repr and the policy_mode getter
  // use mode_word.
  if (!dict_set(d.get(), "version", to_py(p.version)) || !dict_set(d.get(), "mode", to_py(firewall::mode_name(p.mode))) ||
      !dict_set(d.get(), "allowed_packages_count", to_py_uint(p.allowed_packages.size())) ||
      !dict_set(d.get(), "blocked_patterns_count", to_py_uint(p.blocked_patterns.size())) ||
      !dict_set(d.get(), "internal_prefixes_count", to_py_uint(p.internal_prefixes.size())) ||
      !dict_set(d.get(), "typo_detection_enabled", to_py_bool(p.typo_detection.enabled)) ||
      !dict_set(d.get(), "atlas_enabled", to_py_bool(p.atlas.enabled)) ||
      !dict_set(d.get(), "config_source", to_py(src.source)) || !dict_set(d.get(), "config_path", to_py(src.path)))
    return nullptr;
  return d.release();
}

// Returns the full lists where get_policy_info returns only their counts.
PyObject* fw_list_rules(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (!bind_no_args(args, kwargs, "Firewall.list_rules()")) return nullptr;
  const auto& fw = state(self);
  const auto& p = fw.policy();
  firewall::PolicySource src = fw.source();
  PyRef d = PyRef::steal(PyDict_New());
  if (!d) return nullptr;
  if (!dict_set(d.get(), "allowed_packages", to_py_list(p.allowed_packages)) ||
      !dict_set(d.get(), "blocked_patterns", list_of(p.blocked_patterns, blocked_pattern_dict)) ||
      !dict_set(d.get(), "internal_prefixes", to_py_list(p.internal_prefixes)) ||
      !dict_set(d.get(), "policy_mode", to_py(firewall::mode_word(p.mode))) ||
      !dict_set(d.get(), "typo_detection_enabled", to_py_bool(p.typo_detection.enabled)) ||
      !dict_set(d.get(), "atlas_enabled", to_py_bool(p.atlas.enabled)) ||
      !dict_set(d.get(), "version", to_py(p.version)) || !dict_set(d.get(), "config_source", to_py(src.source)) ||
      !dict_set(d.get(), "config_path", to_py(src.path)))
    return nullptr;
  return d.release();
}

// ---- entry points ----------------------------------------------------------------

template <PyObject* (*Body)(PyObject*, PyObject*, PyObject*)>
PyObject* trampoline(PyObject* self, PyObject* args, PyObject* kwargs) {
  // Every method in kMethods enters through this wrapper: the thread check and the shared Hold
  // both come before the body runs, and if either fails the call returns null.
  return guarded([&]() -> PyObject* {
    auto* o = reinterpret_cast<FirewallObject*>(self);
    if (!check_thread(o->affinity, kFirewallTypeName)) return nullptr;
    // The Hold lives until the body has returned its result, so the native state stays held for
    // the whole call.
    Hold hold(o->affinity, Hold::Shared);
    if (!hold.ok()) return nullptr;
    return Body(self, args, kwargs);
  });
}

// sys.stdlib_module_names of the running interpreter (absent before 3.10:
// the built-in list alone then).
bool host_stdlib_names(std::vector<std::string>& out) {
  // A null result with no exception set means the attribute is absent, and the built-in names are
  // then used alone.
  PyObject* names = PySys_GetObject("stdlib_module_names");  // borrowed
  if (!names) return true;
  PyRef it = PyRef::steal(PyObject_GetIter(names));
  // A names object that cannot be iterated is ignored rather than failing construction.
  if (!it) {
    PyErr_Clear();
    return true;
  }
  // PyIter_Next returns null both at the end and on error; the PyErr_Occurred check after the loop
  // tells the two apart.
  while (PyRef item = PyRef::steal(PyIter_Next(it.get()))) {
    // Non-str entries are skipped silently.
    if (!PyUnicode_Check(item.get())) continue;
    const char* p = PyUnicode_AsUTF8(item.get());
    if (!p) return false;
    out.emplace_back(p);
  }
  return !PyErr_Occurred();
}

// The native Firewall is built before tp_alloc, so if the constructor throws, no half-built Python
// object exists.
PyObject* fw_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* argv[1];
    if (!bind_args(args, kwargs, "Firewall.__new__()", {"project_root"}, 1, argv)) return nullptr;
    // Unlike the methods, this takes an owned string copy, which is moved into the Firewall.
    auto root = arg_str(argv[0], "project_root");
    if (!root) return nullptr;
    std::vector<std::string> stdlib;
    if (!host_stdlib_names(stdlib)) return nullptr;
    auto fw = std::make_unique<firewall::Firewall>(std::move(*root), std::move(stdlib));
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    auto* o = reinterpret_cast<FirewallObject*>(self);
    // The affinity is set up before `fw` is placed, because every later entry point checks it
    // first.
    affinity_init(o->affinity);
    new (&o->fw) std::unique_ptr<firewall::Firewall>(std::move(fw));  // a move: cannot throw
    return self;
  });
}

void fw_dealloc(PyObject* self) {
  auto* o = reinterpret_cast<FirewallObject*>(self);
  // Off the owner thread the native state is leaked on purpose.
  if (drop_on_owner_thread(o->affinity, kFirewallTypeName)) o->fw.~unique_ptr();
  // The type is read before tp_free, since `self`'s memory cannot be touched once it is freed.
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  // Instances of heap types own a reference to their type, dropped by hand
  // here as the tp_dealloc protocol asks.
  Py_DECREF(type);
}

// Example: a root of /srv/app gives "Firewall(project_root='/srv/app', mode='…')" with the mode
// word; bytes in the root that are not UTF-8 are replaced rather than raising.
PyObject* fw_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    auto* o = reinterpret_cast<FirewallObject*>(self);
    if (!check_thread(o->affinity, kFirewallTypeName)) return nullptr;
    Hold hold(o->affinity, Hold::Shared);
    if (!hold.ok()) return nullptr;
    const auto& fw = *o->fw;
    return to_py("Firewall(project_root='" + util::utf8_lossy(fw.project_root()) + "', mode='" +
                 std::string(firewall::mode_word(fw.policy().mode)) + "')")
        .release();
  });
}

PyObject* fw_get_policy_mode(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    auto* o = reinterpret_cast<FirewallObject*>(self);
    if (!check_thread(o->affinity, kFirewallTypeName)) return nullptr;
    Hold hold(o->affinity, Hold::Shared);
    if (!hold.ok()) return nullptr;
    return to_py(firewall::mode_word(o->fw->policy().mode)).release();
  });
}

PyObject* fw_get_policy_source(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    auto* o = reinterpret_cast<FirewallObject*>(self);
    if (!check_thread(o->affinity, kFirewallTypeName)) return nullptr;
    // True from policy_from_file gives "file"; otherwise the production defaults are in force.
    return to_py(o->fw->policy_from_file() ? "file" : "production_defaults").release();
  });
}

// A line of 0 is reported as None, so callers can tell a problem with no line from a real line
// number.
PyRef policy_problem_dict(const firewall::PolicyProblem& p) {
  PyRef d = PyRef::steal(PyDict_New());
  if (!d || !dict_set(d.get(), "file", to_py(p.file)) ||
      !dict_set(d.get(), "line", p.line ? to_py_uint(p.line) : py_none()) ||
      !dict_set(d.get(), "message", to_py(p.message)))
    return PyRef();
  return d;
}

PyObject* fw_get_policy_errors(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    auto* o = reinterpret_cast<FirewallObject*>(self);
    if (!check_thread(o->affinity, kFirewallTypeName)) return nullptr;
    return list_of(o->fw->policy_problems(), policy_problem_dict).release();
  });
}

constexpr const char* kFirewallDoc =
    "Firewall(project_root)\n--\n\n"
    "Firewall - Python interface to the Norvo Dependency Firewall.\n\n"
    "Validates imports against security policies, detects typosquatting,\n"
    "and enforces dependency rules.\n\n"
    "# Example\n\n"
    "```python\n"
    "firewall = Firewall(\"/path/to/project\")\n"
    "result = firewall.check_import(\"os.system\")  # Returns blocked\n"
    "```";

// Each trampoline instantiation is a distinct function taking keyword arguments; the cast through
// `void (*)()` is the usual way to store it in a PyCFunction slot without a cast warning, and
// METH_KEYWORDS makes Python call it with all three arguments.
#define NORVO_FW_ENTRY(name) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&trampoline<&fw_##name>))

PyMethodDef kMethods[] = {
    {"check_import", NORVO_FW_ENTRY(check_import), METH_VARARGS | METH_KEYWORDS,
     "check_import($self, import_path)\n--\n\n"
     "Check if a single import is allowed.\n\n"
     "Args:\n    import_path: Import path to check (e.g., \"requests\", \"os.system\").\n\n"
     "Returns:\n    dict: Validation result containing:\n"
     "        - allowed: bool - Whether the import is allowed\n"
     "        - status: str - Status (allowed, blocked, typosquat, unknown)\n"
     "        - reason: str - Explanation for the decision\n"
     "        - suggestion: str - Alternative suggestion if blocked\n\n"
     "Raises:\n    RuntimeError: If validation fails."},
    {"check_imports", NORVO_FW_ENTRY(check_imports), METH_VARARGS | METH_KEYWORDS,
     "check_imports($self, imports)\n--\n\n"
     "Check multiple imports at once.\n\n"
     "Args:\n    imports: List of import paths to check.\n\n"
     "Returns:\n    list[dict]: List of validation results."},
    {"analyze_file", NORVO_FW_ENTRY(analyze_file), METH_VARARGS | METH_KEYWORDS,
     "analyze_file($self, file_path)\n--\n\n"
     "Analyze a Python file for import violations.\n\n"
     "Args:\n    file_path: Path to the Python file to analyze.\n\n"
     "Returns:\n    dict: Analysis report containing:\n"
     "        - file_path: str - The analyzed file\n"
     "        - imports_found: int - Number of imports found\n"
     "        - violations: list[dict] - List of violations\n"
     "        - passed: bool - Whether the file passed validation\n\n"
     "Raises:\n    RuntimeError: If file parsing fails."},
    {"check_typosquat", NORVO_FW_ENTRY(check_typosquat), METH_VARARGS | METH_KEYWORDS,
     "check_typosquat($self, package_name)\n--\n\n"
     "Check for typosquatting (misspelled package names).\n\n"
     "Args:\n    package_name: Package name to check.\n\n"
     "Returns:\n    dict: Typosquat check result containing:\n"
     "        - is_typosquat: bool - Whether this looks like a typo\n"
     "        - intended_package: str - What package was probably intended\n"
     "        - distance: int - Edit distance"},
    {"get_blocked_patterns", NORVO_FW_ENTRY(get_blocked_patterns), METH_VARARGS | METH_KEYWORDS,
     "get_blocked_patterns($self)\n--\n\n"
     "Get the list of blocked patterns.\n\n"
     "Returns:\n    list[str]: List of blocked import patterns."},
    {"get_policy_info", NORVO_FW_ENTRY(get_policy_info), METH_VARARGS | METH_KEYWORDS,
     "get_policy_info($self)\n--\n\nGet policy information for debugging"},
    {"list_rules", NORVO_FW_ENTRY(list_rules), METH_VARARGS | METH_KEYWORDS,
     "list_rules($self)\n--\n\n"
     "List all firewall rules and policies.\n\n"
     "Returns:\n    dict: Complete firewall configuration including:\n"
     "        - allowed_packages: list[str] - Explicitly allowed packages\n"
     "        - blocked_patterns: list[dict] - Blocked patterns with reasons\n"
     "        - internal_prefixes: list[str] - Internal module prefixes\n"
     "        - policy_mode: str - Current policy mode\n"
     "        - config_source: str - Where config was loaded from"},
    {"get_allowed_packages", NORVO_FW_ENTRY(get_allowed_packages), METH_VARARGS | METH_KEYWORDS,
     "get_allowed_packages($self)\n--\n\n"
     "Get the list of allowed packages.\n\n"
     "Returns:\n    list[str]: List of explicitly allowed packages."},
    {nullptr, nullptr, 0, nullptr}};

#undef NORVO_FW_ENTRY

// Every getter has a null setter, so assigning to these attributes raises.
PyGetSetDef kGetSet[] = {
    {"policy_mode", fw_get_policy_mode, nullptr,
     "Get the current policy mode.\n\nReturns:\n    str: Policy mode (\"strict\", \"audit_only\", or \"disabled\").",
     nullptr},
    {"policy_source", fw_get_policy_source, nullptr,
     "Where the policy in effect came from: \"file\" (the project's .norvo/firewall.yaml)\n"
     "or \"production_defaults\" (no file, or the file was rejected).",
     nullptr},
    {"policy_errors", fw_get_policy_errors, nullptr,
     "Why the project's policy file was rejected: a list of dicts with file (str),\n"
     "line (int or None) and message (str); empty when the file was used or is absent.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// The list ends with the zero slot that PyType_FromSpec requires.
PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(fw_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(fw_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(fw_repr)},
    {Py_tp_doc, const_cast<char*>(kFirewallDoc)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {0, nullptr}};

// Only the default flags are set, so the type cannot be subclassed; the basic size gives each
// instance room for the affinity and the pointer.
PyType_Spec kSpec = {"norvo_native.Firewall", sizeof(FirewallObject), 0, Py_TPFLAGS_DEFAULT, kSlots};

}  // namespace

// Created once and cached for the process; if creation fails the cache stays null with an
// exception set, and the next call tries again.
PyTypeObject* firewall_type() {
  static PyObject* type = nullptr;
  if (!type) type = PyType_FromSpec(&kSpec);
  return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace norvo::bindings
