// NameGraph construction and walks; the import graph queries.
#include "atlas/analysis/import_graph.h"

#include <algorithm>
#include <numeric>

#include "atlas/analysis/loaded_graphs.h"
#include "atlas/atlas.h"
#include "core/interrupt.h"

namespace norvo::atlas::analysis {

namespace {

using Edge = std::pair<uint32_t, uint32_t>;

}  // namespace

// Builds the graph in two passes: interning gives provisional ids in first-seen order, then
// ranking the distinct names turns them into name-ordered ids. Every edge is rewritten through
// that rank, and each direction is packed into offset and target arrays.
NameGraph NameGraph::build(std::span<const std::pair<std::string_view, std::string_view>> edges,
                           std::vector<Edge>* edge_ids) {
  // Intern in first-seen order, then renumber by name so that id order is
  // name order and sorted adjacency lists come out in name order too.
  std::unordered_map<std::string_view, uint32_t> seen;
  seen.reserve(edges.size());
  std::vector<std::string_view> first_seen;
  std::vector<Edge> raw;
  raw.reserve(edges.size());
  // try_emplace inserts only when the name is absent, so a repeated name gets back its existing
  // provisional id. The keys are views into `edges`, which stay alive for the whole build.
  auto intern = [&](std::string_view s) {
    auto [it, fresh] = seen.try_emplace(s, static_cast<uint32_t>(first_seen.size()));
    if (fresh) first_seen.push_back(s);
    return it->second;
  };
  // Stored edges come sorted by source, so runs of one source are common.
  std::string_view last_from;
  uint32_t last_id = 0;
  for (const auto& [from, to] : edges) {
    // The raw.empty() test forces the first edge to intern its source, because last_from starts as
    // a default view that might compare equal to it. After that, consecutive edges with the same
    // source reuse last_id and skip the hash lookup.
    if (raw.empty() || from != last_from) last_from = from, last_id = intern(from);
    raw.emplace_back(last_id, intern(to));
  }

  std::vector<uint32_t> order(first_seen.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) { return first_seen[x] < first_seen[y]; });
  std::vector<uint32_t> rank(order.size());
  // `order` lists the provisional ids sorted by name, and `rank` inverts it. For edges
  // (b->a),(b->c): first_seen is [b,a,c], order is [1,0,2], so rank is b=1, a=0, c=2 and the edges
  // become (1,0),(1,2).
  for (uint32_t i = 0; i < order.size(); ++i) rank[order[i]] = i;

  NameGraph g;
  g.names_.reserve(order.size());
  // names_ is filled completely before index_ takes views into it, so no later growth of names_
  // can leave those views dangling.
  for (uint32_t old : order) g.names_.emplace_back(first_seen[old]);
  g.index_.reserve(g.names_.size());
  for (uint32_t i = 0; i < g.names_.size(); ++i) g.index_.emplace(g.names_[i], i);

  for (auto& [a, b] : raw) a = rank[a], b = rank[b];
  // The copy is taken before fill sorts and deduplicates `raw` in place, so edge_ids keeps the
  // input order and any repeated edges.
  if (edge_ids) *edge_ids = raw;

  // After sorting and removing repeats, each source is counted into offsets[from + 1], and a
  // prefix sum makes offsets[v]..offsets[v + 1] the range of v's targets. For pairs
  // (0,1),(0,2),(2,0) with n=3: the counts are [0,2,0,1] and the sums [0,2,2,3], so node 0 has
  // [1,2], node 1 none and node 2 [0].
  auto fill = [n = g.names_.size()](std::vector<Edge>& pairs, Adjacency& adj) {
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    adj.offsets.assign(n + 1, 0);
    for (const auto& [from, to] : pairs) ++adj.offsets[from + 1];
    std::partial_sum(adj.offsets.begin(), adj.offsets.end(), adj.offsets.begin());
    adj.targets.resize(pairs.size());
    for (size_t i = 0; i < pairs.size(); ++i) adj.targets[i] = pairs[i].second;
  };
  // Swapping each pair lets the same fill build in_, where the first element is the original
  // target.
  std::vector<Edge> reversed(raw.size());
  std::transform(raw.begin(), raw.end(), reversed.begin(), [](const Edge& e) { return Edge{e.second, e.first}; });
  fill(raw, g.out_);
  fill(reversed, g.in_);
  return g;
}

std::optional<uint32_t> NameGraph::id(std::string_view name) const {
  auto it = index_.find(name);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

std::span<const uint32_t> NameGraph::neighbours(uint32_t id, Direction dir) const {
  const Adjacency& adj = dir == Direction::Out ? out_ : in_;
  // `id` must be below size(); offsets has size() + 1 entries, so offsets[id + 1] is in range. No
  // bounds check is made.
  return std::span<const uint32_t>(adj.targets).subspan(adj.offsets[id], adj.offsets[id + 1] - adj.offsets[id]);
}

std::vector<uint32_t> NameGraph::walk(uint32_t start, Direction dir, uint32_t max_depth, size_t stop_after) const {
  // The single start is wrapped as a one-element span over the local parameter.
  return walk(std::span<const uint32_t>(&start, 1), dir, max_depth, stop_after);
}

std::vector<uint32_t> NameGraph::walk(std::span<const uint32_t> starts, Direction dir, uint32_t max_depth,
                                      size_t stop_after) const {
  std::vector<uint32_t> result;
  if (stop_after == 0) return result;
  // Level by level, which visits nodes in the order of a FIFO queue of
  // (node, depth) entries while keeping the depth implicit.
  std::vector<bool> visited(names_.size(), false);
  std::vector<uint32_t> frontier;
  // Starts are marked visited so they are never listed. A start given twice enters the frontier
  // once.
  for (uint32_t s : starts) {
    if (visited[s]) continue;
    visited[s] = true;
    frontier.push_back(s);
  }
  // On interrupt, the nodes found so far are returned.
  uint64_t steps = 0;
  // Nodes pushed to `next` in round `depth` are depth + 1 steps away. The loop stops when depth
  // reaches max_depth, so the last nodes listed are never expanded. With max_depth 1 only direct
  // neighbours are listed; with 0 nothing is.
  for (uint32_t depth = 0; depth < max_depth && !frontier.empty(); ++depth) {
    std::vector<uint32_t> next;
    for (uint32_t node : frontier) {
      if (interrupt_polled(steps)) return result;
      for (uint32_t n : neighbours(node, dir)) {
        if (visited[n]) continue;
        visited[n] = true;
        result.push_back(n);
        // The check follows the push, so the result holds exactly stop_after nodes when it stops
        // early.
        if (result.size() >= stop_after) return result;
        next.push_back(n);
      }
    }
    frontier = std::move(next);
  }
  return result;
}

std::vector<std::string> NameGraph::walk_names(std::string_view start, Direction dir, uint32_t max_depth) const {
  std::vector<std::string> out;
  auto s = id(start);
  // An unknown name gives an empty list, not an error.
  if (!s) return out;
  for (uint32_t n : walk(*s, dir, max_depth)) out.push_back(names_[n]);
  return out;
}

// ---- import graph ----------------------------------------------------------------

ImportGraph ImportGraph::build(const std::vector<storage::ImportEdge>& edges) {
  // The pairs are views into `edges`, which outlives the build call.
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  pairs.reserve(edges.size());
  for (const auto& e : edges) pairs.emplace_back(e.source_file, e.target_file);
  ImportGraph g;
  g.graph_ = NameGraph::build(pairs);
  return g;
}

Result<ImportGraph> ImportGraph::load(storage::sqlite::Db& db) {
  auto edges = NORVO_TRY(storage::all_imports(db));
  return build(edges);
}

std::vector<std::string> ImportGraph::direct_importers(std::string_view file) const {
  std::vector<std::string> out;
  auto id = graph_.id(file);
  if (!id) return out;
  // In-lists are sorted by id, which is name order, so the importers come out sorted.
  for (uint32_t n : graph_.neighbours(*id, NameGraph::Direction::In)) out.push_back(graph_.name(n));
  return out;
}

std::vector<std::string> ImportGraph::dependents(std::string_view file) const {
  return graph_.walk_names(file, NameGraph::Direction::In, kMaxWalkDepth);
}

std::vector<std::string> ImportGraph::dependencies(std::string_view file) const {
  return graph_.walk_names(file, NameGraph::Direction::Out, kMaxWalkDepth);
}

namespace {

// Tarjan's algorithm with an explicit stack. Returns the component number of
// every node; components are numbered in completion order. Stops early, with
// nodes left unnumbered, when interrupted.
std::vector<uint32_t> strong_components(const NameGraph& g, uint32_t* count) {
  // kUnseen marks a node with no index yet, or one with no component yet.
  constexpr uint32_t kUnseen = std::numeric_limits<uint32_t>::max();
  const uint32_t n = static_cast<uint32_t>(g.size());
  std::vector<uint32_t> index(n, kUnseen), low(n, 0), comp(n, kUnseen);
  std::vector<uint32_t> stack;
  // Each frame records a node and the position of the next out-neighbour to try, so deep import
  // chains use heap memory instead of the call stack.
  struct Frame {
    uint32_t node;
    uint32_t next;
  };
  std::vector<Frame> frames;
  uint32_t counter = 0, components = 0;
  uint64_t steps = 0;
  for (uint32_t root = 0; root < n; ++root) {
    if (index[root] != kUnseen) continue;
    frames.push_back({root, 0});
    index[root] = low[root] = counter++;
    stack.push_back(root);
    while (!frames.empty()) {
      // On interrupt, `comp` still holds kUnseen entries and *count is left unwritten.
      if (interrupt_polled(steps, 4096)) return comp;
      Frame& f = frames.back();
      auto out = g.neighbours(f.node, NameGraph::Direction::Out);
      if (f.next < out.size()) {
        uint32_t t = out[f.next++];
        if (index[t] == kUnseen) {
          index[t] = low[t] = counter++;
          stack.push_back(t);
          frames.push_back({t, 0});  // invalidates `f`
        } else if (comp[t] == kUnseen) {
          low[f.node] = std::min(low[f.node], index[t]);
        }
        continue;
      }
      const uint32_t v = f.node;
      frames.pop_back();
      // The finished child passes its low up to its parent frame.
      if (!frames.empty()) low[frames.back().node] = std::min(low[frames.back().node], low[v]);
      // When low equals index, v is the root of a component; everything above it on the stack, and
      // v itself, belongs to that component.
      if (low[v] != index[v]) continue;
      uint32_t w;
      do {
        w = stack.back();
        stack.pop_back();
        comp[w] = components;
      } while (w != v);
      ++components;
    }
  }
  *count = components;
  return comp;
}

// A shortest cycle through `start` inside its component: breadth-first over
// edges that stay in the component until an edge leads back to `start`.
std::vector<uint32_t> shortest_cycle(const NameGraph& g, const std::vector<uint32_t>& comp, uint32_t start,
                                     std::vector<uint32_t>& parent) {
  constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
  std::vector<uint32_t> queue{start}, touched{start};
  // The caller keeps every `parent` entry at kNone between calls. Giving start itself as its
  // parent marks it as seen.
  parent[start] = start;
  std::vector<uint32_t> cycle;
  for (size_t head = 0; head < queue.size() && cycle.empty(); ++head) {
    uint32_t v = queue[head];
    for (uint32_t t : g.neighbours(v, NameGraph::Direction::Out)) {
      if (comp[t] != comp[start]) continue;
      if (t == start) {
        // The parent links are followed from v back to start, then reversed. For s->a->b->s this
        // gives [s,a,b]; for a self-import v is start, so the cycle is just [start].
        for (uint32_t x = v; x != start; x = parent[x]) cycle.push_back(x);
        cycle.push_back(start);
        std::reverse(cycle.begin(), cycle.end());
        break;
      }
      // A parent other than kNone means the node is already queued, which includes start.
      if (parent[t] != kNone) continue;
      parent[t] = v;
      touched.push_back(t);
      queue.push_back(t);
    }
  }
  // Only the touched entries are reset, so each search costs in proportion to what it visited.
  for (uint32_t x : touched) parent[x] = kNone;  // ready for the next component
  return cycle;
}

}  // namespace

std::vector<ImportCycle> ImportGraph::cycles() const {
  uint32_t count = 0;
  const std::vector<uint32_t> comp = strong_components(graph_, &count);
  if (interrupt_requested()) return {};  // `comp` may be partial
  // Ids follow name order, so collecting members by ascending id sorts them.
  std::vector<std::vector<uint32_t>> members(count);
  // After a complete run every comp value is below `count`.
  for (uint32_t v = 0; v < comp.size(); ++v) members[comp[v]].push_back(v);
  std::vector<uint32_t> parent(graph_.size(), std::numeric_limits<uint32_t>::max());
  std::vector<ImportCycle> out;
  uint64_t steps = 0;
  for (const auto& m : members) {
    // An interrupt returns the cycles found so far, unsorted.
    if (interrupt_polled(steps, 256)) return out;
    // A single-file component is a cycle only when it has an edge to itself. binary_search works
    // because adjacency lists are sorted.
    if (m.size() == 1) {
      auto out_edges = graph_.neighbours(m[0], NameGraph::Direction::Out);
      if (!std::binary_search(out_edges.begin(), out_edges.end(), m[0])) continue;
    }
    ImportCycle c;
    for (uint32_t v : m) c.files.push_back(graph_.name(v));
    // m[0] is the component's smallest name. In a component with more than one file, a cycle
    // through it always exists.
    for (uint32_t v : shortest_cycle(graph_, comp, m[0], parent)) c.example.push_back(graph_.name(v));
    out.push_back(std::move(c));
  }
  // Components are disjoint, so no two first files are equal and the order is total.
  std::sort(out.begin(), out.end(), [](const ImportCycle& a, const ImportCycle& b) { return a.files[0] < b.files[0]; });
  return out;
}

// ---- Atlas operations ------------------------------------------------------------

Result<std::vector<std::string>> get_dependents(Atlas& atlas, std::string_view file_path) {
  // The returned shared_ptr keeps the graph alive even if the cache is replaced later.
  auto graph = NORVO_TRY(loaded_import_graph(atlas));
  return graph->dependents(file_path);
}

Result<std::vector<std::string>> get_dependencies(Atlas& atlas, std::string_view file_path) {
  auto graph = NORVO_TRY(loaded_import_graph(atlas));
  return graph->dependencies(file_path);
}

Result<std::vector<ImportCycle>> detect_cycles(Atlas& atlas) {
  auto graph = NORVO_TRY(loaded_import_graph(atlas));
  return graph->cycles();
}

}  // namespace norvo::atlas::analysis
