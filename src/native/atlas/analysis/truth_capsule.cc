// Truth capsules: endpoint selection, name resolution, the evidence groups.
#include "atlas/analysis/truth_capsule.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <set>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "atlas/atlas.h"
#include "atlas/project/fastapi_app.h"
#include "atlas/staleness.h"
#include "core/logging.h"

namespace norvo::atlas::analysis {

using json = nlohmann::json;

namespace {

// Every request problem in this file goes through this helper as an unavailable error with false
// as its second argument, so callers see one error kind for a bad mode, a missing endpoint, an
// ambiguous route and a strict failure.
AtlasError request_error(std::string message) { return AtlasError::unavailable(std::move(message), false); }

bool has_tag(const Artifact& a, std::string_view tag) {
  return std::find(a.tags.begin(), a.tags.end(), tag) != a.tags.end();
}

// ASCII-only case folding: bytes outside A–Z, including UTF-8 sequences, pass through unchanged.
// It is used to compare HTTP methods and to look for "exception_handler" in callee names.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// ASCII-only upper-casing, so a tagged method such as "get" prints as "GET" in the capsule id, the
// endpoint dict and the candidate lists.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Empty pieces are dropped, so doubled, leading or trailing separators add nothing: "/a//b/" split
// on '/' gives ["a", "b"], and an empty input gives no pieces. The views point into s, which must
// outlive the result.
std::vector<std::string_view> split_nonempty(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t cut = s.find(sep, start);
    if (cut == std::string_view::npos) cut = s.size();
    if (cut > start) out.push_back(s.substr(start, cut - start));
    start = cut + 1;
  }
  return out;
}

std::string_view strip_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// A typed path parameter such as {id:int} never counts as a literal match.
bool is_converter_segment(std::string_view seg) {
  // An untyped parameter such as {id} still counts as a literal match when both sides spell it the
  // same way.
  return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}' && seg.find(':') != std::string_view::npos;
}

// This closeness only ranks candidates for the no-match message and never selects one. Equal paths
// after slash stripping score 100, the same segment count adds 50, and each equal segment at the
// same position adds 10. For example, "/users/{id}" against "/users/5" scores 50 + 10 = 60, and
// against "/users/{id}/" it scores 100 + 50 + 10 + 10 = 170.
uint64_t route_score(std::string_view route, std::string_view requested) {
  std::string_view a = strip_slashes(route), b = strip_slashes(requested);
  uint64_t score = a == b ? 100 : 0;
  auto ra = split_nonempty(a, '/'), rb = split_nonempty(b, '/');
  if (ra.size() == rb.size()) score += 50;
  for (size_t i = 0; i < std::min(ra.size(), rb.size()); ++i)
    if (ra[i] == rb[i] && !is_converter_segment(ra[i])) score += 10;
  return score;
}

// A router prefix and a route path as one path.
std::string joined_path(std::string_view prefix, std::string_view route) {
  // The result always has one leading slash and no trailing one: prefix "/api/" with route
  // "/items/" gives "/api/items", and a route of "/" gives just "/api".
  std::string out = "/" + std::string(strip_slashes(prefix));
  std::string_view rest = strip_slashes(route);
  if (!rest.empty()) out += "/" + std::string(rest);
  return out;
}

// Leading dot-separated components two module paths share.
size_t shared_components(std::string_view a, std::string_view b) {
  // For example, "app.api.v1" and "app.api.models" share 2 components; empty pieces from doubled
  // dots are skipped before comparing.
  auto pa = split_nonempty(a, '.'), pb = split_nonempty(b, '.');
  size_t n = 0;
  while (n < pa.size() && n < pb.size() && pa[n] == pb[n]) ++n;
  return n;
}

// Scores fall with rank or depth: 0.9 divided by 1, 2 and 3 gives 0.9, 0.45 and 0.3. Every caller
// passes a divisor of at least 1.
float ratio(float top, uint64_t divisor) { return top / static_cast<float>(divisor); }

// Holds the request and artifacts by reference and the call edges by pointer, so the caller's
// vectors must outlive the object. build_truth_capsule constructs and runs it in one expression.
class Capsule {
 public:
  Capsule(const CapsuleRequest& req, const std::vector<Artifact>& artifacts, const std::vector<storage::CallEdge>& calls)
      : req_(req), arts_(artifacts) {
    // Both indexes store positions into arts_ in index order; names can repeat, so each key maps
    // to a list.
    for (size_t i = 0; i < arts_.size(); ++i) {
      by_qn_[arts_[i].qualified_name].push_back(i);
      by_simple_[arts_[i].symbol_name].push_back(i);
    }
    // All edges from one caller are grouped under that caller, so the call walks expand a node
    // with a single lookup.
    for (const auto& e : calls) edges_[caller_key(e)].push_back(&e);
  }

  Result<json> build() {
    auto start = std::chrono::steady_clock::now();
    // The mode is checked before anything else, so an unsupported mode fails even when the index
    // holds no endpoints.
    if (req_.mode != "static")
      return fail(request_error(fmt::format("Unsupported Truth Capsule mode '{}'; only 'static' is implemented", req_.mode)));
    // Endpoint selection must run first, because every later step reads ep_ and resolve ranks
    // candidates by closeness to its module.
    std::string resolved_by = NORVO_TRY(select_endpoint());
    handler();
    if (req_.max_dependency_depth > 0) dependencies();
    schemas();
    middleware();
    // Both graph walks are skipped when either limit is zero, so no exception or call evidence,
    // and no exception or call unresolved entry, appears then.
    if (req_.max_call_depth > 0 && req_.max_call_nodes > 0) {
      exceptions();
      call_slice();
    }
    // The check runs only after every group is built, so it counts all unresolved entries; in
    // strict mode a failure discards the groups built so far.
    NORVO_TRY(check_strict());
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return document(resolved_by, static_cast<uint64_t>(elapsed.count()));
  }

 private:
  // Sets ep_ by the handler's qualified name or by method and path; returns
  // which of the two resolved it.
  Result<std::string> select_endpoint() {
    std::vector<const Artifact*> endpoints;
    for (const auto& a : arts_)
      if (a.kind == ArtifactKind::Endpoint) endpoints.push_back(&a);
    if (endpoints.empty()) return fail(request_error("No FastAPI endpoint artifacts found in Atlas index"));
    if (req_.handler_qualified_name) {
      // Endpoints are scanned in index order, and the first one with that qualified name is used.
      for (const auto* e : endpoints)
        if (e->qualified_name == *req_.handler_qualified_name) {
          ep_ = e;
          break;
        }
      if (!ep_)
        return fail(request_error(fmt::format("Handler qualified name '{}' did not resolve to a FastAPI endpoint",
                                              *req_.handler_qualified_name)));
      return std::string("handler_qualified_name");
    }
    // A qualified name, when given, wins even if method and path are also set; only without it are
    // both method and path required.
    if (!req_.method || !req_.path)
      return fail(request_error("Truth Capsule request must provide either handler_qualified_name or (method, path)"));
    ep_ = NORVO_TRY(select_by_route(endpoints));
    return std::string("method_path");
  }

  // Strict mode refuses a capsule with unresolved structural edges.
  Status check_strict() const {
    // Only dependency, schema and router entries count here. Unresolved exception and call edges
    // let a strict capsule through, but they still mark it partial.
    size_t structural = 0;
    for (const auto& [kind, detail] : unresolved_)
      if (kind == "dependency_edge" || kind == "schema_edge" || kind == "router_origin") ++structural;
    if (req_.strict && structural > 0)
      return fail(request_error(fmt::format("Truth Capsule strict mode failed: {} unresolved structural edges "
                                            "(dependencies/schemas/router). Use strict=false for a partial capsule.",
                                            structural)));
    return {};
  }

  json document(const std::string& resolved_by, uint64_t elapsed_ms) const {
    std::optional<std::string> method;
    if (ep_->http_method) method = upper(*ep_->http_method);
    json unresolved = json::array();
    for (const auto& [kind, detail] : unresolved_)
      unresolved.push_back(json{{"kind", kind}, {"detail", detail}, {"location", nullptr}});
    // The id joins the upper-cased method, the route path and the handler name, with empty text
    // for a missing part, e.g. "fastapi_capsule:GET:/items/{id}:app.api.read_item".
    return json{
        {"capsule_id", fmt::format("fastapi_capsule:{}:{}:{}", method.value_or(""), ep_->route_path.value_or(""),
                                   ep_->qualified_name)},
        {"resolved_by", resolved_by},
        {"mode", req_.mode},
        {"strict", req_.strict},
        {"is_partial", !unresolved_.empty()},
        {"endpoint",
         {{"method", method ? json(*method) : json(nullptr)},
          {"path_template", ep_->route_path ? json(*ep_->route_path) : json(nullptr)},
          {"full_paths", candidate_paths(*ep_, true)},
          {"operation_id", nullptr},
          {"handler_qualified_name", ep_->qualified_name}}},
        {"groups",
         {{"route_wiring", json::array()},
          {"handler", groups_[0]},
          {"dependencies", groups_[1]},
          {"schemas", groups_[2]},
          {"middleware", groups_[3]},
          {"exceptions", groups_[4]},
          {"call_slice", groups_[5]},
          {"tests", json::array()}}},
        {"unresolved", unresolved},
        {"stats",
         {{"elapsed_ms", elapsed_ms},
          {"db_queries", 0},
          {"files_read", 0},
          {"files_parsed", 0},
          {"cache_hit", false}}},
    };
  }

  // These are positions into groups_, and document() reads the groups by the same indices, so
  // adding a group means changing both.
  enum Group { kHandler, kDependencies, kSchemas, kMiddleware, kExceptions, kCallSlice };

  // Callers are named as their artifacts are (module, classes, function).
  static const std::string& caller_key(const storage::CallEdge& e) { return e.caller_qualified_name; }

  // A node without outgoing edges gets a static empty list, so a reference can be returned without
  // inserting into edges_.
  const std::vector<const storage::CallEdge*>& edges_of(const std::string& node) const {
    static const std::vector<const storage::CallEdge*> none;
    auto it = edges_.find(node);
    return it == edges_.end() ? none : it->second;
  }

  // Route selection never guesses: the requested path must match a full path
  // (or, when no full path matches, a route path, prefixed or not) segment by
  // segment, a path parameter matching any one segment. Among matches the one
  // with most literal segments wins; a tie, like no match, is an error that
  // names the closest candidates.
  Result<const Artifact*> select_by_route(const std::vector<const Artifact*>& endpoints) const {
    const std::string& method = *req_.method;
    const std::string& path = *req_.path;
    struct Match {
      const Artifact* a;
      int literal;
    };
    // Full paths are tried first. Once any endpoint matches in a pass, that pass decides, giving
    // one winner or an ambiguity error, and route paths are never consulted.
    for (bool full : {true, false}) {
      std::vector<Match> matches;
      for (const auto* e : endpoints) {
        // Endpoints without an HTTP method never match. Methods compare case-insensitively, so a
        // request for "get" matches an endpoint tagged "GET".
        if (!e->http_method || lower(*e->http_method) != lower(method)) continue;
        int best = -1;
        // A negative path_match result means no match; an endpoint with several candidate paths
        // keeps its best literal count.
        for (const auto& candidate : candidate_paths(*e, full)) best = std::max(best, project::path_match(candidate, path));
        if (best >= 0) matches.push_back({e, best});
      }
      if (matches.empty()) continue;
      int top = 0;
      // top can start at 0 because every kept match has a count of at least 0.
      for (const auto& m : matches) top = std::max(top, m.literal);
      std::vector<const Artifact*> winners;
      for (const auto& m : matches)
        if (m.literal == top) winners.push_back(m.a);
      if (winners.size() == 1) return winners.front();
      return fail(request_error(fmt::format("Ambiguous route for method='{}', path='{}'. Multiple endpoints share the "
                                            "best score; use handler_qualified_name.{}",
                                            method, path, candidates_text(winners, " Candidates: "))));
    }
    // Reached only when neither pass matched. Endpoints are ranked by route_score over their full
    // paths, and zero scores are left out. The stable sort keeps index order among equal scores,
    // and at most five endpoints are named.
    std::vector<std::pair<uint64_t, const Artifact*>> near;
    for (const auto* e : endpoints) {
      uint64_t score = 0;
      for (const auto& candidate : candidate_paths(*e, true)) score = std::max(score, route_score(candidate, path));
      if (score > 0) near.emplace_back(score, e);
    }
    std::stable_sort(near.begin(), near.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<const Artifact*> closest;
    for (size_t i = 0; i < near.size() && i < 5; ++i) closest.push_back(near[i].second);
    return fail(request_error(fmt::format("No FastAPI endpoint matched method='{}' and path='{}'{}", method, path,
                                          candidates_text(closest, "; closest candidates: "))));
  }

  // The full paths of an endpoint (tags "full_path:"), or its route path
  // alone and joined to its router prefix.
  static std::vector<std::string> candidate_paths(const Artifact& e, bool full) {
    std::vector<std::string> out;
    for (const auto& t : e.tags)
      if (full && t.starts_with("full_path:")) out.push_back(t.substr(10));
    // Without full_path tags, the full form is the router prefix joined to the route path, or the
    // route path alone when the endpoint has no router prefix at all.
    if (full && out.empty() && e.route_path && e.router_prefix && !e.router_prefix->empty())
      out.push_back(joined_path(*e.router_prefix, *e.route_path));
    // The second pass offers only the bare route path, so a request that leaves out the router
    // prefix can still match.
    if (!full && e.route_path) out.push_back(*e.route_path);
    if (full && out.empty() && e.route_path && !e.router_prefix) out.push_back(*e.route_path);
    return out;
  }

  // Each entry reads like "GET /api/items (app.items.list_items)", using the first full path or
  // else the route path. An empty list yields no text, not even the lead.
  static std::string candidates_text(const std::vector<const Artifact*>& list, std::string_view lead) {
    if (list.empty()) return {};
    std::string out(lead);
    for (size_t i = 0; i < list.size(); ++i) {
      const Artifact* a = list[i];
      std::vector<std::string> paths = candidate_paths(*a, true);
      if (i) out += ", ";
      out += upper(a->http_method.value_or("")) + " " + (paths.empty() ? a->route_path.value_or("") : paths.front()) +
             " (" + a->qualified_name + ")";
    }
    return out;
  }

  // Exact qualified name; else, for a dotted name, the artifacts named like
  // its last part whose qualified name ends with it; else by simple name.
  // Several candidates: the one closest to the endpoint's module, then the
  // smallest qualified name.
  const Artifact* resolve(std::string_view name, bool models_only) const {
    // models_only limits both lookups to Model artifacts, so a schema name never resolves to a
    // function that has the same name.
    auto eligible = [&](size_t i) { return !models_only || arts_[i].kind == ArtifactKind::Model; };
    std::vector<size_t> cands;
    if (auto it = by_qn_.find(std::string(name)); it != by_qn_.end())
      for (size_t i : it->second)
        if (eligible(i)) cands.push_back(i);
    if (cands.empty()) {
      // For "schemas.User", when no artifact has that exact qualified name, artifacts whose symbol
      // name is "User" and whose qualified name ends with "schemas.User" are kept. A bare "User"
      // keeps every eligible artifact named "User".
      auto dot = name.rfind('.');
      std::string simple(dot == std::string_view::npos ? name : name.substr(dot + 1));
      if (auto it = by_simple_.find(simple); it != by_simple_.end())
        for (size_t i : it->second)
          if (eligible(i) && (dot == std::string_view::npos || arts_[i].qualified_name.ends_with(name)))
            cands.push_back(i);
    }
    if (cands.empty()) return nullptr;
    const Artifact* best = &arts_[cands.front()];
    // The preference for shared leading module components, then the smaller qualified name, makes
    // the pick independent of index order; this needs ep_ to be set already.
    size_t best_shared = shared_components(best->module_path, ep_->module_path);
    for (size_t k = 1; k < cands.size(); ++k) {
      const Artifact* a = &arts_[cands[k]];
      size_t shared = shared_components(a->module_path, ep_->module_path);
      if (shared > best_shared || (shared == best_shared && a->qualified_name < best->qualified_name))
        best = a, best_shared = shared;
    }
    return best;
  }

  // The key leaves out the group. The same span can therefore appear in different groups under
  // different kinds, but a repeat of the same span and kind is dropped and keeps its first score.
  void emit(Group group, const Artifact& a, std::string_view kind, std::string_view evidence, float score) {
    auto key = std::make_tuple(a.file_path, std::string(kind), a.line_start, a.line_end, a.qualified_name);
    if (!emitted_.insert(key).second) return;
    groups_[group].push_back(json{{"span",
                                   {{"file_path", a.file_path},
                                    {"start_line", a.line_start},
                                    {"end_line", a.line_end},
                                    {"kind", std::string(kind)},
                                    {"symbol", a.qualified_name},
                                    {"hash", a.hash ? json(*a.hash) : json(nullptr)},
                                    {"snippet", nullptr}}},
                                  {"evidence", json::array({std::string(evidence)})},
                                  {"score", static_cast<double>(score)}});
  }

  // A linear search keeps first-seen order and one entry per (kind, detail) pair.
  void unresolved(std::string kind, std::string detail) {
    std::pair<std::string, std::string> entry{std::move(kind), std::move(detail)};
    if (std::find(unresolved_.begin(), unresolved_.end(), entry) == unresolved_.end())
      unresolved_.push_back(std::move(entry));
  }

  void handler() { emit(kHandler, *ep_, "handler", "ast:def", 1.0f); }

  void dependencies() {
    uint64_t k = 0;
    for (const auto& name : ep_->dependency_chain) {
      // k counts names tried, whether or not they resolve, so at most max_dependency_depth names
      // of the chain are used, and the k-th gets 0.9 / k.
      if (k == req_.max_dependency_depth) break;
      ++k;
      if (const Artifact* a = resolve(name, false))
        emit(kDependencies, *a, "dependency", "ast:depends", ratio(0.9f, k));
      else
        unresolved("dependency_edge", name);
    }
  }

  // The model names a type text such as list[OrderOut] or Optional[schemas.User]
  // mentions, in order.
  static std::vector<std::string> mentioned_names(std::string_view text) {
    std::vector<std::string> out;
    size_t i = 0;
    // Dots and bytes from 0x80 up count as identifier characters, so dotted names and UTF-8 names
    // stay one token each.
    auto ident = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || static_cast<unsigned char>(c) >= 0x80; };
    while (i < text.size()) {
      if (!ident(text[i])) {
        ++i;
        continue;
      }
      size_t j = i;
      while (j < text.size() && ident(text[j])) ++j;
      std::string_view tok = text.substr(i, j - i);
      while (!tok.empty() && tok.back() == '.') tok.remove_suffix(1);
      while (!tok.empty() && tok.front() == '.') tok.remove_prefix(1);
      // "Optional[schemas.User]" gives "Optional" and "schemas.User", and "list[OrderOut] | None"
      // gives "list", "OrderOut" and "None". A token that starts with a digit, such as 3, is
      // dropped.
      if (!tok.empty() && !(tok.front() >= '0' && tok.front() <= '9')) out.emplace_back(tok);
      i = j;
    }
    return out;
  }

  void schemas() {
    std::vector<std::string> names;
    // Request models come before response models, and a name listed in both is scored once, by its
    // first position.
    for (const auto* list : {&ep_->request_models, &ep_->response_models})
      for (const auto& n : *list)
        if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
    uint64_t k = 0;
    for (const auto& name : names) {
      ++k;
      // The score is fixed per name before resolution, so every model found inside a wrapped name
      // shares it; the second name gets 0.4.
      float score = ratio(0.8f, k);
      if (const Artifact* a = resolve(name, true)) {
        emit(kSchemas, *a, "model", "ast:def", score);
        continue;
      }
      // A wrapped model (list[Item], Item | None) is evidence of the model.
      bool any = false;
      // Only texts containing '[', '|' or ',' are split; a plain name that fails to resolve goes
      // straight to schema_edge. Mentioned names such as "list" or "None" are skipped unless a
      // model with that name exists.
      if (name.find_first_of("[|,") != std::string::npos)
        for (const auto& inner : mentioned_names(name))
          if (const Artifact* a = resolve(inner, true)) {
            emit(kSchemas, *a, "model", "ast:def", score);
            any = true;
          }
      if (!any) unresolved("schema_edge", name);
    }
  }

  void middleware() {
    // Every artifact tagged fastapi_middleware in the index is included at a flat 0.6, whatever
    // module the endpoint is in.
    for (const auto& a : arts_)
      if (has_tag(a, "fastapi_middleware")) emit(kMiddleware, a, "middleware", "ast:middleware", 0.6f);
  }

  // A breadth-first walk from the handler. Only callees whose lower-cased name contains
  // "exception_handler" become evidence, scored 0.7 / (depth + 1). Other callees are still queued,
  // so handlers reached through them are found too.
  void exceptions() {
    std::unordered_set<std::string> met{ep_->qualified_name};
    std::deque<std::pair<std::string, uint64_t>> queue{{ep_->qualified_name, 0}};
    uint64_t counted = 0;
    while (!queue.empty()) {
      auto [node, depth] = std::move(queue.front());
      queue.pop_front();
      // Nodes at the depth limit are dequeued without being expanded; with max_call_depth 2, only
      // the handler and its direct callees are expanded.
      if (depth >= req_.max_call_depth) continue;
      for (const auto* e : edges_of(node)) {
        const std::string& callee = e->callee_qualified_name;
        // met is keyed by the callee text as written, so each written callee is counted and
        // resolved once.
        if (!met.insert(callee).second) continue;
        ++counted;
        const Artifact* a = resolve(callee, false);
        if (lower(callee).find("exception_handler") != std::string::npos) {
          if (a) {
            emit(kExceptions, *a, "exception", "graph:calls", ratio(0.7f, depth + 1));
            queue.emplace_back(a->qualified_name, depth + 1);
          } else {
            unresolved("exception_edge", callee);
          }
        } else {
          // The walk continues from the resolved qualified name when there is one, because edges_
          // is keyed by caller name; an unresolved name is tried as written.
          queue.emplace_back(a ? a->qualified_name : callee, depth + 1);
        }
        // counted includes callees that are not handlers, so max_call_nodes bounds the whole walk,
        // not the number of handlers found.
        if (counted >= req_.max_call_nodes) return;
      }
    }
  }

  // Same walk shape, but every resolved callee is evidence, scored 0.75 / (depth + 1) and
  // deduplicated by resolved qualified name. A callee that resolves to nothing is reported as a
  // call_edge each time it is seen, and unresolved() collapses the repeats.
  void call_slice() {
    std::unordered_set<std::string> met{ep_->qualified_name};
    std::deque<std::pair<std::string, uint64_t>> queue{{ep_->qualified_name, 0}};
    uint64_t taken = 0;
    while (!queue.empty()) {
      auto [node, depth] = std::move(queue.front());
      queue.pop_front();
      if (depth >= req_.max_call_depth) continue;
      for (const auto* e : edges_of(node)) {
        // The scan's resolution is certain; the written text is matched by name.
        const Artifact* a = resolve(e->resolved_callee ? *e->resolved_callee : e->callee_qualified_name, false);
        if (!a) {
          unresolved("call_edge", e->callee_qualified_name);
          continue;
        }
        if (met.contains(a->qualified_name)) continue;
        // The limit is checked only when a new node is about to be taken, so at most
        // max_call_nodes callees are taken, and an edge to an already-taken callee never ends the
        // walk.
        if (taken >= req_.max_call_nodes) return;
        met.insert(a->qualified_name);
        ++taken;
        emit(kCallSlice, *a, "call_slice", "graph:calls", ratio(0.75f, depth + 1));
        queue.emplace_back(a->qualified_name, depth + 1);
      }
    }
  }

  const CapsuleRequest& req_;
  const std::vector<Artifact>& arts_;
  std::unordered_map<std::string, std::vector<size_t>> by_qn_, by_simple_;
  std::unordered_map<std::string, std::vector<const storage::CallEdge*>> edges_;
  // Null until select_endpoint succeeds; every evidence step and document() dereference it.
  const Artifact* ep_ = nullptr;
  json groups_[6] = {json::array(), json::array(), json::array(), json::array(), json::array(), json::array()};
  std::set<std::tuple<std::string, std::string, uint64_t, uint64_t, std::string>> emitted_;
  // A vector rather than a set, so the output lists entries in the order they were met.
  std::vector<std::pair<std::string, std::string>> unresolved_;
};

}  // namespace

Result<json> build_truth_capsule(const CapsuleRequest& request, const std::vector<Artifact>& artifacts,
                                 const std::vector<storage::CallEdge>& calls) {
  return Capsule(request, artifacts, calls).build();
}

Result<json> fastapi_truth_capsule(Atlas& atlas, const CapsuleRequest& request) {
  log::Span span("fastapi_truth_capsule");
  // The steps run inside a lambda, so a failure in any of them returns through NORVO_TRY to the
  // single logging point below.
  auto run = [&]() -> Result<json> {
    // The index is brought up to date, possibly by scanning, before the artifacts and calls are
    // read.
    NORVO_TRY(ensure_indexed(atlas));
    auto artifacts = NORVO_TRY(storage::all_artifacts(atlas.db()));
    auto calls = NORVO_TRY(storage::all_calls(atlas.db()));
    return build_truth_capsule(request, artifacts, calls);
  };
  auto result = run();
  if (!result) NLOG_ERROR("norvo_atlas", "", {"error", result.error().to_string()});
  return result;
}

}  // namespace norvo::atlas::analysis
