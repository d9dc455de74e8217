// Internal to atlas/parser: the tree walks that python_ast.cc runs over one
// parsed module, and the hooks through which the FastAPI/pydantic pass plugs
// into the definition walk. All need the interpreter lock.
#pragma once

#include <memory>
#include <unordered_map>
#include <vector>

#include "atlas/parser/ast_access.h"
#include "atlas/parser/definitions.h"
#include "atlas/edges.h"
#include "atlas/parser/fastapi.h"

namespace norvo::atlas::parser {

// What the walks of one file share: the pre-pass tables, built once, and the
// parameters the definition walk read, by the function's `arguments` node
// (the tree keeps it alive), so that the facts walk does not read them again.
struct SharedWalk {
  FastapiTables tables;
  std::unordered_map<const PyObject*, size_t> params;  // arguments node -> index in `definitions`
  const std::vector<Definition>* definitions = nullptr;

  const std::vector<ParamInfo>* params_of(const PyObject* args) const {
    auto it = params.find(args);
    if (it == params.end() || !definitions || it->second >= definitions->size()) return nullptr;
    return &(*definitions)[it->second].params;
  }
};

// definitions.cc: the module walk (pre-passes into `shared.tables`,
// definition pass, request-model pass). Fatal reads end it with their error.
// The caller points `shared.definitions` at the result before the facts walk.
Result<std::vector<Definition>> extract_definitions(AstContext& cx, PyObject* module, SharedWalk& shared);

// edges.cc: import records of the module's top-level statements, in order.
void extract_imports(AstContext& cx, const ListView& body, std::vector<ImportRecord>& out);
// edges.cc: call sites inside function and method bodies, pre-order.
Status extract_calls(AstContext& cx, const ListView& body, std::vector<CallSite>& out);

// Callee text of a call's `func` (a name, or a dotted attribute chain whose
// innermost value is a name; the last `attr` alone when that value is some
// other expression; empty otherwise) and whether it is an attribute access.
std::string callee_text(const AstContext& cx, PyObject* func, bool* is_attribute);

// fingerprint.cc: fingerprints of function bodies (fingerprint.h). One per
// file: its functions share the type and key tokens and the scratch stacks.
class BodyFingerprinter {
 public:
  explicit BodyFingerprinter(AstContext& cx);
  ~BodyFingerprinter();
  BodyPrint print(const ListView& body);

 private:
  class Printer;
  std::unique_ptr<Printer> printer_;
};
// fingerprint.cc: BodyPrint::signature of a function definition node.
std::string annotated_signature(AstContext& cx, std::string_view name, PyObject* function, PyObject* args);

// ---- FastAPI/pydantic hooks (fastapi.cc) -------------------------------------
// Called by the definition walk; they fill the per-file tables first, then
// each definition's FastAPI and pydantic fields.

// Pre-passes over module-level statements: router prefixes, included
// prefixes, Annotated dependency aliases, OAuth2 scheme variables.
Status fastapi_prepasses(AstContext& cx, const ListView& module_body, FastapiTables& tables);

// Per function/method, after its decorator tags and route path are set:
// response models, params, fastapi_roles, router_prefix.
Status fastapi_function_metadata(AstContext& cx, const FastapiTables& tables, PyObject* fn, PyObject* args,
                                 Definition& def);

// Per class, after its tags (including "pydantic_model"): the pydantic
// summaries when the class is a pydantic model, and fastapi_roles.
Status fastapi_class_metadata(AstContext& cx, PyObject* cls, Definition& def);

// After the whole definition list is built: request models of route handlers.
void fastapi_request_models(std::vector<Definition>& defs);

// The validator kind a decorator names ("field_validator", "model_validator",
// "validator"): a name's id, an attribute's attr, a call's func by the same
// rule; nullopt for any other decorator. Used for validator_count.
std::optional<std::string> validator_decorator_name(const AstContext& cx, PyObject* decorator);

// ---- shared expression readers (fastapi.cc) ---------------------------------

// A name or an attribute chain ending in a name as dotted text (deps.get_db);
// nullopt for any other expression.
std::optional<std::string> dotted_name_of(const AstContext& cx, PyObject* node);

// An expression's source text, rendered natively the way ast.unparse writes
// the common forms (names, attributes, calls, constants, operators,
// subscripts, f-strings; "..." for the rest), at most kMaxFactText bytes.
// Never a repr() with an address, and no Python code runs.
std::string source_text(const AstContext& cx, PyObject* node);

// Type-text rule of the pydantic summaries (Name, Attribute, Subscript,
// BinOp, Constant).
std::string type_text_of(const AstContext& cx, PyObject* node);

// The Depends(...)/Security(...) marker of a call, or nullopt for any other call.
std::optional<DependsFact> depends_marker(const AstContext& cx, PyObject* call);

// An expression fact (source text, dotted name, callee, string literal).
ExprFact expr_fact(const AstContext& cx, PyObject* node);

// Every parameter of an `arguments` node, as the definition walk reads them.
Status fastapi_params(AstContext& cx, const FastapiTables& tables, PyObject* args, std::vector<ParamInfo>& out);

// fastapi_facts.cc: the per-file FastAPI facts over the module body, with the
// tables and parameters the definition walk left in `shared`.
Status extract_fastapi_facts(AstContext& cx, const ListView& module_body, const SharedWalk& shared,
                             FastapiFacts& out);

// Route decorators whose receiver is the mock library itself (`@mock.patch("x")`
// with `from unittest import mock`, `@unittest.mock.patch(...)`): test
// functions, not endpoints. Their route facts go, and a definition no other
// route decorator names is demoted, as the project model would; decided from
// the file's own bindings, so that a project without real routes skips the
// model.
void drop_mock_routes(FastapiFacts& facts, std::vector<Definition>& definitions);

}  // namespace norvo::atlas::parser
