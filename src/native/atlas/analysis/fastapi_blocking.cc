/*
 * Sorts callee names into blocking categories and finds, from one function, the shortest call path
 * down to such a callee. The BlockingReach constructor indexes call edges by caller, and function
 * and method records by simple and qualified name. path_from then walks breadth-first from a
 * record, asking blocking_call_category about each edge and resolve where each callee leads. The
 * object keeps a reference to the records vector and pointers into both vectors it was built from,
 * so both must outlive it and stay unchanged.
 */
#include "atlas/analysis/fastapi_blocking.h"

#include <algorithm>
#include <array>
#include <deque>
#include <unordered_set>

#include "util/text.h"

namespace norvo::atlas::analysis {

namespace {

bool one_of(std::string_view s, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// add/add_all only stage objects (no I/O); get is also every dict's method,
// so it counts only on a receiver named as a session.
bool db_method(std::string_view m) {
  return one_of(m, {"exec", "execute", "executemany", "query", "commit", "refresh", "delete", "flush", "scalar",
                    "scalars", "merge", "rollback", "begin", "connect", "fetchone", "fetchall", "fetchmany"});
}

// Digits and underscores are ignored, so "DB_POOL" counts as capitals, while "_" (no letter) and
// "Db" (a lowercase letter) do not.
bool all_caps(std::string_view r) {
  bool letter = false;
  for (char c : r) {
    if (c >= 'a' && c <= 'z') return false;
    letter = letter || (c >= 'A' && c <= 'Z');
  }
  return letter;
}

// A receiver in capitals is a module constant (a pool or a dict), not a session.
bool db_receiver(std::string_view r, std::string_view method) {
  if (all_caps(r)) return false;
  std::string l = util::ascii_lower(r);
  bool session = l.find("session") != std::string::npos;
  if (method == "get") return session;
  return session || one_of(l, {"db", "engine", "conn", "connection", "cursor"});
}

// A caller as artifacts name it: call rows and artifacts share the
// class-qualified name.
const std::string& caller_key(const storage::CallEdge& e) { return e.caller_qualified_name; }

}  // namespace

// The method is the text after the last dot, and the receiver is only the segment just before it:
// "self.db.execute" gives receiver "db" and method "execute", hence "db_session". The checks run
// in order and the first hit wins, so "requests.get" reaches the http rule only after the session
// test rejects receiver "requests".
std::optional<std::string> blocking_call_category(std::string_view callee) {
  size_t dot = callee.rfind('.');
  std::string_view method = dot == std::string_view::npos ? callee : callee.substr(dot + 1);
  if (dot != std::string_view::npos) {
    std::string_view receiver = callee.substr(0, dot);
    if (size_t inner = receiver.rfind('.'); inner != std::string_view::npos) receiver = receiver.substr(inner + 1);
    if ((db_method(method) || method == "get") && db_receiver(receiver, method)) return "db_session";
  }
  if (callee.starts_with("requests.") || callee.starts_with("urllib.request.") || callee == "urlopen") return "http";
  if (callee.starts_with("httpx.") &&
      one_of(method, {"get", "post", "put", "patch", "delete", "head", "options", "request", "stream"}))
    return "http";
  if (callee == "time.sleep") return "sleep";
  if (callee.starts_with("subprocess.") || callee == "os.system" || callee == "os.popen") return "subprocess";
  if (callee.starts_with("psycopg2.") || callee == "sqlite3.connect" || callee == "pymysql.connect") return "db_driver";
  if (callee.starts_with("smtplib.SMTP")) return "smtp";
  // With no dot the method is the whole callee, so a bare "read_text" matches as well as
  // "path.read_text".
  if (callee == "open" || one_of(method, {"read_text", "write_text", "read_bytes", "write_bytes"})) return "file_io";
  return std::nullopt;
}

BlockingReach::BlockingReach(const std::vector<AnalysisRecord>& records, const std::vector<storage::CallEdge>& calls)
    : records_(records) {
  for (const auto& e : calls) {
    // Edges keep the order of `calls`, which decides which blocking callee path_from reports when
    // one function makes several such calls.
    by_caller_[e.caller_qualified_name].push_back(&e);
    std::string key = caller_key(e);
    if (key != e.caller_qualified_name) by_caller_[key].push_back(&e);
  }
  for (const auto& r : records_) {
    if (r.def.kind != parser::DefinitionKind::Function && r.def.kind != parser::DefinitionKind::Method) continue;
    by_name_[r.def.name].push_back(&r);
    by_qualified_.emplace(r.qualified_name, &r);
  }
}

// An exact qualified name wins. Otherwise a same-module record with the simple name is taken only
// for a bare call or a self./cls. call. A self. call with no such record falls through to the
// owner test below, with "self" as the owner.
const AnalysisRecord* BlockingReach::resolve(const std::string& callee, const AnalysisRecord& from) const {
  if (auto it = by_qualified_.find(callee); it != by_qualified_.end()) return it->second;
  size_t dot = callee.rfind('.');
  std::string name = dot == std::string::npos ? callee : callee.substr(dot + 1);
  auto it = by_name_.find(name);
  if (it == by_name_.end()) return nullptr;
  const auto& cands = it->second;
  for (const auto* r : cands)
    if (r->module == from.module && (dot == std::string::npos || callee.starts_with("self.") || callee.starts_with("cls.")))
      return r;
  if (dot != std::string::npos) {
    // crud.create_user: a record named create_user in a module ending with crud.
    std::string owner = callee.substr(0, dot);
    const AnalysisRecord* found = nullptr;
    for (const auto* r : cands) {
      // The added "." keeps "crud.save" from matching module "app.mycrud". A second matching
      // record makes the callee ambiguous.
      if (!(r->module == owner || r->module.ends_with("." + owner))) continue;
      if (found) return nullptr;  // ambiguous
      found = r;
    }
    return found;
  }
  return cands.size() == 1 ? cands.front() : nullptr;
}

// nodes serves as the queue and is read in index order, so the first blocking call found lies at
// the smallest depth. seen stops cycles and repeat visits.
std::optional<std::vector<std::string>> BlockingReach::path_from(const AnalysisRecord& record) const {
  struct Node {
    const AnalysisRecord* r;
    size_t parent;  // index into `nodes`, or npos
    size_t depth;
  };
  constexpr size_t npos = static_cast<size_t>(-1);
  std::vector<Node> nodes{{&record, npos, 0}};
  std::unordered_set<const AnalysisRecord*> seen{&record};
  // Follows parent indices back to the root, then reverses: a handler calling a helper that calls
  // requests.get yields [handler, helper, requests.get].
  auto path_to = [&](size_t i, const std::string& callee) {
    std::vector<std::string> path{callee};
    for (; i != npos; i = nodes[i].parent) path.push_back(nodes[i].r->qualified_name);
    std::reverse(path.begin(), path.end());
    return path;
  };
  for (size_t i = 0; i < nodes.size(); ++i) {
    // Copied, and indices are used instead of references, because push_back below may reallocate
    // nodes.
    Node n = nodes[i];
    auto it = by_caller_.find(n.r->qualified_name);
    if (it == by_caller_.end()) continue;
    for (const auto* e : it->second) {
      // Async edges are skipped only as blocking callees. The loop below still follows them, so
      // the body of an awaited function is searched.
      if (e->call_type == CallType::Async) continue;  // awaited: never blocking
      if (blocking_call_category(e->callee_qualified_name)) return path_to(i, e->callee_qualified_name);
    }
    // The root has depth 0, so nodes up to depth 5 are queued and checked, and a path holds at
    // most six functions before the blocking callee.
    if (n.depth + 1 >= kMaxBlockingDepth) continue;
    for (const auto* e : it->second) {
      const AnalysisRecord* next = resolve(e->callee_qualified_name, *n.r);
      if (!next || nodes.size() >= kMaxBlockingNodes || !seen.insert(next).second) continue;
      nodes.push_back({next, i, n.depth + 1});
    }
  }
  return std::nullopt;
}

}  // namespace norvo::atlas::analysis
