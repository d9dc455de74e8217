// The firewall policy: its data model, loading
// `.norvo/firewall.yaml` with per-field defaults, validation, and the report
// of where the policy comes from.
//
// Loading never fails from the caller's point of view: any problem with the
// file is logged as a warning and the production defaults are used instead.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace norvo::firewall {

inline constexpr std::string_view kLogTarget = "norvo_native::firewall";

enum class PolicyMode : uint8_t { Strict = 0, AuditOnly = 1, Disabled = 2 };
enum class Severity : uint8_t { Critical = 0, High = 1, Medium = 2, Low = 3 };

// "strict", "audit_only", "disabled": the YAML word and the usual text form.
std::string_view mode_word(PolicyMode m);
// "Strict", "AuditOnly", "Disabled": used only by the policy-info report.
std::string_view mode_name(PolicyMode m);
// "Critical", "High", "Medium", "Low": YAML word and text form alike.
std::string_view severity_name(Severity s);

struct BlockedPattern {
  std::string pattern;  // import path or path prefix, compared per character
  std::string reason;
  Severity severity = Severity::Medium;
  bool is_prefix_match = false;
  std::vector<std::string> alternatives;
};

struct KnownTypo {
  std::string actual;
  std::vector<std::string> typos;
};

struct TypoDetectionConfig {
  bool enabled = true;
  uint64_t max_edit_distance = 2;
  std::vector<KnownTypo> known_typos;
};

struct AtlasConfig {
  bool enabled = true;
  bool fail_open = true;
  std::string db_path = "atlas.sqlite";
  uint64_t cache_ttl = 300;
};

struct Policy {
  std::string version = "1.0";
  PolicyMode mode = PolicyMode::Strict;
  std::vector<std::string> allowed_packages;
  std::vector<BlockedPattern> blocked_patterns;
  std::vector<std::string> allowed_internal_patterns;
  TypoDetectionConfig typo_detection;
  AtlasConfig atlas;
  std::vector<std::string> internal_prefixes;
};

// Package-entry normalisation: trim, then cut at the first of " !<=>[~" when
// it is not the first character ("requests>=2.0" -> "requests").
std::string normalize_package(std::string_view entry);

// Parses one YAML document into a Policy, applying per-field defaults and
// ignoring unknown keys. Empty text (or only comments) is an empty mapping.
// Hostile input (deep nesting, alias bombs, enormous documents) is refused
// with a YamlParse error rather than exhausting the stack or memory.
// Errors are YamlParse.
Result<Policy> parse_policy(std::string_view yaml_text);

// No package name is anywhere near this long; longer names are refused
// before any per-name work, so a hostile file cannot make loading quadratic.
inline constexpr size_t kMaxNameLength = 256;

// The validation rules of a parsed policy: strict needs allowed packages; no
// allowed entry may normalise to empty; no package name, pattern, prefix or
// typo may be longer than kMaxNameLength bytes.
Result<void> validate_policy(const Policy& policy);

// project_root / ".norvo" / "firewall.yaml".
std::filesystem::path policy_path(std::string_view project_root);

// Reads, parses and validates the policy file of `project_root`.
Result<Policy> load_policy_file(std::string_view project_root);

// Why a policy file was rejected, located for a person: the file, the
// 1-based line when it is known (0 otherwise) and the error's text form.
struct PolicyProblem {
  std::string file;
  uint32_t line = 0;
  std::string message;
};

// The policy in effect and where it came from.
struct LoadedPolicy {
  Policy policy;
  bool from_file = false;
  std::vector<PolicyProblem> problems;  // empty unless a present file was rejected
};

// The policy in effect for a new firewall: the file's, or the production
// defaults. A missing file logs "No firewall policy found at ..."; a file
// that exists but is rejected logs "Firewall policy rejected at ..." and is
// reported in `problems`.
LoadedPolicy load_policy(std::string_view project_root);

// Where the policy comes from, judged by the file's presence right now.
struct PolicySource {
  std::string source;  // "file" or "production_defaults"
  std::string path;    // the policy path text, or "" for the defaults
};
PolicySource policy_source(std::string_view project_root);

}  // namespace norvo::firewall
