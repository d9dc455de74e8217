"""Copied code on a copy of django: Norvo's find_duplicates against pylint's
duplicate-code check (--min-similarity-lines=6), in one run.

    python3 -m venv /work/benchenv/NAME && /work/benchenv/NAME/bin/pip install pylint
    python3 bench/duplicates.py --pylint /work/benchenv/NAME/bin/pylint [--django PATH] [--rounds N]

Reported: the full scan and the query time (median of rounds); pylint's
findings, those whose copies all lie inside function or method bodies, how
many of those Norvo finds (two of its copies overlapped, each by at least half
its lines, by spans of one Norvo group), and how many Norvo matches overlap no
pylint finding (what it adds). Target: at least 80% of pylint's findings
inside bodies; the query at most 100 ms.

Measured 2026-12-13 (5 rounds, load average about 5 from other builds,
pylint 4.2.0), with copies counted by lines of code too (one long statement,
a block up to the middle of a compound statement, long runs of equal
arguments or display items):
  norvo scan 3.02 s, find_duplicates median 103.7 ms (368 structural matches: 231 exact)
  pylint duplicate-code 37.1 s: 121 findings, 19 inside function bodies
  norvo finds 18 of 19 (95%) and reports 316 matches that overlap no pylint finding.
The miss is two equal statements followed by four equal lines of a longer
statement (contenttypes/fields.py:481-487 against related.py:901-907): too
few equal items there to count as a run.
Earlier (statement windows only): 10 of 19 (53%), 77.5 ms.
The same run again after annotated signatures joined the fingerprints (load
average about 6): 18 of 19, 316 added, find_duplicates median 103.2 ms; 75 ms
median of 15 queries right after.
Scan cost of the fingerprints, by hand on the same machine: full scans of a
fresh django copy alternating a build of the commit before them and this one,
9 rounds each: median 1.468 s against 1.517 s (+3%), best 1.383 s against
1.478 s (+7%). With elements and annotated signatures, against the same
source built without the fingerprint call, 7 alternating rounds at load
average about 7: median 3.23 s against 3.48 s (+7.5%), best 2.81 s against
3.09 s (+9.8%).
"""
import argparse
import ast
import json
import os
import re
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
t = time.perf_counter(); atlas.scan(); scan = time.perf_counter() - t
times = []
for _ in range(int(sys.argv[2])):
    t = time.perf_counter(); matches = atlas.find_duplicates(); times.append(time.perf_counter() - t)
print(json.dumps({"scan": scan, "query": times, "matches": matches}))
"""

SPAN = re.compile(r"^==([\w.]+):\[(\d+):(\d+)\]$", re.M)


def module_file(root, module):
    base = os.path.join(root, *module.split("."))
    for candidate in (base + ".py", os.path.join(base, "__init__.py")):
        if os.path.exists(candidate):
            return os.path.relpath(candidate, root)
    return None


def pylint_findings(pylint, root):
    t = time.perf_counter()
    proc = subprocess.run([pylint, "--disable=all", "--enable=duplicate-code", "--min-similarity-lines=6",
                           "--output-format=json2", "django"], cwd=root, capture_output=True, text=True)
    elapsed = time.perf_counter() - t
    findings = []
    for message in json.loads(proc.stdout)["messages"]:
        spans = []
        for module, start, end in SPAN.findall(message["message"]):
            path = module_file(root, module)
            if path:
                spans.append((path, int(start) + 1, int(end)))  # [start:end) counted from 0
        if len(spans) >= 2:
            findings.append(spans)
    return findings, elapsed


def function_bodies(root, paths):
    bodies = {}
    for path in paths:
        with open(os.path.join(root, path), "rb") as f:
            tree = ast.parse(f.read())
        bodies[path] = [(n.body[0].lineno, n.end_lineno) for n in ast.walk(tree)
                        if isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef))]
    return bodies


def inside_body(bodies, span):
    path, start, end = span
    return any(s <= start and end <= e for s, e in bodies.get(path, ()))


def covers(norvo_span, span):
    (path_a, s_a, e_a), (path_b, s_b, e_b) = norvo_span, span
    if path_a != path_b:
        return False
    overlap = min(e_a, e_b) - max(s_a, s_b) + 1
    return overlap * 2 >= e_b - s_b + 1


def groups_of(matches):
    """Norvo spans and the group (connected by matches) of each."""
    parent = {}

    def find(x):
        parent.setdefault(x, x)
        while parent[x] != x:
            parent[x] = parent[parent[x]]
            x = parent[x]
        return x

    for m in matches:
        a = (m["file_a"], *m["lines_a"])
        b = (m["file_b"], *m["lines_b"])
        parent[find(a)] = find(b)
    return {span: find(span) for span in list(parent)}


def found(groups, finding):
    hits = [{g for span, g in groups.items() if covers(span, s)} for s in finding]
    for i in range(len(hits)):
        for j in range(i + 1, len(hits)):
            if hits[i] & hits[j]:
                return True
    return False


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--django", default="/work/data/django-wheel/django")
    ap.add_argument("--pylint", required=True)
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "project")
        shutil.copytree(args.django, os.path.join(root, "django"))
        out = json.loads(subprocess.check_output([sys.executable, "-c", CHILD, root, str(args.rounds)]))
        matches = [m for m in out["matches"] if m["match_type"] != "similar_signature"]
        findings, pylint_seconds = pylint_findings(args.pylint, root)
        bodies = function_bodies(root, {s[0] for f in findings for s in f})
        in_bodies = [f for f in findings if all(inside_body(bodies, s) for s in f)]
        groups = groups_of(matches)
        hit = [f for f in in_bodies if found(groups, f)]
        pylint_spans = [s for f in findings for s in f]
        added = [m for m in matches
                 if not any(covers((m["file_a"], *m["lines_a"]), s) or covers((m["file_b"], *m["lines_b"]), s)
                            for s in pylint_spans)]
    print(f"norvo scan {out['scan']:.2f} s, find_duplicates median {statistics.median(out['query']) * 1000:.1f} ms "
          f"({len(matches)} structural matches: "
          f"{sum(m['match_type'] == 'exact_duplicate' for m in matches)} exact)")
    print(f"pylint duplicate-code {pylint_seconds:.1f} s: {len(findings)} findings, {len(in_bodies)} inside "
          f"function bodies")
    print(f"norvo finds {len(hit)} of {len(in_bodies)} ({100 * len(hit) / max(len(in_bodies), 1):.0f}%), "
          f"and reports {len(added)} matches that overlap no pylint finding")
    for f in in_bodies:
        if f not in hit:
            print("  missed:", " / ".join(f"{p}:{s}-{e}" for p, s, e in f))


if __name__ == "__main__":
    main()
