// SQLite calls and the mapping of their failures to Database errors.
#include "atlas/storage/sqlite.h"

#include <sqlite3.h>

#include <utility>

#include "core/interrupt.h"

namespace norvo::atlas::storage::sqlite {

namespace {
// A null handle means no connection could be allocated at all, so there is no connection to ask
// for a message.
AtlasError db_error(sqlite3* db, std::string_view operation) {
  return AtlasError::database(std::string(operation), db ? sqlite3_errmsg(db) : "out of memory");
}
}  // namespace

// The self-move guard keeps the statement from finalizing the one it would keep. The source's
// handle is nulled so its destructor finalizes nothing; its other fields are left as they were.
Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    if (s_) sqlite3_finalize(s_);
    db_ = o.db_;
    s_ = o.s_;
    progress_ = o.progress_;
    bind_rc_ = o.bind_rc_;
    o.s_ = nullptr;
  }
  return *this;
}

Stmt::~Stmt() {
  if (s_) sqlite3_finalize(s_);
}

// Only the first failing bind is kept. If parameter 2 fails with SQLITE_RANGE and parameter 3 then
// fails as well, step() still reports SQLITE_RANGE.
static void keep_first(int& slot, int rc) {
  if (slot == SQLITE_OK && rc != SQLITE_OK) slot = rc;
}

Stmt& Stmt::bind(int idx, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's string may be gone before
  // step().
  keep_first(bind_rc_, sqlite3_bind_text64(s_, idx, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}
Stmt& Stmt::bind(int idx, const std::optional<std::string>& text) {
  // An empty optional binds SQL NULL, not an empty string.
  return text ? bind(idx, std::string_view(*text)) : bind_null(idx);
}
Stmt& Stmt::bind(int idx, int64_t v) {
  keep_first(bind_rc_, sqlite3_bind_int64(s_, idx, v));
  return *this;
}
Stmt& Stmt::bind(int idx, double v) {
  keep_first(bind_rc_, sqlite3_bind_double(s_, idx, v));
  return *this;
}
Stmt& Stmt::bind_blob(int idx, std::string_view bytes) {
  keep_first(bind_rc_, sqlite3_bind_blob64(s_, idx, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
  return *this;
}
Stmt& Stmt::bind_null(int idx) {
  keep_first(bind_rc_, sqlite3_bind_null(s_, idx));
  return *this;
}

Result<bool> Stmt::step(std::string_view operation) {
  // The stored bind code is turned into text with sqlite3_errstr, because the connection's last
  // message may describe some other call.
  if (bind_rc_ != SQLITE_OK) return fail(AtlasError::database(std::string(operation), sqlite3_errstr(bind_rc_)));
  // After an interrupt nothing more is written or read: the caller's
  // transaction is rolled back as the error travels up.
  if (interrupt_requested()) return fail(interrupted_error());
  // The counter restarts for every step, so the progress limit bounds each step call rather than
  // the connection's whole life.
  if (progress_) progress_->ticks = 0;
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // SQLITE_INTERRUPT without a pending interrupt comes from on_progress passing its tick limit,
  // and is reported as an ordinary database error.
  if (rc == SQLITE_INTERRUPT && interrupt_requested()) return fail(interrupted_error());
  return fail(db_error(db_, operation));
}

Status Stmt::run(std::string_view operation) {
  // Rows are discarded; the first failing step ends the loop and its error is returned.
  while (NORVO_TRY(step(operation))) {
  }
  return {};
}

// Clearing bind_rc_ keeps a bind failure of the previous execution from failing the next one. The
// return code of sqlite3_reset is not looked at.
void Stmt::reset() {
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
  bind_rc_ = SQLITE_OK;
}

int64_t Stmt::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

bool Stmt::is_null(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }
int64_t Stmt::column_int(int col) const { return sqlite3_column_int64(s_, col); }
double Stmt::column_double(int col) const { return sqlite3_column_double(s_, col); }
// sqlite3_column_bytes is read after sqlite3_column_text, so it gives the length of the text form.
// A NULL column yields "".
std::string Stmt::column_text(int col) const {
  const unsigned char* p = sqlite3_column_text(s_, col);
  if (!p) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(s_, col)));
}
// Unlike column_text, this keeps NULL apart from an empty string.
std::optional<std::string> Stmt::column_opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return column_text(col);
}
int Stmt::column_count() const { return sqlite3_column_count(s_); }

// progress_ moves with the handle, so the pointer registered with the progress handler stays
// valid.
Db& Db::operator=(Db&& o) noexcept {
  if (this != &o) {
    if (db_) sqlite3_close_v2(db_);
    db_ = o.db_;
    progress_ = std::move(o.progress_);
    o.db_ = nullptr;
  }
  return *this;
}

Db::~Db() {
  if (db_) sqlite3_close_v2(db_);
}

bool threads_supported() { return sqlite3_threadsafe() != 0; }

Result<Db::Version> Db::version() {
  auto stmt = NORVO_TRY(prepare("PRAGMA data_version", "data_version"));
  bool row = NORVO_TRY(stmt.step("data_version"));
  return Version{row ? stmt.column_int(0) : 0, sqlite3_total_changes64(db_)};
}

Result<Db> Db::open(const std::string& path, int busy_timeout_ms) {
  sqlite3* raw = nullptr;
  // NOFOLLOW refuses a path whose file is a symbolic link. NOMUTEX leaves locking to the
  // one-thread-at-a-time rule.
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                           nullptr);
  // sqlite3_open_v2 may hand back a handle even when it fails. Wrapping it here closes it on that
  // path too, and db_error still reads its message first.
  Db db(raw);  // closes on every path, even a failed open
  if (rc != SQLITE_OK) return fail(db_error(raw, "open"));
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, busy_timeout_ms);
  // If hardening fails, `db` is dropped, which closes the connection.
  NORVO_TRY(db.harden());
  return db;
}

// A database file may come from someone else (committed to a repository):
// it is data, never code. Defensive mode refuses writes to the schema and
// the file's pages from SQL; untrusted-schema mode keeps functions with side
// effects out of views, triggers and indexes; triggers and views are off
// altogether (the schema defines none). The progress handler lets an
// interrupt stop any statement and bounds the work of one.
Status Db::harden() {
  const std::pair<int, int> settings[] = {
      {SQLITE_DBCONFIG_DEFENSIVE, 1},      {SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0},
      {SQLITE_DBCONFIG_ENABLE_TRIGGER, 0}, {SQLITE_DBCONFIG_ENABLE_VIEW, 0},
      {SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0},
  };
  for (auto [op, value] : settings) {
    int applied = -1;
    // Each setting is read back through `applied`. A library that accepts the call but does not
    // take the value is treated as a failure too.
    if (sqlite3_db_config(db_, op, value, &applied) != SQLITE_OK || applied != value)
      return fail(AtlasError::database("open", "cannot apply a defensive setting"));
  }
  // The handler is given a raw pointer, so the counter lives on the heap, where moves of Db do not
  // shift it.
  progress_ = std::make_unique<Progress>();
  sqlite3_progress_handler(db_, kProgressPeriod, &Db::on_progress, progress_.get());
  return {};
}

// A nonzero return stops the running statement with SQLITE_INTERRUPT. The 2,000,001st call within
// one step ends it, at about 2e10 steps.
int Db::on_progress(void* arg) {
  auto* p = static_cast<Progress*>(arg);
  if (interrupt_requested()) return 1;
  return ++p->ticks > kMaxProgressTicks ? 1 : 0;
}

Status Db::exec(std::string_view sql, std::string_view operation) {
  // ROLLBACK is exempt so that a Transaction dropped after an interrupt can still undo its work.
  if (sql != "ROLLBACK" && interrupt_requested()) return fail(interrupted_error());
  // sqlite3_exec needs a NUL-terminated string, which a string_view does not promise.
  std::string owned(sql);
  char* err = nullptr;
  if (progress_) progress_->ticks = 0;
  int rc = sqlite3_exec(db_, owned.c_str(), nullptr, nullptr, &err);
  if (rc == SQLITE_INTERRUPT && interrupt_requested()) {
    sqlite3_free(err);
    return fail(interrupted_error());
  }
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    return fail(AtlasError::database(std::string(operation), std::move(msg)));
  }
  return {};
}

Result<Stmt> Db::prepare(std::string_view sql, std::string_view operation) {
  sqlite3_stmt* s = nullptr;
  // The explicit length means no terminator is needed. Only the first statement of `sql` is
  // compiled; the tail is ignored.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s, nullptr);
  if (rc != SQLITE_OK) {
    if (s) sqlite3_finalize(s);
    return fail(db_error(db_, operation));
  }
  return Stmt(db_, s, progress_.get());
}

int64_t Db::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
std::string Db::errmsg() const { return sqlite3_errmsg(db_); }

Result<Transaction> Transaction::begin(Db& db) {
  NORVO_TRY(db.exec("BEGIN DEFERRED", "transaction"));
  return Transaction(&db);
}

Result<Transaction> Transaction::begin_immediate(Db& db) {
  NORVO_TRY(db.exec("BEGIN IMMEDIATE", "transaction"));
  return Transaction(&db);
}

Transaction::~Transaction() {
  // A moved-from transaction has done_ set, so only its new owner rolls back.
  if (!done_) (void)db_->exec("ROLLBACK", "rollback");
}

Status Transaction::commit() {
  // done_ is set only after COMMIT succeeds, so a failed commit is still rolled back on drop.
  NORVO_TRY(db_->exec("COMMIT", "commit"));
  done_ = true;
  return {};
}

}  // namespace norvo::atlas::storage::sqlite
