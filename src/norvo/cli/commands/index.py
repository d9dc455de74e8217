"""Building and looking after the index: scan, health, clean."""

from __future__ import annotations

import datetime as _dt
import os
import time

from norvo.cli.command import Commands, Context
from norvo.cli.parser import path_argument, project_option
from norvo.cli.project import index_files, project_relative, shown_path
from norvo.cli.render import Output
from norvo.cli.ui import Ui, plural, seconds

ORDER = 10


def register(commands: Commands) -> None:
    p = commands.add("scan", cmd_scan, "index every Python file of the project")
    path_argument(p)
    project_option(p)

    p = commands.add("clean", cmd_clean, "remove the project's index database (and nothing else)")
    path_argument(p)
    project_option(p)

    p = commands.add("health", cmd_health, "show the state of the project's index")
    path_argument(p)
    project_option(p)


def cmd_scan(ctx: Context) -> Output:
    root = ctx.root
    atlas = ctx.atlas()
    started = time.monotonic()
    with ctx.ui.progress(f"Scanning {shown_path(root)}", announce=True):
        result = atlas.scan()
    elapsed = time.monotonic() - started

    def text(ui: Ui) -> None:
        stats = result["stats"]
        failed = result["failed_files"]
        ui.out(f"Scanned {plural(stats['files_scanned'], 'file')} in {seconds(elapsed)}: "
               f"{stats['files_parsed']} parsed, "
               + (ui.c(f"{stats['files_failed']} failed", "red") if stats["files_failed"] else "0 failed")
               + f"; {plural(result['artifacts_found'], 'artifact')} in the index")
        kinds = sorted(stats["artifacts_by_kind"].items(), key=lambda kv: (-kv[1], kv[0]))
        if kinds:
            ui.out()
            ui.table(["KIND", "FOUND"], [(k, str(n)) for k, n in kinds], indent=2)
        if failed:
            ui.out()
            ui.out(ui.c(f"Files that could not be parsed ({len(failed)}):", "bold"))
            for item in failed:
                ui.out(f"  {ui.c(project_relative(root, item['path']), 'red')}")
                if item.get("error"):
                    ui.out(f"    {item['error']}")

    return Output(result, text)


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
    health = ctx.atlas().health()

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
