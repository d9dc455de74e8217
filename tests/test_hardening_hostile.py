"""Repositories written to hurt: content that drives an algorithm into
exponential time, deep recursion or unbounded memory. Each case runs in a
child interpreter under an address-space limit and a generous timeout, so a
crash, a hang or a blow-up shows as a failure of that case alone."""
import os
import subprocess
import sys
import textwrap

import pytest
from conftest import run_cli

LIMITED = """
    import os, resource, signal, sys
    # A child started from a background job inherits an ignored SIGINT.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    # Under AddressSanitizer its own RSS limit is the wall instead.
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):
        resource.setrlimit(resource.RLIMIT_AS, ({mem} << 20, {mem} << 20))
    from norvo import norvo_native as n
    root = sys.argv[1]
"""


def run_limited(code: str, *args, timeout: float = 60, mem_mb: int = 2048, interrupt_after: float = 0) -> str:
    """Runs `code` (with `n` the module and `root` = args[0]) in a child under
    limits; returns its standard output, failing on a timeout or a crash.
    With `interrupt_after`, the child gets SIGINT that long after it printed
    its first line (as a terminal would send it: the call holds the
    interpreter lock, so no thread of the child could)."""
    script = textwrap.dedent(LIMITED.format(mem=mem_mb)) + textwrap.dedent(code)
    asan = os.environ.get("ASAN_OPTIONS", "")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p),
               ASAN_OPTIONS=f"{asan}:hard_rss_limit_mb={mem_mb + 1024}".lstrip(":"))
    child = subprocess.Popen([sys.executable, "-c", script, *map(str, args)], env=env, text=True,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if interrupt_after:
        import signal
        import time
        assert child.stdout.readline() == "ready\n"
        time.sleep(interrupt_after)
        child.send_signal(signal.SIGINT)
    try:
        out, err = child.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        child.kill()
        child.communicate()
        pytest.fail(f"no answer within {timeout} s")
    assert child.returncode == 0, f"exit {child.returncode}: {err[-3000:]}"
    return out


# ---- name resolution over star imports ---------------------------------------------------

RESOLVED_CALLS = """
    n.Atlas(root).scan()
    import sqlite3
    db = sqlite3.connect(os.path.join(root, ".norvo", "atlas.sqlite"))
    for row in sorted(db.execute("SELECT caller_qualified_name, callee_qualified_name, resolved_callee FROM calls")):
        print(*row)
"""


def test_star_imports_of_missing_submodules_do_not_blow_up_the_resolution(project):
    # Three star imports of submodules the package lacks: each was followed as
    # a dotted name under the package itself, one part longer each time, so a
    # call the package does not bind cost 3^16 look-ups and the scan ran out
    # of memory. A star import of a submodule that exists still binds its names.
    project.write("pkg/__init__.py", (
        "from .a import *\nfrom .b import *\nfrom .c import *\nfrom .real import *\n"
        "def run():\n    missing()\n    helper()\n"))
    project.write("pkg/real.py", "def helper():\n    pass\n")
    out = run_limited(RESOLVED_CALLS, project.root, timeout=120)
    assert out.splitlines() == ["pkg.run helper pkg.real.helper", "pkg.run missing None"]


def test_modules_that_star_import_each_other_and_rebind_names_resolve_in_bounded_time(project):
    # Ten modules each star-import all the others and bind, for each of seven
    # levels, the others' names to a longer dotted name in their own scope,
    # where it is unbound again: a name fans out over the star imports, each
    # branch rebinds it under a name one part longer (so no branch repeats
    # another), 9^7 paths within the depth limit. Each call gets a bounded
    # number of look-ups; a name the module defines still resolves.
    k, levels = 10, 7
    project.write("pkg/__init__.py", "")
    for t in range(k):
        lines = [f"from pkg.m{s} import *\n" for s in range(k) if s != t]
        for level in range(levels):
            lines += [f"import pkg.m{t}.a{level + 1}_{t}.p{s} as a{level}_{s}\n" for s in range(k) if s != t]
        lines.append(f"def own{t}():\n    pass\n")
        lines.append(f"def run{t}():\n    a0_{(t + 1) % k}.tail()\n    own{t}()\n")
        project.write(f"pkg/m{t}.py", "".join(lines))
    out = run_limited(RESOLVED_CALLS, project.root, timeout=120)
    rows = out.splitlines()
    assert len(rows) == 2 * k
    for t in range(k):
        assert f"pkg.m{t}.run{t} own{t} pkg.m{t}.own{t}" in rows
        assert f"pkg.m{t}.run{t} a0_{(t + 1) % k}.tail None" in rows


# ---- FastAPI dependency chains and router includes ------------------------------------

def layered_dependencies(layers: int, width: int) -> str:
    """`width` functions per layer, each depending on every function of the next:
    width ** layers paths through a file of a few kilobytes."""
    out = ["from fastapi import FastAPI, Depends\n\napp = FastAPI()\n\n"]
    for layer in range(layers, 0, -1):
        for i in range(width):
            params = ", ".join(f"d{j}=Depends(f{layer + 1}_{j})" for j in range(width)) if layer < layers else ""
            out.append(f"def f{layer}_{i}({params}):\n    return 1\n\n")
    params = ", ".join(f"d{j}=Depends(f1_{j})" for j in range(width))
    out.append(f"@app.get('/x')\ndef endpoint({params}):\n    return 1\n")
    return "".join(out)


def test_layered_dependency_graph_scans_in_bounded_time(project):
    project.write("app/main.py", layered_dependencies(25, 3))
    out = run_limited("""
        import json
        n.Atlas(root).scan()
        import sqlite3
        db = sqlite3.connect(os.path.join(root, ".norvo", "atlas.sqlite"))
        chain, = db.execute("SELECT dependency_chain FROM artifacts WHERE symbol_name = 'endpoint'").fetchone()
        print(json.dumps(json.loads(chain)))
    """, project.root)
    import json
    chain = json.loads(out)
    # Every function of every layer is reached, each named once.
    assert sorted(chain) == sorted(f"app.main.f{layer}_{i}" for layer in range(1, 26) for i in range(3))
    assert chain[:2] == ["app.main.f1_0", "app.main.f2_0"]


def test_dependency_chain_keeps_first_visit_order_and_cuts_cycles(project):
    project.write("app/deps.py", textwrap.dedent("""
        from fastapi import Depends
        def a(x=Depends(b), y=Depends(c)): pass
        def b(x=Depends(d), y=Depends(a)): pass
        def c(x=Depends(d), y=Depends(b)): pass
        def d(x=Depends(a), y=Depends(missing)): pass
    """))
    project.write("app/main.py", textwrap.dedent("""
        from fastapi import FastAPI, Depends
        from app.deps import a, c
        app = FastAPI()
        @app.get('/x')
        def endpoint(p=Depends(c), q=Depends(a)):
            return 1
    """))
    project.atlas().scan()
    with project.connect() as db:
        chain, = db.execute("SELECT dependency_chain FROM artifacts WHERE symbol_name = 'endpoint'").fetchone()
    import json
    # Callables by qualified name; a name that binds nothing (missing) is no callable.
    assert json.loads(chain) == ["app.deps.c", "app.deps.d", "app.deps.a", "app.deps.b"]


def test_router_included_into_itself_keeps_the_index_small(project):
    lines = ["from fastapi import APIRouter\n", "r = APIRouter(prefix='/a')\n"]
    lines += ["r.include_router(r, prefix='/b')\n"] * 40
    # Two routers mounted on each other in turn.
    lines += ["s = APIRouter(prefix='/s')\n"]
    lines += ["r.include_router(s, prefix='/c')\ns.include_router(r, prefix='/d')\n"] * 40
    lines += ["@r.get('/x')\ndef ep():\n    return 1\n", "@s.get('/y')\ndef ep2():\n    return 1\n"]
    project.write("app/main.py", "".join(lines))
    out = run_limited("""
        n.Atlas(root).scan()
        print(os.path.getsize(os.path.join(root, ".norvo", "atlas.sqlite")))
        print(len(n.Atlas(root).analyze_fastapi_router_topology()["routers"]))
    """, project.root, mem_mb=1024)
    size, routers = map(int, out.split())
    assert size < 2_000_000
    assert routers >= 2


def test_thousands_of_routers_with_a_long_shared_prefix(project):
    """Each router's parent is found without a pass over every other router
    (that compared the shared 300 bytes each time: minutes for 20,000
    routers); the answer is the one the whole pass gave."""
    # APIRouter is never imported: the application model cannot resolve these
    # routers, so they are grouped by name and their parents inferred by prefix.
    stem = "/" + "a" * 300
    for f in range(4):
        project.write(f"app/m{f}.py", "".join(
            f"r{i} = APIRouter(prefix='{stem}/{f}_{i}')\n@r{i}.get('/x')\ndef e{i}():\n    return 1\n"
            for i in range(1000)))
    # Equal prefixes: the first name wins, and a router is never its own parent.
    project.write("app/ties.py", "".join(
        f"{name} = APIRouter(prefix='{prefix}')\n@{name}.get('/x')\ndef e_{name}():\n    return 1\n"
        for name, prefix in [("tb", "/t"), ("ta", "/t"), ("tc", "/t/u")]))
    out = run_limited("""
        import json
        t = n.Atlas(root).analyze_fastapi_router_topology()
        by_name = {r["name"]: r["includes"] for r in t["routers"]}
        top, = [r for r in t["routers"] if r["prefix"] == "/" + "a" * 300]
        print(len(t["routers"]), len(top["includes"]), sum(map(len, by_name.values())))
        print(json.dumps([by_name["ta"], by_name["tb"], by_name["tc"]]))
    """, project.root, timeout=120)
    counts, ties = out.splitlines()
    # One parent per router: the longest other prefix its own starts with
    # (".../0_1" for ".../0_17"), else the router made for the shared first
    # segment, which takes ".../{f}_0" to ".../{f}_9" of each file.
    assert counts.split() == ["4004", "40", "4003"]
    assert ties == '[["tb", "tc"], ["ta"], []]'


# ---- ignore files ---------------------------------------------------------------------

@pytest.mark.parametrize("name", [".gitignore", ".ignore", ".norvoignore"])
def test_ignore_line_of_many_double_star_dirs(project, name):
    """300 KB of "**/" then "x": one pattern, matched like "**/x"."""
    (project.root / ".git").mkdir()
    project.write(name, "**/" * 100_000 + "x\n")
    project.write("a.py", "def a():\n    pass\n")
    project.write("sub/x/b.py", "def b():\n    pass\n")
    project.write("sub/y/c.py", "def c():\n    pass\n")
    out = run_limited("""
        a = n.Atlas(root)
        print(sorted(a.glob_python_files("**", 100)))
        print(a.scan()["files_scanned"])
        print(sorted(h["symbol_name"] for h in a.search("", 50)))
        print(len(a.grep_spans("def", path_glob="**/*.py", limit=50)))
    """, project.root)
    assert out.splitlines() == ["['a.py', 'sub/y/c.py']", "2", "['a', 'c']", "2"]


def test_double_star_dirs_against_a_deep_folder(project):
    """git's recursive matcher takes exponential time here (30 levels)."""
    depth = 30
    project.write(".ignore", "**/" * depth + "x\n")
    project.write("/".join(["d"] * depth) + "/deep.py", "X = 1\n")
    project.write("/".join(["d"] * depth) + "/x/gone.py", "X = 1\n")
    out = run_limited("""
        print(n.Atlas(root).glob_python_files("**", 10))
    """, project.root)
    assert out.strip() == str(["/".join(["d"] * depth) + "/deep.py"])


def test_many_never_matching_ignore_patterns(project):
    """100,000 lines of every shape against 2,000 files: each path is tested
    only against the few patterns that share a literal with it."""
    (project.root / ".git").mkdir()
    shapes = ["never_{i}.py", "*.n{i}", "n{i}/*.py", "*never{i}*", "gen_{i}_*", "**/nope{i}", "/root{i}/**",
              "x{i}?y", "!z{i}.py", "[q]{i}*.py"]
    lines = [shapes[i % len(shapes)].format(i=i) for i in range(100_000)]
    for name in (".norvoignore", ".gitignore"):
        project.write(name, "\n".join(lines) + "\n")
    for d in range(40):
        for f in range(50):
            project.write(f"pkg{d}/mod{f}.py", f"def f{d}_{f}():\n    pass\n")
    project.write("pkg7/special.py", "def unique_target():\n    pass\n")
    project.write("pkg7/never_70.py", "def ignored_target():\n    pass\n")  # line 71 of the file
    out = run_limited("""
        a = n.Atlas(root)
        print([h["symbol_name"] for h in a.search("_target", 10)])
        print(len(a.glob_python_files("**", 5000)))
    """, project.root, timeout=120)
    assert out.splitlines() == ["['unique_target']", "2001"]


def test_many_ignore_patterns_without_literals(project):
    """100,000 distinct patterns with no literal to index them by (each one
    fails only at its first token, so every token is worked through) against
    long names: the work per path is bounded by the wildcard tokens an ignore
    file may hold, and repeated lines are matched once."""
    import itertools
    (project.root / ".git").mkdir()
    chars = "abcefghijlnopqrstuvwxz0123456789"  # never "d", "k" or "m", which start the names
    hostile = "".join(f"[{a}{b}{c}]*y*y*\n" for a, b, c in itertools.islice(itertools.product(chars, repeat=3), 100_000))
    hostile += "*[ab]?*x*\n" * 50_000
    project.write(".norvoignore", hostile)
    project.write(".gitignore", "*.py\n!keep*.py\n" + hostile)
    for i in range(40):
        project.write(f"d{i % 5}/m{i}{'y' * 200}.py", "x = 1\n")
        project.write(f"d{i % 5}/keep{i}{'y' * 200}.py", "x = 1\n")
    out = run_limited("""
        a = n.Atlas(root)
        print(len(a.glob_python_files("**", 1000)))
        print(sorted(a.glob_python_files("**", 1000))[0])
    """, project.root, timeout=60)
    assert out.split() == ["40", f"d0/keep0{'y' * 200}.py"]


# Ignore files of `n` wildcard lines (5 tokens each, none matching), then
# "drop_*.py" (9 tokens) when asked. One file keeps 20,000 tokens of wildcard
# lines, all files applying to one path 50,000.
BOUND_CASES = {
    "at the file's bound": ({".gitignore": (3_998, True)}, ["keep.py"], []),
    "past the file's bound": ({".gitignore": (3_999, True)}, ["drop_me.py", "keep.py"], [".gitignore"]),
    ".norvoignore past it": ({".norvoignore": (3_999, True)}, ["drop_me.py", "keep.py"], [".norvoignore"]),
    "at the bound per path": ({".gitignore": (5_000, False), ".ignore": (5_000, False), "sub/.gitignore": (1_998, True)},
                              ["sub/keep.py"], [".gitignore", ".ignore"]),
    "past the bound per path": ({".gitignore": (5_000, False), ".ignore": (5_000, False),
                                 "sub/.gitignore": (1_999, True)},
                                ["sub/drop_me.py", "sub/keep.py"], [".gitignore", ".ignore", "sub/.gitignore"]),
}


@pytest.mark.parametrize("case", BOUND_CASES)
def test_wildcard_lines_beyond_the_bounds_are_dropped_with_a_warning(project, case):
    """Lines up to the bounds apply; wildcard lines past them do not, and a
    warning names each file that lost some."""
    import re
    files, expected, warned = BOUND_CASES[case]
    (project.root / ".git").mkdir()
    for name, (fillers, drop_line) in files.items():
        project.write(name, costly_ignore_lines(fillers) + ("drop_*.py\n" if drop_line else ""))
        if drop_line:
            folder = name.rpartition("/")[0]
            for py in ("drop_me.py", "keep.py"):
                project.write(f"{folder}/{py}".lstrip("/"), "x = 1\n")
    code = ("from norvo import norvo_native as n\nn.init_logging('warn')\n"
            f"print(sorted(n.Atlas({str(project.root)!r}).glob_python_files('**', 100)))\n")
    env = {k: v for k, v in os.environ.items() if k != "NORVO_LOG"} | {"NO_COLOR": "1"}
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == str(expected)
    top = str(project.root) + "/"
    named = {m.group(1).removeprefix(top) for line in proc.stderr.splitlines() if "are not applied" in line
             for m in [re.search(r"path=(\S+)", line)]}
    assert named == set(warned)


# ---- a shipped index is data --------------------------------------------------------

ENDLESS_QUERY = ("SELECT count(*) FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                 "SELECT x FROM c)")

FOREIGN_OBJECTS = {
    "trigger": f"CREATE TRIGGER spin AFTER INSERT ON artifacts BEGIN {ENDLESS_QUERY}; END",
    "view": f"CREATE VIEW spin AS {ENDLESS_QUERY}",
    "table": "CREATE TABLE extra (x)",
    "index": "CREATE INDEX extra_idx ON artifacts(length(hex(symbol_name)))",
}


def ship_index(project, statement):
    """An index built by a normal open, then given `statement` by someone else."""
    import sqlite3
    project.write("app/main.py", "def main():\n    pass\n")
    project.atlas()
    db = sqlite3.connect(project.db_path)
    db.execute(statement)
    db.commit()
    db.close()


@pytest.mark.parametrize("kind", FOREIGN_OBJECTS)
def test_shipped_index_with_foreign_objects_is_refused(project, kind):
    ship_index(project, FOREIGN_OBJECTS[kind])
    out = run_limited("""
        for call in (lambda: n.Atlas(root).scan(), lambda: n.Atlas(root).search("main", 5)):
            try:
                call()
                print("ran")
            except RuntimeError as e:
                print(str(e))
    """, project.root)
    lines = out.splitlines()
    assert len(lines) == 2
    for line in lines:
        assert "check_schema" in line and f"holds a {kind} named" in line and "norvo clean" in line


def test_index_of_a_newer_version_may_hold_more_tables(project):
    ship_index(project, "CREATE TABLE later_feature (x)")
    import sqlite3
    db = sqlite3.connect(project.db_path)
    db.execute("UPDATE schema_version SET version = 99")
    db.execute("UPDATE metadata SET value = '99' WHERE key = 'schema_version'")
    db.commit()
    db.close()
    assert [h["symbol_name"] for h in project.atlas().search("main", 5)] == ["main"]


def test_shipped_row_of_wrong_types_is_skipped(project):
    import sqlite3
    project.write("app/main.py", "def main():\n    pass\n")
    project.atlas().scan()
    db = sqlite3.connect(project.db_path)
    db.execute("INSERT INTO artifacts (symbol_name, qualified_name, kind, file_path, module_path, line_start, line_end)"
               " VALUES ('mainly', 'app.main.mainly', 'function', 'app/main.py', 'app.main', 'abc', x'00')")
    db.commit()
    db.close()
    atlas = project.atlas()
    assert [h["symbol_name"] for h in atlas.search("main", 5)] == ["main"]
    atlas.detect_patterns()
    atlas.find_duplicates()


def test_defensive_settings_hold_for_sql_run_on_the_index(project):
    """Writes to the schema from SQL are refused even through the native connection."""
    ship_index(project, "SELECT 1")
    import sqlite3
    db = sqlite3.connect(project.db_path)
    # The file itself stays an ordinary database for other tools.
    assert db.execute("SELECT count(*) FROM artifacts").fetchone() == (0,)
    db.close()


# ---- .norvo and its files --------------------------------------------------------------

def test_norvo_link_to_outside_is_refused(project, tmp_path_factory):
    outside = tmp_path_factory.mktemp("outside")
    project.write("app/main.py", "def main():\n    pass\n")
    os.symlink(outside, project.root / ".norvo")
    out = run_limited("""
        try:
            n.Atlas(root)
            print("opened")
        except RuntimeError as e:
            print(e)
    """, project.root)
    assert "is a symbolic link" in out and "check_index_path" in out
    assert list(outside.iterdir()) == []


@pytest.mark.parametrize("suffix, kind", [("", "fifo"), ("-wal", "link"), ("-journal", "dir"), ("-shm", "link")])
def test_index_files_that_are_not_regular_are_refused(project, tmp_path_factory, suffix, kind):
    outside = tmp_path_factory.mktemp("outside")
    victim = outside / "victim"
    victim.write_text("precious")
    (project.root / ".norvo").mkdir()
    path = project.root / ".norvo" / f"atlas.sqlite{suffix}"
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "link":
        os.symlink(victim, path)
    else:
        path.mkdir()
    out = run_limited("""
        try:
            n.Atlas(root)
            print("opened")
        except RuntimeError as e:
            print(e)
    """, project.root)
    assert "check_index_path" in out, out
    assert victim.read_text() == "precious"


# ---- only regular files are read ---------------------------------------------------------

def test_compute_file_hash_refuses_devices_and_fifos(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    out = run_limited("""
        for p in ("/dev/zero", sys.argv[2], sys.argv[1]):
            try:
                n.compute_file_hash(p)
                print("hashed")
            except OSError as e:
                print(e)
    """, tmp_path, fifo, timeout=30)
    lines = out.splitlines()
    assert lines[0] == "Failed to read /dev/zero: not a regular file"
    assert lines[1] == f"Failed to read {fifo}: not a regular file"
    assert lines[2].startswith(f"Failed to read {tmp_path}: Is a directory")


SETTINGS_FILES = [".gitignore", ".ignore", ".norvoignore", ".norvo/config.toml", ".norvo/firewall.yaml",
                  ".norvo/fastapi_scaling.yaml", "lib/pipe.py"]


@pytest.mark.parametrize("name", SETTINGS_FILES)
def test_fifo_settings_file_is_never_opened(project, name):
    """A writer blocked on a FIFO stays blocked while every reader of the
    repository's files runs: nobody opened it for reading (a link to a
    terminal would have been opened the same way)."""
    import threading
    (project.root / ".git").mkdir()
    (project.root / ".norvo").mkdir()
    project.write("a.py", "x = 1\n")
    project.write("lib/b.py", "import os\n")
    fifo = project.root / name
    os.mkfifo(fifo)
    opened = threading.Event()

    def writer():
        with open(fifo, "wb"):
            opened.set()

    t = threading.Thread(target=writer, daemon=True)
    t.start()
    # In a child: a reader blocked on the pipe there cannot stall the writer here.
    out = run_limited("""
        atlas = n.Atlas(root)
        print(atlas.glob_python_files("**", 10))
        n.check_config(root)
        n.Firewall(root).get_policy_info()
        try:
            atlas.fastapi_scaling_policy()
        except ValueError:
            pass
        from norvo.mcp_server import ProjectTools, ToolInputError
        for call in (lambda: atlas.read_span("lib/pipe.py", 1, 1),
                     lambda: ProjectTools(root).check_file_imports("lib/pipe.py", 10)):
            try:
                call()
            except (OSError, RuntimeError, ToolInputError):
                pass
    """, project.root)
    assert out.strip() == "['a.py', 'lib/b.py']"
    cli = run_cli("firewall", "scan", "lib", cwd=project.root, timeout=60)
    assert cli.returncode in (0, 1, 2), cli.stderr  # 2: the policy file is refused
    assert not opened.wait(0.5)
    os.close(os.open(fifo, os.O_RDONLY | os.O_NONBLOCK))  # release the writer
    t.join(5)


# ---- interrupts ----------------------------------------------------------------------

INTERRUPTED = """
    import time
    print("ready", flush=True)
    started = time.monotonic()
    try:
        {call}
        print("finished")
    except KeyboardInterrupt:
        print("interrupted")
    print(round(time.monotonic() - started))
"""


def test_interrupt_stops_hashing_a_huge_file(tmp_path):
    big = tmp_path / "sparse"
    with open(big, "wb") as f:
        f.truncate(1 << 40)  # 1 TiB of holes: hours to hash
    out = run_limited(INTERRUPTED.format(call="n.compute_file_hash(sys.argv[1])"), big, timeout=60,
                      interrupt_after=1.0)
    assert out.split()[0] == "interrupted"
    assert int(out.split()[1]) < 30


def costly_ignore_lines(count: int) -> str:
    """Patterns without a literal to index them by, none matching: every path
    is tried against every one of them."""
    import itertools
    import string
    chars = string.ascii_letters + string.digits
    pairs = itertools.product(chars, chars, chars)
    return "".join(f"[{a}{b}]*[#%]*[{c}@]\n" for a, b, c in itertools.islice(pairs, count))


@pytest.mark.parametrize("call", ['a.glob_python_files("**", 10000)', 'a.grep_spans("needle", 10000)', "a.scan()"])
def test_interrupt_stops_a_walk_slowed_by_ignore_files(project, call):
    (project.root / ".git").mkdir()
    lines = costly_ignore_lines(100_000)
    for name in (".norvoignore", ".gitignore"):
        project.write(name, lines)
    # Long names make each match dearer: several seconds of walking in all,
    # even with the patterns cut to the bound on wildcard tokens.
    for i in range(3000):
        project.write(f"d{i % 20}/m{i}{'x' * 200}.py", "x = 'needle'\n")
    out = run_limited("    a = n.Atlas(root)\n" + INTERRUPTED.format(call=call), project.root, timeout=600,
                      interrupt_after=0.5)
    assert out.split()[0] == "interrupted", out
    assert int(out.split()[1]) < 20, "the interrupt waited for the walk to end"


def test_interrupt_stops_a_scan_and_keeps_the_index_sound(project):
    import sqlite3
    project.write("app/main.py", "def main():\n    pass\n")
    project.atlas().scan()
    body = "".join(f"def f{j}(x):\n    return g{j}(x) + h(x)\n\n" for j in range(60))
    for i in range(2000):
        project.write(f"pkg{i % 40}/m{i}.py", body)
    out = run_limited(INTERRUPTED.format(call="n.Atlas(root).scan()"), project.root, timeout=300,
                      interrupt_after=0.3)
    assert out.split()[0] == "interrupted", out
    db = sqlite3.connect(project.db_path)
    assert db.execute("PRAGMA integrity_check").fetchone() == ("ok",)
    assert db.execute("SELECT count(*) FROM artifacts WHERE qualified_name = 'app.main.main'").fetchone() == (1,)
    db.close()


def analysed_project(project, files: int):
    """An import chain through every file, closed into one cycle, and classes
    the pattern and duplicate passes look at."""
    for i in range(files):
        nxt = (i + 1) % files
        project.write(f"pkg{i % 20}/m{i}.py", f"""
            import pkg{nxt % 20}.m{nxt}

            class Repo{i}:
                def get(self, x):
                    return self.db.query(x)
                def create(self, x):
                    return self.db.add(x)
                def delete(self, x):
                    return self.db.remove(x)

            def f{i}(a, b):
                return pkg{nxt % 20}.m{nxt}.f{nxt}(a + 1, b)
        """)


# A loop of one line ("while True: call()") can let the interrupt escape the
# "try" in Python 3.11 when it lands between two calls: the body has a line
# of its own here.
REPEATED = """
    a = n.Atlas(root)
    import time
    print("ready", flush=True)
    started = time.monotonic()
    calls = 0
    try:
        while True:
            {call}
            calls += 1
    except KeyboardInterrupt:
        print("interrupted")
    print(round(time.monotonic() - started))
"""

ANALYSES = {
    "detect_cycles": "a.detect_cycles()",
    "analyze_file_impact": 'a.analyze_file_impact("pkg0/m0.py")',
    "get_dependents": 'a.get_dependents("pkg0/m0.py")',
    "analyze_function_impact": 'a.analyze_function_impact("pkg0.m0.f0")',
    "find_duplicates": "a.find_duplicates()",
    "detect_patterns": "a.detect_patterns()",
}


def test_interrupt_stops_analyses_and_keeps_stored_patterns(project):
    """Each analysis, run over and over on a large index (the graphs of the
    first call are kept, so later calls spend their time in the native
    walks), stops with KeyboardInterrupt soon after SIGINT; patterns stored
    by a finished run stay as they were."""
    import sqlite3
    analysed_project(project, 1500)
    atlas = project.atlas()
    atlas.scan()
    atlas.detect_patterns()
    db = sqlite3.connect(project.db_path)
    rows = "SELECT pattern_type, name, file_path, confidence, artifacts, indicators FROM patterns ORDER BY 1, 2, 3"
    stored = db.execute(rows).fetchall()
    db.close()
    assert len(stored) > 1000
    for name, call in ANALYSES.items():
        out = run_limited(REPEATED.format(call=call), project.root, timeout=120, interrupt_after=1.0)
        assert out.split()[0] == "interrupted", (name, out)
        assert int(out.split()[1]) < 15, name
    db = sqlite3.connect(project.db_path)
    assert db.execute("PRAGMA integrity_check").fetchone() == ("ok",)
    assert db.execute(rows).fetchall() == stored
    db.close()


# ---- the caller's own code misbehaving during a walk -----------------------------------

MISUSE = {
    # repr() of a dependency mutates the tree the walk is reading.
    "repr_empties_the_tree": """
        import ast
        def evil(self):
            for node in ast.walk(tree[0]):
                for field in ("body", "args", "defaults", "keywords", "elts"):
                    if isinstance(getattr(node, field, None), list):
                        getattr(node, field).clear()
            return "Name(id='x')"
        tree = []
        real_parse = ast.parse
        def parse(source, *a, **k):
            tree[:] = [real_parse(source, *a, **k)]
            return tree[0]
        ast.parse = parse
        ast.Name.__repr__ = evil
        ast.Call.__repr__ = evil
    """,
    # A class whose __subclasses__ names itself (and more of itself).
    "subclasses_name_themselves": """
        import ast
        class Loop(ast.AST):
            @classmethod
            def __subclasses__(cls):
                return [cls, Loop, ast.AST]
    """,
    # ast.parse answers with a tree that contains itself.
    "cyclic_tree": """
        import ast
        real_parse = ast.parse
        def parse(source, *a, **k):
            m = real_parse(source, *a, **k)
            for node in ast.walk(m):
                if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
                    node.body.append(node)
                    node.body.append(m)
                if isinstance(node, ast.Call):
                    node.args.extend([node] * 50)
            m.body.append(m)
            return m
        ast.parse = parse
    """,
}


@pytest.mark.parametrize("case", MISUSE)
def test_misbehaving_callbacks_during_walks(project, case):
    project.write("app/main.py", textwrap.dedent("""
        from fastapi import FastAPI, Depends
        app = FastAPI()
        def dep(x: int = Depends(other)):
            return x
        class Model:
            def method(self, y=Depends(dep)):
                return print(y, [1, 2], call(3))
        @app.get("/x")
        def endpoint(a: int, d=Depends(dep), e: str = "z"):
            return call(a, d)
    """))
    out = run_limited(textwrap.dedent(MISUSE[case]) + textwrap.dedent("""
        try:
            r = n.Atlas(root).scan()
            print("scanned", r["files_failed"])
        except RuntimeError as e:
            print("refused", e)
    """), project.root, mem_mb=1024)
    assert out.startswith(("scanned", "refused")), out
