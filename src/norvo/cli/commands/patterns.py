"""Design patterns found in the index: norvo patterns."""

from __future__ import annotations

from norvo.cli.command import Commands, Context
from norvo.cli.parser import refresh_option
from norvo.cli.render import Output
from norvo.cli.ui import Ui, plural

ORDER = 40


def register(commands: Commands) -> None:
    p = commands.add("patterns", cmd_patterns, "detect CRUD, repository, factory, service and singleton patterns",
                     examples=["norvo patterns", "norvo patterns --type repository", "norvo patterns --stored --json"])
    p.add_argument("--stored", action="store_true", help="show the result of the last detection instead")
    p.add_argument("--type", metavar="TYPE", help="only patterns of this type (crud, repository, ...)")
    refresh_option(p)


def cmd_patterns(ctx: Context) -> Output:
    args = ctx.args
    atlas = ctx.atlas()
    if args.stored:
        patterns = atlas.get_patterns()
    else:
        ctx.refresh(atlas)
        patterns = atlas.detect_patterns()
    if args.type:
        patterns = [p for p in patterns if p["pattern_type"] == args.type]

    def text(ui: Ui) -> None:
        if patterns:
            ui.table(["PATTERN", "CONFIDENCE", "NAME", "FILE"],
                     [((p["pattern_type"], "cyan"), f"{p['confidence']:.2f}", p["name"], (p["file_path"], "dim"))
                      for p in patterns])
        ui.out(f"{plural(len(patterns), 'pattern')} "
               + ("stored by the last detection" if args.stored else "detected"))

    return Output(patterns, text)
