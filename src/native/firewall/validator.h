// ImportValidator: a Policy compiled for classifying import paths as allowed,
// blocked, typosquat or unknown, plus the policy-independent similarity check
// behind `check_typosquat` and the result texts shown to Python.
//
// Built once per Firewall and immutable afterwards; classification has no
// side effects, reads no files and never logs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <span>
#include <vector>

#include "firewall/policy.h"

namespace norvo::firewall {

struct Allowed {};
struct Unknown {};
struct Blocked {
  std::string package;  // the import as written
  std::string pattern;
  std::string reason;
  // "Package '{package}' blocked by pattern '{pattern}': {reason}".
  std::string text() const;
};
struct Typosquat {
  std::string intended;
  uint64_t distance = 0;
};
using ValidationResult = std::variant<Allowed, Blocked, Typosquat, Unknown>;

// "allowed", "blocked", "typosquat", "unknown".
std::string_view status_word(const ValidationResult& r);
bool is_allowed(const ValidationResult& r);

// The reason texts of `check_import` and file-analysis violations:
// "Import is allowed", the block text, "Possible typosquat of 'x' (distance: n)",
// "Unknown package - not in allowed list".
std::string long_reason(const ValidationResult& r);
// The shorter texts of `check_imports`: no distance, "Unknown package".
std::string short_reason(const ValidationResult& r);

struct SimilarityResult {
  bool is_typosquat = false;
  std::string intended_package;
  double similarity = 0.0;
};

// Compares a lower-cased name against the popular package list in order; the
// first entry with 0.8 <= similarity < 1.0 wins, an exact match means "no".
SimilarityResult check_similarity(std::string_view package_name);

using NameSet = std::unordered_set<std::string>;

// Whether a top-level name is the project's own code for the file being
// analysed (project_names.h has the file-system answer).
class LocalNames {
 public:
  virtual ~LocalNames() = default;
  virtual bool contains(const std::string& top) const = 0;
};

// What the firewall knows about its surroundings, beside the policy.
struct ImportContext {
  // The host interpreter's standard-library module names (its
  // sys.stdlib_module_names), added to the built-in list.
  std::vector<std::string> host_stdlib;
  // The project's own top-level packages and modules.
  std::vector<std::string> internal;
};

// NFKC form of an identifier path, as Python normalises identifiers; ASCII
// text is returned unchanged.
std::string nfkc(std::string_view text);

class ImportValidator {
 public:
  explicit ImportValidator(const Policy& policy, const ImportContext& context = {});

  // Classifies one import path. `local` tells names that are the project's
  // own code for the file the import was found in; they count like the
  // context's internal names.
  ValidationResult classify(std::string_view import_path, const LocalNames* local = nullptr) const;

  // True for a name published on PyPI among the most downloaded distributions
  // (or the import name of one of them): such a name is never a typosquat.
  static bool is_popular_name(std::string_view name);

  size_t typo_index_size() const { return typo_names_.size(); }

 private:
  struct TrieNode {
    std::optional<uint32_t> pattern;  // index into patterns_
    bool prefix = false;
    std::vector<std::pair<char32_t, uint32_t>> children;  // few per node: linear scan
  };
  struct TypoName {
    std::string name;
    std::u32string scalars;
  };

  void add_pattern(const BlockedPattern& p, uint32_t index);
  std::optional<uint32_t> match_pattern(std::string_view path) const;
  void add_typo_name(const std::string& name);
  bool is_allowed_path(std::string_view path, std::string_view top) const;
  std::optional<Typosquat> search_typo(std::string_view top) const;
  const std::string& intended_for(const std::string& name) const;

  std::vector<std::string> internal_prefixes_;
  std::vector<BlockedPattern> patterns_;
  std::vector<TrieNode> trie_;  // trie_[0] is the root (the empty string)
  std::unordered_set<std::string> stdlib_;
  std::unordered_set<std::string> allowed_;         // top-level import names
  std::vector<std::string> allowed_dotted_;         // entries naming a module path
  std::unordered_set<std::string> internal_;
  std::unordered_map<std::string, std::string> typo_map_;
  // Typo candidates bucketed by length in scalar values: a search looks only
  // at lengths within the distance limit, and building is linear.
  std::vector<TypoName> typo_names_;
  std::unordered_map<size_t, std::vector<uint32_t>> typo_by_length_;
  std::unordered_set<std::string> typo_seen_;
  uint64_t max_edit_distance_ = 2;
  bool typo_enabled_ = true;
};

}  // namespace norvo::firewall
