"""The import and call graph: impact, deps, dependents, cycles."""

from __future__ import annotations

import os
from collections.abc import Callable, Mapping
from typing import TYPE_CHECKING, Any

from norvo.cli.command import Commands, Context
from norvo.cli.errors import EXIT_FINDINGS, EXIT_OK
from norvo.cli.parser import project_option, refresh_option
from norvo.cli.project import project_relative
from norvo.cli.render import Output
from norvo.cli.ui import Ui, plural

if TYPE_CHECKING:
    from norvo.norvo_native import Atlas

ORDER = 30


def register(commands: Commands) -> None:
    p = commands.add("impact", cmd_impact, "predict what a change to a function or a file affects")
    p.add_argument("target", metavar="TARGET",
                   help="qualified function name (app.services.orders.create) or file path (app/models.py)")
    project_option(p)
    kind = p.add_mutually_exclusive_group()
    kind.add_argument("--file", action="store_true", help="TARGET is a file path")
    kind.add_argument("--function", action="store_true", help="TARGET is a qualified function name")
    refresh_option(p)

    for name, handler, text in (("deps", cmd_deps, "list the files a file imports, directly or indirectly"),
                                ("dependents", cmd_dependents,
                                 "list the files that import a file, directly or indirectly")):
        p = commands.add(name, handler, text)
        p.add_argument("file", metavar="FILE", help="path of a project file, e.g. app/models.py")
        project_option(p)
        refresh_option(p)

    p = commands.add("cycles", cmd_cycles, "find import cycles between project files")
    project_option(p)
    p.add_argument("--fail-on-cycles", action="store_true", help="exit with 1 when a cycle is found")
    refresh_option(p)


_RISK_STYLE = {"critical": ("bold", "red"), "high": ("red",), "medium": ("yellow",),
               "low": ("green",), "none": ("dim",)}


def cmd_impact(ctx: Context) -> Output:
    args = ctx.args
    root = ctx.root
    atlas = ctx.atlas()
    ctx.refresh(atlas)
    as_file = args.file or (not args.function and (args.target.endswith(".py") or "/" in args.target
                                                     or os.sep in args.target))
    report: Mapping[str, Any]
    if as_file:
        report = atlas.analyze_file_impact(project_relative(root, args.target))
    else:
        report = atlas.analyze_function_impact(args.target)

    def text(ui: Ui) -> None:
        risk = report["risk_level"]
        summary = report["summary"].replace(f"[Risk: {risk}]", "").replace(f"({risk})", "").rstrip()
        ui.out(f"{summary}  risk: {ui.c(risk, *_RISK_STYLE.get(risk, ()))}")
        items = report["affected_items"]
        if items:
            ui.out()
            if as_file:
                ui.table(["IMPACT", "FILE"], [(i["impact_type"], i["file_path"]) for i in items], indent=2)
            else:
                ui.table(["IMPACT", "NAME", "FILE"],
                         [(i["impact_type"], i["qualified_name"], (i["file_path"] or "?", "dim")) for i in items],
                         indent=2)
        elif not as_file and "." in args.target:
            _impact_hint(ui, atlas, args.target)

    return Output(report, text)


def _impact_hint(ui: Ui, atlas: Atlas, target: str) -> None:
    # Call edges keep the callee exactly as written at the call site, so a
    # qualified name finds only callers that spelled it out in full.
    if any(a["qualified_name"] == target for a in atlas.search(target, limit=5)):
        name = target.rsplit(".", 1)[1]
        ui.note(f"note: callers are matched by the name written at the call site; "
                f"try 'norvo impact {name}' or the attribute form used there (e.g. 'obj.{name}')")


def _split_external(root: str, paths: list[str]) -> tuple[list[str], list[str]]:
    """Project files, and targets the scan invented for imports it could not resolve."""
    real_root = os.path.realpath(root)
    inside = [p for p in paths if os.path.isfile(os.path.join(real_root, p))]
    return inside, [p for p in paths if p not in set(inside)]


def _graph_command(method: str, heading: str, empty: str) -> Callable[[Context], Output]:
    def run(ctx: Context) -> Output:
        root = ctx.root
        atlas = ctx.atlas()
        ctx.refresh(atlas)
        target = project_relative(root, ctx.args.file)
        paths: list[str] = getattr(atlas, method)(target)

        def text(ui: Ui) -> None:
            if not paths:
                ui.out(empty.format(target))
                if not os.path.isfile(os.path.join(os.path.realpath(root), target)):
                    ui.note(f"note: {target} is not a file of the project; "
                            "give its path relative to the project root")
                return
            inside, external = _split_external(root, paths)
            ui.out(ui.c(heading.format(target, len(paths)), "bold"))
            for p in inside:
                ui.out(f"  {p}")
            if external:
                ui.out(ui.c(f"  modules outside the project ({len(external)}):", "dim"))
                for p in external:
                    ui.out(ui.c(f"    {p.removesuffix('.py').replace('/', '.')}", "dim"))

        return Output(paths, text)
    return run


cmd_deps = _graph_command("get_dependencies", "{} imports, directly or indirectly ({}):",
                          "No imports recorded for {}.")
cmd_dependents = _graph_command("get_dependents", "Files that import {}, directly or indirectly ({}):",
                                "No file imports {}.")


def cmd_cycles(ctx: Context) -> Output:
    atlas = ctx.atlas()
    ctx.refresh(atlas)
    cycles = atlas.detect_cycles()
    code = EXIT_FINDINGS if cycles and ctx.args.fail_on_cycles else EXIT_OK

    def text(ui: Ui) -> None:
        if not cycles:
            ui.out(ui.c("No import cycles found.", "green"))
            return
        ui.out(ui.c(f"{plural(len(cycles), 'import cycle')} found:", "bold", "yellow"))
        for cycle in cycles:
            ui.out("  " + " -> ".join([*cycle, cycle[0]]))

    return Output(cycles, text, code)
