"""The dependency firewall: norvo firewall check|scan|deps|typo|rules."""

from __future__ import annotations

import argparse
import json
import os
from collections import Counter
from collections.abc import Iterator, Mapping
from typing import TYPE_CHECKING, Any

from norvo import firewall_deps as deps
from norvo.cli.command import Commands, Context
from norvo.cli.errors import EXIT_ERROR, EXIT_FINDINGS, EXIT_OK, EXPECTED_ERRORS, CliError
from norvo.cli.parser import findings_format_option
from norvo.cli.render import Finding, Output
from norvo.cli.ui import Ui, plural

if TYPE_CHECKING:
    from norvo.norvo_native import Firewall

ORDER = 70

SEVERITY_STYLE = {"Critical": ("bold", "red"), "High": ("red",), "Medium": ("yellow",), "Low": ("dim",)}
STATUS_STYLE = {"allowed": ("green",), "blocked": ("bold", "red"), "typosquat": ("red",), "unknown": ("yellow",)}


def register(commands: Commands) -> None:
    group = commands.group("firewall", "dependency firewall: check, scan, typo, rules",
                           examples=["norvo firewall scan app/", "norvo firewall check requests reqeusts"])

    q = group.add("check", cmd_check, "classify import paths: allowed, blocked, typosquat or unknown",
                  examples=["norvo firewall check requests reqeusts os.system",
                            "norvo firewall check flask --ignore-unknown"])
    q.add_argument("imports", metavar="IMPORT", nargs="+", help="dotted import paths, e.g. requests or os.system")
    q.add_argument("--ignore-unknown", action="store_true",
                   help="do not fail on imports that are merely not in the allowed list")

    q = group.add("scan", cmd_scan, "check every import of Python files and the names in dependency files "
                  "(directories are searched)",
                  examples=["norvo firewall scan app/ --ignore-unknown", "norvo firewall scan app/main.py --json",
                            "norvo firewall scan . --format github"])
    q.add_argument("files", metavar="FILE", nargs="+", help="Python or dependency files, or folders to search")
    _finding_options(q, "imports")

    q = group.add("deps", cmd_deps, "check the declared dependencies: requirements*.txt, pyproject.toml, setup.cfg",
                  examples=["norvo firewall deps", "norvo firewall deps requirements.txt --format sarif"])
    q.add_argument("files", metavar="FILE", nargs="*",
                   help="dependency files (default: those of the project)")
    _finding_options(q, "dependencies")

    q = group.add("typo", cmd_typo, "check package names against popular packages for typosquats",
                  examples=["norvo firewall typo reqests numpyy"])
    q.add_argument("packages", metavar="NAME", nargs="+", help="package names as given to pip")

    q = group.add("rules", cmd_rules, "show the policy in force", examples=["norvo firewall rules"])


def _finding_options(q: argparse.ArgumentParser, what: str) -> None:
    findings_format_option(q)
    q.add_argument("--ignore-unknown", action="store_true",
                   help=f"neither show nor fail on {what} that are merely not in the allowed list")
    q.add_argument("--baseline", metavar="FILE", help="accept the findings recorded in FILE: only new ones fail")
    q.add_argument("--write-baseline", metavar="FILE", help="record the current findings in FILE and exit 0")


def _firewall(nn: Any, root: str, *, strict: bool = True) -> Firewall:
    """The project's firewall. The module falls back to the production
    defaults when the project's policy file is invalid; a command refuses
    to run on a policy nobody wrote (exit 2, with where and why)."""
    # An absolute root, so that the policy path it reports is one too.
    fw: Firewall = nn.Firewall(os.path.abspath(root))
    if strict and fw.policy_errors:
        e = fw.policy_errors[0]
        where = f"{e['file']}:{e['line']}" if e["line"] else e["file"]
        raise CliError(f"invalid firewall policy {where}: {e['message']}")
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


def python_files(paths: list[str], refused: list[tuple[str, str]] | None = None) -> Iterator[str]:
    """The given files, and the .py files below the given directories (sorted).
    Folders that cannot be listed go to `refused` as (path, reason)."""
    def note(err: OSError) -> None:
        if refused is not None:
            refused.append((err.filename or "", f"Cannot read directory: {err.strerror}"))

    for path in paths:
        if not os.path.isdir(path):
            yield path
            continue
        for current, dirs, files in os.walk(path, onerror=note):
            dirs[:] = sorted(d for d in dirs if not d.startswith(".") and d not in _SKIP_DIRS
                             and not d.endswith(".egg-info"))
            for name in sorted(files):
                # A folder's contents are the repository's: a "module" that is
                # a pipe or a link to a device is never opened.
                full = os.path.join(current, name)
                if name.endswith(".py") and not name.startswith(".") and os.path.isfile(full):
                    yield full


# Rule ids of the findings (SARIF, GitHub annotations, baselines).
RULES = {
    ("import", "blocked"): "firewall-blocked-import", ("import", "typosquat"): "firewall-typosquat-import",
    ("import", "unknown"): "firewall-unknown-import", ("dependency", "blocked"): "firewall-blocked-dependency",
    ("dependency", "typosquat"): "firewall-typosquat-dependency",
    ("dependency", "unknown"): "firewall-unknown-dependency",
}
NOT_CHECKED, UNUSED = "firewall-not-checked", "firewall-unused-suppression"


def _relative(root: str, path: str) -> str:
    full = os.path.abspath(path)
    base = os.path.abspath(root)
    return os.path.relpath(full, base).replace(os.sep, "/") if full.startswith(base + os.sep) else full


def _findings(root: str, reports: list[dict[str, Any]], args: argparse.Namespace) -> list[Finding]:
    out = []
    for r in reports:
        path = _relative(root, r["file_path"])
        if "error" in r:
            out.append(Finding(NOT_CHECKED, f"not checked: {r['error']}", path, r.get("line") or None, "error"))
            continue
        kind, items = ("dependency", r["dependencies"]) if "dependencies" in r else ("import", r["violations"])
        for v in items:
            if not _is_failure(v["status"], args):
                continue
            message = str(v["reason"]) + (f"; did you mean '{v['suggestion']}'?" if v.get("suggestion") else "")
            level = "warning" if v["status"] == "unknown" else "error"
            subject = v.get("import", v.get("name", ""))
            out.append(Finding(RULES[(kind, v["status"])], f"{subject}: {message}", path, v.get("line") or None,
                               level, v.get("column") or None))
        for s in r.get("unused_suppressions", []):
            names = f" [{', '.join(s['imports'])}]" if s["imports"] else ""
            out.append(Finding(UNUSED, f"'# norvo: allow'{names} matches no finding", path, s["line"], "note"))
    return out


def _baseline_key(f: Finding) -> str:
    # Lines move as code is edited: the file, the rule and the message (which
    # names the import) identify a finding.
    return json.dumps([f.path, f.rule, f.message])


def _apply_baseline(args: argparse.Namespace, findings: list[Finding]) -> tuple[list[Finding], int]:
    """Findings the baseline does not accept (plus its entries that matched
    nothing, as notes), and how many it accepted."""
    try:
        with open(args.baseline, encoding="utf-8") as fh:
            doc = json.load(fh)
        accepted = Counter(json.dumps(e) for e in doc["findings"])
    except (OSError, ValueError, KeyError, TypeError) as exc:
        raise CliError(f"cannot use baseline {args.baseline}: {getattr(exc, 'strerror', None) or exc}") from None
    fresh, matched = [], 0
    for f in findings:
        key = _baseline_key(f)
        if accepted[key] > 0:
            accepted[key] -= 1
            matched += 1
        else:
            fresh.append(f)
    for key, n in sorted(accepted.items()):
        path, rule, message = json.loads(key)
        fresh += [Finding(UNUSED, f"baseline entry matches no finding: {rule} {message}", path, None, "note")] * n
    return fresh, matched


def _write_baseline(path: str, findings: list[Finding]) -> int:
    entries = sorted(json.loads(_baseline_key(f)) for f in findings if f.rule != UNUSED)
    with open(path, "w", encoding="utf-8") as out:
        json.dump({"version": 1, "findings": entries}, out, indent=1)
        out.write("\n")
    return len(entries)


def _dependency_reports(fw: Any, files: list[str]) -> list[dict[str, Any]]:
    """One report per dependency file read, one error entry per file or line
    that could not be checked."""
    declared = deps.read_declarations(files)
    by_file: dict[str, list[dict[str, Any]]] = {f: [] for f in declared.files}
    for item in declared.items:
        by_file.setdefault(item.file, []).append(deps.check_declared(fw, item))
    reports: list[dict[str, Any]] = [
        {"file_path": f, "dependencies": results, "passed": all(r["status"] == "allowed" for r in results)}
        for f, results in by_file.items()]
    reports += [{"file_path": n.file, "line": n.line, "error": n.reason} for n in declared.not_checked]
    return reports


def _run_findings(ctx: Context, fw: Any, reports: list[dict[str, Any]], checked: int) -> Output:
    args = ctx.args
    findings = _findings(ctx.root, reports, args)
    if args.write_baseline:
        n = _write_baseline(args.write_baseline, findings)
        return Output({"baseline": args.write_baseline, "findings": n},
                      lambda ui: ui.out(f"{plural(n, 'finding')} recorded in {args.write_baseline}"))
    accepted = 0
    if args.baseline:
        findings, accepted = _apply_baseline(args, findings)
        kept = {(f.path, f.line) for f in findings}
        for r in reports:  # what the baseline accepts no longer fails the file
            path = _relative(ctx.root, r["file_path"])
            for key in ("violations", "dependencies"):
                if key in r:
                    r[key] = [v for v in r[key] if v.get("status") == "allowed" or (path, v.get("line")) in kept]
    errors = sum(1 for r in reports if "error" in r)
    failing = [r for r in reports if any(_is_failure(v["status"], args)
                                         for v in r.get("violations", r.get("dependencies", [])))]
    code = EXIT_ERROR if errors else (EXIT_FINDINGS if failing else EXIT_OK)

    def text(ui: Ui) -> None:
        prefixes = fw.list_rules()["internal_prefixes"]
        ignored = 0
        for r in reports:
            if "error" in r:
                where = f"{r['file_path']}:{r['line']}" if r.get("line") else r["file_path"]
                unread = r["error"].startswith(("Failed to parse file", "Cannot read"))
                ui.error(f"{where}: {r['error']}" if unread else f"{where}: not checked: {r['error']}")
                continue
            items = r.get("violations", r.get("dependencies", []))
            shown = [v for v in items if v["status"] != "allowed" and _is_failure(v["status"], args)]
            ignored += sum(1 for v in items if v["status"] == "unknown") - sum(1 for v in shown
                                                                              if v["status"] == "unknown")
            for s in r.get("unused_suppressions", []):
                ui.out(ui.c(f"{r['file_path']}:{s['line']}: '# norvo: allow' matches no finding", "yellow"))
            if not shown:
                continue
            what = (f"{plural(len(items), 'dependency', 'dependencies')}" if "dependencies" in r
                    else f"{plural(r['imports_found'], 'import')}")
            ui.out(ui.c(r["file_path"], "bold") + f"  {what}, {plural(len(shown), 'violation')}")
            rows = [(str(v["line"]), (v["status"], *STATUS_STYLE.get(v["status"], ())), v.get("import", v.get("name")),
                     _reason({"import": v.get("import", v.get("name")), **v}, prefixes)) for v in shown]
            ui.table(["LINE", "STATUS", "IMPORT" if "violations" in r else "NAME", "REASON"], rows, indent=2)
        summary = f"{plural(checked, 'file')} checked: {checked - len(failing)} passed, {len(failing)} failed"
        if ignored:
            summary += f" ({plural(ignored, 'unknown import')} ignored)"
        if accepted:
            summary += f", {plural(accepted, 'finding')} accepted by the baseline"
        if errors:
            summary += f", {plural(errors, 'file')} could not be read" if all(
                "Cannot read" in r["error"] for r in reports if "error" in r) else f", {errors} not checked"
        ui.out(ui.c(summary, "green" if code == EXIT_OK else "bold"))

    return Output(reports, text, code, findings)


def cmd_scan(ctx: Context) -> Output:
    fw = _firewall(ctx.nn, ctx.root)
    refused: list[tuple[str, str]] = []
    files = list(python_files(ctx.args.files, refused))
    reports: list[dict[str, Any]] = []
    dep_files = [f for f in files if deps.is_dependency_file(f)]
    for path in files:
        if path in dep_files:
            continue
        if os.path.exists(path) and not path.endswith((".py", ".pyi", ".pyw")):
            reports.append({"file_path": path, "error": "not a Python file or a dependency file this tool reads"})
            continue
        try:
            reports.append(dict(fw.analyze_file(path)))
        except EXPECTED_ERRORS as exc:
            reports.append({"file_path": path, "error": str(exc)})
    reports += [{"file_path": p, "error": reason} for p, reason in refused]
    if dep_files:
        reports += _dependency_reports(fw, dep_files)
    if not reports:
        raise CliError("no Python files found in " + ", ".join(ctx.args.files))
    checked = sum(1 for r in reports if "error" not in r)
    return _run_findings(ctx, fw, reports, checked)


def cmd_deps(ctx: Context) -> Output:
    fw = _firewall(ctx.nn, ctx.root)
    files = ctx.args.files or deps.dependency_files(ctx.root)
    if not files:
        raise CliError(f"no dependency files (requirements*.txt, pyproject.toml, setup.cfg) in {ctx.root}")
    reports = _dependency_reports(fw, files)
    checked = sum(1 for r in reports if "error" not in r)
    return _run_findings(ctx, fw, reports, checked)


def cmd_typo(ctx: Context) -> Output:
    fw = _firewall(ctx.nn, ctx.root, strict=False)  # the similarity check reads no policy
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
