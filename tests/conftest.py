"""Shared fixture builders: a temporary project directory and helpers to fill it."""
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest


class Project:
    """A project directory under the test's tmp_path."""

    def __init__(self, root: Path):
        self.root = root

    @property
    def db_path(self) -> Path:
        """The index database of a project without a config.toml."""
        return self.root / ".norvo" / "atlas.sqlite"

    def write(self, relative: str, text: str = "") -> Path:
        """Writes `text` (dedented) to `relative`, creating parent directories."""
        path = self.root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text))
        return path

    def write_bytes(self, relative: str, data: bytes) -> Path:
        path = self.root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        return path

    def atlas(self):
        from norvo import norvo_native

        return norvo_native.Atlas(str(self.root))

    def connect(self) -> sqlite3.Connection:
        """A plain sqlite3 connection to the index database (autocommit)."""
        return sqlite3.connect(self.db_path, isolation_level=None)


@pytest.fixture
def project(tmp_path) -> Project:
    root = tmp_path / "project"
    root.mkdir()
    return Project(root)


# ---- the shared FastAPI corpora --------------------------------------------------------


def corpus_dir(name: str) -> Path:
    """The read-only corpus `name` (fastapi-realworld, fastapi-fullstack): under
    NORVO_CORPORA, or in shared/corpora beside the repository or above a
    worktree of it, or in the workspace's /work/shared/corpora (a clone in a
    temporary folder). Skips the test when it is not there."""
    bases = [os.environ.get("NORVO_CORPORA")] + [d / "shared" / "corpora" for d in Path(__file__).resolve().parents]
    bases.append("/work/shared/corpora")
    for base in bases:
        if base and (Path(base) / name).is_dir():
            return Path(base) / name
    pytest.skip(f"the FastAPI corpus {name} (shared/corpora) is not beside the repository")


# ---- artifact rows written straight into an index ------------------------------------


def write_artifacts(root: Path, rows: list[dict]) -> None:
    """Replaces the artifacts of the index under `root` by `rows` (column -> value)."""
    con = sqlite3.connect(root / ".norvo" / "atlas.sqlite")
    with con:
        con.execute("DELETE FROM artifacts")
        for row in rows:
            columns = ", ".join(row)
            values = ", ".join(f":{c}" for c in row)
            con.execute(f"INSERT INTO artifacts ({columns}) VALUES ({values})", row)
    con.close()


@pytest.fixture
def artifact_index(tmp_path):
    """An opened Atlas on tmp_path and a function that replaces its artifacts by
    the given rows and returns the Atlas (also as `.atlas`; `.root` is tmp_path)."""
    from norvo import norvo_native

    atlas = norvo_native.Atlas(str(tmp_path))

    def load(rows):
        write_artifacts(tmp_path, rows)
        return atlas

    load.atlas = atlas
    load.root = tmp_path
    return load


# ---- the command line in a child process -------------------------------------------


def cli_env(**extra) -> dict:
    """The environment of a child `python -m norvo`: no colour or log settings
    inherited, and the same norvo package as this test run on its path."""
    import norvo

    # Not resolved: a dev build stages the package as symlinks to the sources.
    package_parent = os.path.dirname(os.path.dirname(os.path.abspath(norvo.__file__)))
    env = dict(os.environ)
    for name in ("NO_COLOR", "NORVO_LOG", "TERM"):
        env.pop(name, None)
    env["PYTHONPATH"] = os.pathsep.join([package_parent, env.get("PYTHONPATH", "")]).rstrip(os.pathsep)
    env.update(extra)
    return env


def run_cli(*args, cwd, env=None, code=None, timeout=300) -> subprocess.CompletedProcess:
    """Runs `python -m norvo ARGS...` in `cwd`; fails on a traceback, and on an
    exit status other than `code` when one is given."""
    proc = subprocess.run([sys.executable, "-m", "norvo", *map(str, args)], cwd=cwd,
                          env=env or cli_env(), capture_output=True, text=True, timeout=timeout)
    assert "Traceback" not in proc.stderr, proc.stderr
    if code is not None:
        assert proc.returncode == code, (proc.returncode, proc.stdout, proc.stderr)
    return proc


# ---- scans in a child process ------------------------------------------------------


def stdlib_copy(tmp_path: Path, packages) -> Path:
    """A project of copies of the named standard-library packages, under tmp_path/lib."""
    import sysconfig

    root = tmp_path / "lib"
    for name in packages:
        shutil.copytree(Path(sysconfig.get_paths()["stdlib"]) / name, root / name,
                        ignore=shutil.ignore_patterns("__pycache__"))
    return root


def wait_for_scan_pending(proc: subprocess.Popen, db: Path, seconds: float = 60) -> None:
    """Returns once the scan running in `proc` has marked its work pending in
    `db` (before its first file), or when `proc` ended or `seconds` passed."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and proc.poll() is None:
        try:
            con = sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=0.1)
            try:
                row = con.execute("SELECT value FROM metadata WHERE key = 'scan_pending'").fetchone()
            finally:
                con.close()
        except sqlite3.Error:
            row = None
        if row == ("1",):
            return
        time.sleep(0.005)


# ---- log records of a child process (logging is process-wide and one-shot) ----------

_ANSI = re.compile(r"\x1b\[[0-9;]*m")
_LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) (.*)$")


def run_child(code: str, env_log: str | None = None, **kwargs) -> subprocess.CompletedProcess:
    """Runs `code` in a child interpreter whose NORVO_LOG is `env_log` (unset by
    default); fails unless it exits 0."""
    env = {k: v for k, v in os.environ.items() if k != "NORVO_LOG"}
    if env_log is not None:
        env["NORVO_LOG"] = env_log
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, **kwargs)
    assert proc.returncode == 0, proc.stderr
    return proc


def log_records(stderr: str) -> list[tuple[str, str]]:
    """(level, rest of the line) of each log line, colours removed; fails on a
    line that is not a log record."""
    out = []
    for raw in stderr.splitlines():
        m = _LOG_LINE.match(_ANSI.sub("", raw))
        assert m, f"malformed line: {raw!r}"
        out.append((m.group(1).strip(), m.group(2)))
    return out
