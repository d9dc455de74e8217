/*
 * Serializes the per-file FastAPI facts to a versioned JSON document and reads them back for the
 * index. Optional values are written as null and read back from null, and the parameter kind as
 * fixed lower-case names. The parameter and function facts use sparse hand-written converters that
 * omit unset fields. The other fact structs go through the library macros, which require every
 * listed member on read. decode_facts answers a wrong version or malformed text with nullopt, so
 * such a document reads as having no facts at all.
 */
#include "atlas/project/fastapi_facts_store.h"

#include <nlohmann/json.hpp>

namespace nlohmann {
// Absent values are JSON null.
template <typename T>
struct adl_serializer<std::optional<T>> {
  // Lets the std::optional members of the macro-defined structs round-trip: an empty optional
  // becomes null, and null becomes empty.
  static void to_json(json& j, const std::optional<T>& v) {
    if (v) j = *v;
    else j = nullptr;
  }
  static void from_json(const json& j, std::optional<T>& v) {
    if (j.is_null()) v.reset();
    else v = j.get<T>();
  }
};
}  // namespace nlohmann

namespace norvo::atlas::parser {

// The stored strings are the format. With this macro an unknown string reads as the first pair,
// ParamKind::Positional.
NLOHMANN_JSON_SERIALIZE_ENUM(ParamKind, {{ParamKind::Positional, "positional"},
                                         {ParamKind::KeywordOnly, "keyword_only"},
                                         {ParamKind::Star, "star"},
                                         {ParamKind::DoubleStar, "double_star"}})

// Only what the application model reads, and only when set: every function
// of every file is stored, and most parameters carry nothing for the model.
// (The reprs of annotation and default stay with the file's own artifacts.)
void to_json(nlohmann::json& j, const ParamInfo& p) {
  // Starting from an empty object keeps unset keys absent instead of carrying over whatever j held
  // before.
  j = nlohmann::json::object();
  j["name"] = p.name;
  if (!p.type_names.empty()) j["type_names"] = p.type_names;
  if (p.dependency) j["dependency"] = *p.dependency;
  if (p.annotation_text) j["annotation_text"] = *p.annotation_text;
  if (p.implicit_dependency) j["implicit_dependency"] = *p.implicit_dependency;
  if (p.is_dependency) j["is_dependency"] = true;
  if (p.is_security) j["is_security"] = true;
  if (p.is_background_tasks) j["is_background_tasks"] = true;
}

void from_json(const nlohmann::json& j, ParamInfo& p) {
  // name is the one required key. at() throws when it is absent, and decode_facts turns that into
  // nullopt.
  j.at("name").get_to(p.name);
  // A missing key and a null value both leave the output untouched.
  auto text = [&](const char* key, std::optional<std::string>& out) {
    if (auto it = j.find(key); it != j.end() && !it->is_null()) out = it->get<std::string>();
  };
  if (auto it = j.find("type_names"); it != j.end()) it->get_to(p.type_names);
  text("dependency", p.dependency);
  text("annotation_text", p.annotation_text);
  text("implicit_dependency", p.implicit_dependency);
  // Flags default to false when absent, which matches to_json writing them only when true.
  p.is_dependency = j.value("is_dependency", false);
  p.is_security = j.value("is_security", false);
  p.is_background_tasks = j.value("is_background_tasks", false);
}
// These macros read each listed member with at(). A document missing any one of them fails to
// decode as a whole.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(ExprFact, text, dotted, callee, literal)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(DependsFact, target, is_security)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(ImportBinding, local, module, name, level)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(CallAssignFact, scope, target, callee, prefix, tags, dependencies, line)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(AliasFact, name, marker, type_text)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(IncludeFact, scope, receiver, is_mount, target, prefix, tags, dependencies, line)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(RouteFact, function, line, receiver, methods, path, dependencies, response_model,
                                   name)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(ClientCallFact, scope, line, method, path, route_name)
// `cached` and `returned_calls` only when set, like the parameters' flags.
void to_json(nlohmann::json& j, const FunctionFact& f) {
  // scope, line, is_async, params and returns are always written, and from_json requires them.
  j = {{"scope", f.scope}, {"line", f.line}, {"is_async", f.is_async}, {"params", f.params}, {"returns", f.returns}};
  if (f.cached) j["cached"] = true;
  if (!f.returned_calls.empty()) j["returned_calls"] = f.returned_calls;
}

void from_json(const nlohmann::json& j, FunctionFact& f) {
  j.at("scope").get_to(f.scope);
  j.at("line").get_to(f.line);
  j.at("is_async").get_to(f.is_async);
  j.at("params").get_to(f.params);
  j.at("returns").get_to(f.returns);
  f.cached = j.value("cached", false);
  if (auto it = j.find("returned_calls"); it != j.end()) it->get_to(f.returned_calls);
}
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(ClassFact, scope, line, bases, string_fields)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(FastapiFacts, imports, assigns, aliases, includes, routes, functions, classes,
                                   client_calls)

}  // namespace norvo::atlas::parser

namespace norvo::atlas::project {

bool facts_empty(const parser::FastapiFacts& f) {
  // True only when all eight fact lists are empty.
  return f.imports.empty() && f.assigns.empty() && f.aliases.empty() && f.includes.empty() && f.routes.empty() &&
         f.functions.empty() && f.classes.empty() && f.client_calls.empty();
}

std::string encode_facts(const parser::FastapiFacts& facts) {
  // The version sits beside the facts so that decode_facts can refuse a document written with
  // another layout.
  nlohmann::json doc = {{"v", kFastapiFactsVersion}, {"facts", facts}};
  // Texts come from the repository: invalid UTF-8 is replaced, never thrown.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<parser::FastapiFacts> decode_facts(std::string_view text) {
  // The index is data someone else may have written: any malformed document
  // is "no facts", never an exception.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // A non-object stops here, including the discarded value that parse returns on malformed text.
  if (!doc.is_object()) return std::nullopt;
  auto v = doc.find("v");
  auto facts = doc.find("facts");
  // The version must be stored as an integer equal to kFastapiFactsVersion. A float such as 1.0 or
  // a string version is rejected, and so is a document without "facts".
  if (v == doc.end() || !v->is_number_integer() || v->get<int>() != kFastapiFactsVersion || facts == doc.end())
    return std::nullopt;
  // Type mismatches and missing required keys inside facts throw json exceptions, which are caught
  // below.
  try {
    return facts->get<parser::FastapiFacts>();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace norvo::atlas::project
