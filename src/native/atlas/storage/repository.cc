// Repository statements. Reads map columns by position; the artifact column
// list below is shared by every artifact read.
#include "atlas/storage/repository.h"

#include <sqlite3.h>

#include <array>
#include <charconv>
#include <limits>

#include "core/logging.h"

namespace norvo::atlas::storage {

namespace {

// Logging target passed as the first argument of every NLOG_* call in this file, so all repository
// log lines share one tag.
constexpr const char* kTarget = "norvo_atlas::storage::repository";

// Every artifact read appends its own WHERE/ORDER/LIMIT to this text; read_artifact relies on this
// exact column order (0 = symbol_name through 21 = pydantic_validators_summary), so adding or
// moving a column means updating read_artifact indices too. text_blob is written but deliberately
// not selected.
constexpr const char* kArtifactColumns =
    "SELECT symbol_name, qualified_name, kind, file_path, module_path, signature, docstring, feature, tags, hash, "
    "line_start, line_end, http_method, route_path, router_prefix, direct_dependencies, dependency_chain, "
    "security_dependencies, request_models, response_models, pydantic_fields_summary, "
    "pydantic_validators_summary FROM artifacts";

// qualified_name is the conflict key: writing an artifact whose qualified name already exists
// overwrites every other column, including file_path, instead of adding a second row. Placeholders
// ?1..?23 match the bind order in bind_and_run_upsert; updated_at is refreshed on both insert and
// update.
constexpr const char* kUpsertArtifact = R"sql(
INSERT INTO artifacts (
    symbol_name, qualified_name, kind, file_path, module_path, signature, docstring, feature, tags, text_blob,
    hash, http_method, route_path, router_prefix, direct_dependencies, dependency_chain, security_dependencies,
    request_models, response_models, pydantic_fields_summary, pydantic_validators_summary, line_start, line_end,
    updated_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23,
        CURRENT_TIMESTAMP)
ON CONFLICT(qualified_name) DO UPDATE SET
    symbol_name = excluded.symbol_name,
    kind = excluded.kind,
    file_path = excluded.file_path,
    module_path = excluded.module_path,
    signature = excluded.signature,
    docstring = excluded.docstring,
    feature = excluded.feature,
    tags = excluded.tags,
    text_blob = excluded.text_blob,
    hash = excluded.hash,
    http_method = excluded.http_method,
    route_path = excluded.route_path,
    router_prefix = excluded.router_prefix,
    direct_dependencies = excluded.direct_dependencies,
    dependency_chain = excluded.dependency_chain,
    security_dependencies = excluded.security_dependencies,
    request_models = excluded.request_models,
    response_models = excluded.response_models,
    pydantic_fields_summary = excluded.pydantic_fields_summary,
    pydantic_validators_summary = excluded.pydantic_validators_summary,
    line_start = excluded.line_start,
    line_end = excluded.line_end,
    updated_at = CURRENT_TIMESTAMP
)sql";

// Column reads of one result row. A value of the wrong type marks the row bad
// (its row is skipped by collect); decoding problems of list columns never do.
class Row {
 public:
  // Holds a reference to the statement, so a Row is only valid while the statement stays on the
  // current row; visit builds a fresh one for each step.
  explicit Row(const sqlite::Stmt& s) : s_(s) {}

  // A NULL in a required text column marks the row bad but still returns the column text, so
  // read_artifact can keep filling fields; visit then discards the whole value.
  std::string text(int col) {
    if (s_.is_null(col)) bad(col);
    return s_.column_text(col);
  }
  // Optional columns never mark the row bad; NULL maps to an empty optional.
  std::optional<std::string> opt_text(int col) const { return s_.column_opt_text(col); }
  // NULL decodes to an empty list, and whatever decode_list does with malformed text never reaches
  // error_, matching the class comment.
  std::vector<std::string> list(int col) const {
    return s_.is_null(col) ? std::vector<std::string>{} : atlas::decode_list(s_.column_text(col));
  }
  // Only SQLite's INTEGER storage class passes; a REAL or TEXT value such as '12' marks the row
  // bad even though column_int could convert it.
  int64_t integer(int col) {
    if (type(col) != SQLITE_INTEGER) bad(col);
    return s_.column_int(col);
  }
  // Negative values are rejected rather than wrapped, so -1 in line_start marks the row bad
  // instead of becoming 18446744073709551615.
  uint64_t unsigned_integer(int col) {
    int64_t v = integer(col);
    if (v < 0) bad(col);
    return static_cast<uint64_t>(v);
  }
  // An INTEGER value is also accepted here, so a confidence stored as 1 reads as 1.0.
  double real(int col) {
    int t = type(col);
    if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) bad(col);
    return s_.column_double(col);
  }

  // Empty when every read succeeded.
  const std::string& error() const { return error_; }

 private:
  // Uses the raw handle because the storage class is needed, not a converted value.
  int type(int col) const { return sqlite3_column_type(s_.raw(), col); }
  // Only the first bad column is recorded; later ones return early. E.g. a NULL kind at index 2
  // gives "Invalid column type at index 2, name: kind", and a later bad line_start does not
  // replace it.
  void bad(int col) {
    if (!error_.empty()) return;
    const char* name = sqlite3_column_name(s_.raw(), col);
    error_ = "Invalid column type at index " + std::to_string(col) + ", name: " + (name ? name : "?");
  }

  const sqlite::Stmt& s_;
  // Empty means the row decoded cleanly; visit checks this after each read.
  std::string error_;
};

// Index i here is the i-th name in kArtifactColumns; the select and this function must change
// together.
Artifact read_artifact(Row& r) {
  Artifact a;
  a.symbol_name = r.text(0);
  a.qualified_name = r.text(1);
  a.kind = atlas::kind_from_text(r.text(2));
  a.file_path = r.text(3);
  a.module_path = r.text(4);
  a.signature = r.opt_text(5);
  a.docstring = r.opt_text(6);
  a.feature = r.opt_text(7);
  a.tags = r.list(8);
  a.hash = r.opt_text(9);
  a.line_start = r.unsigned_integer(10);
  a.line_end = r.unsigned_integer(11);
  a.http_method = r.opt_text(12);
  a.route_path = r.opt_text(13);
  a.router_prefix = r.opt_text(14);
  a.direct_dependencies = r.list(15);
  a.dependency_chain = r.list(16);
  a.security_dependencies = r.list(17);
  a.request_models = r.list(18);
  a.response_models = r.list(19);
  a.pydantic_fields_summary = r.opt_text(20);
  a.pydantic_validators_summary = r.opt_text(21);
  return a;
}

// Steps `stmt` to the end, reading each row with `read` (operation query for
// stepping). A row holding a value of the wrong type is skipped with a
// warning: the file may come from someone else, and one such row must not
// make every later read fail.
template <class Read, class Each>
Status visit(sqlite::Stmt& stmt, Read read, Each each) {
  // NORVO_TRY propagates a step failure out of visit immediately, so rows already passed to `each`
  // stay delivered while later rows are never read; a false step result ends the loop normally.
  while (NORVO_TRY(stmt.step("query"))) {
    Row row(stmt);
    // The value is built fully before the error check, so `read` must tolerate bad columns without
    // throwing or crashing.
    auto value = read(row);
    if (!row.error().empty()) {
      NLOG_WARN(kTarget, "Skipping index row of unexpected type", {"error", row.error()});
      continue;
    }
    // `each` receives an lvalue, which lets collect move the value out without a copy.
    each(value);
  }
  return {};
}

// Gathers every readable row in result order, dropping rows visit skips; an empty result set
// yields an empty vector, not an error.
template <class T, class Read>
Result<std::vector<T>> collect(sqlite::Stmt& stmt, Read read) {
  std::vector<T> out;
  NORVO_TRY(visit(stmt, read, [&](T& value) { out.push_back(std::move(value)); }));
  return out;
}

// Shared by every query built from kArtifactColumns.
Result<std::vector<Artifact>> read_artifacts(sqlite::Stmt& stmt) { return collect<Artifact>(stmt, read_artifact); }

// SQLite integers are signed 64-bit, so larger unsigned values saturate instead of wrapping: 2^63
// becomes 9223372036854775807 rather than a negative number. Limits and counts passed through here
// therefore never turn into a negative LIMIT.
int64_t clamp_to_i64(uint64_t v) {
  return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                         : static_cast<int64_t>(v);
}

}  // namespace

// ---- artifacts ---------------------------------------------------------------

namespace {
// The statement must be freshly prepared or reset by the caller; this function only binds and runs
// once. Lists are stored as encode_list text and text_blob is derived from the whole artifact at
// write time.
Status bind_and_run_upsert(sqlite::Stmt& stmt, const Artifact& a) {
  stmt.bind(1, a.symbol_name)
      .bind(2, a.qualified_name)
      .bind(3, atlas::kind_text(a.kind))
      .bind(4, a.file_path)
      .bind(5, a.module_path)
      .bind(6, a.signature)
      .bind(7, a.docstring)
      .bind(8, a.feature)
      .bind(9, atlas::encode_list(a.tags))
      .bind(10, atlas::text_blob(a))
      .bind(11, a.hash)
      .bind(12, a.http_method)
      .bind(13, a.route_path)
      .bind(14, a.router_prefix)
      .bind(15, atlas::encode_list(a.direct_dependencies))
      .bind(16, atlas::encode_list(a.dependency_chain))
      .bind(17, atlas::encode_list(a.security_dependencies))
      .bind(18, atlas::encode_list(a.request_models))
      .bind(19, atlas::encode_list(a.response_models))
      .bind(20, a.pydantic_fields_summary)
      .bind(21, a.pydantic_validators_summary)
      .bind(22, clamp_to_i64(a.line_start))
      .bind(23, clamp_to_i64(a.line_end));
  return stmt.run("upsert_artifact");
}
}  // namespace

// Prepares a new statement per call; for many artifacts store_artifacts reuses one inside a
// transaction.
Status upsert_artifact(sqlite::Db& db, const Artifact& a) {
  auto stmt = NORVO_TRY(db.prepare(kUpsertArtifact, "upsert_artifact"));
  return bind_and_run_upsert(stmt, a);
}

// All upserts run in one transaction; if any fails, the function returns before commit, so the
// batch is not committed.
Status store_artifacts(sqlite::Db& db, std::span<const Artifact> artifacts) {
  auto tx = NORVO_TRY(sqlite::Transaction::begin(db));
  // One statement reused for the whole batch: preparing tens of thousands of
  // copies of the same SQL was a visible share of a scan.
  auto stmt = NORVO_TRY(db.prepare(kUpsertArtifact, "upsert_artifact"));
  for (const auto& a : artifacts) {
    NORVO_TRY(bind_and_run_upsert(stmt, a));
    // Reset after each run so the next iteration's binds land on a statement that is ready to step
    // again.
    stmt.reset();
  }
  NORVO_TRY(tx.commit());
  NLOG_DEBUG(kTarget, "Stored artifacts", {"count", static_cast<uint64_t>(artifacts.size())});
  return {};
}

// COUNT(*) always yields one row; the zero branch only covers a step that returns no row.
Result<uint64_t> count(sqlite::Db& db) {
  auto stmt = NORVO_TRY(db.prepare("SELECT COUNT(*) FROM artifacts", "count"));
  if (!NORVO_TRY(stmt.step("count"))) return 0u;
  return static_cast<uint64_t>(stmt.column_int(0));
}

// Rows must contain the query anywhere in one of four path/name columns; ?1 wraps the query in %
// on both sides and ?3 is the bare query used for ranking.
Result<std::vector<Artifact>> search(sqlite::Db& db, std::string_view query, uint64_t limit) {
  // Ranking, e.g. for query "get": symbol_name "get" ranks 1, qualified_name "get" 2, symbol_name
  // "get_user" 3, qualified_name starting with "get" 4, any other substring match 5; ties sort by
  // symbol_name before LIMIT ?2 cuts the list.
  const std::string sql = std::string(kArtifactColumns) +
                          " WHERE symbol_name LIKE ?1 OR qualified_name LIKE ?1 OR module_path LIKE ?1"
                          " OR file_path LIKE ?1"
                          " ORDER BY CASE"
                          " WHEN symbol_name = ?3 THEN 1"
                          " WHEN qualified_name = ?3 THEN 2"
                          " WHEN symbol_name LIKE ?3 || '%' THEN 3"
                          " WHEN qualified_name LIKE ?3 || '%' THEN 4"
                          " ELSE 5 END, symbol_name"
                          " LIMIT ?2";
  auto stmt = NORVO_TRY(db.prepare(sql, "prepare"));
  // The limit is clamped so a huge unsigned value becomes INT64_MAX, effectively no limit, instead
  // of a negative number.
  stmt.bind(1, "%" + std::string(query) + "%").bind(2, clamp_to_i64(limit)).bind(3, query);
  auto rows = NORVO_TRY(read_artifacts(stmt));
  NLOG_DEBUG(kTarget, "Search results", {"query", query}, {"count", static_cast<uint64_t>(rows.size())});
  return rows;
}

Result<std::vector<Artifact>> all_artifacts(sqlite::Db& db) {
  // Ordered by file then start line so rows from one file come back together in source order.
  auto stmt = NORVO_TRY(db.prepare(std::string(kArtifactColumns) + " ORDER BY file_path, line_start", "prepare"));
  return read_artifacts(stmt);
}

// Streams a lighter projection than kArtifactColumns to `each` without building a vector; rows
// with a wrong-typed column are skipped as in visit.
Status each_definition_row(sqlite::Db& db, const std::function<void(DefinitionRow&)>& each) {
  auto stmt = NORVO_TRY(
      db.prepare("SELECT qualified_name, module_path, file_path, kind, line_start, line_end FROM artifacts", "query"));
  return visit(
      stmt,
      [](Row& r) {
        DefinitionRow d;
        d.qualified_name = r.text(0);
        d.module_path = r.text(1);
        d.file_path = r.text(2);
        d.kind = atlas::kind_from_text(r.text(3));
        // Unlike read_artifact, a negative line number here is clamped to 0 rather than marking
        // the row bad; a non-integer value still does.
        d.line_start = static_cast<uint64_t>(std::max<int64_t>(r.integer(4), 0));
        d.line_end = static_cast<uint64_t>(std::max<int64_t>(r.integer(5), 0));
        return d;
      },
      each);
}

// The single parameter is matched against both feature and kind, so passing a kind's text also
// returns artifacts of that kind.
Result<std::vector<Artifact>> artifacts_by_feature(sqlite::Db& db, std::string_view feature) {
  auto stmt = NORVO_TRY(db.prepare(
      std::string(kArtifactColumns) + " WHERE feature = ?1 OR kind = ?1 ORDER BY file_path, line_start", "prepare"));
  stmt.bind(1, feature);
  return read_artifacts(stmt);
}

// ---- edges -------------------------------------------------------------------

namespace {

// Runs one prepared INSERT per row, each failing as `op`; the caller owns the
// transaction around the batch.
template <class T, class Bind>
Status insert_rows(sqlite::Db& db, std::string_view sql, std::string_view op, std::span<const T> rows, Bind bind) {
  // One prepared statement serves every row; reset before binding clears the previous step so each
  // row runs once.
  auto stmt = NORVO_TRY(db.prepare(sql, op));
  for (const T& row : rows) {
    stmt.reset();
    bind(stmt, row);
    NORVO_TRY(stmt.run(op));
  }
  return {};
}

// One statement and one binding per edge table, shared by the bulk inserts
// and the per-file writer so that both write every column.
constexpr const char* kInsertImport =
    "INSERT OR REPLACE INTO imports (source_file, target_file, import_name, import_type, line_number, alias, "
    "is_wildcard, scope) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
// INSERT OR REPLACE: a row that collides with an existing one under a uniqueness constraint
// replaces it instead of failing the batch.
constexpr const char* kInsertCall =
    "INSERT OR REPLACE INTO calls (caller_qualified_name, callee_qualified_name, caller_file, line_number, "
    "call_type, resolved_callee) VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

// Column order matches kInsertImport; is_wildcard is stored as 1 or 0 and read back by read_import
// as nonzero.
void bind_import(sqlite::Stmt& stmt, const ImportEdge& e) {
  stmt.bind(1, e.source_file)
      .bind(2, e.target_file)
      .bind(3, e.import_name)
      .bind(4, import_type_text(e.import_type))
      .bind(5, e.line_number)
      .bind(6, e.alias)
      .bind(7, e.is_wildcard ? 1 : 0)
      .bind(8, import_scope_text(e.scope));
}

// Column order matches kInsertCall; resolved_callee may be empty, which callers_of treats as
// unresolved when it is NULL.
void bind_call(sqlite::Stmt& stmt, const CallEdge& e) {
  stmt.bind(1, e.caller_qualified_name)
      .bind(2, e.callee_qualified_name)
      .bind(3, e.caller_file)
      .bind(4, e.line_number)
      .bind(5, call_type_text(e.call_type))
      .bind(6, e.resolved_callee);
}

}  // namespace

// Wraps the batch in its own transaction, as insert_rows expects of its caller.
Status insert_imports(sqlite::Db& db, std::span<const ImportEdge> edges) {
  auto tx = NORVO_TRY(sqlite::Transaction::begin(db));
  NORVO_TRY(insert_rows(
      db,
      kInsertImport, "insert_import", edges, bind_import));
  NORVO_TRY(tx.commit());
  NLOG_DEBUG(kTarget, "Stored imports", {"count", static_cast<uint64_t>(edges.size())});
  return {};
}

// Same pattern as insert_imports for call edges.
Status insert_calls(sqlite::Db& db, std::span<const CallEdge> edges) {
  auto tx = NORVO_TRY(sqlite::Transaction::begin(db));
  NORVO_TRY(insert_rows(
      db,
      kInsertCall, "insert_call_edge", edges, bind_call));
  NORVO_TRY(tx.commit());
  NLOG_DEBUG(kTarget, "Stored call edges", {"count", static_cast<uint64_t>(edges.size())});
  return {};
}

// A resolved edge matches on resolved_callee; an unresolved one (resolved_callee NULL) falls back
// to the raw callee name. UNION removes duplicate caller names, and LIMIT applies to the combined
// set.
Result<std::vector<std::string>> callers_of(sqlite::Db& db, std::string_view callee, uint64_t limit) {
  auto stmt = NORVO_TRY(db.prepare(
      "SELECT caller_qualified_name FROM calls WHERE resolved_callee = ?1 "
      "UNION SELECT caller_qualified_name FROM calls WHERE callee_qualified_name = ?1 AND resolved_callee IS NULL "
      "LIMIT ?2",
      "prepare"));
  stmt.bind(1, callee).bind(2, clamp_to_i64(limit));
  std::vector<std::string> out;
  while (NORVO_TRY(stmt.step("query"))) out.push_back(stmt.column_text(0));
  return out;
}

namespace {

// Column order matches kAllImports; both all_imports and each_import use this reader.
ImportEdge read_import(Row& r) {
  ImportEdge e;
  e.source_file = r.text(0);
  e.target_file = r.text(1);
  e.import_name = r.text(2);
  e.import_type = import_type_from_text(r.text(3));
  e.line_number = r.integer(4);
  e.alias = r.opt_text(5);
  e.is_wildcard = r.integer(6) != 0;
  e.scope = import_scope_from_text(r.text(7));
  return e;
}

// rowid is the final tie-breaker so two imports on the same line keep their insertion order.
constexpr const char* kAllImports =
    "SELECT source_file, target_file, import_name, import_type, line_number, alias, is_wildcard, scope FROM imports "
    "ORDER BY source_file, line_number, rowid";

}  // namespace

// Materialised form of each_import; both share kAllImports and its ordering.
Result<std::vector<ImportEdge>> all_imports(sqlite::Db& db) {
  auto stmt = NORVO_TRY(db.prepare(kAllImports, "prepare"));
  return collect<ImportEdge>(stmt, read_import);
}

// Streams rows to `each` instead of building a vector, for callers that only need one pass.
Status each_import(sqlite::Db& db, const std::function<void(ImportEdge&)>& each) {
  auto stmt = NORVO_TRY(db.prepare(kAllImports, "prepare"));
  return visit(stmt, read_import, each);
}

// Rows are grouped by caller and ordered by line within each caller.
Result<std::vector<CallEdge>> all_calls(sqlite::Db& db) {
  auto stmt = NORVO_TRY(db.prepare(
      "SELECT caller_qualified_name, callee_qualified_name, caller_file, line_number, call_type, resolved_callee "
      "FROM calls "
      "ORDER BY caller_qualified_name, line_number",
      "prepare"));
  return collect<CallEdge>(stmt, [](Row& r) {
    CallEdge e;
    e.caller_qualified_name = r.text(0);
    e.callee_qualified_name = r.text(1);
    e.caller_file = r.text(2);
    e.line_number = r.integer(3);
    e.call_type = call_type_from_text(r.text(4));
    e.resolved_callee = r.opt_text(5);
    return e;
  });
}

namespace {
// Trailing space lets callers append a WHERE clause directly.
constexpr const char* kCallColumns =
    "SELECT id, caller_qualified_name, callee_qualified_name, caller_file, line_number, call_type, resolved_callee "
    "FROM calls ";

// id is the calls rowid; it is what calls_after pages on and update_resolved_callees writes back
// to.
IdentifiedCall identified_call(Row& r) {
  IdentifiedCall c;
  c.id = r.integer(0);
  c.edge.caller_qualified_name = r.text(1);
  c.edge.callee_qualified_name = r.text(2);
  c.edge.caller_file = r.text(3);
  c.edge.line_number = r.integer(4);
  c.edge.call_type = call_type_from_text(r.text(5));
  c.edge.resolved_callee = r.opt_text(6);
  return c;
}
}  // namespace

// Keyset paging: pass 0 first, then the id of the last row returned. E.g. with limit 500, a page
// ending at id 812 leads to calls_after(db, 812, 500).
Result<std::vector<IdentifiedCall>> calls_after(sqlite::Db& db, int64_t after, size_t limit) {
  auto stmt = NORVO_TRY(db.prepare(std::string(kCallColumns) + "WHERE id > ?1 ORDER BY id LIMIT ?2", "prepare"));
  stmt.bind(1, after).bind(2, clamp_to_i64(limit));
  return collect<IdentifiedCall>(stmt, identified_call);
}

// Output follows the order of `ids`; an id with no row adds nothing and a repeated id adds its row
// again.
Result<std::vector<IdentifiedCall>> calls_by_id(sqlite::Db& db, std::span<const int64_t> ids) {
  auto stmt = NORVO_TRY(db.prepare(std::string(kCallColumns) + "WHERE id = ?1", "prepare"));
  std::vector<IdentifiedCall> out;
  out.reserve(ids.size());
  for (int64_t id : ids) {
    // Reset per id because collect stepped the previous lookup to completion.
    stmt.reset();
    stmt.bind(1, id);
    auto rows = NORVO_TRY(collect<IdentifiedCall>(stmt, identified_call));
    for (auto& c : rows) out.push_back(std::move(c));
  }
  return out;
}

// ---- per-file state -------------------------------------------------------------

namespace {

constexpr const char* kWriteFile = R"sql(
INSERT INTO files (path, hash, last_modified, ctime_ns, size, parse_status, error_message, line_count,
                   artifact_count, fastapi_facts, last_scanned)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, CURRENT_TIMESTAMP)
ON CONFLICT(path) DO UPDATE SET
    hash = excluded.hash,
    last_modified = excluded.last_modified,
    ctime_ns = excluded.ctime_ns,
    size = excluded.size,
    parse_status = excluded.parse_status,
    error_message = excluded.error_message,
    line_count = excluded.line_count,
    artifact_count = excluded.artifact_count,
    fastapi_facts = excluded.fastapi_facts,
    last_scanned = CURRENT_TIMESTAMP
)sql";

}  // namespace

// Returns (path, facts text) pairs for files that stored facts, sorted by path; files with NULL
// facts are left out.
Result<std::vector<std::pair<std::string, std::string>>> fastapi_fact_documents(sqlite::Db& db) {
  auto stmt = NORVO_TRY(
      db.prepare("SELECT path, fastapi_facts FROM files WHERE fastapi_facts IS NOT NULL ORDER BY path", "query"));
  std::vector<std::pair<std::string, std::string>> out;
  while (NORVO_TRY(stmt.step("query"))) out.emplace_back(stmt.column_text(0), stmt.column_text(1));
  return out;
}

Result<bool> any_route_facts(sqlite::Db& db) {
  // Matches only facts text containing the literal `"routes":[{`, i.e. a routes array whose first
  // element is an object; an empty array `[]` does not match and NULL facts make instr NULL, which
  // is not > 0.
  auto stmt = NORVO_TRY(db.prepare(
      "SELECT EXISTS (SELECT 1 FROM files WHERE instr(fastapi_facts, '\"routes\":[{') > 0)", "query"));
  // EXISTS always yields one row with 0 or 1; a step with no row also reads as false.
  return NORVO_TRY(stmt.step("query")) && stmt.column_int(0) != 0;
}

// Keyed by path; if two rows shared a path, insert_or_assign would keep the later one.
Result<std::unordered_map<std::string, FileRecord>> file_records(sqlite::Db& db) {
  auto stmt = NORVO_TRY(db.prepare(
      "SELECT path, hash, last_modified, ctime_ns, size, parse_status, error_message, line_count, artifact_count "
      "FROM files",
      "prepare"));
  auto rows = NORVO_TRY(collect<FileRecord>(stmt, [](Row& r) {
    FileRecord f;
    f.path = r.text(0);
    f.hash = r.text(1);
    f.mtime_ns = r.integer(2);
    f.ctime_ns = r.integer(3);
    f.size = r.integer(4);
    // Parse status is stored as the text "success" or "failed" by replace; anything other than
    // "success" reads as not parsed.
    f.parsed = r.text(5) == "success";
    f.error = r.opt_text(6);
    f.line_count = r.unsigned_integer(7);
    f.artifact_count = r.unsigned_integer(8);
    return f;
  }));
  std::unordered_map<std::string, FileRecord> out;
  out.reserve(rows.size());
  for (auto& f : rows) {
    // The key is copied before f is moved, because moving f also moves f.path.
    std::string key = f.path;
    out.insert_or_assign(std::move(key), std::move(f));
  }
  return out;
}

// Prepares every statement the writer needs once, so replace, replace_prints, refresh and forget
// only reset, bind and run. Any prepare failure returns the error and no writer.
Result<FileFactsWriter> FileFactsWriter::prepare(sqlite::Db& db) {
  FileFactsWriter w;
  w.file_names_ = NORVO_TRY(db.prepare("SELECT qualified_name FROM artifacts WHERE file_path = ?1", "prepare"));
  w.upsert_ = NORVO_TRY(db.prepare(kUpsertArtifact, "upsert_artifact"));
  w.drop_artifact_ =
      NORVO_TRY(db.prepare("DELETE FROM artifacts WHERE qualified_name = ?1 AND file_path = ?2", "delete_artifact"));
  w.drop_file_artifacts_ = NORVO_TRY(db.prepare("DELETE FROM artifacts WHERE file_path = ?1", "delete_artifact"));
  w.drop_imports_ = NORVO_TRY(db.prepare("DELETE FROM imports WHERE source_file = ?1", "delete_import"));
  w.drop_calls_ = NORVO_TRY(db.prepare("DELETE FROM calls WHERE caller_file = ?1", "delete_call_edge"));
  w.drop_patterns_ = NORVO_TRY(db.prepare("DELETE FROM patterns WHERE file_path = ?1", "delete_pattern"));
  w.insert_import_ = NORVO_TRY(db.prepare(kInsertImport, "insert_import"));
  w.insert_call_ = NORVO_TRY(db.prepare(kInsertCall, "insert_call_edge"));
  w.write_file_ = NORVO_TRY(db.prepare(kWriteFile, "write_file"));
  // Updates only the stat fields and scan time; hash, parse status and artifacts stay as stored. A
  // path with no files row matches nothing.
  w.refresh_file_ = NORVO_TRY(db.prepare(
      "UPDATE files SET last_modified = ?2, ctime_ns = ?3, size = ?4, last_scanned = CURRENT_TIMESTAMP "
      "WHERE path = ?1",
      "write_file"));
  w.drop_file_ = NORVO_TRY(db.prepare("DELETE FROM files WHERE path = ?1", "delete_file"));
  w.drop_prints_ = NORVO_TRY(db.prepare("DELETE FROM body_prints WHERE file_path = ?1", "delete_body_print"));
  w.insert_print_ = NORVO_TRY(db.prepare(
      "INSERT OR REPLACE INTO body_prints (qualified_name, file_path, line_start, line_end, shape_hash, exact_hash, "
      "node_count, statement_count, statements, signature) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
      "insert_body_print"));
  return w;
}

namespace {

// Resets before binding so a statement held by the writer can be reused across calls; every
// statement it serves takes the path as ?1.
Status run_with(sqlite::Stmt& stmt, std::string_view path, std::string_view op) {
  stmt.reset();
  stmt.bind(1, path);
  return stmt.run(op);
}

}  // namespace

// Replaces everything stored for one file: prunes artifacts that no longer exist, upserts the new
// ones, rewrites its imports and call edges, clears its patterns, then writes the files row last.
Status FileFactsWriter::replace(const FileRecord& file, std::span<const Artifact> artifacts,
                                std::span<const ImportEdge> imports, std::span<const CallEdge> calls,
                                std::vector<int64_t>* call_ids) {
  // Names in the new parse; a stored name for this file that is not here is deleted below.
  std::unordered_set<std::string> kept;
  for (const auto& a : artifacts) kept.insert(a.qualified_name);
  std::vector<std::string> gone;
  file_names_.reset();
  file_names_.bind(1, file.path);
  // Names are gathered into `gone` first, so the deletes only run after this select has finished
  // stepping.
  while (NORVO_TRY(file_names_.step("query"))) {
    std::string name = file_names_.column_text(0);
    if (!kept.contains(name)) gone.push_back(std::move(name));
  }
  // The delete also requires this file's path, so an artifact whose qualified name is now owned by
  // another file is left alone.
  for (const auto& name : gone) {
    drop_artifact_.reset();
    drop_artifact_.bind(1, name).bind(2, file.path);
    NORVO_TRY(drop_artifact_.run("delete_artifact"));
  }
  // Upserts run after the deletes; since qualified_name is the conflict key, a name kept across
  // the change is updated in place.
  for (const auto& a : artifacts) {
    upsert_.reset();
    NORVO_TRY(bind_and_run_upsert(upsert_, a));
  }
  // Edges are removed wholesale by source or caller file and reinserted from the new parse;
  // patterns for the file are only removed here, not rebuilt.
  NORVO_TRY(run_with(drop_imports_, file.path, "delete_import"));
  NORVO_TRY(run_with(drop_calls_, file.path, "delete_call_edge"));
  NORVO_TRY(run_with(drop_patterns_, file.path, "delete_pattern"));
  for (const auto& e : imports) {
    insert_import_.reset();
    bind_import(insert_import_, e);
    NORVO_TRY(insert_import_.run("insert_import"));
  }
  for (const auto& e : calls) {
    insert_call_.reset();
    bind_call(insert_call_, e);
    NORVO_TRY(insert_call_.run("insert_call_edge"));
    // When requested, call_ids receives one rowid per call in the same order as `calls`, appended
    // to whatever the vector already holds.
    if (call_ids) call_ids->push_back(insert_call_.last_insert_rowid());
  }
  // Written last, so the files row only reflects the new hash once artifacts and edges for it are
  // in place.
  write_file_.reset();
  write_file_.bind(1, file.path)
      .bind(2, file.hash)
      .bind(3, file.mtime_ns)
      .bind(4, file.ctime_ns)
      .bind(5, file.size)
      .bind(6, file.parsed ? "success" : "failed")
      .bind(7, file.error)
      .bind(8, clamp_to_i64(file.line_count))
      .bind(9, clamp_to_i64(file.artifact_count))
      .bind(10, file.fastapi_facts);
  return write_file_.run("write_file");
}

// Replaces all body prints of `path`; prints with neither statements nor a signature are not
// stored at all.
Status FileFactsWriter::replace_prints(std::string_view path, std::span<const BodyPrintRow> prints) {
  NORVO_TRY(run_with(drop_prints_, path, "delete_body_print"));
  for (const auto& p : prints) {
    if (p.print.statements.empty() && p.print.signature.empty()) continue;
    insert_print_.reset();
    insert_print_.bind(1, p.qualified_name)
        .bind(2, p.file_path)
        .bind(3, clamp_to_i64(p.line_start))
        .bind(4, clamp_to_i64(p.line_end))
        .bind(5, static_cast<int64_t>(p.print.shape))
        .bind(6, static_cast<int64_t>(p.print.exact))
        .bind(7, clamp_to_i64(p.print.nodes))
        .bind(8, clamp_to_i64(p.print.statements.size()))
        .bind_blob(9, atlas::parser::encode_body(p.print));
    // An empty signature is stored as NULL; all_body_prints maps NULL back to an empty string.
    if (p.print.signature.empty()) insert_print_.bind_null(10);
    else insert_print_.bind(10, p.print.signature);
    NORVO_TRY(insert_print_.run("insert_body_print"));
  }
  return {};
}

// sig prefers a non-empty body-print signature and falls back to the artifact's own; only
// signatures containing at least two colons are returned. a.id breaks ties within a line.
Result<std::vector<Artifact>> annotated_signatures(sqlite::Db& db) {
  auto stmt = NORVO_TRY(db.prepare(
      "SELECT a.symbol_name, a.qualified_name, a.kind, a.file_path, a.line_start, a.line_end, "
      "COALESCE(NULLIF(b.signature, ''), a.signature) AS sig "
      "FROM artifacts a LEFT JOIN body_prints b ON b.qualified_name = a.qualified_name "
      "WHERE sig LIKE '%:%:%' ORDER BY a.file_path, a.line_start, a.id",
      "prepare"));
  return collect<Artifact>(stmt, [&stmt](Row& r) {
    Artifact a;
    a.symbol_name = r.text(0);
    a.qualified_name = r.text(1);
    a.kind = atlas::kind_from_text(r.text(2));
    a.file_path = r.text(3);
    a.line_start = r.unsigned_integer(4);
    a.line_end = r.unsigned_integer(5);
    // Read straight from the statement because Row has no accessor for this case; NULL gives an
    // empty optional.
    a.signature = stmt.column_opt_text(6);
    return a;
  });
}

Result<std::vector<BodyPrintRow>> all_body_prints(sqlite::Db& db) {
  auto stmt = NORVO_TRY(db.prepare(
      "SELECT qualified_name, file_path, line_start, line_end, shape_hash, exact_hash, node_count, statements, "
      "signature FROM body_prints ORDER BY file_path, line_start, qualified_name",
      "prepare"));
  return collect<BodyPrintRow>(stmt, [&stmt](Row& r) {
    BodyPrintRow p;
    p.qualified_name = r.text(0);
    p.file_path = r.text(1);
    p.line_start = r.unsigned_integer(2);
    p.line_end = r.unsigned_integer(3);
    // The hashes are bound as int64 by static_cast in replace_prints and cast back here.
    p.print.shape = static_cast<uint64_t>(r.integer(4));
    p.print.exact = static_cast<uint64_t>(r.integer(5));
    p.print.nodes = r.unsigned_integer(6);
    // The statements column holds what encode_body produced in replace_prints; decode_body fills
    // p.print from it.
    atlas::parser::decode_body(stmt.column_text(7), p.print);
    p.print.signature = stmt.column_opt_text(8).value_or("");
    return p;
  });
}

// Used when only the file's stat data changed; the stored content is kept.
Status FileFactsWriter::refresh(const FileRecord& file) {
  refresh_file_.reset();
  refresh_file_.bind(1, file.path).bind(2, file.mtime_ns).bind(3, file.ctime_ns).bind(4, file.size);
  return refresh_file_.run("write_file");
}

// Removes every row tied to the path from the per-file tables, and the files row itself last.
Status FileFactsWriter::forget(std::string_view path) {
  NORVO_TRY(run_with(drop_file_artifacts_, path, "delete_artifact"));
  NORVO_TRY(run_with(drop_imports_, path, "delete_import"));
  NORVO_TRY(run_with(drop_calls_, path, "delete_call_edge"));
  NORVO_TRY(run_with(drop_patterns_, path, "delete_pattern"));
  NORVO_TRY(run_with(drop_prints_, path, "delete_body_print"));
  return run_with(drop_file_, path, "delete_file");
}

// Removes rows whose file path has no entry in files, for example left over after files rows were
// deleted directly.
Status forget_untracked_rows(sqlite::Db& db) {
  NORVO_TRY(db.exec("DELETE FROM artifacts WHERE file_path NOT IN (SELECT path FROM files)", "delete_artifact"));
  NORVO_TRY(db.exec("DELETE FROM imports WHERE source_file NOT IN (SELECT path FROM files)", "delete_import"));
  NORVO_TRY(db.exec("DELETE FROM calls WHERE caller_file NOT IN (SELECT path FROM files)", "delete_call_edge"));
  NORVO_TRY(db.exec("DELETE FROM body_prints WHERE file_path NOT IN (SELECT path FROM files)", "delete_body_print"));
  return db.exec("DELETE FROM patterns WHERE file_path NOT IN (SELECT path FROM files)", "delete_pattern");
}

// True as soon as any per-file table has a row; the files table itself is not checked.
Result<bool> any_file_rows(sqlite::Db& db) {
  auto stmt = NORVO_TRY(db.prepare(
      "SELECT EXISTS (SELECT 1 FROM artifacts) OR EXISTS (SELECT 1 FROM imports) OR EXISTS (SELECT 1 FROM calls) "
      "OR EXISTS (SELECT 1 FROM body_prints) OR EXISTS (SELECT 1 FROM patterns)",
      "query"));
  return NORVO_TRY(stmt.step("query")) && stmt.column_int(0) != 0;
}

// ---- project-wide links ------------------------------------------------------------

Result<bool> any_dependencies(sqlite::Db& db) {
  // Counts an artifact only if a dependency list's stored text differs from '[]'; a NULL column
  // compares as NULL and does not count.
  auto stmt = NORVO_TRY(db.prepare(
      "SELECT EXISTS (SELECT 1 FROM artifacts WHERE direct_dependencies <> '[]' OR security_dependencies <> '[]')",
      "query"));
  return NORVO_TRY(stmt.step("query")) && stmt.column_int(0) != 0;
}

// LIKE narrows the scan; the loop below keeps only an exact name or a dotted suffix.
Result<std::unordered_set<std::string>> http_exception_callers(sqlite::Db& db) {
  auto stmt = NORVO_TRY(db.prepare(
      "SELECT caller_qualified_name, callee_qualified_name FROM calls "
      "WHERE callee_qualified_name LIKE '%HTTPException'",
      "query"));
  std::unordered_set<std::string> out;
  while (NORVO_TRY(stmt.step("query"))) {
    // LIKE ignores ASCII case; the name itself must match exactly.
    std::string callee = stmt.column_text(1);
    // E.g. "fastapi.HTTPException" and "HTTPException" are kept, while "MyHTTPException" or
    // "httpexception" pass LIKE but are dropped here.
    if (callee == "HTTPException" || callee.ends_with(".HTTPException")) out.insert(stmt.column_text(0));
  }
  return out;
}

// Rewrites only tags, dependency_chain and text_blob for each artifact matched by qualified name;
// other columns keep their stored values and a missing name matches nothing.
Status update_links(sqlite::Db& db, std::span<const Artifact> artifacts) {
  auto stmt = NORVO_TRY(db.prepare(
      "UPDATE artifacts SET tags = ?2, dependency_chain = ?3, text_blob = ?4, updated_at = CURRENT_TIMESTAMP "
      "WHERE qualified_name = ?1",
      "update_artifact"));
  for (const auto& a : artifacts) {
    stmt.reset();
    stmt.bind(1, a.qualified_name)
        .bind(2, atlas::encode_list(a.tags))
        .bind(3, atlas::encode_list(a.dependency_chain))
        .bind(4, atlas::text_blob(a));
    NORVO_TRY(stmt.run("update_artifact"));
  }
  return {};
}

Status update_import_targets(sqlite::Db& db, std::span<const ImportTargetChange> changes) {
  // The old row is found by source, old target, name and line; OR REPLACE lets SQLite remove any
  // row that would conflict after the target changes instead of failing.
  auto target = NORVO_TRY(db.prepare(
      "UPDATE OR REPLACE imports SET target_file = ?5 "
      "WHERE source_file = ?1 AND target_file = ?2 AND import_name = ?3 AND line_number = ?4",
      "update_import"));
  for (const auto& c : changes) {
    const ImportEdge& was = c.stored;
    target.reset();
    target.bind(1, was.source_file).bind(2, was.target_file).bind(3, was.import_name).bind(4, was.line_number);
    target.bind(5, c.target);
    NORVO_TRY(target.run("update_import"));
  }
  return {};
}

Result<uint64_t> update_resolved_callees(sqlite::Db& db, std::span<const IdentifiedCall> stored,
                                         std::span<const std::optional<std::string>> resolved) {
  // stored[i] and resolved[i] are paired by index, so the two lists must line up exactly.
  if (stored.size() != resolved.size())
    return fail(AtlasError::database("update_resolved_callees", "row lists differ in length"));
  auto callee = NORVO_TRY(db.prepare("UPDATE calls SET resolved_callee = ?2 WHERE id = ?1", "update_call"));
  uint64_t changed = 0;
  for (size_t i = 0; i < stored.size(); ++i) {
    // Unchanged pairs are skipped; e.g. stored "a.b" with resolved "a.b" is no write, stored
    // nullopt with resolved "x" is one write.
    if (resolved[i] == stored[i].edge.resolved_callee) continue;
    callee.reset();
    callee.bind(1, stored[i].id);
    if (resolved[i]) callee.bind(2, *resolved[i]); else callee.bind_null(2);
    NORVO_TRY(callee.run("update_call"));
    ++changed;
  }
  return changed;
}

// ---- scan runs and metadata ----------------------------------------------------

Result<int64_t> record_scan_run(sqlite::Db& db, uint64_t artifacts_found, uint64_t files_scanned,
                                uint64_t files_failed, uint64_t duration_ms,
                                const std::optional<std::string>& git_commit,
                                const std::optional<std::string>& git_branch) {
  // Records an already finished run: completed_at is now and started_at is now minus the duration
  // in whole seconds.
  constexpr std::string_view op = "record_scan_run";
  auto stmt = NORVO_TRY(db.prepare(
      "INSERT INTO scan_runs (started_at, completed_at, status, artifacts_found, files_scanned, files_failed, "
      "duration_ms, git_commit, git_branch) VALUES (datetime('now', '-' || ?1 || ' seconds'), CURRENT_TIMESTAMP, "
      "'completed', ?2, ?3, ?4, ?5, ?6, ?7)",
      op));
  // Integer division drops the remainder, so 4500 ms makes started_at 4 seconds before
  // completed_at.
  stmt.bind(1, clamp_to_i64(duration_ms / 1000))
      .bind(2, clamp_to_i64(artifacts_found))
      .bind(3, clamp_to_i64(files_scanned))
      .bind(4, clamp_to_i64(files_failed))
      .bind(5, clamp_to_i64(duration_ms))
      .bind(6, git_commit)
      .bind(7, git_branch);
  NORVO_TRY(stmt.run(op));
  int64_t id = db.last_insert_rowid();
  NLOG_DEBUG(kTarget, "Recorded scan run", {"scan_id", id});
  return id;
}

// Latest run by id, not by time; strftime('%s') returns epoch seconds as text, parsed below.
Result<std::optional<int64_t>> last_scan(sqlite::Db& db) {
  constexpr std::string_view op = "last_scan";
  auto stmt = NORVO_TRY(db.prepare(
      "SELECT strftime('%s', completed_at) FROM scan_runs WHERE completed_at IS NOT NULL ORDER BY id DESC LIMIT 1",
      op));
  if (!NORVO_TRY(stmt.step(op)) || stmt.is_null(0)) return std::optional<int64_t>();
  std::string text = stmt.column_text(0);
  int64_t seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The whole text must be a number; an empty string or trailing characters give no value instead
  // of an error.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::optional<int64_t>();
  return std::optional<int64_t>(seconds);
}

Result<std::optional<std::string>> get_metadata(sqlite::Db& db, std::string_view key) {
  constexpr std::string_view op = "get_metadata";
  auto stmt = NORVO_TRY(db.prepare("SELECT value FROM metadata WHERE key = ?1", op));
  stmt.bind(1, key);
  // A missing key yields an empty optional rather than an error.
  if (!NORVO_TRY(stmt.step(op))) return std::optional<std::string>();
  return std::optional<std::string>(stmt.column_text(0));
}

// INSERT OR REPLACE overwrites the value of an existing key and refreshes updated_at.
Status set_metadata(sqlite::Db& db, std::string_view key, std::string_view value) {
  constexpr std::string_view op = "set_metadata";
  auto stmt = NORVO_TRY(
      db.prepare("INSERT OR REPLACE INTO metadata (key, value, updated_at) VALUES (?1, ?2, CURRENT_TIMESTAMP)", op));
  stmt.bind(1, key).bind(2, value);
  return stmt.run(op);
}

// ---- patterns ------------------------------------------------------------------

Status store_patterns(sqlite::Db& db, std::span<const PatternRow> patterns) {
  auto tx = NORVO_TRY(sqlite::Transaction::begin(db));
  // The table is cleared inside the same transaction, so the patterns stored afterwards are
  // exactly `patterns`.
  NORVO_TRY(db.exec("DELETE FROM patterns", "clear_patterns"));
  NORVO_TRY(insert_rows(
      db,
      "INSERT INTO patterns (pattern_type, name, file_path, confidence, artifacts, indicators, explanation) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      "insert_pattern", patterns,
      [](sqlite::Stmt& stmt, const PatternRow& p) {
        stmt.bind(1, p.pattern_type)
            .bind(2, p.name)
            .bind(3, p.file_path)
            .bind(4, p.confidence)
            .bind(5, atlas::encode_list(p.artifacts))
            .bind(6, atlas::encode_list(p.indicators))
            .bind(7, p.explanation);
      }));
  NORVO_TRY(tx.commit());
  NLOG_DEBUG(kTarget, "Stored patterns", {"count", static_cast<uint64_t>(patterns.size())});
  return {};
}

// Highest confidence first, then by name.
Result<std::vector<PatternRow>> all_patterns(sqlite::Db& db) {
  auto stmt = NORVO_TRY(db.prepare(
      "SELECT pattern_type, name, file_path, confidence, artifacts, indicators, explanation FROM patterns "
      "ORDER BY confidence DESC, name",
      "prepare"));
  return collect<PatternRow>(stmt, [](Row& r) {
    PatternRow p;
    p.pattern_type = r.text(0);
    p.name = r.text(1);
    p.file_path = r.text(2);
    // Confidence may be stored as REAL or INTEGER; real() accepts both.
    p.confidence = r.real(3);
    p.artifacts = r.list(4);
    p.indicators = r.list(5);
    p.explanation = r.opt_text(6);
    return p;
  });
}

}  // namespace norvo::atlas::storage
