"""Where and how a command writes: results on stdout, everything else on stderr.

Colour only on a terminal, never with NO_COLOR, TERM=dumb or --no-color.
Everything written is escaped: file names, routes and source text come from
the project, and a control character in them (ESC, a newline, a carriage
return, a bidirectional override) must not rewrite what the terminal shows.
"""

from __future__ import annotations

import contextlib
import json
import os
import re
import secrets
import subprocess
import sys
import time
from collections.abc import Iterable, Iterator, Sequence
from typing import Any, TextIO


# C0 controls except tab, DEL, C1 controls, and the bidirectional overrides
# and isolates that reorder what a terminal shows; lone surrogates (names
# that were not UTF-8) could not even be written.
_UNSAFE = re.compile("[\x00-\x08\x0a-\x1f\x7f-\x9f\u202a-\u202e\u2066-\u2069\ud800-\udfff]")
_NAMED = {"\n": "\\n", "\r": "\\r", "\x1b": "\\x1b"}
# In JSON the C0 controls are escaped already; the rest of the set is not.
_UNSAFE_IN_JSON = re.compile("[\x7f-\x9f\u202a-\u202e\u2066-\u2069\ud800-\udfff]")


def _escape_char(m: re.Match[str]) -> str:
    ch = m.group(0)
    return _NAMED.get(ch) or (f"\\x{ord(ch):02x}" if ord(ch) < 0x100 else f"\\u{ord(ch):04x}")


def escape(text: str) -> str:
    """`text` with every control character written as an escape sequence."""
    return _UNSAFE.sub(_escape_char, text)


def json_text(value: Any) -> str:
    text = json.dumps(value, indent=2, ensure_ascii=False)
    return _UNSAFE_IN_JSON.sub(lambda m: f"\\u{ord(m.group(0)):04x}", text)


_CODES = {
    "bold": "1", "dim": "2", "red": "31", "green": "32", "yellow": "33",
    "blue": "34", "magenta": "35", "cyan": "36",
}


def _wants_color(stream: TextIO, disabled: bool) -> bool:
    # NO_COLOR wins over everything (any non-empty value, as no-color.org asks).
    if disabled or os.environ.get("NO_COLOR") or os.environ.get("TERM") == "dumb":
        return False
    try:
        return stream.isatty()
    except (AttributeError, ValueError):
        return False


class Ui:
    """Where and how the command writes: stdout for results, stderr for the rest."""

    def __init__(self, *, json_mode: bool, no_color: bool, verbose: int, quiet: bool = False) -> None:
        self.json = json_mode
        self.verbose = verbose
        self.quiet = quiet
        self.color = _wants_color(sys.stdout, no_color)
        self.err_color = _wants_color(sys.stderr, no_color)
        # c() marks its colour codes with this tag instead of ESC; out() turns
        # the tag back into ESC after escaping everything else. Text from the
        # project cannot contain the tag: it is random per run.
        self._tag = f"\ue000{secrets.token_hex(8)}"

    # -- plain writing
    def out(self, text: str = "") -> None:
        sys.stdout.write(self._final(text) + "\n")

    def note(self, text: str) -> None:
        """A remark for the person at the terminal; never mixed into stdout (-q drops it)."""
        if not self.quiet:
            sys.stderr.write(self._paint(escape(text), "dim", on=self.err_color) + "\n")

    def warn(self, text: str) -> None:
        """A warning: shown even with -q, on stderr."""
        prefix = self._paint("norvo: warning:", "bold", "yellow", on=self.err_color)
        sys.stderr.write(f"{prefix} {escape(text)}\n")

    def error(self, text: str) -> None:
        prefix = self._paint("norvo: error:", "bold", "red", on=self.err_color)
        sys.stderr.write(f"{prefix} {escape(text)}\n")

    def dump(self, value: Any) -> None:
        sys.stdout.write(json_text(value) + "\n")

    def write(self, text: str) -> None:
        """Text of a machine format (SARIF, dot, ...) that escaped its own content."""
        sys.stdout.write(escape_lines(text))

    # -- colour
    def _paint(self, text: str, *styles: str, on: bool) -> str:
        if not on or not styles or not text:
            return text
        codes = ";".join(_CODES[s] for s in styles)
        return f"\x1b[{codes}m{text}\x1b[0m"

    def c(self, text: str, *styles: str) -> str:
        text = escape(text)
        if not self.color or not styles or not text:
            return text
        codes = ";".join(_CODES[s] for s in styles)
        return f"{self._tag}{codes}m{text}{self._tag}0m"

    def _final(self, text: str) -> str:
        first, *coloured = text.split(self._tag)
        return escape(first) + "".join("\x1b[" + escape(part) for part in coloured)

    # -- tables
    def table(self, headers: Sequence[str], rows: Iterable[Sequence[Any]], indent: int = 0) -> None:
        """Left-aligned columns; a cell is a str or a (str, style, ...) tuple."""
        cells = [[_cell(v) for v in row] for row in rows]
        head: list[tuple[str, tuple[str, ...]]] = [(h, ("bold",)) for h in headers]
        widths = [len(h) for h in headers]
        for row in cells:
            for i, (text, _) in enumerate(row):
                widths[i] = max(widths[i], len(text))
        pad = " " * indent
        for row in [head, *cells]:
            parts = []
            for i, (text, styles) in enumerate(row):
                last = i == len(row) - 1
                shown = text if last else text.ljust(widths[i])
                parts.append(self.c(shown, *styles) if styles else shown)
            self.out((pad + "  ".join(parts)).rstrip())

    # -- progress
    @contextlib.contextmanager
    def progress(self, label: str, *, announce: bool = False) -> Iterator[None]:
        """Shows `label` with a spinner and the elapsed time while the block runs.

        Native calls hold the interpreter lock for their whole duration, so no
        Python thread of this process could redraw anything meanwhile. The
        spinner therefore runs in a small child interpreter that only needs the
        terminal; closing its stdin stops it and makes it erase its line.
        Without a terminal on stderr there is nothing to animate: `announce`
        then prints the label once, and the caller reports the elapsed time.
        """
        spinning = (sys.stderr.isatty() and not self.verbose and not self.quiet
                    and os.environ.get("TERM") != "dumb")
        proc = None
        if spinning:
            try:
                proc = subprocess.Popen(
                    [sys.executable, "-I", "-S", "-c", _SPINNER, escape(label), repr(time.time()), "0.4"],
                    stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=sys.stderr.fileno())
            except (OSError, ValueError):
                proc = None
        if proc is None and announce and not self.json and not self.quiet:
            self.note(f"{label} ...")
        try:
            yield
        finally:
            if proc is not None:
                _stop_spinner(proc)


def _cell(value: Any) -> tuple[str, tuple[str, ...]]:
    # Escaped before the widths are measured: an escape is wider than its character.
    if isinstance(value, tuple):
        return escape(str(value[0])), tuple(value[1:])
    return escape("" if value is None else str(value)), ()


def escape_lines(text: str) -> str:
    """escape() for a text of several lines: the line breaks stay."""
    return "\n".join(escape(line) for line in text.split("\n"))


def _stop_spinner(proc: subprocess.Popen[bytes]) -> None:
    try:
        if proc.stdin is not None:
            proc.stdin.close()
        proc.wait(timeout=2)
    except (OSError, subprocess.TimeoutExpired):
        proc.kill()
        proc.wait()


# Runs in a child interpreter (-I -S: no site, no user paths). It redraws one
# line on stderr until its stdin reaches end of file, which also happens when
# the parent dies, and ignores Ctrl-C so that only the parent reports it.
_SPINNER = r"""
import os, select, signal, sys, time
signal.signal(signal.SIGINT, signal.SIG_IGN)
label, start, delay = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
frames, i, width = "|/-\\", 0, 0
while True:
    ready, _, _ = select.select([0], [], [], 0.1)
    if ready and not os.read(0, 64):
        break
    elapsed = time.time() - start
    if elapsed >= delay:
        try:  # a wrapped line could not be redrawn in place
            room = os.get_terminal_size(2).columns - 1
        except OSError:
            room = 0
        room = room if room >= 20 else 79  # 0 columns: size unknown
        tail = f" ... {elapsed:.1f}s"
        line = f"{frames[i % 4]} {label}"[: max(room - len(tail), 10)] + tail
        sys.stderr.write("\r" + line.ljust(width))
        sys.stderr.flush()
        width, i = max(width, len(line)), i + 1
if width:
    sys.stderr.write("\r" + " " * width + "\r")
    sys.stderr.flush()
"""


def plural(n: int, word: str, plural: str | None = None) -> str:
    return f"{n} {word if n == 1 else (plural or word + 's')}"


def seconds(elapsed: float) -> str:
    return f"{elapsed * 1000:.0f} ms" if elapsed < 1 else f"{elapsed:.2f} s"
