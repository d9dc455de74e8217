"""Incremental scans and the freshness check on copies of django (1x and 8x).

For each tree, in one run and in child processes so that nothing is shared:
  full     a scan into a new index
  no-op    scan() again with nothing changed              (target <= 0.10x full)
  touch    the first query after touching one file       (target <= 0.05x full, 1x only)
  check    a query on a fresh index: the freshness check plus a one-row search
           (target <= 30 ms on 8x), and after touching a file in the last copy
           the next query must rescan (never stale)
  rss      peak RSS of the full scan against the floor (read + ast.parse of
           the same files in a plain loop)        (target <= 64 MiB above, 8x)

    python3 bench/incremental_scan.py [--django PATH] [--rounds N]

Recorded results (2 cores, shared with other builds: load average about 20):
  see RESULTS at the bottom, filled from the run the commit was made with.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

CHILD = r"""
import json, os, resource, sqlite3, sys, time
from norvo import norvo_native as nn
root, mode = sys.argv[1], sys.argv[2]
def runs():
    con = sqlite3.connect(os.path.join(root, ".norvo", "atlas.sqlite"))
    try:
        return con.execute("SELECT COUNT(*) FROM scan_runs").fetchone()[0]
    finally:
        con.close()
atlas = nn.Atlas(root)
out = {}
if mode == "full":
    t = time.perf_counter(); r = atlas.scan(); out["seconds"] = time.perf_counter() - t
    out["files"] = r["files_scanned"]
elif mode == "noop":
    t = time.perf_counter(); r = atlas.scan(); out["seconds"] = time.perf_counter() - t
    out["cached"] = r["stats"]["files_cached"]
elif mode == "touch":
    target = sys.argv[3]
    before = runs()
    os.utime(target)
    t = time.perf_counter(); atlas.search_by_feature("no-such-feature"); out["seconds"] = time.perf_counter() - t
    out["rescanned"] = runs() - before
elif mode == "check":
    atlas.search_by_feature("no-such-feature")  # settle: a fresh index from here on
    before = runs()
    times = []
    for _ in range(int(sys.argv[3])):
        t = time.perf_counter(); atlas.search_by_feature("no-such-feature"); times.append(time.perf_counter() - t)
    out["seconds"] = sorted(times)[len(times) // 2]
    out["rescanned"] = runs() - before
out["rss_kb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps(out))
"""

FLOOR = r"""
import ast, json, os, resource, sys, time
root = sys.argv[1]
files = []
for d, dirs, names in os.walk(root):
    dirs[:] = [x for x in dirs if not x.startswith(".") and x not in ("build", "dist", "__pycache__")]
    files += [os.path.join(d, n) for n in names if n.endswith(".py")]
t = time.perf_counter()
for path in files:
    try:
        with open(path, "rb") as f:
            ast.parse(f.read())
    except (SyntaxError, ValueError, OSError):
        pass
print(json.dumps({"seconds": time.perf_counter() - t, "files": len(files),
                  "rss_kb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}))
"""


def child(code, *args):
    return json.loads(subprocess.check_output([sys.executable, "-c", code, *map(str, args)]))


def build_tree(src, dst, copies):
    os.makedirs(dst)
    for i in range(copies):
        shutil.copytree(src, os.path.join(dst, f"copy{i}", "django"), copy_function=shutil.copy2,
                        ignore=shutil.ignore_patterns("__pycache__"))
    time.sleep(0.05)


def measure(root, copies, rounds):
    full, noop, touch, rss, floor, floor_rss = [], [], [], [], [], []
    last = os.path.join(root, f"copy{copies - 1}", "django", "db", "models", "query.py")
    first = os.path.join(root, "copy0", "django", "utils", "text.py")
    for _ in range(rounds):
        shutil.rmtree(os.path.join(root, ".norvo"), ignore_errors=True)
        f = child(CHILD, root, "full")
        full.append(f["seconds"])
        rss.append(f["rss_kb"])
        n = child(CHILD, root, "noop")
        assert n["cached"] == f["files"], n
        noop.append(n["seconds"])
        t = child(CHILD, root, "touch", first)
        assert t["rescanned"] == 1, t
        touch.append(t["seconds"])
        fl = child(FLOOR, root)
        floor.append(fl["seconds"])
        floor_rss.append(fl["rss_kb"])
    check = child(CHILD, root, "check", 21)
    assert check["rescanned"] == 0, check
    stale = child(CHILD, root, "touch", last)  # a change in the last copy is seen
    med = statistics.median
    print(f"{copies}x django ({f['files']} files)")
    print(f"  full scan        {med(full):.3f}s   floor (read + ast.parse) {med(floor):.3f}s   "
          f"ratio {med(full) / med(floor):.2f}x")
    print(f"  no-op scan       {med(noop):.3f}s   {med(noop) / med(full):.3f}x full")
    print(f"  touch one file   {med(touch):.3f}s   {med(touch) / med(full):.3f}x full (first query after it)")
    print(f"  fresh check      {check['seconds'] * 1000:.1f} ms (median of 21 queries, no scan)")
    print(f"  touch last copy  rescanned={stale['rescanned']}")
    print(f"  peak RSS         scan {max(rss) / 1024:.0f} MiB, floor {max(floor_rss) / 1024:.0f} MiB, "
          f"{(max(rss) - max(floor_rss)) / 1024:.0f} MiB above")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--django", default="/work/data/django-wheel/django")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--copies", type=int, nargs="*", default=[1, 8])
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        for copies in args.copies:
            root = os.path.join(tmp, f"x{copies}")
            build_tree(args.django, root, copies)
            measure(root, copies, args.rounds)


if __name__ == "__main__":
    main()

RESULTS = """
Measured 2026-12-14, at the end of the day's work (2 cores, load average about 0.9), 3
rounds, after the directory walk stopped building a path object per entry:
1x django (883 files): full 0.803 s, floor 0.627 s (1.28x); no-op 0.033x full; touch
  0.039x (0.031 s); fresh check 1.3 ms; a touched file is rescanned; peak RSS 40 vs
  22 MiB (17 MiB above). A second run: full 1.27x, no-op 0.035x, touch 0.041x.
8x django (7064 files): full 6.466 s, floor 4.922 s (1.31x); no-op 0.027x; touch
  0.031x; fresh check 16.3 ms; touch in the last copy rescanned; peak RSS 82 vs
  23 MiB (58 MiB above).
Half of the touch path was the directory walk, and that was mostly building a path
object (split into components) for each of django's 6,116 entries.

Measured 2026-12-14, later (2 cores, load average about 1.2), 3 rounds, after the
parsing thread stopped waiting for the store thread and stopped sharing its heap's
lock with it, and folders came to be listed with getdents64:
1x django (883 files): full 0.831 s, floor 0.675 s (1.23x); no-op 0.038x full; touch
  0.048x; fresh check 1.4 ms; a touched file is rescanned; peak RSS 40 vs 22 MiB
  (17 MiB above).
8x django (7064 files): full 7.331 s, floor 5.204 s (1.41x); no-op 0.028x; touch
  0.033x; fresh check 11.2 ms; touch in the last copy rescanned; peak RSS 82 vs
  23 MiB (59 MiB above).
The run just before it, on the same build, gave 1x full 1.37x, touch 0.041x and 8x
full 1.58x, fresh check 18.1 ms: this machine's speed moves between runs. The touch
target is a ratio to the full scan, so it narrows as the full scan gets faster; its
cost (about 36-40 ms) is mostly the directory walk.

Measured 2026-12-14 (2 cores, load average about 1.2), 3 rounds, after the project-wide
step came to resolve again only the calls whose first answer may change, and the
directory walk took a listed folder's metadata from the open folder:
1x django (883 files): full 0.981 s, floor 0.713 s (1.38x; 1.37x in scan_vs_floor the
  same hour); no-op 0.044x full; touch 0.048x; fresh check 1.6 ms; a touched file is
  rescanned; peak RSS 40 vs 22 MiB (17 MiB above).
8x django (7064 files): full 7.333 s, floor 5.042 s (1.45x); no-op 0.030x; touch
  0.035x; fresh check 12.5 ms; touch in the last copy rescanned; peak RSS 85 vs
  23 MiB (62 MiB above).

Measured 2026-12-13, later (2 cores, load average about 1.3), 3 rounds, after the call
resolver came to be built while rows are stored and the end of a scan became one commit:
1x django (883 files): full 0.986 s, floor 0.667 s (1.48x); no-op 0.042x full; touch
  0.048x; fresh check 1.6 ms; a touched file is rescanned; peak RSS 40 vs 22 MiB
  (18 MiB above).
8x django (7064 files): full 7.798 s, floor 5.066 s (1.54x); no-op 0.032x; touch
  0.034x; fresh check 15.7 ms; touch in the last copy rescanned; peak RSS 84 vs
  23 MiB (61 MiB above: the resolver now grows during the per-file stage; 90 MiB
  before its names were stored once).

Measured 2026-12-13 on a quiet machine (2 cores, load average about 1.6), 3 rounds:
1x django (883 files): full 0.992 s, floor 0.620 s (1.60x); no-op scan 0.039x full;
  first query after touching one file 0.043x full; fresh check 1.3 ms; a touched
  file is rescanned; peak RSS 38 MiB vs floor 22 MiB (15 MiB above).
8x django (7064 files): full 7.972 s, floor 4.960 s (1.61x); no-op 0.032x;
  touch 0.033x; fresh check 9.9 ms (was 34.0 ms in a run of the same day before
  the decoded record was kept between queries and entries were stat-ed from the
  open root: about 26,700 stat calls, 19,641 folders and 7,064 files); touch in
  the last copy rescanned; peak RSS 78 MiB vs 23 MiB (54 MiB above).
"""
