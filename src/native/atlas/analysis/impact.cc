// Call graph, function and file impact reports, risk and summary.
#include "atlas/analysis/impact.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "atlas/analysis/loaded_graphs.h"
#include "atlas/atlas.h"
#include "core/interrupt.h"
#include "core/logging.h"

namespace norvo::atlas::analysis {

namespace {

// Sentinel meaning "no row found yet" in the per-name row tables below.
constexpr uint32_t kNoRow = std::numeric_limits<uint32_t>::max();

// Any endpoint makes the change Critical whatever the counts; otherwise the larger of the two
// counts sets the level. For example, 3 callers gives Medium, 2 gives Low, and 10 callers or 10
// importers gives High.
RiskLevel risk_of(uint64_t callers, uint64_t importers, uint64_t api_endpoints) {
  if (api_endpoints > 0) return RiskLevel::Critical;
  if (callers >= 10 || importers >= 10) return RiskLevel::High;
  if (callers > 2 || importers > 2) return RiskLevel::Medium;
  if (callers > 0 || importers > 0) return RiskLevel::Low;
  return RiskLevel::None;
}

struct Part {
  uint64_t count;
  const char* what;
};

// Joins only the nonzero parts, separated by ", ". For example, 2 direct callers, 0 transitive and
// 1 test file give "Change to 'x' affects: 2 direct caller(s), 1 test file(s) [Risk: low]". When
// every count is zero the text says there is no detected impact instead.
std::string summary_of(std::string_view target, RiskLevel risk, std::initializer_list<Part> parts) {
  std::string joined;
  for (const auto& p : parts) {
    if (p.count == 0) continue;
    if (!joined.empty()) joined += ", ";
    joined += fmt::format("{} {}", p.count, p.what);
  }
  if (joined.empty()) return fmt::format("Change to '{}' has no detected impact ({})", target, risk_level_text(risk));
  return fmt::format("Change to '{}' affects: {} [Risk: {}]", target, joined, risk_level_text(risk));
}

}  // namespace

// ---- call graph ------------------------------------------------------------------

CallGraph CallGraph::build(std::vector<storage::CallEdge> rows) {
  // Each row becomes one edge from the caller to its resolved callee, or to the callee text when
  // the row has no resolution. The loops below take ids[i] as the caller and callee ids of row i,
  // so pairs must stay in row order.
  CallGraph g;
  g.rows_ = std::move(rows);
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  pairs.reserve(g.rows_.size());
  for (const auto& r : g.rows_)
    pairs.emplace_back(r.caller_qualified_name, r.resolved_callee ? *r.resolved_callee : r.callee_qualified_name);
  std::vector<std::pair<uint32_t, uint32_t>> ids;
  g.graph_ = NameGraph::build(pairs, &ids);
  // Records, for each raw callee text, the distinct ids it was resolved to. A lookup by the
  // unresolved spelling can then reach those nodes too. Rows with no resolution, or whose
  // resolution equals the text, add nothing.
  for (uint32_t i = 0; i < g.rows_.size(); ++i) {
    const auto& r = g.rows_[i];
    if (!r.resolved_callee || *r.resolved_callee == r.callee_qualified_name) continue;
    auto& targets = g.resolved_from_text_[r.callee_qualified_name];
    if (std::find(targets.begin(), targets.end(), ids[i].second) == targets.end()) targets.push_back(ids[i].second);
  }
  // A row where the name is the caller says where that code lives; a row where
  // it is only called says where its caller lives, so it counts only for
  // names that never call anything.
  g.first_row_.assign(g.graph_.size(), kNoRow);
  // Only used as a fallback for names that never appear as a caller.
  std::vector<uint32_t> first_as_callee(g.graph_.size(), kNoRow);
  for (uint32_t i = 0; i < g.rows_.size(); ++i) {
    auto [caller, callee] = ids[i];
    if (g.first_row_[caller] == kNoRow) g.first_row_[caller] = i;
    if (first_as_callee[callee] == kNoRow) first_as_callee[callee] = i;
  }
  for (size_t id = 0; id < g.first_row_.size(); ++id) {
    if (g.first_row_[id] == kNoRow) g.first_row_[id] = first_as_callee[id];
  }
  return g;
}

// An error from reading the call rows is returned unchanged.
Result<CallGraph> CallGraph::load(storage::sqlite::Db& db) {
  auto rows = NORVO_TRY(storage::all_calls(db));
  return build(std::move(rows));
}

// Gathers the node with exactly this name plus every node that some row resolved this text to,
// then sorts and dedups them. For example, if "helper" is node 4 and was resolved to nodes 7 and
// 4, the result is {4, 7}.
std::vector<uint32_t> CallGraph::targets_of(std::string_view name) const {
  std::vector<uint32_t> out;
  if (auto id = graph_.id(name)) out.push_back(*id);
  if (auto it = resolved_from_text_.find(std::string(name)); it != resolved_from_text_.end())
    out.insert(out.end(), it->second.begin(), it->second.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Looks only at the exact name, not at resolved_from_text_. An unknown name counts 0.
size_t CallGraph::direct_caller_count(std::string_view name) const {
  auto id = graph_.id(name);
  return id ? graph_.neighbours(*id, NameGraph::Direction::In).size() : 0;
}

// The walk is bounded by max_depth and by stop_after. An unknown name counts 0.
size_t CallGraph::transitive_caller_count(std::string_view name, uint32_t max_depth, size_t stop_after) const {
  auto id = graph_.id(name);
  return id ? graph_.walk(*id, NameGraph::Direction::In, max_depth, stop_after).size() : 0;
}

// The returned pointer points into rows_, so it stays valid only as long as this graph does. It is
// null when the name is unknown or has no row.
const std::string* CallGraph::first_file_of(std::string_view name) const {
  auto id = graph_.id(name);
  if (!id || first_row_[*id] == kNoRow) return nullptr;
  return &rows_[first_row_[*id]].caller_file;
}

// ---- texts -----------------------------------------------------------------------

std::string_view impact_type_text(ImpactType t) {
  switch (t) {
    case ImpactType::DirectCaller: return "direct_caller";
    case ImpactType::TransitiveCaller: return "transitive_caller";
    case ImpactType::DirectImporter: return "direct_importer";
    case ImpactType::TransitiveImporter: return "transitive_importer";
    case ImpactType::TestCoverage: return "test_coverage";
    case ImpactType::ApiExposure: return "api_exposure";
  }
  // Reached only for a value outside the enumerators.
  return "direct_caller";
}

std::string_view risk_level_text(RiskLevel r) {
  switch (r) {
    case RiskLevel::None: return "none";
    case RiskLevel::Low: return "low";
    case RiskLevel::Medium: return "medium";
    case RiskLevel::High: return "high";
    case RiskLevel::Critical: return "critical";
  }
  // Reached only for a value outside the enumerators.
  return "none";
}

// This is a plain substring test anywhere in the path, so directory names count too. For example,
// "src/test_utils/a.py" is treated as a test file.
bool is_test_file(std::string_view path) {
  return path.find("test_") != std::string_view::npos || path.find("_test.py") != std::string_view::npos;
}

// ---- reports ---------------------------------------------------------------------

namespace {

// A caller's file: the call rows first, then the artifacts (only reached for
// names no row mentions, which no caller produced by the walks can be).
struct CallerFiles {
  const CallGraph& calls;
  const std::vector<Artifact>& artifacts;
  uint64_t& steps;  // interrupt polling, shared with the caller's loops

  // Returns an empty path when no row and no artifact names the caller, or when an interrupt poll
  // stops the artifact scan.
  std::string operator()(const std::string& name) const {
    if (const std::string* f = calls.first_file_of(name)) return *f;
    for (const auto& a : artifacts) {
      if (interrupt_polled(steps, 4096)) return {};
      if (a.qualified_name == name) return a.file_path;
    }
    return {};
  }
};

// Adds the direct callers of `starts`, then the callers the reverse walk
// reaches beyond them; returns which names the walk reached.
std::vector<bool> add_callers(ImpactReport& r, const NameGraph& g, const std::vector<uint32_t>& starts,
                              const CallerFiles& file_of) {
  // Merges the direct callers of every start and dedups them, so a caller of two starts is listed
  // once. Direct callers get depth 1; every other caller the walk reaches gets depth 2, whatever
  // its real distance.
  std::vector<uint32_t> direct;
  for (uint32_t t : starts) {
    auto in = g.neighbours(t, NameGraph::Direction::In);
    direct.insert(direct.end(), in.begin(), in.end());
  }
  std::sort(direct.begin(), direct.end());
  direct.erase(std::unique(direct.begin(), direct.end()), direct.end());
  std::vector<bool> is_direct(g.size(), false);
  for (uint32_t c : direct) {
    is_direct[c] = true;
    r.affected_items.push_back({g.name(c), file_of(g.name(c)), 1, ImpactType::DirectCaller, std::nullopt});
    ++r.direct_callers;
  }
  // Names already listed as direct are skipped here so each caller appears once. in_walk still
  // marks them, because endpoint exposure needs every name the walk reached.
  auto reached = g.walk(starts, NameGraph::Direction::In, kMaxWalkDepth);
  std::vector<bool> in_walk(g.size(), false);
  for (uint32_t c : reached) {
    in_walk[c] = true;
    if (is_direct[c]) continue;
    r.affected_items.push_back({g.name(c), file_of(g.name(c)), 2, ImpactType::TransitiveCaller, std::nullopt});
    ++r.transitive_callers;
  }
  return in_walk;
}

// An endpoint exposes the target when the target lies within 10 call steps
// below it, i.e. exactly when the endpoint is among the target's callers
// reached within 10 steps: one reverse walk answers for every endpoint.
void add_exposing_endpoints(ImpactReport& r, const NameGraph& g, const std::vector<bool>& in_walk,
                            const std::vector<Artifact>& artifacts, uint64_t& steps) {
  // An interrupt breaks out early, which leaves api_endpoints counting only the endpoints seen so
  // far. An endpoint missing from the graph cannot expose anything and is skipped.
  for (const auto& a : artifacts) {
    if (interrupt_polled(steps, 4096)) break;
    if (a.kind != ArtifactKind::Endpoint) continue;
    auto e = g.id(a.qualified_name);
    if (!e || !in_walk[*e]) continue;
    r.affected_items.push_back({a.qualified_name, a.file_path, 0, ImpactType::ApiExposure, std::nullopt});
    ++r.api_endpoints;
  }
}

}  // namespace

// When the name matches no node, only the target is filled in, so the risk is None and the summary
// reports no detected impact.
ImpactReport function_impact(std::string_view target, const CallGraph& calls, const std::vector<Artifact>& artifacts) {
  ImpactReport r;
  r.target = std::string(target);
  const NameGraph& g = calls.graph();
  uint64_t steps = 0;
  const std::vector<uint32_t> starts = calls.targets_of(target);
  if (!starts.empty()) {
    std::vector<bool> in_walk = add_callers(r, g, starts, CallerFiles{calls, artifacts, steps});
    // Counts distinct test paths among the caller items only, before endpoint items are added, so
    // endpoint files never count here. The views stay valid because affected_items is not changed
    // until after the count is taken.
    std::unordered_set<std::string_view> test_files;
    for (const auto& item : r.affected_items) {
      if (is_test_file(item.file_path)) test_files.insert(item.file_path);
    }
    r.test_files = test_files.size();
    add_exposing_endpoints(r, g, in_walk, artifacts, steps);
  }

  // Callers are passed in the importer-free slot, so only the caller thresholds and the endpoint
  // count decide the level.
  r.risk_level = risk_of(r.direct_callers + r.transitive_callers, 0, r.api_endpoints);
  r.summary = summary_of(target, r.risk_level,
                         {{r.direct_callers, "direct caller(s)"},
                          {r.transitive_callers, "transitive caller(s)"},
                          {r.test_files, "test file(s)"},
                          {r.api_endpoints, "API endpoint(s)"}});
  return r;
}

// Every item uses the path as both its name and its file. Direct importers get depth 1; other
// dependents get depth 2. For example, 3 direct and 8 transitive importers sum to 11, giving High.
ImpactReport file_impact(std::string_view target, const ImportGraph& imports) {
  ImpactReport r;
  r.target = std::string(target);
  auto direct = imports.direct_importers(target);
  std::unordered_set<std::string> test_files;
  for (auto& path : direct) {
    if (is_test_file(path)) test_files.insert(path);
    r.affected_items.push_back({path, path, 1, ImpactType::DirectImporter, std::nullopt});
    ++r.direct_importers;
  }
  // The views point into `direct`, which outlives both loops. Dependents already listed as direct
  // are skipped, so each path appears once.
  std::unordered_set<std::string_view> is_direct(direct.begin(), direct.end());
  for (auto& path : imports.dependents(target)) {
    if (is_direct.contains(path)) continue;
    if (is_test_file(path)) test_files.insert(path);
    r.affected_items.push_back({path, path, 2, ImpactType::TransitiveImporter, std::nullopt});
    ++r.transitive_importers;
  }
  // Test files are collected as distinct paths across both direct and transitive importers.
  r.test_files = test_files.size();
  r.risk_level = risk_of(0, r.direct_importers + r.transitive_importers, 0);
  r.summary = summary_of(target, r.risk_level,
                         {{r.direct_importers, "direct importer(s)"},
                          {r.transitive_importers, "transitive importer(s)"},
                          {r.test_files, "test file(s)"}});
  return r;
}

// ---- Atlas operations ------------------------------------------------------------

Result<ImpactReport> analyze_function_impact(Atlas& atlas, std::string_view qualified_name) {
  log::Span span("analyze_function_impact", {{"qualified_name", qualified_name}});
  // A failure to load either the call graph or the artifacts ends the call with that error.
  auto calls = NORVO_TRY(loaded_call_graph(atlas));
  auto artifacts = NORVO_TRY(loaded_artifacts(atlas));
  return function_impact(qualified_name, *calls, *artifacts);
}

Result<ImpactReport> analyze_file_impact(Atlas& atlas, std::string_view file_path) {
  log::Span span("analyze_file_impact", {{"file_path", file_path}});
  // A failure to load the import graph is returned unchanged.
  auto imports = NORVO_TRY(loaded_import_graph(atlas));
  return file_impact(file_path, *imports);
}

}  // namespace norvo::atlas::analysis
