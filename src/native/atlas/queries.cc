// The facade's analyses: each hands the call to its component in
// atlas/analysis, so the bindings need no analysis header.
#include <nlohmann/json.hpp>

#include "atlas/analysis/duplicates.h"
#include "atlas/analysis/fastapi_policy.h"
#include "atlas/analysis/fastapi_scaling.h"
#include "atlas/analysis/impact.h"
#include "atlas/analysis/import_graph.h"
#include "atlas/analysis/patterns.h"
#include "atlas/analysis/router_topology.h"
#include "atlas/analysis/spans.h"
#include "atlas/analysis/truth_capsule.h"
#include "atlas/atlas.h"

namespace norvo::atlas {

// Like every method here, passes this Atlas to the matching free function in analysis and returns
// its Result unchanged.
Result<std::vector<analysis::DetectedPattern>> Atlas::detect_patterns() { return analysis::detect_patterns(*this); }

Result<std::vector<analysis::DetectedPattern>> Atlas::get_patterns() { return analysis::get_patterns(*this); }

// The limits go through as given; their meaning is left to the analysis.
Result<std::vector<analysis::DuplicateMatch>> Atlas::find_duplicates(const analysis::StructureLimits& limits) {
  return analysis::find_duplicates(*this, limits);
}

// An absent limit or glob is forwarded as nullopt, not replaced by a default.
Result<std::vector<analysis::Span>> Atlas::grep_spans(std::string_view query, std::optional<uint64_t> limit,
                                                      std::optional<std::string_view> path_glob) {
  return analysis::grep_spans(*this, query, limit, path_glob);
}

Result<std::vector<analysis::Span>> Atlas::search_spans(std::string_view query, std::optional<uint64_t> limit) {
  return analysis::search_spans(*this, query, limit);
}

Result<std::string> Atlas::read_span(std::string_view file_path, uint64_t line_start, uint64_t line_end,
                                     std::optional<uint64_t> max_bytes) {
  // max_bytes is forwarded as given; the span bounds are not checked here.
  return analysis::read_span(*this, file_path, line_start, line_end, max_bytes);
}

// get_dependents and get_dependencies differ only in the analysis function they call.
Result<std::vector<std::string>> Atlas::get_dependents(std::string_view file_path) {
  return analysis::get_dependents(*this, file_path);
}

Result<std::vector<std::string>> Atlas::get_dependencies(std::string_view file_path) {
  return analysis::get_dependencies(*this, file_path);
}

Result<std::vector<analysis::ImportCycle>> Atlas::detect_cycles() { return analysis::detect_cycles(*this); }

Result<analysis::ImpactReport> Atlas::analyze_function_impact(std::string_view qualified_name) {
  return analysis::analyze_function_impact(*this, qualified_name);
}

Result<analysis::ImpactReport> Atlas::analyze_file_impact(std::string_view file_path) {
  return analysis::analyze_file_impact(*this, file_path);
}

Result<nlohmann::json> Atlas::fastapi_scaling_policy() {
  // The only method here that does not pass the Atlas: the policy is loaded from the project root,
  // and a load error returns at once as this call's error. Otherwise the loaded policy is turned
  // into JSON.
  return analysis::scaling_policy_json(NORVO_TRY(analysis::load_scaling_policy(root_)));
}

Result<nlohmann::json> Atlas::analyze_fastapi_scaling() { return analysis::analyze_fastapi_scaling(*this); }

Result<nlohmann::json> Atlas::analyze_fastapi_router_topology() {
  return analysis::analyze_fastapi_router_topology(*this);
}

Result<nlohmann::json> Atlas::fastapi_truth_capsule(const analysis::CapsuleRequest& request) {
  // The request is passed by reference along with this Atlas.
  return analysis::fastapi_truth_capsule(*this, request);
}

}  // namespace norvo::atlas
