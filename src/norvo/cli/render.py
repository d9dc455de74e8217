"""The one place that turns a command's result into output.

A command returns an `Output`: the data `--json` prints as it is, a function
that writes the same result for a person, the exit code, and optionally
findings (file, line, rule, message) that the machine formats for code review
tools -- SARIF and GitHub annotations -- are written from. A command may also
offer formats of its own (e.g. a graph as dot); `--format` picks one.
"""

from __future__ import annotations

from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any

from norvo.cli.errors import EXIT_OK, CliError
from norvo.cli.ui import Ui, json_text

TEXT, JSON, SARIF, GITHUB = "text", "json", "sarif", "github"
FINDING_FORMATS = (SARIF, GITHUB)


@dataclass(frozen=True)
class Finding:
    """One reportable problem at a place in the project."""

    rule: str            # stable identifier, e.g. "blocked-import"
    message: str
    path: str | None = None   # relative to the project root, '/'-separated
    line: int | None = None
    level: str = "error"      # error | warning | note
    column: int | None = None  # 1-based


@dataclass
class Output:
    data: Any
    text: Callable[[Ui], None] | None = None
    code: int = EXIT_OK
    findings: Sequence[Finding] | None = None
    # Extra formats of this command: name -> function returning the whole text.
    formats: Mapping[str, Callable[[], str]] = field(default_factory=dict)


def render(output: Output, ui: Ui, fmt: str | None = None) -> int:
    """Writes `output` in `fmt` (default: JSON with --json, text otherwise)."""
    fmt = fmt or (JSON if ui.json else TEXT)
    if fmt == JSON:
        ui.dump(output.data)
    elif fmt in output.formats:
        text = output.formats[fmt]()
        ui.write(text if text.endswith("\n") or not text else text + "\n")
    elif fmt in FINDING_FORMATS:
        if output.findings is None:
            raise CliError(f"--format {fmt} is not available for this command")
        ui.write(sarif(output.findings) if fmt == SARIF else github(output.findings))
    elif fmt == TEXT:
        if output.text is not None:
            output.text(ui)
        else:
            ui.dump(output.data)
    else:
        raise CliError(f"unknown output format {fmt!r}")
    return output.code


_SARIF_LEVELS = {"error": "error", "warning": "warning", "note": "note"}


def sarif(findings: Sequence[Finding]) -> str:
    """SARIF 2.1.0, the format code-scanning services read."""
    from norvo.cli.project import version

    results = []
    for f in findings:
        result: dict[str, Any] = {"ruleId": f.rule, "level": _SARIF_LEVELS.get(f.level, "warning"),
                                  "message": {"text": f.message}}
        if f.path:
            location: dict[str, Any] = {"artifactLocation": {"uri": f.path}}
            if f.line:
                location["region"] = {"startLine": f.line}
                if f.column:
                    location["region"]["startColumn"] = f.column
            result["locations"] = [{"physicalLocation": location}]
        results.append(result)
    rules = [{"id": r} for r in sorted({f.rule for f in findings})]
    doc = {
        "$schema": "https://json.schemastore.org/sarif-2.1.0.json",
        "version": "2.1.0",
        "runs": [{"tool": {"driver": {"name": "norvo", "version": version(),
                                      "informationUri": "https://pypi.org/project/norvo/",
                                      "rules": rules}},
                  "results": results}],
    }
    return json_text(doc) + "\n"


def _gh_escape(text: str, *, prop: bool = False) -> str:
    # Workflow commands end at a newline; properties also at ',' and ':'.
    text = text.replace("%", "%25").replace("\r", "%0D").replace("\n", "%0A")
    return text.replace(":", "%3A").replace(",", "%2C") if prop else text


def github(findings: Sequence[Finding]) -> str:
    """GitHub Actions workflow commands: annotations on the changed files."""
    lines = []
    for f in findings:
        level = f.level if f.level in ("error", "warning") else "notice"
        props = []
        if f.path:
            props.append(f"file={_gh_escape(f.path, prop=True)}")
            if f.line:
                props.append(f"line={f.line}")
                if f.column:
                    props.append(f"col={f.column}")
        props.append(f"title={_gh_escape('norvo ' + f.rule, prop=True)}")
        lines.append(f"::{level} {','.join(props)}::{_gh_escape(f.message)}\n")
    return "".join(lines)
