"""Import classification throughput: native Firewall.check_imports against a
straightforward pure-Python implementation of the same rules.

Both classify the same 100,000 import paths drawn from a realistic mix
(standard library, allowed packages and their submodules, blocked modules,
misspellings, unknown and internal modules) under the production defaults.
The pure-Python results are checked equal to the native ones before timing,
so the two really do the same work.

    PYTHONPATH=$(scripts/dev-build NAME) python bench/firewall_throughput.py [--count N]

Target: native >= 20x the pure-Python rate.
"""
from __future__ import annotations

import argparse
import os
import re
import unicodedata
import random
import sys
import tempfile
import time

# ---- the built-in tables (the policy's prefix flags and typo groups, and the
# standard-library list, are not exposed by the Python API) -----------------

PREFIX_PATTERNS = {
    "pickle", "marshal", "shelve", "dill", "os.spawn", "os.exec", "commands", "telnetlib", "ftplib",
    "smtplib", "xml.etree", "xml.dom", "xml.sax", "cgi", "crypt",
}

KNOWN_TYPOS = [
    ("requests", ["reqeusts", "requsts", "reqests", "request", "reequests"]),
    ("numpy", ["numby", "numppy", "nunpy"]),
    ("pandas", ["pandes", "pandsa", "panda"]),
    ("django", ["djano", "djanjo", "djnago"]),
    ("flask", ["flaask", "flaks", "falsk"]),
    ("tensorflow", ["tenserflow", "tesnorflow", "tensorflwo"]),
    ("cryptography", ["cyptography", "crytography", "cryptograpy"]),
    ("pydantic", ["pydanctic", "pydnatic", "pydantc"]),
]

INTERNAL_PREFIXES = ["app.", "src.", "lib."]

STDLIB = """
__future__ _abc _aix_support _ast _asyncio _bisect _blake2 _bz2 _codecs _codecs_cn _codecs_hk
_codecs_iso2022 _codecs_jp _codecs_kr _codecs_tw _collections _collections_abc _compat_pickle
_compression _contextvars _crypt _csv _ctypes _curses _curses_panel _datetime _dbm _decimal
_elementtree _frozen_importlib _frozen_importlib_external _functools _gdbm _hashlib _heapq _imp _io
_json _locale _lsprof _lzma _markupbase _md5 _msi _multibytecodec _multiprocessing _opcode _operator
_osx_support _overlapped _pickle _posixshmem _posixsubprocess _py_abc _pydatetime _pydecimal _pyio
_pylong _queue _random _scproxy _sha1 _sha2 _sha3 _signal _sitebuiltins _socket _sqlite3 _sre _ssl
_stat _statistics _string _strptime _struct _symtable _thread _threading_local _tkinter _tokenize
_tracemalloc _typing _uuid _warnings _weakref _weakrefset _winapi _zoneinfo abc aifc antigravity
argparse array ast asyncio atexit audioop base64 bdb binascii bisect builtins bz2 cProfile calendar
cgi cgitb chunk cmath cmd code codecs codeop collections colorsys compileall concurrent configparser
contextlib contextvars copy copyreg crypt csv ctypes curses dataclasses datetime dbm decimal difflib
dis doctest email encodings ensurepip enum errno faulthandler fcntl filecmp fileinput fnmatch
fractions ftplib functools gc genericpath getopt getpass gettext glob graphlib grp gzip hashlib heapq
hmac html http idlelib imaplib imghdr importlib inspect io ipaddress itertools json keyword lib2to3
linecache locale logging lzma mailbox mailcap marshal math mimetypes mmap modulefinder msilib msvcrt
multiprocessing netrc nis nntplib nt ntpath nturl2path numbers opcode operator optparse os
ossaudiodev pathlib pdb pickle pickletools pipes pkgutil platform plistlib poplib posix posixpath
pprint profile pstats pty pwd py_compile pyclbr pydoc pydoc_data pyexpat queue quopri random re
readline reprlib resource rlcompleter runpy sched secrets select selectors shelve shlex shutil signal
site smtplib sndhdr socket socketserver spwd sqlite3 sre_compile sre_constants sre_parse ssl stat
statistics string stringprep struct subprocess sunau symtable sys sysconfig syslog tabnanny tarfile
telnetlib tempfile termios textwrap this threading time timeit tkinter token tokenize tomllib trace
traceback tracemalloc tty turtle turtledemo types typing unicodedata unittest urllib uu uuid venv
warnings wave weakref webbrowser winreg winsound wsgiref xdrlib xml xmlrpc zipapp zipfile zipimport
zlib zoneinfo
""".split()


def normalize(entry: str) -> str:
    t = entry.strip()
    for i, ch in enumerate(t):
        if ch in " !<=>[~":
            return t[:i] if i > 0 else t
    return t


def levenshtein(a: str, b: str) -> int:
    if len(a) < len(b):
        a, b = b, a
    prev = list(range(len(b) + 1))
    for i, ca in enumerate(a, 1):
        cur = [i]
        for j, cb in enumerate(b, 1):
            cur.append(min(prev[j - 1] + (ca != cb), prev[j] + 1, cur[j - 1] + 1))
        prev = cur
    return prev[-1]


# Import names of distributions whose import name differs (as the module's
# built-in table has them); used for allowed entries and for popular names.
DIST_IMPORTS = [
    ("python-dateutil", "dateutil"), ("pyyaml", "yaml"), ("pyjwt", "jwt"), ("scikit-learn", "sklearn"),
    ("scikit-image", "skimage"), ("python-jose", "jose"), ("python-dotenv", "dotenv"),
    ("factory-boy", "factory"), ("attrs", "attr"), ("argon2-cffi", "argon2"), ("beautifulsoup4", "bs4"),
    ("pillow", "PIL"), ("opentelemetry-api", "opentelemetry"), ("opentelemetry-sdk", "opentelemetry"),
    ("psycopg2-binary", "psycopg2"), ("psycopg-binary", "psycopg"), ("python-multipart", "multipart"),
    ("python-multipart", "python_multipart"), ("pyopenssl", "OpenSSL"), ("opencv-python", "cv2"),
    ("opencv-python-headless", "cv2"), ("pycryptodome", "Crypto"), ("pycryptodomex", "Cryptodome"),
    ("dnspython", "dns"), ("python-magic", "magic"), ("setuptools", "pkg_resources"),
    ("protobuf", "google"), ("google-api-python-client", "googleapiclient"), ("pyserial", "serial"),
    ("pyusb", "usb"), ("mysqlclient", "MySQLdb"), ("mysql-connector-python", "mysql"),
    ("msgpack-python", "msgpack"), ("pymupdf", "fitz"), ("python-docx", "docx"), ("python-pptx", "pptx"),
    ("typing-extensions", "typing_extensions"), ("pywin32", "win32api"), ("ruamel-yaml", "ruamel"),
    ("grpcio", "grpc"), ("websocket-client", "websocket"), ("python-slugify", "slugify"),
    ("djangorestframework", "rest_framework"), ("pygithub", "github"), ("gitpython", "git"),
    ("email-validator", "email_validator"), ("python-json-logger", "pythonjsonlogger"),
    ("pyparsing", "pyparsing"), ("faiss-cpu", "faiss"), ("tensorflow-cpu", "tensorflow"),
]

POPULAR_26 = ["requests", "numpy", "pandas", "django", "flask", "fastapi", "tensorflow", "pytorch", "scikit-learn",
              "matplotlib", "pillow", "boto3", "selenium", "beautifulsoup4", "sqlalchemy", "celery", "redis",
              "pymongo", "psycopg2", "cryptography", "pyyaml", "pydantic", "httpx", "aiohttp", "starlette", "uvicorn"]


def normalize_distribution(name: str) -> str:
    return re.sub(r"[-_.]+", "-", name).lower()


def popular_names() -> set:
    import norvo
    path = os.path.join(os.path.dirname(norvo.__file__), "data", "popular_distributions.txt")
    with open(path, encoding="utf-8") as f:
        names = {line.strip() for line in f if line.strip() and not line.startswith("#")}
    names.update(POPULAR_26)
    names.update(normalize_distribution(i) for _, i in DIST_IMPORTS)
    return names


def adjacent_swap(a: str, b: str) -> bool:
    if len(a) != len(b) or len(a) < 2:
        return False
    i = 0
    while i < len(a) and a[i] == b[i]:
        i += 1
    return (i + 1 < len(a) and a[i] == b[i + 1] and a[i + 1] == b[i] and a[i] != a[i + 1]
            and a[i + 2:] == b[i + 2:])


class PurePythonFirewall:
    """The classification rules, written plainly: a dict trie of blocked
    patterns, sets, and a list of typo candidates."""

    def __init__(self, allowed, blocked, known_typos, internal_prefixes, max_edit_distance=2, typo_enabled=True,
                 internal=()):
        # blocked: (pattern, reason, is_prefix) in policy order
        self.trie = {}
        for pattern, reason, prefix in blocked:
            node = self.trie
            for ch in pattern:
                node = node.setdefault(ch, {})
            node[None] = (pattern, reason, prefix)
        self.stdlib = set(STDLIB) | set(sys.stdlib_module_names)
        self.internal = set(internal)
        self.allowed, self.dotted = set(), []
        for entry in allowed:
            name = normalize(entry)
            if "." in name and not name.startswith("."):
                self.dotted.append(name)
                continue
            self.allowed.add(name)
            self.allowed.update(i for d, i in DIST_IMPORTS if d == normalize_distribution(name))
            if "-" in name:
                self.allowed.add(name.replace("-", "_"))
        self.popular = popular_names()
        self.typo_map = {}
        self.names = []
        for name in sorted((n for n in self.allowed if n not in self.stdlib), key=lambda s: s.encode()):
            self._add(name)
        for actual, typos in known_typos:
            for typo in typos:
                if typo:
                    self.typo_map[typo] = actual
                    self._add(typo)
        self.internal_prefixes = list(internal_prefixes)
        self.k = max_edit_distance
        self.typo_enabled = typo_enabled

    def _add(self, name):
        if name and name not in self.names:
            self.names.append(name)

    def _blocked(self, path):
        node, last_prefix = self.trie, None
        for ch in path:
            here = node.get(None)
            if here and here[2]:
                last_prefix = here
            if ch not in node:
                return last_prefix
            node = node[ch]
        return node.get(None) or last_prefix

    def _typo(self, top):
        if top in self.typo_map:
            return self.typo_map[top], 0
        if normalize_distribution(top) in self.popular:
            return None
        k = min(self.k, 2)
        best = None
        for name in self.names:
            if abs(len(name) - len(top)) > k:
                continue
            limit = min(0 if len(name) <= 3 else 1 if len(name) <= 7 else 2, k)
            d = min(levenshtein(name, top), k + 1)
            if (d <= limit or (limit >= 1 and adjacent_swap(name, top))) and d > 0:
                if best is None or d < best[1]:
                    best = (name, d)
        if best is None:
            return None
        return self.typo_map.get(best[0], best[0]), best[1]

    def classify(self, raw):
        """(status, short reason, long reason, suggestion)"""
        path = unicodedata.normalize("NFKC", raw) if not raw.isascii() and "\0" not in raw else raw
        ok = ("allowed", "Import is allowed", "Import is allowed", "")
        if path.startswith("."):
            return ok
        top = path.split(".", 1)[0]
        stdlib = top in self.stdlib
        own = bool(top) and (top in self.internal or top == "__main__")
        if own and not stdlib:
            return ok
        hit = self._blocked(path)
        if hit:
            text = f"Package '{raw}' blocked by pattern '{hit[0]}': {hit[1]}"
            return "blocked", text, text, ""
        if stdlib or own or top in self.allowed:
            return ok
        if any(path.startswith(e) and (len(path) == len(e) or path[len(e)] == ".") for e in self.dotted):
            return ok
        if any(path.startswith(p) for p in self.internal_prefixes):
            return "unknown", "Unknown package", "Unknown package - not in allowed list", ""
        if self.typo_enabled and top:
            found = self._typo(top)
            if found:
                intended, d = found
                return (
                    "typosquat",
                    f"Possible typosquat of '{intended}'",
                    f"Possible typosquat of '{intended}' (distance: {d})",
                    intended,
                )
        return "unknown", "Unknown package", "Unknown package - not in allowed list", ""

    def check_imports(self, imports):
        out = []
        for path in imports:
            status, reason, _, _ = self.classify(path)
            out.append({"import": path, "allowed": status == "allowed", "status": status, "reason": reason})
        return out


def defaults_model(fw) -> PurePythonFirewall:
    """The pure-Python firewall for the production defaults of `fw`."""
    blocked = [(b["pattern"], b["reason"], b["pattern"] in PREFIX_PATTERNS) for b in fw.get_blocked_patterns()]
    return PurePythonFirewall(fw.get_allowed_packages(), blocked, KNOWN_TYPOS, INTERNAL_PREFIXES)


# ---- the workload ------------------------------------------------------------

MIX = [
    # (weight, pool)
    (35, ["os", "sys", "json", "typing", "collections", "re", "logging", "pathlib", "datetime", "functools",
          "itertools", "asyncio", "dataclasses", "subprocess", "unittest", "xml", "enum", "abc", "time"]),
    (30, ["requests", "requests.adapters", "fastapi", "fastapi.routing", "pydantic", "pydantic.fields",
          "sqlalchemy.orm", "sqlalchemy", "numpy", "numpy.linalg", "pandas", "httpx", "redis", "celery.app",
          "pytest", "click", "rich.console", "uvicorn", "json.decoder", "collections.abc", "typing.io"]),
    (10, ["pickle", "os.system", "subprocess.Popen", "xml.etree.ElementTree", "marshal", "os.popen",
          "cryptography.fernet", "telnetlib", "pickletools", "os.execv"]),
    (10, ["reqeusts", "numpi", "flsk", "djnago", "pandsa", "fastap", "pydantc", "requestz", "sqlalchemi",
          "reqests.auth", "numby", "flaask"]),
    (15, ["torch", "boto3", "tensorflow", "myproject.utils", "app.models", "src.services.billing",
          "subprocess.run", "os.path", "yaml_loader", "google.cloud.storage", "lxml.etree", "internal_tools"]),
]


def workload(count: int, seed: int = 20240611) -> list[str]:
    rng = random.Random(seed)
    weights = [w for w, _ in MIX]
    pools = [p for _, p in MIX]
    return [rng.choice(rng.choices(pools, weights)[0]) for _ in range(count)]


def best_rate(fn, items, repeats):
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn(items)
        best = min(best, time.perf_counter() - t0)
    return len(items) / best


def main() -> int:
    from norvo.norvo_native import Firewall

    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--count", type=int, default=100_000)
    ap.add_argument("--repeats", type=int, default=3)
    args = ap.parse_args()

    with tempfile.TemporaryDirectory() as root:  # no policy file: production defaults
        fw = Firewall(root)
        model = defaults_model(fw)
        paths = workload(args.count)

        native_out = fw.check_imports(paths)
        python_out = model.check_imports(paths)
        if native_out != python_out:
            bad = next(i for i, (a, b) in enumerate(zip(native_out, python_out)) if a != b)
            print(f"results differ at {paths[bad]!r}: native {native_out[bad]} python {python_out[bad]}")
            return 1

        native_rate = best_rate(fw.check_imports, paths, args.repeats)
        python_rate = best_rate(model.check_imports, paths, 1 if args.count > 20_000 else args.repeats)

    statuses = {}
    for r in native_out:
        statuses[r["status"]] = statuses.get(r["status"], 0) + 1
    print(f"paths: {args.count}  mix: " + ", ".join(f"{k} {v}" for k, v in sorted(statuses.items())))
    print(f"native check_imports: {native_rate:12,.0f} paths/s")
    print(f"pure Python:          {python_rate:12,.0f} paths/s")
    ratio = native_rate / python_rate
    print(f"ratio: {ratio:.1f}x (target >= 20x) {'OK' if ratio >= 20 else 'BELOW TARGET'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
