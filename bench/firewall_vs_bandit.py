"""File import analysis against bandit's import checks, and policy loading on
hostile policy files.

1. Every .py file of a package (default: django as unpacked from PyPI) is
   analysed with Firewall.analyze_file under the production defaults (the
   host parser reads the located import statements), and bandit runs its
   import tests B401-B415 over the same copy in the same run. Both are timed
   in CPU seconds (the firewall in this process, bandit as a child), so the
   other load on the machine counts less. The blocked modules both report are
   compared as a sanity check that the two look at the same imports.
2. Policy loading: a 3 MB policy of 30 allowed names of 100 kB (refused by the
   name bound), and policies of 1,000 to 16,000 ordinary names, each loaded in
   a fresh child process: time and peak memory, so growth beyond linear shows.

    PYTHONPATH=$(scripts/dev-build NAME) python bench/firewall_vs_bandit.py \
        [--package DIR] [--bandit /work/benchenv/firewall/bin/bandit]

Targets: the firewall at least 50x bandit's CPU time; policy loading linear
(time per name about constant as the file grows) and the hostile file loaded
in well under a second.
"""
from __future__ import annotations

import argparse
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

BANDIT_TESTS = "B401,B402,B403,B404,B405,B406,B407,B408,B409,B410,B411,B412,B413,B415"


def python_files(root: str) -> list[str]:
    out = []
    for current, dirs, files in os.walk(root):
        dirs.sort()
        out += [os.path.join(current, f) for f in sorted(files) if f.endswith(".py")]
    return out


def firewall_run(nn, root: str, files: list[str], repeats: int) -> tuple[float, list[dict]]:
    fw = nn.Firewall(root)
    best, reports = float("inf"), []
    for _ in range(repeats):
        t0 = time.process_time()
        reports = [fw.analyze_file(f) for f in files]
        best = min(best, time.process_time() - t0)
    return best, reports


def bandit_run(bandit: str, root: str) -> tuple[float, float, dict]:
    out = os.path.join(tempfile.mkdtemp(), "bandit.json")
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.perf_counter()
    subprocess.run([bandit, "-q", "-r", root, "-t", BANDIT_TESTS, "-f", "json", "-o", out],
                   capture_output=True, check=False)
    wall = time.perf_counter() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    with open(out) as f:
        return cpu, wall, json.load(f)


def blocked_modules(reports: list[dict]) -> set[tuple[str, int, str]]:
    return {(r["file_path"], v["line"], v["import"].split(".")[0]) for r in reports for v in r["violations"]
            if v["status"] == "blocked"}


def bandit_modules(doc: dict) -> set[tuple[str, int, str]]:
    out = set()
    for r in doc.get("results", []):
        text = r.get("code", "")
        for mod in ("pickle", "xml", "subprocess", "telnetlib", "ftplib", "marshal", "shelve", "dill"):
            if mod in text:
                out.add((r["filename"], r["line_number"], mod))
    return out


POLICY_CHILD = """
import resource, sys, time
from norvo import norvo_native as nn
t0 = time.perf_counter()
fw = nn.Firewall(sys.argv[1])
t = time.perf_counter() - t0
print(t, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, fw.policy_source)
"""


def load_policy(root: str) -> tuple[float, int, str]:
    proc = subprocess.run([sys.executable, "-c", POLICY_CHILD, root], capture_output=True, text=True, timeout=600)
    t, rss, source = proc.stdout.split()
    return float(t), int(rss), source


def policy_bench(tmp: str) -> None:
    base = os.path.join(tmp, "empty")
    os.makedirs(base)
    t_base, rss_base, _ = load_policy(base)
    print(f"  no policy file: {t_base * 1000:.1f} ms, peak RSS {rss_base / 1024:.0f} MB")
    hostile = os.path.join(tmp, "hostile")
    os.makedirs(os.path.join(hostile, ".norvo"))
    names = "".join(f"  - {chr(97 + i % 26) * 100_000}{i}\n" for i in range(30))
    with open(os.path.join(hostile, ".norvo", "firewall.yaml"), "w") as f:
        f.write("allowed_packages:\n" + names)
    size = os.path.getsize(os.path.join(hostile, ".norvo", "firewall.yaml"))
    t, rss, source = load_policy(hostile)
    print(f"  hostile {size / 1e6:.1f} MB (30 names of 100 kB): {t * 1000:.1f} ms, "
          f"peak RSS {rss / 1024:.0f} MB (+{(rss - rss_base) / 1024:.0f} MB), policy {source}")
    for n in (1000, 4000, 16000):
        root = os.path.join(tmp, f"n{n}")
        os.makedirs(os.path.join(root, ".norvo"))
        with open(os.path.join(root, ".norvo", "firewall.yaml"), "w") as f:
            f.write("allowed_packages:\n" + "".join(f"  - pkg{i:06d}-{'x' * (i % 40)}\n" for i in range(n)))
        size = os.path.getsize(os.path.join(root, ".norvo", "firewall.yaml"))
        t, rss, source = load_policy(root)
        print(f"  {n:6d} names ({size / 1e3:.0f} kB): {(t - t_base) * 1e6 / n:.1f} us per name beyond the base, "
              f"peak RSS +{(rss - rss_base) / 1024:.1f} MB, policy {source}")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--package", default="/work/data/django-wheel/django")
    ap.add_argument("--bandit", default=os.environ.get("BANDIT", "/work/benchenv/firewall/bin/bandit"))
    ap.add_argument("--repeats", type=int, default=3)
    args = ap.parse_args()
    from norvo import norvo_native as nn

    tmp = tempfile.mkdtemp(prefix="fw-bench-")
    try:
        root = os.path.join(tmp, "pkg")
        shutil.copytree(args.package, os.path.join(root, os.path.basename(args.package.rstrip("/"))))
        files = python_files(root)
        size = sum(os.path.getsize(f) for f in files)
        fw_cpu, reports = firewall_run(nn, root, files, args.repeats)
        readers = {r["reader"] for r in reports}
        print(f"{len(files)} files, {size / 1e6:.1f} MB; readers used: {sorted(readers)}")
        print(f"firewall analyze_file, all files: {fw_cpu:.3f} s CPU (best of {args.repeats})")
        if not shutil.which(args.bandit) and not os.path.exists(args.bandit):
            print(f"bandit not found at {args.bandit}: no comparison")
        else:
            b_cpu, b_wall, doc = bandit_run(args.bandit, root)
            print(f"bandit -t {BANDIT_TESTS}: {b_cpu:.3f} s CPU ({b_wall:.2f} s wall)")
            ratio = b_cpu / fw_cpu if fw_cpu else float("inf")
            print(f"ratio: {ratio:.1f}x  (target >= 50x: {'met' if ratio >= 50 else 'NOT met'})")
            ours, theirs = blocked_modules(reports), bandit_modules(doc)
            common = {(os.path.realpath(f), l, m) for f, l, m in ours} & {(os.path.realpath(f), l, m)
                                                                           for f, l, m in theirs}
            print(f"risky imports: firewall {len(ours)} blocked, bandit {len(theirs)} flagged, {len(common)} "
                  f"at the same file, line and module")
        typos = [(r["file_path"], v["import"]) for r in reports for v in r["violations"] if v["status"] == "typosquat"]
        print(f"typosquat findings: {len(typos)} {typos[:5]}")
        print("policy loading (fresh process each):")
        policy_bench(tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
