// The records the analyses hand back through the facade (atlas.h), with the
// text forms of their enumerations: pattern detection, duplicate detection,
// the import graph's cycles, impact reports, spans and the truth-capsule
// request.
// Kept apart from the analyses so a caller of the facade sees the results
// without the machinery that computes them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"

namespace norvo::atlas::analysis {

// ---- patterns (patterns.h) -------------------------------------------------

// Only the first five are ever detected; the rest exist in the vocabulary.
enum class PatternType : uint8_t {
  Crud,
  Repository,
  Factory,
  ServiceLayer,
  Singleton,
  Strategy,
  Observer,
  Decorator,
  Adapter,
  Facade,
};

// "crud", "repository", "factory", "service_layer", "singleton", "strategy",
// "observer", "decorator", "adapter", "facade".
std::string_view pattern_type_text(PatternType type);

// Tolerant read-back of a stored text: exact (case-sensitive) match of the
// ten texts, "service" as ServiceLayer, anything else Crud.
PatternType pattern_type_from_text(std::string_view text);

struct DetectedPattern {
  PatternType pattern_type = PatternType::Crud;
  std::string name;       // group key, or file stem for module CRUD
  std::string file_path;  // a file of the group
  double confidence = 0.0;
  std::vector<std::string> artifacts;   // qualified names of the deciding members
  std::vector<std::string> indicators;  // CRUD roles found, or the evidence of each member
  std::string explanation;
};

// ---- duplicates (duplicates.h) ---------------------------------------------

// SimilarNaming exists in the vocabulary only.
enum class MatchType : uint8_t { ExactDuplicate, SimilarSignature, SimilarStructure, SimilarNaming };

// "exact_duplicate", "similar_signature", "similar_structure", "similar_naming".
std::string_view match_type_text(MatchType type);

struct DuplicateMatch {
  std::string artifact_a, artifact_b;  // qualified names
  std::string file_a, file_b;
  std::string suggestion;
  std::pair<uint64_t, uint64_t> lines_a, lines_b;  // (line_start, line_end)
  double similarity = 0.0;
  MatchType match_type = MatchType::SimilarSignature;
};

// The smallest copy worth reporting. A whole body counts when it has at
// least min_statements statements or min_nodes syntax nodes; a block inside
// bodies needs both, unless it is an exact copy of at least min_nodes nodes,
// or of a few long statements with at least min_copied_lines lines of code
// (pylint's measure). A run of equal items of argument lists or displays
// counts exactly from min_copied_lines lines. Both spans of a match need
// min_lines lines.
struct StructureLimits {
  uint64_t min_statements = 6;
  uint64_t min_nodes = 40;
  uint64_t min_lines = 0;
  uint64_t min_copied_lines = 6;
};

// ---- import graph (import_graph.h) -----------------------------------------

// One strongly connected component of the import graph.
struct ImportCycle {
  std::vector<std::string> files;    // every file of the component, sorted
  std::vector<std::string> example;  // a shortest cycle through files[0], starting there
};

// ---- impact (impact.h) -----------------------------------------------------

enum class ImpactType : uint8_t {
  DirectCaller,
  TransitiveCaller,
  DirectImporter,
  TransitiveImporter,
  TestCoverage,  // never produced
  ApiExposure,
};
std::string_view impact_type_text(ImpactType t);

enum class RiskLevel : uint8_t { None, Low, Medium, High, Critical };
std::string_view risk_level_text(RiskLevel r);

struct AffectedItem {
  std::string qualified_name;  // caller name, importer path or endpoint name
  std::string file_path;       // "" when unknown
  uint32_t distance = 0;       // 1 direct, 2 transitive (any depth), 0 exposure
  ImpactType impact_type = ImpactType::DirectCaller;
  std::optional<uint64_t> line_number;  // never set
};

struct ImpactReport {
  std::string target;
  uint64_t direct_callers = 0;
  uint64_t transitive_callers = 0;
  uint64_t direct_importers = 0;
  uint64_t transitive_importers = 0;
  uint64_t test_files = 0;
  uint64_t api_endpoints = 0;
  std::vector<AffectedItem> affected_items;
  RiskLevel risk_level = RiskLevel::None;
  std::string summary;
};

// ---- spans (spans.h) -------------------------------------------------------

enum class Evidence : uint8_t { Grep, Artifact };

// A located piece of source. Index hits carry the artifact's kind text; grep
// hits none. `snippet` is set by search_spans only; `score` is 0 for grep.
struct Span {
  std::string file_path;  // relative to the project root, "/"-separated
  uint64_t line_start = 0;
  uint64_t line_end = 0;
  std::optional<std::string> kind;
  std::optional<std::string> snippet;
  float score = 0.0f;
  Evidence evidence = Evidence::Grep;
};

// The list of span_json (spans.h); a Json error when a text in it is not UTF-8.
Result<nlohmann::json> spans_json(const std::vector<Span>& spans);

// ---- truth capsules (truth_capsule.h) --------------------------------------

struct CapsuleRequest {
  std::optional<std::string> method;
  std::optional<std::string> path;
  // operation_id, max_spans and the two snippet fields are type-checked but
  // change nothing: the capsule selects by method and path or by handler.
  std::optional<std::string> operation_id;
  std::optional<std::string> handler_qualified_name;
  std::string mode = "static";
  bool strict = false;
  uint64_t max_spans = 1024;
  uint64_t max_dependency_depth = 8;
  uint64_t max_call_depth = 6;
  uint64_t max_call_nodes = 256;
  bool include_snippets = false;
  uint64_t snippet_max_lines = 0;
};

}  // namespace norvo::atlas::analysis
