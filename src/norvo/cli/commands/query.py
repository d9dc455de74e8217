"""Reading the project through the index: search, files, grep, show."""

from __future__ import annotations

import os
from collections.abc import Mapping, Sequence
from typing import Any

from norvo.cli.command import Commands, Context
from norvo.cli.parser import count, line
from norvo.cli.errors import CliError
from norvo.cli.project import shown_path
from norvo.cli.render import Output
from norvo.cli.ui import Ui, plural

ORDER = 20


def register(commands: Commands) -> None:
    p = commands.add("search", cmd_search, "search indexed symbols by name (scans first if needed)", examples=[
        "norvo search get_current_user",
        "norvo search order -n 5",
        "norvo search endpoint --feature       # every endpoint",
        "norvo search 'create order' --spans   # ranked source spans with snippets",
    ])
    p.add_argument("query", metavar="QUERY",
                   help="part of a name (function, class, method, endpoint, ...); with --feature a feature "
                        "or kind; with --spans words to rank source spans by")
    p.add_argument("-n", "--limit", type=count, default=None, metavar="N",
                   help="at most N results (default: 100, or 10 with --spans)")
    mode = p.add_mutually_exclusive_group()
    mode.add_argument("--feature", action="store_true",
                      help="list the artifacts of a feature or of a kind (e.g. endpoint)")
    mode.add_argument("--spans", action="store_true",
                      help="ranked source spans with snippets, from the index and a text search")

    p = commands.add("files", cmd_files, "list the project's Python files matching a glob", examples=[
        "norvo files                 # every file the index covers",
        "norvo files 'app/api/*'",
        "norvo files '**/test_*.py' -n 20",
    ])
    p.add_argument("pattern", metavar="GLOB", nargs="?", default="**",
                   help="glob over relative paths; * and ** cross '/' (default: **)")
    p.add_argument("-n", "--limit", type=count, default=200, metavar="N", help="at most N files (default: 200)")

    p = commands.add("grep", cmd_grep, "find lines containing a text (case-sensitive)", examples=[
        "norvo grep HTTPException",
        "norvo grep 'Depends(' --glob 'app/api/*'",
    ])
    p.add_argument("query", metavar="TEXT", help="the text to find, as written (no regular expression)")
    p.add_argument("-g", "--glob", metavar="GLOB", help="only files whose relative path matches GLOB")
    p.add_argument("-n", "--limit", type=count, default=50, metavar="N", help="at most N lines (default: 50)")

    p = commands.add("show", cmd_show, "print lines of a project file", examples=[
        "norvo show app/main.py              # lines 1-40",
        "norvo show app/main.py 120 140",
        "norvo show ../models.py 10          # relative to the current folder works too",
    ])
    p.add_argument("file", metavar="FILE",
                   help="a file of the project: relative to the current folder, to the project root, or absolute")
    p.add_argument("start", metavar="START", type=line, nargs="?", default=1,
                   help="first line to print, counted from 1 (default: 1)")
    p.add_argument("end", metavar="END", type=count, nargs="?", default=None,
                   help="last line (default: START + 39)")
    p.add_argument("--max-bytes", type=count, default=None, metavar="N", help="at most N bytes (default: 8192)")


def print_artifacts(ui: Ui, rows: Sequence[Mapping[str, Any]]) -> None:
    ui.table(["KIND", "NAME", "LOCATION"],
             [((a["kind"], "cyan"), a["qualified_name"],
               (f"{a['file_path']}:{a['line_start']}", "dim")) for a in rows])


def limit_note(n: int, limit: int | None) -> str:
    return " (limit reached; raise it with --limit)" if limit is not None and n >= limit > 0 else ""


def cmd_search(ctx: Context) -> Output:
    args = ctx.args
    atlas = ctx.atlas()
    label = f"Updating the index of {shown_path(ctx.root)}"
    if args.spans:
        with ctx.ui.progress(label):
            spans = atlas.search_spans(args.query, limit=args.limit)

        def span_text(ui: Ui) -> None:
            for span in spans:
                where = f"{span['file_path']}:{span['line_start']}"
                if span["line_end"] != span["line_start"]:
                    where += f"-{span['line_end']}"
                kind = span["kind"] or span["evidence_type"]
                ui.out(f"{ui.c(where, 'bold')}  {ui.c(kind, 'cyan')}  "
                       + ui.c(f"score {span['score']:.2f}" if span["score"] is not None else "", "dim"))
                for text_line in (span["snippet"] or "").splitlines():
                    ui.out(f"    {text_line}".rstrip())
            ui.out(f"{plural(len(spans), 'span')} for {args.query!r}" + limit_note(len(spans), args.limit))

        return Output(spans, span_text)
    with ctx.ui.progress(label):
        if args.feature:
            found = atlas.search_by_feature(args.query)
            if args.limit is not None:
                found = found[: args.limit]
        else:
            found = atlas.search(args.query, limit=args.limit)

    def text(ui: Ui) -> None:
        if found:
            print_artifacts(ui, found)
        what = f"with feature or kind {args.query!r}" if args.feature else f"for {args.query!r}"
        ui.out(f"{plural(len(found), 'result')} {what}" + limit_note(len(found), args.limit))

    return Output(found, text)


def cmd_files(ctx: Context) -> Output:
    args = ctx.args
    files = ctx.atlas(writes=False).glob_python_files(args.pattern, limit=args.limit)

    def text(ui: Ui) -> None:
        for path in files:
            ui.out(path)
        ui.note(f"{plural(len(files), 'file')} match {args.pattern!r}" + limit_note(len(files), args.limit))

    return Output(files, text)


def cmd_grep(ctx: Context) -> Output:
    args = ctx.args
    atlas = ctx.atlas(writes=False)
    spans = atlas.grep_spans(args.query, limit=args.limit, path_glob=args.glob)

    def text(ui: Ui) -> None:
        for span in spans:
            found = atlas.read_span(span["file_path"], span["line_start"], span["line_end"]).rstrip("\n")
            ui.out(f"{ui.c(span['file_path'], 'magenta')}:{ui.c(str(span['line_start']), 'green')}: {found}")
        ui.note(f"{plural(len(spans), 'matching line')}" + limit_note(len(spans), args.limit))

    return Output(spans, text)


def cmd_show(ctx: Context) -> Output:
    args = ctx.args
    path = ctx.path(args.file)
    atlas = ctx.atlas(writes=False)
    ctx.require_file(atlas, path, python=False)
    start = args.start
    end = args.end if args.end is not None else start + 39
    if end < start:
        raise CliError(f"END {end} is before START {start}")
    lines = _count_lines(os.path.join(os.path.realpath(ctx.root), path), start)
    if start > lines:
        raise CliError(f"{path} has {plural(lines, 'line')}; START {start} is past its end")
    content = atlas.read_span(path, start, end, max_bytes=args.max_bytes)

    def text(ui: Ui) -> None:
        lines = content.splitlines()
        width = len(str(start + len(lines) - 1))
        for number, shown in enumerate(lines, start):
            ui.out(f"{ui.c(str(number).rjust(width), 'dim')}  {shown}")

    return Output({"file_path": path, "line_start": start, "line_end": end, "text": content}, text)


def _count_lines(path: str, enough: int) -> int:
    """The number of lines of `path`, counting no further than `enough`."""
    lines, last = 0, b"\n"
    try:
        with open(path, "rb") as f:
            while lines < enough and (chunk := f.read(1 << 16)):
                lines += chunk.count(b"\n")
                last = chunk[-1:]
    except OSError:
        return enough  # the module reports why it cannot read the file
    return lines + (last != b"\n")
