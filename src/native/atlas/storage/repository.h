// The index repository: the only code that runs SQL against an opened index.
// Artifacts, import and call edges, scan runs, metadata and patterns are
// written and read here, every value bound as a numbered parameter.
//
// Every failure is an AtlasError of kind Database whose `operation` names the
// failing step (upsert_artifact, insert_import, commit, prepare, query, ...)
// and whose message is SQLite's text. Nothing is retried. Stored data that
// does not decode (unknown kinds or edge types, non-JSON list columns) is not
// a failure: it reads back as the documented default.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "atlas/artifact.h"
#include "atlas/edges.h"
#include "atlas/storage/sqlite.h"
#include "core/result.h"

namespace norvo::atlas::storage {

using atlas::Artifact;
using atlas::ArtifactKind;

// ---- edge rows -------------------------------------------------------------

using atlas::CallEdge;
using atlas::CallType;
using atlas::ImportEdge;
using atlas::ImportScope;
using atlas::ImportType;
using atlas::import_scope_from_text;
using atlas::import_scope_text;
using atlas::call_type_from_text;
using atlas::call_type_text;
using atlas::import_type_from_text;
using atlas::import_type_text;

// One row of `patterns`. The pattern type is kept as its stored text; the
// pattern detector owns the mapping to its enumeration.
struct PatternRow {
  std::string pattern_type;
  std::string name;
  std::string file_path;
  double confidence = 0.0;
  std::vector<std::string> artifacts;   // qualified names
  std::vector<std::string> indicators;
  std::optional<std::string> explanation;

  bool operator==(const PatternRow&) const = default;
};

// ---- artifacts ---------------------------------------------------------------

// Inserts or replaces the row of `a.qualified_name` (operation
// upsert_artifact); an existing row keeps its id and created_at. Writes the
// text_blob and updated_at. Runs inside the caller's transaction, if any.
[[nodiscard]] Status upsert_artifact(sqlite::Db& db, const Artifact& a);

// Upserts every artifact in order inside one transaction (begin: transaction,
// end: commit); either all are written or none. Logs DEBUG "Stored artifacts".
[[nodiscard]] Status store_artifacts(sqlite::Db& db, std::span<const Artifact> artifacts);

// Number of rows in `artifacts` (operation count).
[[nodiscard]] Result<uint64_t> count(sqlite::Db& db);

// Rows whose symbol name, qualified name, module path or file path contain
// `query` (SQLite LIKE: ASCII case-insensitive, % and _ are wildcards), best
// first: exact symbol name, exact qualified name, symbol-name prefix,
// qualified-name prefix, the rest; ties by symbol name. At most `limit` rows.
// Logs DEBUG "Search results".
[[nodiscard]] Result<std::vector<Artifact>> search(sqlite::Db& db, std::string_view query, uint64_t limit);

// Every row, ordered by file_path, then line_start.
[[nodiscard]] Result<std::vector<Artifact>> all_artifacts(sqlite::Db& db);

// What project-wide resolution reads of each artifact.
struct DefinitionRow {
  std::string qualified_name, module_path, file_path;
  ArtifactKind kind = ArtifactKind::Function;
  uint64_t line_start = 0, line_end = 0;
};

// Those columns of every artifact (operation query), in no particular order,
// handed to `each` one row at a time.
[[nodiscard]] Status each_definition_row(sqlite::Db& db, const std::function<void(DefinitionRow&)>& each);

// Rows whose feature or kind text equals `feature`, ordered by file_path,
// then line_start.
[[nodiscard]] Result<std::vector<Artifact>> artifacts_by_feature(sqlite::Db& db, std::string_view feature);

// ---- edges -------------------------------------------------------------------

// Insert-or-replace every edge inside one transaction (begin: transaction,
// each row: insert_import, end: commit); a failure rolls the whole batch back.
// Logs DEBUG "Stored imports".
[[nodiscard]] Status insert_imports(sqlite::Db& db, std::span<const ImportEdge> edges);

// As insert_imports for `calls` (each row: insert_call_edge). Logs DEBUG
// "Stored call edges".
[[nodiscard]] Status insert_calls(sqlite::Db& db, std::span<const CallEdge> edges);

// Up to `limit` distinct callers of the definition `callee` (a qualified
// name): calls resolved to it, and unresolved calls whose written text is
// exactly `callee` (operation query), in no particular order; reads only the
// rows of that callee (by its indexes).
[[nodiscard]] Result<std::vector<std::string>> callers_of(sqlite::Db& db, std::string_view callee, uint64_t limit);

// Every import edge, ordered by source_file, then line_number.
[[nodiscard]] Result<std::vector<ImportEdge>> all_imports(sqlite::Db& db);

// As all_imports, handed to `each` one row at a time.
[[nodiscard]] Status each_import(sqlite::Db& db, const std::function<void(ImportEdge&)>& each);

// Every call edge, ordered by caller_qualified_name, then line_number.
[[nodiscard]] Result<std::vector<CallEdge>> all_calls(sqlite::Db& db);

// A call row with its id, for a pass over the table in slices.
struct IdentifiedCall {
  int64_t id = 0;
  CallEdge edge;
};

// Up to `limit` call rows with an id above `after`, in id order: a project-wide
// pass reads the table one slice at a time instead of holding every row.
[[nodiscard]] Result<std::vector<IdentifiedCall>> calls_after(sqlite::Db& db, int64_t after, size_t limit);

// The call rows of these ids that exist, in the order given.
[[nodiscard]] Result<std::vector<IdentifiedCall>> calls_by_id(sqlite::Db& db, std::span<const int64_t> ids);

// ---- per-file state -------------------------------------------------------------

// One row of `files`: what the last scan saw of an admitted file. Every other
// row of the index that came from the file carries its path, so a file is
// replaced or forgotten with one delete per table.
struct FileRecord {
  std::string path;  // relative to the root, as text; the key
  std::string hash;  // SHA-256 hex of the content; empty when it could not be read
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;  // -1: seen too close to a change to vouch for it (tree_state.h)
  int64_t size = 0;
  bool parsed = true;  // parse_status "success", else "failed"
  std::optional<std::string> error;
  uint64_t line_count = 0;
  uint64_t artifact_count = 0;
  // The file's FastAPI facts document (project/fastapi_facts_store.h);
  // written, never read back by file_records.
  std::optional<std::string> fastapi_facts;
};

// (path, document) of every file that holds FastAPI facts (operation query).
[[nodiscard]] Result<std::vector<std::pair<std::string, std::string>>> fastapi_fact_documents(sqlite::Db& db);

// Whether some file's stored FastAPI facts hold a route (operation query):
// a look at the compact text written, without reading every document out.
[[nodiscard]] Result<bool> any_route_facts(sqlite::Db& db);

// Every row of `files`, by path (operation query).
[[nodiscard]] Result<std::unordered_map<std::string, FileRecord>> file_records(sqlite::Db& db);

// One row of `body_prints`: the body fingerprint of a function or method.
struct BodyPrintRow {
  std::string qualified_name;
  std::string file_path;
  uint64_t line_start = 0, line_end = 0;  // the definition's
  atlas::parser::BodyPrint print;
};

// Writes the facts of one file, replacing what the index held for it, inside
// the caller's transaction: its artifacts are upserted (a surviving
// definition keeps its id and created_at), its artifacts that are no longer
// defined, and all its import, call and pattern rows, are deleted, the new
// edges inserted and its `files` row written. Statements are prepared once.
class FileFactsWriter {
 public:
  [[nodiscard]] static Result<FileFactsWriter> prepare(sqlite::Db& db);

  // `call_ids`, when given, receives the row id of each call, in order.
  [[nodiscard]] Status replace(const FileRecord& file, std::span<const Artifact> artifacts,
                               std::span<const ImportEdge> imports, std::span<const CallEdge> calls,
                               std::vector<int64_t>* call_ids = nullptr);
  // Replaces the file's body fingerprints (after replace(), same transaction).
  [[nodiscard]] Status replace_prints(std::string_view path, std::span<const BodyPrintRow> prints);
  // Only the `files` row: the content did not change, its metadata did.
  [[nodiscard]] Status refresh(const FileRecord& file);
  // Every row of the file, in every table.
  [[nodiscard]] Status forget(std::string_view path);

 private:
  FileFactsWriter() = default;
  sqlite::Stmt file_names_, upsert_, drop_artifact_, drop_imports_, drop_calls_, drop_patterns_, insert_import_,
      insert_call_, write_file_, refresh_file_, drop_file_, drop_file_artifacts_, drop_prints_, insert_print_;
};

// Deletes the artifact, import, call and pattern rows whose file has no row in
// `files` (rows of an index written before files were tracked).
[[nodiscard]] Status forget_untracked_rows(sqlite::Db& db);

// Whether any of those tables holds a row (operation query).
[[nodiscard]] Result<bool> any_file_rows(sqlite::Db& db);

// The artifacts whose signature may group them as similar: the signature is
// the annotated one stored with the body where the source annotates it, else
// the stored one, and holds at least two ':'. Only the name, kind, file,
// lines and signature are read. Ordered by file_path, line_start, then id.
[[nodiscard]] Result<std::vector<Artifact>> annotated_signatures(sqlite::Db& db);

// Every body fingerprint, ordered by file_path, then line_start, then
// qualified_name. A row whose statements do not decode has none.
[[nodiscard]] Result<std::vector<BodyPrintRow>> all_body_prints(sqlite::Db& db);

// ---- project-wide links ------------------------------------------------------------

// True when some artifact has direct or security dependencies, the only
// rows whose chains and authentication tags depend on other files.
[[nodiscard]] Result<bool> any_dependencies(sqlite::Db& db);

// Callers of HTTPException (callee "HTTPException" or "*.HTTPException").
[[nodiscard]] Result<std::unordered_set<std::string>> http_exception_callers(sqlite::Db& db);

// Writes tags, dependency_chain and text_blob of each artifact (by qualified
// name), in the caller's transaction.
[[nodiscard]] Status update_links(sqlite::Db& db, std::span<const Artifact> artifacts);

// A stored import row whose target file moves to `target`.
struct ImportTargetChange {
  ImportEdge stored;
  std::string target;
};

// Writes each change to its stored row.
[[nodiscard]] Status update_import_targets(sqlite::Db& db, std::span<const ImportTargetChange> changes);

// Writes `resolved` as the resolved callee of each call row whose stored one
// (in `stored`, as calls_after returned them) differs. Returns the number of
// rows written.
[[nodiscard]] Result<uint64_t> update_resolved_callees(sqlite::Db& db, std::span<const IdentifiedCall> stored,
                                                       std::span<const std::optional<std::string>> resolved);

// ---- scan runs and metadata ----------------------------------------------------

// Records a completed scan (operation record_scan_run); started_at is
// completed_at minus the whole seconds of `duration_ms`. Returns the row id and
// logs DEBUG "Recorded scan run".
[[nodiscard]] Result<int64_t> record_scan_run(sqlite::Db& db, uint64_t artifacts_found, uint64_t files_scanned,
                                              uint64_t files_failed, uint64_t duration_ms,
                                              const std::optional<std::string>& git_commit,
                                              const std::optional<std::string>& git_branch);

// Unix seconds of the most recent completed scan run (operation last_scan);
// absent when there is none or its time does not parse.
[[nodiscard]] Result<std::optional<int64_t>> last_scan(sqlite::Db& db);

// The value of `key` (operation get_metadata); absent when there is no row.
[[nodiscard]] Result<std::optional<std::string>> get_metadata(sqlite::Db& db, std::string_view key);

// Inserts or replaces `key` (operation set_metadata).
[[nodiscard]] Status set_metadata(sqlite::Db& db, std::string_view key, std::string_view value);

// ---- patterns ------------------------------------------------------------------

// Replaces the whole `patterns` table with `patterns`, in order, inside one
// transaction (transaction, clear_patterns, insert_pattern, commit). Logs
// DEBUG "Stored patterns".
[[nodiscard]] Status store_patterns(sqlite::Db& db, std::span<const PatternRow> patterns);

// Every stored pattern, ordered by confidence descending, then name.
[[nodiscard]] Result<std::vector<PatternRow>> all_patterns(sqlite::Db& db);

}  // namespace norvo::atlas::storage
