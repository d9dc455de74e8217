"""Declared dependencies: reading the distribution names a project declares,
and checking them against the firewall policy and the most downloaded PyPI
distributions (typosquats bite at install time, before any import runs).

Sources: ``requirements*.txt`` (with ``-r`` includes), ``pyproject.toml``
(``[project]`` dependencies and optional groups, ``[dependency-groups]``,
Poetry) and ``setup.cfg``. A file that cannot be read or is not understood
is reported as not checked, never as passed.
"""
from __future__ import annotations

import configparser
import os
import re
import unicodedata
from dataclasses import dataclass, field
from functools import lru_cache
from typing import Any, Iterable, Iterator

try:  # Python 3.11+
    import tomllib
except ImportError:  # pragma: no cover - the package needs 3.11
    tomllib = None  # type: ignore[assignment]

_NAME = re.compile(r"[A-Za-z0-9](?:[A-Za-z0-9._-]*[A-Za-z0-9])?")
# Non-ASCII letters a name may carry to pass for an ASCII one.
_HOMOGLYPHS = str.maketrans({
    "а": "a", "е": "e", "о": "o", "р": "p", "с": "c", "у": "y", "х": "x", "і": "i", "ј": "j", "ѕ": "s",
    "ԁ": "d", "ɡ": "g", "һ": "h", "ӏ": "l", "ո": "n", "ᴠ": "v", "ԝ": "w", "ʏ": "y", "α": "a", "ο": "o",
    "ν": "v", "ι": "i", "κ": "k", "τ": "t", "ρ": "p",
})
# ASCII look-alikes, compared after the homoglyph map.
_LOOKALIKE = [("rn", "m"), ("vv", "w"), ("0", "o"), ("1", "l"), ("5", "s")]
_MAX_INCLUDE_DEPTH = 16
_MAX_FILE_BYTES = 4 << 20
_MAX_LINES = 100_000


def normalize(name: str) -> str:
    """Installers compare names this way: lower case, runs of -_. as one -."""
    return re.sub(r"[-_.]+", "-", name).lower()


@dataclass
class Declared:
    """One declared distribution."""
    name: str       # as written
    file: str
    line: int
    column: int
    source: str     # "requirements", "pyproject", "setup.cfg"


@dataclass
class NotChecked:
    """A file, or a line of one, that was not checked."""
    file: str
    line: int
    reason: str


@dataclass
class Declarations:
    items: list[Declared] = field(default_factory=list)
    not_checked: list[NotChecked] = field(default_factory=list)
    files: list[str] = field(default_factory=list)


# ---- popular distributions --------------------------------------------------------


@lru_cache(maxsize=1)
def popular_distributions() -> tuple[str, ...]:
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "popular_distributions.txt")
    with open(path, encoding="utf-8") as f:
        return tuple(line.strip() for line in f if line.strip() and not line.startswith("#"))


def _deletes(word: str, depth: int) -> set[str]:
    out, frontier = {word}, {word}
    for _ in range(depth):
        frontier = {w[:i] + w[i + 1:] for w in frontier for i in range(len(w))}
        out |= frontier
    return out


def _limit(length: int) -> int:
    # Short names are one or two edits from many unrelated names.
    return 0 if length <= 3 else 1 if length <= 7 else 2


@lru_cache(maxsize=1)
def _index() -> tuple[dict[str, int], dict[str, list[int]], dict[str, int], dict[str, int]]:
    """Rank of each popular name; one-deletion neighbourhoods (a symmetric
    delete search: a query within two edits of a name reaches, by up to two
    deletions, a string one deletion from that name, except for two
    separate substitutions); names without separators; look-alike skeletons."""
    names = popular_distributions()
    rank = {n: i for i, n in enumerate(names)}
    deletes: dict[str, list[int]] = {}
    bare: dict[str, int] = {}
    skeletons: dict[str, int] = {}
    for i, n in enumerate(names):
        for d in _deletes(n, min(1, _limit(len(n)))):
            deletes.setdefault(d, []).append(i)
        bare.setdefault(n.replace("-", ""), i)
        skeletons.setdefault(_skeleton(n), i)
    return rank, deletes, bare, skeletons


def _skeleton(name: str) -> str:
    s = unicodedata.normalize("NFKC", name).lower().translate(_HOMOGLYPHS)
    for a, b in _LOOKALIKE:
        s = s.replace(a, b)
    return s.replace("-", "")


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


def _swapped(a: str, b: str) -> bool:
    if len(a) != len(b):
        return False
    diff = [i for i in range(len(a)) if a[i] != b[i]]
    return len(diff) == 2 and diff[1] == diff[0] + 1 and a[diff[0]] == b[diff[1]] and a[diff[1]] == b[diff[0]]


def typosquat_of(name: str) -> tuple[str, str] | None:
    """(intended popular distribution, how it was found) when `name` looks
    like a misspelling of a popular distribution; None for a name that is
    itself popular or resembles none."""
    if not name:
        return None
    norm = normalize(unicodedata.normalize("NFKC", name))
    rank, deletes, bare, skeletons = _index()
    if norm in rank:
        return None
    names = popular_distributions()
    if not norm.isascii() or any(ch in norm for ch in "01"):
        hit = skeletons.get(_skeleton(norm))
        if hit is not None:
            return names[hit], "look-alike characters"
    hit = bare.get(norm.replace("-", ""))
    if hit is not None:
        return names[hit], "separators added or removed"
    for prefix in ("python-", "py-", "python", "py"):
        if norm.startswith(prefix) and norm[len(prefix):] in rank and len(norm) - len(prefix) >= 4:
            return norm[len(prefix):], f"'{prefix}' prefix"
    for suffix in ("-python", "-py"):
        if norm.endswith(suffix) and norm[: -len(suffix)] in rank and len(norm) - len(suffix) >= 4:
            return norm[: -len(suffix)], f"'{suffix}' suffix"
    for prefix in ("python-", "py"):
        if prefix + norm in rank and len(norm) >= 4:
            return prefix + norm, f"'{prefix}' prefix missing"
    best: tuple[int, int, str] | None = None
    candidates: set[int] = set()
    for d in _deletes(norm, 2 if len(norm) >= 7 else 1):
        candidates.update(deletes.get(d, ()))
    for i in candidates:
        target = names[i]
        limit = _limit(len(target))
        dist = levenshtein(norm, target)
        swapped = limit >= 1 and _swapped(norm, target)
        if 0 < dist <= limit or swapped:
            key = (1 if swapped else dist, i, "swapped letters" if swapped else f"edit distance {dist}")
            if best is None or key[:2] < best[:2]:
                best = key
    if best is None:
        return None
    return names[best[1]], best[2]


# ---- reading declarations -----------------------------------------------------------


def _read(path: str) -> str:
    with open(path, "rb") as f:
        data = f.read(_MAX_FILE_BYTES + 1)
    if len(data) > _MAX_FILE_BYTES:
        raise ValueError(f"larger than {_MAX_FILE_BYTES} bytes")
    return data.decode("utf-8-sig")


def _requirement_name(spec: str) -> str | None:
    """The distribution name of a PEP 508 requirement string."""
    spec = spec.strip()
    m = _NAME.match(spec)
    if not m:
        return None
    rest = spec[m.end():].lstrip()
    if rest and rest[0] not in "[<>=!~;@(,":
        return None
    return m.group(0)


def _logical_lines(text: str) -> Iterator[tuple[int, str]]:
    """Lines with backslash continuations joined and comments removed."""
    buf, start = "", 0
    for number, raw in enumerate(text.splitlines()[:_MAX_LINES], 1):
        line = re.sub(r"(^|\s)#.*$", "", raw)
        if not buf:
            start = number
        if line.endswith("\\"):
            buf += line[:-1] + " "
            continue
        yield start, buf + line
        buf = ""
    if buf:
        yield start, buf


_SKIP_OPTIONS = ("-i", "--index-url", "--extra-index-url", "-f", "--find-links", "--no-index", "--pre",
                 "--prefer-binary", "--only-binary", "--no-binary", "--trusted-host", "--use-feature", "--hash",
                 "--require-hashes", "-c", "--constraint")


def read_requirements(path: str, out: Declarations, seen: set[str] | None = None, depth: int = 0) -> None:
    seen = set() if seen is None else seen
    real = os.path.realpath(path)
    if real in seen:
        return
    seen.add(real)
    try:
        text = _read(path)
    except (OSError, ValueError, UnicodeDecodeError) as exc:
        out.not_checked.append(NotChecked(path, 0, f"cannot read: {getattr(exc, 'strerror', None) or exc}"))
        return
    out.files.append(path)
    for number, line in _logical_lines(text):
        stripped = line.strip()
        if not stripped:
            continue
        m = re.match(r"(-r|--requirement)(?:\s+|=)(\S+)", stripped)
        if m:
            if depth >= _MAX_INCLUDE_DEPTH:
                out.not_checked.append(NotChecked(path, number, "includes nested too deeply"))
            else:
                read_requirements(os.path.join(os.path.dirname(path), m.group(2)), out, seen, depth + 1)
            continue
        m = re.match(r"(-e|--editable)(?:\s+|=)(\S+)", stripped)
        if m:
            egg = re.search(r"[#&]egg=([A-Za-z0-9._-]+)", m.group(2))
            if egg:
                out.items.append(Declared(egg.group(1), path, number, line.find(egg.group(1)) + 1, "requirements"))
            continue
        if stripped.startswith("-"):
            if not stripped.startswith(_SKIP_OPTIONS):
                out.not_checked.append(NotChecked(path, number, f"option not understood: {stripped.split()[0]}"))
            continue
        if re.match(r"([a-z+]+://|\.{0,2}/|file:)", stripped):
            egg = re.search(r"[#&]egg=([A-Za-z0-9._-]+)", stripped)
            if egg:
                out.items.append(Declared(egg.group(1), path, number, line.find(egg.group(1)) + 1, "requirements"))
            else:
                out.not_checked.append(NotChecked(path, number, "a path or URL without a distribution name"))
            continue
        name = _requirement_name(stripped)
        if name is None:
            out.not_checked.append(NotChecked(path, number, f"not a requirement: {stripped[:60]}"))
            continue
        out.items.append(Declared(name, path, number, line.find(name) + 1, "requirements"))


def _locate(text: str, needle: str) -> tuple[int, int]:
    """1-based line and column of the first quoted occurrence (or any)."""
    for candidate in (f'"{needle}', f"'{needle}", needle):
        at = text.find(candidate)
        if at >= 0:
            line = text.count("\n", 0, at) + 1
            col = at - (text.rfind("\n", 0, at) + 1) + 1 + (len(candidate) - len(needle))
            return line, col
    return 0, 0


def _add_specs(specs: Any, where: str, text: str, path: str, source: str, out: Declarations) -> None:
    if not isinstance(specs, list):
        out.not_checked.append(NotChecked(path, 0, f"{where} is not a list"))
        return
    for spec in specs:
        if isinstance(spec, dict) and "include-group" in spec:
            continue  # the group itself is read on its own
        name = _requirement_name(spec) if isinstance(spec, str) else None
        if name is None:
            line, _ = _locate(text, str(spec)) if isinstance(spec, str) else (0, 0)
            out.not_checked.append(NotChecked(path, line, f"{where}: not a requirement: {str(spec)[:60]}"))
            continue
        line, col = _locate(text, spec.strip())
        out.items.append(Declared(name, path, line, col, source))


def read_pyproject(path: str, out: Declarations) -> None:
    try:
        text = _read(path)
        doc = tomllib.loads(text)
    except (OSError, ValueError, UnicodeDecodeError) as exc:  # TOMLDecodeError is a ValueError
        out.not_checked.append(NotChecked(path, 0, f"cannot read: {getattr(exc, 'strerror', None) or exc}"))
        return
    out.files.append(path)
    project = doc.get("project", {})
    if isinstance(project, dict):
        if "dependencies" in project:
            _add_specs(project["dependencies"], "project.dependencies", text, path, "pyproject", out)
        extras = project.get("optional-dependencies", {})
        for group, specs in (extras.items() if isinstance(extras, dict) else ()):
            _add_specs(specs, f"project.optional-dependencies.{group}", text, path, "pyproject", out)
    groups = doc.get("dependency-groups", {})
    for group, specs in (groups.items() if isinstance(groups, dict) else ()):
        _add_specs(specs, f"dependency-groups.{group}", text, path, "pyproject", out)
    poetry = doc.get("tool", {}).get("poetry", {}) if isinstance(doc.get("tool"), dict) else {}
    if isinstance(poetry, dict):
        tables = [poetry.get("dependencies"), poetry.get("dev-dependencies")]
        groups = poetry.get("group", {})
        tables += [g.get("dependencies") for g in groups.values() if isinstance(g, dict)] if isinstance(groups, dict) else []
        for table in tables:
            for name in (table if isinstance(table, dict) else ()):
                if name.lower() == "python":
                    continue
                line, col = _locate(text, name)
                if _NAME.fullmatch(name):
                    out.items.append(Declared(name, path, line, col, "pyproject"))
                else:
                    out.not_checked.append(NotChecked(path, line, f"not a distribution name: {name[:60]}"))


def read_setup_cfg(path: str, out: Declarations) -> None:
    parser = configparser.ConfigParser(interpolation=None)
    try:
        text = _read(path)
        parser.read_string(text, source=path)
    except (OSError, ValueError, UnicodeDecodeError, configparser.Error) as exc:
        out.not_checked.append(NotChecked(path, 0, f"cannot read: {getattr(exc, 'strerror', None) or exc}"))
        return
    out.files.append(path)
    values: list[str] = []
    if parser.has_section("options"):
        for key in ("install_requires", "setup_requires", "tests_require"):
            values.append(parser.get("options", key, fallback=""))
    if parser.has_section("options.extras_require"):
        values.extend(v for _, v in parser.items("options.extras_require"))
    for value in values:
        for spec in value.splitlines():
            spec = spec.split("#", 1)[0].strip()
            if not spec:
                continue
            name = _requirement_name(spec)
            line, col = _locate(text, spec)
            if name is None:
                out.not_checked.append(NotChecked(path, line, f"not a requirement: {spec[:60]}"))
            else:
                out.items.append(Declared(name, path, line, col, "setup.cfg"))


def dependency_files(root: str) -> list[str]:
    """The declaration files of a project: requirements*.txt in the root and
    in a requirements/ folder, pyproject.toml, setup.cfg."""
    found = []
    for folder in (root, os.path.join(root, "requirements")):
        try:
            names = sorted(os.listdir(folder))
        except OSError:
            continue
        found += [os.path.join(folder, n) for n in names
                  if n.endswith(".txt") and (n.startswith("requirements") or folder != root)]
    for name in ("pyproject.toml", "setup.cfg"):
        if os.path.isfile(os.path.join(root, name)):
            found.append(os.path.join(root, name))
    return found


def is_dependency_file(path: str) -> bool:
    base = os.path.basename(path)
    return (base.endswith(".txt") and "requirements" in base) or base in ("pyproject.toml", "setup.cfg")


def read_declarations(paths: Iterable[str]) -> Declarations:
    out = Declarations()
    seen: set[str] = set()
    for path in paths:
        base = os.path.basename(path)
        if base == "pyproject.toml":
            read_pyproject(path, out)
        elif base == "setup.cfg":
            read_setup_cfg(path, out)
        elif base.endswith(".txt"):
            read_requirements(path, out, seen)
        else:
            out.not_checked.append(NotChecked(path, 0, "not a dependency file this tool reads"))
    return out


# ---- checking --------------------------------------------------------------------


def _import_name(name: str) -> str:
    return normalize(name).replace("-", "_")


def check_declared(fw: Any, item: Declared) -> dict[str, Any]:
    """The finding for one declared distribution: status, reason, suggestion."""
    norm = normalize(item.name)
    allowed = {normalize(e.split("[")[0].split("=")[0].split(">")[0].split("<")[0].split("~")[0].split("!")[0].strip())
               for e in fw.get_allowed_packages()}
    verdict = fw.check_import(_import_name(item.name))
    base = {"name": item.name, "file": item.file, "line": item.line, "column": item.column, "source": item.source}
    if verdict["status"] == "blocked":
        return {**base, "status": "blocked", "reason": verdict["reason"], "suggestion": ""}
    if norm in allowed or verdict["status"] == "allowed":
        return {**base, "status": "allowed", "reason": "Distribution is allowed", "suggestion": ""}
    squat = typosquat_of(item.name)
    if squat:
        intended, how = squat
        return {**base, "status": "typosquat", "suggestion": intended,
                "reason": f"Possible typosquat of the popular distribution '{intended}' ({how})"}
    return {**base, "status": "unknown", "reason": "Unknown distribution - not in allowed list", "suggestion": ""}
