// Schema creation and migrations. Steps run statement by statement without an
// enclosing transaction, so a failed step leaves the last completed version.
#include "atlas/storage/migrations.h"

#include <cctype>
#include <charconv>
#include <iterator>
#include <unordered_set>
#include <utility>
#include <vector>
#include <string>

#include "core/logging.h"

namespace norvo::atlas::storage {

namespace {

constexpr const char* kTarget = "norvo_atlas::storage::migrations";

// Already includes the scope column that version 10 adds, so a database migrated to version 3 gets
// it here, and the later add_column_if_missing for scope finds it and skips. The composite primary
// key makes a second identical import on the same line a constraint failure instead of a duplicate
// row.
constexpr const char* kImportsTable = R"sql(
CREATE TABLE IF NOT EXISTS imports (
    source_file TEXT NOT NULL,
    target_file TEXT NOT NULL,
    import_name TEXT NOT NULL,
    import_type TEXT NOT NULL,
    line_number INTEGER NOT NULL,
    alias TEXT,
    is_wildcard INTEGER DEFAULT 0,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    scope TEXT NOT NULL DEFAULT 'module',
    PRIMARY KEY (source_file, target_file, import_name, line_number)
);
CREATE INDEX IF NOT EXISTS idx_imports_source ON imports(source_file);
CREATE INDEX IF NOT EXISTS idx_imports_target ON imports(target_file);
CREATE INDEX IF NOT EXISTS idx_imports_name ON imports(import_name);
)sql";

// Carries resolved_callee from creation, but its index lives in kIndexesOfCurrentColumns: this
// script runs on every open, and on a calls table from before version 10 an index on the missing
// column would fail. The UNIQUE key is per caller, callee and line, so the same call on two lines
// gives two rows.
constexpr const char* kCallsTable = R"sql(
CREATE TABLE IF NOT EXISTS calls (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    caller_qualified_name TEXT NOT NULL,
    callee_qualified_name TEXT NOT NULL,
    caller_file TEXT NOT NULL,
    line_number INTEGER NOT NULL,
    call_type TEXT NOT NULL,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    resolved_callee TEXT,
    UNIQUE (caller_qualified_name, callee_qualified_name, line_number)
);
CREATE INDEX IF NOT EXISTS idx_calls_caller ON calls(caller_qualified_name);
CREATE INDEX IF NOT EXISTS idx_calls_callee ON calls(callee_qualified_name);
CREATE INDEX IF NOT EXISTS idx_calls_file ON calls(caller_file);
)sql";

// Created for existing databases by migrate_to_6 along with calls, domains and embeddings;
// artifacts and indicators default to the text '[]'.
constexpr const char* kPatternsTable = R"sql(
CREATE TABLE IF NOT EXISTS patterns (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    pattern_type TEXT NOT NULL,
    name TEXT NOT NULL,
    file_path TEXT NOT NULL,
    confidence REAL NOT NULL,
    artifacts TEXT NOT NULL DEFAULT '[]',
    indicators TEXT NOT NULL DEFAULT '[]',
    explanation TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_patterns_type ON patterns(pattern_type);
CREATE INDEX IF NOT EXISTS idx_patterns_name ON patterns(name);
CREATE INDEX IF NOT EXISTS idx_patterns_confidence ON patterns(confidence);
)sql";

constexpr const char* kDomainsTable = R"sql(
CREATE TABLE IF NOT EXISTS domains (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE,
    files TEXT NOT NULL DEFAULT '[]',
    keywords TEXT NOT NULL DEFAULT '[]',
    artifact_count INTEGER DEFAULT 0,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_domains_name ON domains(name);
)sql";

// artifact_id is both the primary key and the reference to artifacts, so each artifact has at most
// one embedding row.
constexpr const char* kEmbeddingsTable = R"sql(
CREATE TABLE IF NOT EXISTS embeddings (
    artifact_id INTEGER PRIMARY KEY,
    embedding BLOB,
    embedding_model TEXT,
    embedding_dim INTEGER,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (artifact_id) REFERENCES artifacts(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_embeddings_model ON embeddings(embedding_model);
)sql";

// Function and method body fingerprints (parser/fingerprint.h), one row per
// definition, owned by its file like every per-file fact. `statements` holds
// the encoded statement records; `signature` the annotated parameters, when
// the source annotates any.
constexpr const char* kBodyPrintsTable = R"sql(
CREATE TABLE IF NOT EXISTS body_prints (
    qualified_name TEXT PRIMARY KEY,
    file_path TEXT NOT NULL,
    line_start INTEGER NOT NULL,
    line_end INTEGER NOT NULL,
    shape_hash INTEGER NOT NULL,
    exact_hash INTEGER NOT NULL,
    node_count INTEGER NOT NULL,
    statement_count INTEGER NOT NULL,
    statements BLOB NOT NULL,
    signature TEXT
);
CREATE INDEX IF NOT EXISTS idx_body_prints_file ON body_prints(file_path);
)sql";

// Indexes on columns that older databases gain only by migration: created
// once the schema is current, not by the creation script every open runs.
constexpr const char* kIndexesOfCurrentColumns = R"sql(
CREATE INDEX IF NOT EXISTS idx_calls_resolved ON calls(resolved_callee);
)sql";

// The insert fires only on an empty table: a new database starts at 10 with nothing to migrate,
// while an existing one keeps its recorded version, for example 5, and migrate then runs steps 6
// to 10.
constexpr const char* kSchemaVersionTable = R"sql(
CREATE TABLE IF NOT EXISTS schema_version (
    version INTEGER PRIMARY KEY
);
INSERT INTO schema_version (version) SELECT 10 WHERE NOT EXISTS (SELECT 1 FROM schema_version);
)sql";

// Holds every column that versions 4, 7, 8 and 9 add, so a database created from this script needs
// none of those steps; CREATE TABLE IF NOT EXISTS never alters an older artifacts table, which is
// why those steps exist.
constexpr const char* kArtifactsTable = R"sql(
CREATE TABLE IF NOT EXISTS artifacts (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    symbol_name TEXT NOT NULL,
    qualified_name TEXT NOT NULL UNIQUE,
    kind TEXT NOT NULL,
    file_path TEXT NOT NULL,
    module_path TEXT NOT NULL,
    signature TEXT,
    docstring TEXT,
    feature TEXT,
    tags TEXT NOT NULL DEFAULT '[]',
    text_blob TEXT,
    hash TEXT,
    http_method TEXT,
    route_path TEXT,
    router_prefix TEXT,
    direct_dependencies TEXT NOT NULL DEFAULT '[]',
    dependency_chain TEXT NOT NULL DEFAULT '[]',
    security_dependencies TEXT NOT NULL DEFAULT '[]',
    request_models TEXT NOT NULL DEFAULT '[]',
    response_models TEXT NOT NULL DEFAULT '[]',
    pydantic_fields_summary TEXT,
    pydantic_validators_summary TEXT,
    line_start INTEGER NOT NULL,
    line_end INTEGER NOT NULL,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_artifacts_symbol_name ON artifacts(symbol_name);
CREATE INDEX IF NOT EXISTS idx_artifacts_qualified_name ON artifacts(qualified_name);
CREATE INDEX IF NOT EXISTS idx_artifacts_feature ON artifacts(feature);
CREATE INDEX IF NOT EXISTS idx_artifacts_kind ON artifacts(kind);
CREATE INDEX IF NOT EXISTS idx_artifacts_file_path ON artifacts(file_path);
)sql";

// size, ctime_ns and fastapi_facts are also added by migrate_to_10 and, for databases already at
// 10, by migrate itself.
constexpr const char* kFilesTable = R"sql(
CREATE TABLE IF NOT EXISTS files (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    path TEXT NOT NULL UNIQUE,
    hash TEXT NOT NULL,
    last_modified INTEGER NOT NULL,
    parse_status TEXT NOT NULL DEFAULT 'success',
    error_message TEXT,
    line_count INTEGER NOT NULL DEFAULT 0,
    artifact_count INTEGER NOT NULL DEFAULT 0,
    last_scanned DATETIME DEFAULT CURRENT_TIMESTAMP,
    size INTEGER NOT NULL DEFAULT 0,
    ctime_ns INTEGER NOT NULL DEFAULT 0,
    fastapi_facts TEXT
);
CREATE INDEX IF NOT EXISTS idx_files_path ON files(path);
CREATE INDEX IF NOT EXISTS idx_files_hash ON files(hash);
)sql";

constexpr const char* kScanRunsTable = R"sql(
CREATE TABLE IF NOT EXISTS scan_runs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    started_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    completed_at DATETIME,
    status TEXT NOT NULL DEFAULT 'running',
    artifacts_found INTEGER DEFAULT 0,
    files_scanned INTEGER DEFAULT 0,
    files_failed INTEGER DEFAULT 0,
    duration_ms INTEGER,
    git_commit TEXT,
    git_branch TEXT
);
)sql";

// INSERT OR IGNORE keeps existing rows, so the '10' written here only lands when the metadata
// table or its schema_version row is new; an older database that gains its metadata table this way
// then disagrees with schema_version, and get_version settles that by taking the smaller.
constexpr const char* kMetadataTable = R"sql(
CREATE TABLE IF NOT EXISTS metadata (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
INSERT OR IGNORE INTO metadata (key, value) VALUES ('schema_version', '10');
INSERT OR IGNORE INTO metadata (key, value) VALUES ('created_at', datetime('now'));
INSERT OR IGNORE INTO metadata (key, value) VALUES ('last_git_commit', '');
INSERT OR IGNORE INTO metadata (key, value) VALUES ('imports_count', '0');
INSERT OR IGNORE INTO metadata (key, value) VALUES ('last_known_latest_mtime', '0');
)sql";

// Built once, on first use, by concatenating the parts in order; the same text feeds schema_script
// and the name scan in defined_names, so a table added to the script is also accepted by
// check_schema_objects.
const std::string& full_script() {
  static const std::string script = [] {
    std::string out;
    for (const char* part : {kSchemaVersionTable, kArtifactsTable, kFilesTable, kScanRunsTable, kImportsTable,
                             kMetadataTable, kCallsTable, kPatternsTable, kDomainsTable, kEmbeddingsTable,
                             kBodyPrintsTable})
      out += part;
    return out;
  }();
  return script;
}

// COUNT(*) always returns one row; the check on `row` only covers a step that returns none.
Result<bool> table_exists(sqlite::Db& db, std::string_view name, std::string_view op) {
  auto stmt = NORVO_TRY(db.prepare(
      "SELECT COUNT(*) > 0 FROM sqlite_master WHERE type='table' AND name=?1", op));
  stmt.bind(1, name);
  bool row = NORVO_TRY(stmt.step(op));
  return row && stmt.column_int(0) != 0;
}

// Accepts only a whole unsigned decimal: "10" gives 10, while "", " 10", "10a", "-1" and values
// above 4294967295 give nullopt.
std::optional<uint32_t> parse_u32(std::string_view s) {
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// COALESCE turns an empty table into 0 instead of NULL.
Result<uint32_t> read_table_version(sqlite::Db& db) {
  auto stmt = NORVO_TRY(db.prepare("SELECT COALESCE(MAX(version), 0) FROM schema_version", "get_version"));
  bool row = NORVO_TRY(stmt.step("get_version"));
  if (!row) return 0u;
  return static_cast<uint32_t>(stmt.column_int(0));
}

// Runs one statement of a step; its failure becomes MigrationFailed(to-1 -> to).
Status step_exec(sqlite::Db& db, uint32_t to, std::string_view sql, std::string_view failure_text) {
  // The error carries both versions and the SQLite message; for example a failed statement of
  // migrate_to_7 reports 6 -> 7.
  auto r = db.exec(sql, "migration");
  if (!r) return fail(AtlasError::migration_failed(to - 1, to, std::string(failure_text) + r.error().message));
  return {};
}

// Every column step checks first: a database whose two version records
// disagree would otherwise fail on an existing column at every open, forever.
Status add_column_if_missing(sqlite::Db& db, uint32_t to, std::string_view table, std::string_view column,
                             std::string_view type) {
  // This check makes each step repeatable: rerunning migrate_to_8 against columns that already
  // exist adds nothing and succeeds.
  bool exists = NORVO_TRY(column_exists(db, table, column));
  if (exists) return {};
  // SQLite only adds a NOT NULL column when it also has a non-null default, which is why the NOT
  // NULL types passed here all carry DEFAULT clauses.
  std::string sql = "ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(column) + " " + std::string(type);
  return step_exec(db, to, sql, "Failed to add " + std::string(column) + " column: ");
}

// One function per schema version: the changes from the version before.
Status migrate_to_2(sqlite::Db& db) {
  NORVO_TRY(add_column_if_missing(db, 2, "scan_runs", "git_commit", "TEXT"));
  NORVO_TRY(add_column_if_missing(db, 2, "scan_runs", "git_branch", "TEXT"));
  // Ignored when the row exists, so a row created by the script keeps its value.
  NORVO_TRY(step_exec(db, 2, "INSERT OR IGNORE INTO metadata (key, value) VALUES ('last_git_commit', '')",
                      "Failed to add metadata: "));
  NLOG_INFO(kTarget, "Migration v2 complete: Added git commit tracking");
  return {};
}

Status migrate_to_3(sqlite::Db& db) {
  // Uses the current imports definition, so the table and its three indexes arrive already in
  // version 10 shape.
  NORVO_TRY(step_exec(db, 3, kImportsTable, "Failed to create imports table: "));
  NORVO_TRY(step_exec(db, 3, "INSERT OR IGNORE INTO metadata (key, value) VALUES ('imports_count', '0')",
                      "Failed to add metadata: "));
  NLOG_INFO(kTarget, "Migration v3 complete: Added imports table (ADR Option A)");
  return {};
}

Status migrate_to_4(sqlite::Db& db) {
  NORVO_TRY(add_column_if_missing(db, 4, "artifacts", "text_blob", "TEXT"));
  NLOG_INFO(kTarget, "Migration v4 complete: Added text_blob for semantic search");
  return {};
}

Status migrate_to_5(sqlite::Db& db) {
  NORVO_TRY(step_exec(db, 5, "INSERT OR IGNORE INTO metadata (key, value) VALUES ('last_known_latest_mtime', '0')",
                      "Failed to add last_known_latest_mtime: "));
  NLOG_INFO(kTarget, "Migration v5 complete: Added staleness metadata for zero-config auto-scan");
  return {};
}

Status migrate_to_6(sqlite::Db& db) {
  NORVO_TRY(step_exec(db, 6, kCallsTable, "Failed to create calls table: "));
  NORVO_TRY(step_exec(db, 6, kPatternsTable, "Failed to create patterns table: "));
  NORVO_TRY(step_exec(db, 6, kDomainsTable, "Failed to create domains table: "));
  NORVO_TRY(step_exec(db, 6, kEmbeddingsTable, "Failed to create embeddings table: "));
  NLOG_INFO(kTarget, "Migration v6 complete: Added analysis tables (calls, patterns, domains, embeddings)");
  return {};
}

Status migrate_to_7(sqlite::Db& db) {
  // Each column is added separately and the first failure stops the step, leaving earlier columns
  // in place for a rerun to skip.
  for (auto col : {"http_method", "route_path", "router_prefix"})
    NORVO_TRY(add_column_if_missing(db, 7, "artifacts", col, "TEXT"));
  NLOG_INFO(kTarget, "Migration v7 complete: Added HTTP metadata columns to artifacts");
  return {};
}

Status migrate_to_8(sqlite::Db& db) {
  for (auto col : {"direct_dependencies", "dependency_chain", "security_dependencies"})
    NORVO_TRY(add_column_if_missing(db, 8, "artifacts", col, "TEXT NOT NULL DEFAULT '[]'"));
  NLOG_INFO(kTarget, "Migration v8 complete: Added dependency columns to artifacts");
  return {};
}

Status migrate_to_9(sqlite::Db& db) {
  NORVO_TRY(add_column_if_missing(db, 9, "artifacts", "request_models", "TEXT NOT NULL DEFAULT '[]'"));
  NORVO_TRY(add_column_if_missing(db, 9, "artifacts", "response_models", "TEXT NOT NULL DEFAULT '[]'"));
  NORVO_TRY(add_column_if_missing(db, 9, "artifacts", "pydantic_fields_summary", "TEXT"));
  NORVO_TRY(add_column_if_missing(db, 9, "artifacts", "pydantic_validators_summary", "TEXT"));
  NLOG_INFO(kTarget, "Migration v9 complete: Added request/response schema columns to artifacts");
  return {};
}

Status migrate_to_10(sqlite::Db& db) {
  // Per-file state of incremental scans: last_modified holds nanoseconds
  // from now on; a row from before has none of this and is rescanned.
  NORVO_TRY(add_column_if_missing(db, 10, "files", "size", "INTEGER NOT NULL DEFAULT 0"));
  NORVO_TRY(add_column_if_missing(db, 10, "files", "ctime_ns", "INTEGER NOT NULL DEFAULT 0"));
  NORVO_TRY(add_column_if_missing(db, 10, "files", "fastapi_facts", "TEXT"));
  // Rows of older scans ran at module level and were never resolved.
  NORVO_TRY(add_column_if_missing(db, 10, "imports", "scope", "TEXT NOT NULL DEFAULT 'module'"));
  NORVO_TRY(add_column_if_missing(db, 10, "calls", "resolved_callee", "TEXT"));
  // The table text uses IF NOT EXISTS, so running it as a step is harmless where the creation
  // script already made the table.
  NORVO_TRY(step_exec(db, 10, kBodyPrintsTable, "Failed to create body_prints table: "));
  NLOG_INFO(kTarget, "Migration v10 complete: Added file state for incremental scans, import scopes and resolved callees");
  return {};
}

// kSteps is indexed by the target version: entry t holds the function that moves t-1 to t, and the
// empty slots 0 and 1 have no step.
Status apply_step(sqlite::Db& db, uint32_t t) {
  // Version 1 is the first schema: nothing to change.
  static constexpr Status (*kSteps[])(sqlite::Db&) = {nullptr,      nullptr,      migrate_to_2, migrate_to_3,
                                                      migrate_to_4, migrate_to_5, migrate_to_6, migrate_to_7,
                                                      migrate_to_8, migrate_to_9, migrate_to_10};
  if (t == 1) return {};
  // Any t past 10 or without a function logs a warning and succeeds, so migrate still records it
  // as reached.
  if (t >= std::size(kSteps) || !kSteps[t]) {
    NLOG_WARN(kTarget, "Unknown migration version - skipping", {"version", t});
    return {};
  }
  return kSteps[t](db);
}

// Names of the tables and indexes the creation script defines.
const std::unordered_set<std::string>& defined_names() {
  // Scanned once from the text of the creation script plus kIndexesOfCurrentColumns, so the set
  // follows the SQL that creates the objects.
  static const std::unordered_set<std::string> names = [] {
    std::unordered_set<std::string> out;
    const std::string sql = full_script() + kIndexesOfCurrentColumns;
    for (std::string_view head : {"CREATE TABLE IF NOT EXISTS ", "CREATE INDEX IF NOT EXISTS "}) {
      // Each search starts one character past the previous match, so every CREATE of that kind is
      // found in order.
      for (size_t at = sql.find(head); at != std::string_view::npos; at = sql.find(head, at + 1)) {
        // The name ends at the first character that is not a letter, digit or underscore: "CREATE
        // INDEX IF NOT EXISTS idx_imports_source ON" yields idx_imports_source.
        size_t start = at + head.size(), end = start;
        while (end < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[end])) || sql[end] == '_')) ++end;
        out.emplace(sql.substr(start, end - start));
      }
    }
    return out;
  }();
  return names;
}

// Why an object of sqlite_schema is not one of ours; empty when it is.
std::string foreign_object(std::string_view type, const std::string& name, std::string_view sql, bool newer) {
  // The order of tests matters: triggers, views and virtual tables are refused whatever their name
  // and even in a newer database, before the name checks that admit SQLite's own objects and ours.
  // For example any trigger gives "trigger", and an extra table notes gives "table" at version 10
  // but "" at version 11.
  if (type == "trigger" || type == "view") return std::string(type);
  if (sql.starts_with("CREATE VIRTUAL TABLE")) return "virtual table";
  if (name.starts_with("sqlite_")) return {};  // SQLite's own (sequence, statistics, automatic indexes)
  if (defined_names().contains(name)) return {};
  // A newer schema may add tables and indexes of its own.
  if (newer) return {};
  return type == "index" ? "index" : "table";
}

}  // namespace

std::string_view schema_script() { return full_script(); }

// newer stays false when the version cannot be read, which applies the stricter rule. Only the
// first foreign object is reported, and the schema is only read, never changed.
Status check_schema_objects(sqlite::Db& db) {
  bool newer = false;
  if (auto v = get_version(db)) newer = *v > kSchemaVersion;
  auto stmt = NORVO_TRY(db.prepare("SELECT type, name, sql FROM sqlite_schema", "check_schema"));
  while (NORVO_TRY(stmt.step("check_schema"))) {
    std::string type = stmt.column_text(0), name = stmt.column_text(1);
    std::string what = foreign_object(type, name, stmt.column_text(2), newer);
    if (what.empty()) continue;
    NLOG_ERROR(kTarget, "Index database holds an object Norvo does not define; it is not used", {"type", what},
               {"name", name});
    return fail(AtlasError::database(
        "check_schema", "The index database holds a " + what + " named '" + name +
                            "' that Norvo does not define (it may come from someone else). "
                            "Run `norvo clean` to remove it; the next scan rebuilds the index."));
  }
  return {};
}

// Each source is checked for existence first, so a blank database returns 0 instead of an error.
// Metadata values of 0 or text that does not parse are ignored. Example: schema_version 7 and
// metadata "10" log a warning and give 7, so steps 8 to 10 run again and their column checks skip
// what exists.
Result<uint32_t> get_version(sqlite::Db& db) {
  uint32_t table_version = 0;
  if (NORVO_TRY(table_exists(db, "schema_version", "get_version"))) {
    auto v = read_table_version(db);
    table_version = v ? *v : 0;  // an unreadable table counts as version 0
  }
  if (!NORVO_TRY(table_exists(db, "metadata", "get_version_metadata"))) return table_version;
  auto stmt = NORVO_TRY(db.prepare("SELECT value FROM metadata WHERE key = 'schema_version'", "get_version_metadata"));
  bool row = NORVO_TRY(stmt.step("get_version_metadata"));
  if (!row) return table_version;
  auto meta = parse_u32(stmt.column_text(0));
  if (meta && *meta != 0 && *meta != table_version) {
    NLOG_WARN(kTarget, "Schema version mismatch between metadata and schema_version table",
              {"metadata_version", *meta}, {"table_version", table_version});
    return std::min(*meta, table_version);
  }
  return table_version;
}

// Every row is deleted first so that MAX(version) in read_table_version equals v; the metadata
// copy is written as decimal text, the form parse_u32 reads back.
Status set_version(sqlite::Db& db, uint32_t v) {
  NORVO_TRY(db.exec("DELETE FROM schema_version", "set_version"));
  auto ins = NORVO_TRY(db.prepare("INSERT INTO schema_version (version) VALUES (?1)", "set_version"));
  NORVO_TRY(ins.bind(1, v).run("set_version"));
  auto meta = NORVO_TRY(db.prepare(
      "INSERT OR REPLACE INTO metadata (key, value, updated_at) VALUES ('schema_version', ?1, datetime('now'))",
      "set_metadata"));
  NORVO_TRY(meta.bind(1, std::to_string(v)).run("set_metadata"));
  return {};
}

Result<bool> column_exists(sqlite::Db& db, std::string_view table, std::string_view column) {
  auto stmt = NORVO_TRY(db.prepare("PRAGMA table_info(" + std::string(table) + ")", "pragma_table_info"));
  while (NORVO_TRY(stmt.step("pragma_table_info_next"))) {
    if (stmt.column_text(1) == column) return true;
  }
  return false;
}

// The object check comes first, so a database holding a foreign object is refused before any
// statement writes to it.
Status migrate(sqlite::Db& db) {
  NORVO_TRY(check_schema_objects(db));
  auto detected = get_version(db);
  if (!detected) {
    NLOG_ERROR(kTarget, "Database schema is corrupted. Run `norvo clean && norvo scan` to rebuild.");
    return fail(AtlasError::database("check_schema", "Schema version table is corrupted or missing"));
  }
  uint32_t v = *detected;
  // Version 0 and the current version take the same path: no numbered step runs, only the indexes
  // of current columns are created.
  if (v == 0 || v == kSchemaVersion) {
    NLOG_DEBUG(kTarget, "Schema is up to date", {"version", v});
    // Version 10 gained columns after its first indexes were written: those
    // indexes get them now instead of failing at the first write.
    if (v == kSchemaVersion) {
      NORVO_TRY(add_column_if_missing(db, v, "body_prints", "signature", "TEXT"));
      NORVO_TRY(add_column_if_missing(db, v, "files", "fastapi_facts", "TEXT"));
    }
    // Creates idx_calls_resolved; IF NOT EXISTS makes this a no-op on later opens.
    return db.exec(kIndexesOfCurrentColumns, "schema");
  }
  // The warning is the only effect: no step, version record or index is written.
  if (v > kSchemaVersion) {
    NLOG_WARN(kTarget,
              "Database was created by a newer version of Norvo. Some features may not work correctly. "
              "Consider upgrading.",
              {"db_version", v}, {"lib_version", kSchemaVersion});
    return {};
  }
  NLOG_INFO(kTarget, "Running schema migrations", {"from", v}, {"to", kSchemaVersion});
  uint32_t from = NORVO_TRY(get_version(db));
  // The version is recorded after each step, not once at the end; from 7 the loop runs 8, 9 and
  // 10, and a failure in 9 leaves 8 recorded for the next open to resume from.
  for (uint32_t t = from + 1; t <= kSchemaVersion; ++t) {
    NLOG_DEBUG(kTarget, "Running migration", {"version", t});
    NORVO_TRY(apply_step(db, t));
    NORVO_TRY(set_version(db, t));
  }
  // Only after the last step does calls have resolved_callee, so its index waits until here.
  NORVO_TRY(db.exec(kIndexesOfCurrentColumns, "schema"));
  NLOG_INFO(kTarget, "Migrations complete", {"version", kSchemaVersion});
  return {};
}

}  // namespace norvo::atlas::storage
