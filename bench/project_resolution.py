"""Import edges, definitions, file impact and cycles of a scanned package
against independent yardsticks, in one run:

- direct file-to-file import edges against grimp's import graph (modules
  mapped to their files): recall and precision;
- class/function/method definitions outside function bodies, counted with the
  host `ast` module, by (file, line, name): recall;
- analyze_file_impact on the 10 most imported files: direct and transitive
  importer counts against grimp's, and time per query against grimp's
  find_downstream_modules (the same set of files: everything that imports the
  file, directly or not) and, for reference, find_upstream_modules;
- detect_cycles against the strongly connected components of grimp's graph.

Usage (grimp lives in its own environment, never the product's):
    PYTHONPATH=$(scripts/dev-build me) python bench/project_resolution.py \\
        --grimp-python /work/benchenv/me/bin/python [--package /path/to/django]
Prints one JSON document.
"""
import argparse
import ast
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

GRIMP_SCRIPT = r"""
import json, sys, time, grimp
root, package, queries = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
sys.path.insert(0, root)
graph = grimp.build_graph(package, cache_dir=None)
edges = [(m, t) for m in graph.modules for t in graph.find_modules_directly_imported_by(m)]
timings = {"upstream": ({}, {}), "downstream": ({}, {})}
downstream_counts = {}
for q in queries:
    if q not in graph.modules:
        continue
    for kind, (first, repeated) in timings.items():
        query = getattr(graph, "find_%s_modules" % kind)
        start = time.perf_counter()
        found = query(q)
        first[q] = time.perf_counter() - start
        if kind == "downstream":
            downstream_counts[q] = len(found)
        start = time.perf_counter()
        rounds = 20
        for _ in range(rounds):
            query(q)
        repeated[q] = (time.perf_counter() - start) / rounds
print(json.dumps({"modules": sorted(graph.modules), "edges": edges,
                  "upstream_first_seconds": timings["upstream"][0], "upstream_seconds": timings["upstream"][1],
                  "downstream_first_seconds": timings["downstream"][0],
                  "downstream_seconds": timings["downstream"][1], "downstream_counts": downstream_counts}))
"""


def module_files(root, modules):
    """Module name -> its file relative to `root` (a package is its __init__.py)."""
    out = {}
    for m in modules:
        base = os.path.join(*m.split("."))
        for cand in (base + ".py", os.path.join(base, "__init__.py")):
            if os.path.isfile(os.path.join(root, cand)):
                out[m] = cand.replace(os.sep, "/")
                break
    return out


def run_grimp(python, root, package, queries):
    proc = subprocess.run([python, "-c", GRIMP_SCRIPT, root, package, json.dumps(queries)],
                          capture_output=True, text=True, check=True)
    return json.loads(proc.stdout)


def ast_definitions(root):
    """(file, line, name) of every class and function outside function bodies."""
    found = set()
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = [d for d in dirnames if not d.startswith(".")]
        for name in filenames:
            if not name.endswith(".py"):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root).replace(os.sep, "/")
            try:
                tree = ast.parse(open(path, "rb").read())
            except (SyntaxError, ValueError):
                continue
            stack = list(tree.body)
            while stack:
                node = stack.pop()
                if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
                    found.add((rel, node.lineno, node.name))
                    continue
                if isinstance(node, ast.ClassDef):
                    found.add((rel, node.lineno, node.name))
                    stack.extend(node.body)
                    continue
                for field in ("body", "orelse", "finalbody"):
                    value = getattr(node, field, None)
                    if isinstance(value, list):
                        stack.extend(s for s in value if isinstance(s, ast.stmt))
                for handler in getattr(node, "handlers", []) or []:
                    stack.extend(handler.body)
                for case in getattr(node, "cases", []) or []:
                    stack.extend(case.body)
    return found


def strong_components(nodes, edges):
    """Components with more than one node (iterative Tarjan)."""
    adj = {n: [] for n in nodes}
    for a, b in edges:
        adj.setdefault(a, []).append(b)
        adj.setdefault(b, [])
    index, low, on, stack, comps, counter = {}, {}, set(), [], [], 0
    for root in adj:
        if root in index:
            continue
        work = [(root, iter(adj[root]))]
        index[root] = low[root] = counter
        counter += 1
        stack.append(root)
        on.add(root)
        while work:
            v, it = work[-1]
            advanced = False
            for w in it:
                if w not in index:
                    index[w] = low[w] = counter
                    counter += 1
                    stack.append(w)
                    on.add(w)
                    work.append((w, iter(adj[w])))
                    advanced = True
                    break
                if w in on:
                    low[v] = min(low[v], index[w])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[v])
            if low[v] == index[v]:
                comp = []
                while True:
                    w = stack.pop()
                    on.discard(w)
                    comp.append(w)
                    if w == v:
                        break
                if len(comp) > 1:
                    comps.append(frozenset(comp))
    return comps


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--package", default="/work/data/django-wheel/django")
    ap.add_argument("--grimp-python", required=True)
    args = ap.parse_args()
    from norvo import norvo_native as nn

    package = os.path.basename(os.path.normpath(args.package))
    with tempfile.TemporaryDirectory() as tmp:
        shutil.copytree(args.package, os.path.join(tmp, package))
        # The default file policy refuses names such as password_validation.py;
        # the yardsticks read every file, so the index must too.
        os.makedirs(os.path.join(tmp, ".norvo"))
        with open(os.path.join(tmp, ".norvo", "config.toml"), "w") as f:
            f.write("[security]\ndenied_file_patterns = []\ndenied_directories = []\n")
        atlas = nn.Atlas(tmp)
        start = time.perf_counter()
        atlas.scan()
        scan_seconds = time.perf_counter() - start
        db = sqlite3.connect(os.path.join(tmp, ".norvo", "atlas.sqlite"))
        files = {r[0] for r in db.execute("SELECT DISTINCT file_path FROM artifacts")} | {
            r[0] for r in db.execute("SELECT DISTINCT source_file FROM imports")}
        ours = {(s, t) for s, t in db.execute("SELECT source_file, target_file FROM imports")
                if os.path.isfile(os.path.join(tmp, t)) and s != t}
        arts = {(f, line, name) for f, line, name in db.execute(
            "SELECT file_path, line_start, symbol_name FROM artifacts WHERE kind != 'constant'")}

        # Independent graph first, to choose the queries.
        probe = run_grimp(args.grimp_python, tmp, package, [])
        to_file = module_files(tmp, probe["modules"])
        theirs = {(to_file[a], to_file[b]) for a, b in probe["edges"]
                  if a in to_file and b in to_file and a != b}
        importers = {}
        for a, b in theirs:
            importers.setdefault(b, set()).add(a)
        top = sorted(importers, key=lambda f: (-len(importers[f]), f))[:10]
        by_file = {f: m for m, f in to_file.items()}
        grimp = run_grimp(args.grimp_python, tmp, package, [by_file[f] for f in top])

        # The first query loads the import graph once per index version, as
        # grimp builds its graph before its queries: timed apart.
        t0 = time.perf_counter()
        atlas.analyze_file_impact(top[0])
        graph_load_seconds = time.perf_counter() - t0
        impact = []
        for f in top:
            rounds = 20
            t0 = time.perf_counter()
            for _ in range(rounds):
                report = atlas.analyze_file_impact(f)
            ours_s = (time.perf_counter() - t0) / rounds
            m = by_file[f]
            theirs_up = grimp["upstream_seconds"].get(m)
            theirs_down = grimp["downstream_seconds"].get(m)
            impact.append({"file": f, "direct_importers": report["direct_importers"],
                           "independent": len(importers[f]),
                           "all_importers": report["direct_importers"] + report["transitive_importers"],
                           "independent_all": grimp["downstream_counts"].get(m),
                           "seconds": ours_s, "grimp_downstream_seconds": theirs_down,
                           "grimp_upstream_seconds": theirs_up,
                           # Impact answers "who imports this, directly or not": the
                           # same set as grimp's downstream query. The upstream
                           # query answers the other direction and is listed as well.
                           "ratio_to_downstream": ours_s / theirs_down if theirs_down else None,
                           "ratio_to_upstream": ours_s / theirs_up if theirs_up else None})

        expected_defs = ast_definitions(tmp)
        our_cycles = {frozenset(c) for c in atlas.detect_cycles() if len(c) > 1}
        their_cycles = set(strong_components(to_file.values(), theirs))

    tp = len(ours & theirs)
    result = {
        "package": package,
        "files": len(files),
        "scan_seconds": round(scan_seconds, 3),
        "edges": {"ours": len(ours), "grimp": len(theirs), "common": tp,
                  "recall": tp / len(theirs) if theirs else 1.0, "precision": tp / len(ours) if ours else 1.0,
                  "missing_examples": sorted(theirs - ours)[:10], "extra_examples": sorted(ours - theirs)[:10]},
        "definitions": {"ast": len(expected_defs), "found": len(expected_defs & arts),
                        "recall": len(expected_defs & arts) / len(expected_defs) if expected_defs else 1.0,
                        "missing_examples": sorted(expected_defs - arts)[:10]},
        "impact_graph_load_seconds": round(graph_load_seconds, 4),
        "impact": impact,
        "impact_counts_equal": all(i["direct_importers"] == i["independent"] for i in impact),
        "impact_all_counts_equal": all(i["all_importers"] == i["independent_all"] for i in impact),
        "impact_total_ratio_to_downstream": (sum(i["seconds"] for i in impact) /
                                             sum(i["grimp_downstream_seconds"] for i in impact)),
        "impact_max_ratio_to_downstream": max(i["ratio_to_downstream"] for i in impact),
        "impact_total_ratio_to_upstream": (sum(i["seconds"] for i in impact) /
                                           sum(i["grimp_upstream_seconds"] for i in impact)),
        "cycles": {"ours": len(our_cycles), "grimp": len(their_cycles), "same": our_cycles == their_cycles,
                   "sizes": sorted(len(c) for c in their_cycles)},
    }
    json.dump(result, sys.stdout, indent=1)
    print()


if __name__ == "__main__":
    main()
