// The edges of the index, from the parser's per-file records to the stored
// rows: import statements (ImportRecord) and call sites (CallSite) as one
// file's parse sees them, and the rows of `imports` (ImportEdge) and `calls`
// (CallEdge) with their stored type texts. The parser produces the records
// and the per-file rows; atlas/project fills in what needs the whole project
// (import targets, resolved callees); the repository stores and reads the
// rows back; the analyses walk them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvo::atlas {

enum class ImportType : uint8_t { Module, From, Wildcard, Relative };

// Where an import statement runs: at import time of its module (module level,
// also inside if/try/with/class bodies), only when a function runs, or only
// under a type checker (inside an `if TYPE_CHECKING:` body).
enum class ImportScope : uint8_t { Module, Function, TypeChecking };

// The six stored call types in their fixed order; the scan writes only Direct,
// Async and Method. None is what an unrecognised stored text reads back as.
enum class CallType : uint8_t { Direct, Async, Callback, Method, Super, Static, None };

// "module", "from", "wildcard", "relative".
std::string_view import_type_text(ImportType t);
// "from" -> From, "wildcard" or "star" -> Wildcard, "relative" -> Relative,
// anything else (including "module") -> Module.
ImportType import_type_from_text(std::string_view text);

// "module", "function", "type_checking".
std::string_view import_scope_text(ImportScope s);
// The three texts; anything else -> Module.
ImportScope import_scope_from_text(std::string_view text);

// "direct", "async", "callback", "method", "super", "static"; None is "none".
std::string_view call_type_text(CallType t);
// The six stored texts; anything else -> None.
CallType call_type_from_text(std::string_view text);

// ---- per-file records of the parser ------------------------------------------

// One imported name of a plain `import`, or one whole `from ... import`.
struct ImportRecord {
  std::string module;              // dotted module; empty for "from . import x"
  std::vector<std::string> names;  // from-import names in order, without "*"
  // Plain import: its `asname`. From-import: unused (see name_aliases).
  std::optional<std::string> alias;
  std::vector<std::optional<std::string>> name_aliases;  // from-import: `asname` per entry of `names`
  int64_t line_number = 0;         // statement lineno, 0 when unreadable
  int64_t level = 0;               // from-import level, 0 when unreadable
  bool is_relative = false;        // level read and not 0
  bool is_wildcard = false;        // some alias is "*"
  ImportScope scope = ImportScope::Module;
};

// One call inside a function or method body.
struct CallSite {
  std::string scope;   // dotted class/function path within the file, e.g. Service.get
  std::string callee;  // dotted text of the called expression, never empty
  int64_t line_number = 0;
  bool is_await = false;      // immediate operand of an await
  bool is_attribute = false;  // the callee is an attribute access
};

// ---- stored rows ---------------------------------------------------------------

// One row of `imports`; the key is (source_file, target_file, import_name,
// line_number). `import_name` is the absolute dotted name the statement
// refers to (relative imports already resolved against the importer's
// package): the module of a plain or wildcard import, package + "." + name
// for a from-import. `target_file` is the project file the interpreter would
// load for it, or an invented path (dots as '/', plus ".py") for a module
// outside the project.
struct ImportEdge {
  std::string source_file;
  std::string target_file;
  std::string import_name;
  ImportType import_type = ImportType::Module;
  int64_t line_number = 0;
  std::optional<std::string> alias;  // the `as` name, if any
  bool is_wildcard = false;
  ImportScope scope = ImportScope::Module;

  bool operator==(const ImportEdge&) const = default;
};

// One row of `calls`; unique on (caller, callee, line_number). The callee is
// the text written at the call site; `resolved_callee` is the qualified name
// of the definition it calls, where the project makes that certain.
struct CallEdge {
  std::string caller_qualified_name;
  std::string callee_qualified_name;
  std::string caller_file;
  int64_t line_number = 0;
  CallType call_type = CallType::Direct;
  std::optional<std::string> resolved_callee;

  bool operator==(const CallEdge&) const = default;
};

// The call rows of one file: caller = module_path + "." + scope; call type
// "async" when awaited, else "method" for attribute callees, else "direct".
// Callees are left unresolved.
std::vector<CallEdge> call_rows(const std::vector<CallSite>& calls, std::string_view caller_file,
                               std::string_view module_path);

}  // namespace norvo::atlas
