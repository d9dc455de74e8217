"""The project a command works on, its paths, and its index database."""

from __future__ import annotations

import argparse
import os
import sqlite3
import stat
import sys
import tomllib
import urllib.parse
from typing import TYPE_CHECKING, Any

from norvo.cli.errors import CliError
from norvo.cli.ui import Ui

if TYPE_CHECKING:  # result shapes for the type checker, from norvo_native.pyi
    from norvo.norvo_native import Atlas

DEFAULT_DB_FILENAME = "atlas.sqlite"
SQLITE_MAGIC = b"SQLite format 3\x00"


def native() -> Any:
    try:
        from norvo import norvo_native
    except ImportError as exc:
        raise CliError(f"cannot load the native module norvo.norvo_native: {exc}") from exc
    return norvo_native


# A project's root is the nearest folder, from the start folder upwards, that
# holds one of these (as pytest and ruff find theirs).
ROOT_MARKERS = (".norvo", "pyproject.toml", ".git")


def find_root(start: str) -> str:
    """The project root above `start` (itself included), or `start` when none is marked."""
    begin = os.path.abspath(start)
    current = begin
    for _ in range(4096):  # a path has fewer components; the bound is only a guard
        if os.path.isdir(os.path.join(current, ".norvo")) or \
                os.path.isfile(os.path.join(current, "pyproject.toml")) or \
                os.path.lexists(os.path.join(current, ".git")):
            return current
        parent = os.path.dirname(current)
        if parent == current:
            break
        current = parent
    return begin


def _check_dir(path: str) -> None:
    if not os.path.exists(path):
        raise CliError(f"no such directory: {path}")
    if not os.path.isdir(path):
        raise CliError(f"not a directory: {path}")


def start_dir(args: argparse.Namespace) -> str:
    """Where relative paths on the command line start: -C DIR or the current folder."""
    option: str | None = getattr(args, "project", None)
    return option if option is not None else "."


def project_dir(args: argparse.Namespace) -> str:
    """The project directory of a command.

    A PATH argument (scan, clean, health) names the project itself. Otherwise
    the root is found from -C DIR, or from the current folder, upwards.
    """
    positional: str | None = getattr(args, "path", None)
    option: str | None = getattr(args, "project", None)
    if positional is not None:
        _check_dir(positional)
        if option is not None:
            _check_dir(option)
            if os.path.realpath(positional) != os.path.realpath(option):
                raise CliError(f"two different projects given: {positional} and -C {option}")
        return positional
    if option is not None:
        _check_dir(option)
    return find_root(start_dir(args))


def shown_path(path: str) -> str:
    return os.path.realpath(path)


def inside(path: str, directory: str) -> bool:
    return path == directory or path.startswith(directory.rstrip(os.sep) + os.sep)


def project_relative(root: str, text: str, base: str = ".") -> str:
    """The stored form of a file path: relative to the project root, '/'-separated.

    The index keeps relative paths and compares them exactly, so a path typed
    relative to `base` (where the command started) or absolute is translated
    when it names something inside the project; anything else is taken as
    relative to the root already. A path that leads out of the project is an error.
    """
    real_root = os.path.realpath(root)
    typed = text if os.path.isabs(text) else os.path.join(base, text)
    if os.path.isabs(text) or os.path.lexists(typed) or text.startswith(".."):
        candidate = os.path.realpath(typed)
        if not inside(candidate, real_root):
            raise CliError(f"{text}: outside the project {real_root}; give a path inside it "
                           "(or run norvo from that project, or with -C DIR)")
        return os.path.relpath(candidate, real_root).replace(os.sep, "/")
    while text.startswith("./"):
        text = text[2:]
    return text


def open_atlas(nn: Any, root: str) -> Atlas:
    atlas: Atlas = nn.Atlas(root)
    return atlas


def refresh_index(atlas: Atlas, ui: Ui, root: str, args: argparse.Namespace) -> None:
    """Brings the index up to date before a command that reads it directly.

    The graph, impact, pattern and duplicate queries read whatever the last
    scan stored. A search runs the module's own freshness check first (git
    HEAD, modification times, age, and a scan of an empty index), so an empty
    search with limit 0 is used here to get exactly that check and nothing else.
    """
    if getattr(args, "no_refresh", False):
        return
    with ui.progress(f"Updating the index of {shown_path(root)}"):
        atlas.search("", limit=0)
    if atlas.count() == 0:
        ui.note(f"note: the index of {shown_path(root)} is empty "
                "(no Python definitions found, or auto-scan is turned off; try 'norvo scan')")


# --------------------------------------------------------------------------
# The index file named by .norvo/config.toml (for 'norvo clean')

# Key types of .norvo/config.toml. The module discards the whole file when any
# known key has the wrong type, so the same check decides which file name is
# in force. This cannot ask the module: opening an Atlas on a damaged index
# fails, and that is exactly when 'norvo clean' is needed.
_STR, _BOOL, _UINT, _NUM, _STRS = "str", "bool", "uint", "num", "strs"
_CONFIG_KEYS: dict[str, dict[str, str]] = {
    "atlas": {
        "ignore_patterns": _STRS, "max_file_size": _UINT, "parallel_workers": _UINT,
        "db_filename": _STR, "incremental": _BOOL, "extract_docstrings": _BOOL,
        "detect_endpoints": _BOOL, "detect_contracts": _BOOL,
        "auto_scan_on_first_search": _BOOL, "track_git_commit": _BOOL,
    },
    "security": {
        "allowed_extensions": _STRS, "denied_extensions": _STRS, "denied_directories": _STRS,
        "denied_file_patterns": _STRS, "strict_mode": _BOOL,
    },
    "logging": {"level": _STR, "format": _STR, "include_location": _BOOL, "include_target": _BOOL},
    "firewall": {
        "enabled": _BOOL, "allowed_deps_file": _STR, "blocked_deps_file": _STR,
        "typosquat_detection": _BOOL, "typosquat_threshold": _NUM,
    },
    "governance": {
        "require_index": _BOOL, "critical_paths": _STRS, "min_artifacts_per_critical_path": _UINT,
        "fail_closed_on_unavailable": _BOOL, "max_index_age_seconds": _UINT,
    },
}
_INT64 = (-(2**63), 2**63 - 1)


def _type_ok(value: Any, kind: str) -> bool:
    if kind == _BOOL:
        return isinstance(value, bool)
    if kind == _STR:
        return isinstance(value, str)
    if kind == _UINT:
        return isinstance(value, int) and not isinstance(value, bool) and value >= 0
    if kind == _NUM:
        return isinstance(value, (int, float)) and not isinstance(value, bool)
    return isinstance(value, list) and all(isinstance(v, str) for v in value)


def _ints_in_range(value: Any) -> bool:
    # TOML integers are 64-bit; the module's reader rejects larger ones.
    if isinstance(value, bool):
        return True
    if isinstance(value, int):
        return _INT64[0] <= value <= _INT64[1]
    if isinstance(value, dict):
        return all(_ints_in_range(v) for v in value.values())
    if isinstance(value, list):
        return all(_ints_in_range(v) for v in value)
    return True


def _settings(root: str) -> dict[str, Any] | None:
    """The settings table in force: .norvo/config.toml, else pyproject's [tool.norvo]."""
    own = os.path.join(root, ".norvo", "config.toml")
    if os.path.lexists(own):
        return _toml(own)
    doc = _toml(os.path.join(root, "pyproject.toml"))
    tool = doc.get("tool") if doc else None
    table = tool.get("norvo") if isinstance(tool, dict) else None
    return table if isinstance(table, dict) else None


def _toml(path: str) -> dict[str, Any] | None:
    try:
        with open(path, "rb") as f:
            return tomllib.loads(f.read().decode("utf-8"))
    except (OSError, UnicodeDecodeError, tomllib.TOMLDecodeError):
        return None


def config_db_filename(root: str) -> str:
    """atlas.db_filename of the project's settings, or the default."""
    doc = _settings(root)
    if doc is None or not _ints_in_range(doc):
        return DEFAULT_DB_FILENAME
    for section, keys in _CONFIG_KEYS.items():
        if section not in doc:
            continue
        table = doc[section]
        if not isinstance(table, dict):
            return DEFAULT_DB_FILENAME
        for key, kind in keys.items():
            if key in table and not _type_ok(table[key], kind):
                return DEFAULT_DB_FILENAME
    name: str = doc.get("atlas", {}).get("db_filename", DEFAULT_DB_FILENAME)
    return name


def _head(path: str, n: int) -> bytes | None:
    """The first `n` bytes of the regular file `path`, never following a link
    and never opening anything else; None when that cannot be done."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY)
    except OSError:
        return None
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return None
        return os.read(fd, n)
    finally:
        os.close(fd)


WAL_MAGICS = (b"\x37\x7f\x06\x82", b"\x37\x7f\x06\x83")
JOURNAL_MAGIC = b"\xd9\xd5\x05\xf9\x20\xa1\x63\xd7"
SHM_VERSION = (3007000).to_bytes(4, sys.byteorder)


def _holds_foreign_schema(path: str) -> bool:
    """True when `path` is a readable SQLite database whose tables are none of
    the index's. A damaged file (the usual reason to clean) is not foreign."""
    try:
        db = sqlite3.connect(f"file:{urllib.parse.quote(path)}?mode=ro&immutable=1", uri=True)
        try:
            tables = {r[0] for r in db.execute("SELECT name FROM sqlite_schema WHERE type = 'table'")}
        finally:
            db.close()
    except sqlite3.Error:
        return False
    return bool(tables) and not tables & {"schema_version", "artifacts", "metadata"}


def _identify(path: str, suffix: str) -> str | None:
    """Why `path` is not a file of the index ("" when it is one)."""
    st = os.lstat(path)
    if stat.S_ISLNK(st.st_mode):
        return "it is a symbolic link"
    if stat.S_ISDIR(st.st_mode):
        return "it is a directory, not an index database"
    if not stat.S_ISREG(st.st_mode):
        return "it is not a regular file"
    head = _head(path, 32)
    if head is None:
        return "it cannot be read"
    if head == b"":
        return ""
    if suffix == "":
        if not head.startswith(SQLITE_MAGIC):
            return "it is not a SQLite database"
        if _holds_foreign_schema(path):
            return "it is a SQLite database of something else"
    elif suffix == "-wal" and head[:4] not in WAL_MAGICS:
        return "it is not a SQLite write-ahead log"
    elif suffix == "-journal" and head[:8] not in (JOURNAL_MAGIC, bytes(8)):
        return "it is not a SQLite rollback journal"
    elif suffix == "-shm" and head[:4] not in (SHM_VERSION, bytes(4)):
        return "it is not a SQLite shared-memory file"
    return ""


def index_files(root: str) -> tuple[str, list[str]]:
    """The index database path and those of its files that exist now.

    Only files the index can be recognised by are listed: regular files
    (never links) inside a .norvo that is itself a real directory, with the
    headers SQLite gives them, and a database holding the index's tables (or
    too damaged to tell). Anything else stops the command with the reason,
    so that a repository's own .norvo can never make it delete other files.
    """
    real_root = os.path.realpath(root)
    norvo_dir = os.path.join(real_root, ".norvo")
    if os.path.islink(norvo_dir):
        raise CliError(f"refusing to clean {norvo_dir}: it is a symbolic link (to {os.readlink(norvo_dir)})")
    name = config_db_filename(real_root)
    if not name or name in (".", "..") or "/" in name or "\0" in name:
        name = DEFAULT_DB_FILENAME  # as the index itself does
    db_path = os.path.join(norvo_dir, name)
    found = []
    for suffix in ("", "-journal", "-wal", "-shm"):
        path = db_path + suffix
        if not os.path.lexists(path):
            continue
        why = _identify(path, suffix)
        if why:
            raise CliError(f"refusing to remove {path}: {why}")
        found.append(path)
    return db_path, found


def version() -> str:
    v: str = native().version()
    return v
