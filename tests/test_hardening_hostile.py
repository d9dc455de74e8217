"""Repositories written to hurt: content that drives an algorithm into
exponential time, deep recursion or unbounded memory. Each case runs in a
child interpreter under an address-space limit and a generous timeout, so a
crash, a hang or a blow-up shows as a failure of that case alone."""
import os
import subprocess
import sys
import textwrap

import pytest

LIMITED = """
    import os, resource, sys
    # Under AddressSanitizer its own RSS limit is the wall instead.
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):
        resource.setrlimit(resource.RLIMIT_AS, ({mem} << 20, {mem} << 20))
    from norvo import norvo_native as n
    root = sys.argv[1]
"""


def run_limited(code: str, *args, timeout: float = 60, mem_mb: int = 2048) -> str:
    """Runs `code` (with `n` the module and `root` = args[0]) in a child under
    limits; returns its standard output, failing on a timeout or a crash."""
    script = textwrap.dedent(LIMITED.format(mem=mem_mb)) + textwrap.dedent(code)
    asan = os.environ.get("ASAN_OPTIONS", "")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p),
               ASAN_OPTIONS=f"{asan}:hard_rss_limit_mb={mem_mb + 1024}".lstrip(":"))
    child = subprocess.Popen([sys.executable, "-c", script, *map(str, args)], env=env, text=True,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        out, err = child.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        child.kill()
        child.communicate()
        pytest.fail(f"no answer within {timeout} s")
    assert child.returncode == 0, f"exit {child.returncode}: {err[-3000:]}"
    return out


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
    assert sorted(chain) == sorted(f"f{layer}_{i}" for layer in range(1, 26) for i in range(3))
    assert chain[:2] == ["f1_0", "f2_0"]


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
        app = FastAPI()
        @app.get('/x')
        def endpoint(p=Depends(c), q=Depends(a)):
            return 1
    """))
    project.atlas().scan()
    with project.connect() as db:
        chain, = db.execute("SELECT dependency_chain FROM artifacts WHERE symbol_name = 'endpoint'").fetchone()
    import json
    assert json.loads(chain) == ["c", "d", "a", "b", "missing"]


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
