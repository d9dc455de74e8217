"""The entry point: parse, run one command, render its output, map failures to exit codes."""

from __future__ import annotations

import os
import sys
from collections.abc import Sequence

from norvo.cli.command import Context
from norvo.cli.errors import EXIT_ERROR, EXIT_INTERRUPTED, EXIT_OK, EXPECTED_ERRORS, CliError
from norvo.cli.messages import user_message
from norvo.cli.parser import build_parser
from norvo.cli.project import version
from norvo.cli.render import render
from norvo.cli.ui import Ui


def main(argv: Sequence[str] | None = None) -> int:
    try:
        return _main(argv)
    except KeyboardInterrupt:
        # Also while parsing or loading the module, before a Ui exists.
        sys.stderr.write("norvo: interrupted\n")
        return EXIT_INTERRUPTED


def _main(argv: Sequence[str] | None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    ui = Ui(json_mode=getattr(args, "json", False), no_color=getattr(args, "no_color", False),
            verbose=getattr(args, "verbose", 0) or 0, quiet=getattr(args, "quiet", False))
    ctx = Context(args, ui)
    try:
        if args.version:
            ui.out(f"norvo {version()}")
            return EXIT_OK
        handler = getattr(args, "run", None)
        if handler is None:
            parser.print_help(sys.stderr)
            return EXIT_ERROR
        if ui.verbose:
            if not ui.err_color:  # the module colours its log unless NO_COLOR says otherwise
                os.environ["NO_COLOR"] = "1"
            ctx.nn.init_logging("trace" if ui.verbose > 1 else "debug")
        output = handler(ctx)
        code = render(output, ui, getattr(args, "format", None))
        sys.stdout.flush()
        return code
    except BrokenPipeError:
        # The reader went away (norvo ... | head): stop quietly.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return EXIT_OK
    except (CliError, OverflowError, *EXPECTED_ERRORS) as exc:
        ui.error(user_message(exc, ctx))
        return EXIT_ERROR
    except KeyboardInterrupt:
        ui.error("interrupted")
        return EXIT_INTERRUPTED
    finally:
        output = None  # releases the Atlas, so that close() may remove what it made
        ctx.close()
