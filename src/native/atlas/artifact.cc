// Artifact records and the fields derived from paths and tags.
#include "atlas/artifact.h"

#include <array>
#include <unordered_set>
#include <nlohmann/json.hpp>

#include "atlas/parser/python_ast.h"
#include "atlas/project/module_map.h"
#include "core/logging.h"
#include "util/json_check.h"
#include "util/text.h"

namespace norvo::atlas {

namespace {

// kind_text indexes this array by ArtifactKind's numeric value, and parse_kind casts positions
// back to the enum, so the order must follow the enum's declaration.
constexpr std::array<std::string_view, 9> kKindTexts = {"function", "async_function", "class",    "method",
                                                        "endpoint", "contract",       "model",    "constant",
                                                        "type_alias"};

// substr clamps at the end, so a string shorter than the prefix simply compares unequal.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// A linear scan that keeps the first occurrence, so the lists stay in parameter order.
void append_once(std::vector<std::string>& list, const std::string& item) {
  for (const auto& existing : list)
    if (existing == item) return;
  list.push_back(item);
}

}  // namespace

std::string_view kind_text(ArtifactKind kind) { return kKindTexts[static_cast<size_t>(kind)]; }

std::optional<ArtifactKind> parse_kind(std::string_view text) {
  for (size_t i = 0; i < kKindTexts.size(); ++i)
    if (kKindTexts[i] == text) return static_cast<ArtifactKind>(i);
  // A second spelling accepted for type_alias; kind_text never produces it.
  if (text == "typealias") return ArtifactKind::TypeAlias;
  return std::nullopt;
}

// Unknown or empty text falls back to Function instead of failing.
ArtifactKind kind_from_text(std::string_view text) { return parse_kind(text).value_or(ArtifactKind::Function); }

std::string module_path_of(std::string_view file_path) {
  return project::module_name_of(project::SourceRoots{{""}, ""}, file_path);
}

// The segment after the first "features" directory wins, e.g. "app/features/orders/api.py" gives
// "orders". Otherwise the second segment under a top-level "app" or "src" is used, e.g.
// "src/billing/service.py" gives "billing", unless it is one of the shared names below.
std::optional<std::string> feature_of(std::string_view file_path) {
  std::vector<std::string_view> segments;
  for (size_t start = 0;;) {
    size_t slash = file_path.find('/', start);
    // When no slash remains, substr with npos takes the rest, so the final segment is kept.
    segments.push_back(file_path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // A "features" segment at the very end has nothing after it and is ignored.
  for (size_t i = 0; i + 1 < segments.size(); ++i)
    if (segments[i] == "features") return std::string(segments[i + 1]);
  if (segments.size() >= 2 && (segments[0] == "app" || segments[0] == "src")) {
    static constexpr std::array<std::string_view, 6> kNotFeatures = {"lib",   "core",   "tests",
                                                                     "utils", "common", "__pycache__"};
    for (auto excluded : kNotFeatures)
      if (segments[1] == excluded) return std::nullopt;
    return std::string(segments[1]);
  }
  return std::nullopt;
}

// The first tag that starts with "http_" decides, e.g. "http_get" gives "get"; the case is left as
// tagged.
std::optional<std::string> http_method_of(const std::vector<std::string>& tags) {
  for (const auto& tag : tags)
    if (starts_with(tag, "http_")) return tag.substr(5);
  return std::nullopt;
}

// The fields are joined by single spaces; an absent signature, docstring or feature adds nothing.
std::string text_blob(const Artifact& a) {
  std::vector<std::string_view> parts = {a.symbol_name, a.qualified_name, kind_text(a.kind)};
  for (const auto* part : {&a.signature, &a.docstring, &a.feature})
    if (*part) parts.push_back(**part);
  for (const auto& tag : a.tags) parts.push_back(tag);
  std::string blob;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) blob += ' ';
    blob += parts[i];
  }
  return blob;
}

std::string artifact_digest(const Artifact& a) {
  // Length-prefixed, so that no two different artifacts share an encoding.
  std::string text;
  // put("ab") writes "2:ab". opt writes "-" when the value is absent and "+2:ab" when it is
  // present, so absent differs from empty. list writes the count and "[", then its items, e.g.
  // "2[1:a1:b".
  auto put = [&](std::string_view v) {
    text += std::to_string(v.size());
    text += ':';
    text += v;
  };
  auto opt = [&](const std::optional<std::string>& v) {
    text += v ? '+' : '-';
    if (v) put(*v);
  };
  auto list = [&](const std::vector<std::string>& v) {
    text += std::to_string(v.size());
    text += '[';
    for (const auto& item : v) put(item);
  };
  // The field order is part of the encoding, so reordering or adding a field changes every digest.
  put(a.symbol_name);
  put(a.qualified_name);
  put(kind_text(a.kind));
  put(a.file_path);
  put(a.module_path);
  opt(a.signature);
  opt(a.docstring);
  opt(a.feature);
  list(a.tags);
  opt(a.hash);
  opt(a.http_method);
  opt(a.route_path);
  opt(a.router_prefix);
  list(a.direct_dependencies);
  list(a.dependency_chain);
  list(a.security_dependencies);
  list(a.request_models);
  list(a.response_models);
  opt(a.pydantic_fields_summary);
  opt(a.pydantic_validators_summary);
  // Line numbers are encoded as decimal text.
  put(std::to_string(a.line_start));
  put(std::to_string(a.line_end));
  return parser::sha256_hex(text);
}

std::string encode_list(const std::vector<std::string>& items) {
  nlohmann::json list(items);
  if (!util::json_writable(list)) return "[]";  // invalid UTF-8 in an item
  return list.dump();
}

// A parse error, a non-array or any non-string item all give an empty list, never a partial one.
std::vector<std::string> decode_list(std::string_view json) {
  auto parsed = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  std::vector<std::string> out;
  if (!parsed.is_array()) return out;
  out.reserve(parsed.size());
  for (const auto& item : parsed) {
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

// The first tag that names a route, a contract or a pydantic model decides. Only when there is no
// such tag does the parser's definition kind apply, with plain functions split by is_async.
ArtifactKind kind_of(const parser::Definition& def) {
  for (const auto& tag : def.tags) {
    if (tag == "http_get" || tag == "http_put" || tag == "http_post" || tag == "http_delete" ||
        tag == "fastapi_route")
      return ArtifactKind::Endpoint;
    if (tag == "contract") return ArtifactKind::Contract;
    if (tag == "pydantic_model") return ArtifactKind::Model;
  }
  switch (def.kind) {
    case parser::DefinitionKind::Constant: return ArtifactKind::Constant;
    case parser::DefinitionKind::Method: return ArtifactKind::Method;
    case parser::DefinitionKind::Class: return ArtifactKind::Class;
    case parser::DefinitionKind::Function: break;
  }
  return def.is_async ? ArtifactKind::AsyncFunction : ArtifactKind::Function;
}

// For example, root "/repo" and file "/repo/app/main.py" give "app/main.py". If root is not a
// whole prefix of file, or file is root itself, the file's full text is returned.
std::string relative_file_text(const std::filesystem::path& root, const std::filesystem::path& file) {
  auto r = root.begin(), f = file.begin();
  for (; r != root.end() && f != file.end() && *r == *f; ++r, ++f) {
  }
  // A trailing separator of the root shows up as an empty last component.
  if (r != root.end() && r->empty() && std::next(r) == root.end()) r = root.end();
  if (r != root.end() || f == file.end()) return util::path_text(file);
  std::filesystem::path rel;
  for (; f != file.end(); ++f) rel /= *f;
  return util::path_text(rel);
}

std::vector<Artifact> build_artifacts(const std::filesystem::path& root, const std::filesystem::path& file,
                                      const std::vector<parser::Definition>& definitions) {
  // The relative file text and module path are computed here, and the string overload does the
  // rest.
  const std::string file_path = relative_file_text(root, file);
  const std::string module_path = module_path_of(file_path);
  return build_artifacts(std::string_view(file_path), std::string_view(module_path), definitions);
}

std::vector<Artifact> build_artifacts(std::string_view file_path, std::string_view module_path,
                                      const std::vector<parser::Definition>& definitions) {
  const std::optional<std::string> feature = feature_of(file_path);
  std::unordered_set<std::string> taken;
  std::vector<Artifact> out;
  out.reserve(definitions.size());
  for (const auto& def : definitions) {
    Artifact a;
    a.symbol_name = def.name;
    // The qualified name is the module, then the scope when present, then the name; "app.models"
    // with scope "User" and name "save" gives "app.models.User.save".
    a.qualified_name = std::string(module_path);
    if (!def.scope.empty()) a.qualified_name += "." + def.scope;
    a.qualified_name += "." + def.name;
    if (!taken.insert(a.qualified_name).second) a.qualified_name += "@" + std::to_string(def.line_start);
    a.kind = kind_of(def);
    a.file_path = std::string(file_path);
    a.module_path = std::string(module_path);
    a.signature = def.signature;
    a.docstring = def.docstring;
    a.feature = feature;
    a.tags = def.tags;
    a.http_method = http_method_of(def.tags);
    a.route_path = def.route_path;
    a.router_prefix = def.router_prefix;
    // Only parameters marked as dependencies that name a target count; security dependencies are
    // also kept in their own list.
    for (const auto& p : def.params) {
      if (!p.is_dependency || !p.dependency) continue;
      append_once(a.direct_dependencies, *p.dependency);
      if (p.is_security) append_once(a.security_dependencies, *p.dependency);
    }
    a.request_models = def.request_models;
    a.response_models = def.response_models;
    a.pydantic_fields_summary = def.pydantic_fields_summary;
    a.pydantic_validators_summary = def.pydantic_validators_summary;
    // Negative line numbers from the parser are clamped to 0 before the unsigned conversion.
    a.line_start = static_cast<uint64_t>(std::max<int64_t>(def.line_start, 0));
    a.line_end = static_cast<uint64_t>(std::max<int64_t>(def.line_end, 0));
    out.push_back(std::move(a));
  }
  NLOG_DEBUG("norvo_atlas::artifact", "Processed artifacts", {"file", file_path},
             {"count", static_cast<uint64_t>(out.size())});
  return out;
}

}  // namespace norvo::atlas
