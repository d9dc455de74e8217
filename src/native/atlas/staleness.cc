// Freshness check. It reads metadata and file metadata only, never file contents.
#include "atlas/staleness.h"

#include <chrono>
#include <memory>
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

// What the index records of the last scan: the settings it ran under, and
// its tree when it finished (else why not). Decoding a large tree costs more
// than the rest of a check, so this is kept until the index changes; the
// settings are compared afresh each time, as they depend on files the tree
// does not record (pyproject.toml names the source roots).
struct RecordedTree {
  storage::sqlite::Db::Version version;
  std::optional<std::string> fingerprint;
  std::shared_ptr<const std::vector<TreeEntry>> tree;
  std::string why;  // when `tree` is null
};

RecordedTree read_recorded_tree(storage::sqlite::Db& db) {
  RecordedTree out;
  if (auto fingerprint = storage::get_metadata(db, kFingerprintKey); fingerprint && *fingerprint)
    out.fingerprint = std::move(**fingerprint);
  auto pending = storage::get_metadata(db, kPendingKey);
  if (!pending || (*pending && **pending == "1")) {
    out.why = "the last scan did not finish";
    return out;
  }
  auto text = storage::get_metadata(db, kTreeKey);
  if (text && *text) {
    if (auto tree = decode_tree(**text)) out.tree = std::make_shared<const std::vector<TreeEntry>>(std::move(*tree));
  }
  if (!out.tree) out.why = "no recorded tree state";
  return out;
}

const RecordedTree& cached_record(Atlas& atlas) {
  auto& db = atlas.db();
  auto version = db.version();
  std::shared_ptr<void>& slot = atlas.tree_cache();
  auto* cached = static_cast<RecordedTree*>(slot.get());
  if (version && cached && cached->version == *version) return *cached;
  auto fresh = std::make_shared<RecordedTree>(read_recorded_tree(db));
  // Without a version to compare against, the answer is not kept.
  fresh->version = version ? *version : storage::sqlite::Db::Version{};
  slot = fresh;
  return *fresh;
}

// The recorded tree when it was made under this Atlas's settings by a scan
// that finished; else null, with `why`.
const std::vector<TreeEntry>* recorded_tree(Atlas& atlas, std::string& why) {
  const RecordedTree& recorded = cached_record(atlas);
  if (!recorded.fingerprint || *recorded.fingerprint != scan_fingerprint(atlas.config(), atlas.root())) {
    why = "scan settings changed";
    return nullptr;
  }
  if (!recorded.tree) why = recorded.why;
  return recorded.tree.get();
}

}  // namespace

std::string tree_staleness(Atlas& atlas) {
  std::string why;
  const auto* tree = recorded_tree(atlas, why);
  if (!tree) return why;
  if (auto changed = first_change(atlas.root(), *tree)) return "changed: " + util::utf8_lossy(*changed);
  return {};
}

std::optional<std::vector<std::string>> fresh_admitted_files(const Atlas& atlas) {
  // Reads only; the connection is not shared with anything else meanwhile.
  auto& self = const_cast<Atlas&>(atlas);
  std::string why;
  const auto* tree = recorded_tree(self, why);
  if (!tree || first_change(atlas.root(), *tree)) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : *tree)
    if (e.kind == TreeEntry::Kind::Admitted) out.push_back(e.path);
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
  if (!last_scan) {
    // Counting the artifacts only chooses the message: a large index takes a while.
    if (NORVO_TRY(storage::count(db)) == 0)
      NLOG_INFO("norvo_atlas", "Index is empty, performing initial scan (zero-config mode)");
    else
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
