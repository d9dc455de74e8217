"""The `norvo` command-line tool: index, query and police a Python project.

Every subcommand is a thin layer over `norvo.norvo_native`: it opens an `Atlas`
or a `Firewall`, calls one or two methods and returns the result to one
renderer, which prints it for a person (aligned tables, short summaries,
colour on a terminal) or, with `--json`, exactly as the module returned it.

Layout: `parser` (grammar and shared options), `ui` (terminal output),
`project` (which project, which paths), `render` (the output formats),
`command` (what a command module gets), `commands/` (one module per group).

Exit codes: 0 success, 1 a check found something, 2 usage or input error,
130 interrupted.
"""

from norvo.cli.errors import EXIT_ERROR, EXIT_FINDINGS, EXIT_OK, CliError
from norvo.cli.main import main
from norvo.cli.parser import build_parser
from norvo.cli.ui import Ui

__all__ = ["EXIT_ERROR", "EXIT_FINDINGS", "EXIT_OK", "CliError", "Ui", "build_parser", "main"]
