"""Time of the FastAPI analyses on the two shared corpora (../shared/corpora), against
the floor of a plain Python loop that reads the same files and calls ast.parse on each.
For each corpus: the scan (which builds the application model), router topology,
scaling analysis and the truth capsules of every endpoint, each as a median over
rounds, and its ratio to the floor.

    python3 bench/fastapi_corpora.py [--rounds N] [--corpora DIR]

Measured 2026-12-14 (2 cores, load average about 1.2), 5 rounds, ratios to the floor:
  fastapi-fullstack (23 endpoints): scan 2.42x, topology 1.25x, scaling 1.34x, capsules 2.56x
  fastapi-realworld (19 endpoints): scan 2.49x, topology 1.33x, scaling 1.39x, capsules 2.54x
Measured 2026-12-13 (2 cores, load average about 1.3), 5 rounds, ratios to the floor:
  fastapi-fullstack (23 endpoints): scan 2.38x, topology 1.28x, scaling 1.38x, capsules 2.57x
  fastapi-realworld (19 endpoints): scan 2.53x, topology 1.35x, scaling 1.40x, capsules 2.46x
  (scan 2.74x and 2.72x earlier the same day, before the call resolver was built
  while rows are stored)
"""
import argparse
import ast
import json
import shutil
import sqlite3
import statistics
import tempfile
import time
from pathlib import Path

from norvo import norvo_native as nn


def floor_seconds(root):
    t = time.perf_counter()
    for path in root.rglob("*.py"):
        try:
            ast.parse(path.read_text(encoding="utf-8"))
        except (SyntaxError, UnicodeDecodeError, ValueError):
            pass
    return time.perf_counter() - t


def timed(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def endpoints(root):
    db = sqlite3.connect(root / ".norvo" / "atlas.sqlite")
    names = [r[0] for r in db.execute("SELECT qualified_name FROM artifacts WHERE kind = 'endpoint'")]
    db.close()
    return names


def one_round(source, work):
    root = work / source.name
    if root.exists():
        shutil.rmtree(root)
    shutil.copytree(source, root)
    atlas = nn.Atlas(str(root))
    out = {"floor": floor_seconds(root), "scan": timed(atlas.scan)}
    out["topology"] = timed(atlas.analyze_fastapi_router_topology)
    out["scaling"] = timed(atlas.analyze_fastapi_scaling)
    names = endpoints(root)
    out["capsules"] = timed(lambda: [atlas.fastapi_truth_capsule(handler_qualified_name=n) for n in names])
    out["endpoints"] = len(names)
    return out


def main():
    here = Path(__file__).resolve().parent
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--corpora", default=str(here.parents[1] / "shared" / "corpora"))
    args = parser.parse_args()
    corpora = Path(args.corpora)
    if not corpora.is_dir():
        corpora = Path("/work/shared/corpora")
    report = {}
    with tempfile.TemporaryDirectory() as tmp:
        for source in sorted(p for p in corpora.iterdir() if p.is_dir()):
            rounds = [one_round(source, Path(tmp)) for _ in range(args.rounds)]
            med = {k: statistics.median(r[k] for r in rounds) for k in rounds[0]}
            med["ratios_to_floor"] = {k: round(med[k] / med["floor"], 2)
                                      for k in ("scan", "topology", "scaling", "capsules")}
            report[source.name] = med
    print(json.dumps(report, indent=2))


if __name__ == "__main__":
    main()
