// Policy loading. YAML goes through the bounded reader of util/yaml_reader.h
// (nesting depth, node count, alias expansion and file size limited, control
// characters refused) and is mapped onto the Policy records field by field
// with their defaults.
#include "firewall/policy.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/logging.h"
#include "firewall/builtin_rules.h"
#include "util/read_text.h"
#include "util/text.h"
#include "util/yaml_reader.h"

namespace norvo::firewall {

// ---- names and texts --------------------------------------------------------

std::string_view mode_word(PolicyMode m) {
  // Gives the lowercase spelling that the YAML mode key accepts, the same three words as the
  // Mapper's table. The return after the switch covers values outside the enum, which read as
  // "strict".
  switch (m) {
    case PolicyMode::Strict: return "strict";
    case PolicyMode::AuditOnly: return "audit_only";
    case PolicyMode::Disabled: return "disabled";
  }
  return "strict";
}

// Gives the capitalised enumerator names, unlike the YAML words of mode_word; a value outside the
// enum also falls back to strict.
std::string_view mode_name(PolicyMode m) {
  switch (m) {
    case PolicyMode::Strict: return "Strict";
    case PolicyMode::AuditOnly: return "AuditOnly";
    case PolicyMode::Disabled: return "Disabled";
  }
  return "Strict";
}

// These spellings are the exact words the Mapper accepts for severity; a value outside the enum
// yields "Medium".
std::string_view severity_name(Severity s) {
  switch (s) {
    case Severity::Critical: return "Critical";
    case Severity::High: return "High";
    case Severity::Medium: return "Medium";
    case Severity::Low: return "Low";
  }
  return "Medium";
}

// Reduces a requirement-style entry to its bare name by trimming it and cutting at the first space
// or version or extras character. For example, " requests>=2.0 " becomes "requests" and
// "flask[async]" becomes "flask".
std::string normalize_package(std::string_view entry) {
  std::string_view t = util::trim(entry);
  size_t cut = t.find_first_of(" !<=>[~");
  // A cut at position 0 is ignored, so "==1.0" is kept whole rather than emptied. Only a blank
  // entry normalises to empty, and validate_policy rejects that.
  if (cut != std::string_view::npos && cut > 0) t = t.substr(0, cut);
  return std::string(t);
}

// ---- YAML onto Policy ----------------------------------------------------------

namespace {

using util::yaml::key;
using util::yaml::Node;
using util::yaml::required;

// Far beyond any real policy file; they only stop hostile input.
constexpr util::yaml::Options kPolicyYaml{
    .max_depth = 128,
    .max_nodes = 250'000,
    .max_values = 500'000,
    .max_bytes = 4u << 20,  // real policies are a few kB; 64 MiB took 9 s and 270 MB to load
    .refuse_control_characters = true,
    .plain_null_words = false,
    .second_document = "deserializing from YAML containing more than one document is not supported",
};

// Maps the document onto the records with their defaults. Throws
// util::yaml::Failure with a message prefixed by the field path, e.g.
// "blocked_patterns[0]: missing field `reason`".
class Mapper : public util::yaml::Fields<Mapper> {
 public:
  using Fields::Fields;

  // A missing root or a null root gives a default-constructed Policy, not production_defaults.
  Policy policy(std::optional<uint32_t> root) {
    Policy p;
    if (!root || node(*root).kind == Node::Null) return p;  // empty document: every default
    // Keys given with key() may be absent, unlike the required() fields of nested records. The
    // empty path makes nested error paths start at the field name, as in "blocked_patterns[0]".
    fields(*root, "struct Policy", {}, key("version", p.version), key("mode", p.mode),
           key("allowed_packages", p.allowed_packages), key("blocked_patterns", p.blocked_patterns),
           key("allowed_internal_patterns", p.allowed_internal_patterns), key("typo_detection", p.typo_detection),
           key("atlas", p.atlas), key("internal_prefixes", p.internal_prefixes));
    return p;
  }

 private:
  friend class util::yaml::Fields<Mapper>;

  // Accepts a plain unsigned integer. Otherwise, a plain scalar starting with '-' gets "invalid
  // value" (-5 gives "invalid value: integer `-5`, expected u64"). Every other node, including a
  // quoted "-5", gets "invalid type".
  void get(uint64_t& out, uint32_t v, std::string_view path) {
    spend(v, path);
    if (auto value = plain_unsigned(v, path, true)) {
      out = *value;
      return;
    }
    const Node& n = node(v);
    if (n.kind == Node::Scalar && n.plain && !n.text.empty() && n.text.front() == '-')
      fail(v, path, fmt::format("invalid value: integer `{}`, expected u64", n.text));
    fail(v, path, fmt::format("invalid type: {}, expected u64", describe(v)));
  }

  // Accepts only the three spellings that mode_word returns.
  void get(PolicyMode& out, uint32_t v, std::string_view path) {
    static const std::pair<std::string_view, PolicyMode> words[] = {
        {"strict", PolicyMode::Strict}, {"audit_only", PolicyMode::AuditOnly}, {"disabled", PolicyMode::Disabled}};
    out = word(v, path, words);
  }

  // Accepts only the capitalised names that severity_name returns.
  void get(Severity& out, uint32_t v, std::string_view path) {
    static const std::pair<std::string_view, Severity> words[] = {
        {"Critical", Severity::Critical}, {"High", Severity::High}, {"Medium", Severity::Medium}, {"Low", Severity::Low}};
    out = word(v, path, words);
  }

  // A blocked pattern must give pattern and reason; severity, is_prefix_match and alternatives
  // keep their defaults when absent.
  void get(BlockedPattern& out, uint32_t v, std::string_view path) {
    fields(v, "struct BlockedPattern", path, required("pattern", out.pattern), required("reason", out.reason),
           key("severity", out.severity), key("is_prefix_match", out.is_prefix_match),
           key("alternatives", out.alternatives));
  }

  // Both fields are required, so a typo group without a typos list is an error.
  void get(KnownTypo& out, uint32_t v, std::string_view path) {
    fields(v, "struct KnownTypo", path, required("actual", out.actual), required("typos", out.typos));
  }

  // Every field may be omitted and then keeps its TypoDetectionConfig default.
  void get(TypoDetectionConfig& out, uint32_t v, std::string_view path) {
    fields(v, "struct TypoDetectionConfig", path, key("enabled", out.enabled),
           key("max_edit_distance", out.max_edit_distance), key("known_typos", out.known_typos));
  }

  // Every Atlas setting may be omitted and then keeps its AtlasConfig default.
  void get(AtlasConfig& out, uint32_t v, std::string_view path) {
    fields(v, "struct AtlasConfig", path, key("enabled", out.enabled), key("fail_open", out.fail_open),
           key("db_path", out.db_path), key("cache_ttl", out.cache_ttl));
  }
};

}  // namespace

// The Mapper runs inside read's callback, while the Document it walks is available. `policy` is
// returned only when read reports success; otherwise NORVO_TRY returns read's error.
Result<Policy> parse_policy(std::string_view yaml_text) {
  Policy policy;
  auto read = util::yaml::read(yaml_text, kPolicyYaml, [&](const util::yaml::Document& doc) {
    policy = Mapper(doc, kPolicyYaml).policy(doc.root);
  });
  NORVO_TRY(read);
  return policy;
}

namespace {

// Lengths are counted in bytes, and a name exactly kMaxNameLength long passes. The message starts
// with the field and index, as in "allowed_packages[3] is ...", which problem_line later uses to
// find the line.
Result<void> check_length(std::string_view field, size_t index, std::string_view name) {
  if (name.size() <= kMaxNameLength) return {};
  return fail(AtlasError::policy(
      "config", fmt::format("{}[{}] is {} bytes long; names longer than {} bytes are refused", field, index,
                            name.size(), kMaxNameLength)));
}

// Stops at the first name that is too long; the index in the message is that name's position in
// the vector.
Result<void> check_lengths(std::string_view field, const std::vector<std::string>& names) {
  for (size_t i = 0; i < names.size(); ++i)
    if (auto ok = check_length(field, i, names[i]); !ok) return ok;
  return {};
}

}  // namespace

// Checks run in this order and the first failure is returned. An empty list is an error only in
// strict mode. Then come blank entries, and then the lengths of allowed names as written (not
// normalised), internal prefixes, blocked patterns, and each typo group's name and misspellings.
Result<void> validate_policy(const Policy& policy) {
  if (policy.allowed_packages.empty() && policy.mode == PolicyMode::Strict)
    return fail(AtlasError::policy("config", "No allowed packages in strict mode"));
  for (const auto& entry : policy.allowed_packages)
    if (normalize_package(entry).empty())
      return fail(AtlasError::policy("config", "allowed_packages contains empty or invalid entries"));
  if (auto ok = check_lengths("allowed_packages", policy.allowed_packages); !ok) return ok;
  if (auto ok = check_lengths("internal_prefixes", policy.internal_prefixes); !ok) return ok;
  for (size_t i = 0; i < policy.blocked_patterns.size(); ++i)
    if (auto ok = check_length("blocked_patterns", i, policy.blocked_patterns[i].pattern); !ok) return ok;
  const auto& groups = policy.typo_detection.known_typos;
  for (size_t i = 0; i < groups.size(); ++i) {
    if (auto ok = check_length("known_typos", i, groups[i].actual); !ok) return ok;
    if (auto ok = check_lengths(fmt::format("known_typos[{}].typos", i), groups[i].typos); !ok) return ok;
  }
  return {};
}

// An empty root gives the relative path .norvo/firewall.yaml, resolved against the current
// directory.
std::filesystem::path policy_path(std::string_view project_root) {
  return std::filesystem::path(std::string(project_root)) / ".norvo" / "firewall.yaml";
}

// Unlike load_policy, this returns every failure to the caller instead of falling back. A read
// error keeps its message under the shown path; parse and validation errors pass through
// unchanged.
Result<Policy> load_policy_file(std::string_view project_root) {
  std::filesystem::path path = policy_path(project_root);
  auto text = util::read_utf8_file(path.native(), kPolicyYaml.max_bytes);
  if (!text) return fail(AtlasError::policy(util::path_text(path), text.error().message));
  auto policy = parse_policy(*text);
  if (!policy) return policy;
  NORVO_TRY(validate_policy(*policy));
  return policy;
}

namespace {

// The 1-based line of a YAML error (" at line L column C" in its text), or of
// the first line mentioning the field a validation error names; line 1 when
// the problem is the file as a whole.
uint32_t problem_line(const AtlasError& e, std::string_view text) {
  std::string_view msg = e.message;
  if (e.kind == ErrorKind::YamlParse) {
    // The last " at line " is used, since the message may quote earlier text containing those
    // words.
    size_t at = msg.rfind(" at line ");
    if (at == std::string_view::npos) return 1;
    uint32_t line = 0;
    // 9 is the length of " at line ". Digits are read only while the value is below 100,000,000,
    // so the largest result, 999,999,999, still fits in uint32_t. No digits gives 0, which is
    // raised to 1.
    for (size_t i = at + 9; i < msg.size() && msg[i] >= '0' && msg[i] <= '9' && line < 100'000'000; ++i)
      line = line * 10 + static_cast<uint32_t>(msg[i] - '0');
    return std::max<uint32_t>(line, 1);
  }
  // The field is the message up to the first '[' or space. "known_typos[2] is ..." gives
  // known_typos, while "No allowed packages in strict mode" gives "No", which is mapped to the key
  // it concerns.
  size_t end = msg.find_first_of("[ ");
  std::string_view field = msg.substr(0, end);
  if (field == "No") field = "allowed_packages";
  uint32_t line = 1;
  for (size_t i = 0; i < text.size(); ++line) {
    size_t nl = text.find('\n', i);
    std::string_view l = text.substr(i, nl == std::string_view::npos ? std::string_view::npos : nl - i);
    if (util::trim(l).starts_with(field)) return line;
    if (nl == std::string_view::npos) break;
    i = nl + 1;
  }
  return 1;
}

}  // namespace

LoadedPolicy load_policy(std::string_view project_root) {
  std::filesystem::path path = policy_path(project_root);
  const std::string shown = util::path_text(path);
  auto text = util::read_utf8_file(path.native(), kPolicyYaml.max_bytes);
  // Starts as a failure carrying the read error. When the read succeeded, the empty message is
  // replaced at once by the parse result.
  Result<Policy> loaded = fail(AtlasError::policy(shown, text ? "" : text.error().message));
  if (text) {
    loaded = parse_policy(*text);
    if (loaded)
      if (auto ok = validate_policy(*loaded); !ok) loaded = fail(ok.error());
  }
  LoadedPolicy out;
  if (loaded) {
    out.policy = std::move(*loaded);
    out.from_file = true;
    return out;
  }
  const std::string error = loaded.error().to_string();
  if (policy_source(project_root).source == "file") {
    NLOG_WARN(kLogTarget, "Firewall policy rejected at " + shown + ": " + error + ", using production defaults");
    out.problems.push_back({shown, text ? problem_line(loaded.error(), *text) : 0, error});
  } else {
    NLOG_WARN(kLogTarget, "No firewall policy found at " + shown + ": " + error + ", using production defaults");
  }
  // Both failure paths end with a fresh production_defaults, from_file left false.
  out.policy = production_defaults();
  return out;
}

PolicySource policy_source(std::string_view project_root) {
  std::filesystem::path path = policy_path(project_root);
  struct stat st{};
  // A root containing a NUL byte is treated as absent, since c_str would cut the path at that byte
  // and stat a different name. Any successful stat counts as existing; nothing is read here.
  bool exists = project_root.find('\0') == std::string_view::npos && ::stat(path.c_str(), &st) == 0;
  if (exists) return {"file", util::path_text(path)};
  return {"production_defaults", ""};
}

}  // namespace norvo::firewall
