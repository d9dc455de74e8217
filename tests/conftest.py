"""Shared fixture builders: a temporary project directory and helpers to fill it."""
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import textwrap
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


# ---- the native test drivers (tests/native) ---------------------------------------

REPO = Path(__file__).resolve().parents[1]
DRIVERS = ("parser_check", "store_check", "security_check")


def _sanitized() -> bool:
    return os.environ.get("NORVO_SANITIZE", "OFF").upper() in ("1", "ON", "TRUE", "YES")


@pytest.fixture(scope="session")
def native_drivers() -> Path:
    """Directory holding the native drivers.

    NORVO_NATIVE_DRIVERS names one that is already built (scripts/test-sanitized
    builds them inside its own instrumented build); otherwise they are built once
    per session into build/native-check (build/native-check-asan with
    NORVO_SANITIZE=ON)."""
    given = os.environ.get("NORVO_NATIVE_DRIVERS")
    if given:
        return Path(given)
    if not shutil.which("cmake") or not shutil.which("ninja"):
        pytest.skip("cmake and ninja are needed to build the native drivers")
    sanitize = _sanitized()
    build = REPO / "build" / ("native-check-asan" if sanitize else "native-check")
    configure = [
        "cmake", "-S", str(REPO / "tests" / "native"), "-B", str(build), "-G", "Ninja",
        "-DCMAKE_BUILD_TYPE=RelWithDebInfo", f"-DPython_EXECUTABLE={sys.executable}",
        f"-DNORVO_SANITIZE={'ON' if sanitize else 'OFF'}",
        f"-DCMAKE_COMPILE_WARNING_AS_ERROR={os.environ.get('NORVO_WERROR', 'OFF')}",
    ]
    for cmd in (configure, ["cmake", "--build", str(build), "--target", *DRIVERS]):
        done = subprocess.run(cmd, capture_output=True, text=True)
        if done.returncode != 0:
            pytest.fail(f"{' '.join(cmd)} failed:\n{done.stdout[-4000:]}\n{done.stderr[-4000:]}")
    return build
