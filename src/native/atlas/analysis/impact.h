// Impact analysis: the call graph of the index and the reports that predict
// what a change to a function or to a file affects (callers, importers,
// tests, API endpoints) with a risk level and a one-line summary.
//
// A call edge leads from its caller (module path plus scope) to the
// definition the scan resolved its callee to, or, where the callee was not
// resolved, to the text written at the call site. Nothing is written, and no
// operation here checks freshness or scans.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "atlas/analysis/import_graph.h"
#include "atlas/storage/repository.h"
#include "atlas/analysis/records.h"
#include "core/result.h"

namespace norvo::atlas {
class Atlas;
}

namespace norvo::atlas::analysis {

// Every stored call edge, with caller and callee maps: the callee of a row is
// its resolved callee when it has one, else its written text.
class CallGraph {
 public:
  // `rows` in their loaded order (caller, then line).
  static CallGraph build(std::vector<storage::CallEdge> rows);
  // Reads every row of `calls` (Database errors: prepare, query, read_row).
  static Result<CallGraph> load(storage::sqlite::Db& db);

  const std::vector<storage::CallEdge>& rows() const { return rows_; }
  // In: callers_of; Out: callees_of.
  const NameGraph& graph() const { return graph_; }

  // The nodes a function impact of `name` starts from: the node `name` itself
  // (a qualified name, or a written text no row resolved), and the resolved
  // callees of rows whose written text is `name`. Sorted, without repeats.
  std::vector<uint32_t> targets_of(std::string_view name) const;

  // Number of distinct callers of `name` (0 when it is never a callee).
  size_t direct_caller_count(std::string_view name) const;

  // Distinct names calling `name` within `max_depth` steps, nearest first;
  // counting stops at `stop_after`.
  size_t transitive_caller_count(std::string_view name, uint32_t max_depth, size_t stop_after) const;

  // The file of `name`: the caller_file of the first row (in loaded order)
  // whose caller is `name`, else of the first row whose callee is `name`;
  // absent when no row mentions it.
  const std::string* first_file_of(std::string_view name) const;

 private:
  std::vector<storage::CallEdge> rows_;
  NameGraph graph_;
  std::vector<uint32_t> first_row_;  // per name id: index of the first row mentioning it
  // written callee text -> resolved callee ids, for texts some row resolved
  std::unordered_map<std::string, std::vector<uint32_t>> resolved_from_text_;
};

// A path is a test file when it contains "test_" or "_test.py" anywhere.
bool is_test_file(std::string_view path);

// Pure report builders over loaded data. Items taken from one set come in name
// order; transitive items in walk order. `test_files` counts distinct files.
ImpactReport function_impact(std::string_view target, const CallGraph& calls,
                             const std::vector<Artifact>& artifacts);
ImpactReport file_impact(std::string_view target, const ImportGraph& imports);

// Atlas operations: take the loaded call graph and artifacts (functions) or
// import graph (files), then build the report. Run in the "analyze_function_impact" and
// "analyze_file_impact" spans. A load failure is returned; no partial report.
Result<ImpactReport> analyze_function_impact(Atlas& atlas, std::string_view qualified_name);
Result<ImpactReport> analyze_file_impact(Atlas& atlas, std::string_view file_path);

}  // namespace norvo::atlas::analysis
