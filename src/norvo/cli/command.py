"""What a command module sees: the context of a run and the registry it adds itself to.

A command module in `norvo.cli.commands` defines `ORDER` (its place in
`norvo --help`) and `register(commands)`; each of its handlers takes the
`Context` and returns an `Output` for the renderer.
"""

from __future__ import annotations

import argparse
import contextlib
import difflib
import fcntl
import functools
import os
import time
from collections.abc import Callable, Sequence
from typing import TYPE_CHECKING, Any

from norvo.cli import project
from norvo.cli.errors import CliError
from norvo.cli.render import Output
from norvo.cli.ui import Ui

if TYPE_CHECKING:
    from norvo.norvo_native import Atlas


# The files compared against a mistyped name; beyond this a suggestion is
# not worth the walk.
MAX_LISTED_FILES = 200_000


class Context:
    """One run of one command: its arguments, its terminal, its project."""

    # How long a command that writes the index waits for another one.
    LOCK_WAIT_SECONDS = 120.0

    def __init__(self, args: argparse.Namespace, ui: Ui) -> None:
        self.args = args
        self.ui = ui
        self._lock_fd: int | None = None
        self._made: list[str] = []  # what a read-only command created and removes again
        self._warned = False

    @functools.cached_property
    def nn(self) -> Any:
        return project.native()

    @functools.cached_property
    def root(self) -> str:
        return project.project_dir(self.args)

    def path(self, text: str) -> str:
        """A FILE argument as the index stores it (see project.project_relative)."""
        return project.project_relative(self.root, text, project.start_dir(self.args))

    def atlas(self, *, writes: bool = True) -> Atlas:
        """Opens the project's index.

        A command that may write it (a scan, or a query whose freshness check
        rescans) creates .norvo with a .gitignore and waits for any other norvo
        process writing the same index. A read-only command must not leave an
        index behind where there was none: what opening created is removed
        again when the command ends (see close()).
        """
        self.warn_about_settings()
        norvo_dir = os.path.join(self.root, ".norvo")
        if writes:
            _make_norvo_dir(norvo_dir)
            self._lock(norvo_dir)
        elif not os.path.lexists(norvo_dir):
            self._made = [norvo_dir]
        else:
            db_path, existing = project.index_files(self.root)
            if db_path not in existing:
                self._made = [db_path]
        return project.open_atlas(self.nn, self.root)

    def require_file(self, atlas: Atlas, path: str, *, python: bool = True) -> None:
        """Fails (exit 2) unless `path` is one of the files the index covers,
        suggesting the closest names that are."""
        full = os.path.join(os.path.realpath(self.root), path)
        files = atlas.glob_python_files("**", limit=MAX_LISTED_FILES)
        if path in files or (not python and os.path.isfile(full)):
            return
        if os.path.isfile(full):
            raise CliError(f"{path}: not in the index of {project.shown_path(self.root)}: left out by "
                           "the ignore rules, the security settings or the size limit")
        close = _closest(path, files)
        hint = f"; did you mean {' or '.join(close)}?" if close else \
            "; give the path relative to the project root or to the current folder"
        raise CliError(f"{path}: no such file in the project {project.shown_path(self.root)}{hint}")

    def warn_about_settings(self) -> None:
        """One warning per problem of the settings file ('norvo config check' lists them too)."""
        if self._warned:
            return
        self._warned = True
        from norvo.cli.commands.config import describe

        for problem in self.nn.check_config(project.shown_path(self.root))["problems"]:
            self.ui.warn(describe(problem))

    def refresh(self, atlas: Atlas) -> None:
        project.refresh_index(atlas, self.ui, self.root, self.args)

    def close(self) -> None:
        """Removes what a read-only command's Atlas created (call once it is released)."""
        for made in self._made:
            if os.path.basename(made) == ".norvo":
                _, files = project.index_files(self.root)
                for path in files:
                    _remove(path)
                with contextlib.suppress(OSError):
                    os.rmdir(made)  # only when nothing else was put there meanwhile
            else:
                for suffix in ("", "-journal", "-wal", "-shm"):
                    _remove(made + suffix)
        self._made = []
        if self._lock_fd is not None:
            os.close(self._lock_fd)
            self._lock_fd = None

    def _lock(self, norvo_dir: str) -> None:
        if not os.path.isdir(norvo_dir) or os.path.islink(norvo_dir):
            return  # the module refuses such a folder with its own message
        try:  # the folder itself is the lock: nothing extra to create or clean up
            fd = os.open(norvo_dir, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
        except OSError:
            return  # SQLite's own locking still applies
        if not _try_lock(fd):
            self.ui.note(f"waiting for another norvo process that is writing the index of "
                         f"{project.shown_path(self.root)} (at most {self.LOCK_WAIT_SECONDS:.0f} s) ...")
            deadline = time.monotonic() + self.LOCK_WAIT_SECONDS
            while not _try_lock(fd):
                if time.monotonic() > deadline:
                    os.close(fd)
                    raise CliError(f"another norvo process is still writing the index of "
                                   f"{project.shown_path(self.root)} after {self.LOCK_WAIT_SECONDS:.0f} s; "
                                   "try again when it has finished")
                time.sleep(0.2)
        self._lock_fd = fd


def _closest(path: str, files: list[str]) -> list[str]:
    """The best few names for a mistyped path: the nearest spellings, else the same file name elsewhere."""
    scored = sorted(((difflib.SequenceMatcher(None, path, f).ratio(), f) for f in files), reverse=True)[:20]
    if scored and scored[0][0] >= 0.75:
        return [f for r, f in scored if r >= scored[0][0] - 0.05][:3]
    base = os.path.basename(path)
    return [f for f in files if os.path.basename(f) == base][:3]


def _try_lock(fd: int) -> bool:
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        return False
    return True


# Everything norvo makes here is a local cache; the settings a person writes
# next to it are not, so they stay visible to git.
_GITIGNORE = ("# Made by norvo: the index is a local cache.\n*\n"
              "!config.toml\n!firewall.yaml\n!fastapi_scaling.yaml\n")


def _make_norvo_dir(norvo_dir: str) -> None:
    """Creates .norvo with a .gitignore of '*', so the index stays out of version control."""
    if os.path.lexists(norvo_dir):
        return
    try:
        os.mkdir(norvo_dir)
    except FileExistsError:
        return  # made by someone else meanwhile: theirs to fill
    except OSError:
        return  # the module reports an unwritable project in its own words
    with contextlib.suppress(OSError):
        fd = os.open(os.path.join(norvo_dir, ".gitignore"),
                     os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o644)
        with os.fdopen(fd, "w") as f:
            f.write(_GITIGNORE)


def _remove(path: str) -> None:
    with contextlib.suppress(FileNotFoundError, IsADirectoryError):
        os.remove(path)


Handler = Callable[[Context], Output]


def _epilog(examples: Sequence[str], extra: str | None) -> str | None:
    parts = []
    if examples:
        parts.append("examples:\n" + "\n".join(f"  {e}" for e in examples))
    if extra:
        parts.append(extra)
    return "\n\n".join(parts) or None


class Commands:
    """Adds subcommands to one level of the parser (the top, or a group)."""

    def __init__(self, sub: Any, common: argparse.ArgumentParser, prefix: str = "norvo") -> None:
        self._sub = sub
        self._common = common
        self.prefix = prefix

    def add(self, name: str, run: Handler, help_text: str, *, examples: Sequence[str] = (),
            epilog: str | None = None) -> argparse.ArgumentParser:
        p: argparse.ArgumentParser = self._sub.add_parser(
            name, parents=[self._common], help=help_text, description=help_text,
            epilog=_epilog(examples, epilog), formatter_class=argparse.RawDescriptionHelpFormatter)
        p.set_defaults(run=run)
        return p

    def group(self, name: str, help_text: str, *, examples: Sequence[str] = ()) -> Commands:
        """A command with subcommands of its own (norvo firewall check ...)."""
        full = f"{self.prefix} {name}"

        def needs_subcommand(ctx: Context) -> Output:
            raise CliError(f"'{full}' needs a subcommand; see '{full} --help'")

        p = self.add(name, needs_subcommand, help_text, examples=examples)
        sub = p.add_subparsers(title="commands", metavar="COMMAND", parser_class=type(p))
        return Commands(sub, self._common, full)
