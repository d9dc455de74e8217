// The pattern detector: a model of the project's classes (their methods by
// class-qualified name, the calls each method makes, resolved where the
// project makes that certain), then six passes that each decide from that
// structure and name the methods and lines that decided.
#include "atlas/analysis/patterns.h"

#include "util/text.h"

#include <algorithm>
#include <array>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "atlas/atlas.h"
#include "atlas/project/fastapi_facts_store.h"
#include "atlas/project/fastapi_names.h"
#include "atlas/project/module_map.h"
#include "atlas/project/source_roots.h"
#include "atlas/storage/repository.h"
#include "core/interrupt.h"
#include "core/logging.h"

namespace norvo::atlas::analysis {

namespace {

constexpr std::array<std::string_view, 10> kTypeTexts = {
    "crud", "repository", "factory", "service_layer", "singleton",
    "strategy", "observer", "decorator", "adapter", "facade"};

// The four CRUD roles and the leading words of a name that play them.
struct Role {
  std::string_view name;
  std::array<std::string_view, 7> words;
};
constexpr std::array<Role, 4> kRoles = {{
    {"create", {"create", "add", "insert", "new", "", "", ""}},
    {"read", {"get", "read", "retrieve", "list", "find", "fetch", "load"}},
    {"update", {"update", "edit", "modify", "patch", "change", "set", ""}},
    {"delete", {"delete", "remove", "destroy", "", "", "", ""}},
}};

constexpr std::array<std::string_view, 4> kRepositoryClassHints = {"repository", "repo", "dao", "store"};
constexpr std::array<std::string_view, 3> kFactoryClassHints = {"factory", "builder", "creator"};
constexpr std::array<std::string_view, 5> kFactoryMethodWords = {"create", "make", "build", "new", "produce"};
// Operations that only data access has, on any receiver but the object
// itself ...
constexpr std::array<std::string_view, 20> kStorageOperations = {
    "filter_by", "scalars", "scalar_one", "scalar_one_or_none", "fetchone", "fetchall", "fetchmany",
    "fetchrow", "fetchval", "bulk_create", "get_or_create", "update_or_create", "insert_one", "insert_many",
    "find_one", "delete_one", "delete_many", "update_one", "executemany", "copy_records_to_table"};
// ... and plainer ones through a receiver that is a store (a receiver part
// is one of these, or holds "session" or "cursor"); `queries` is where
// aiosql puts a project's SQL.
constexpr std::array<std::string_view, 5> kStorageReceivers = {"db", "conn", "connection", "engine", "objects"};
constexpr std::array<std::string_view, 25> kStoreOperations = {
    "transaction",
    "execute", "commit", "rollback", "query", "add", "add_all", "get", "delete", "merge", "flush", "refresh",
    "scalar", "filter", "all", "first", "create", "update", "save", "select", "insert", "exclude", "count",
    "exists", "get_by_id"};
// HTTP methods that mark a class as a request handler or client: its
// get/put/patch/delete methods are requests, no CRUD of its own.
constexpr std::array<std::string_view, 3> kHttpOnlyMethods = {"head", "options", "trace"};
// Evidence kept per pattern.
constexpr size_t kMaxEvidence = 12;

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

template <size_t N>
bool contains_any(std::string_view hay, const std::array<std::string_view, N>& words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return !w.empty() && contains(hay, w); });
}

// Whether a lowered name is `word` or starts with `word` and "_".
bool leads_with(std::string_view name, std::string_view word) {
  return !word.empty() && name.starts_with(word) && (name.size() == word.size() || name[word.size()] == '_');
}

// The CRUD role a lowered name plays, or -1.
int role_of(std::string_view name) {
  for (size_t r = 0; r < kRoles.size(); ++r)
    for (std::string_view w : kRoles[r].words)
      if (leads_with(name, w)) return static_cast<int>(r);
  return -1;
}

bool is_public(std::string_view name) { return !name.empty() && name[0] != '_'; }

// A qualified name without the "@line" that marks a second definition.
std::string_view plain(std::string_view qualified) { return qualified.substr(0, qualified.find('@')); }

std::string_view parent_of(std::string_view qualified) {
  std::string_view q = plain(qualified);
  size_t dot = q.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : q.substr(0, dot);
}

std::string at_line(std::string_view what, int64_t line) { return std::string(what) + " (line " + std::to_string(line) + ")"; }

struct ClassInfo {
  const Artifact* cls = nullptr;
  std::vector<const Artifact*> methods;  // in artifact order
};

// The project's classes with their methods, and the calls of every caller.
class Model {
 public:
  Model(const std::vector<Artifact>& artifacts, const std::vector<CallEdge>& calls) {
    for (const Artifact& a : artifacts) {
      if (a.kind == ArtifactKind::Class || a.kind == ArtifactKind::Model || a.kind == ArtifactKind::Contract) {
        if (by_name_.try_emplace(a.qualified_name, classes_.size()).second) classes_.push_back({&a, {}});
      }
    }
    for (const Artifact& a : artifacts) {
      if (a.kind != ArtifactKind::Method && a.kind != ArtifactKind::Endpoint) continue;
      auto it = by_name_.find(std::string(parent_of(a.qualified_name)));
      if (it != by_name_.end()) classes_[it->second].methods.push_back(&a);
    }
    for (const CallEdge& c : calls) calls_[std::string(plain(c.caller_qualified_name))].push_back(&c);
  }

  const std::vector<ClassInfo>& classes() const { return classes_; }
  const ClassInfo* find(std::string_view qualified) const {
    auto it = by_name_.find(std::string(qualified));
    return it == by_name_.end() ? nullptr : &classes_[it->second];
  }
  const std::vector<const CallEdge*>& calls_of(const Artifact& a) const {
    static const std::vector<const CallEdge*> none;
    auto it = calls_.find(std::string(plain(a.qualified_name)));
    return it == calls_.end() ? none : it->second;
  }

 private:
  std::vector<ClassInfo> classes_;
  std::unordered_map<std::string, size_t> by_name_;
  std::unordered_map<std::string, std::vector<const CallEdge*>> calls_;
};

DetectedPattern pattern(PatternType type, const Artifact& where, std::string name, double confidence) {
  DetectedPattern p;
  p.pattern_type = type;
  p.name = std::move(name);
  p.file_path = where.file_path;
  p.confidence = std::min(confidence, 1.0);
  return p;
}

void add_evidence(DetectedPattern& p, const Artifact& member, std::string text) {
  if (p.indicators.size() >= kMaxEvidence) return;
  if (std::find(p.artifacts.begin(), p.artifacts.end(), member.qualified_name) == p.artifacts.end())
    p.artifacts.push_back(member.qualified_name);
  p.indicators.push_back(std::move(text));
}

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// The CRUD role a member plays and on what: the noun after the leading
// word (create_user -> user, list_users -> user, a bare get -> ""). -1 when
// it plays none.
struct Played {
  int role = -1;
  std::string noun;
};

Played by_name(const Artifact& a) {
  if (!is_public(a.symbol_name)) return {};
  std::string n = util::lower_full(a.symbol_name);
  int r = role_of(n);
  if (r < 0) return {};
  size_t cut = n.find('_');
  std::string noun = cut == std::string::npos ? "" : n.substr(cut + 1);
  for (std::string_view by : {"_by_", "_for_", "_from_", "_in_"}) noun = noun.substr(0, noun.find(by));
  if (noun.size() > 1 && noun.back() == 's') noun.pop_back();
  return {r, std::move(noun)};
}

// An endpoint's role by its HTTP method, on the resource its path names
// without trailing parameters (/items and /items/{id} are one resource).
Played by_http_method(const Artifact& a) {
  if (!a.http_method) return {};
  std::string m = util::lower_full(*a.http_method);
  int role = m == "post" ? 0 : m == "get" ? 1 : (m == "put" || m == "patch") ? 2 : m == "delete" ? 3 : -1;
  if (role < 0) return {};
  std::string path = a.route_path.value_or("");
  while (!path.empty()) {
    size_t slash = path.rfind('/');
    std::string_view last = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
    if (!last.empty() && !(last.starts_with('{') && last.ends_with('}'))) break;
    path.erase(slash == std::string::npos ? 0 : slash);
  }
  return {role, std::move(path)};
}

// CRUD over a set of members: at least three of the four roles played on
// one noun, each by its own member. The first member per role is the
// evidence; the roles are the indicators.
template <class Play>
bool crud_roles(const std::vector<const Artifact*>& members, Play play, DetectedPattern& p,
                std::vector<std::string>& described) {
  std::vector<std::pair<std::string, std::array<const Artifact*, 4>>> nouns;
  for (const Artifact* m : members) {
    Played pl = play(*m);
    if (pl.role < 0) continue;
    auto it = std::find_if(nouns.begin(), nouns.end(), [&](const auto& n) { return n.first == pl.noun; });
    if (it == nouns.end()) it = nouns.insert(nouns.end(), {pl.noun, {}});
    if (!it->second[pl.role]) it->second[pl.role] = m;
  }
  auto roles = [](const std::array<const Artifact*, 4>& r) {
    return static_cast<size_t>(std::count_if(r.begin(), r.end(), [](const Artifact* a) { return a != nullptr; }));
  };
  auto best = std::max_element(nouns.begin(), nouns.end(),
                               [&](const auto& x, const auto& y) { return roles(x.second) < roles(y.second); });
  if (best == nouns.end() || roles(best->second) < 3) return false;
  for (size_t r = 0; r < 4; ++r) {
    const Artifact* m = best->second[r];
    if (!m) continue;
    p.artifacts.push_back(m->qualified_name);
    p.indicators.emplace_back(kRoles[r].name);
    described.push_back(std::string(kRoles[r].name) + " (" + m->symbol_name + ", line " +
                        std::to_string(m->line_start) + ")");
  }
  p.confidence = static_cast<double>(roles(best->second)) / 4.0;
  return true;
}

// A class with head, options or trace methods handles or sends requests.
bool http_class(const ClassInfo& c) {
  return std::any_of(c.methods.begin(), c.methods.end(), [](const Artifact* m) {
    return std::find(kHttpOnlyMethods.begin(), kHttpOnlyMethods.end(), m->symbol_name) != kHttpOnlyMethods.end();
  });
}

void class_crud_pass(const Model& model, std::vector<DetectedPattern>& out) {
  uint64_t steps = 0;
  for (const ClassInfo& c : model.classes()) {
    if (interrupt_polled(steps, 256)) return;
    DetectedPattern p = pattern(PatternType::Crud, *c.cls, c.cls->symbol_name, 0.0);
    std::vector<std::string> described;
    if (http_class(c) || !crud_roles(c.methods, by_name, p, described)) continue;
    p.explanation = "Class '" + c.cls->symbol_name + "' implements CRUD operations: " + joined(described, ", ");
    out.push_back(std::move(p));
  }
}

// Module-level functions by file, and endpoints by file and router prefix:
// a router's CRUD is read from its HTTP methods.
void module_crud_pass(const std::vector<Artifact>& artifacts, std::vector<DetectedPattern>& out) {
  std::vector<std::pair<std::string, std::vector<const Artifact*>>> groups;
  std::unordered_map<std::string, size_t> index;
  uint64_t steps = 0;
  for (const Artifact& a : artifacts) {
    if (interrupt_polled(steps, 4096)) return;
    bool endpoint = a.kind == ArtifactKind::Endpoint && parent_of(a.qualified_name) == a.module_path;
    if (!endpoint && a.kind != ArtifactKind::Function && a.kind != ArtifactKind::AsyncFunction) continue;
    std::string key = std::string(endpoint ? "R" : "M") + a.file_path + '\n' + a.router_prefix.value_or("");
    auto [it, inserted] = index.try_emplace(key, groups.size());
    if (inserted) groups.push_back({key, {}});
    groups[it->second].second.push_back(&a);
  }
  for (const auto& [key, members] : groups) {
    const bool router = key[0] == 'R';
    const Artifact& first = *members.front();
    std::string name = router && first.router_prefix && !first.router_prefix->empty() ? *first.router_prefix
                                                                                       : file_stem_text(first.file_path);
    DetectedPattern p = pattern(PatternType::Crud, first, name, 0.0);
    std::vector<std::string> described;
    if (!crud_roles(members, router ? by_http_method : by_name, p, described)) continue;
    p.explanation = std::string(router ? "Router '" : "Module '") + name + "' implements CRUD operations: " +
                    joined(described, ", ");
    out.push_back(std::move(p));
  }
}

// A call that reads or writes a store: an operation only data access has
// (scalars, fetchall, bulk_create, ...) on a receiver other than the object
// itself, or a plainer one (execute, add, get, ...) through a session,
// cursor, connection, db or ORM manager (cursor.execute, self.db.add).
bool storage_call(const CallEdge& c) {
  std::string callee = util::lower_full(c.callee_qualified_name);
  size_t last_dot = callee.rfind('.');
  auto has = [](const auto& table, std::string_view w) { return std::find(table.begin(), table.end(), w) != table.end(); };
  if (last_dot == std::string::npos)  // on the result of another call: .execute(...).scalar_one()
    return c.call_type == CallType::Method && has(kStorageOperations, std::string_view(callee));
  std::string_view op = std::string_view(callee).substr(last_dot + 1);
  std::string_view receiver = std::string_view(callee).substr(0, last_dot);
  if (has(kStorageOperations, op) && receiver != "self" && receiver != "cls") return true;
  if (receiver == "queries" || receiver.ends_with(".queries")) return true;
  if (!has(kStoreOperations, op)) return false;
  size_t start = 0;
  while (start <= receiver.size()) {
    size_t dot = std::min(receiver.find('.', start), receiver.size());
    std::string_view part = receiver.substr(start, dot - start);
    if (has(kStorageReceivers, part) || contains(part, "cursor")) return true;
    // A session may be a plain dict (a web session): its get and update are no query.
    if (contains(part, "session") && op != "get" && op != "update") return true;
    start = dot + 1;
  }
  return false;
}

// Public methods of a class that reach a store, each with its first such call.
std::vector<std::pair<const Artifact*, const CallEdge*>> storage_methods(const Model& model, const ClassInfo& c) {
  std::vector<std::pair<const Artifact*, const CallEdge*>> out;
  for (const Artifact* m : c.methods) {
    if (!is_public(m->symbol_name)) continue;
    for (const CallEdge* call : model.calls_of(*m)) {
      if (!storage_call(*call)) continue;
      out.emplace_back(m, call);
      break;
    }
  }
  return out;
}

bool is_repository(const Model& model, const ClassInfo& c, DetectedPattern* p) {
  bool hinted = contains_any(util::lower_full(c.cls->symbol_name), kRepositoryClassHints);
  auto found = storage_methods(model, c);
  size_t named = std::count_if(found.begin(), found.end(), [](const auto& f) {
    std::string n = util::lower_full(f.first->symbol_name);
    return role_of(n) >= 0 || leads_with(n, "save") || leads_with(n, "query") || leads_with(n, "count") ||
           leads_with(n, "exists");
  });
  if (!(named >= 2 || (hinted && named >= 1))) return false;
  if (p) {
    *p = pattern(PatternType::Repository, *c.cls, c.cls->symbol_name,
                 0.5 + 0.1 * static_cast<double>(std::min<size_t>(named, 4)) + (hinted ? 0.2 : 0.0));
    for (const auto& [m, call] : found)
      add_evidence(*p, *m, at_line(m->symbol_name + " calls " + call->callee_qualified_name, call->line_number));
  }
  return true;
}

void repository_pass(const Model& model, std::vector<DetectedPattern>& out) {
  uint64_t steps = 0;
  for (const ClassInfo& c : model.classes()) {
    if (interrupt_polled(steps, 256)) return;
    DetectedPattern p;
    if (!is_repository(model, c, &p)) continue;
    p.explanation = "Class '" + c.cls->symbol_name + "' follows Repository pattern (data access abstraction): " +
                    joined(p.indicators, "; ");
    out.push_back(std::move(p));
  }
}

// The class a call constructs: a resolved callee that is a class, or the
// class itself through `cls` inside its own methods.
const ClassInfo* constructed(const Model& model, const ClassInfo& owner, const CallEdge& call) {
  if (call.callee_qualified_name == "cls") return &owner;
  return call.resolved_callee ? model.find(*call.resolved_callee) : nullptr;
}

// An exception class, by the names it goes by: raising is no creation.
bool raised(const ClassInfo& c) {
  std::string n = util::lower_full(c.cls->symbol_name);
  std::string_view module = c.cls->module_path;
  return n.ends_with("error") || n.ends_with("exception") || n.ends_with("warning") ||
         module.ends_with("exceptions") || module.ends_with("errors");
}

void factory_pass(const Model& model, std::vector<DetectedPattern>& out) {
  uint64_t steps = 0;
  for (const ClassInfo& c : model.classes()) {
    if (interrupt_polled(steps, 256)) return;
    bool hinted = contains_any(util::lower_full(c.cls->symbol_name), kFactoryClassHints);
    DetectedPattern p = pattern(PatternType::Factory, *c.cls, c.cls->symbol_name, 0.0);
    size_t creating = 0;
    for (const Artifact* m : c.methods) {
      std::string n = util::lower_full(m->symbol_name);
      bool named = std::any_of(kFactoryMethodWords.begin(), kFactoryMethodWords.end(),
                               [&](std::string_view w) { return leads_with(n, w); });
      if (!named || !is_public(n)) continue;
      for (const CallEdge* call : model.calls_of(*m)) {
        const ClassInfo* made = constructed(model, c, *call);
        if (!made || (made == &c && !hinted) || raised(*made)) continue;
        ++creating;
        add_evidence(p, *m, at_line(m->symbol_name + " constructs " + made->cls->symbol_name, call->line_number));
        break;
      }
    }
    if (!(creating >= 2 || (hinted && creating >= 1))) continue;
    p.confidence = std::min(0.5 + 0.1 * static_cast<double>(creating) + (hinted ? 0.2 : 0.0), 1.0);
    p.explanation = "Class '" + c.cls->symbol_name + "' follows Factory pattern (object creation): " +
                    joined(p.indicators, "; ");
    out.push_back(std::move(p));
  }
}

// A call into a repository: resolved to a method of a repository class, or
// made through an attribute that names one (self.users_repo.add).
bool repository_call(const Model& model, const std::unordered_set<const ClassInfo*>& repositories,
                     const CallEdge& call) {
  if (call.resolved_callee) {
    const ClassInfo* owner = model.find(parent_of(*call.resolved_callee));
    if (owner && repositories.count(owner)) return true;
  }
  std::string callee = util::lower_full(call.callee_qualified_name);
  size_t last = callee.rfind('.');
  std::string_view receiver = std::string_view(callee).substr(0, last == std::string::npos ? 0 : last);
  return contains(receiver, "repo") || contains(receiver, "dao");
}

// A class whose public methods hand their work to repositories, or a class
// named as a service whose public methods call project code elsewhere.
void service_layer_pass(const Model& model, std::vector<DetectedPattern>& out) {
  std::unordered_set<const ClassInfo*> repositories;
  for (const ClassInfo& c : model.classes())
    if (is_repository(model, c, nullptr)) repositories.insert(&c);
  uint64_t steps = 0;
  for (const ClassInfo& c : model.classes()) {
    if (interrupt_polled(steps, 256)) return;
    if (repositories.count(&c)) continue;
    const bool named = util::lower_full(c.cls->symbol_name).ends_with("service");
    DetectedPattern p = pattern(PatternType::ServiceLayer, *c.cls, c.cls->symbol_name, 0.0);
    size_t delegating = 0, calling = 0;
    for (const Artifact* m : c.methods) {
      if (!is_public(m->symbol_name)) continue;
      const CallEdge *to_repository = nullptr, *elsewhere = nullptr;
      for (const CallEdge* call : model.calls_of(*m)) {
        if (!to_repository && repository_call(model, repositories, *call)) to_repository = call;
        if (!elsewhere && call->resolved_callee && parent_of(*call->resolved_callee) != c.cls->qualified_name)
          elsewhere = call;
      }
      const CallEdge* shown = to_repository ? to_repository : (named ? elsewhere : nullptr);
      if (!shown) continue;
      delegating += to_repository != nullptr;
      calling += elsewhere != nullptr;
      add_evidence(p, *m, at_line(m->symbol_name + " calls " + shown->callee_qualified_name, shown->line_number));
    }
    if (delegating < 2 && !(named && calling >= 2)) continue;
    p.confidence = (delegating >= 2 ? 0.7 : 0.6) + (named ? 0.2 : 0.0) + (delegating >= 4 ? 0.1 : 0.0);
    p.confidence = std::min(p.confidence, 1.0);
    p.explanation = "Class '" + c.cls->symbol_name + "' is a service layer component (" +
                    std::to_string(p.artifacts.size()) + " methods): " + joined(p.indicators, "; ");
    out.push_back(std::move(p));
  }
}

bool has_tag(const Artifact& a, std::string_view tag) {
  return std::find(a.tags.begin(), a.tags.end(), tag) != a.tags.end();
}

// Collects singleton patterns per class, in order of first evidence.
class Singletons {
 public:
  DetectedPattern& of(const ClassInfo* c, double confidence) {
    auto [it, inserted] = found_.try_emplace(c);
    if (inserted) {
      order_.push_back(c);
      it->second = pattern(PatternType::Singleton, *c->cls, c->cls->symbol_name, confidence);
    }
    return it->second;
  }
  bool has(const ClassInfo* c) const { return found_.contains(c); }
  void emit(std::vector<DetectedPattern>& out) {
    for (const ClassInfo* c : order_) {
      DetectedPattern& p = found_[c];
      p.explanation = "Class '" + c->cls->symbol_name + "' appears to implement Singleton pattern: " +
                      joined(p.indicators, "; ");
      out.push_back(std::move(p));
    }
  }

 private:
  std::unordered_map<const ClassInfo*, DetectedPattern> found_;
  std::vector<const ClassInfo*> order_;
};

// An accessor that hands out the one instance of a class: a classmethod or
// staticmethod of it, or a function, named for an instance or cached without
// arguments, that constructs the class.
void singleton_accessors(const std::vector<Artifact>& artifacts, const Model& model, const InstanceFacts& facts,
                         Singletons& found) {
  std::unordered_multimap<std::string_view, std::string_view> cached;
  for (const CachedAccessor& c : facts.cached_accessors) cached.emplace(c.accessor, c.class_name);
  uint64_t steps = 0;
  for (const Artifact& a : artifacts) {
    if (interrupt_polled(steps, 4096)) return;
    const bool method = a.kind == ArtifactKind::Method && (has_tag(a, "classmethod") || has_tag(a, "staticmethod"));
    const bool function = a.kind == ArtifactKind::Function;
    if (!method && !function) continue;
    auto [from, to] = cached.equal_range(plain(a.qualified_name));
    for (auto it = from; it != to; ++it) {
      const ClassInfo* made = model.find(it->second);
      if (!made || raised(*made)) continue;
      add_evidence(found.of(made, 0.8), a,
                   at_line(a.symbol_name + " is cached and returns a new " + made->cls->symbol_name, a.line_start));
      break;
    }
    if (from != to || !contains(util::lower_full(a.symbol_name), "instance")) continue;
    const ClassInfo* owner = method ? model.find(parent_of(a.qualified_name)) : nullptr;
    for (const CallEdge* call : model.calls_of(a)) {
      const ClassInfo* made = owner && call->callee_qualified_name == "cls"
                                  ? owner
                                  : (call->resolved_callee ? model.find(*call->resolved_callee) : nullptr);
      if (!made || (method && made != owner) || raised(*made)) continue;
      add_evidence(found.of(made, method ? 0.8 : 0.7), a,
                   at_line(a.symbol_name + " constructs " + made->cls->symbol_name, call->line_number));
      break;
    }
  }
}

// A class the project instantiates once, in a module-level assignment, and
// in no function or method (its own methods aside): that instance is the one
// every importer shares.
// Whether instances of the class are callables: it or a project base (up to
// kMaxBaseSteps classes) defines __call__.
bool callable_class(const Model& model, const ClassInfo& c,
                    const std::unordered_multimap<std::string_view, std::string_view>& bases) {
  constexpr size_t kMaxBaseSteps = 64;
  std::vector<const ClassInfo*> pending = {&c};
  std::unordered_set<const ClassInfo*> seen = {&c};
  for (size_t steps = 0; !pending.empty() && steps < kMaxBaseSteps; ++steps) {
    const ClassInfo* k = pending.back();
    pending.pop_back();
    if (std::any_of(k->methods.begin(), k->methods.end(), [](const Artifact* m) { return m->symbol_name == "__call__"; }))
      return true;
    auto [from, to] = bases.equal_range(k->cls->qualified_name);
    for (auto it = from; it != to; ++it)
      if (const ClassInfo* b = model.find(it->second); b && seen.insert(b).second) pending.push_back(b);
  }
  return false;
}

void singleton_module_instances(const Model& model, const std::vector<CallEdge>& calls, const InstanceFacts& facts,
                                Singletons& found) {
  std::unordered_multimap<std::string_view, std::string_view> bases;
  for (const auto& [cls, base] : facts.bases) bases.emplace(cls, base);
  std::unordered_map<const ClassInfo*, size_t> instances;
  for (const ModuleInstance& m : facts.module_instances)
    if (const ClassInfo* c = model.find(m.class_name)) ++instances[c];
  std::unordered_set<const ClassInfo*> constructed_in_code;
  uint64_t steps = 0;
  for (const CallEdge& call : calls) {
    if (interrupt_polled(steps, 4096)) return;
    if (!call.resolved_callee) continue;
    const ClassInfo* c = model.find(*call.resolved_callee);
    if (c && instances.contains(c) && parent_of(call.caller_qualified_name) != c->cls->qualified_name)
      constructed_in_code.insert(c);
  }
  for (const ModuleInstance& m : facts.module_instances) {
    const ClassInfo* c = model.find(m.class_name);
    if (!c || c->methods.empty() || instances[c] != 1 || constructed_in_code.contains(c) || raised(*c) ||
        found.has(c) || callable_class(model, *c, bases))
      continue;
    add_evidence(found.of(c, 0.7), *c->cls,
                 at_line(m.target + " = " + c->cls->symbol_name + "(...) at module level in " + m.file_path, m.line));
  }
}

// Module-level instantiations of project classes and the accessors cached
// without arguments, from every file's stored facts; names are resolved
// across files as the application model resolves them.
Result<InstanceFacts> instance_facts(Atlas& atlas) {
  auto documents = NORVO_TRY(storage::fastapi_fact_documents(atlas.db()));
  std::vector<std::string> paths;
  std::vector<parser::FastapiFacts> facts;
  facts.reserve(documents.size());
  uint64_t steps = 0;
  for (auto& [path, text] : documents) {
    if (interrupt_polled(steps, 64)) return fail(interrupted_error());
    auto decoded = project::decode_facts(text);
    if (!decoded) continue;  // written by an older scan: the next scan replaces it
    paths.push_back(std::move(path));
    facts.push_back(std::move(*decoded));
  }
  const project::ModuleMap modules =
      project::ModuleMap::build(project::detect_source_roots(atlas.root(), atlas.config().atlas.source_roots), paths);
  std::vector<project::FileInput> inputs;
  inputs.reserve(facts.size());
  for (size_t i = 0; i < facts.size(); ++i) inputs.push_back({paths[i], modules.module_of(paths[i]), &facts[i]});
  const project::NameIndex names(inputs);
  InstanceFacts out;
  for (size_t i = 0; i < facts.size(); ++i) {
    if (interrupt_polled(steps, 64)) return fail(interrupted_error());
    for (const parser::CallAssignFact& a : facts[i].assigns) {
      if (!a.scope.empty()) continue;
      project::Symbol s = names.resolve(i, "", a.callee);
      if (s.kind == project::Symbol::Kind::Class && s.rest.empty())
        out.module_instances.push_back({names.qualified(s), a.target, paths[i], a.line});
    }
    for (const parser::ClassFact& c : facts[i].classes) {
      for (const std::string& base : c.bases) {
        project::Symbol s = names.resolve(i, "", base);
        if (s.kind == project::Symbol::Kind::Class && s.rest.empty())
          out.bases.emplace_back(inputs[i].module + "." + c.scope, names.qualified(s));
      }
    }
    for (const parser::FunctionFact& f : facts[i].functions) {
      // A method's own first parameter is no argument of the accessor.
      const bool only_receiver = f.params.size() == 1 && (f.params[0].name == "cls" || f.params[0].name == "self");
      if (!f.cached || !(f.params.empty() || only_receiver)) continue;
      for (const std::string& callee : f.returned_calls) {
        project::Symbol s = names.resolve(i, f.scope, callee);
        if (s.kind == project::Symbol::Kind::Class && s.rest.empty())
          out.cached_accessors.push_back({inputs[i].module + "." + f.scope, names.qualified(s)});
      }
    }
  }
  return out;
}

}  // namespace

std::string_view pattern_type_text(PatternType type) { return kTypeTexts[static_cast<size_t>(type)]; }

PatternType pattern_type_from_text(std::string_view text) {
  for (size_t i = 0; i < kTypeTexts.size(); ++i) {
    if (kTypeTexts[i] == text) return static_cast<PatternType>(i);
  }
  if (text == "service") return PatternType::ServiceLayer;
  return PatternType::Crud;
}

std::string file_stem_text(std::string_view path) {
  // The last normal component, ignoring empty and "." components the way a
  // path's component walk does; ".." or nothing left means no file name.
  std::string_view last;
  bool have = false;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(pos, slash - pos);
    if (!part.empty() && part != ".") {
      last = part;
      have = true;
    }
    pos = slash + 1;
  }
  if (!have || last == "..") return std::string(path);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(last);
  return std::string(last.substr(0, dot));
}

std::vector<DetectedPattern> detect_patterns_in(const std::vector<Artifact>& artifacts,
                                                const std::vector<CallEdge>& calls, double min_confidence,
                                                const InstanceFacts& instances) {
  std::vector<DetectedPattern> out;
  Model model(artifacts, calls);
  class_crud_pass(model, out);
  module_crud_pass(artifacts, out);
  repository_pass(model, out);
  factory_pass(model, out);
  service_layer_pass(model, out);
  Singletons singletons;
  singleton_accessors(artifacts, model, instances, singletons);
  singleton_module_instances(model, calls, instances, singletons);
  singletons.emit(out);
  std::erase_if(out, [&](const DetectedPattern& p) { return p.confidence < min_confidence; });
  return out;
}

Result<std::vector<DetectedPattern>> detect_patterns(Atlas& atlas) {
  log::Span span("detect_patterns");
  std::vector<Artifact> artifacts = NORVO_TRY(storage::all_artifacts(atlas.db()));
  if (artifacts.empty()) {
    // An empty index says nothing new, so earlier results stay stored.
    NLOG_INFO("norvo_atlas", "No artifacts found, skipping pattern detection");
    return std::vector<DetectedPattern>{};
  }
  NLOG_DEBUG("norvo_atlas", "Retrieved artifacts for pattern detection",
             {"artifact_count", static_cast<uint64_t>(artifacts.size())});
  std::vector<CallEdge> calls = NORVO_TRY(storage::all_calls(atlas.db()));
  InstanceFacts instances = NORVO_TRY(instance_facts(atlas));
  std::vector<DetectedPattern> patterns = detect_patterns_in(artifacts, calls, 0.5, instances);
  // The passes stop early for an interrupt: what they found is not stored.
  if (interrupt_requested()) return fail(interrupted_error());
  NLOG_INFO("norvo_atlas", "Detected patterns", {"pattern_count", static_cast<uint64_t>(patterns.size())});

  std::vector<storage::PatternRow> rows;
  rows.reserve(patterns.size());
  for (const auto& p : patterns) {
    rows.push_back(storage::PatternRow{std::string(pattern_type_text(p.pattern_type)), p.name, p.file_path,
                                       p.confidence, p.artifacts, p.indicators, p.explanation});
  }
  NORVO_TRY(storage::store_patterns(atlas.db(), rows));
  return patterns;
}

Result<std::vector<DetectedPattern>> get_patterns(Atlas& atlas) {
  std::vector<storage::PatternRow> rows = NORVO_TRY(storage::all_patterns(atlas.db()));
  std::vector<DetectedPattern> out;
  out.reserve(rows.size());
  for (auto& r : rows) {
    DetectedPattern p;
    p.pattern_type = pattern_type_from_text(r.pattern_type);
    p.name = std::move(r.name);
    p.file_path = std::move(r.file_path);
    p.confidence = r.confidence;
    p.artifacts = std::move(r.artifacts);
    p.indicators = std::move(r.indicators);
    // The detector always writes an explanation; a NULL one (written by
    // someone else) reads as empty text so the field stays a str.
    p.explanation = r.explanation.value_or("");
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace norvo::atlas::analysis
