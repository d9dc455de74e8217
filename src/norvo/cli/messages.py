"""Failures in the words of the command line.

The native module's messages are written for the Python API and stay as they
are there; here the ones a person meets most often are restated with the file
or argument they concern and what to do about it. Anything not recognised is
shown as the module said it.
"""

from __future__ import annotations

import re
from collections.abc import Callable
from typing import TYPE_CHECKING

from norvo.cli.errors import CliError

if TYPE_CHECKING:
    from norvo.cli.command import Context

_DENIED = re.compile(r"Access to '(.*)' is denied by security configuration")
_GLOB = re.compile(r"Invalid glob pattern '(.*)': Pattern syntax error near position (\d+): (.*)$")
_POLICY = re.compile(r"Analysis config error in '(.*)': (.*?)(?: at line (\d+) column \d+)?$", re.S)
_SPAN = re.compile(r"Requested span (\d+)-(\d+) produced no content")
# A request the index cannot answer (an endpoint that is not there, ...),
# wrapped by the module as an unavailable database.
_UNAVAILABLE = re.compile(r"(?:Database error: )?Atlas unavailable: (.*) \(recoverable: (?:true|false)\)$", re.S)
_ROUTES = "'norvo fastapi routers' lists the endpoints"
_REQUESTS: list[tuple[re.Pattern[str], Callable[[re.Match[str]], str]]] = [
    (re.compile(r"No FastAPI endpoint matched method='(.*?)' and path='(.*?)'(?:; closest candidates: (.*))?$"),
     lambda m: f"no FastAPI endpoint matches {m[1]} {m[2]}" + (f" (closest: {m[3]})" if m[3] else "")
               + f"; {_ROUTES}"),
    (re.compile(r"Best route score \d+ below threshold for method='(.*)', path='(.*)'$"),
     lambda m: f"no FastAPI endpoint matches {m[1]} {m[2]} closely enough; {_ROUTES}"),
    (re.compile(r"Ambiguous route for method='(.*)', path='(.*)'\."),
     lambda m: f"{m[1]} {m[2]} matches several endpoints equally well; name one with --handler NAME ({_ROUTES})"),
    (re.compile(r"Handler qualified name '(.*)' did not resolve to a FastAPI endpoint$"),
     lambda m: f"{m[1]}: no FastAPI endpoint has this handler (give its qualified name); {_ROUTES}"),
    (re.compile(r"No FastAPI endpoint artifacts found"), lambda m: "the project has no FastAPI endpoints"),
    (re.compile(r"strict mode failed: (\d+) unresolved"),
     lambda m: f"--strict: {m[1]} dependencies, schemas or routers of this endpoint did not resolve; "
               "leave out --strict for a partial capsule that lists them"),
]


def user_message(exc: BaseException, ctx: Context) -> str:
    text = str(exc) or type(exc).__name__
    if isinstance(exc, CliError):
        return text
    args = ctx.args
    file = getattr(args, "file", None)
    root = _root(ctx)
    if m := _DENIED.search(text):
        return (f"{file or m.group(1)}: norvo does not read this file: the security settings exclude it "
                "([security] in .norvo/config.toml or [tool.norvo.security] in pyproject.toml)")
    if m := _GLOB.search(text):
        return f"invalid glob {m.group(1)!r} (at character {int(m.group(2)) + 1}): {m.group(3)}"
    if "database is locked" in text or "database is busy" in text:
        return (f"the index of {root} is being written by another process; "
                "try again when it has finished")
    if "No such file or directory" in text and file:
        return f"{file}: no such file in the project {root}"
    if m := _POLICY.search(text):
        where = f"{m.group(1)}:{m.group(3)}" if m.group(3) else m.group(1)
        return f"invalid FastAPI scaling policy {where}: {m.group(2)}"
    if m := _SPAN.search(text):
        return f"{file or 'the file'}: line {m.group(1)} is past the end of the file"
    if isinstance(exc, OverflowError):
        return f"a number is too large: {text}"
    if m := _UNAVAILABLE.search(text):
        inner = m.group(1)
        for pattern, say in _REQUESTS:
            if found := pattern.search(inner):
                return say(found)
        return inner
    return text


def _root(ctx: Context) -> str:
    try:
        return ctx.root
    except CliError:
        return "the project"
