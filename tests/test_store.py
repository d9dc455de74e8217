"""The index store as Python sees it: ArtifactKind, Atlas.count()/health(), and
the artifact dict of stored rows. The repository itself (every table's rows,
damaged values, failing batches, artifacts built from definitions) is a native
test (tests/native/store_tests.cc)."""
import calendar
import json
from pathlib import Path

import pytest
from conftest import write_artifacts

from norvo import norvo_native as nn

ROOT = Path(__file__).resolve().parent.parent

KINDS = {
    "FUNCTION": "function",
    "ASYNC_FUNCTION": "async_function",
    "CLASS": "class",
    "METHOD": "method",
    "ENDPOINT": "endpoint",
    "CONTRACT": "contract",
    "MODEL": "model",
    "CONSTANT": "constant",
}


# ---- ArtifactKind -------------------------------------------------------------


def test_artifact_kind_attributes_are_plain_str():
    public = {name for name in vars(nn.ArtifactKind) if name.isupper()}
    assert public == set(KINDS)  # type_alias has no attribute
    for name, text in KINDS.items():
        value = getattr(nn.ArtifactKind, name)
        assert type(value) is str and value == text


# ---- count() and health() ------------------------------------------------------


def test_health_of_new_project(project, monkeypatch):
    monkeypatch.chdir(project.root)
    atlas = nn.Atlas(".")
    health = atlas.health()
    assert list(health) == ["artifact_count", "last_scan", "db_path", "status"]
    assert health == {
        "artifact_count": 0,
        "last_scan": None,
        "db_path": str(project.db_path.resolve()),
        "status": "needs_scan",
    }
    assert atlas.count() == 0


def test_health_uses_configured_database_name(project):
    project.write(".norvo/config.toml", '[atlas]\ndb_filename = "index.db"\n')
    assert project.atlas().health()["db_path"] == str((project.root / ".norvo" / "index.db").resolve())


def test_count_and_health_never_scan(project):
    project.write("app/service.py", "def pay():\n    pass\n")
    atlas = project.atlas()
    assert atlas.count() == 0
    assert atlas.health()["status"] == "needs_scan"
    con = project.connect()
    assert con.execute("SELECT COUNT(*) FROM scan_runs").fetchone() == (0,)
    assert con.execute("SELECT COUNT(*) FROM artifacts").fetchone() == (0,)


def test_health_reads_rows_and_latest_completed_scan(project):
    atlas = project.atlas()
    con = project.connect()
    con.execute(
        "INSERT INTO artifacts (symbol_name, qualified_name, kind, file_path, module_path, line_start, line_end)"
        " VALUES ('f', 'm.f', 'function', 'm.py', 'm', 1, 2)"
    )
    con.execute("INSERT INTO scan_runs (completed_at, status) VALUES ('2024-01-02 03:04:05', 'completed')")
    # A later run that never completed does not count.
    con.execute("INSERT INTO scan_runs (completed_at, status) VALUES (NULL, 'running')")
    health = atlas.health()
    assert health["artifact_count"] == atlas.count() == 1
    assert health["last_scan"] == calendar.timegm((2024, 1, 2, 3, 4, 5))
    assert health["status"] == "healthy"


def test_unparsable_scan_time_reads_as_none(project):
    atlas = project.atlas()
    project.connect().execute("INSERT INTO scan_runs (completed_at, status) VALUES ('not a time', 'completed')")
    assert atlas.health()["last_scan"] is None


@pytest.mark.parametrize("method", ["count", "health"])
def test_database_failure_surfaces_as_runtime_error(project, method):
    atlas = project.atlas()
    project.connect().execute("DROP TABLE artifacts")
    with pytest.raises(RuntimeError, match=r"^Database error: count: no such table: artifacts$"):
        getattr(atlas, method)()


# ---- the artifact dict -------------------------------------------------------------------

DICT_KEYS = ["symbol_name", "qualified_name", "kind", "file_path", "module_path", "line_start", "line_end",
             "signature", "docstring", "feature", "hash", "http_method", "route_path", "router_prefix",
             "direct_dependencies", "dependency_chain", "security_dependencies", "tags"]

FULL = dict(
    symbol_name="create_order", qualified_name="app.features.billing.api.create_order", kind="endpoint",
    file_path="app/features/billing/api.py", module_path="app.features.billing.api", line_start=10, line_end=2**40,
    signature="create_order(payload, db)", docstring='Create an order.\n\nSays "hi" \\ and ünïcödé ✓.',
    feature="billing", hash="abc123", http_method="post", route_path="/orders", router_prefix="/api",
    direct_dependencies=["get_db", "get_user"], dependency_chain=["get_db", "get_user", "oauth2_scheme"],
    security_dependencies=["get_user"],
    tags=["http_post", "fastapi_route", "router_router", 'quote"back\\slash', "ctl\x01", "auth_enforced"],
)
MINIMAL = dict(
    symbol_name="zeta", qualified_name="main.zeta", kind="function", file_path="main.py", module_path="main",
    line_start=3, line_end=4, signature=None, docstring="", feature=None, hash=None, http_method=None,
    route_path=None, router_prefix=None, direct_dependencies=[], dependency_chain=[], security_dependencies=[],
    tags=[],
)


def test_artifact_dict_of_stored_rows(project):
    # Rows as the repository writes them (list columns as compact JSON) come
    # back through the public search, without a scan: it would forget rows of
    # files that do not exist.
    project.atlas()  # the index as a project open creates it
    stored = [dict(FULL, tags=json.dumps(FULL["tags"], separators=(",", ":"), ensure_ascii=False),
                   direct_dependencies='["get_db","get_user"]', dependency_chain='["get_db","get_user","oauth2_scheme"]',
                   security_dependencies='["get_user"]'),
              dict(MINIMAL, tags="[]", direct_dependencies="[]", dependency_chain="[]", security_dependencies="[]")]
    write_artifacts(project.root, stored)
    project.write(".norvo/config.toml", "[atlas]\nauto_scan_on_first_search = false\n")
    atlas = project.atlas()
    by_name = {d["symbol_name"]: d for d in atlas.search("", limit=None)}
    full = by_name["create_order"]
    assert list(full) == DICT_KEYS
    assert full == FULL
    assert full["kind"] == nn.ArtifactKind.ENDPOINT
    assert by_name["zeta"] == MINIMAL
    assert [d["symbol_name"] for d in atlas.search_by_feature("billing")] == ["create_order"]
