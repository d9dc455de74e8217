// The index store: artifact, edge, scan-run, metadata and pattern rows written
// and read through the repository, the stored text of each column, tolerant
// read-back of damaged rows, all-or-nothing batches, and the artifact records
// built from parsed definitions.
#include <doctest/doctest.h>

#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <sstream>
#include <tuple>
#include <optional>
#include <string>
#include <vector>

#include "atlas/artifact.h"
#include "atlas/parser/definitions.h"
#include "atlas/storage/migrations.h"
#include "atlas/storage/repository.h"
#include "support.h"

namespace {

namespace at = norvo::atlas;
namespace st = norvo::atlas::storage;
namespace sq = norvo::atlas::storage::sqlite;
namespace p = norvo::atlas::parser;
using at::Artifact;
using at::ArtifactKind;
using Cell = std::optional<std::string>;
using Row = std::vector<Cell>;

// A new index file with the product's schema, on a connection that also runs
// triggers (the product turns them off; the cases inject failures with them).
class Store {
 public:
  // dir_ is declared before db_, and members are initialized in declaration order, so the
  // temporary folder exists when open creates the index file inside it.
  Store() : db_(open((dir_.path() / "atlas.sqlite").string())) {}
  sq::Db& db() { return db_; }

  // Runs raw SQL past the repository, to damage rows or add triggers; any SQLite error fails the
  // case with SQLite's own message.
  void sql(const std::string& statement) {
    char* err = nullptr;
    int rc = sqlite3_exec(db_.raw(), statement.c_str(), nullptr, nullptr, &err);
    std::string message = err ? err : "";
    sqlite3_free(err);
    REQUIRE_MESSAGE(rc == SQLITE_OK, message);
  }

  // Every row of a query, each column as text (absent for NULL).
  std::vector<Row> rows(const std::string& query) {
    sqlite3_stmt* stmt = nullptr;
    REQUIRE(sqlite3_prepare_v2(db_.raw(), query.c_str(), -1, &stmt, nullptr) == SQLITE_OK);
    std::vector<Row> out;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      Row row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const unsigned char* text = sqlite3_column_text(stmt, i);
        // sqlite3_column_text renders integers and reals as text, so a stored 1 reads as "1". NULL
        // columns become empty optionals, which lets a Row tell NULL from an empty string.
        row.push_back(text ? Cell(reinterpret_cast<const char*>(text)) : std::nullopt);
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    return out;
  }

  // Requires the query to yield exactly one row, so a WHERE clause that matches none or several
  // fails the case.
  Row row(const std::string& query) {
    auto all = rows(query);
    REQUIRE(all.size() == 1);
    return all[0];
  }

  // Adds a trigger that aborts any insert whose column equals 'boom' with the message "refused",
  // so a batch fails at the element a test chooses. Because the trigger's name is fixed, only one
  // such trigger fits per Store.
  void refuse_insert(const std::string& table, const std::string& column) {
    sql("CREATE TRIGGER refuse BEFORE INSERT ON " + table + " WHEN NEW." + column +
        " = 'boom' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }

 private:
  // Sets up the file as a new index: triggers enabled, foreign keys on, the schema script, then
  // the migrations. Any failing step fails the case.
  static sq::Db open(const std::string& path) {
    auto db = sq::Db::open(path, 5000);
    REQUIRE(db);
    sqlite3_db_config(db->raw(), SQLITE_DBCONFIG_ENABLE_TRIGGER, 1, nullptr);
    REQUIRE(db->exec("PRAGMA foreign_keys = ON", "pragma"));
    // Scratch files: no waiting for the disk at every commit.
    REQUIRE(db->exec("PRAGMA synchronous = OFF", "pragma"));
    REQUIRE(db->exec(st::schema_script(), "schema"));
    REQUIRE(st::migrate(*db));
    return std::move(*db);
  }

  norvo::testing::TempDir dir_;
  sq::Db db_;
};

Artifact artifact(const std::string& name, const std::string& module = "app.mod", uint64_t line = 1) {
  Artifact a;
  a.symbol_name = name;
  a.qualified_name = module + "." + name;
  a.file_path = module;
  std::replace(a.file_path.begin(), a.file_path.end(), '.', '/');
  a.file_path += ".py";
  a.module_path = module;
  a.line_start = line;
  a.line_end = line + 1;
  return a;
}

// Sets every optional field, with quotes, backslashes, a control character and non-ASCII text in
// the docstring and tags to exercise the stored JSON and search text, and a line_end of 2^40,
// beyond the 32-bit range.
Artifact full_artifact() {
  Artifact a = artifact("create_order", "app.features.billing.api", 10);
  a.kind = ArtifactKind::Endpoint;
  a.signature = "create_order(payload, db)";
  a.docstring = "Create an order.\n\nSays \"hi\" \\ and \u00fcn\u00efc\u00f6d\u00e9 \u2713.";
  a.feature = "billing";
  a.tags = {"http_post", "fastapi_route", "router_router", "quote\"back\\slash", "ctl\x01", "auth_enforced"};
  a.hash = "abc123";
  a.http_method = "post";
  a.route_path = "/orders";
  a.router_prefix = "/api";
  a.direct_dependencies = {"get_db", "get_user"};
  a.dependency_chain = {"get_db", "get_user", "oauth2_scheme"};
  a.security_dependencies = {"get_user"};
  a.request_models = {"OrderIn"};
  a.response_models = {"OrderOut", "list[Item]"};
  a.pydantic_fields_summary = R"([{"name":"a","type_expr":"int","has_default":false}])";
  a.pydantic_validators_summary = R"([{"name":"v","kind":"validator","fields":[],"mode":null}])";
  a.line_end = uint64_t{1} << 40;
  return a;
}

// Unwraps a Result, failing the case with the error's text when there is no value.
template <class T>
T ok(norvo::Result<T> r) {
  REQUIRE_MESSAGE(r.has_value(), r.error().to_string());
  return std::move(*r);
}

void ok(const norvo::Status& r) { REQUIRE_MESSAGE(r.has_value(), r.error().to_string()); }

void upsert(Store& s, const std::vector<Artifact>& artifacts) {
  // One upsert_artifact call per artifact, each required to succeed.
  for (const auto& a : artifacts) ok(st::upsert_artifact(s.db(), a));
}

std::vector<std::string> names(const std::vector<Artifact>& artifacts) {
  std::vector<std::string> out;
  for (const auto& a : artifacts) out.push_back(a.symbol_name);
  return out;
}

}  // namespace

// ---- artifacts -------------------------------------------------------------------

TEST_CASE("artifacts read back identically") {
  Store s;
  const Artifact full = full_artifact();
  Artifact minimal = artifact("zeta", "main", 3);
  std::vector<Artifact> all{full, minimal};
  // Adds one artifact per ArtifactKind from 0 through TypeAlias, each at line i in app/kinds.py,
  // so every kind's text is stored and read back.
  for (int i = 0; i <= static_cast<int>(ArtifactKind::TypeAlias); ++i) {
    auto kind = static_cast<ArtifactKind>(i);
    Artifact a = artifact("k_" + std::string(at::kind_text(kind)), "app.kinds", i);
    a.kind = kind;
    all.push_back(a);
  }
  upsert(s, all);
  // stable_sort by file path, then start line, gives the order all_artifacts is expected to
  // return.
  std::stable_sort(all.begin(), all.end(), [](const Artifact& a, const Artifact& b) {
    return std::tie(a.file_path, a.line_start) < std::tie(b.file_path, b.line_start);
  });
  CHECK(ok(st::all_artifacts(s.db())) == all);
  CHECK(ok(st::count(s.db())) == all.size());

  Row row = s.row("SELECT kind, tags, direct_dependencies, response_models, hash, text_blob FROM artifacts"
                  " WHERE qualified_name = 'app.features.billing.api.create_order'");
  CHECK(row == Row{"endpoint", R"(["http_post","fastapi_route","router_router","quote\"back\\slash","ctl\u0001","auth_enforced"])",
                   R"(["get_db","get_user"])", R"(["OrderOut","list[Item]"])", "abc123",
                   "create_order app.features.billing.api.create_order endpoint create_order(payload, db) " +
                       *full.docstring + " billing http_post fastapi_route router_router quote\"back\\slash ctl\x01 "
                       "auth_enforced"});
  // For the minimal artifact, empty lists are stored as "[]" and absent optionals as NULL, and the
  // search text holds only name, qualified name and kind.
  CHECK(s.row("SELECT tags, dependency_chain, request_models, signature, hash, text_blob FROM artifacts"
              " WHERE qualified_name = 'main.zeta'") ==
        Row{"[]", "[]", "[]", std::nullopt, std::nullopt, "zeta main.zeta function"});
}

TEST_CASE("a second upsert replaces the row but keeps its id and created_at") {
  Store s;
  Artifact first = artifact("save", "app.models", 5);
  first.tags = {"dataclass"};
  first.signature = "save(self)";
  first.feature = "x";
  upsert(s, {first});
  // Both timestamps are set to a fixed past value so that a change to updated_at by the second
  // upsert shows, while created_at must stay.
  s.sql("UPDATE artifacts SET created_at = '2000-01-01 00:00:00', updated_at = '2000-01-01 00:00:00'");
  Cell id = s.row("SELECT id FROM artifacts")[0];

  Artifact second = artifact("save", "app.models", 40);
  second.kind = ArtifactKind::Method;
  second.docstring = "Saves.";
  upsert(s, {second});
  // The second artifact sets none of tags, signature or feature, so reading back exactly it shows
  // the upsert replaces every field rather than merging.
  CHECK(ok(st::all_artifacts(s.db())) == std::vector<Artifact>{second});  // absent fields cleared
  Row row = s.row("SELECT id, created_at, updated_at, text_blob FROM artifacts");
  CHECK(row[0] == id);
  CHECK(row[1] == "2000-01-01 00:00:00");
  CHECK(row[2] != "2000-01-01 00:00:00");
  CHECK(row[3] == "save app.models.save method Saves.");
}

TEST_CASE("store_artifacts is all or nothing") {
  Store s;
  ok(st::store_artifacts(s.db(), std::vector<Artifact>{artifact("kept")}));
  s.refuse_insert("artifacts", "symbol_name");
  auto failed = st::store_artifacts(s.db(), std::vector<Artifact>{artifact("a"), artifact("kept", "app.mod", 7),
                                                                   artifact("boom")});
  REQUIRE_FALSE(failed);
  CHECK(failed.error().operation == "upsert_artifact");
  CHECK(failed.error().message == "refused");
  auto rows = ok(st::all_artifacts(s.db()));
  CHECK(names(rows) == std::vector<std::string>{"kept"});
  CHECK(rows[0].line_start == 1);  // the replaced row was rolled back too
}

TEST_CASE("damaged columns read back as their defaults") {
  struct Case {
    const char* column;
    Cell stored;
    std::function<bool(const Artifact&)> expected;
  };
  using V = std::vector<std::string>;
  // As these cases expect, a list column that is not a JSON array of strings reads as an empty
  // list, even when only one element is wrong, while whitespace inside the array is accepted. Both
  // typealias and type_alias read as TypeAlias, and unknown kind texts read as Function.
  const std::vector<Case> cases{
      {"tags", "not json", [](const Artifact& a) { return a.tags.empty(); }},
      {"tags", R"({"a": 1})", [](const Artifact& a) { return a.tags.empty(); }},
      {"tags", R"(["a", 2])", [](const Artifact& a) { return a.tags.empty(); }},
      {"tags", R"([ "spaced" , "ok" ])", [](const Artifact& a) { return a.tags == V{"spaced", "ok"}; }},
      {"dependency_chain", "", [](const Artifact& a) { return a.dependency_chain.empty(); }},
      {"security_dependencies", "[", [](const Artifact& a) { return a.security_dependencies.empty(); }},
      {"response_models", "null", [](const Artifact& a) { return a.response_models.empty(); }},
      {"kind", "typealias", [](const Artifact& a) { return a.kind == ArtifactKind::TypeAlias; }},
      {"kind", "type_alias", [](const Artifact& a) { return a.kind == ArtifactKind::TypeAlias; }},
      {"kind", "Function", [](const Artifact& a) { return a.kind == ArtifactKind::Function; }},
      {"kind", "lambda", [](const Artifact& a) { return a.kind == ArtifactKind::Function; }},
      {"signature", std::nullopt, [](const Artifact& a) { return !a.signature; }},
  };
  for (const auto& c : cases) {
    CAPTURE(c.column);
    CAPTURE(c.stored.value_or("NULL"));
    // Each case starts from a new store holding one class artifact with a tag and a signature, so
    // a default that comes back is visibly not the stored value.
    Store s;
    Artifact a = artifact("f");
    a.tags = {"t"};
    a.signature = "f()";
    a.kind = ArtifactKind::Class;
    upsert(s, {a});
    sqlite3_stmt* stmt = nullptr;
    std::string update = std::string("UPDATE artifacts SET ") + c.column + " = ?";
    REQUIRE(sqlite3_prepare_v2(s.db().raw(), update.c_str(), -1, &stmt, nullptr) == SQLITE_OK);
    // When the case stores NULL the parameter stays unbound, and SQLite binds an unbound parameter
    // as NULL.
    if (c.stored) sqlite3_bind_text(stmt, 1, c.stored->c_str(), -1, SQLITE_TRANSIENT);
    REQUIRE(sqlite3_step(stmt) == SQLITE_DONE);
    sqlite3_finalize(stmt);
    auto rows = ok(st::all_artifacts(s.db()));
    REQUIRE(rows.size() == 1);
    CHECK(c.expected(rows[0]));
  }
}

TEST_CASE("a row with an unreadable line number is skipped") {
  // A shipped index may hold values of any type: one such row must not make
  // every read fail.
  Store s;
  upsert(s, {artifact("f"), artifact("g")});
  // Writes text where f's start line is stored, leaving g untouched, so g must still come back.
  s.sql("UPDATE artifacts SET line_start = 'twelve' WHERE symbol_name = 'f'");
  CHECK(names(ok(st::all_artifacts(s.db()))) == std::vector<std::string>{"g"});
}

TEST_CASE("an empty docstring keeps its place in the search text") {
  Store s;
  Artifact a = artifact("f", "m");
  a.docstring = "";
  a.feature = "x";
  upsert(s, {a});
  // The empty docstring still adds its empty field, so two spaces stand between the kind and the
  // feature.
  CHECK(s.row("SELECT text_blob FROM artifacts")[0] == "f m.f function  x");
}

// ---- search ------------------------------------------------------------------------

namespace {

std::vector<Artifact> search_rows() {
  // alpha's file path is changed after construction, so "user" occurs only in its file path.
  Artifact alpha = artifact("alpha", "x");
  alpha.file_path = "pkg/user/x.py";  // file path only
  return {artifact("get_user", "app.api"),    artifact("user", "app.models"),
          artifact("helper", "app.users.tools"),  // module and file path only
          artifact("user_service", "app.services"),
          artifact("zeta", "user_tools"),  // qualified-name prefix
          alpha, artifact("Admin", "app.admin")};
}

std::vector<std::string> found(Store& s, const std::string& query, uint64_t limit) {
  return names(ok(st::search(s.db(), query, limit)));
}

}  // namespace

TEST_CASE("search ranks exact, then prefix, then contained matches") {
  Store s;
  upsert(s, search_rows());
  using V = std::vector<std::string>;
  // Exact symbol match comes first, then the two prefix matches, then the three contained matches.
  // Within one rank names ascend, as alpha, get_user and helper show.
  CHECK(found(s, "user", 10) == V{"user", "user_service", "zeta", "alpha", "get_user", "helper"});
  // The limit cuts after ranking, so the two best matches remain.
  CHECK(found(s, "user", 2) == V{"user", "user_service"});
  CHECK(found(s, "", UINT64_MAX).size() == search_rows().size());  // a limit beyond the signed range

  // The rank decides before the name.
  Store ranked;
  upsert(ranked, {artifact("ab", "m"),     // qualified-name prefix
                  artifact("m.a_x", "q"),  // symbol-name prefix
                  artifact("a", "m"),      // exact qualified name
                  artifact("m.a", "z")});  // exact symbol name
  // All four match m.a at different ranks, and the list is not in name order: exact symbol name
  // outranks exact qualified name, which outranks symbol-name prefix, then qualified-name prefix.
  CHECK(found(ranked, "m.a", 10) == V{"m.a", "a", "m.a_x", "ab"});
}

TEST_CASE("search matches as LIKE does") {
  Store s;
  upsert(s, search_rows());
  using V = std::vector<std::string>;
  const V users{"user", "user_service", "zeta", "alpha", "get_user", "helper"};
  // An empty query matches every row.
  CHECK(found(s, "", 100) == V{"Admin", "alpha", "get_user", "helper", "user", "user_service", "zeta"});
  CHECK(found(s, "USER", 100) == users);  // ASCII case-insensitive
  CHECK(found(s, "u_er", 100) == users);  // _ is a wildcard
  // % matches any run of characters, here the "mi" of Admin.
  CHECK(found(s, "ad%n", 100) == V{"Admin"});
  CHECK(found(s, "nothing", 100).empty());
}

TEST_CASE("artifacts by feature, or by kind") {
  Store s;
  auto with_feature = [](Artifact a, const char* feature) {
    a.feature = feature;
    return a;
  };
  Artifact endpoint = with_feature(artifact("e", "app.orders"), "orders");
  endpoint.kind = ArtifactKind::Endpoint;
  upsert(s, {with_feature(artifact("b", "app.billing.api", 9), "billing"),
             with_feature(artifact("a", "app.billing.api", 2), "billing"), endpoint,
             with_feature(artifact("c", "app.other"), "billing2")});
  using V = std::vector<std::string>;
  CHECK(names(ok(st::artifacts_by_feature(s.db(), "billing"))) == V{"a", "b"});
  // No artifact has the feature "endpoint"; e is found because its kind text is endpoint.
  CHECK(names(ok(st::artifacts_by_feature(s.db(), "endpoint"))) == V{"e"});
  CHECK(ok(st::artifacts_by_feature(s.db(), "bill%")).empty());  // equality, not LIKE
}

// ---- import and call edges -----------------------------------------------------------

namespace {

// Import edge with defaults: a plain module import, no alias, not a wildcard.
st::ImportEdge imp(const char* source, const char* target, const char* name, int64_t line,
                   st::ImportType type = st::ImportType::Module, Cell alias = std::nullopt, bool wildcard = false) {
  st::ImportEdge e;
  e.source_file = source;
  e.target_file = target;
  e.import_name = name;
  e.import_type = type;
  e.line_number = line;
  e.alias = alias;
  e.is_wildcard = wildcard;
  return e;
}

// Call edge from app/a.py, the caller file every edge here shares; the type defaults to Direct.
st::CallEdge call(const char* caller, const char* callee, int64_t line, st::CallType type = st::CallType::Direct) {
  st::CallEdge e;
  e.caller_qualified_name = caller;
  e.callee_qualified_name = callee;
  e.caller_file = "app/a.py";
  e.line_number = line;
  e.call_type = type;
  return e;
}

}  // namespace

TEST_CASE("import edges round-trip, and a row of the same key is replaced") {
  Store s;
  using T = st::ImportType;
  std::vector<st::ImportEdge> edges{
      imp("b.py", "os.py", "os", 3, T::Module, "system"),
      imp("a.py", "x.py", "x", 9, T::Wildcard, std::nullopt, true),
      imp("a.py", "app/api/views.py", "app.api.views", 2, T::Relative),
      imp("a.py", "typing/List.py", "typing.List", 1, T::From),
      imp("a.py", "typing/List.py", "typing.List", 5, T::From),  // the same import on another line
  };
  // The two typing.List edges differ only in line and both are kept, so the line number takes part
  // in what makes an edge distinct.
  ok(st::insert_imports(s.db(), edges));
  auto sorted = edges;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    return std::tie(a.source_file, a.line_number) < std::tie(b.source_file, b.line_number);
  });
  CHECK(ok(st::all_imports(s.db())) == sorted);
  // An edge equal to the first except for its alias replaces that row. The count stays 5, and the
  // new alias is on the last row, since b.py sorts after a.py.
  ok(st::insert_imports(s.db(), std::vector{imp("b.py", "os.py", "os", 3, T::Module, "o2")}));
  auto rows = ok(st::all_imports(s.db()));
  CHECK(rows.size() == 5);
  CHECK(rows.back().alias == "o2");
  // is_wildcard is stored as the integer 1.
  CHECK(s.row("SELECT is_wildcard FROM imports WHERE import_name = 'x'") == Row{"1"});
}

TEST_CASE("call edges round-trip, and the last write of a key wins") {
  Store s;
  using T = st::CallType;
  std::vector<st::CallEdge> edges{call("app.a.f", "print", 4), call("app.a.f", "client.get", 2, T::Async),
                                  call("app.a.Api.g", "self.save", 8, T::Method),
                                  call("app.a.f", "print", 9, T::Static)};
  ok(st::insert_calls(s.db(), edges));
  auto sorted = edges;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    return std::tie(a.caller_qualified_name, a.line_number) < std::tie(b.caller_qualified_name, b.line_number);
  });
  CHECK(ok(st::all_calls(s.db())) == sorted);
  // Two edges in one batch with the same caller, callee and line but different types leave a
  // single row with the later type, so call_type is not part of the key.
  ok(st::insert_calls(s.db(), std::vector{call("app.a.f", "print", 4, T::Callback), call("app.a.f", "print", 4, T::Super)}));
  std::vector<st::CallEdge> at_line_4;
  for (const auto& e : ok(st::all_calls(s.db())))
    if (e.line_number == 4) at_line_4.push_back(e);
  CHECK(at_line_4 == std::vector{call("app.a.f", "print", 4, T::Super)});
}

TEST_CASE("a failing edge batch leaves nothing") {
  SUBCASE("imports") {
    Store s;
    ok(st::insert_imports(s.db(), std::vector{imp("a.py", "b.py", "b", 1)}));
    auto before = ok(st::all_imports(s.db()));
    s.refuse_insert("imports", "import_name");
    auto failed = st::insert_imports(s.db(), std::vector{imp("a.py", "b.py", "b", 101), imp("a.py", "c.py", "boom", 102)});
    REQUIRE_FALSE(failed);
    CHECK(failed.error().operation == "insert_import");
    CHECK(failed.error().to_string() == "Database error in insert_import: refused");
    CHECK(ok(st::all_imports(s.db())) == before);
  }
  SUBCASE("calls") {
    Store s;
    ok(st::insert_calls(s.db(), std::vector{call("m.f", "g", 1)}));
    auto before = ok(st::all_calls(s.db()));
    s.refuse_insert("calls", "callee_qualified_name");
    auto failed = st::insert_calls(s.db(), std::vector{call("m.f", "g", 101), call("m.f", "boom", 102)});
    REQUIRE_FALSE(failed);
    CHECK(failed.error().operation == "insert_call_edge");
    CHECK(failed.error().to_string() == "Database error in insert_call_edge: refused");
    CHECK(ok(st::all_calls(s.db())) == before);
  }
}

TEST_CASE("stored edge types read back tolerantly") {
  // Stored import-type texts and what they read back as: star is taken as wildcard, and any
  // unknown text, including the upper-case FROM and the empty string, as module.
  const std::vector<std::pair<const char*, const char*>> imports{
      {"module", "module"}, {"from", "from"}, {"wildcard", "wildcard"}, {"star", "wildcard"},
      {"relative", "relative"}, {"FROM", "module"}, {"", "module"}};
  for (const auto& [stored, expected] : imports) {
    CAPTURE(stored);
    // A new store per text, since each check reads the first and only row.
    Store s;
    s.sql(std::string("INSERT INTO imports (source_file, target_file, import_name, import_type, line_number)"
                      " VALUES ('a.py', 'b.py', 'b', '") + stored + "', 1)");
    CHECK(st::import_type_text(ok(st::all_imports(s.db())).at(0).import_type) == expected);
  }
  // Call types read back only from their exact lower-case text; anything else, Direct included,
  // reads as none.
  const std::vector<std::pair<const char*, const char*>> calls{
      {"direct", "direct"}, {"async", "async"}, {"callback", "callback"}, {"method", "method"},
      {"super", "super"},   {"static", "static"}, {"Direct", "none"},     {"x", "none"}};
  for (const auto& [stored, expected] : calls) {
    CAPTURE(stored);
    Store s;
    s.sql(std::string("INSERT INTO calls (caller_qualified_name, callee_qualified_name, caller_file, line_number,"
                      " call_type) VALUES ('m.f', 'g', 'm.py', 1, '") + stored + "')");
    CHECK(st::call_type_text(ok(st::all_calls(s.db())).at(0).call_type) == expected);
  }
}

// ---- scan runs and metadata -------------------------------------------------------------

TEST_CASE("scan runs are recorded completed, the latest read back") {
  Store s;
  CHECK(ok(st::last_scan(s.db())) == std::nullopt);
  // Arguments: 7 artifacts found, 3 files scanned, 1 failed, 2500 ms, then the git commit and
  // branch.
  int64_t first = ok(st::record_scan_run(s.db(), 7, 3, 1, 2500, "abc", "main"));
  int64_t second = ok(st::record_scan_run(s.db(), 0, 0, 0, 999, std::nullopt, std::nullopt));
  // Run ids are consecutive.
  CHECK(second == first + 1);
  // The last column is completed_at minus started_at in whole seconds. The expected 2 for 2500 ms
  // and 0 for 999 ms show the two times are stored a duration apart.
  auto rows = s.rows(
      "SELECT id, status, artifacts_found, files_scanned, files_failed, duration_ms, git_commit, git_branch,"
      " CAST(strftime('%s', completed_at) AS INTEGER) - CAST(strftime('%s', started_at) AS INTEGER)"
      " FROM scan_runs ORDER BY id");
  CHECK(rows == std::vector<Row>{
                    {std::to_string(first), "completed", "7", "3", "1", "2500", "abc", "main", "2"},
                    {std::to_string(second), "completed", "0", "0", "0", "999", std::nullopt, std::nullopt, "0"}});
  int64_t completed = std::stoll(*s.row("SELECT strftime('%s', completed_at) FROM scan_runs WHERE id = " +
                                        std::to_string(second))[0]);
  // last_scan gives the completion time of the latest run as Unix seconds.
  CHECK(ok(st::last_scan(s.db())) == completed);
  // The run must be stamped with the current time, within two minutes of the clock.
  CHECK(std::llabs(completed - static_cast<int64_t>(std::time(nullptr))) < 120);
}

TEST_CASE("metadata") {
  Store s;
  CHECK(ok(st::get_metadata(s.db(), "never_written")) == std::nullopt);
  // A new store already holds this key with the value "0", written while the Store was set up.
  CHECK(ok(st::get_metadata(s.db(), "last_known_latest_mtime")) == "0");
  ok(st::set_metadata(s.db(), "last_git_commit", "deadbeef"));
  ok(st::set_metadata(s.db(), "custom", ""));
  CHECK(ok(st::get_metadata(s.db(), "last_git_commit")) == "deadbeef");
  // An empty value reads back as an empty string, not as absent.
  CHECK(ok(st::get_metadata(s.db(), "custom")) == "");
  ok(st::set_metadata(s.db(), "last_git_commit", "cafe"));
  CHECK(ok(st::get_metadata(s.db(), "last_git_commit")) == "cafe");

  // With the table gone, both reads and writes report an error naming their operation instead of
  // throwing.
  s.sql("DROP TABLE metadata");
  auto read = st::get_metadata(s.db(), "k");
  REQUIRE_FALSE(read);
  CHECK(read.error().operation == "get_metadata");
  auto written = st::set_metadata(s.db(), "k", "v");
  REQUIRE_FALSE(written);
  CHECK(written.error().to_string().starts_with("Database error in set_metadata: "));
}

// ---- patterns ----------------------------------------------------------------------------

namespace {

// Pattern row whose file path is app/<name>.py; the explanation defaults to "why".
st::PatternRow pattern(const std::string& name, double confidence, const std::string& type = "crud",
                       std::vector<std::string> artifacts = {}, std::vector<std::string> indicators = {},
                       Cell explanation = "why") {
  return st::PatternRow{type, name, "app/" + name + ".py", confidence, std::move(artifacts), std::move(indicators),
                        std::move(explanation)};
}

}  // namespace

TEST_CASE("patterns replace the table and read back by confidence, then name") {
  Store s;
  ok(st::store_patterns(s.db(), std::vector{pattern("old", 0.9)}));
  std::vector<st::PatternRow> fresh{pattern("b", 0.7, "crud", {"app.b.create", "app.b.get"}, {"create", "get"}),
                                    pattern("a", 0.7, "repository", {}, {}, std::nullopt),
                                    pattern("c", 0.95, "service")};
  // Storing replaces the whole table, so old is gone afterwards.
  ok(st::store_patterns(s.db(), fresh));
  // c leads with 0.95; a and b tie at 0.7 and follow in name order.
  CHECK(ok(st::all_patterns(s.db())) == std::vector{fresh[2], fresh[1], fresh[0]});
  CHECK(s.row("SELECT artifacts, indicators FROM patterns WHERE name = 'b'") ==
        Row{R"(["app.b.create","app.b.get"])", R"(["create","get"])"});
  // An empty list empties the table.
  ok(st::store_patterns(s.db(), std::vector<st::PatternRow>{}));
  CHECK(ok(st::all_patterns(s.db())).empty());
}

TEST_CASE("pattern columns read back tolerantly") {
  Store s;
  ok(st::store_patterns(s.db(), std::vector{pattern("p", 0.5)}));
  // An integer confidence reads as 1.0, and both a non-JSON text and an array holding a number
  // read as empty lists.
  s.sql("UPDATE patterns SET confidence = 1, artifacts = 'oops', indicators = '[1]'");
  auto rows = ok(st::all_patterns(s.db()));
  REQUIRE(rows.size() == 1);
  CHECK(rows[0].confidence == 1.0);
  CHECK(rows[0].artifacts.empty());
  CHECK(rows[0].indicators.empty());
}

TEST_CASE("a failing pattern store keeps the earlier patterns") {
  Store s;
  ok(st::store_patterns(s.db(), std::vector{pattern("old", 0.9)}));
  s.refuse_insert("patterns", "name");
  // The batch removes the earlier patterns, inserts new, then boom is refused; old must survive.
  auto failed = st::store_patterns(s.db(), std::vector{pattern("new", 0.8), pattern("boom", 0.7)});
  REQUIRE_FALSE(failed);
  CHECK(failed.error().operation == "insert_pattern");
  auto rows = ok(st::all_patterns(s.db()));
  REQUIRE(rows.size() == 1);
  CHECK(rows[0].name == "old");  // the delete was rolled back too
}

// ---- artifacts built from definitions -------------------------------------------------------

namespace {

p::Definition definition(const std::string& name, p::DefinitionKind kind = p::DefinitionKind::Function) {
  p::Definition d;
  d.name = name;
  d.kind = kind;
  d.line_start = d.line_end = 1;
  return d;
}

std::vector<Artifact> build(const std::filesystem::path& root, const std::filesystem::path& file,
                            const std::vector<p::Definition>& definitions) {
  return at::build_artifacts(root, file, definitions);
}

}  // namespace

TEST_CASE("built artifacts take their path fields from the file") {
  struct Case {
    const char* relative;
    const char* module_path;
    Cell feature;
  };
  // The module path is the relative path with slashes as dots and the .py endings dropped, as
  // odd.py.py giving odd shows; a package is named by its folder, and a .pyi file keeps its
  // ending. The feature is the folder after features when there is one, otherwise the component
  // below a top-level app or src, which may be the file name itself as main.py shows; several
  // paths give no feature.
  const std::vector<Case> cases{
      {"main.py", "main", std::nullopt},
      {"src/core/db.py", "src.core.db", std::nullopt},
      {"features/payments.py", "features.payments", "payments.py"},
      {"app/main.py", "app.main", "main.py"},
      {"app/features/billing/api.py", "app.features.billing.api", "billing"},
      {"src/orders/service.py", "src.orders.service", "orders"},
      {"src/features/a/b.py", "src.features.a.b", "a"},  // the features rule comes first
      {"lib/features/x/y.py", "lib.features.x.y", "x"},
      {"app/tests/test_x.py", "app.tests.test_x", std::nullopt},
      {"app/__pycache__/m.py", "app.__pycache__.m", std::nullopt},
      {"src/utils.py", "src.utils", "utils.py"},  // only an excluded directory name counts
      {"pkg/features.py", "pkg.features", std::nullopt},
      {"pkg/__init__.py", "pkg", std::nullopt},  // a package is its __init__
      {"odd.py.py", "odd", std::nullopt},
      {"dir.py/mod.pyi", "dir.py.mod.pyi", std::nullopt},
  };
  const std::filesystem::path root = "/tmp/norvo-root";
  for (const auto& c : cases) {
    CAPTURE(c.relative);
    auto made = build(root, root / c.relative, {definition("f")});
    REQUIRE(made.size() == 1);
    CHECK(made[0].file_path == c.relative);
    CHECK(made[0].module_path == c.module_path);
    CHECK(made[0].qualified_name == std::string(c.module_path) + ".f");
    CHECK(made[0].feature == c.feature);
  }
  // A file outside the root keeps its absolute path.
  auto outside = build(root, "/tmp/norvo-rootx/m.py", {definition("f")});
  // The root is a text prefix of this path but not one of its folders, so the file counts as
  // outside. Its module path turns every slash into a dot, the leading one included.
  CHECK(outside.at(0).file_path == "/tmp/norvo-rootx/m.py");
  CHECK(outside.at(0).module_path == ".tmp.norvo-rootx.m");
}

TEST_CASE("built artifacts take their kind and HTTP method from the definition") {
  using K = p::DefinitionKind;
  struct Case {
    K kind;
    bool is_async;
    std::vector<std::string> tags;
    ArtifactKind expected;
    Cell http_method;
  };
  // As the table expects, is_async makes only a function an AsyncFunction. An http_<verb> tag
  // gives the method text even on a non-endpoint, with "http_" giving the empty text. Of the
  // contract and pydantic_model tags, the one listed first decides between Contract and Model.
  const std::vector<Case> cases{
      {K::Function, false, {}, ArtifactKind::Function, std::nullopt},
      {K::Function, true, {}, ArtifactKind::AsyncFunction, std::nullopt},
      {K::Method, true, {}, ArtifactKind::Method, std::nullopt},
      {K::Class, false, {}, ArtifactKind::Class, std::nullopt},
      {K::Constant, false, {}, ArtifactKind::Constant, std::nullopt},
      {K::Function, false, {"http_get", "fastapi_route", "router_app"}, ArtifactKind::Endpoint, "get"},
      {K::Function, false, {"http_patch", "fastapi_route"}, ArtifactKind::Endpoint, "patch"},
      {K::Class, false, {"contract", "pydantic_model"}, ArtifactKind::Contract, std::nullopt},
      {K::Class, false, {"pydantic_model", "contract"}, ArtifactKind::Model, std::nullopt},
      {K::Method, false, {"property", "http_custom"}, ArtifactKind::Method, "custom"},
      {K::Function, false, {"router_mount", "http_"}, ArtifactKind::Function, ""},
  };
  for (const auto& c : cases) {
    p::Definition d = definition("f", c.kind);
    d.is_async = c.is_async;
    d.tags = c.tags;
    auto made = build("/p", "/p/m.py", {d});
    // Names the expected kind in any failure report.
    CAPTURE(at::kind_text(c.expected));
    CHECK(made.at(0).kind == c.expected);
    CHECK(made.at(0).http_method == c.http_method);
  }
}

TEST_CASE("built artifacts carry the definition's fields") {
  p::Definition d = definition("create");
  d.line_start = 12;
  d.line_end = 30;
  d.signature = "create(item, db, user)";
  d.docstring = "";
  d.tags = {"http_post", "fastapi_route", "router_items"};
  d.route_path = "/items";
  d.router_prefix = "/api/items";
  d.request_models = {"Item"};
  d.response_models = {"list[Item]"};
  auto param = [](const char* name, Cell dependency, bool is_dependency, bool is_security) {
    p::ParamInfo prm;
    prm.name = name;
    prm.dependency = dependency;
    prm.is_dependency = is_dependency;
    prm.is_security = is_security;
    return prm;
  };
  // Dependencies come from parameters flagged is_dependency that name one, without repeats: db and
  // user give get_db and get_user, again repeats get_db, anon names none, and plain is not
  // flagged. security_dependencies follow is_security in parameter order, giving get_user then
  // get_db.
  d.params = {param("db", "get_db", true, false), param("user", "get_user", true, true),
              param("again", "get_db", true, true), param("anon", std::nullopt, true, false),
              param("plain", "not_a_dep", false, false)};
  p::Definition model = definition("Item", p::DefinitionKind::Class);
  model.tags = {"pydantic_model"};
  model.line_start = 2;
  model.line_end = 5;
  model.pydantic_fields_summary = R"([{"name":"a","type_expr":"int","has_default":false}])";

  auto made = build("/p", "/p/app/items/api.py", {d, model});
  CHECK(names(made) == std::vector<std::string>{"create", "Item"});  // definition order
  Artifact expected = artifact("create", "app.items.api", 12);
  expected.line_end = 30;
  expected.kind = ArtifactKind::Endpoint;
  expected.signature = d.signature;
  // The empty docstring stays an empty string rather than becoming absent.
  expected.docstring = "";
  // The feature items is the folder below app in app/items/api.py.
  expected.feature = "items";
  expected.tags = d.tags;
  expected.http_method = "post";
  expected.route_path = "/items";
  expected.router_prefix = "/api/items";
  expected.direct_dependencies = {"get_db", "get_user"};
  expected.security_dependencies = {"get_user", "get_db"};
  expected.request_models = {"Item"};
  expected.response_models = {"list[Item]"};
  CHECK(made[0] == expected);
  CHECK(made[1].kind == ArtifactKind::Model);
  CHECK(made[1].pydantic_fields_summary == model.pydantic_fields_summary);
}

// ---- log records -----------------------------------------------------------------------------

TEST_CASE("the repository's log records") {
  Store s;
  norvo::testing::StderrCapture err;
  // Every call below runs while stderr is captured; build logs the file relative to the root and
  // the number of artifacts.
  auto built = build("/p", "/p/app/m.py", {definition("f"), definition("g")});
  norvo::Status stored = st::store_artifacts(s.db(), std::vector{artifact("f")});
  auto searched = st::search(s.db(), "f", 5);
  norvo::Status imports = st::insert_imports(s.db(), std::vector{imp("a.py", "b.py", "b", 1)});
  norvo::Status calls = st::insert_calls(s.db(), std::vector{call("m.f", "g", 1), call("m.f", "h", 2)});
  norvo::Status patterns = st::store_patterns(s.db(), std::vector<st::PatternRow>{});
  auto run = st::record_scan_run(s.db(), 1, 1, 0, 5, std::nullopt, std::nullopt);
  std::istringstream records(norvo::testing::without_timestamps(err.text()));
  REQUIRE(built.size() == 2);
  // doctest cannot take apart a && expression, so the whole condition is wrapped in an extra pair
  // of parentheses.
  REQUIRE((stored && searched && imports && calls && patterns && run));
  const std::vector<std::string> expected{
      "DEBUG norvo_atlas::artifact: Processed artifacts file=app/m.py count=2",
      "DEBUG norvo_atlas::storage::repository: Stored artifacts count=1",
      "DEBUG norvo_atlas::storage::repository: Search results query=f count=1",
      "DEBUG norvo_atlas::storage::repository: Stored imports count=1",
      "DEBUG norvo_atlas::storage::repository: Stored call edges count=2",
      "DEBUG norvo_atlas::storage::repository: Stored patterns count=0",
      "DEBUG norvo_atlas::storage::repository: Recorded scan run scan_id=1",
  };
  // Other records may come in between; these must all come, in this order.
  std::vector<std::string> seen;
  // Keeps only the expected lines, in the order they were written, so unrelated records do not
  // affect the comparison.
  for (std::string line; std::getline(records, line);)
    if (std::find(expected.begin(), expected.end(), line) != expected.end()) seen.push_back(line);
  CHECK(seen == expected);
}
