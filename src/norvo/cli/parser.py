"""The command line's grammar: global options, shared option helpers, and the
parser assembled from the command modules in `norvo.cli.commands`.

argparse rather than click: it ships with Python, so the package keeps no
dependency besides its own native module, and its parsers compose per module.
"""

from __future__ import annotations

import argparse
import importlib
import pkgutil
import sys
from types import ModuleType
from typing import NoReturn

from norvo.cli.command import Commands
from norvo.cli.errors import EXIT_ERROR

SEVERITIES = ("Critical", "High", "Medium", "Low")  # most severe first


class Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        self.print_usage(sys.stderr)
        self.exit(EXIT_ERROR, f"norvo: error: {message}\n")


# -- argument types


def count(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"must not be negative: {text}")
    return value


def line(text: str) -> int:
    value = count(text)
    if value == 0:
        raise argparse.ArgumentTypeError("line numbers start at 1")
    return value


def severity(text: str) -> str:
    for name in SEVERITIES:
        if name.lower() == text.lower():
            return name
    raise argparse.ArgumentTypeError(f"invalid severity {text!r} (choose from {', '.join(SEVERITIES)})")


# -- options shared by several commands


def project_option(p: argparse.ArgumentParser) -> None:
    p.add_argument("-C", "--project", metavar="DIR", help="project directory (default: the current one)")


def path_argument(p: argparse.ArgumentParser) -> None:
    p.add_argument("path", nargs="?", metavar="PATH", help="project directory (default: .)")


def refresh_option(p: argparse.ArgumentParser) -> None:
    p.add_argument("--no-refresh", action="store_true",
                   help="read the index as it is, without the freshness check that may rescan")


def findings_format_option(p: argparse.ArgumentParser) -> None:
    """--format for a command whose results are findings (see render.Finding)."""
    p.add_argument("--format", choices=("text", "json", "sarif", "github"), default=None,
                   help="output format: text (default), json, sarif (code scanning) or "
                        "github (annotations in GitHub Actions)")


def _common() -> Parser:
    # SUPPRESS keeps a subcommand's unset option from hiding the same option
    # given before the subcommand name (norvo --json scan == norvo scan --json).
    common = Parser(add_help=False)
    common.add_argument("--json", action="store_true", default=argparse.SUPPRESS,
                        help="print the result as JSON for machines")
    common.add_argument("-v", "--verbose", action="count", default=argparse.SUPPRESS,
                        help="turn on the module's log output on stderr (-vv for trace)")
    common.add_argument("--no-color", action="store_true", default=argparse.SUPPRESS,
                        help="no colour (also off when NO_COLOR is set or output is not a terminal)")
    return common


def build_parser() -> argparse.ArgumentParser:
    common = _common()
    parser = Parser(prog="norvo", parents=[common],
                    description="Index a Python code base and police its dependencies.",
                    epilog="Exit codes: 0 success, 1 a check found violations, 2 usage or input error.")
    parser.add_argument("--version", action="store_true", help="print the version and exit")
    sub = parser.add_subparsers(title="commands", metavar="COMMAND", parser_class=Parser)
    commands = Commands(sub, common)
    for module in command_modules():
        module.register(commands)
    return parser


def command_modules() -> list[ModuleType]:
    """Every module of norvo.cli.commands, in the order of their ORDER."""
    from norvo.cli import commands as package

    found = [importlib.import_module(f"{package.__name__}.{info.name}")
             for info in pkgutil.iter_modules(package.__path__) if not info.name.startswith("_")]
    return sorted(found, key=lambda m: (getattr(m, "ORDER", 100), m.__name__))
