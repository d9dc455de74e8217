// Blocking calls reached from FastAPI handlers. An `async def` handler runs on
// the event loop, so a synchronous database, HTTP, file or process call
// anywhere below it stalls every request; a plain `def` handler runs in
// FastAPI's threadpool, where the same call is correct.
//
// The built-in list of blocking calls (callee names as written):
//   - synchronous SQLAlchemy/SQLModel session, engine, connection and cursor
//     methods: a receiver whose last name contains "session", or is "db",
//     "engine", "conn", "connection" or "cursor" (not a name in capitals,
//     which is a module constant), with one of exec, execute, executemany,
//     query, commit, refresh, delete, flush, scalar, scalars, merge,
//     rollback, begin, connect, fetchone, fetchall, fetchmany; get only on a
//     receiver named as a session (every dict has get); add and add_all only
//     stage objects and never block;
//   - requests.* and httpx's synchronous module functions (httpx.get, ...);
//   - urllib.request.* and urlopen; time.sleep; subprocess.*; os.system,
//     os.popen; psycopg2.*, sqlite3.connect, pymysql.connect, smtplib.SMTP*;
//   - file I/O: the built-in open, and read_text/write_text/read_bytes/
//     write_bytes methods.
// An awaited call, and the item of an `async with` or the iterable of an
// `async for`, is never blocking.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "atlas/analysis/fastapi_scaling.h"
#include "atlas/storage/repository.h"

namespace norvo::atlas::analysis {

// The category of a blocking callee ("db_session", "http", "sleep",
// "subprocess", "file_io", "db_driver", "smtp"), or nullopt.
std::optional<std::string> blocking_call_category(std::string_view callee);

inline constexpr size_t kMaxBlockingDepth = 6;    // call levels followed below a handler
inline constexpr size_t kMaxBlockingNodes = 256;  // functions visited per handler

// Walks the call graph from analysis records down to blocking calls. Callees
// are matched to records by name (same module first, else a record whose
// qualified name ends with the dotted callee, else the only record of that
// name).
class BlockingReach {
 public:
  BlockingReach(const std::vector<AnalysisRecord>& records, const std::vector<storage::CallEdge>& calls);

  // The shortest call path from `record` to a blocking call: the qualified
  // names of the functions on the way, then the blocking callee; nullopt when
  // none is reached within the bounds.
  std::optional<std::vector<std::string>> path_from(const AnalysisRecord& record) const;

 private:
  const AnalysisRecord* resolve(const std::string& callee, const AnalysisRecord& from) const;

  const std::vector<AnalysisRecord>& records_;
  std::unordered_map<std::string, std::vector<const storage::CallEdge*>> by_caller_;
  std::unordered_map<std::string, std::vector<const AnalysisRecord*>> by_name_;
  std::unordered_map<std::string, const AnalysisRecord*> by_qualified_;
};

}  // namespace norvo::atlas::analysis
