"""Building and looking after the index: scan, health, clean."""

from __future__ import annotations

import datetime as _dt
import os
import re
import sys
import time
from typing import TYPE_CHECKING

from norvo.cli.command import Commands, Context
from norvo.cli.parser import path_argument
from norvo.cli.errors import EXIT_FINDINGS, EXIT_OK
from norvo.cli.project import index_files, inside, shown_path
from norvo.cli.render import Output
from norvo.cli.ui import Ui, plural, seconds

if TYPE_CHECKING:
    from norvo.norvo_native import _ScanResult

ORDER = 10


def register(commands: Commands) -> None:
    p = commands.add("scan", cmd_scan, "index every Python file of the project", examples=[
        "norvo scan                          # the project around the current folder",
        "norvo scan ~/src/shop               # a project named by its folder",
        "norvo scan --fail-on-parse-error    # exit 1 when a file does not parse (CI)",
    ])
    path_argument(p)
    p.add_argument("--fail-on-parse-error", action="store_true",
                   help="exit with 1 when a file could not be parsed")

    p = commands.add("clean", cmd_clean, "remove the project's index database (and nothing else)",
                     examples=["norvo clean && norvo scan       # rebuild a damaged index"])
    path_argument(p)

    p = commands.add("health", cmd_health, "show the state of the project's index (never creates one)",
                     examples=["norvo health", "norvo health --json | jq .status"])
    path_argument(p)


def cmd_scan(ctx: Context) -> Output:
    root = ctx.root
    atlas = ctx.atlas()
    started = time.monotonic()
    with ctx.ui.progress(f"Scanning {shown_path(root)}", announce=True):
        result = atlas.scan()
    elapsed = time.monotonic() - started
    failed: list[dict[str, str | None]] = [
        {"path": item["path"], "error": item["error"], "reason": failure_reason(item["error"])}
        for item in result["failed_files"]
    ]
    by_reason: dict[str, int] = {}
    for item in failed:
        reason = item["reason"] or ""
        by_reason[reason] = by_reason.get(reason, 0) + 1
    data = {**result, "failed_files": failed, "failed_by_reason": by_reason}
    code = EXIT_FINDINGS if failed and ctx.args.fail_on_parse_error else EXIT_OK

    def text(ui: Ui) -> None:
        stats = result["stats"]
        ui.out(f"Scanned {plural(stats['files_scanned'], 'file')} in {seconds(elapsed)}: "
               f"{stats['files_parsed']} parsed, "
               + (ui.c(f"{stats['files_failed']} failed", "red") if stats["files_failed"] else "0 failed")
               + f"; {plural(result['artifacts_found'], 'artifact')} in the index")
        kinds = sorted(stats["artifacts_by_kind"].items(), key=lambda kv: (-kv[1], kv[0]))
        if kinds:
            ui.out()
            ui.table(["KIND", "FOUND" if not stats["files_cached"] else "FOUND IN CHANGED FILES"],
                     [(k, str(n)) for k, n in kinds], indent=2)
        if stats["files_skipped"]:
            _skipped(ui, result)
        if failed:
            _failures(ui, root, failed, by_reason)

    return Output(data, text, code)


# Why a file is not in the index, from the text of its failure: the module
# reports one error text per file, and these are the causes it can name.
_REASONS = (
    ("not UTF-8", re.compile(r"valid UTF-8|UnicodeDecodeError")),
    ("unreadable", re.compile(r"Failed to read file")),
    ("contains null bytes", re.compile(r"null bytes")),
    # Python's own parser limits come as syntax errors but are about depth.
    ("too deeply nested", re.compile(r"nested deeper than|RecursionError|too many nested|"
                                     r"too many levels of indentation|too many statically nested")),
    ("too large to parse", re.compile(r"MemoryError")),
    ("syntax error", re.compile(r"SyntaxError|IndentationError|TabError|[Ss]yntax error")),
)


def failure_reason(error: str | None) -> str:
    for reason, pattern in _REASONS:
        if error and pattern.search(error):
            return reason
    return "other error"


def _skipped(ui: Ui, result: _ScanResult) -> None:
    stats = result["stats"]
    ui.out()
    ui.out(f"{plural(stats['files_skipped'], 'file')} left out before parsing, by reason:")
    by_reason = stats["skipped_by_reason"]
    order = sorted(by_reason, key=lambda r: (-by_reason[r], r))
    ui.table(["REASON", "FILES"], [(r, str(by_reason[r])) for r in order], indent=2)
    if ui.verbose:
        listed = result["skipped_files"]
        for reason in order:
            ui.out()
            ui.out(f"{reason}:")
            for item in listed:
                if item["reason"] == reason:
                    ui.out(f"  {item['path']}")
        if len(listed) < stats["files_skipped"]:
            ui.note(f"only the first {len(listed)} skipped files are listed")
    else:
        ui.note("run 'norvo scan -v' to list them")


def _failures(ui: Ui, root: str, failed: list[dict[str, str | None]], by_reason: dict[str, int]) -> None:
    ui.out()
    ui.out(ui.c(f"Files that could not be indexed ({len(failed)}), by reason:", "bold"))
    order = sorted(by_reason, key=lambda r: (-by_reason[r], r))
    ui.table(["REASON", "FILES"], [(r, str(by_reason[r])) for r in order], indent=2)
    if ui.verbose:
        for reason in order:
            ui.out()
            ui.out(f"{reason}:")
            for item in sorted(failed, key=lambda f: f["path"] or ""):
                if item["reason"] == reason:
                    ui.out(f"  {ui.c(_relative(root, item['path'] or ''), 'red')}")
                    if item.get("error"):
                        ui.out(f"    {item['error']}")
    else:
        ui.note("run 'norvo scan -v' to list the files and their errors")
    if by_reason.get("syntax error"):
        ui.note(f"note: files are parsed with the grammar of Python {sys.version_info.major}."
                f"{sys.version_info.minor}, the interpreter running norvo; syntax of a newer Python "
                "(such as 'type X = ...' or 'except A, B:') does not parse. Run norvo with a "
                "newer Python to index such files.")


def _relative(root: str, path: str) -> str:
    # The folder is resolved, not the file: a link that points nowhere keeps its own name.
    real_root = os.path.realpath(root)
    full = os.path.join(os.path.realpath(os.path.dirname(os.path.join(real_root, path))), os.path.basename(path))
    return os.path.relpath(full, real_root) if inside(full, real_root) else path


def cmd_clean(ctx: Context) -> Output:
    db_path, found = index_files(ctx.root)
    removed = []
    for path in found:
        try:
            size = os.lstat(path).st_size
            os.remove(path)
        except FileNotFoundError:
            continue  # gone meanwhile: nothing left to remove
        removed.append((path, size))

    def text(ui: Ui) -> None:
        if not removed:
            ui.out(f"Nothing to remove: there is no index database at {db_path}")
        for path, size in removed:
            ui.out(f"Removed {path} ({_size(size)})")

    return Output({"db_path": db_path, "removed": [p for p, _ in removed]}, text)


def _size(n: int) -> str:
    for unit in ("bytes", "KiB", "MiB"):
        if n < 1024 or unit == "MiB":
            return f"{n} {unit}" if unit == "bytes" else f"{n:.1f} {unit}"
        n /= 1024  # type: ignore[assignment]
    return f"{n} bytes"


def cmd_health(ctx: Context) -> Output:
    root = ctx.root
    health = ctx.atlas(writes=False).health()

    def text(ui: Ui) -> None:
        status = health["status"]
        last = health["last_scan"]
        if last is None:
            last_text = "never"
        else:
            when = _dt.datetime.fromtimestamp(last).astimezone()
            last_text = f"{when:%Y-%m-%d %H:%M:%S %Z} ({_ago(time.time() - last)})"
        rows = [
            ("Project", shown_path(root)),
            ("Index", health["db_path"]),
            ("Status", ui.c(status, "green" if status == "healthy" else "yellow")),
            ("Artifacts", str(health["artifact_count"])),
            ("Last scan", last_text),
        ]
        for name, value in rows:
            ui.out(f"{name + ':':<11}{value}")
        if status != "healthy":
            ui.note("run 'norvo scan' to build the index")

    return Output(health, text)


def _ago(secs: float) -> str:
    secs = max(0, int(secs))
    for size, unit in ((86400, "day"), (3600, "hour"), (60, "minute")):
        if secs >= size:
            return plural(int(secs // size), unit) + " ago"
    return plural(int(secs), "second") + " ago"
