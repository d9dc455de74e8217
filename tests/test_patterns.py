"""Atlas.detect_patterns() and Atlas.get_patterns().

Most fixtures write artifact rows straight into the index so that each case
controls exactly the names, kinds and files the detector sees.
"""
import sqlite3
import textwrap

import pytest
from conftest import log_records, run_child

KEYS = ["pattern_type", "name", "file_path", "confidence", "artifacts", "indicators", "explanation"]


def art(kind, qualified_name, file_path=None):
    module, _, name = qualified_name.rpartition(".")
    if file_path is None:
        file_path = (module or name).replace(".", "/") + ".py"
    return {"kind": kind, "symbol_name": name, "qualified_name": qualified_name, "file_path": file_path,
            "module_path": module}


def fn(qualified_name, file_path=None):
    return art("function", qualified_name, file_path)


def method(qualified_name):
    return art("method", qualified_name)


def cls(qualified_name):
    return art("class", qualified_name)


def connect(root):
    return sqlite3.connect(root / ".norvo" / "atlas.sqlite")


@pytest.fixture
def index(artifact_index):
    """An opened Atlas and a function that replaces its artifacts. Rows are read
    back by file, then start line: numbering them in list order makes that order
    the list order within a file."""

    def load(rows):
        return artifact_index([dict(r, line_start=i + 1, line_end=i + 1) for i, r in enumerate(rows)])

    load.atlas = artifact_index.atlas
    load.root = artifact_index.root
    return load


def stored(root):
    con = connect(root)
    rows = con.execute(
        "SELECT pattern_type, name, file_path, confidence, artifacts, indicators, explanation FROM patterns ORDER BY id"
    ).fetchall()
    con.close()
    return rows


def brief(patterns):
    return [(p["pattern_type"], p["name"], pytest.approx(p["confidence"])) for p in patterns]


def crud_module(module="y"):
    """Module-level functions that make one module CRUD pattern."""
    return [fn(f"{module}.{verb}_{module}", f"{module}.py") for verb in ("create", "get", "delete")]


def test_module_crud_pattern_in_full(index):
    atlas = index([fn("app.services.users.create_user"), fn("app.services.users.get_user"),
                   fn("app.services.users.delete_user")])
    patterns = atlas.detect_patterns()
    explanation = ("Module 'users' implements CRUD operations: create (create_user, line 1), read (get_user, line 2), "
                   "delete (delete_user, line 3)")
    assert patterns == [{
        "pattern_type": "crud",
        "name": "users",
        "file_path": "app/services/users.py",
        "confidence": 0.75,
        "artifacts": ["app.services.users.create_user", "app.services.users.get_user",
                      "app.services.users.delete_user"],
        "indicators": ["create", "read", "delete"],
        "explanation": explanation,
    }]
    assert list(patterns[0]) == KEYS
    assert isinstance(patterns[0]["confidence"], float)
    # What was returned is what was stored, lists as compact JSON.
    assert stored(index.root) == [("crud", "users", "app/services/users.py", 0.75,
                                   '["app.services.users.create_user","app.services.users.get_user",'
                                   '"app.services.users.delete_user"]', '["create","read","delete"]', explanation)]


@pytest.mark.parametrize(
    "names, roles",
    [
        (["update_item", "list_items", "get_item"], ["read", "update"]),  # two roles only
        (["add_item", "list_items", "remove_item"], ["create", "read", "delete"]),  # plural names one thing
        (["create_user", "get_user_by_email", "update_user"], ["create", "read", "update"]),
        (["CreateUser", "GET_USER", "delete_user"], None),  # a leading word, then "_"
        (["created_at", "getter", "deleted"], None),  # a word is no prefix
        (["add_arguments", "find_files", "remove_potfiles"], None),  # three roles, on three things
        (["_create_x", "_get_x", "_delete_x"], None),  # private helpers
        (["create", "get", "set", "delete"], ["create", "read", "update", "delete"]),
    ],
)
def test_module_crud_roles(index, names, roles):
    crud = [p for p in index([fn(f"pkg.mod.{n}") for n in names]).detect_patterns() if p["pattern_type"] == "crud"]
    assert [p["indicators"] for p in crud] == ([roles] if roles and len(roles) >= 3 else [])
    if crud:
        assert crud[0]["confidence"] == len(roles) / 4


@pytest.mark.parametrize(
    "file_path, name",
    [("app/services/users.py", "users"), ("a/b.tar.gz", "b.tar"), ("pkg/.hidden", ".hidden"), ("pkg/..", "pkg/..")],
)
def test_module_crud_name_is_file_stem(index, file_path, name):
    atlas = index([fn(f"m.{v}_x", file_path) for v in ("create", "get", "delete")])
    [p] = atlas.detect_patterns()
    assert (p["name"], p["file_path"]) == (name, file_path)


def test_methods_belong_to_their_class_not_to_their_module(index):
    # A module named like a class is no class: the roles of two classes in
    # models.py never add up, and methods group under their own class.
    rows = [cls("app.models.Order"), method("app.models.Order.create_order"), method("app.models.Order.get_order"),
            cls("app.models.Item"), method("app.models.Item.delete_item"), method("app.models.Item.update_item")]
    assert index(rows).detect_patterns() == []
    rows = [cls("app.models.Order")] + [method(f"app.models.Order.{v}_order") for v in ("create", "get", "delete")]
    [p] = index(rows).detect_patterns()
    assert (p["name"], p["file_path"], p["artifacts"]) == (
        "Order", "app/models.py", [f"app.models.Order.{v}_order" for v in ("create", "get", "delete")])
    assert p["explanation"].startswith("Class 'Order' implements CRUD operations: create (create_order, line 2)")


# Small projects, scanned: the passes read the methods and the calls the scan
# stores, resolved as the project makes them.
STRUCTURES = {
    "repository": ("""
        class UserRepository:
            def __init__(self, session):
                self.session = session

            def add_user(self, user):
                self.session.add(user)
                self.session.commit()

            def find_user(self, user_id):
                return self.session.execute(select(User).where(User.id == user_id)).scalar_one()
    """, [("repository", "UserRepository")]),
    "dao-by-cursor": ("""
        class Accounts:
            def get_account(self, cursor, key):
                cursor.execute("SELECT * FROM accounts WHERE key = %s", [key])
                return cursor.fetchone()

            def save_account(self, cursor, row):
                cursor.execute("INSERT INTO accounts VALUES (%s)", [row])
    """, [("repository", "Accounts")]),
    "dict-session-is-no-store": ("""
        class SessionBase:
            def get(self, key, default=None):
                return self._session.get(key, default)

            def update(self, values):
                self._session.update(values)
    """, []),
    "factory": ("""
        class Cursor:
            pass

        class DebugCursor(Cursor):
            pass

        class Wrapper:
            def make_cursor(self):
                return Cursor()

            def make_debug_cursor(self):
                return DebugCursor()
    """, [("factory", "Wrapper")]),
    "raising-is-no-factory": ("""
        class LookupFailed(Exception):
            pass

        class Finder:
            def get_object(self):
                raise LookupFailed()

            def build_query(self):
                raise LookupFailed()
    """, []),
    "service": ("""
        class OrderRepository:
            def get_order(self, db, key):
                return db.query(Order).get(key)

            def save_order(self, db, order):
                db.add(order)

        class Checkout:
            def __init__(self):
                self.order_repo = OrderRepository()

            def pay(self, db, key):
                order = self.order_repo.get_order(db, key)
                return order

            def cancel(self, db, key):
                self.order_repo.save_order(db, key)

            def total(self, order):
                return sum(line.price for line in order.lines)
    """, [("repository", "OrderRepository"), ("service_layer", "Checkout")]),
    "singleton": ("""
        class Registry:
            _instance = None

            @classmethod
            def get_instance(cls):
                if cls._instance is None:
                    cls._instance = cls()
                return cls._instance
    """, [("singleton", "Registry")]),
    "instance-in-a-name-alone": ("""
        class Registry:
            def get_instance(self):
                return self.instance
    """, []),
    "http-client-is-no-crud": ("""
        class Client:
            def get(self, path): ...
            def patch(self, path): ...
            def delete(self, path): ...
            def head(self, path): ...
    """, []),
}


@pytest.mark.parametrize("name", list(STRUCTURES))
def test_patterns_from_structure(project, name):
    source, expected = STRUCTURES[name]
    project.write("app/code.py", source)
    atlas = project.atlas()
    atlas.scan()
    assert [(p["pattern_type"], p["name"]) for p in atlas.detect_patterns()] == expected


SETTINGS = textwrap.dedent("""
    class Settings:
        def database_url(self):
            return "sqlite://"
""")

# Module-level instances and cached accessors, across files: (files, the
# singletons found with their evidence).
SINGLETONS = {
    "instance-in-its-module": ({"app/config.py": SETTINGS + "\nsettings = Settings()\n"},
                               [("Settings", "settings = Settings(...) at module level in app/config.py (line 6)")]),
    "instance-in-an-importer": ({"app/config.py": SETTINGS,
                                 "app/state.py": "from .config import Settings\n\nsettings = Settings()\n"},
                                [("Settings", "settings = Settings(...) at module level in app/state.py (line 3)")]),
    "two-instances": ({"app/config.py": SETTINGS + "\nprimary = Settings()\nreplica = Settings()\n"}, []),
    "also-made-in-code": ({"app/config.py": SETTINGS + "\nsettings = Settings()\n",
                           "app/use.py": "from app.config import Settings\n\ndef fresh():\n    return Settings()\n"},
                          []),
    "callable-object": ({"app/check.py": """
        class Base:
            def __call__(self, value):
                return value

        class EmailCheck(Base):
            def message(self):
                return "bad"

        check_email = EmailCheck()
    """}, []),
    "declaration-without-methods": ({"app/tables.py": "class Users:\n    name = 'users'\n\nusers = Users()\n"}, []),
    "exception-instance": ({"app/errors.py": """
        class Gone(Exception):
            def detail(self):
                return "gone"

        GONE = Gone()
    """}, []),
    "cached-accessor": ({"app/config.py": SETTINGS, "app/deps.py": """
        import functools
        from app.config import Settings

        @functools.lru_cache(maxsize=None)
        def get_settings():
            return Settings()
    """}, [("Settings", "get_settings is cached and returns a new Settings (line 6)")]),
    "cached-with-arguments": ({"app/config.py": SETTINGS, "app/deps.py": """
        from functools import cache
        from app.config import Settings

        @cache
        def get_settings(env):
            return Settings()
    """}, []),
    "cached-returns-no-new-instance": ({"app/config.py": SETTINGS, "app/deps.py": """
        from functools import lru_cache
        from app.config import Settings

        @lru_cache
        def get_settings():
            kind = Settings().database_url()
            return make(kind)
    """}, []),
}


@pytest.mark.parametrize("name", list(SINGLETONS))
def test_singletons_across_files(project, name):
    files, expected = SINGLETONS[name]
    for path, source in files.items():
        project.write(path, source)
    atlas = project.atlas()
    atlas.scan()
    found = [(p["name"], p["indicators"]) for p in atlas.detect_patterns() if p["pattern_type"] == "singleton"]
    assert found == [(cls_name, [evidence]) for cls_name, evidence in expected]


def test_evidence_names_methods_and_lines(project):
    project.write("app/code.py", STRUCTURES["repository"][0])
    project.write("app/other.py", STRUCTURES["singleton"][0])
    atlas = project.atlas()
    atlas.scan()
    repository, singleton = atlas.detect_patterns()
    assert repository["artifacts"] == ["app.code.UserRepository.add_user", "app.code.UserRepository.find_user"]
    # The call on the result of another call is known by its last name.
    assert repository["indicators"] == ["add_user calls self.session.add (line 7)",
                                        "find_user calls scalar_one (line 11)"]
    assert repository["explanation"] == (
        "Class 'UserRepository' follows Repository pattern (data access abstraction): "
        "add_user calls self.session.add (line 7); find_user calls scalar_one (line 11)")
    assert singleton["artifacts"] == ["app.other.Registry.get_instance"]
    assert singleton["explanation"] == (
        "Class 'Registry' appears to implement Singleton pattern: get_instance constructs Registry (line 8)")


def test_router_crud_by_http_methods(project):
    project.write("app/items.py", """
        from fastapi import APIRouter

        router = APIRouter(prefix="/items")

        @router.get("/")
        def read_items(): ...

        @router.post("/")
        def make_one(): ...

        @router.put("/{item_id}")
        def change(item_id: int): ...

        @router.delete("/{item_id}")
        def drop(item_id: int): ...
    """)
    # Three methods on three resources are no CRUD.
    project.write("app/profiles.py", """
        from fastapi import APIRouter

        router = APIRouter()

        @router.get("/{name}")
        def profile(name: str): ...

        @router.post("/{name}/follow")
        def follow(name: str): ...

        @router.delete("/{name}/block")
        def block(name: str): ...
    """)
    atlas = project.atlas()
    atlas.scan()
    [p] = atlas.detect_patterns()
    assert (p["pattern_type"], p["name"], p["file_path"], p["confidence"], p["indicators"]) == (
        "crud", "/items", "app/items.py", 1.0, ["create", "read", "update", "delete"])
    assert p["explanation"] == ("Router '/items' implements CRUD operations: create (make_one, line 10), "
                                "read (read_items, line 7), update (change, line 13), delete (drop, line 16)")


def test_passes_concatenate_in_order_and_groups_by_first_appearance(project):
    for name in ("singleton", "service", "factory"):
        project.write(f"app/{name}.py", STRUCTURES[name][0])
    project.write("app/crud.py", "def create_c(): ...\ndef get_c(): ...\ndef list_c(): ...\ndef delete_c(): ...\n")
    atlas = project.atlas()
    atlas.scan()
    patterns = atlas.detect_patterns()
    assert [(p["pattern_type"], p["name"]) for p in patterns] == [
        ("crud", "crud"), ("repository", "OrderRepository"), ("factory", "Wrapper"), ("service_layer", "Checkout"),
        ("singleton", "Registry")]
    # The same index always gives the same answer.
    assert atlas.detect_patterns() == patterns
    assert [(r[0], r[1]) for r in stored(project.root)] == [(p["pattern_type"], p["name"]) for p in patterns]


def test_get_patterns_orders_by_confidence_then_name(index):
    index(crud_module("z") + crud_module("a") + [fn(f"w.{v}_w", "w.py") for v in ("create", "get", "set", "delete")]
          ).detect_patterns()
    got = index.atlas.get_patterns()
    assert [(p["pattern_type"], p["name"], p["confidence"]) for p in got] == [
        ("crud", "w", 1.0), ("crud", "a", 0.75), ("crud", "z", 0.75)]
    assert all(list(p) == KEYS for p in got)


def test_get_patterns_reads_stored_rows_tolerantly(index):
    con = connect(index.root)
    with con:
        con.executemany(
            "INSERT INTO patterns (pattern_type, name, file_path, confidence, artifacts, indicators, explanation) "
            "VALUES (?, ?, ?, ?, ?, ?, ?)",
            [
                ("observer", "a", "a.py", 0.9, '["q.a"]', '["x"]', "e1"),
                ("Observer", "b", "b.py", 0.8, "[]", "[]", "e2"),
                ("service", "c", "c.py", 1, "not json", '[1, 2]', "e3"),
                ("facade", "d", "d.py", 0.1, "[]", "[]", None),
                ("whatever", "e", "e.py", 0.5, "[]", "[]", "e5"),
            ],
        )
    con.close()
    got = index.atlas.get_patterns()
    assert [(p["pattern_type"], p["name"], p["confidence"], p["artifacts"], p["indicators"], p["explanation"])
            for p in got] == [
        ("service_layer", "c", 1.0, [], [], "e3"),
        ("observer", "a", 0.9, ["q.a"], ["x"], "e1"),
        ("crud", "b", 0.8, [], [], "e2"),
        ("crud", "e", 0.5, [], [], "e5"),
        ("facade", "d", 0.1, [], [], ""),
    ]
    assert isinstance(got[0]["confidence"], float)


def test_empty_index_keeps_stored_patterns(index):
    first = index(crud_module()).detect_patterns()
    assert first
    assert index([]).detect_patterns() == []
    assert index.atlas.get_patterns() == first


def test_each_detection_replaces_the_table(index):
    index(crud_module("x")).detect_patterns()
    second = index(crud_module("b") + crud_module("a")).detect_patterns()
    assert index.atlas.get_patterns() == sorted(second, key=lambda p: p["name"])
    assert [r[1] for r in stored(index.root)] == ["a", "b"]
    # Artifacts without any pattern still replace the table: with nothing.
    assert index([fn("x.plain")]).detect_patterns() == []
    assert index.atlas.get_patterns() == [] and stored(index.root) == []


def test_failed_store_keeps_earlier_rows(index):
    first = index(crud_module("x")).detect_patterns()
    con = connect(index.root)
    # The index runs no triggers, so the failure comes from a constraint the
    # new row breaks: the patterns table is rebuilt with a CHECK refusing it.
    with con:
        sql = con.execute("SELECT sql FROM sqlite_schema WHERE name = 'patterns'").fetchone()[0]
        con.execute("ALTER TABLE patterns RENAME TO patterns_old")
        con.execute(sql.rstrip().rstrip(")") + ", CHECK (name <> 'w'))")
        con.execute("INSERT INTO patterns SELECT * FROM patterns_old")
        con.execute("DROP TABLE patterns_old")
    con.close()
    with pytest.raises(RuntimeError) as exc:
        index(crud_module("w")).detect_patterns()
    assert str(exc.value).startswith("Database error: insert_pattern: ")
    assert "CHECK constraint failed" in str(exc.value)
    assert index.atlas.get_patterns() == first


def test_scanned_project(project):
    project.write("app/services/users.py", """
        def create_user(name):
            pass

        def get_user(user_id):
            pass

        def delete_user(user_id):
            pass
    """)
    project.write("app/factories.py", """
        class OrderFactory:
            def build(self):
                pass
    """)
    project.write("app/registry.py", """
        class Registry:
            @classmethod
            def get_instance(cls):
                pass
    """)
    atlas = project.atlas()
    # Detection reads what is stored and never scans by itself.
    assert atlas.detect_patterns() == [] and atlas.count() == 0
    atlas.scan()
    patterns = atlas.detect_patterns()
    # Names alone make no factory (build constructs nothing) and no
    # singleton (get_instance hands out no instance of Registry).
    assert [(p["pattern_type"], p["name"], p["file_path"], p["confidence"]) for p in patterns] == [
        ("crud", "users", "app/services/users.py", 0.75),
    ]
    assert patterns[0]["artifacts"] == ["app.services.users.create_user", "app.services.users.get_user",
                                        "app.services.users.delete_user"]


LOG_CHILD = """
from norvo import norvo_native as nn
atlas = nn.Atlas({root!r})
nn.init_logging("norvo_atlas=debug,norvo_native=info")
atlas.detect_patterns()
"""


def detection_records(root):
    # Without the timestamp: level, span context, target, message and fields.
    return [f"{level} {rest}" for level, rest in log_records(run_child(LOG_CHILD.format(root=str(root))).stderr)]


def test_log_records_of_a_detection(index):
    index(crud_module())
    assert detection_records(index.root) == [
        "DEBUG detect_patterns: norvo_atlas: Retrieved artifacts for pattern detection artifact_count=3",
        "INFO detect_patterns: norvo_atlas: Detected patterns pattern_count=1",
        "DEBUG detect_patterns: norvo_atlas::storage::repository: Stored patterns count=1",
        "INFO norvo_native: Pattern detection complete pattern_count=1",
    ]


def test_log_records_of_an_empty_index(index):
    index([])
    assert detection_records(index.root) == [
        "INFO detect_patterns: norvo_atlas: No artifacts found, skipping pattern detection",
        "INFO norvo_native: Pattern detection complete pattern_count=0",
    ]
