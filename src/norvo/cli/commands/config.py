"""The project's settings: norvo config check."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

from norvo.cli.command import Commands, Context
from norvo.cli.errors import EXIT_ERROR, EXIT_OK
from norvo.cli.project import shown_path
from norvo.cli.render import Output
from norvo.cli.ui import Ui, plural

ORDER = 80

PRECEDENCE = """where settings come from:
  .norvo/config.toml if it exists, else the [tool.norvo] table of pyproject.toml
  (same sections and keys, e.g. [tool.norvo.atlas]). The first one found is used
  whole: the two are never merged. A value of the wrong type makes norvo ignore
  the whole file and use the defaults; an unknown key is ignored alone."""


def register(commands: Commands) -> None:
    group = commands.group("config", "the project's settings: check")
    group.add("check", cmd_check, "check the settings file: exit 2 when anything in it is rejected or unknown",
              epilog=PRECEDENCE, examples=["norvo config check", "norvo -C ~/src/shop config check --json"])


def describe(problem: Mapping[str, Any]) -> str:
    where = problem["file"] + (f":{problem['line']}" if problem["line"] else "")
    what = f"{problem['key']}: " if problem["key"] else ""
    effect = "; the whole file is ignored and the defaults apply" if problem["rejected"] else ""
    return f"{where}: {what}{problem['message']}{effect}"


def cmd_check(ctx: Context) -> Output:
    report = ctx.nn.check_config(shown_path(ctx.root))
    problems = report["problems"]

    def text(ui: Ui) -> None:
        source = report["source"] or "the defaults (no settings file in use)"
        ui.out(f"Settings: {source}")
        for p in problems:
            ui.out(f"  {describe(p)}")
        ui.out(f"{plural(len(problems), 'problem')}" if problems else "No problems.")

    return Output(report, text, EXIT_ERROR if problems else EXIT_OK)
