"""The import and call graph: impact, deps, dependents, cycles."""

from __future__ import annotations

import difflib
import os
from collections.abc import Callable, Mapping
from typing import TYPE_CHECKING, Any

from norvo.cli.command import MAX_LISTED_FILES, Commands, Context
from norvo.cli.errors import EXIT_FINDINGS, EXIT_OK, CliError
from norvo.cli.parser import findings_format_option, refresh_option
from norvo.cli.project import shown_path
from norvo.cli.render import Finding, Output
from norvo.cli.ui import Ui, escape, plural

if TYPE_CHECKING:
    from norvo.norvo_native import Atlas

ORDER = 30


def register(commands: Commands) -> None:
    p = commands.add("impact", cmd_impact, "predict what a change to a function or a file affects", examples=[
        "norvo impact app/models.py          # files that import it, directly or not",
        "norvo impact compute_vat            # callers, by the name they write",
    ])
    p.add_argument("target", metavar="TARGET",
                   help="qualified function name (app.services.orders.create) or file path (app/models.py)")
    kind = p.add_mutually_exclusive_group()
    kind.add_argument("--file", action="store_true", help="TARGET is a file path")
    kind.add_argument("--function", action="store_true", help="TARGET is a qualified function name")
    refresh_option(p)

    for name, handler, text in (("deps", cmd_deps, "list the files a file imports, directly or indirectly"),
                                ("dependents", cmd_dependents,
                                 "list the files that import a file, directly or indirectly")):
        p = commands.add(name, handler, text, examples=[f"norvo {name} app/models.py",
                                                        f"norvo {name} app/models.py --json"])
        p.add_argument("file", metavar="FILE", help="path of a project file, e.g. app/models.py "
                                                    "(relative to the current folder or to the project root)")
        refresh_option(p)

    p = commands.add("cycles", cmd_cycles, "find import cycles between project files", examples=[
        "norvo cycles",
        "norvo cycles --fail-on-cycles       # exit 1 on a cycle (CI, pre-commit)",
        "norvo cycles --format github        # annotations in GitHub Actions",
    ])
    p.add_argument("--fail-on-cycles", action="store_true", help="exit with 1 when a cycle is found")
    findings_format_option(p)
    refresh_option(p)

    p = commands.add("graph", cmd_graph, "export the import graph of the project's files", examples=[
        "norvo graph | dot -Tsvg > imports.svg",
        "norvo graph --package-level --format mermaid",
    ])
    p.add_argument("--format", choices=("dot", "mermaid", "json"), default=None,
                   help="dot (Graphviz, the default), mermaid, or json (the edges)")
    p.add_argument("--package-level", action="store_true",
                   help="one node per package (folder) instead of per file")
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
        path = ctx.path(args.target)
        ctx.require_file(atlas, path)
        report = atlas.analyze_file_impact(path)
    else:
        report = atlas.analyze_function_impact(args.target)
        if not report["affected_items"]:
            _require_name(ctx, atlas, args.target)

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


# The names compared against a mistyped one; beyond this a suggestion is not
# worth the read.
MAX_LISTED_NAMES = 200_000


def _require_name(ctx: Context, atlas: Atlas, target: str) -> None:
    """Fails (exit 2) unless `target` names something in the index: a name
    nobody calls has no impact, a misspelt one is an error, with the closest
    indexed names suggested."""
    last = target.rsplit(".", 1)[-1]
    for artifact in atlas.search(last, limit=1000):
        if target in (artifact["qualified_name"], artifact["symbol_name"]) \
                or artifact["qualified_name"].endswith("." + target) \
                or ("." in target and artifact["symbol_name"] == last):
            return  # known, and (for obj.name) an attribute call of a known name
    everything = atlas.search("", limit=min(atlas.count(), MAX_LISTED_NAMES) or 1)
    # Compared in the form the name was given: 'QuerySet.filtre' against the
    # last two parts of every qualified name, a bare name against symbol names.
    parts = target.count(".") + 1
    names = {".".join(a["qualified_name"].split(".")[-parts:]) if parts > 1 else a["symbol_name"]
             for a in everything}
    scored = [(difflib.SequenceMatcher(None, target, n).ratio(), n)
              for n in difflib.get_close_matches(target, sorted(names), n=10, cutoff=0.75)]
    close = [n for r, n in scored if r >= scored[0][0] - 0.05][:3] if scored else []
    hint = f"; did you mean {' or '.join(close)}?" if close else \
        f"; 'norvo search {last}' lists the indexed names that contain it"
    raise CliError(f"{target}: no function, method or class of that name in the index of "
                   f"{shown_path(ctx.root)}{hint}")


def _impact_hint(ui: Ui, atlas: Atlas, target: str) -> None:
    # Calls the scan resolved count under the qualified name; the others keep
    # only the callee as written at the call site (obj.name), which a
    # qualified name cannot match.
    if any(a["qualified_name"] == target for a in atlas.search(target, limit=5)):
        name = target.rsplit(".", 1)[1]
        ui.note(f"note: calls the index could not resolve are matched by the name written at the call site; "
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
        target = ctx.path(ctx.args.file)
        ctx.require_file(atlas, target)
        paths: list[str] = getattr(atlas, method)(target)
        # An import the scan could not resolve has no file: it is named as a module.
        files, external = _split_external(root, paths)
        modules = [p.removesuffix(".py").replace("/", ".") for p in external]

        def text(ui: Ui) -> None:
            if not paths:
                ui.out(empty.format(target))
                return
            ui.out(ui.c(heading.format(target, len(paths)), "bold"))
            for p in files:
                ui.out(f"  {p}")
            if modules:
                ui.out(ui.c(f"  modules outside the project ({len(modules)}):", "dim"))
                for m in modules:
                    ui.out(ui.c(f"    {m}", "dim"))

        return Output({"file": target, "files": files, "external_modules": modules}, text)
    return run


cmd_deps = _graph_command("get_dependencies", "{} imports, directly or indirectly ({}):",
                          "No imports recorded for {}.")
cmd_dependents = _graph_command("get_dependents", "Files that import {}, directly or indirectly ({}):",
                                "No file imports {}.")


def import_cycles(atlas: Any) -> list[dict[str, list[str]]]:
    """Each import cycle as {"files": the files that import each other, sorted;
    "example": one cycle through them, in import order}.

    A module that groups cycles into strongly connected components gives both;
    one that lists single cycles in import order gives a cycle, which is its
    own example.
    """
    try:
        found = atlas.detect_cycles(with_examples=True)
    except TypeError:  # no with_examples: each item is one cycle in import order
        found = atlas.detect_cycles()
    cycles = []
    for item in found:
        if isinstance(item, Mapping):
            cycles.append({"files": list(item["files"]), "example": list(item["example"] or item["files"][:1])})
        else:
            cycles.append({"files": sorted(set(item)), "example": list(item)})
    return [c for c in cycles if c["files"]]


def _cycle_text(cycle: Mapping[str, list[str]]) -> str:
    example = cycle["example"]
    return " -> ".join([*example, example[0]]) if example else ""


def cmd_cycles(ctx: Context) -> Output:
    atlas = ctx.atlas()
    ctx.refresh(atlas)
    cycles = import_cycles(atlas)
    code = EXIT_FINDINGS if cycles and ctx.args.fail_on_cycles else EXIT_OK

    def text(ui: Ui) -> None:
        if not cycles:
            ui.out(ui.c("No import cycles found.", "green"))
            return
        ui.out(ui.c(f"{plural(len(cycles), 'import cycle')} found:", "bold", "yellow"))
        for cycle in cycles:
            ui.out("  " + _cycle_text(cycle))
            if len(cycle["files"]) > len(cycle["example"]):
                ui.out(ui.c(f"    one of the cycles among {len(cycle['files'])} files that import each other: "
                            + ", ".join(cycle["files"]), "dim"))

    findings = [Finding("import-cycle", "import cycle: " + _cycle_text(cycle)
                        + (f" (among {len(cycle['files'])} files that import each other: "
                           + ", ".join(cycle["files"]) + ")" if len(cycle["files"]) > len(cycle["example"]) else ""),
                        path=(cycle["example"] or cycle["files"])[0],
                        level="error" if ctx.args.fail_on_cycles else "warning")
                for cycle in cycles]
    return Output(cycles, text, code, findings=findings)


def cmd_graph(ctx: Context) -> Output:
    """Edges come from the impact query: the files that import a file directly."""
    atlas = ctx.atlas()
    ctx.refresh(atlas)
    files = sorted(atlas.glob_python_files("**", limit=MAX_LISTED_FILES))
    edges: set[tuple[str, str]] = set()
    for target in files:
        for item in atlas.analyze_file_impact(target)["affected_items"]:
            if item["impact_type"] == "direct_importer" and item["file_path"]:
                edges.add((item["file_path"], target))
    nodes = files
    if ctx.args.package_level:
        nodes = sorted({_package(f) for f in files})
        edges = {(_package(a), _package(b)) for a, b in edges if _package(a) != _package(b)}
    ordered = sorted(edges)
    return Output({"nodes": nodes, "edges": [{"from": a, "to": b} for a, b in ordered]},
                  text=lambda ui: ui.write(_dot(nodes, ordered)),
                  formats={"dot": lambda: _dot(nodes, ordered), "mermaid": lambda: _mermaid(nodes, ordered)})


def _package(path: str) -> str:
    folder = path.rsplit("/", 1)[0] if "/" in path else "."
    return folder.replace("/", ".")


def _dot_quote(text: str) -> str:
    return '"' + escape(text.replace("\\", "\\\\").replace('"', '\\"')) + '"'


def _dot(nodes: list[str], edges: list[tuple[str, str]]) -> str:
    lines = ["digraph imports {", "  rankdir=LR;", "  node [shape=box, fontname=\"Helvetica\"];"]
    lines += [f"  {_dot_quote(n)};" for n in nodes]
    lines += [f"  {_dot_quote(a)} -> {_dot_quote(b)};" for a, b in edges]
    return "\n".join(lines) + "\n}\n"


def _mermaid(nodes: list[str], edges: list[tuple[str, str]]) -> str:
    ids = {n: f"n{i}" for i, n in enumerate(nodes)}
    for a, b in edges:  # an importer the walk did not list still gets a node
        for n in (a, b):
            ids.setdefault(n, f"n{len(ids)}")

    def label(text: str) -> str:
        return '"' + "".join(f"#{ord(c)};" if c in '"<>#&`' else c for c in escape(text)) + '"'

    lines = ["graph LR"]
    lines += [f"  {ids[n]}[{label(n)}]" for n in ids]
    lines += [f"  {ids[a]} --> {ids[b]}" for a, b in edges]
    return "\n".join(lines) + "\n"
