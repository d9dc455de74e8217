"""Scan of the interpreter's standard library (or of another tree) against the floor: a
plain Python loop that reads the same files and calls ast.parse on each. Prints the
median ratio and the peak memory of each (measured in child processes so the two do
not share a heap).

    python3 bench/scan_vs_floor.py [--rounds N] [--tree PATH]

Measured 2026-12-14, at the end of the day's work (2 cores, load average about 0.9), after
the directory walk stopped building a path object per entry:
  django (883 files, 7 rounds): 1.23x (scan 0.781 s, floor 0.629 s), and 1.23x in a
  second run; peak RSS 39 vs 22 MiB
  standard library (1788 files, 3 rounds): scan 4.942 s, floor 4.286 s, 1.15x; peak RSS
  72 vs 51 MiB

Measured 2026-12-14, later (2 cores, load average about 1.2; three runs of 7 rounds on
django, as its figure moved by a few percent from run to run):
  django (883 files):  1.22x (scan 0.771 s, floor 0.638 s), 1.29x (0.885 s, 0.691 s),
  1.26x (0.802 s, 0.632 s); peak RSS 39 vs 22 MiB
  standard library (1788 files, 3 rounds): scan 5.358 s, floor 4.486 s, 1.18x; peak RSS
  75 vs 51 MiB (1.18x in an earlier run of the same hour)
  What changed: the parsing thread stopped waiting for the store thread (about 20 ms
  of waits on django: its queue now holds up to 128 files or 16 MiB of sources, and
  it hashes and counts the lines of each file instead of the parsing thread); a free
  on the store thread of memory the parsing thread had allocated took the lock of
  the parser's heap (the parser now frees it: about 3% of its CPU time); the batch
  before the last 48 files is committed while those are parsed (the final commit went
  from about 25 to 15 ms); git is asked on a thread of its own; folders are listed
  with getdents64. Depth-first order of files (shallow modules first) was tried: it
  halves the calls resolved again at the end (2,384 updated rows to 1,179) but made
  the per-file stage slower by more than it saved, for reasons not found.

Measured 2026-12-14 (2 cores, load average about 1.1):
  django (883 files, 5 rounds):    scan 0.861 s, floor 0.643 s, 1.37x; peak RSS 39 vs 22 MiB
  standard library (1788 files, 3 rounds): scan 5.752 s, floor 4.656 s, 1.22x; peak RSS
  71 vs 51 MiB
  The standard library gained most from two changes: @mock.patch("x") is no route
  already in the file's own facts, so a tree without real routes skips the FastAPI
  step (it loaded every file's facts and every artifact: about 1.3 s, and most of the
  peak memory); and the project-wide step resolves again only the calls whose first
  answer, given as each file was stored, looked at a module with files still to come
  (57,663 of 294,673 calls; 3,876 of 30,849 on django). Django's remaining distance to
  1.3x is the per-file walks (body fingerprints, FastAPI facts, calls, definitions:
  about a fifth of the scan thread) and the directory walk, which is mostly the
  system's own listing of 2,455 folders.

Measured 2026-12-13, later the same day (2 cores, load average about 1.3; this
machine's speed drifted by 10-30% between runs, so a paired comparison of two
builds, alternating runs, is the better guide to a change):
  django (883 files, 5 rounds):    scan 1.014 s, floor 0.668 s, 1.42x; peak RSS 39 vs 22 MiB
  standard library (1788 files, 3 rounds): scan 6.701 s, floor 4.615 s, 1.47x; peak RSS
  166 vs 51 MiB
  Paired against the build before the call resolver was built during the per-file
  stage (farm-bench --vs, whole process): django 0.96x wall (20 pairs), standard
  library 0.97x wall (8 pairs; 1.02x CPU, as the store thread now resolves each call
  once as it stores it).
Earlier the same day: django 1.47x, standard library 1.56x (peak 157 MiB).
Target 1.3x. Where the django scan's own thread spends its time (perf, before this
change): ast.parse 63% and freeing its trees 5.5% (together the floor), call
resolution 6.7%, body fingerprints 6.4%, FastAPI facts 4.9%, definitions 3.9%, calls
2.9%, the walk of the tree 2.3%. The project-wide step took 110-150 ms of a django scan
and now takes about 75 ms. On the standard library, decorators such as
@mock.patch("x") read as PATCH routes, so the FastAPI step runs there too: loading
every file's facts (about 0.6 s) and the artifacts (about 0.8 s), some 1.4 s of the
scan. The store thread's SQLite work runs on the second core. Parse worker processes
were tried: on two cores the three consumers (scan thread, worker, store thread)
share the two cores, and the scan gained under 10%.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import sysconfig
import tempfile

SCAN = """
import json, resource, sys, time
from norvo import norvo_native as nn
atlas = nn.Atlas(sys.argv[1])
t = time.perf_counter()
r = atlas.scan()
dt = time.perf_counter() - t
print(json.dumps({"seconds": dt, "files": r["files_scanned"], "failed": r["files_failed"],
                  "artifacts": r["artifacts_found"], "rss_kb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}))
"""

FLOOR = """
import ast, json, resource, sys, time
files = [l for l in open(sys.argv[2]).read().splitlines() if l]
t = time.perf_counter()
n = 0
for path in files:
    try:
        with open(path, encoding="utf-8") as f:
            ast.parse(f.read())
        n += 1
    except (SyntaxError, UnicodeDecodeError, ValueError, OSError):
        pass
dt = time.perf_counter() - t
print(json.dumps({"seconds": dt, "files": n, "rss_kb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}))
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--tree", default=sysconfig.get_paths()["stdlib"], help="default: the standard library")
    args = ap.parse_args()
    stdlib = args.tree
    with tempfile.TemporaryDirectory() as tmp:
        # A copy, so the index lands outside the interpreter and site-packages is left out like a scan would.
        root = os.path.join(tmp, "stdlib")
        shutil.copytree(stdlib, root, ignore=shutil.ignore_patterns("site-packages", "__pycache__"))
        # The floor reads exactly the files the scan admits.
        probe = json.loads(subprocess.check_output([sys.executable, "-c", SCAN, root]))
        con_files = os.path.join(tmp, "files.txt")
        import sqlite3
        con = sqlite3.connect(os.path.join(root, ".norvo", "atlas.sqlite"))
        rel = sorted({r[0] for r in con.execute("SELECT DISTINCT file_path FROM artifacts")})
        con.close()
        # Files without definitions have no rows; take every .py the walker would see instead.
        listed = []
        for d, dirs, fs in os.walk(root):
            dirs[:] = [x for x in dirs if not x.startswith(".") and x not in ("build", "dist", "env", "venv")]
            listed += [os.path.join(d, f) for f in fs if f.endswith(".py") and not f.startswith(".")]
        with open(con_files, "w") as f:
            f.write("\n".join(listed))
        print(f"scan admits {probe['files']} files ({probe['failed']} failed), floor reads {len(listed)}; "
              f"{probe['artifacts']} artifacts ({len(rel)} files with definitions)")
        ratios, scan_t, floor_t, scan_rss, floor_rss = [], [], [], [], []
        for _ in range(args.rounds):
            shutil.rmtree(os.path.join(root, ".norvo"), ignore_errors=True)
            s = json.loads(subprocess.check_output([sys.executable, "-c", SCAN, root]))
            fl = json.loads(subprocess.check_output([sys.executable, "-c", FLOOR, root, con_files]))
            scan_t.append(s["seconds"])
            floor_t.append(fl["seconds"])
            scan_rss.append(s["rss_kb"])
            floor_rss.append(fl["rss_kb"])
            ratios.append(s["seconds"] / fl["seconds"])
        print(f"scan  median {statistics.median(scan_t):.3f}s  peak RSS {max(scan_rss) / 1024:.0f} MiB")
        print(f"floor median {statistics.median(floor_t):.3f}s  peak RSS {max(floor_rss) / 1024:.0f} MiB")
        print(f"median ratio scan/floor: {statistics.median(ratios):.2f}x (target <= 1.3x)")


if __name__ == "__main__":
    main()
