"""Functions that look alike: norvo duplicates."""

from __future__ import annotations

from norvo.cli.command import Commands, Context
from norvo.cli.parser import refresh_option
from norvo.cli.render import Output
from norvo.cli.ui import Ui, plural

ORDER = 45


def register(commands: Commands) -> None:
    p = commands.add("duplicates", cmd_duplicates, "find functions with the same annotated signature shape",
                     examples=["norvo duplicates", "norvo duplicates --json"])
    refresh_option(p)


def cmd_duplicates(ctx: Context) -> Output:
    atlas = ctx.atlas()
    ctx.refresh(atlas)
    matches = atlas.find_duplicates()

    def text(ui: Ui) -> None:
        def where(name: str, path: str, lines: tuple[int, int]) -> str:
            return f"{name} ({path}:{lines[0]}-{lines[1]})"
        if matches:
            ui.table(["SIMILARITY", "FIRST", "SECOND"],
                     [(f"{m['similarity']:.2f}", where(m["artifact_a"], m["file_a"], m["lines_a"]),
                       where(m["artifact_b"], m["file_b"], m["lines_b"])) for m in matches])
        ui.out(f"{plural(len(matches), 'pair')} of functions with the same signature shape")

    return Output(matches, text)
