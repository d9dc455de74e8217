// Thin RAII wrapper over the SQLite C API. Every failure is returned as an
// AtlasError of kind Database naming the caller's operation, with SQLite's
// own message as text. Connections and statements are single-thread objects:
// one thread at a time, and another thread only where threads_supported().
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace norvo::atlas::storage::sqlite {

class Db;

// Whether this SQLite library may serve a connection from another thread
// than the one that opened it (it was built with its own locking).
bool threads_supported();

// A prepared statement. Parameters are numbered from 1, columns from 0.
class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&& o) noexcept : db_(o.db_), s_(o.s_), progress_(o.progress_), bind_rc_(o.bind_rc_) { o.s_ = nullptr; }
  Stmt& operator=(Stmt&& o) noexcept;
  ~Stmt();

  // Binding failures surface at step()/run(), under the operation given there.
  Stmt& bind(int idx, std::string_view text);
  Stmt& bind(int idx, const char* text) { return bind(idx, std::string_view(text)); }
  Stmt& bind(int idx, const std::string& text) { return bind(idx, std::string_view(text)); }
  Stmt& bind(int idx, const std::optional<std::string>& text);
  Stmt& bind(int idx, int64_t v);
  Stmt& bind(int idx, int v) { return bind(idx, static_cast<int64_t>(v)); }
  Stmt& bind(int idx, uint64_t v) { return bind(idx, static_cast<int64_t>(v)); }
  Stmt& bind(int idx, uint32_t v) { return bind(idx, static_cast<int64_t>(v)); }
  Stmt& bind(int idx, double v);
  Stmt& bind_null(int idx);
  Stmt& bind_blob(int idx, std::string_view bytes);  // read back with column_text

  // Advances one row: true when a row is available, false when done. A
  // step stopped by an interrupt fails with interrupted_error().
  Result<bool> step(std::string_view operation);
  // Steps until done, ignoring rows.
  Status run(std::string_view operation);
  // Resets for re-execution with new bindings.
  void reset();

  bool is_null(int col) const;
  int64_t column_int(int col) const;
  double column_double(int col) const;
  std::string column_text(int col) const;  // "" for NULL
  std::optional<std::string> column_opt_text(int col) const;
  int column_count() const;
  // The rowid of the connection's last insert.
  int64_t last_insert_rowid() const;

  sqlite3_stmt* raw() const { return s_; }

 private:
  friend class Db;
  struct Progress;
  Stmt(sqlite3* db, sqlite3_stmt* s, Progress* progress) : db_(db), s_(s), progress_(progress) {}
  sqlite3* db_ = nullptr;
  sqlite3_stmt* s_ = nullptr;
  Progress* progress_ = nullptr;  // the connection's, reset per step
  int bind_rc_ = 0;  // first failing bind, reported by step()
};

// An open connection, owned exclusively.
class Db {
 public:
  Db() = default;
  Db(Db&& o) noexcept : db_(o.db_), progress_(std::move(o.progress_)) { o.db_ = nullptr; }
  Db& operator=(Db&& o) noexcept;
  ~Db();

  // Opens read-write, creating the file, without SQLite's own mutex, with
  // extended result codes and the given busy timeout, in defensive mode with
  // triggers, views and extensions off and the schema untrusted (the file may
  // come from someone else). Every statement can be stopped by an interrupt
  // and stops by itself after about kMaxProgressTicks x kProgressPeriod
  // virtual-machine steps. Failure: operation "open".
  static Result<Db> open(const std::string& path, int busy_timeout_ms);

  // Runs a script of one or more statements.
  Status exec(std::string_view sql, std::string_view operation);
  Result<Stmt> prepare(std::string_view sql, std::string_view operation);

  int64_t last_insert_rowid() const;
  std::string errmsg() const;
  // Changes since the connection opened: commits of other connections
  // (PRAGMA data_version) and rows this one changed. Equal values mean that
  // nothing read from the database since can have changed.
  struct Version {
    int64_t data_version = -1;
    int64_t total_changes = -1;
    bool operator==(const Version&) const = default;
  };
  Result<Version> version();
  sqlite3* raw() const { return db_; }

 private:
  using Progress = Stmt::Progress;
  explicit Db(sqlite3* db) : db_(db) {}
  Status harden();
  static int on_progress(void* arg);

  sqlite3* db_ = nullptr;
  std::unique_ptr<Progress> progress_;  // stable address for the handler
};

struct Stmt::Progress {
  uint64_t ticks = 0;  // handler calls since the current statement started
};

inline constexpr int kProgressPeriod = 10000;
inline constexpr uint64_t kMaxProgressTicks = 2000000;  // 2e10 steps: far beyond any query of ours

// "BEGIN DEFERRED" ... "COMMIT"; dropping it uncommitted issues "ROLLBACK"
// (a failing rollback is ignored). Begin failure: operation "transaction".
class Transaction {
 public:
  static Result<Transaction> begin(Db& db);
  // Takes the write lock at once (waiting up to the busy timeout), for a
  // transaction that reads and then writes: a deferred one that has read
  // cannot wait for another writer and fails with "database is locked".
  static Result<Transaction> begin_immediate(Db& db);
  Transaction(Transaction&& o) noexcept : db_(o.db_), done_(o.done_) { o.done_ = true; }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  // Failure: operation "commit"; the transaction is then rolled back on drop.
  Status commit();

 private:
  explicit Transaction(Db* db) : db_(db) {}
  Db* db_;
  bool done_ = false;
};

}  // namespace norvo::atlas::storage::sqlite
