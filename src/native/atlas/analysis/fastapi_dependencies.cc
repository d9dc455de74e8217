/*
 * Resolves the dependency names that artifacts declare to other artifacts, expands each artifact's
 * transitive dependency chain, and tags endpoints whose chain enforces authentication.
 * DependencyIndex copies names out of the artifacts and picks among same-named candidates by
 * module proximity. ChainWalk runs a bounded depth-first walk over that index for one artifact,
 * and link_dependency_chains stores the names it collects in dependency_chain. add_auth_tags
 * builds its own index and reads dependency_chain, so it sees transitive providers only after
 * link_dependency_chains has run.
 */
#include "atlas/analysis/fastapi_dependencies.h"

#include <algorithm>

namespace norvo::atlas::analysis {

namespace {

// Counts equal dot-separated segments from the front: "app.api.users" against "app.api.auth" gives
// 2. "app" against "app.api" gives 1, because counting stops when either side runs out.
size_t shared_leading_segments(std::string_view a, std::string_view b) {
  size_t shared = 0;
  while (true) {
    size_t da = a.find('.'), db = b.find('.');
    std::string_view sa = a.substr(0, da), sb = b.substr(0, db);
    if (sa != sb) return shared;
    ++shared;
    if (da == std::string_view::npos || db == std::string_view::npos) return shared;
    a.remove_prefix(da + 1);
    b.remove_prefix(db + 1);
  }
}

void add_tag_once(std::vector<std::string>& tags, std::string tag) {
  if (std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(std::move(tag));
}

}  // namespace

// "Name(id='get_db')" gives "get_db". The quote must match the opening one, so "Name(id='x\")"
// comes back unchanged. The size test guarantees that a quote and ")" follow the prefix.
std::string normalize_dependency_name(std::string_view name) {
  for (std::string_view open : {"Name(id='", "Name(id=\""}) {
    char quote = open.back();
    if (name.starts_with(open) && name.size() >= open.size() + 2 && name.back() == ')' &&
        name[name.size() - 2] == quote) {
      return std::string(name.substr(open.size(), name.size() - open.size() - 2));
    }
  }
  return std::string(name);
}

DependencyIndex::DependencyIndex(const std::vector<Artifact>& artifacts) {
  entries_.reserve(artifacts.size());
  for (const auto& a : artifacts) {
    Entry e{a.qualified_name, a.symbol_name, a.module_path, {}};
    for (const auto& d : a.direct_dependencies) e.dependencies.push_back(normalize_dependency_name(d));
    entries_.push_back(std::move(e));
  }
  for (size_t i = 0; i < entries_.size(); ++i) {
    by_qualified_[entries_[i].qualified_name] = i;  // a later duplicate replaces an earlier one
    by_simple_[entries_[i].simple_name].push_back(i);
  }
}

// A dotted name is tried first as an exact qualified name. Failing that, candidates are entries
// whose simple name is the last segment and whose qualified name ends with the whole dotted text.
// A bare name takes every entry with that simple name.
const DependencyIndex::Entry* DependencyIndex::resolve(std::string_view name, std::string_view from_module) const {
  std::vector<size_t> candidates;
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    if (auto it = by_qualified_.find(std::string(name)); it != by_qualified_.end()) return &entries_[it->second];
    if (auto it = by_simple_.find(std::string(name.substr(dot + 1))); it != by_simple_.end()) {
      for (size_t i : it->second)
        if (std::string_view(entries_[i].qualified_name).ends_with(name)) candidates.push_back(i);
    }
  } else if (auto it = by_simple_.find(std::string(name)); it != by_simple_.end()) {
    candidates = it->second;
  }
  if (candidates.empty()) return nullptr;
  const Entry* best = nullptr;
  size_t best_shared = 0;
  for (size_t i : candidates) {
    const Entry& e = entries_[i];
    size_t shared = shared_leading_segments(e.module_path, from_module);
    // From module "app.api.users", "app.api.deps.get_db" (2 shared segments) beats "lib.get_db"
    // (0). On equal counts the smaller qualified name wins, so the choice does not depend on
    // artifact order.
    if (!best || shared > best_shared || (shared == best_shared && e.qualified_name < best->qualified_name)) {
      best = &e;
      best_shared = shared;
    }
  }
  return best;
}

namespace {

// Depth-first from each direct dependency, names in first-visit order. A
// target is expanded again only when it is reached at a smaller depth than
// before (its children may then reach further), so every target is expanded
// at most kMaxDependencyDepth times: a layered graph whose every path is a
// new walk costs a few visits per edge, not one per path.
struct ChainWalk {
  const DependencyIndex& index;
  std::string_view from_module;
  std::vector<std::string> chain;
  std::unordered_set<std::string> in_chain;
  std::unordered_set<std::string> path;                 // targets on the current walk
  std::unordered_map<std::string, size_t> expanded_at;  // target -> smallest depth expanded
  std::unordered_map<std::string, const DependencyIndex::Entry*> resolved;
  size_t steps = 0;

  // Misses are cached as nullptr as well, so each distinct name is resolved once per walk.
  const DependencyIndex::Entry* resolve(const std::string& name) {
    auto [it, fresh] = resolved.try_emplace(name, nullptr);
    if (fresh) it->second = index.resolve(name, from_module);
    return it->second;
  }

  void visit(const std::string& raw, size_t depth) {
    if (depth >= kMaxDependencyDepth || ++steps > kMaxDependencySteps) return;
    std::string name = normalize_dependency_name(raw);
    const DependencyIndex::Entry* target = resolve(name);
    // Resolved targets are keyed by qualified name, so two spellings of one artifact share cycle
    // and expansion state. An unresolved name is keyed by its own text.
    const std::string& key = target ? target->qualified_name : name;
    if (path.contains(key)) return;  // a cycle
    // The chain keeps the normalised spelling, deduplicated by that spelling, and appends it
    // before its children (pre-order). Past kMaxDependencyChain names the walk continues, but
    // nothing more is recorded.
    if (chain.size() < kMaxDependencyChain && in_chain.insert(name).second) chain.push_back(name);
    if (!target) return;
    auto seen = expanded_at.find(key);
    // Example: a target first expanded at depth 3 is expanded again when reached at depth 1,
    // because its children then have two more levels to go. Reached at depth 3 or 4, it is
    // skipped.
    if (seen != expanded_at.end() && seen->second <= depth) return;  // nothing new below
    expanded_at.insert_or_assign(key, depth);
    // path holds only the ancestors of the current visit, so a target reached twice through a
    // diamond is not mistaken for a cycle.
    path.insert(key);
    for (const auto& dep : target->dependencies) visit(dep, depth + 1);
    path.erase(key);
  }
};

}  // namespace

void link_dependency_chains(std::vector<Artifact>& artifacts) {
  if (artifacts.empty()) return;
  DependencyIndex index(artifacts);
  for (auto& a : artifacts) {
    if (a.direct_dependencies.empty()) continue;
    ChainWalk walk{index, a.module_path, {}, {}, {}, {}, {}, 0};
    // One walk spans all direct dependencies, so deduplication, the step budget and the expansion
    // depths are shared across them. Artifacts with no direct dependencies keep their existing
    // chain.
    for (const auto& dep : a.direct_dependencies) walk.visit(dep, 0);
    a.dependency_chain = std::move(walk.chain);
  }
}

// Only Endpoint artifacts are tagged. Each chain entry is resolved from the endpoint's module, as
// the walk did, so a provider is judged on the same target the chain followed.
void add_auth_tags(std::vector<Artifact>& artifacts, const std::unordered_set<std::string>& http_exception_callers) {
  if (artifacts.empty()) return;
  DependencyIndex index(artifacts);
  for (auto& a : artifacts) {
    if (a.kind != ArtifactKind::Endpoint) continue;
    std::vector<std::string> providers;
    for (const auto& entry : a.dependency_chain) {
      std::string name = normalize_dependency_name(entry);
      const auto* target = index.resolve(name, a.module_path);
      if (target && http_exception_callers.contains(target->qualified_name)) providers.push_back(std::move(name));
    }
    // Example: chain ["get_current_user"], resolving to a qualified name in
    // http_exception_callers, adds auth_enforced, auth_http_exception and
    // auth_enforced_by:get_current_user. Security dependencies alone add auth_enforced and
    // auth_security.
    if (providers.empty() && a.security_dependencies.empty()) continue;
    add_tag_once(a.tags, "auth_enforced");
    if (!a.security_dependencies.empty()) add_tag_once(a.tags, "auth_security");
    if (!providers.empty()) {
      add_tag_once(a.tags, "auth_http_exception");
      for (const auto& p : providers) add_tag_once(a.tags, "auth_enforced_by:" + p);
    }
  }
}

}  // namespace norvo::atlas::analysis
