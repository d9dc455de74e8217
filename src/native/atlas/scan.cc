// The scan pipeline, stage by stage. Only per-file parse failures are
// tolerated; every other failure aborts and leaves what was already committed.
#include "atlas/scan.h"

#include <sys/stat.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <functional>
#include <mutex>
#include <cstdint>
#include <thread>
#include <unordered_set>

#include "atlas/analysis/fastapi_dependencies.h"
#include "atlas/artifact.h"
#include "atlas/atlas.h"
#include "atlas/git.h"
#include "atlas/edges.h"
#include "atlas/parser/python_ast.h"
#include "atlas/project/fastapi_app.h"
#include "atlas/project/fastapi_artifacts.h"
#include "atlas/project/fastapi_facts_store.h"
#include "atlas/project/imports.h"
#include "atlas/project/module_map.h"
#include "atlas/project/names.h"
#include "atlas/project/source_roots.h"
#include "atlas/scanner/filter.h"
#include "atlas/scanner/security.h"
#include "atlas/storage/migrations.h"
#include "atlas/storage/repository.h"
#include "atlas/storage/sqlite.h"
#include "atlas/tree_state.h"
#include "core/interrupt.h"
#include "core/logging.h"
#include "util/text.h"

namespace norvo::atlas {

namespace fs = std::filesystem;
namespace sqlite = storage::sqlite;

namespace {

constexpr const char* kTarget = "norvo_atlas";
using Clock = std::chrono::steady_clock;

// A batch of files is committed together once it holds this many files or
// has been open this long, so that an interrupted scan keeps most of its work
// without paying a commit per file.
constexpr size_t kBatchFiles = 512;
constexpr auto kBatchTime = std::chrono::milliseconds(500);
// Parsing this many files takes longer than committing the batch before them.
constexpr size_t kTailFiles = 48;

struct AdmittedFile {
  fs::path absolute;
  std::string relative;  // as text: the key of its rows
  std::optional<struct stat> st;
  size_t tree_index = SIZE_MAX;  // its entry in the tree record
};

struct Discovery {
  std::vector<AdmittedFile> files;
  std::vector<TreeEntry> tree;
  std::vector<SkippedFile> skipped;  // bounded by kMaxListedSkipped
  std::map<std::string, uint64_t> skipped_by_reason;

  void skip(std::string path, const char* reason) {
    ++skipped_by_reason[reason];
    if (skipped.size() < kMaxListedSkipped) skipped.push_back({std::move(path), reason});
  }
};

// Discovery with the security policy applied as candidates arrive, recording
// the tree's state on the way.
class AdmittingObserver : public scanner::DiscoveryObserver {
 public:
  AdmittingObserver(const fs::path& root, const SecurityConfig& security, Discovery& out)
      : root_(root), policy_(root, security), recorder_(root), out_(out) {
    recorder_.directory("");
  }
  void directory(const scanner::WalkEntry& e) override { recorder_.directory(e.relative, &e); }
  void too_large(const scanner::WalkEntry& e, const struct stat& st) override {
    recorder_.watched(e.relative, st);
    out_.skip(relative_file_text(root_, e.path()), "larger than max_file_size");
  }
  void too_long(const scanner::WalkEntry& e) override {
    out_.skip(relative_file_text(root_, e.path()) + "/", "folder path too long to open");
  }
  bool candidate(const scanner::WalkEntry& e, const struct stat* st) override {
    if (!policy_.is_walked_path_allowed(e.path(), e.type == scanner::WalkEntry::Type::Symlink)) {
      NLOG_DEBUG(kTarget, "Skipping file denied by security configuration during scan",
                 {"file", util::path_text(e.path())});
      out_.skip(relative_file_text(root_, e.path()), "refused by the security policy");
      return true;
    }
    size_t index = SIZE_MAX;
    if (st) index = recorder_.admitted(e.relative, *st);
    out_.files.push_back(
        {e.path(), relative_file_text(root_, e.path()), st ? std::optional(*st) : std::nullopt, index});
    return true;
  }
  std::vector<TreeEntry> take_tree() { return recorder_.take(); }

 private:
  const fs::path& root_;
  scanner::SecurityPolicy policy_;
  TreeRecorder recorder_;
  Discovery& out_;
};

Result<Discovery> discover_admitted(const Atlas& atlas) {
  const auto& cfg = atlas.config();
  auto filter = scanner::IgnoreFilter::build(atlas.root(), cfg.atlas.ignore_patterns);
  Discovery d;
  AdmittingObserver observer(atlas.root(), cfg.security, d);
  NORVO_TRY(scanner::discover_each(atlas.root(), filter, cfg.atlas.max_file_size, observer));
  d.tree = observer.take_tree();
  NLOG_INFO(kTarget, "Found security-allowed Python files", {"file_count", static_cast<uint64_t>(d.files.size())});
  return d;
}

// After the tick of a recent change has passed: the metadata of files read
// again can be trusted, as their contents are read only after this. A
// directory listed too early needs a second walk.
Status settle(const Atlas& atlas, Discovery& d, int64_t deadline) {
  NORVO_TRY(parser::check_interrupts());
  std::this_thread::sleep_for(std::chrono::nanoseconds(std::max<int64_t>(0, deadline - now_ns())));
  for (const auto& e : d.tree)
    if (!e.trusted && e.kind == TreeEntry::Kind::Dir) {
      d = NORVO_TRY(discover_admitted(atlas));
      return {};
    }
  const int64_t now = now_ns();
  for (auto& f : d.files) {
    if (f.tree_index >= d.tree.size() || d.tree[f.tree_index].trusted) continue;
    struct stat st;
    if (::stat(f.absolute.c_str(), &st) != 0) continue;  // gone: the next scan sees it
    f.st = st;
    TreeEntry& e = d.tree[f.tree_index];
    e = make_entry(e.kind, std::move(e.path), st, now);
  }
  for (auto& e : d.tree) {
    if (e.trusted || e.kind != TreeEntry::Kind::Watched) continue;
    struct stat st;
    fs::path p = e.path.starts_with('/') ? fs::path(e.path) : atlas.root() / e.path;
    if (::stat(p.c_str(), &st) == 0) e = make_entry(e.kind, std::move(e.path), st, now);
  }
  return {};
}

uint64_t newest_mtime_secs(const std::vector<AdmittedFile>& files) {
  int64_t newest = 0;
  for (const auto& f : files)
    if (f.st && f.st->st_mtim.tv_sec >= 0) newest = std::max<int64_t>(newest, f.st->st_mtim.tv_sec);
  return static_cast<uint64_t>(newest);
}

// One open write transaction over a batch of files.
class Batch {
 public:
  // `fingerprint`: the settings the facts written now are valid under; a
  // `full` scan drops the record of files it has not re-parsed yet.
  Batch(sqlite::Db& db, std::string fingerprint, bool full)
      : db_(db), fingerprint_(std::move(fingerprint)), full_(full) {}

  Status open() {
    if (tx_) return {};
    if (!pending_marked_) {
      // Until the scan completes, the index needs one: a crash or an
      // interruption must not leave a half-updated index counted as fresh.
      // The mark is committed on its own, before any file's facts, so that
      // an interrupt that rolls back the first batch still leaves it.
      // The scan that resumes reuses only files recorded under these
      // settings (their rows' owners stay until that scan sweeps them).
      auto mark = NORVO_TRY(sqlite::Transaction::begin_immediate(db_));
      if (full_) NORVO_TRY(db_.exec("DELETE FROM files", "delete_file"));
      NORVO_TRY(storage::set_metadata(db_, kFingerprintKey, fingerprint_));
      NORVO_TRY(storage::set_metadata(db_, kPendingKey, "1"));
      NORVO_TRY(mark.commit());
      pending_marked_ = true;
    }
    tx_.emplace(NORVO_TRY(sqlite::Transaction::begin_immediate(db_)));
    opened_ = Clock::now();
    files_ = 0;
    return {};
  }
  // Files this scan may store in all. The batch before the last few of them
  // is committed while those are still being parsed, since the last batch
  // joins the project-wide step and its commit waits for the disk on the
  // calling thread.
  void expect_files(size_t total) { left_ = total; }
  Status file_done() {
    ++files_;
    if (left_ > 0) --left_;
    if (files_ >= kBatchFiles || Clock::now() - opened_ >= kBatchTime || left_ == kTailFiles) return commit();
    return {};
  }
  Status commit() {
    if (!tx_) return {};
    Status st = tx_->commit();
    tx_.reset();
    return st;
  }
  // The open transaction, if any, for the caller to finish.
  std::optional<sqlite::Transaction> release() {
    std::optional<sqlite::Transaction> tx = std::move(tx_);
    tx_.reset();
    return tx;
  }

 private:
  sqlite::Db& db_;
  std::string fingerprint_;
  bool full_;
  std::optional<sqlite::Transaction> tx_;
  Clock::time_point opened_;
  size_t files_ = 0;
  size_t left_ = 0;
  bool pending_marked_ = false;
};

// A job of the store thread: one file's rows to replace, or only its
// recorded metadata to refresh (touched, not changed).
struct StoreJob {
  const AdmittedFile* file = nullptr;
  storage::FileRecord seen;
  std::optional<parser::ParseResult> parsed;
  bool refresh_only = false;
  // The file's bytes, when `seen` still lacks their hash and line count: the
  // store thread takes that work off the parsing thread.
  std::optional<std::string> source;
  uint64_t weight = 0;  // the bytes it counts against the queue's bound
};

// Stores what the parser found on a thread of its own, so that SQLite's work
// overlaps the parsing of the next files, which needs the interpreter lock
// and so stays on the calling thread. Jobs run in the order queued; at most
// kQueuedFiles wait, which bounds the memory held by parsed files. The
// calling thread does not touch the database until `finish` returned.
class StoreThread {
 public:
  using Run = std::function<Status(StoreJob&)>;
  explicit StoreThread(Run run) : run_(std::move(run)) {
    // Without SQLite's own locking a connection stays on one thread.
    if (sqlite::threads_supported()) thread_ = std::thread([this] { loop(); });
  }
  StoreThread(const StoreThread&) = delete;
  StoreThread& operator=(const StoreThread&) = delete;
  ~StoreThread() { (void)finish(); }

  // Queues a job (runs it at once without a thread); fails with the first
  // error of an earlier job, after which nothing more is stored.
  Status push(StoreJob job) {
    if (!thread_.joinable()) return failed_ ? fail(*failed_) : run_(job);
    // The bytes read, not the size seen by the walk: the file may have grown.
    const uint64_t bytes = job.source ? job.source->size() : 0;
    job.weight = bytes;
    std::deque<StoreJob> done;  // freed below, outside the lock
    std::unique_lock lock(mutex_);
    done.swap(done_);
    space_.wait(lock, [&] {
      return queue_.empty() || (queue_.size() < kQueuedFiles && queued_bytes_ + bytes <= kQueuedBytes) || failed_;
    });
    if (failed_) return fail(*failed_);
    queued_bytes_ += bytes;
    queue_.push_back(std::move(job));
    ready_.notify_one();
    return {};
  }

  // Runs what is queued, then stops the thread; the first error of any job.
  Status finish() {
    if (thread_.joinable()) {
      {
        std::lock_guard lock(mutex_);
        closing_ = true;
      }
      ready_.notify_one();
      thread_.join();
      done_.clear();
    }
    return failed_ ? fail(*failed_) : Status{};
  }

 private:
  // The store thread falls behind on files with many rows; a deep queue lets
  // it catch up on the files after them instead of stopping the parser. The
  // size of the sources queued bounds the memory their results hold.
  static constexpr size_t kQueuedFiles = 128;
  static constexpr uint64_t kQueuedBytes = 16u << 20;

  void loop() {
    ignore_interrupts_on_this_thread();  // the calling thread decides when to stop
    for (;;) {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return !queue_.empty() || closing_; });
      if (queue_.empty()) return;
      StoreJob job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      const uint64_t bytes = job.weight;
      Status st = run_(job);
      lock.lock();
      queued_bytes_ -= bytes;
      // The parsing thread allocated most of a job's memory and frees it: a
      // free here would take the lock of that thread's heap, which it keeps
      // taking for its own allocations.
      done_.push_back(std::move(job));
      if (st) {
        lock.unlock();
        space_.notify_one();
        continue;
      }
      failed_ = st.error();
      queue_.clear();
      queued_bytes_ = 0;
      space_.notify_one();
      return;
    }
  }

  Run run_;
  std::mutex mutex_;
  std::condition_variable ready_, space_;
  std::deque<StoreJob> queue_;
  std::deque<StoreJob> done_;  // stored, waiting to be freed by the parsing thread
  uint64_t queued_bytes_ = 0;
  bool closing_ = false;
  std::optional<AtlasError> failed_;
  std::thread thread_;
};

bool is_class_kind(ArtifactKind kind) { return kind == ArtifactKind::Class || kind == ArtifactKind::Model; }

project::DefinitionFact definition_fact(storage::DefinitionRow& r) {
  return {std::move(r.qualified_name), std::move(r.module_path), std::move(r.file_path), is_class_kind(r.kind),
          r.line_start, r.line_end};
}

// The per-file stage: every admitted file is either reused or parsed on the
// calling thread, and its rows replaced on the store thread; what it finds is
// counted in `result`.
class FileStage {
 public:
  FileStage(const Atlas& atlas, parser::PythonAstParser& parser, storage::FileFactsWriter& writer, Batch& batch,
            const project::ModuleMap& modules, ScanResult& result)
      : resolver(modules),
        atlas_(atlas),
        parser_(parser),
        writer_(writer),
        batch_(batch),
        modules_(modules),
        result_(result),
        store_thread_([this](StoreJob& job) { return write(job); }) {}

  // Interruption comes back as its error; other failures abort the scan.
  Status run(const AdmittedFile& f, const storage::FileRecord* recorded, int64_t now);

  // Stores what is queued; the first store failure. Until it returned, the
  // counters below and the batch belong to the store thread.
  Status finish() { return store_thread_.finish(); }

  uint64_t changed = 0;  // files whose rows were written
  uint64_t imports = 0, calls = 0;
  std::unordered_set<std::string> parsed;  // files parsed by this run (calling thread only)
  // Names and definitions of the files stored so far, as their rows are
  // written. When every file was stored by this run, it is the resolver of
  // the project-wide step (no rows need reading back); until then it gives
  // each call a first resolution, which that step corrects where later files
  // change it, so that most calls need no second write.
  project::NameResolver resolver;
  // Seen in the rows written so far: some file's facts declare a route, some
  // artifact has dependencies.
  bool routes = false, dependencies = false;
  // Row ids of the calls whose first resolution may change once every file
  // is stored (resolve_call's `certain`), in id order.
  std::vector<int64_t> uncertain_calls;

 private:
  void reuse(const AdmittedFile& f, const storage::FileRecord& rec);
  void learn(std::string_view path, const std::vector<ImportEdge>& import_rows, const std::vector<Artifact>& artifacts);
  Status write(StoreJob& job);
  Status store(const AdmittedFile& f, storage::FileRecord seen, const parser::ParseResult* parsed);
  void failed(const AdmittedFile& f, std::string error);

  const Atlas& atlas_;
  parser::PythonAstParser& parser_;
  storage::FileFactsWriter& writer_;
  Batch& batch_;
  const project::ModuleMap& modules_;
  ScanResult& result_;
  std::vector<int64_t> call_ids_;  // scratch: the row ids of one file's calls
  StoreThread store_thread_;  // last: it stops before the members it uses go
};

storage::FileRecord seen_record(const AdmittedFile& f, int64_t now) {
  storage::FileRecord r;
  r.path = f.relative;
  if (f.st) {
    TreeEntry e = make_entry(TreeEntry::Kind::Admitted, {}, *f.st, now);
    r.size = e.size;
    r.mtime_ns = e.mtime_ns;
    r.ctime_ns = e.trusted ? e.ctime_ns : kUntrusted;
  } else {
    r.ctime_ns = kUntrusted;
  }
  return r;
}

bool same_metadata(const storage::FileRecord& a, const storage::FileRecord& b) {
  return a.ctime_ns != kUntrusted && b.ctime_ns != kUntrusted && a.size == b.size && a.mtime_ns == b.mtime_ns &&
         a.ctime_ns == b.ctime_ns;
}

void FileStage::reuse(const AdmittedFile& f, const storage::FileRecord& rec) {
  ++result_.files_cached;
  if (rec.parsed) {
    ++result_.files_parsed;
  } else {
    ++result_.files_failed;
    result_.failed_files.push_back({util::path_text(f.absolute), rec.error});
  }
  NLOG_DEBUG(kTarget, "Reusing facts of unchanged file", {"file", f.relative});
}

void FileStage::failed(const AdmittedFile& f, std::string error) {
  NLOG_WARN(kTarget, "Failed to parse file", {"file", util::path_text(f.absolute)}, {"error", error});
  ++result_.files_failed;
  result_.failed_files.push_back({util::path_text(f.absolute), std::move(error)});
}

// The body fingerprints of a file's functions and methods, under the names
// build_artifacts gave them (one artifact per definition, in order).
std::vector<storage::BodyPrintRow> body_prints(const std::vector<parser::Definition>& defs,
                                               const std::vector<Artifact>& artifacts) {
  std::vector<storage::BodyPrintRow> rows;
  for (size_t i = 0; i < defs.size() && i < artifacts.size(); ++i) {
    if (!defs[i].body_print) continue;
    const Artifact& a = artifacts[i];
    rows.push_back({a.qualified_name, a.file_path, a.line_start, a.line_end, *defs[i].body_print});
  }
  return rows;
}

// What the resolver would read back of a file's rows: an import row that
// repeats an earlier one's key replaces it in the table, so only the last
// of each key counts, in its place.
void FileStage::learn(std::string_view path, const std::vector<ImportEdge>& import_rows,
                      const std::vector<Artifact>& artifacts) {
  auto key = [](const ImportEdge& r) {
    return std::to_string(r.line_number) + '\0' + r.import_name + '\0' + r.target_file;
  };
  std::unordered_map<std::string, size_t> last;
  for (size_t i = 0; i < import_rows.size(); ++i) last[key(import_rows[i])] = i;
  for (size_t i = 0; i < import_rows.size(); ++i)
    if (last[key(import_rows[i])] == i) resolver.add_import(import_rows[i]);
  for (const auto& a : artifacts)
    resolver.add_definition({a.qualified_name, a.module_path, a.file_path, is_class_kind(a.kind), a.line_start,
                             a.line_end});
  resolver.stored_file(path);
}

Status FileStage::store(const AdmittedFile& f, storage::FileRecord seen, const parser::ParseResult* parsed) {
  NORVO_TRY(batch_.open());
  if (!parsed) {
    NORVO_TRY(writer_.replace(seen, {}, {}, {}));
    NORVO_TRY(writer_.replace_prints(seen.path, {}));
  } else {
    const std::string module = modules_.module_of(f.relative);
    // Targets against the current set of files; the project-wide step fixes
    // them for files that did not change when the set did.
    auto import_rows = project::import_rows(parsed->imports, f.relative, modules_.package_of(f.relative));
    project::resolve_import_targets(import_rows, modules_);
    auto call_rows = atlas::call_rows(parsed->calls, f.relative, module);
    auto artifacts = build_artifacts(std::string_view(f.relative), std::string_view(module), parsed->definitions);
    for (const auto& a : artifacts) ++result_.artifacts_by_kind[std::string(kind_text(a.kind))];
    seen.artifact_count = artifacts.size();
    if (!project::facts_empty(parsed->fastapi)) seen.fastapi_facts = project::encode_facts(parsed->fastapi);
    routes = routes || !parsed->fastapi.routes.empty();
    for (const auto& a : artifacts)
      dependencies = dependencies || !a.direct_dependencies.empty() || !a.security_dependencies.empty();
    learn(f.relative, import_rows, artifacts);
    std::vector<size_t> uncertain;
    for (size_t i = 0; i < call_rows.size(); ++i) {
      bool certain = false;
      call_rows[i].resolved_callee = resolver.resolve_call(call_rows[i], &certain);
      if (!certain) uncertain.push_back(i);
    }
    imports += import_rows.size();
    calls += call_rows.size();
    call_ids_.clear();
    NORVO_TRY(writer_.replace(seen, artifacts, import_rows, call_rows, &call_ids_));
    for (size_t i : uncertain)
      if (i < call_ids_.size()) uncertain_calls.push_back(call_ids_[i]);
    NORVO_TRY(writer_.replace_prints(seen.path, body_prints(parsed->definitions, artifacts)));
  }
  ++changed;
  return batch_.file_done();
}

Status FileStage::write(StoreJob& job) {
  if (job.source) {
    if (job.seen.hash.empty()) job.seen.hash = parser::sha256_hex(*job.source);
    job.seen.line_count = parser::count_lines(*job.source);
  }
  if (!job.refresh_only) return store(*job.file, std::move(job.seen), job.parsed ? &*job.parsed : nullptr);
  NORVO_TRY(batch_.open());
  NORVO_TRY(writer_.refresh(job.seen));
  return batch_.file_done();
}

Status FileStage::run(const AdmittedFile& f, const storage::FileRecord* recorded, int64_t now) {
  storage::FileRecord seen = seen_record(f, now);
  if (recorded && same_metadata(*recorded, seen)) {
    reuse(f, *recorded);
    return {};
  }
  auto bytes = parser::read_source_file(f.absolute);
  if (!bytes) {
    seen.parsed = false;
    seen.error = bytes.error().to_string();
    failed(f, *seen.error);
    return store_thread_.push({&f, std::move(seen), std::nullopt});
  }
  // The hash is needed here only to tell whether a file that was touched
  // really changed; otherwise the store thread computes it.
  if (recorded && !recorded->hash.empty()) {
    seen.hash = parser::sha256_hex(*bytes);
    if (recorded->hash == seen.hash) {
      reuse(f, *recorded);
      return store_thread_.push({&f, std::move(seen), std::nullopt, true});  // metadata only
    }
  }
  auto parsed = parser_.parse_text(f.absolute, *bytes);
  if (!parsed) {
    if (parser::is_interruption(parsed.error())) {
      return fail(parsed.error());  // nothing of this file was queued
    }
    seen.parsed = false;
    seen.error = parsed.error().to_string();
    failed(f, *seen.error);
    return store_thread_.push({&f, std::move(seen), std::nullopt, false, std::move(*bytes)});
  }
  ++result_.files_parsed;
  this->parsed.insert(f.relative);
  return store_thread_.push({&f, std::move(seen), std::move(*parsed), false, std::move(*bytes)});
}

// ---- the project-wide step ---------------------------------------------------------

bool is_auth_tag(std::string_view tag) {
  return tag == "auth_enforced" || tag == "auth_security" || tag == "auth_http_exception" ||
         tag.starts_with("auth_enforced_by:");
}

// What the per-file stage saw of the rows it wrote, when it wrote every row
// the index holds (no file reused): the project-wide step reads none of it
// back.
struct WrittenRows {
  project::NameResolver resolver;
  bool routes = false;        // some file's facts declare a route
  bool dependencies = false;  // some artifact has dependencies
  std::vector<int64_t> uncertain_calls;  // calls whose first resolution may have changed, in id order
};

// Dependency chains and authentication tags depend on other files' facts, so
// they are derived again from all stored artifacts.
Status link_dependencies(sqlite::Db& db, bool any_dependencies, std::vector<Artifact>& linked) {
  if (!any_dependencies) return {};
  for (auto& a : linked) {
    std::erase_if(a.tags, [](const std::string& t) { return is_auth_tag(t); });
    a.dependency_chain.clear();
  }
  analysis::link_dependency_chains(linked);
  analysis::add_auth_tags(linked, NORVO_TRY(storage::http_exception_callers(db)));
  return {};
}

// The FastAPI application model of the whole project, from every file's
// stored facts (fresh or reused), carried into the artifacts: full paths,
// dependencies across files, security schemes, models. Only projects with
// endpoints pay for it.
class FastapiStep {
 public:
  // Active when some file declares routes: only then is the model built. It
  // is built at once and the facts let go, before the artifacts are loaded:
  // on a large project the two together were most of the scan's memory.
  // `routes`: whether some file declares a route, when the caller knows.
  Status load(sqlite::Db& db, const project::ModuleMap& modules, std::optional<bool> routes) {
    // Most projects declare no route: a look at the compact text we wrote
    // spares reading and decoding every file's facts on each scan.
    if (!(routes ? *routes : NORVO_TRY(storage::any_route_facts(db)))) return {};
    std::vector<parser::FastapiFacts> facts;
    std::vector<std::string> paths;
    auto documents = NORVO_TRY(storage::fastapi_fact_documents(db));
    for (auto& [path, text] : documents) {
      auto decoded = project::decode_facts(text);
      text = {};
      if (!decoded) {
        NLOG_WARN(kTarget, "Skipping unreadable FastAPI facts", {"file", path});
        continue;
      }
      if (!decoded->routes.empty()) active_ = true;
      facts.push_back(std::move(*decoded));
      paths.push_back(std::move(path));
    }
    if (!active_) return {};
    documents = {};
    std::vector<project::FileInput> inputs;
    inputs.reserve(facts.size());
    for (size_t i = 0; i < facts.size(); ++i) {
      inputs.push_back({paths[i], modules.module_of(paths[i]), &facts[i]});
      if (!facts[i].routes.empty() || !facts[i].classes.empty()) touchable_.push_back(paths[i]);
    }
    app_ = project::build_fastapi_app(inputs);
    return {};
  }

  bool active() const { return active_; }

  // The model rewrites fields of endpoints and classes (request models,
  // prefixes, model kind, demoted routes) that a later run cannot tell from
  // the file's own values. The files it may touch are parsed again, so that
  // the model is applied to what a fresh scan would have stored; files this
  // run parsed (`fresh`) still hold their own values and are left alone.
  Status restore(const fs::path& root, const project::ModuleMap& modules,
                 const std::unordered_set<std::string>& fresh, std::vector<Artifact>& linked) {
    if (!active_) return {};
    std::unordered_map<std::string, size_t> by_name;
    for (size_t i = 0; i < linked.size(); ++i) by_name.emplace(linked[i].qualified_name, i);
    auto parser = NORVO_TRY(parser::PythonAstParser::create());
    for (const auto& path : touchable_) {
      if (fresh.contains(path)) continue;
      auto parsed = parser.parse_file(root / path);
      if (!parsed) {
        if (parser::is_interruption(parsed.error())) return fail(parsed.error());
        continue;  // changed since the scan read it: the next scan sees it
      }
      const std::string module = modules.module_of(path);
      for (auto& fresh : build_artifacts(std::string_view(path), std::string_view(module), parsed->definitions)) {
        auto it = by_name.find(fresh.qualified_name);
        if (it == by_name.end() || linked[it->second].file_path != fresh.file_path) continue;
        linked[it->second] = std::move(fresh);
      }
    }
    return {};
  }

  void apply(std::vector<Artifact>& linked) const {
    if (active_) project::apply_fastapi_app(app_, linked);
  }

 private:
  bool active_ = false;
  project::FastapiApp app_;
  std::vector<std::string> touchable_;  // files with routes or classes
};

// Import targets, then every call's resolved callee. Calls are read and
// written back one slice at a time: a large project has hundreds of thousands
// of call rows, and holding them (twice, as stored and as resolved) was most
// of a scan's memory.
//
// `written`: what the per-file stage kept when it wrote every row the index
// holds, so that its imports got their targets against this file set and its
// resolver knows every name; without it, the rows are read back.
Status resolve_project(sqlite::Db& db, const project::ModuleMap& modules, const WrittenRows* written) {
  constexpr size_t kCallSlice = 8192;
  uint64_t moved = 0;
  // Every call was resolved as it was stored; those that looked at a module
  // whose files were still to come are resolved again, the others are final.
  if (written && !written->resolver.clashed()) {
    const auto& uncertain = written->uncertain_calls;
    std::vector<std::optional<std::string>> resolved;
    for (size_t at = 0; at < uncertain.size(); at += kCallSlice) {
      std::span<const int64_t> ids(uncertain.data() + at, std::min(kCallSlice, uncertain.size() - at));
      const auto slice = NORVO_TRY(storage::calls_by_id(db, ids));
      resolved.clear();
      for (const auto& c : slice) resolved.push_back(written->resolver.resolve_call(c.edge));
      moved += NORVO_TRY(storage::update_resolved_callees(db, slice, resolved));
    }
    NLOG_DEBUG(kTarget, "Resolution updated", {"rows", moved}, {"reread", uncertain.size()});
    return {};
  }
  std::optional<project::NameResolver> read;
  if (!written) {
    // Rows are streamed into the resolver: only what it keeps is held.
    auto& stored = read.emplace(modules);
    std::vector<storage::ImportTargetChange> changes;
    NORVO_TRY(storage::each_import(db, [&](ImportEdge& row) {
      std::string target = project::import_target(row.import_name, row.import_type, modules);
      if (target != row.target_file) changes.push_back({row, std::move(target)});
      stored.add_import(row);
    }));
    // After the read: the table is not written while a statement reads it.
    NORVO_TRY(storage::update_import_targets(db, changes));
    moved = changes.size();
    changes = {};
    NORVO_TRY(storage::each_definition_row(db, [&](storage::DefinitionRow& row) {
      stored.add_definition(definition_fact(row));
    }));
  }
  const project::NameResolver& resolver = read ? *read : written->resolver;
  std::vector<std::optional<std::string>> resolved;
  for (int64_t after = 0;;) {
    const auto slice = NORVO_TRY(storage::calls_after(db, after, kCallSlice));
    if (slice.empty()) break;
    resolved.clear();
    for (const auto& c : slice) resolved.push_back(resolver.resolve_call(c.edge));
    moved += NORVO_TRY(storage::update_resolved_callees(db, slice, resolved));
    after = slice.back().id;
  }
  NLOG_DEBUG(kTarget, "Resolution updated", {"rows", moved});
  return {};
}

// The project-wide step over every file's stored rows, fresh or reused:
// import targets, resolved callees, dependency chains, authentication and the
// FastAPI model depend on the whole set of files and definitions, so they are
// derived again and only rows that move are written. Runs inside the caller's
// transaction.
Status link_project(const fs::path& root, sqlite::Db& db, const project::ModuleMap& modules,
                    const std::unordered_set<std::string>& fresh, std::optional<WrittenRows> written) {
  NORVO_TRY(resolve_project(db, modules, written ? &*written : nullptr));
  const std::optional<bool> routes = written ? std::optional<bool>(written->routes) : std::nullopt;
  const bool dependencies = written ? written->dependencies : NORVO_TRY(storage::any_dependencies(db));
  written.reset();  // the resolver's memory, before the artifacts are loaded
  FastapiStep fastapi;
  NORVO_TRY(fastapi.load(db, modules, routes));
  if (!fastapi.active() && !dependencies) return {};
  // The stored rows are kept as digests: a second copy of every artifact was
  // most of a large scan's memory.
  std::vector<Artifact> linked = NORVO_TRY(storage::all_artifacts(db));
  std::vector<std::string> stored;
  stored.reserve(linked.size());
  for (const auto& a : linked) stored.push_back(artifact_digest(a));
  NORVO_TRY(fastapi.restore(root, modules, fresh, linked));
  NORVO_TRY(link_dependencies(db, dependencies, linked));
  fastapi.apply(linked);
  for (size_t i = 0; i < linked.size(); ++i)
    if (artifact_digest(linked[i]) != stored[i]) NORVO_TRY(storage::upsert_artifact(db, linked[i]));
  return {};
}

// ---- the stages together -------------------------------------------------------------

struct Plan {
  std::unordered_map<std::string, storage::FileRecord> recorded;
  bool reuse = true;     // stored facts may be reused
  bool pending = false;  // an earlier scan did not finish
  bool held_rows = true;  // the index held rows before this scan
  // Filled by the per-file stage:
  bool set_changed = false;  // files were added or forgotten
  uint64_t changed = 0;      // files whose rows were written or forgotten
  std::unordered_set<std::string> parsed;  // files parsed by this scan
  std::optional<WrittenRows> written;  // when every row was written by this scan
  // The last batch, left open: the project-wide step and the record of the
  // scan join it, so the end of a scan is one commit (each is a few fsyncs).
  std::optional<sqlite::Transaction> tx;
};

Result<Plan> plan_scan(Atlas& atlas) {
  auto& db = atlas.db();
  Plan p;
  p.recorded = NORVO_TRY(storage::file_records(db));
  auto fingerprint = NORVO_TRY(storage::get_metadata(db, kFingerprintKey));
  auto pending = NORVO_TRY(storage::get_metadata(db, kPendingKey));
  p.pending = pending && *pending == "1";
  p.held_rows = NORVO_TRY(storage::any_file_rows(db));
  p.reuse = atlas.config().atlas.incremental && fingerprint && *fingerprint == scan_fingerprint(atlas.config(), atlas.root());
  return p;
}

// The per-file stage over every admitted file, then the vanished ones.
Status update_files(Atlas& atlas, const Discovery& d, Plan& plan, const project::ModuleMap& modules,
                    ScanResult& result) {
  auto& db = atlas.db();
  Batch batch(db, scan_fingerprint(atlas.config(), atlas.root()), !plan.reuse);
  auto parser = NORVO_TRY(parser::PythonAstParser::create());
  auto writer = NORVO_TRY(storage::FileFactsWriter::prepare(db));
  batch.expect_files(d.files.size());
  FileStage stage(atlas, parser, writer, batch, modules, result);
  const int64_t now = now_ns();
  std::unordered_set<std::string_view> admitted;
  // Before any file is stored: a call resolved while a module's files are
  // still to come is resolved again at the end.
  for (const auto& f : d.files) stage.resolver.expect_file(f.relative);
  for (const auto& f : d.files) {
    Status st = parser::check_interrupts();
    const storage::FileRecord* rec = nullptr;
    if (st) {
      auto it = plan.recorded.find(f.relative);
      if (it != plan.recorded.end()) rec = &it->second;
      plan.set_changed = plan.set_changed || it == plan.recorded.end();
      admitted.insert(f.relative);
      st = stage.run(f, plan.reuse ? rec : nullptr, now);
    }
    if (!st) {
      if (parser::is_interruption(st.error())) {
        // The files queued are finished: they are stored and the batch is
        // committed (the store refuses statements while the interrupt is
        // pending, so the flag is set aside for the commit; the store thread
        // never sees it). The pending mark makes the next scan finish the work.
        const bool pending = take_interrupt();
        bool kept = false;
        if (stage.finish()) kept = batch.commit().has_value();
        if (pending) note_interrupt();
        NLOG_WARN(kTarget, kept ? "Scan interrupted; finished files are kept" : "Scan interrupted",
                  {"file", util::path_text(f.absolute)});
      }
      return st;
    }
  }
  NORVO_TRY(stage.finish());
  for (const auto& [path, rec] : plan.recorded) {
    if (admitted.contains(path)) continue;
    NORVO_TRY(batch.open());
    NORVO_TRY(writer.forget(path));
    plan.set_changed = true;
    ++stage.changed;
    NLOG_DEBUG(kTarget, "Forgetting file no longer scanned", {"file", path});
  }
  if (auto tx = batch.release()) plan.tx.emplace(std::move(*tx));
  NLOG_INFO(kTarget, "Stored imports and calls", {"import_count", stage.imports}, {"call_count", stage.calls});
  plan.changed = stage.changed;
  plan.parsed = std::move(stage.parsed);
  if (result.files_cached == 0)
    plan.written.emplace(std::move(stage.resolver), stage.routes, stage.dependencies, std::move(stage.uncertain_calls));
  return {};
}

struct GitState {
  std::optional<std::string> commit, branch;
};

// Each answer is a child process: asked on a thread of its own while the
// files are parsed. The commit seen as the scan starts is the one to record:
// a commit made during the scan then makes the index stale.
std::future<GitState> ask_git(const fs::path& root) {
  return std::async(std::launch::async | std::launch::deferred,
                    [root] { return GitState{git_commit(root), git_branch(root)}; });
}

// Inside the caller's transaction.
Status record_state(Atlas& atlas, const Discovery& d, const ScanResult& result, const GitState& git) {
  auto& db = atlas.db();
  NORVO_TRY(storage::set_metadata(db, "last_known_latest_mtime", std::to_string(newest_mtime_secs(d.files))));
  const auto& commit = git.commit;
  if (commit) NORVO_TRY(storage::set_metadata(db, "last_git_commit", *commit));
  NORVO_TRY(storage::set_metadata(db, kTreeKey, encode_tree(d.tree)));
  NORVO_TRY(storage::set_metadata(db, kFingerprintKey, scan_fingerprint(atlas.config(), atlas.root())));
  NORVO_TRY(storage::set_metadata(db, kPendingKey, "0"));
  NORVO_TRY(storage::record_scan_run(db, result.artifacts_found, result.files_scanned, result.files_failed,
                                     result.duration_ms, commit, git.branch));
  return {};
}

// Hands memory freed by a finished stage back to the system. The store
// thread allocates from an arena of its own, which the resolution that follows
// cannot reuse; without this a large scan's peak is the sum of both stages.
void return_freed_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

uint64_t elapsed_ms(Clock::time_point start) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

}  // namespace

std::string scan_fingerprint(const ProjectConfig& config, const std::filesystem::path& root) {
  std::string text = "facts " + std::to_string(kFactsFormat) + "\nschema " + std::to_string(storage::kSchemaVersion);
  auto list = [&](std::string_view name, const std::vector<std::string>& items) {
    text += "\n";
    text += name;
    for (const auto& i : items) text += "\x1f" + i;
  };
  list("ignore", config.atlas.ignore_patterns);
  text += "\nmax " + std::to_string(config.atlas.max_file_size);
  list("allowed", config.security.allowed_extensions);
  list("denied_ext", config.security.denied_extensions);
  list("denied_dirs", config.security.denied_directories);
  list("denied_files", config.security.denied_file_patterns);
  text += config.security.strict_mode ? "\nstrict" : "\nlax";
  // Module names, and so every stored name, follow the source roots.
  const project::SourceRoots roots = project::detect_source_roots(root, config.atlas.source_roots);
  list("roots", roots.dirs);
  text += "\nprefix " + roots.root_package_prefix;
  return parser::sha256_hex(text);
}

Result<ScanResult> scan(Atlas& atlas) {
  log::Span span("scan");
  const auto start = Clock::now();
  auto& db = atlas.db();
  ScanResult result;
  atlas.tree_cache().reset();  // the record it holds is replaced: no need to keep it through the scan

  std::future<GitState> git = ask_git(atlas.root());
  Discovery d = NORVO_TRY(discover_admitted(atlas));
  if (auto deadline = trust_deadline(d.tree)) NORVO_TRY(settle(atlas, d, *deadline));
  result.files_scanned = d.files.size();
  result.skipped_files = std::move(d.skipped);
  result.skipped_by_reason = std::move(d.skipped_by_reason);
  for (const auto& [reason, n] : result.skipped_by_reason) result.files_skipped += n;
  Plan plan = NORVO_TRY(plan_scan(atlas));
  std::vector<std::string> paths;
  paths.reserve(d.files.size());
  for (const auto& f : d.files) paths.push_back(f.relative);
  const project::ModuleMap modules =
      project::ModuleMap::build(project::detect_source_roots(atlas.root(), atlas.config().atlas.source_roots), paths);

  NORVO_TRY(update_files(atlas, d, plan, modules, result));
  return_freed_memory();
  std::optional<sqlite::Transaction> tx = std::move(plan.tx);
  if (!tx) tx.emplace(NORVO_TRY(sqlite::Transaction::begin_immediate(db)));
  // Every row a scan writes has its file recorded: only an index that held
  // rows before can hold untracked ones.
  if (plan.held_rows && (!plan.reuse || plan.pending)) NORVO_TRY(storage::forget_untracked_rows(db));
  if (plan.changed > 0 || plan.pending || !plan.reuse)
    NORVO_TRY(link_project(atlas.root(), db, modules, plan.parsed, std::move(plan.written)));
  plan.written.reset();
  result.artifacts_found = NORVO_TRY(storage::count(db));
  result.duration_ms = elapsed_ms(start);
  NORVO_TRY(record_state(atlas, d, result, git.get()));
  NORVO_TRY(tx->commit());
  NLOG_INFO(kTarget, "Scan complete", {"artifacts", result.artifacts_found}, {"files_parsed", result.files_parsed},
            {"files_failed", result.files_failed}, {"duration_ms", result.duration_ms});
  return result;
}

}  // namespace norvo::atlas
