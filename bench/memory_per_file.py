"""Peak memory of scanning one large generated Python file (a project whose
config.toml raises max_file_size to its 4 MiB ceiling) against the host parser alone on the same
file: ast.parse of its bytes. Each runs in its own child process; prints the
peak RSS of each, the source size, and the ratio scan / ast.parse.

    python3 bench/memory_per_file.py [--mb 4]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

SCAN = """
import json, resource, sys
from norvo import norvo_native as nn
r = nn.Atlas(sys.argv[1]).scan()
print(json.dumps({"scanned": r["files_scanned"], "failed": r["files_failed"], "rss_kb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}))
"""

FLOOR = """
import ast, json, resource, sys
with open(sys.argv[1], "rb") as f:
    tree = ast.parse(f.read())
print(json.dumps({"rss_kb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}))
"""


def source(size: int) -> str:
    """Functions, classes, FastAPI endpoints and constants in turn, about `size` bytes."""
    out = ["from fastapi import APIRouter, Depends\nrouter = APIRouter(prefix='/r')\n\n"]
    total, i = 0, 0
    while total < size:
        s = [f"def func_{i}(a, b=1, *args, c: int = 2, **kw):\n    x = a + b * c - len(args)\n"
             f"    if x > {i}:\n        return helper(x, [a, b, c], {{'k': x}})\n    return x\n\n",
             f"class C{i}(Base):\n    attr: int = {i}\n    def m(self, y):\n        return self.attr + y\n\n",
             f"@router.get('/p{i}')\nasync def ep_{i}(q: str, d=Depends(func_{i - 2})):\n    return {{'q': q}}\n\n",
             f"VALUE_{i} = ('string {i}', {i}.5, None, True, lambda z: z * {i})\n\n"][i % 4]
        out.append(s)
        total += len(s)
        i += 1
    return "".join(out)


def child(code: str, arg: str) -> dict:
    return json.loads(subprocess.check_output([sys.executable, "-c", code, arg]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mb", type=float, default=4)  # MB; a larger file is skipped
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as root:
        path = os.path.join(root, "big.py")
        with open(path, "w") as f:
            f.write(source(int(args.mb * 1_000_000)))
        os.mkdir(os.path.join(root, ".norvo"))
        with open(os.path.join(root, ".norvo", "config.toml"), "w") as f:
            f.write(f"[atlas]\nmax_file_size = {os.path.getsize(path) + 1}\n")
        size_mb = os.path.getsize(path) / 1e6
        floor = child(FLOOR, path)
        scan = child(SCAN, root)
        assert (scan["scanned"], scan["failed"]) == (1, 0), scan
    print(f"source {size_mb:.1f} MB; ast.parse peak {floor['rss_kb'] / 1024:.0f} MB; "
          f"scan peak {scan['rss_kb'] / 1024:.0f} MB; scan / ast.parse {scan['rss_kb'] / floor['rss_kb']:.2f}")


if __name__ == "__main__":
    main()
