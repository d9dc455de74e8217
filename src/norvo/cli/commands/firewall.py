"""The dependency firewall: norvo firewall check|scan|typo|rules."""

from __future__ import annotations

import argparse
import os
from collections.abc import Iterator, Mapping
from typing import TYPE_CHECKING, Any

from norvo.cli.command import Commands, Context
from norvo.cli.errors import EXIT_ERROR, EXIT_FINDINGS, EXIT_OK, EXPECTED_ERRORS, CliError
from norvo.cli.parser import project_option
from norvo.cli.render import Output
from norvo.cli.ui import Ui, plural

if TYPE_CHECKING:
    from norvo.norvo_native import Firewall

ORDER = 70

SEVERITY_STYLE = {"Critical": ("bold", "red"), "High": ("red",), "Medium": ("yellow",), "Low": ("dim",)}
STATUS_STYLE = {"allowed": ("green",), "blocked": ("bold", "red"), "typosquat": ("red",), "unknown": ("yellow",)}


def register(commands: Commands) -> None:
    group = commands.group("firewall", "dependency firewall: check, scan, typo, rules")

    q = group.add("check", cmd_check, "classify import paths: allowed, blocked, typosquat or unknown")
    project_option(q)
    q.add_argument("imports", metavar="IMPORT", nargs="+")
    q.add_argument("--ignore-unknown", action="store_true",
                   help="do not fail on imports that are merely not in the allowed list")

    q = group.add("scan", cmd_scan, "check every import of Python files (directories are searched)")
    project_option(q)
    q.add_argument("files", metavar="FILE", nargs="+")
    q.add_argument("--ignore-unknown", action="store_true",
                   help="neither show nor fail on imports that are merely not in the allowed list")

    q = group.add("typo", cmd_typo, "check package names against popular packages for typosquats")
    project_option(q)
    q.add_argument("packages", metavar="NAME", nargs="+")

    q = group.add("rules", cmd_rules, "show the policy in force")
    project_option(q)


def _firewall(nn: Any, root: str) -> Firewall:
    # An absolute root, so that the policy path it reports is one too.
    fw: Firewall = nn.Firewall(os.path.abspath(root))
    return fw


def _reason(finding: Mapping[str, Any], prefixes: list[str]) -> str:
    """The module's reason, plus what a person needs to act on it."""
    reason = str(finding["reason"])
    name = str(finding["import"])
    if finding["status"] == "unknown":
        prefix = next((p for p in prefixes if name.startswith(p)), None)
        if prefix:
            reason += f" (internal prefix {prefix!r})"
    if finding.get("suggestion"):
        reason += f"; did you mean {finding['suggestion']!r}?"
    return reason


def _is_failure(status: str, args: argparse.Namespace) -> bool:
    return status != "allowed" and not (status == "unknown" and getattr(args, "ignore_unknown", False))


def cmd_check(ctx: Context) -> Output:
    args = ctx.args
    fw = _firewall(ctx.nn, ctx.root)
    results = [{"import": name, **fw.check_import(name)} for name in args.imports]
    code = EXIT_FINDINGS if any(_is_failure(r["status"], args) for r in results) else EXIT_OK

    def text(ui: Ui) -> None:
        prefixes = fw.list_rules()["internal_prefixes"]
        rows = [((r["status"], *STATUS_STYLE.get(r["status"], ())), r["import"],
                 "" if r["allowed"] else _reason(r, prefixes)) for r in results]
        ui.table(["STATUS", "IMPORT", "REASON"], rows)
        refused = sum(1 for r in results if not r["allowed"])
        ui.out(f"{plural(len(results), 'import')} checked: {len(results) - refused} allowed, {refused} refused")

    return Output(results, text, code)


_SKIP_DIRS = {"__pycache__", "venv", "node_modules", "site-packages", "build", "dist"}


def python_files(paths: list[str]) -> Iterator[str]:
    """The given files, and the .py files below the given directories (sorted)."""
    for path in paths:
        if not os.path.isdir(path):
            yield path
            continue
        for current, dirs, files in os.walk(path):
            dirs[:] = sorted(d for d in dirs if not d.startswith(".") and d not in _SKIP_DIRS
                             and not d.endswith(".egg-info"))
            for name in sorted(files):
                if name.endswith(".py") and not name.startswith("."):
                    yield os.path.join(current, name)


def cmd_scan(ctx: Context) -> Output:
    args = ctx.args
    fw = _firewall(ctx.nn, ctx.root)
    reports: list[Mapping[str, Any]] = []
    errors = 0
    files = list(python_files(args.files))
    if not files:
        raise CliError("no Python files found in " + ", ".join(args.files))
    for path in files:
        try:
            reports.append(fw.analyze_file(path))
        except EXPECTED_ERRORS as exc:
            errors += 1
            ctx.ui.error(f"{path}: {exc}")
            reports.append({"file_path": path, "error": str(exc)})
    failing = [r for r in reports if any(_is_failure(v["status"], args) for v in r.get("violations", []))]
    code = EXIT_ERROR if errors else (EXIT_FINDINGS if failing else EXIT_OK)

    def text(ui: Ui) -> None:
        prefixes = fw.list_rules()["internal_prefixes"]
        ignored = 0
        for r in reports:
            shown = [v for v in r.get("violations", []) if _is_failure(v["status"], args)]
            ignored += len(r.get("violations", [])) - len(shown)
            if not shown:
                continue
            ui.out(ui.c(r["file_path"], "bold") + f"  {plural(r['imports_found'], 'import')}, "
                   f"{plural(len(shown), 'violation')}")
            rows = [(str(v["line"]), (v["status"], *STATUS_STYLE.get(v["status"], ())), v["import"],
                     _reason(v, prefixes)) for v in shown]
            ui.table(["LINE", "STATUS", "IMPORT", "REASON"], rows, indent=2)
        checked = len(reports) - errors
        summary = f"{plural(checked, 'file')} checked: {checked - len(failing)} passed, {len(failing)} failed"
        if ignored:
            summary += f" ({plural(ignored, 'unknown import')} ignored)"
        if errors:
            summary += f", {plural(errors, 'file')} could not be read"
        ui.out(ui.c(summary, "green" if code == EXIT_OK else "bold"))

    return Output(reports, text, code)


def cmd_typo(ctx: Context) -> Output:
    fw = _firewall(ctx.nn, ctx.root)
    results = [{"package": name, **fw.check_typosquat(name)} for name in ctx.args.packages]
    code = EXIT_FINDINGS if any(r["is_typosquat"] for r in results) else EXIT_OK

    def text(ui: Ui) -> None:
        ui.table(["PACKAGE", "VERDICT"],
                 [(r["package"], (f"looks like {r['intended_package']} (similarity {r['similarity']:.3f})", "red")
                   if r["is_typosquat"] else ("not a typosquat", "green")) for r in results])

    return Output(results, text, code)


def cmd_rules(ctx: Context) -> Output:
    root = ctx.root
    nn = ctx.nn
    rules = _firewall(nn, root).list_rules()

    def text(ui: Ui) -> None:
        if rules["config_source"] == "file":
            source = rules["config_path"]
            # A rejected policy file falls back to the defaults silently (the
            # reason is only logged), while the source still reads "file".
            defaults = _firewall(nn, os.path.join(root, ".norvo", "firewall.yaml", "none")).list_rules()
            if _same_rules(rules, defaults):
                source += ui.c("  (the production defaults are in force: the file was rejected or repeats "
                               "them; --verbose shows why a file is rejected)", "yellow")
        else:
            source = "production defaults (no .norvo/firewall.yaml)"
        ui.out(f"Policy:   {source}")
        ui.out(f"Version:  {rules['version']}    mode: {rules['policy_mode']}    "
               f"typo detection: {'on' if rules['typo_detection_enabled'] else 'off'}")
        prefixes = ", ".join(rules["internal_prefixes"]) or "none"
        ui.out(f"Internal: {prefixes}")
        ui.out()
        allowed = rules["allowed_packages"]
        ui.out(ui.c(f"Allowed packages ({len(allowed)}):", "bold"))
        for line in _wrap(allowed, 76):
            ui.out("  " + line)
        blocked = rules["blocked_patterns"]
        ui.out()
        ui.out(ui.c(f"Blocked patterns ({len(blocked)}):", "bold"))
        if blocked:
            ui.table(["SEVERITY", "PATTERN", "REASON"],
                     [((b["severity"], *SEVERITY_STYLE.get(b["severity"], ())), b["pattern"], b["reason"])
                      for b in blocked], indent=2)

    return Output(rules, text)


def _same_rules(a: Mapping[str, Any], b: Mapping[str, Any]) -> bool:
    skip = {"config_source", "config_path"}
    return {k: v for k, v in a.items() if k not in skip} == {k: v for k, v in b.items() if k not in skip}


def _wrap(words: list[str], width: int) -> list[str]:
    lines, current = [], ""
    for word in words:
        candidate = f"{current}, {word}" if current else word
        if current and len(candidate) > width:
            lines.append(current + ",")
            current = word
        else:
            current = candidate
    if current:
        lines.append(current)
    return lines
