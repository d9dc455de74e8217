"""Incremental scans: the index mirrors the tree after every change, as a fresh
index of the same tree would, and an interrupted scan resumes to the same."""
import gc
import json
import os
import random
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import time

import pytest
from conftest import corpus_dir, stdlib_copy, wait_for_scan_pending



# Columns that differ between two indexes of the same tree by nature: row ids,
# times of writing, and the file times the tree record keeps.
VOLATILE = {"id", "created_at", "updated_at", "last_scanned", "last_modified", "ctime_ns"}
TABLES = ("artifacts", "imports", "calls", "files", "patterns")


# Some dependency texts are still the repr() of a syntax node, address included,
# which differs between two parses of the same file (and two nodes may even
# share one address); such entries are left out of the comparison.
ADDRESS = re.compile(r" object at 0x[0-9a-f]+>")


def stable(row):
    out = []
    for v in row:
        if isinstance(v, str) and ADDRESS.search(v):
            try:
                v = json.dumps([x for x in json.loads(v) if not ADDRESS.search(x)])
            except ValueError:
                v = ADDRESS.sub(" object>", v)
        out.append(v)
    return tuple(out)


def index_rows(db_path):
    con = sqlite3.connect(db_path)
    try:
        out = {}
        for table in TABLES:
            cols = [r[1] for r in con.execute(f"PRAGMA table_info({table})") if r[1] not in VOLATILE]
            rows = con.execute(f"SELECT {', '.join(cols)} FROM {table}").fetchall()
            out[table] = sorted((stable(r) for r in rows), key=repr)
        return out
    finally:
        con.close()


def fresh_rows(root):
    """The rows of a new index of the tree at `root`, built beside the real one."""
    from norvo import norvo_native as nn

    norvo = root / ".norvo"
    aside = norvo / "kept.sqlite"
    (norvo / "atlas.sqlite").rename(aside)
    try:
        atlas = nn.Atlas(str(root))
        atlas.scan()
        del atlas
        gc.collect()
        return index_rows(norvo / "atlas.sqlite")
    finally:
        (norvo / "atlas.sqlite").unlink()
        aside.rename(norvo / "atlas.sqlite")


def assert_same_as_fresh(root, context=""):
    got, want = index_rows(root / ".norvo" / "atlas.sqlite"), fresh_rows(root)
    for table in TABLES:
        assert got[table] == want[table], f"{table} after {context}"


# ---- random edits ------------------------------------------------------------------


class Editor:
    """Random edits of a project tree; each returns a short description."""

    def __init__(self, root, seed):
        self.root = root
        self.rng = random.Random(seed)
        self.n = 0

    def files(self):
        return sorted(p for p in self.root.rglob("*.py") if ".norvo" not in p.parts)

    def dirs(self):
        return sorted({p.parent for p in self.files()})

    def pick(self):
        return self.rng.choice(self.files())

    def add(self):
        self.n += 1
        src = self.pick()
        dst = self.rng.choice(self.dirs()) / f"added_{self.n}.py"
        dst.write_text(src.read_text(encoding="utf-8", errors="replace") + f"\n\ndef added_{self.n}():\n    return {self.n}\n")
        if self.rng.random() < 0.5:
            os.utime(dst, (1577836800, 1577836800))  # a new file with an old time
        return f"add {dst.relative_to(self.root)}"

    def modify(self):
        self.n += 1
        f = self.pick()
        text = f.read_text(encoding="utf-8", errors="replace")
        if self.rng.random() < 0.3:
            text = text.replace("def ", "def renamed_", 1)
        elif self.rng.random() < 0.2:
            text += "\ndef broken(:\n"  # unparseable: its old rows must go
        else:
            text += f"\n\nclass Added{self.n}:\n    def run(self):\n        return helper_{self.n}()\n"
        f.write_text(text)
        return f"modify {f.relative_to(self.root)}"

    def delete(self):
        f = self.pick()
        f.unlink()
        return f"delete {f.relative_to(self.root)}"

    def rename(self):
        self.n += 1
        f = self.pick()
        f.rename(f.with_name(f"renamed_{self.n}.py"))
        return f"rename {f.relative_to(self.root)}"

    def move(self):
        f = self.pick()
        dst = self.rng.choice(self.dirs()) / f.name
        if dst.exists():
            return "move skipped"
        f.rename(dst)
        return f"move {f.relative_to(self.root)} -> {dst.relative_to(self.root)}"

    def ignore(self):
        f = self.pick()
        with open(self.root / ".norvoignore", "a") as out:
            out.write(str(f.relative_to(self.root)) + "\n")
        return f"ignore {f.relative_to(self.root)}"

    def refuse(self):
        f = self.pick()
        f.rename(f.with_name("password_" + f.name))  # the default policy refuses *password*
        return f"refuse {f.relative_to(self.root)}"

    def step(self):
        op = self.rng.choice([self.add, self.modify, self.modify, self.delete, self.rename, self.move, self.ignore,
                              self.refuse])
        return op()


@pytest.mark.parametrize("name, seed", [("fastapi-realworld", 7), ("fastapi-fullstack", 11)])
def test_random_edits_keep_the_index_equal_to_a_fresh_one(tmp_path, name, seed):
    from norvo import norvo_native as nn

    root = tmp_path / "project"
    shutil.copytree(corpus_dir(name), root)
    editor = Editor(root, seed)
    atlas = nn.Atlas(str(root))
    atlas.scan()
    assert_same_as_fresh(root)
    for i in range(10):
        done = [editor.step() for _ in range(editor.rng.randint(1, 3))]
        if i % 2:
            result = atlas.scan()
            assert result["stats"]["files_cached"] > 0, done
        else:
            atlas.search("user")  # the freshness check alone must notice every change
        del atlas
        gc.collect()
        assert_same_as_fresh(root, done)
        atlas = nn.Atlas(str(root))


def test_one_open_atlas_sees_every_edit(tmp_path):
    # A long-lived Atlas keeps the decoded record between queries; each batch
    # of edits lands on a kept record and the next query alone must see it.
    from norvo import norvo_native as nn

    root = tmp_path / "project"
    shutil.copytree(corpus_dir("fastapi-realworld"), root)
    editor = Editor(root, 5)
    atlas = nn.Atlas(str(root))
    atlas.scan()
    atlas.search("user")
    for _ in range(8):
        done = [editor.step() for _ in range(editor.rng.randint(1, 3))]
        atlas.search("user")
        assert_same_as_fresh(root, done)
        atlas.search("user")


def test_unchanged_rescan_reuses_every_file(project):
    project.write("a.py", "def f():\n    pass\n")
    project.write("b.py", "def (\n")
    atlas = project.atlas()
    first = atlas.scan()
    assert first["stats"]["files_cached"] == 0
    again = atlas.scan()
    assert again["stats"]["files_cached"] == 2 and again["files_parsed"] == 1 and again["files_failed"] == 1
    assert [f["path"] for f in again["failed_files"]] == [str(project.root / "b.py")]
    (project.root / "a.py").touch()  # touched, not changed: the hash decides
    assert atlas.scan()["stats"]["files_cached"] == 2


def test_incremental_false_reparses_everything(project):
    project.write(".norvo/config.toml", "[atlas]\nincremental = false\n")
    project.write("a.py", "def f():\n    pass\n")
    atlas = project.atlas()
    atlas.scan()
    assert atlas.scan()["stats"]["files_cached"] == 0


def test_vanished_ignored_refused_and_large_files_lose_their_rows(project):
    for name in ("gone", "ignored", "refused", "large", "broken"):
        project.write(f"app/{name}.py", f"def {name}():\n    pass\n")
    atlas = project.atlas()
    atlas.scan()
    (project.root / "app/gone.py").unlink()
    project.write(".norvoignore", "app/ignored.py\n")
    (project.root / "app/refused.py").rename(project.root / "app/password_refused.py")
    project.write("app/large.py", "x = 1\n" * 200_000)
    project.write("app/broken.py", "def broken(:\n")
    result = atlas.scan()
    con = sqlite3.connect(project.db_path)
    assert con.execute("SELECT file_path FROM artifacts").fetchall() == []
    assert con.execute("SELECT path, parse_status FROM files").fetchall() == [("app/broken.py", "failed")]
    assert [f["path"] for f in result["failed_files"]] == [str(project.root / "app/broken.py")]


def test_dependency_chains_follow_changes_in_other_files(project):
    project.write("deps.py", "def get_db():\n    return 1\n")
    project.write("api.py", '''
        from fastapi import APIRouter, Depends
        from deps import get_db
        router = APIRouter()

        @router.get("/items")
        def items(db=Depends(get_db)):
            return []
    ''')
    atlas = project.atlas()
    atlas.scan()
    project.write("deps.py", '''
        from fastapi import HTTPException, Depends

        def get_user():
            raise HTTPException(status_code=401)

        def get_db(user=Depends(get_user)):
            return 1
    ''')
    atlas.scan()
    (tags, chain), = sqlite3.connect(project.db_path).execute(
        "SELECT tags, dependency_chain FROM artifacts WHERE qualified_name = 'api.items'").fetchall()
    # Dependencies resolve to the definitions they name; raising HTTPException is
    # no security scheme, so no authentication tag.
    assert chain == '["deps.get_db","deps.get_user"]'
    assert "auth_enforced" not in tags
    assert_same_as_fresh(project.root)


# ---- freshness -----------------------------------------------------------------------


def scan_runs(project):
    return sqlite3.connect(project.db_path).execute("SELECT COUNT(*) FROM scan_runs").fetchone()[0]


@pytest.mark.parametrize("change, rescans", [
    ("new file with an old time", True),
    ("edit keeping size and time", True),
    ("delete", True),
    ("edit .norvoignore", True),
    ("touch a refused file", False),
    ("touch an ignored file", False),
    ("future time", True),
])
def test_freshness_sees_changes_that_matter(project, change, rescans):
    project.write("app/a.py", "def a():\n    pass\n")
    project.write("app/password_utils.py", "def secret():\n    pass\n")
    project.write("build/gen.py", "def gen():\n    pass\n")
    project.write(".norvoignore", "# none\n")
    atlas = project.atlas()
    atlas.scan()
    a = project.root / "app/a.py"
    if change == "new file with an old time":
        project.write("app/b.py", "def b():\n    pass\n")
        os.utime(project.root / "app/b.py", (1577836800, 1577836800))
    elif change == "edit keeping size and time":
        st = a.stat()
        a.write_text("def b():\n    pass\n")
        os.utime(a, ns=(st.st_atime_ns, st.st_mtime_ns))
    elif change == "delete":
        a.unlink()
    elif change == "edit .norvoignore":
        project.write(".norvoignore", "app/a.py\n")
    elif change == "touch a refused file":
        os.utime(project.root / "app/password_utils.py")
    elif change == "touch an ignored file":
        os.utime(project.root / "build/gen.py")
    elif change == "future time":
        t = time.time() + 3600
        os.utime(a, (t, t))
    atlas.search("a")
    assert scan_runs(project) == (2 if rescans else 1)
    atlas.search("a")  # once seen, a change never causes a second scan
    assert scan_runs(project) == (2 if rescans else 1)
    assert_same_as_fresh(project.root)


def test_changed_settings_rescan_everything(project):
    project.write("app/a.py", "def a():\n    pass\n")
    project.atlas().scan()
    project.write(".norvo/config.toml", "[atlas]\nignore_patterns = [\"app/*\"]\n")
    atlas = project.atlas()
    assert atlas.search("a") == []
    assert scan_runs(project) == 2


# ---- interruption --------------------------------------------------------------------


@pytest.mark.parametrize("exc, at", [(KeyboardInterrupt, 3), (KeyboardInterrupt, 17), (SystemExit, 30)])
def test_interrupted_scan_resumes_to_the_same_index(tmp_path, monkeypatch, exc, at):
    import ast

    from norvo import norvo_native as nn

    root = stdlib_copy(tmp_path, ("json", "email", "http"))
    real = ast.parse
    calls = []

    def parse(*args, **kwargs):
        calls.append(1)
        if len(calls) == at:
            raise exc()
        return real(*args, **kwargs)

    atlas = nn.Atlas(str(root))
    monkeypatch.setattr(ast, "parse", parse)
    try:
        with pytest.raises(exc):
            atlas.scan()
    finally:
        monkeypatch.setattr(ast, "parse", real)
    con = sqlite3.connect(root / ".norvo" / "atlas.sqlite")
    assert con.execute("SELECT value FROM metadata WHERE key = 'scan_pending'").fetchone() == ("1",)
    assert con.execute("SELECT COUNT(*) FROM scan_runs").fetchone() == (0,)
    # Files before the interruption are kept, the one in progress is not listed as failed.
    assert con.execute("SELECT COUNT(*) FROM files WHERE parse_status = 'failed'").fetchone() == (0,)
    con.close()
    resumed = atlas.scan()
    assert resumed["stats"]["files_cached"] == at - 1  # the files finished before the interruption
    assert atlas.search("loads")
    del atlas
    gc.collect()
    assert_same_as_fresh(root)


def test_sigint_stops_a_scan_and_the_next_one_resumes(tmp_path):
    root = stdlib_copy(tmp_path, ("json", "email", "http", "asyncio", "unittest", "importlib", "concurrent"))
    # A child started from a background job inherits an ignored SIGINT: the
    # default handler is put back, as an interactive run has it.
    code = f"""
import signal, sys
signal.signal(signal.SIGINT, signal.default_int_handler)
from norvo import norvo_native as nn
a = nn.Atlas({str(root)!r})
print("ready", flush=True)
a.scan()
print("finished", flush=True)
"""
    # The signal goes out once the scan has marked its work pending (before
    # its first file's facts), not after a fixed delay. On a loaded machine the
    # poll can still see the mark only as the scan ends, and a scan that has
    # finished before the signal proves nothing: such a run is repeated.
    db = root / ".norvo" / "atlas.sqlite"
    for _ in range(3):
        shutil.rmtree(root / ".norvo", ignore_errors=True)
        proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)
        assert proc.stdout.readline().strip() == "ready"
        wait_for_scan_pending(proc, db)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
        if "finished" not in out:
            break
    assert "finished" not in out, "the scan ended before the signal, three times"
    assert "KeyboardInterrupt" in err and proc.returncode != 0
    from norvo import norvo_native as nn

    atlas = nn.Atlas(str(root))
    assert atlas.search("loads")  # the freshness check sees the unfinished scan and resumes it
    del atlas
    gc.collect()
    assert_same_as_fresh(root)


# ---- files are independent ---------------------------------------------------------


def test_odd_files_are_decoded_or_skipped_alone(project):
    project.write("ok.py", "def fine():\n    return 'needle'\n")
    # A Latin-1 file with its coding cookie decodes as Python would.
    project.write_bytes("latin.py", "# -*- coding: latin-1 -*-\ndef caf\xe9():\n    '''na\xefve'''\n".encode("latin-1"))
    project.write_bytes("cr.py", b"def cr_only():\r    return 'needle'\r")
    project.write_bytes("long.py", b"x = '" + b"a" * 20_000 + b" needle'\n")
    project.write_bytes(b"odd_\xff_name.py".decode("utf-8", "surrogateescape"), b"def odd():\n    pass\n")
    project.write_bytes("bad.py", b"x = '\xff needle'\n")  # no cookie: listed as failed, grep passes over it
    # About 5 KB of path, more than the system opens at once: built step by step.
    cwd = os.getcwd()
    os.chdir(project.root)
    try:
        for _ in range(25):
            os.mkdir("d" * 200)
            os.chdir("d" * 200)
        with open("deep.py", "w") as f:
            f.write("def deep():\n    return 'needle'\n")
    finally:
        os.chdir(cwd)
    atlas = project.atlas()
    result = atlas.scan()
    names = {a["symbol_name"] for a in atlas.search("", 100)}
    assert {"fine", "caf\xe9", "cr_only", "odd"} <= names
    assert [f["path"] for f in result["failed_files"]] == [str(project.root / "bad.py")]
    (deep,) = result["skipped_files"]  # the folder the system cannot open, named as far as it goes
    assert deep["reason"] == "folder path too long to open" and deep["path"].startswith("d" * 200 + "/"), deep
    (doc,) = [a["docstring"] for a in atlas.search("caf\xe9")]
    assert doc == "na\xefve"
    hits = {h["file_path"] for h in atlas.grep_spans("needle", 100)}
    assert hits == {"ok.py", "cr.py", "long.py"}
    assert {s["file_path"] for s in atlas.search_spans("needle", 100)} >= {"ok.py", "cr.py", "long.py"}
    runs = scan_runs(project)
    atlas.search("odd")
    atlas.search("odd")
    assert scan_runs(project) == runs  # nothing odd makes every query rescan


def test_future_modification_time_rescans_once(project):
    project.write("a.py", "def a():\n    pass\n")
    atlas = project.atlas()
    atlas.scan()
    t = time.time() + 86400 * 365
    os.utime(project.root / "a.py", (t, t))
    for _ in range(3):
        atlas.search("a")
    assert scan_runs(project) == 2
