"""grep_spans against ripgrep on a copy of django: the first 10 hits and all hits of
a common word, in one run (median of rounds, each in a fresh child process, so
the walk and the file reads are paid every time as a tool call would pay them).

    apt-get install -y ripgrep
    python3 bench/grep_vs_ripgrep.py [--django PATH] [--rounds N]

Two states of the index are measured: fresh (the span tools take the admitted
files from the last scan's record after checking it) and none (no index yet:
they walk the tree). Targets: at most 1.5x rg for both.

Measured 2026-12-13 on a quiet machine (5 rounds, load average about 1.5), query "self":
  no index, first 10:     0.2 ms vs rg  4.0 ms (0.04x)
  no index, all:         47.9 ms vs rg 41.2 ms (1.16x)
  fresh index, first 10:  4.3 ms vs rg  4.0 ms (1.08x)
  fresh index, all:      33.4 ms vs rg 43.1 ms (0.77x)
(The same day under a load average of about 25: 23.4 ms vs 13.5 ms, 1.73x, for the
first 10 with a fresh index, and 418.7 ms vs 215.9 ms, 1.94x, for all without one.)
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
import json, sys, time
from norvo import norvo_native as nn
atlas = nn.Atlas(sys.argv[1])
limit = int(sys.argv[3])
t = time.perf_counter()
hits = atlas.grep_spans(sys.argv[2], limit)
print(json.dumps({"seconds": time.perf_counter() - t, "hits": len(hits)}))
"""


def rg(root, query, first):
    # -F fixed string, -n line numbers, only Python files, hidden and ignored files skipped as norvo does.
    cmd = ["rg", "-F", "-n", "--type", "py", query, root]
    t = time.perf_counter()
    if first:
        # ripgrep has no global limit; stop reading after the first lines as a caller would.
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE)
        n = 0
        for _ in proc.stdout:
            n += 1
            if n == first:
                break
        proc.kill()
        proc.wait()
    else:
        n = len(subprocess.run(cmd, capture_output=True).stdout.splitlines())
    return time.perf_counter() - t, n


def norvo(root, query, limit):
    out = json.loads(subprocess.check_output([sys.executable, "-c", CHILD, root, query, str(limit)]))
    return out["seconds"], out["hits"]


def startup():
    t = time.perf_counter()
    subprocess.check_output([sys.executable, "-c", "from norvo import norvo_native"])
    return time.perf_counter() - t


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--django", default="/work/data/django-wheel/django")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--query", default="self")
    args = ap.parse_args()
    if not shutil.which("rg"):
        sys.exit("ripgrep (rg) is needed: apt-get install -y ripgrep")
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "django")
        shutil.copytree(args.django, root, ignore=shutil.ignore_patterns("__pycache__"))
        for state in ("none", "fresh"):
            if state == "fresh":
                subprocess.check_call([sys.executable, "-c", f"from norvo import norvo_native as nn; "
                                       f"nn.Atlas({root!r}).scan()"])
            for limit, label in ((10, "first 10"), (10**9, "all")):
                ours, theirs = [], []
                for _ in range(args.rounds):
                    s, n = norvo(root, args.query, limit)
                    r, m = rg(root, args.query, 10 if limit == 10 else 0)
                    ours.append(s)
                    theirs.append(r)
                med = statistics.median
                print(f"index {state:5s} {label:8s}: grep_spans {med(ours) * 1000:7.1f} ms ({n} hits), "
                      f"rg {med(theirs) * 1000:7.1f} ms ({m} lines), ratio {med(ours) / med(theirs):.2f}x")
            if state == "none":
                shutil.rmtree(os.path.join(root, ".norvo"), ignore_errors=True)
        print(f"(interpreter start with the module import, not counted above: {startup() * 1000:.0f} ms)")


if __name__ == "__main__":
    main()
