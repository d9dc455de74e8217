"""What a command module sees: the context of a run and the registry it adds itself to.

A command module in `norvo.cli.commands` defines `ORDER` (its place in
`norvo --help`) and `register(commands)`; each of its handlers takes the
`Context` and returns an `Output` for the renderer.
"""

from __future__ import annotations

import argparse
import functools
from collections.abc import Callable, Sequence
from typing import TYPE_CHECKING, Any

from norvo.cli import project
from norvo.cli.render import Output
from norvo.cli.ui import Ui

if TYPE_CHECKING:
    from norvo.norvo_native import Atlas


class Context:
    """One run of one command: its arguments, its terminal, its project."""

    def __init__(self, args: argparse.Namespace, ui: Ui) -> None:
        self.args = args
        self.ui = ui

    @functools.cached_property
    def nn(self) -> Any:
        return project.native()

    @functools.cached_property
    def root(self) -> str:
        return project.project_dir(self.args)

    def atlas(self) -> Atlas:
        return project.open_atlas(self.nn, self.root)

    def refresh(self, atlas: Atlas) -> None:
        project.refresh_index(atlas, self.ui, self.root, self.args)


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
            from norvo.cli.errors import CliError
            raise CliError(f"'{full}' needs a subcommand; see '{full} --help'")

        p = self.add(name, needs_subcommand, help_text, examples=examples)
        sub = p.add_subparsers(title="commands", metavar="COMMAND", parser_class=type(p))
        return Commands(sub, self._common, full)
