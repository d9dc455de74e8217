"""The command line's grammar: global options, shared option helpers, and the
parser assembled from the command modules in `norvo.cli.commands`.

argparse rather than click: it ships with Python, so the package keeps no
dependency besides its own native module, and its parsers compose per module.
"""

from __future__ import annotations

import argparse
import difflib
import importlib
import re
import pkgutil
import sys
from types import ModuleType
from typing import NoReturn

from norvo.cli.command import Commands
from norvo.cli.errors import EXIT_ERROR

SEVERITIES = ("Critical", "High", "Medium", "Low")  # most severe first

EXIT_CODES_HELP = """exit codes:
  0    success: nothing found
  1    a check found something (violations, cycles, typosquats, parse errors with
       --fail-on-parse-error)
  2    usage or input error (the message on stderr says which argument or file)
  130  interrupted (Ctrl-C)

examples:
  norvo scan                        index the project around the current folder
  norvo search get_current_user     find a definition
  norvo -C ~/src/shop deps app/main.py
  norvo completion bash > ~/.local/share/bash-completion/completions/norvo"""


class Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        self.print_usage(sys.stderr)
        self.exit(EXIT_ERROR, f"norvo: error: {message}{_did_you_mean(message)}\n")


def _did_you_mean(message: str) -> str:
    # argparse: "argument COMMAND: invalid choice: 'serch' (choose from 'scan', 'search', ...)"
    m = re.search(r"invalid choice: '([^']*)' \(choose from (.*)\)", message)
    if not m:
        return ""
    choices = re.findall(r"'([^']*)'", m.group(2))
    close = difflib.get_close_matches(m.group(1), choices, n=1, cutoff=0.6)
    return f"\n  did you mean '{close[0]}'?" if close else ""


# -- argument types


MAX_COUNT = 2**31 - 1  # far above any file length or result count, within every native integer


def count(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"must not be negative: {text}")
    if value > MAX_COUNT:
        raise argparse.ArgumentTypeError(f"too large: {text} (at most {MAX_COUNT})")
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
    common.add_argument("-q", "--quiet", action="store_true", default=argparse.SUPPRESS,
                        help="print only results, warnings and errors (no notes, no progress)")
    common.add_argument("--no-color", action="store_true", default=argparse.SUPPRESS,
                        help="no colour (also off when NO_COLOR is set or output is not a terminal)")
    common.add_argument("-C", "--project", metavar="DIR", default=argparse.SUPPRESS,
                        help="run as if started in DIR: the project is the nearest folder from DIR "
                             "upwards with .norvo/, pyproject.toml or .git (default: from the current folder)")
    return common


def build_parser() -> argparse.ArgumentParser:
    common = _common()
    parser = Parser(prog="norvo", parents=[common], formatter_class=argparse.RawDescriptionHelpFormatter,
                    description="Index a Python code base and police its dependencies.\n\n"
                                "The project is the nearest folder, from the current one (or -C DIR) "
                                "upwards,\nthat holds .norvo/, pyproject.toml or .git.",
                    epilog=EXIT_CODES_HELP)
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
