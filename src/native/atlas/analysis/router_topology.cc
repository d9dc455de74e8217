// Router topology: the router table, include inference, JSON output.
#include "atlas/analysis/router_topology.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "atlas/atlas.h"
#include "atlas/staleness.h"
#include "core/logging.h"

namespace norvo::atlas::analysis {

using json = nlohmann::json;

namespace {

struct EndpointEntry {
  std::string qualified_name;
  json value;
};

struct Router {
  std::optional<std::string> prefix;
  std::set<std::string> modules;
  std::set<std::string> includes;
  std::vector<EndpointEntry> endpoints;
  bool is_app = false;
};

json opt(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

EndpointEntry endpoint_entry(const AnalysisRecord& r, const project::EndpointModel* model) {
  std::vector<std::string> methods;
  for (const auto& t : r.def.tags)
    if (t.starts_with("http_")) methods.push_back(t.substr(5));
  std::sort(methods.begin(), methods.end());
  return {r.qualified_name, json{{"qualified_name", r.qualified_name},
                                 {"file_path", r.file_path},
                                 {"http_methods", methods},
                                 {"route_path", opt(r.def.route_path)},
                                 {"router_prefix", opt(r.def.router_prefix)},
                                 {"full_paths", model ? model->full_paths : std::vector<std::string>()}}};
}

Router& ensure_router(std::map<std::string, Router>& table, const std::string& name) {
  auto [it, added] = table.try_emplace(name);
  if (added) it->second.is_app = name == "app";
  return it->second;
}

// The routers' prefixes in a byte trie, so that finding the longest prefix
// of another costs the length of that prefix instead of a pass over every
// router: a generated file with thousands of routers stays linear. Each node
// where prefixes end keeps the two smallest names ending there (one of them
// may be the router asking).
class PrefixTrie {
 public:
  void add(const std::string& prefix, const std::string& name) {
    if (prefix.empty()) return;
    uint32_t node = 0;
    for (unsigned char c : prefix) {
      auto [it, added] = edges_.try_emplace(key(node, c), static_cast<uint32_t>(ends_.size()));
      if (added) ends_.emplace_back();
      node = it->second;
    }
    End& e = ends_[node];
    if (e.first && *e.first == name) return;
    if (!e.first || name < *e.first) {
      e.second = e.first;
      e.first = &name;
    } else if (!e.second || name < *e.second) {
      e.second = &name;
    }
  }

  // The smallest-named router, other than `self`, whose prefix is the
  // longest non-empty prefix of `p`.
  std::optional<std::string> longest(const std::string& p, const std::string& self) const {
    std::optional<std::string> best;
    uint32_t node = 0;
    for (unsigned char c : p) {
      auto it = edges_.find(key(node, c));
      if (it == edges_.end()) break;
      node = it->second;
      const End& e = ends_[node];
      if (e.first && *e.first != self) best = *e.first;
      else if (e.second) best = *e.second;
    }
    return best;
  }

 private:
  struct End {
    const std::string* first = nullptr;  // names are keys of the router table: stable
    const std::string* second = nullptr;
  };
  static uint64_t key(uint32_t node, unsigned char c) { return (static_cast<uint64_t>(node) << 8) | c; }
  std::unordered_map<uint64_t, uint32_t> edges_;
  std::vector<End> ends_ = std::vector<End>(1);
};

// The parent of router `name`, creating a parent named after the first
// prefix segment when no existing router's prefix covers this one.
std::optional<std::string> find_parent(std::map<std::string, Router>& table, PrefixTrie& trie,
                                       const std::string& name) {
  const Router& r = table.at(name);
  if (r.prefix) {
    const std::string& p = *r.prefix;
    // Strictly longer wins; ties go to the first name.
    if (auto best = trie.longest(p, name)) return best;
    std::vector<std::string> segments;
    for (size_t start = 0; start <= p.size();) {
      size_t slash = p.find('/', start);
      if (slash == std::string::npos) slash = p.size();
      if (slash > start) segments.push_back(p.substr(start, slash - start));
      start = slash + 1;
    }
    if (segments.size() >= 2) {
      auto [it, added] = table.try_emplace(segments.front());
      Router& parent = it->second;
      if (added) parent.is_app = it->first == "app";
      if (!parent.prefix) {
        std::string prefix;
        for (size_t i = 0; i + 1 < segments.size(); ++i) prefix += "/" + segments[i];
        parent.prefix = prefix;
        trie.add(*parent.prefix, it->first);
      }
      return segments.front();
    }
  }
  if (name != "app" && table.contains("app")) return "app";
  return std::nullopt;
}

// One application and everything it includes, as a nested tree. The path's
// routers are the visited set (an include cycle ends the branch), and the
// depth and the node count are bounded.
json app_tree(const project::FastapiApp& app, const project::RouterModel& root) {
  struct Frame {
    const project::RouterModel* router;
    std::string include_prefix;
    std::vector<const project::RouterModel*> path;
  };
  size_t budget = 10000;
  std::function<json(const Frame&)> build = [&](const Frame& f) -> json {
    std::vector<std::string> endpoints;
    for (size_t i : f.router->endpoints) endpoints.push_back(app.endpoints[i].qualified_name);
    std::sort(endpoints.begin(), endpoints.end());
    json children = json::array();
    if (f.path.size() < project::kMaxIncludeDepth) {
      for (const auto& inc : f.router->includes) {
        const project::RouterModel* child = app.router(inc.child);
        if (!child || budget == 0 || std::find(f.path.begin(), f.path.end(), child) != f.path.end()) continue;
        --budget;
        Frame next{child, inc.prefix, f.path};
        next.path.push_back(child);
        children.push_back(build(next));
      }
    }
    return json{{"router", f.router->id},
                {"file_path", f.router->file_path},
                {"is_app", f.router->is_app},
                {"include_prefix", f.include_prefix},
                {"own_prefix", opt(f.router->own_prefix)},
                {"full_prefixes", f.router->prefixes},
                {"endpoints", endpoints},
                {"includes", std::move(children)}};
  };
  return build(Frame{&root, "", {&root}});
}

// Routers the application model resolved are nodes of their own, named by
// module and variable, with the includes the source declares. Returns their
// names.
std::set<std::string> add_resolved_routers(std::map<std::string, Router>& table, const project::FastapiApp& app) {
  std::set<std::string> resolved;
  for (const auto& mr : app.routers) {
    Router& router = table[mr.id];
    router.is_app = mr.is_app;
    router.prefix = mr.prefixes.empty() ? mr.own_prefix : std::optional<std::string>(mr.prefixes.front());
    for (const auto& inc : mr.includes) router.includes.insert(inc.child);
    resolved.insert(mr.id);
  }
  return resolved;
}

// Puts each endpoint on its router; endpoints on receivers the model could
// not resolve keep the name-based grouping. Returns the entries of the
// endpoints declared on an application directly.
std::vector<EndpointEntry> add_endpoints(std::map<std::string, Router>& table,
                                         const std::vector<AnalysisRecord>& records,
                                         const project::FastapiApp& app) {
  const std::set<std::string> shared = shared_router_names(records);
  std::vector<EndpointEntry> direct;
  for (const auto& r : records) {
    if (!r.is_endpoint()) continue;
    const project::EndpointModel* model = app.endpoint_at(r.file_path, r.def.line_start);
    EndpointEntry entry = endpoint_entry(r, model);
    std::string name = model && !model->router.empty() ? model->router : router_of(r, shared).value_or("unscoped");
    Router& router = ensure_router(table, name);
    if (!router.prefix && r.def.router_prefix) router.prefix = r.def.router_prefix;
    router.modules.insert(r.module);
    if (router.is_app) direct.push_back(entry);
    router.endpoints.push_back(std::move(entry));
  }
  return direct;
}

// Inferred includes, only for routers the model could not resolve; any
// router with a prefix may be such a parent.
void add_inferred_includes(std::map<std::string, Router>& table, const std::set<std::string>& resolved) {
  std::vector<std::string> names;
  PrefixTrie trie;
  for (const auto& [name, r] : table) {
    if (!resolved.contains(name)) names.push_back(name);
    if (r.prefix) trie.add(*r.prefix, name);
  }
  for (const auto& name : names)
    if (auto parent = find_parent(table, trie, name)) table.at(*parent).includes.insert(name);
}

bool by_name(const EndpointEntry& a, const EndpointEntry& b) { return a.qualified_name < b.qualified_name; }

// The routers by name, each with its endpoints sorted by name (moved out).
json routers_json(std::map<std::string, Router>& table) {
  json routers = json::array();
  for (auto& [name, r] : table) {
    std::stable_sort(r.endpoints.begin(), r.endpoints.end(), by_name);
    json eps = json::array();
    for (auto& e : r.endpoints) eps.push_back(std::move(e.value));
    routers.push_back(json{{"name", name},
                           {"prefix", opt(r.prefix)},
                           {"modules", std::vector<std::string>(r.modules.begin(), r.modules.end())},
                           {"includes", std::vector<std::string>(r.includes.begin(), r.includes.end())},
                           {"endpoints", std::move(eps)},
                           {"is_app", r.is_app}});
  }
  return routers;
}

}  // namespace

json router_topology(const std::vector<AnalysisRecord>& records, const project::FastapiApp& app) {
  std::map<std::string, Router> table;
  const std::set<std::string> resolved = add_resolved_routers(table, app);
  std::vector<EndpointEntry> direct = add_endpoints(table, records, app);
  add_inferred_includes(table, resolved);
  json routers = routers_json(table);
  std::stable_sort(direct.begin(), direct.end(), by_name);
  json direct_json = json::array();
  for (auto& e : direct) direct_json.push_back(std::move(e.value));
  json applications = json::array();
  for (const auto& mr : app.routers)
    if (mr.is_app) applications.push_back(app_tree(app, mr));
  return json{{"applications", std::move(applications)},
              {"direct_app_routes", std::move(direct_json)},
              {"routers", std::move(routers)}};
}

Result<json> analyze_fastapi_router_topology(Atlas& atlas) {
  log::Span span("analyze_fastapi_router_topology");
  auto run = [&]() -> Result<json> {
    NORVO_TRY(ensure_indexed(atlas));
    project::FastapiApp app;
    auto records = NORVO_TRY(collect_analysis_records(
        atlas,
        {"Skipping file denied by security configuration during router topology analysis",
         "Failed to parse file during FastAPI router topology analysis"},
        &app));
    return router_topology(records, app);
  };
  auto result = run();
  if (!result) NLOG_ERROR("norvo_atlas", "", {"error", result.error().to_string()});
  return result;
}

}  // namespace norvo::atlas::analysis
