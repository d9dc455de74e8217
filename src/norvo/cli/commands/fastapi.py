"""FastAPI analyses: norvo fastapi scaling|routers|capsule|policy."""

from __future__ import annotations

import os
from collections.abc import Mapping
from typing import Any, cast

from norvo.cli.command import Commands, Context
from norvo.cli.errors import EXIT_FINDINGS, EXIT_OK, CliError
from norvo.cli.parser import SEVERITIES, count, severity
from norvo.cli.project import shown_path
from norvo.cli.render import Output
from norvo.cli.ui import Ui, plural

ORDER = 60

SEVERITY_STYLE = {"Critical": ("bold", "red"), "High": ("red",), "Medium": ("yellow",), "Low": ("dim",)}


def register(commands: Commands) -> None:
    group = commands.group("fastapi", "FastAPI analyses: scaling, routers, capsule, policy",
                           examples=["norvo fastapi routers", "norvo fastapi scaling --fail-on high"])

    q = group.add("scaling", cmd_scaling, "review the app against the scaling policy",
                  examples=["norvo fastapi scaling", "norvo fastapi scaling --fail-on high   # exit 1 on High or Critical"])
    q.add_argument("--fail-on", type=severity, metavar="SEVERITY",
                   help="exit with 1 when a violation is at least this severe (Critical, High, Medium, Low)")

    q = group.add("routers", cmd_routers, "show routers, their prefixes, modules and endpoints",
                  examples=["norvo fastapi routers", "norvo fastapi routers --json"])

    q = group.add("capsule", cmd_capsule, "collect the evidence about one endpoint",
                  examples=["norvo fastapi capsule GET /items/{item_id}",
                            "norvo fastapi capsule --handler app.api.orders.create_order --strict"])
    q.add_argument("method", metavar="METHOD", nargs="?", help="HTTP method, e.g. GET")
    q.add_argument("route", metavar="PATH", nargs="?", help="route path as declared, e.g. /items/{item_id}")
    q.add_argument("--handler", dest="handler_name", metavar="NAME",
                   help="select the endpoint by its handler's qualified name")
    q.add_argument("--strict", action="store_true",
                   help="fail on an ambiguous route or an unresolved dependency or schema")
    q.add_argument("--max-dependency-depth", type=count, metavar="N")
    q.add_argument("--max-call-depth", type=count, metavar="N")
    q.add_argument("--max-call-nodes", type=count, metavar="N")

    q = group.add("policy", cmd_policy, "show the scaling policy in force",
                  examples=["norvo fastapi policy"])


def cmd_scaling(ctx: Context) -> Output:
    atlas = ctx.atlas()
    with ctx.ui.progress(f"Analysing {shown_path(ctx.root)}"):
        report = atlas.analyze_fastapi_scaling()
    violations = report["violations"]
    code = EXIT_OK
    if ctx.args.fail_on:
        limit = SEVERITIES.index(ctx.args.fail_on)
        if any(v["severity"] in SEVERITIES and SEVERITIES.index(v["severity"]) <= limit for v in violations):
            code = EXIT_FINDINGS

    def text(ui: Ui) -> None:
        s = report["stats"]
        ui.out(f"FastAPI scaling review (policy {report['policy_version']}): "
               f"{plural(s['total_endpoints'], 'endpoint')} ({s['async_endpoints']} async, "
               f"{s['sync_endpoints']} sync) in {plural(s['modules_with_endpoints'], 'module')}, "
               f"{plural(s['total_definitions'], 'definition')} reviewed")
        if violations:
            ui.out()
            ui.out(ui.c(f"Violations ({len(violations)}):", "bold"))
            for v in violations:
                sev = v["severity"]
                where = v["qualified_name"] or "project"
                if v["file_path"]:
                    where += ui.c(f"  ({v['file_path']})", "dim")
                ui.out(f"  {ui.c(sev.upper().ljust(8), *SEVERITY_STYLE.get(sev, ()))} "
                       f"{ui.c(v['category'] or v['scope'], 'cyan')}  {where}")
                ui.out(f"           {v['message']}")
                if v["suggestion"]:
                    ui.out(ui.c(f"           hint: {v['suggestion']}", "dim"))
        else:
            ui.out(ui.c("No violations.", "green"))
        evidence = [(k, len(v)) for k, v in sorted(report.items()) if isinstance(v, list) and k != "violations"]
        ui.out()
        ui.out("Evidence: " + ", ".join(f"{k.replace('_', ' ')} {n}" for k, n in evidence))

    return Output(report, text, code)


def _endpoint_line(ui: Ui, e: Mapping[str, Any]) -> str:
    methods = ",".join(m.upper() for m in e["http_methods"]) or "?"
    route = (e["router_prefix"] or "") + (e["route_path"] or "")
    return f"{ui.c(methods.ljust(7), 'cyan')}{route or '?':<28}  {e['qualified_name']}"


def cmd_routers(ctx: Context) -> Output:
    atlas = ctx.atlas()
    with ctx.ui.progress(f"Analysing {shown_path(ctx.root)}"):
        topology = atlas.analyze_fastapi_router_topology()

    def text(ui: Ui) -> None:
        routers = topology["routers"]
        if not routers:
            ui.out("No FastAPI routers or endpoints found.")
            return
        for r in routers:
            title = ui.c(r["name"], "bold") + (" (the application)" if r["is_app"] else "")
            details = [f"prefix {r['prefix']}" if r["prefix"] else "no prefix",
                       plural(len(r["endpoints"]), "endpoint")]
            if r["includes"]:
                details.append("includes " + ", ".join(r["includes"]))
            ui.out(f"{title}  {ui.c('; '.join(details), 'dim')}")
            if r["modules"]:
                ui.out(ui.c(f"  modules: {', '.join(r['modules'])}", "dim"))
            for e in r["endpoints"]:
                ui.out("  " + _endpoint_line(ui, e))
        direct = topology["direct_app_routes"]
        ui.out()
        ui.out(f"{plural(len(routers), 'router')}, {plural(len(direct), 'route')} declared on the application")

    return Output(topology, text)


def cmd_capsule(ctx: Context) -> Output:
    args = ctx.args
    request: dict[str, Any] = {"strict": args.strict}
    if args.handler_name:
        if args.method or args.route:
            raise CliError("give either --handler NAME or METHOD PATH, not both")
        request["handler_qualified_name"] = args.handler_name
    elif args.method and args.route:
        request.update(method=args.method, path=args.route)
    else:
        raise CliError("give the endpoint as METHOD PATH (for example: GET /items/{item_id}) or --handler NAME")
    for key in ("max_dependency_depth", "max_call_depth", "max_call_nodes"):
        if getattr(args, key) is not None:
            request[key] = getattr(args, key)
    atlas = ctx.atlas()
    with ctx.ui.progress(f"Updating the index of {shown_path(ctx.root)}"):
        capsule = atlas.fastapi_truth_capsule(**request)

    def text(ui: Ui) -> None:
        ep = capsule["endpoint"]
        ui.out(ui.c(f"{ep['method'] or '?'} {ep['path_template'] or '?'}", "bold")
               + f"  {ep['handler_qualified_name']}")
        ui.out(ui.c(f"resolved by {capsule['resolved_by'].replace('_', ' ')}", "dim"))
        groups = cast("dict[str, list[Any]]", capsule["groups"])
        order = ["handler", "dependencies", "schemas", "middleware", "exceptions", "call_slice"]
        for group in order + sorted(set(groups) - set(order)):
            items = groups.get(group) or []
            if not items:
                continue
            ui.out()
            ui.out(ui.c(f"{group.replace('_', ' ')}:", "bold"))
            ui.table(["SCORE", "SYMBOL", "LOCATION", "EVIDENCE"],
                     [(f"{i['score']:.2f}", i["span"]["symbol"] or "",
                       (f"{i['span']['file_path']}:{i['span']['start_line']}-{i['span']['end_line']}", "dim"),
                       ", ".join(i["evidence"])) for i in items], indent=2)
        unresolved = capsule["unresolved"]
        if unresolved:
            ui.out()
            ui.out(ui.c(f"unresolved ({len(unresolved)}):", "bold", "yellow"))
            for u in unresolved:
                ui.out(f"  {u['kind']:<16}{u['detail']}")
        ui.out()
        ui.out("partial capsule: some edges did not resolve" if capsule["is_partial"] else "complete capsule")

    return Output(capsule, text)


def cmd_policy(ctx: Context) -> Output:
    root = ctx.root
    policy = ctx.atlas(writes=False).fastapi_scaling_policy()

    def text(ui: Ui) -> None:
        source = os.path.join(shown_path(root), ".norvo", "fastapi_scaling.yaml")
        ui.out(f"Policy {policy['version']} from "
               + (source if os.path.exists(source) else "the built-in defaults")
               + ("" if policy["enabled"] else ui.c("  (disabled)", "yellow")))
        for name in ("endpoints", "dependencies", "routers", "lifespan", "middleware", "background_tasks",
                     "models"):
            section = policy[name]
            flags = [k for k, v in section.items() if v is True and k != "enabled"]
            state = "on" if section["enabled"] else "off"
            ui.out(f"  {name:<18}{state:<5}{', '.join(flags)}")
        for name in ("external_calls", "db_query_calls", "env_call_patterns"):
            patterns = policy[name]
            ui.out(f"  {name:<18}{plural(len(patterns), 'pattern')}"
                   + (": " + ", ".join(p["pattern"] for p in patterns) if patterns else ""))

    return Output(policy, text)
