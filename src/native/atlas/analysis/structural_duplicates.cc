// Structural duplicates: whole bodies grouped by fingerprint, then copied
// blocks found by hashing every window of min_statements consecutive
// statements (near-linear in the number of statements), extending matching
// windows along each diagonal into maximal blocks, and grouping equal blocks.
#include <algorithm>
#include <map>
#include <numeric>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "atlas/analysis/duplicates.h"
#include "core/interrupt.h"
#include "core/logging.h"

namespace norvo::atlas::analysis {

namespace {

using parser::StatementPrint;
using storage::BodyPrintRow;

constexpr std::string_view kTarget = "norvo_atlas::analysis::duplicates";
constexpr double kExactSimilarity = 1.0;
constexpr double kStructureSimilarity = 0.9;
constexpr uint32_t kNoGroup = UINT32_MAX;
// A run of fewer distinct statements is a repetition (self.a = a; self.b = b;
// ...), which copies of nothing share.
constexpr size_t kMinDistinctStatements = 3;
// The shortest exact copy looked for below min_statements statements.
constexpr size_t kSmallWindow = 2;
// The fewest syntax nodes of an exact copy counted by its lines.
constexpr uint64_t kMinCopiedNodes = 10;
// Equal items looked up together in long lists.
constexpr size_t kElementWindow = 3;

// The plain name of a qualified one ("pkg.mod.Cls.save@12" -> "save").
std::string symbol_of(std::string_view qualified) {
  size_t dot = qualified.rfind('.');
  std::string_view name = dot == std::string_view::npos ? qualified : qualified.substr(dot + 1);
  return std::string(name.substr(0, name.find('@')));
}

uint64_t line_count(std::pair<uint64_t, uint64_t> lines) {
  return lines.second >= lines.first ? lines.second - lines.first + 1 : 1;
}

size_t distinct(const StatementPrint* first, size_t count, bool exact) {
  std::unordered_set<uint64_t> seen;
  for (size_t i = 0; i < count && seen.size() < kMinDistinctStatements; ++i)
    seen.insert(exact ? first[i].exact : first[i].shape);
  return seen.size();
}

// A piece of one body: statements [start, start + count), or elements of
// its long lists when `items`.
struct Piece {
  uint32_t body = 0, start = 0, count = 0;
  bool items = false;
  auto key() const { return std::tie(items, body, start, count); }
  bool operator<(const Piece& o) const { return key() < o.key(); }
  bool operator==(const Piece& o) const { return key() == o.key(); }
};

class Finder {
 public:
  Finder(const std::vector<BodyPrintRow>& bodies, const StructureLimits& limits)
      : bodies_(bodies), limits_(limits), whole_group_(bodies.size(), kNoGroup), elements_(bodies.size()) {
    // Elements in the statements' form: the sequence number as the depth,
    // so a run of them matches only where their lists are laid out alike.
    for (size_t b = 0; b < bodies.size(); ++b)
      for (const parser::ElementPrint& e : bodies[b].print.elements)
        elements_[b].push_back({e.exact, e.exact, e.line, e.end_line, e.nodes,
                                static_cast<uint16_t>(std::min<uint32_t>(e.sequence, UINT16_MAX))});
  }

  // Empty when an interrupt stopped the search (the caller raises it).
  std::vector<DuplicateMatch> run() {
    whole_bodies();
    if (!stopped()) blocks();
    if (!stopped()) element_blocks();
    if (stopped()) return {};
    std::stable_sort(out_.begin(), out_.end(), [](const DuplicateMatch& a, const DuplicateMatch& b) {
      auto rank = [](const DuplicateMatch& m) {
        return std::make_tuple(m.match_type != MatchType::ExactDuplicate, ~line_count(m.lines_a),
                               std::string_view(m.file_a), m.lines_a.first, std::string_view(m.file_b),
                               m.lines_b.first, std::string_view(m.artifact_a), std::string_view(m.artifact_b));
      };
      return rank(a) < rank(b);
    });
    return std::move(out_);
  }

 private:
  // Polls for an interrupt every few thousand steps; once one is seen every
  // phase ends at its next step.
  bool stopped() { return stopped_ || (stopped_ = interrupt_polled(steps_, 4096)); }

  const std::vector<StatementPrint>& st(uint32_t body) const { return bodies_[body].print.statements; }
  const std::vector<StatementPrint>& units(const Piece& p) const { return units(p.body, p.items); }
  const std::vector<StatementPrint>& units(uint32_t body, bool items) const {
    return items ? elements_[body] : st(body);
  }

  bool is_whole(const Piece& p) const { return !p.items && p.start == 0 && p.count == st(p.body).size(); }

  // Whole bodies are named by their definitions' lines; a block (even one
  // that is all of a short body) by its statements'.
  std::pair<uint64_t, uint64_t> span(const Piece& p, bool whole) const {
    const auto& s = units(p);
    if (whole) return {bodies_[p.body].line_start, bodies_[p.body].line_end};
    uint64_t end = 0;
    for (uint32_t i = p.start; i < p.start + p.count; ++i) end = std::max<uint64_t>(end, s[i].end_line);
    return {s[p.start].line, end};
  }

  uint64_t nodes(const Piece& p) const {
    uint64_t n = 0;
    for (uint32_t i = p.start; i < p.start + p.count; ++i) n += units(p)[i].nodes;
    return n;
  }

  // Lines of code of a piece: each statement's own lines (a compound one's
  // header line), or from its first element's line to its last's end.
  uint64_t code_lines(const Piece& p) const {
    const auto& u = units(p);
    if (p.items) return line_count({u[p.start].line, u[p.start + p.count - 1].end_line});
    uint64_t n = 0;
    for (uint32_t i = p.start; i < p.start + p.count; ++i) n += line_count({u[i].line, u[i].end_line});
    return n;
  }

  // Whether an exact copy below the statement windows is worth reporting:
  // enough syntax nodes, or a few long statements over enough lines.
  bool small_copy_counts(const Piece& p) const {
    uint64_t n = nodes(p);
    return n >= limits_.min_nodes || (n >= kMinCopiedNodes && code_lines(p) >= limits_.min_copied_lines);
  }

  // Whether a block pair lies inside a larger pair of copies with other
  // names (whole bodies or blocks), which is reported already.
  bool covered(const Piece& a, const Piece& b) const {
    if (a.body != b.body && whole_group_[a.body] != kNoGroup && whole_group_[a.body] == whole_group_[b.body])
      return true;
    auto inside = [](const Piece& in, const Piece& out) {
      return in.start >= out.start && in.start + in.count <= out.start + out.count;
    };
    for (bool swap : {false, true}) {
      const Piece& x = swap ? b : a;
      const Piece& y = swap ? a : b;
      auto it = larger_.find({x.body, y.body});
      if (it == larger_.end()) continue;
      for (const auto& [l, r] : it->second)
        if (inside(x, l) && inside(y, r)) return true;
    }
    return false;
  }

  void emit(const Piece& a, const Piece& b, bool exact) {
    if (!a.items && a.count < block_k_ && covered(a, b)) return;
    const BodyPrintRow& ra = bodies_[a.body];
    const BodyPrintRow& rb = bodies_[b.body];
    DuplicateMatch m;
    m.artifact_a = ra.qualified_name;
    m.artifact_b = rb.qualified_name;
    m.file_a = ra.file_path;
    m.file_b = rb.file_path;
    const bool whole = is_whole(a) && is_whole(b);
    m.lines_a = span(a, whole);
    m.lines_b = span(b, whole);
    if (line_count(m.lines_a) < limits_.min_lines || line_count(m.lines_b) < limits_.min_lines) return;
    m.similarity = exact ? kExactSimilarity : kStructureSimilarity;
    m.match_type = exact ? MatchType::ExactDuplicate : MatchType::SimilarStructure;
    const std::string na = symbol_of(ra.qualified_name), nb = symbol_of(rb.qualified_name);
    if (whole && exact) {
      m.suggestion = "Consider keeping one of '" + na + "' and '" + nb + "': their bodies are the same";
    } else if (whole) {
      m.suggestion = "Consider creating a generic function to replace '" + na + "' and '" + nb + "'";
    } else {
      m.suggestion = "Consider extracting lines " + std::to_string(m.lines_a.first) + "-" +
                     std::to_string(m.lines_a.second) + " of '" + na + "' and lines " +
                     std::to_string(m.lines_b.first) + "-" + std::to_string(m.lines_b.second) + " of '" + nb +
                     "' into one function";
    }
    out_.push_back(std::move(m));
  }

  // Members beyond the cap stay marked as grouped but are not reported.
  std::vector<uint32_t> capped(const std::vector<uint32_t>& members, std::string_view what) {
    if (members.size() <= kMaxGroupMembers) return members;
    NLOG_WARN(kTarget, "Large duplicate group, reporting its first members only", {"kind", what},
              {"group_size", static_cast<uint64_t>(members.size())},
              {"max_size", static_cast<uint64_t>(kMaxGroupMembers)});
    return {members.begin(), members.begin() + kMaxGroupMembers};
  }

  // Star pairs inside each exact subgroup, then between the subgroups' first
  // members; `piece` gives each member's piece.
  template <class PieceOf>
  void report_group(const std::vector<uint32_t>& members, PieceOf piece) {
    std::vector<std::vector<uint32_t>> subgroups;
    std::unordered_map<uint64_t, size_t> by_exact;
    for (uint32_t m : members) {
      Piece p = piece(m);
      uint64_t h = parser::run_hash(units(p).data() + p.start, p.count, true);
      auto [it, inserted] = by_exact.try_emplace(h, subgroups.size());
      if (inserted) subgroups.emplace_back();
      subgroups[it->second].push_back(m);
    }
    for (const auto& g : subgroups) {
      Piece first = piece(g[0]);
      if (distinct(units(first).data() + first.start, first.count, true) < kMinDistinctStatements &&
          first.count >= kMinDistinctStatements)
        continue;
      for (size_t i = 1; i < g.size(); ++i) emit(first, piece(g[i]), true);
    }
    if (subgroups.size() < 2) return;
    Piece first = piece(subgroups[0][0]);
    if (distinct(units(first).data() + first.start, first.count, false) < kMinDistinctStatements) return;
    for (size_t i = 1; i < subgroups.size(); ++i) emit(first, piece(subgroups[i][0]), false);
  }

  bool whole_counts(const BodyPrintRow& b) const {
    return b.print.statements.size() >= limits_.min_statements || b.print.nodes >= limits_.min_nodes;
  }

  void whole_bodies() {
    std::vector<std::vector<uint32_t>> groups;
    std::unordered_map<uint64_t, uint32_t> by_shape;
    for (uint32_t i = 0; i < bodies_.size(); ++i) {
      const BodyPrintRow& b = bodies_[i];
      if (stopped()) return;
      if (b.print.statements.empty() || !whole_counts(b)) continue;
      uint64_t shape = parser::run_hash(b.print.statements.data(), b.print.statements.size(), false);
      auto [it, inserted] = by_shape.try_emplace(shape, static_cast<uint32_t>(groups.size()));
      if (inserted) groups.emplace_back();
      groups[it->second].push_back(i);
    }
    for (uint32_t g = 0; g < groups.size(); ++g) {
      if (stopped()) return;
      if (groups[g].size() < 2) continue;
      for (uint32_t m : groups[g]) whole_group_[m] = g;
      report_group(capped(groups[g], "body"), [this](uint32_t m) {
        return Piece{m, 0, static_cast<uint32_t>(st(m).size())};
      });
    }
  }

  struct Candidate {
    uint32_t a, as, b, bs, count;
    int64_t diagonal() const { return static_cast<int64_t>(as) - static_cast<int64_t>(bs); }
  };

  // Whether a lone statement is long enough to be a copy by itself.
  bool long_statement(const StatementPrint& s) const {
    return s.nodes >= kMinCopiedNodes && line_count({s.line, s.end_line}) >= limits_.min_copied_lines;
  }

  // Pairs of equal windows of k units (equal shapes, or equal tokens when
  // `exact`), in a deterministic order; with `long_only` (k = 1) only long
  // statements are windows.
  void candidates(size_t k, bool exact, bool items, bool long_only, std::vector<Candidate>& out) {
    struct Window {
      uint64_t hash;
      uint32_t body, start;
    };
    std::vector<Window> windows;  // one flat list sorted by hash: no allocation per distinct window
    for (uint32_t b = 0; b < bodies_.size(); ++b) {
      const auto& s = units(b, items);
      for (size_t i = 0; i + k <= s.size(); ++i) {
        if (stopped()) return;
        if (long_only && !long_statement(s[i])) continue;
        if (items && s[i].depth != s[i + k - 1].depth) continue;  // items of two lists
        windows.push_back({parser::run_hash(s.data() + i, k, exact), b, static_cast<uint32_t>(i)});
      }
    }
    std::sort(windows.begin(), windows.end(), [](const Window& x, const Window& y) {
      return std::tie(x.hash, x.body, x.start) < std::tie(y.hash, y.body, y.start);
    });
    uint64_t dropped = 0;
    for (size_t first = 0, last = 0; first < windows.size(); first = last) {
      while (last < windows.size() && windows[last].hash == windows[first].hash) ++last;
      size_t end = std::min(last, first + kMaxWindowOccurrences);
      dropped += last - end;
      for (size_t p = first; p < end; ++p) {
        for (size_t q = p + 1; q < end; ++q) {
          if (stopped()) return;
          const Window& x = windows[p];
          const Window& y = windows[q];
          if (x.body != y.body && whole_group_[x.body] != kNoGroup && whole_group_[x.body] == whole_group_[y.body])
            continue;  // reported as whole bodies
          if (x.body == y.body && y.start - x.start < k) continue;
          if (out.size() >= kMaxBlockCandidates) {
            NLOG_WARN(kTarget, "Hit the limit of compared statement windows, stopping early",
                      {"max_candidates", static_cast<uint64_t>(kMaxBlockCandidates)});
            return;
          }
          out.push_back({x.body, x.start, y.body, y.start, static_cast<uint32_t>(k)});
        }
      }
    }
    if (dropped > 0)
      NLOG_WARN(kTarget, "Statement windows repeated too often were compared in part", {"dropped", dropped});
  }

  bool same_unit(const Piece& a, uint32_t i, const Piece& b, uint32_t j, bool exact) const {
    const auto& ua = units(a);
    const auto& ub = units(b);
    const StatementPrint &x = ua[i], &y = ub[j];
    if (exact ? x.exact != y.exact : x.shape != y.shape) return false;
    if (a.items) return x.depth == ua[a.start].depth && y.depth == ub[b.start].depth;  // one list each
    return x.depth - ua[a.start].depth == y.depth - ub[b.start].depth;
  }

  // The candidates merged along each diagonal and extended both ways as far
  // as the units agree (a window dropped from a crowded bucket leaves no
  // gap), as maximal runs; runs that overlap themselves are dropped.
  std::vector<std::pair<Piece, Piece>> runs(std::vector<Candidate> c, bool exact, bool items) {
    std::sort(c.begin(), c.end(), [](const Candidate& x, const Candidate& y) {
      return std::make_tuple(x.a, x.b, x.diagonal(), x.as) < std::make_tuple(y.a, y.b, y.diagonal(), y.as);
    });
    std::vector<std::pair<Piece, Piece>> out;
    std::set<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>> seen;
    for (size_t i = 0; i < c.size() && !stopped();) {
      uint32_t end = c[i].as + c[i].count;
      size_t j = i + 1;
      while (j < c.size() && c[j].a == c[i].a && c[j].b == c[i].b && c[j].diagonal() == c[i].diagonal() &&
             c[j].as <= end) {
        end = std::max(end, c[j].as + c[j].count);
        ++j;
      }
      Piece a{c[i].a, c[i].as, end - c[i].as, items}, b{c[i].b, c[i].bs, end - c[i].as, items};
      i = j;
      if (!extend(a, b, exact)) continue;
      if (a.body == b.body && std::max(a.start, b.start) < std::min(a.start, b.start) + a.count) continue;
      if (!seen.insert({a.body, b.body, a.start, b.start}).second) continue;
      out.emplace_back(a, b);
    }
    return out;
  }

  // Checks a merged run unit by unit (a hash collision fails) and grows it
  // to the maximal run of agreeing units.
  bool extend(Piece& a, Piece& b, bool exact) const {
    for (uint32_t t = 0; t < a.count; ++t)
      if (!same_unit(a, a.start + t, b, b.start + t, exact)) return false;
    const size_t na = units(a).size(), nb = units(b).size();
    while (a.start > 0 && b.start > 0 && same_unit(a, a.start - 1, b, b.start - 1, exact)) {
      --a.start, --b.start;
      ++a.count, ++b.count;
    }
    while (a.start + a.count < na && b.start + b.count < nb &&
           same_unit(a, a.start + a.count, b, b.start + b.count, exact))
      ++a.count, ++b.count;
    return true;
  }

  void blocks() {
    const size_t k = static_cast<size_t>(std::max<uint64_t>(2, limits_.min_statements));
    block_k_ = k;
    std::vector<Candidate> c;
    candidates(k, false, false, false, c);
    std::vector<std::pair<Piece, Piece>> matched;
    for (const auto& [a, b] : runs(std::move(c), false, false))
      if (nodes(a) >= limits_.min_nodes) matched.emplace_back(a, b);
    // Exact copies of fewer statements count when they are large enough (a
    // few long statements); runs of k or more are found above.
    if (k > kSmallWindow) {
      for (const auto& [a, b] : matched) larger_[{a.body, b.body}].emplace_back(a, b);
      std::vector<Candidate> small;
      candidates(kSmallWindow, true, false, false, small);
      candidates(1, true, false, true, small);
      for (auto& [a, b] : runs(std::move(small), true, false))
        if (a.count < k && !covered(a, b) && small_copy_counts(a)) matched.emplace_back(a, b);
    }
    for (const auto& [a, b] : matched) {
      for (const Piece& p : {a, b}) matched_lines_[p.body].push_back(span(p, false));
    }
    report_groups(matched);
  }

  // Long runs of equal items in argument lists and displays, where no copied
  // statements hold them already.
  void element_blocks() {
    std::vector<Candidate> c;
    candidates(kElementWindow, true, true, false, c);
    std::vector<std::pair<Piece, Piece>> matched;
    for (const auto& [a, b] : runs(std::move(c), true, true)) {
      if (a.count < parser::kMinSequenceItems || code_lines(a) < limits_.min_copied_lines ||
          code_lines(b) < limits_.min_copied_lines || (inside_matched(a) && inside_matched(b)))
        continue;
      matched.emplace_back(a, b);
    }
    report_groups(matched);
  }

  bool inside_matched(const Piece& p) const {
    auto it = matched_lines_.find(p.body);
    if (it == matched_lines_.end()) return false;
    auto [first, last] = span(p, false);
    return std::any_of(it->second.begin(), it->second.end(),
                       [&](const auto& m) { return m.first <= first && last <= m.second; });
  }

  // Equal blocks in several places form one group: union the pieces.
  void report_groups(const std::vector<std::pair<Piece, Piece>>& matched) {
    std::map<Piece, uint32_t> index;
    std::vector<Piece> pieces;
    auto id_of = [&](const Piece& p) {
      auto [it, inserted] = index.try_emplace(p, static_cast<uint32_t>(pieces.size()));
      if (inserted) pieces.push_back(p);
      return it->second;
    };
    std::vector<uint32_t> parent;
    auto find = [&](uint32_t x) {
      while (parent[x] != x) x = parent[x] = parent[parent[x]];
      return x;
    };
    for (const auto& [a, b] : matched) {
      if (stopped()) return;
      uint32_t x = id_of(a), y = id_of(b);
      while (parent.size() < pieces.size()) parent.push_back(static_cast<uint32_t>(parent.size()));
      uint32_t rx = find(x), ry = find(y);
      if (rx != ry) parent[std::max(rx, ry)] = std::min(rx, ry);
    }
    std::map<uint32_t, std::vector<uint32_t>> groups;  // by root
    for (uint32_t i = 0; i < pieces.size(); ++i) groups[find(i)].push_back(i);
    for (auto& [root, members] : groups) {
      if (stopped()) return;
      std::sort(members.begin(), members.end(), [&](uint32_t x, uint32_t y) { return pieces[x] < pieces[y]; });
      report_group(capped(members, "block"), [&](uint32_t m) { return pieces[m]; });
    }
  }

  const std::vector<BodyPrintRow>& bodies_;
  const StructureLimits& limits_;
  std::vector<uint32_t> whole_group_;  // shape group of each body reported whole, or kNoGroup
  std::vector<DuplicateMatch> out_;
  // Block pairs found by shape, by body pair: smaller exact copies inside
  // them are not reported again.
  std::map<std::pair<uint32_t, uint32_t>, std::vector<std::pair<Piece, Piece>>> larger_;
  size_t block_k_ = 0;  // statements of the windows compared by shape
  uint64_t steps_ = 0;
  bool stopped_ = false;
  std::vector<std::vector<StatementPrint>> elements_;  // per body
  std::map<uint32_t, std::vector<std::pair<uint64_t, uint64_t>>> matched_lines_;  // copied statements, by body
};

}  // namespace

std::vector<DuplicateMatch> find_structural_duplicates(const std::vector<BodyPrintRow>& bodies,
                                                       const StructureLimits& limits) {
  return Finder(bodies, limits).run();
}

}  // namespace norvo::atlas::analysis
