"""Copied code: norvo duplicates."""

from __future__ import annotations

import textwrap
from collections.abc import Mapping
from typing import Any

from norvo.cli.command import Commands, Context
from norvo.cli.parser import count, findings_format_option, refresh_option
from norvo.cli.render import Finding, Output
from norvo.cli.ui import Ui, plural

ORDER = 45

# Lines of each copy shown under a match; the rest is elided.
PREVIEW_LINES = 4


def register(commands: Commands) -> None:
    p = commands.add("duplicates", cmd_duplicates,
                     "find copied functions and blocks, and functions with the same annotated signature shape",
                     examples=["norvo duplicates", "norvo duplicates --min-lines 10",
                               "norvo duplicates --min-statements 8 --json", "norvo duplicates --format sarif"])
    p.add_argument("--min-lines", type=count, default=None, metavar="N",
                   help="only copies of at least N lines on both sides")
    p.add_argument("--min-statements", type=count, default=None, metavar="N",
                   help="smallest copied block, in statements (default 6)")
    findings_format_option(p)
    refresh_option(p)


def _where(name: str, path: str, lines: tuple[int, int] | list[int]) -> str:
    return f"{name} ({path}:{lines[0]}-{lines[1]})"


def _finding(m: Mapping[str, Any]) -> Finding:
    other = _where(m["artifact_b"], m["file_b"], m["lines_b"])
    return Finding(m["match_type"].replace("_", "-"), f"{m['match_type']} of {other}: {m['suggestion']}",
                   m["file_a"], m["lines_a"][0], "note")


def cmd_duplicates(ctx: Context) -> Output:
    args = ctx.args
    atlas = ctx.atlas()
    ctx.refresh(atlas)
    matches = atlas.find_duplicates(min_statements=args.min_statements, min_lines=args.min_lines)

    def preview(ui: Ui, sign: str, path: str, lines: tuple[int, int] | list[int]) -> None:
        last = min(lines[1], lines[0] + PREVIEW_LINES - 1)
        try:
            text = atlas.read_span(path, lines[0], last)
        except Exception:  # noqa: BLE001
            return  # a refused or vanished file: the header line still names the span
        for line in textwrap.dedent(text).splitlines():
            ui.out(ui.c(f"  {sign} {line}", "dim"))
        if last < lines[1]:
            ui.out(ui.c(f"  {sign} ... ({lines[1] - last} more lines)", "dim"))

    def text(ui: Ui) -> None:
        for m in matches:
            ui.out(f"{ui.c(m['match_type'], 'cyan')} {m['similarity']:.2f}  "
                   f"{_where(m['artifact_a'], m['file_a'], m['lines_a'])}  <->  "
                   f"{_where(m['artifact_b'], m['file_b'], m['lines_b'])}")
            if m["match_type"] != "similar_signature":
                preview(ui, "-", m["file_a"], m["lines_a"])
                preview(ui, "+", m["file_b"], m["lines_b"])
        ui.out(f"{plural(len(matches), 'pair')} of functions or blocks that look alike")

    return Output(matches, text, findings=[_finding(m) for m in matches])
