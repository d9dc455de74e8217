// Freshness check. It reads metadata and file metadata only, never file contents.
#include "atlas/staleness.h"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "atlas/atlas.h"
#include "atlas/git.h"
#include "atlas/scan.h"
#include "atlas/storage/repository.h"
#include "atlas/tree_state.h"
#include "core/logging.h"
#include "util/text.h"

namespace norvo::atlas {

namespace {

constexpr const char* kTarget = "norvo_atlas::staleness";

using Clock = std::chrono::steady_clock;

uint64_t elapsed_ms(Clock::time_point start) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

int64_t unix_now() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return secs.count() < 0 ? 0 : secs.count();
}

Status rescan(Atlas& atlas) {
  NORVO_TRY(scan(atlas));
  return {};
}

// The recorded tree, when the record was made under `config`'s settings and
// the scan that made it finished; else why not.
std::optional<std::vector<TreeEntry>> recorded_tree(storage::sqlite::Db& db, const ProjectConfig& config,
                                                    const std::filesystem::path& root, std::string& why) {
  auto fingerprint = storage::get_metadata(db, kFingerprintKey);
  if (!fingerprint || !*fingerprint || **fingerprint != scan_fingerprint(config, root)) {
    why = "scan settings changed";
    return std::nullopt;
  }
  auto pending = storage::get_metadata(db, kPendingKey);
  if (!pending || (*pending && **pending == "1")) {
    why = "the last scan did not finish";
    return std::nullopt;
  }
  auto text = storage::get_metadata(db, kTreeKey);
  std::optional<std::vector<TreeEntry>> tree;
  if (text && *text) tree = decode_tree(**text);
  if (!tree) why = "no recorded tree state";
  return tree;
}

}  // namespace

std::string tree_staleness(Atlas& atlas) {
  std::string why;
  auto tree = recorded_tree(atlas.db(), atlas.config(), atlas.root(), why);
  if (!tree) return why;
  if (auto changed = first_change(atlas.root(), *tree)) return "changed: " + util::utf8_lossy(*changed);
  return {};
}

std::optional<std::vector<std::string>> fresh_admitted_files(const Atlas& atlas) {
  // Reads only; the connection is not shared with anything else meanwhile.
  auto& db = const_cast<Atlas&>(atlas).db();
  std::string why;
  auto tree = recorded_tree(db, atlas.config(), atlas.root(), why);
  if (!tree || first_change(atlas.root(), *tree)) return std::nullopt;
  std::vector<std::string> out;
  for (auto& e : *tree)
    if (e.kind == TreeEntry::Kind::Admitted) out.push_back(std::move(e.path));
  return out;
}

Status ensure_indexed(Atlas& atlas) {
  log::Span span("ensure_indexed");
  if (!atlas.config().atlas.auto_scan_on_first_search) {
    NLOG_DEBUG("norvo_atlas", "auto_scan_on_first_search disabled, skipping staleness check");
    return {};
  }
  auto& db = atlas.db();
  std::optional<std::string> stored_commit;
  if (auto v = storage::get_metadata(db, "last_git_commit"); v && *v && !(*v)->empty()) stored_commit = **v;
  std::optional<int64_t> last_scan;
  if (auto v = storage::last_scan(db); v) last_scan = *v;
  uint64_t count = NORVO_TRY(storage::count(db));

  if (count == 0 && !last_scan) {
    NLOG_INFO("norvo_atlas", "Index is empty, performing initial scan (zero-config mode)");
    return rescan(atlas);
  }
  if (!last_scan) {
    NLOG_INFO("norvo_atlas", "No previous scan found, performing full scan");
    return rescan(atlas);
  }
  if (stored_commit) {
    auto current = git_commit(atlas.root());
    if (current && *current != *stored_commit) {
      NLOG_DEBUG(kTarget, "Git HEAD changed", {"stored", *stored_commit}, {"current", *current});
      NLOG_INFO("norvo_atlas", "Git HEAD changed, rescanning", {"old_head", *stored_commit}, {"new_head", *current});
      return rescan(atlas);
    }
  }
  const auto start = Clock::now();
  std::string why = tree_staleness(atlas);
  if (!why.empty()) {
    NLOG_DEBUG(kTarget, "Project changed since last scan", {"reason", why}, {"elapsed_ms", elapsed_ms(start)});
    NLOG_INFO("norvo_atlas", "File modifications detected, rescanning");
    return rescan(atlas);
  }
  NLOG_DEBUG(kTarget, "Tree unchanged since last scan", {"elapsed_ms", elapsed_ms(start)});
  int64_t age = unix_now() - *last_scan;
  if (age < 0) age = 0;
  if (age > kMaxIndexAgeSecs) {
    NLOG_DEBUG(kTarget, "Index exceeded max age", {"age_secs", age}, {"max_secs", kMaxIndexAgeSecs});
    NLOG_INFO("norvo_atlas", "Index exceeded max age, rescanning", {"age_secs", age}, {"max_secs", kMaxIndexAgeSecs});
    return rescan(atlas);
  }
  NLOG_DEBUG("norvo_atlas", "Index is fresh, no scan needed");
  return {};
}

}  // namespace norvo::atlas
