"""The project a command works on, its paths, and its index database."""

from __future__ import annotations

import argparse
import os
import tomllib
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


def project_dir(args: argparse.Namespace) -> str:
    """The project directory of a command: PATH, or -C DIR, or the current one."""
    positional = getattr(args, "path", None)
    option = getattr(args, "project", None)
    if positional is not None and option is not None and \
            os.path.realpath(positional) != os.path.realpath(option):
        raise CliError(f"two different projects given: {positional} and -C {option}")
    root = positional if positional is not None else (option if option is not None else ".")
    if not os.path.exists(root):
        raise CliError(f"no such directory: {root}")
    if not os.path.isdir(root):
        raise CliError(f"not a directory: {root}")
    return root


def shown_path(path: str) -> str:
    return os.path.realpath(path)


def project_relative(root: str, text: str) -> str:
    """The stored form of a file path: relative to the project root, '/'-separated.

    The index keeps relative paths and compares them exactly, so a path typed
    relative to the current directory or absolute is translated when it names
    something inside the project; anything else is passed on unchanged.
    """
    real_root = os.path.realpath(root)
    if os.path.isabs(text) or os.path.exists(text):
        candidate = os.path.realpath(text)
        if candidate == real_root or candidate.startswith(real_root + os.sep):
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


def config_db_filename(root: str) -> str:
    """atlas.db_filename of the project's config.toml, or the default."""
    path = os.path.join(root, ".norvo", "config.toml")
    try:
        with open(path, "rb") as f:
            doc = tomllib.loads(f.read().decode("utf-8"))
    except (OSError, UnicodeDecodeError, tomllib.TOMLDecodeError):
        return DEFAULT_DB_FILENAME
    if not _ints_in_range(doc):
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


def _inside(path: str, directory: str) -> bool:
    return path == directory or path.startswith(directory + os.sep)


def _is_sqlite_file(path: str) -> bool:
    try:
        with open(path, "rb") as f:
            head = f.read(len(SQLITE_MAGIC))
    except OSError:
        return False
    return head == SQLITE_MAGIC or head == b""


def index_files(root: str) -> tuple[str, list[str]]:
    """The index database path and those of its files that exist now.

    Inside .norvo every file of that name is the index (even a damaged one).
    A db_filename that leads out of .norvo is only trusted with files that
    carry the SQLite header, so a wrong setting cannot delete a source file.
    """
    real_root = os.path.realpath(root)
    norvo_dir = os.path.join(real_root, ".norvo")
    db_path = os.path.join(norvo_dir, config_db_filename(real_root))
    inside = _inside(os.path.realpath(os.path.dirname(db_path)), os.path.realpath(norvo_dir))
    found = []
    for path in (db_path, db_path + "-journal", db_path + "-wal", db_path + "-shm"):
        if not os.path.lexists(path):
            continue
        if os.path.isdir(path) and not os.path.islink(path):
            raise CliError(f"refusing to remove {path}: it is a directory, not an index database")
        if path == db_path and not inside and not _is_sqlite_file(path):
            raise CliError(f"refusing to remove {path}: it lies outside {norvo_dir} "
                           "and is not a SQLite database (check atlas.db_filename in .norvo/config.toml)")
        found.append(path)
    if not inside and db_path not in found:
        found = []  # siblings of a foreign file are not ours to judge
    return db_path, found


def version() -> str:
    v: str = native().version()
    return v
