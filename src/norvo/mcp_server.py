"""A Model Context Protocol server over one project's index (`norvo mcp`).

Coding agents reach the index through MCP tools: definition search, bounded
source reads, grep and ranked spans, the import graph, impact, FastAPI routes
and truth capsules, the dependency firewall and the index's health. Two layers:

- `ProjectTools` answers every tool as plain dicts through the `Atlas` and
  `Firewall` API only. It never opens a project file itself, so the project's
  security policy decides every read exactly as in the API; it adds what an
  agent needs on top: paths confined to the project, hidden entries refused,
  every list and long text bounded with the truncation marked.
- `build_server` registers those answers as tools of the SDK's `MCPServer`
  (schemas from the annotated signatures), plus the overview resource.

The SDK is an optional dependency (`pip install 'norvo[mcp]'`); only
`build_server` and `serve_stdio` import it.
"""

import json
import os
import threading
from collections.abc import Callable, Iterable, Mapping, Sequence
from typing import TYPE_CHECKING, Annotated, Any

if TYPE_CHECKING:
    from mcp.server.mcpserver import MCPServer

    from norvo.norvo_native import Atlas, Firewall

SERVER_NAME = "norvo"
OVERVIEW_URI = "norvo://project/overview"
INSTALL_HINT = "the MCP server needs the MCP SDK: pip install 'norvo[mcp]' (or: pip install mcp)"

TRUNCATED = "… [truncated]"
TEXT_LIMIT = 400  # characters of a docstring or signature in a definition
LINE_LIMIT = 300  # characters of one grep line
SNIPPET_LIMIT = 2000  # characters of one ranked span's snippet
NAME_LIMIT = 512  # characters of one import name to check
MAX_LINE = 10**9  # no source file has more lines; keeps numbers inside the native range

DENIED_MARK = "is denied by security configuration"


class ToolInputError(Exception):
    """Input the tool cannot serve (bad path, missing argument): a tool error."""


def _native() -> Any:
    from norvo import norvo_native
    return norvo_native


def _clip(text: str | None, limit: int) -> str | None:
    if text is None or len(text) <= limit:
        return text
    return text[:limit] + TRUNCATED


def _bounded(items: Sequence[Any], limit: int) -> tuple[list[Any], bool]:
    return list(items[:limit]), len(items) > limit


def _listing(key: str, items: Sequence[Any], limit: int, **extra: Any) -> dict[str, Any]:
    shown, cut = _bounded(items, limit)
    return {**extra, key: shown, "total": len(items), "truncated": cut}


def _definition(artifact: Mapping[str, Any]) -> dict[str, Any]:
    """An artifact without the noise: no hash, no empty fields, long texts clipped."""
    out: dict[str, Any] = {}
    for key, value in artifact.items():
        if key in ("hash", "symbol_name") or value is None or value == [] or value == "":
            continue
        out[key] = _clip(value, TEXT_LIMIT) if isinstance(value, str) else value
    return out


class ProjectTools:
    """The answers of every tool for one project, as plain JSON-ready dicts.

    An `Atlas` may only be used on the thread that opened it, so each thread
    gets its own (the server calls from its event-loop thread only). A
    `Firewall` is opened per call so that an edited policy file takes effect.
    Native errors (`RuntimeError`, `OSError`, `ValueError`) and
    `ToolInputError` propagate; the server turns them into tool errors.
    """

    def __init__(self, root: str) -> None:
        if not os.path.isdir(root):
            raise ToolInputError(f"no such directory: {root}")
        self.root = os.path.realpath(root)
        self._local = threading.local()

    # -- access

    @property
    def atlas(self) -> "Atlas":
        atlas: "Atlas | None" = getattr(self._local, "atlas", None)
        if atlas is None:
            atlas = _native().Atlas(self.root)
            self._local.atlas = atlas
        return atlas

    def firewall(self) -> "Firewall":
        fw: "Firewall" = _native().Firewall(self.root)
        return fw

    def refresh(self) -> None:
        """The index's own freshness check (rescans only what changed).

        The graph and impact queries read whatever the last scan stored; an
        empty search runs exactly the check a search would, as the CLI does.
        """
        self.atlas.search("", limit=0)

    def project_path(self, text: str, what: str = "file_path") -> str:
        """`text` as a stored path: relative to the root, '/'-separated.

        Refuses anything that leaves the project (absolute paths elsewhere,
        '..', links pointing out) and hidden entries such as .git or .norvo,
        which the index never admits and which may hold credentials. Links
        inside the project are followed, so the policy judges the real file.
        """
        if not text or "\x00" in text:
            raise ToolInputError(f"{what} must be a non-empty path relative to the project root")
        joined = text if os.path.isabs(text) else os.path.join(self.root, text)
        if os.path.normpath(joined) == self.root:
            raise ToolInputError(f"{what} '{text}' is the project directory, not a file")
        real = os.path.realpath(joined)
        if not real.startswith(self.root + os.sep):
            raise ToolInputError(f"'{text}' is outside the project")
        rel = os.path.relpath(real, self.root).replace(os.sep, "/")
        if any(part.startswith(".") for part in rel.split("/")):
            raise ToolInputError(f"'{text}' is a hidden file or lies in a hidden directory; those are not served")
        return rel

    def _check_readable(self, rel: str) -> None:
        """Applies the security policy through the API before a native reader that has none.

        A one-line read passes the same policy check as any read; a refusal
        raises the API's own error. Other outcomes (an empty file, say) are
        left to the reader that follows.
        """
        try:
            self.atlas.read_span(rel, 1, 1, max_bytes=1 << 20)
        except RuntimeError as exc:
            if DENIED_MARK in str(exc):
                raise
        except OSError:
            pass

    # -- search

    def search_definitions(self, query: str, limit: int) -> dict[str, Any]:
        rows = self.atlas.search(query, limit=limit + 1)
        shown, cut = _bounded(rows, limit)
        return {"query": query, "results": [_definition(a) for a in shown],
                "returned": len(shown), "truncated": cut}

    def definitions_by_feature(self, feature: str, limit: int) -> dict[str, Any]:
        rows = self.atlas.search_by_feature(feature)
        out = _listing("results", [_definition(a) for a in rows], limit, feature=feature)
        return out

    # -- sources

    def read_source(self, file_path: str, line_start: int, line_end: int | None, max_bytes: int) -> dict[str, Any]:
        rel = self.project_path(file_path)
        end = line_end if line_end is not None else line_start + 199
        if end < line_start:
            raise ToolInputError(f"line_end {end} is before line_start {line_start}")
        text = self.atlas.read_span(rel, line_start, end, max_bytes=max_bytes)
        count = text.count("\n")
        last = line_start + count - 1
        more = False
        if last < end:
            # Fewer lines than asked: the byte limit cut them, or the file ends here.
            try:
                self.atlas.read_span(rel, last + 1, last + 1, max_bytes=1 << 20)
                more = True
            except (RuntimeError, OSError):
                more = False
        out: dict[str, Any] = {"file_path": rel, "line_start": line_start, "line_end": last,
                               "text": text, "truncated": more}
        if more:
            out["next_line"] = last + 1
        return out

    def grep_source(self, text: str, path_glob: str | None, limit: int) -> dict[str, Any]:
        spans = self.atlas.grep_spans(text, limit=limit + 1, path_glob=path_glob)
        shown, cut = _bounded(spans, limit)
        matches = []
        for span in shown:
            try:
                line: str | None = self.atlas.read_span(span["file_path"], span["line_start"],
                                                        span["line_end"], max_bytes=1 << 16).rstrip("\n")
            except (RuntimeError, OSError):
                line = None  # a line longer than the read limit
            matches.append({"file_path": span["file_path"], "line": span["line_start"],
                            "text": _clip(line, LINE_LIMIT)})
        return {"text": text, "matches": matches, "returned": len(matches), "truncated": cut}

    def rank_spans(self, question: str, limit: int) -> dict[str, Any]:
        spans = self.atlas.search_spans(question, limit=limit)
        out = []
        for span in spans:
            item = dict(span)
            item["snippet"] = _clip(span["snippet"], SNIPPET_LIMIT)
            out.append(item)
        return {"question": question, "spans": out, "returned": len(out)}

    # -- graph and impact

    def project_file(self, file_path: str) -> str:
        """`project_path` of a file that exists: graph answers for a typo would just be empty."""
        rel = self.project_path(file_path)
        if not os.path.isfile(os.path.join(self.root, rel)):
            raise ToolInputError(f"'{file_path}' is not a file of the project; "
                                 "give its path relative to the project root, e.g. app/models.py")
        return rel

    def _graph(self, method: str, file_path: str, limit: int) -> dict[str, Any]:
        rel = self.project_file(file_path)
        self.refresh()
        paths: list[str] = getattr(self.atlas, method)(rel)
        shown, cut = _bounded(paths, limit)
        # Imports the scan could not place in the project get invented targets
        # (os.py for 'import os'): name them as modules, not as files.
        outside = [p for p in shown if not os.path.isfile(os.path.join(self.root, p))]
        return {"file_path": rel, "files": [p for p in shown if p not in set(outside)],
                "outside_project": [p.removesuffix(".py").replace("/", ".") for p in outside],
                "total": len(paths), "truncated": cut}

    def file_dependencies(self, file_path: str, limit: int) -> dict[str, Any]:
        return self._graph("get_dependencies", file_path, limit)

    def file_dependents(self, file_path: str, limit: int) -> dict[str, Any]:
        return self._graph("get_dependents", file_path, limit)

    def _impact(self, report: Mapping[str, Any], limit: int) -> dict[str, Any]:
        out = dict(report)
        items = report["affected_items"]
        out["affected_items"], out["truncated"] = _bounded(items, limit)
        out["affected_total"] = len(items)
        return out

    def file_impact(self, file_path: str, limit: int) -> dict[str, Any]:
        rel = self.project_file(file_path)
        self.refresh()
        return self._impact(self.atlas.analyze_file_impact(rel), limit)

    def function_impact(self, qualified_name: str, limit: int) -> dict[str, Any]:
        if not qualified_name.strip():
            raise ToolInputError("qualified_name must not be empty")
        self.refresh()
        out = self._impact(self.atlas.analyze_function_impact(qualified_name), limit)
        # A call the index could not resolve (obj.method() on an object of
        # unknown type, say) keeps the callee as written at the call site, so
        # the qualified name misses it.
        if not out["affected_items"] and "." in qualified_name and any(
                a["qualified_name"] == qualified_name for a in self.atlas.search(qualified_name, limit=5)):
            plain = qualified_name.rsplit(".", 1)[1]
            out["note"] = (f"callers are matched by the name written at the call site; try '{plain}' "
                           f"or the attribute form used there (e.g. 'obj.{plain}')")
        return out

    def import_cycles(self, limit: int, max_cycle_length: int) -> dict[str, Any]:
        """Each group of files that import each other, with one cycle through it.

        A group (every file reaches every other through imports) can hold
        many cycles; its sorted files are no import order. The example is a
        shortest cycle through the group's first file, in import order.
        """
        self.refresh()
        groups = self.atlas.detect_cycles(with_examples=True)
        shown, cut = _bounded(groups, limit)
        out = []
        for group in shown:
            files, files_cut = _bounded(group["files"], max_cycle_length)
            example, example_cut = _bounded(group["example"], max_cycle_length)
            out.append({"files": files, "file_count": len(group["files"]), "files_truncated": files_cut,
                        "example": example, "example_length": len(group["example"]),
                        "example_truncated": example_cut})
        return {"cycles": out, "total": len(groups), "truncated": cut}

    # -- FastAPI

    def routes(self) -> list[dict[str, Any]]:
        """Every endpoint of the router topology, with its URL path.

        The topology's records carry the route path and the prefix the
        handler's own module gives its router (`APIRouter(prefix=...)` and
        `include_router(..., prefix=...)` there); prefixes added where another
        file includes the router are not in them. `path` joins those two
        (`path_source` "declared"), or is the first of `full_paths` should a
        record carry resolved full paths (`path_source` "full"). The record's
        own fields come along unchanged.
        """
        topology = self.atlas.analyze_fastapi_router_topology()
        seen: set[str] = set()
        out = []
        for router in topology["routers"]:
            for e in router["endpoints"]:
                key = f"{e['qualified_name']}\x00{e['file_path']}"
                if key in seen:
                    continue
                seen.add(key)
                route: dict[str, Any] = {k: v for k, v in e.items() if v is not None}
                route["router"] = router["name"]
                full = route.get("full_paths") or []
                declared = (e.get("router_prefix") or "") + (e.get("route_path") or "")
                route["path"] = full[0] if full else declared
                route["path_source"] = "full" if full else "declared"
                out.append(route)
        out.sort(key=lambda r: (str(r["path"]), r["qualified_name"]))
        return out

    def fastapi_routes(self, limit: int) -> dict[str, Any]:
        return _listing("routes", self.routes(), limit)

    def endpoint_capsule(self, request: dict[str, Any], max_items: int) -> dict[str, Any]:
        if not request.get("handler_qualified_name") and not (request.get("method") and request.get("path")):
            raise ToolInputError("give handler_qualified_name, or both method and path (e.g. GET /items/{item_id})")
        capsule: dict[str, Any] = dict(self.atlas.fastapi_truth_capsule(**request))
        groups = {}
        cut = False
        for name, items in capsule["groups"].items():
            groups[name], clipped = _bounded(items, max_items)
            cut = cut or clipped
        capsule["groups"] = groups
        capsule["unresolved"], clipped = _bounded(capsule["unresolved"], max_items)
        capsule["truncated"] = cut or clipped
        return capsule

    # -- firewall

    def check_imports(self, imports: Sequence[str]) -> dict[str, Any]:
        fw = self.firewall()
        results = [{"import": name, **fw.check_import(name)} for name in imports]
        refused = sum(1 for r in results if not r["allowed"])
        return {"results": results, "checked": len(results), "refused": refused,
                "policy_mode": fw.policy_mode}

    def check_file_imports(self, file_path: str, limit: int) -> dict[str, Any]:
        rel = self.project_path(file_path)
        self._check_readable(rel)
        full = os.path.join(self.root, rel)
        # The project's files are someone else's: a pipe or a link to a device is not opened.
        if os.path.exists(full) and not os.path.isfile(full):
            raise ToolInputError(f"'{rel}' is not a regular file")
        report: dict[str, Any] = dict(self.firewall().analyze_file(full))
        report["file_path"] = rel
        report["violations"], report["truncated"] = _bounded(report["violations"], limit)
        return report

    # -- the project

    def health(self) -> dict[str, Any]:
        return {"project_root": self.root, **self.atlas.health()}

    def overview(self, max_routes: int = 50, max_packages: int = 100) -> dict[str, Any]:
        """What an agent reads first: sizes, the layout and the HTTP surface."""
        self.refresh()
        by_kind: dict[str, int] = {}
        for artifact in self.atlas.search("", limit=max(self.atlas.count(), 1)):
            by_kind[artifact["kind"]] = by_kind.get(artifact["kind"], 0) + 1
        files = self.atlas.glob_python_files("**", limit=100_000)
        routes = self.routes()
        return {
            "project_root": self.root,
            "health": self.atlas.health(),
            "artifacts_by_kind": dict(sorted(by_kind.items())),
            "python_files": len(files),
            "top_level": _top_level(files)[:max_packages],
            "routes": routes[:max_routes],
            "routes_total": len(routes),
            "routes_truncated": len(routes) > max_routes,
        }


def _top_level(files: Iterable[str]) -> list[dict[str, Any]]:
    """Top-level packages, plain directories and modules with their file counts."""
    counts: dict[str, int] = {}
    packages: set[str] = set()
    modules: set[str] = set()
    for path in files:
        head, sep, rest = path.partition("/")
        name = head if sep else head.removesuffix(".py")
        counts[name] = counts.get(name, 0) + 1
        if rest == "__init__.py":
            packages.add(name)
        elif not sep:
            modules.add(name)
    kinds = [(packages, "package"), (modules, "module")]
    return [{"name": name, "kind": next((k for group, k in kinds if name in group), "directory"),
             "python_files": n} for name, n in sorted(counts.items())]


# --------------------------------------------------------------------------
# The MCP server


# The native module's errors for bad input or an unusable project, and ours.
EXPECTED_ERRORS = (ToolInputError, RuntimeError, OSError, ValueError, TypeError)


def _limit(default: int, maximum: int, what: str) -> Any:
    from pydantic import Field
    return Field(ge=1, le=maximum, description=f"at most this many {what} (default {default}, max {maximum})")


def _path_field() -> Any:
    from pydantic import Field
    return Field(min_length=1, description="path relative to the project root, e.g. app/models.py")


class _Registry:
    """Adds tools to an `MCPServer`: read-only, bounded, failures as tool errors.

    A tool body returns a dict; the client gets it as structured content and
    as compact JSON text. Expected failures (bad input, refusals, the native
    module's errors) become tool errors carrying their plain message; the SDK
    turns anything else into a generic tool error, so the server never dies.
    """

    def __init__(self, server: "MCPServer", tools: ProjectTools) -> None:
        from mcp.types import ToolAnnotations
        self.server = server
        self.tools = tools
        self.expected = EXPECTED_ERRORS
        self.read_only = ToolAnnotations(read_only_hint=True, open_world_hint=False, idempotent_hint=True)

    def tool(self, description: str) -> Callable[[Callable[..., Any]], Callable[..., Any]]:
        return self.server.tool(description=description, annotations=self.read_only, structured_output=False)

    def answer(self, fn: Callable[[], dict[str, Any]]) -> Any:
        from mcp.server.mcpserver.exceptions import ToolError
        from mcp.types import CallToolResult, TextContent
        try:
            result = fn()
        except self.expected as exc:
            raise ToolError(str(exc) or type(exc).__name__) from exc
        except BaseException as exc:
            # The native module's failure for a broken invariant derives from
            # BaseException; it ends this call, not the server.
            if type(exc).__name__ != "NativeFailure":
                raise
            raise ToolError(f"internal failure: {exc}") from exc
        text = json.dumps(result, ensure_ascii=False, separators=(",", ":"))
        return CallToolResult(content=[TextContent(type="text", text=text)], structured_content=result)


def build_server(root: str) -> "MCPServer":
    """An `MCPServer` whose tools answer for the project at `root`."""
    from mcp.server.mcpserver import MCPServer

    tools = ProjectTools(root)
    server = MCPServer(
        SERVER_NAME, version=_native().__version__, log_level="WARNING",
        instructions=(
            "Norvo indexes this Python project. Read the resource " + OVERVIEW_URI + " first. "
            "Paths are relative to the project root with '/'. Every list is bounded by a limit "
            "argument; 'truncated': true means more entries exist (raise the limit or narrow the query). "
            "Files refused by the project's security policy and hidden files are never returned."),
    )
    reg = _Registry(server, tools)
    for add in (_search_tools, _source_tools, _graph_tools, _fastapi_tools, _firewall_tools, _overview):
        add(reg)
    return server


def _search_tools(reg: _Registry) -> None:
    from pydantic import Field
    t = reg.tools

    @reg.tool("Find definitions (functions, classes, methods, models, endpoints, constants) whose name, "
              "qualified name, module or file contains QUERY; exact and prefix matches first. Returns each "
              "definition's kind, qualified name, file and line range, signature and docstring.")
    async def search_definitions(
        query: Annotated[str, Field(description="part of a name, e.g. 'create_order' or 'User'")],
        limit: Annotated[int, _limit(20, 200, "definitions")] = 20,
    ) -> Any:
        return reg.answer(lambda: t.search_definitions(query, limit))

    @reg.tool("List the definitions of one feature (the folder under app/ or features/) or of one kind "
              "('endpoint', 'model', 'function', 'async_function', 'class', 'method', 'constant', "
              "'contract'), ordered by file and line.")
    async def definitions_by_feature(
        feature: Annotated[str, Field(min_length=1, description="feature name or kind, e.g. 'endpoint'")],
        limit: Annotated[int, _limit(50, 500, "definitions")] = 50,
    ) -> Any:
        return reg.answer(lambda: t.definitions_by_feature(feature, limit))

    @reg.tool("Rank source spans for a question or symbol: index hits (definitions, routes, features) "
              "merged with text hits, best first, each with a snippet of the surrounding lines. A good "
              "first step for 'where is X handled?'.")
    async def rank_spans(
        question: Annotated[str, Field(min_length=1, description="a symbol, a route or a few words")],
        limit: Annotated[int, _limit(10, 50, "spans")] = 10,
    ) -> Any:
        return reg.answer(lambda: t.rank_spans(question, limit))


def _source_tools(reg: _Registry) -> None:
    from pydantic import Field
    t = reg.tools

    @reg.tool("Read lines of a project file (source, README, config text) under the project's security "
              "policy. Returns whole lines only; when 'truncated' is true, continue from 'next_line'.")
    async def read_source(
        file_path: Annotated[str, _path_field()],
        line_start: Annotated[int, Field(ge=1, le=MAX_LINE, description="first line, 1-based")] = 1,
        line_end: Annotated[int | None, Field(ge=1, le=MAX_LINE,
                                              description="last line, inclusive (default: line_start + 199)")] = None,
        max_bytes: Annotated[int, _limit(16384, 65536, "bytes")] = 16384,
    ) -> Any:
        return reg.answer(lambda: t.read_source(file_path, line_start, line_end, max_bytes))

    @reg.tool("Find lines containing TEXT (exact, case-sensitive substring) in the project's Python files, "
              "optionally only in files whose relative path matches PATH_GLOB ('*' and '**' cross '/').")
    async def grep_source(
        text: Annotated[str, Field(min_length=1, description="text to find, matched exactly")],
        path_glob: Annotated[str | None, Field(description="e.g. 'app/api/**' or '*test*'")] = None,
        limit: Annotated[int, _limit(50, 500, "lines")] = 50,
    ) -> Any:
        return reg.answer(lambda: t.grep_source(text, path_glob, limit))


def _graph_tools(reg: _Registry) -> None:
    from pydantic import Field
    t = reg.tools

    @reg.tool("List the files a project file imports, directly or indirectly (up to 10 steps, nearest "
              "first). Modules outside the project are listed separately by name.")
    async def file_dependencies(file_path: Annotated[str, _path_field()],
                                limit: Annotated[int, _limit(200, 2000, "files")] = 200) -> Any:
        return reg.answer(lambda: t.file_dependencies(file_path, limit))

    @reg.tool("List the project files that import a file, directly or indirectly (up to 10 steps, "
              "nearest first).")
    async def file_dependents(file_path: Annotated[str, _path_field()],
                              limit: Annotated[int, _limit(200, 2000, "files")] = 200) -> Any:
        return reg.answer(lambda: t.file_dependents(file_path, limit))

    @reg.tool("Predict what a change to a file affects: direct and transitive importers, test files, "
              "and a risk level (none, low, medium, high).")
    async def file_impact(file_path: Annotated[str, _path_field()],
                          limit: Annotated[int, _limit(100, 1000, "affected items")] = 100) -> Any:
        return reg.answer(lambda: t.file_impact(file_path, limit))

    @reg.tool("Predict what a change to a function affects: its direct and transitive callers, test "
              "files, the API endpoints that reach it, and a risk level. Calls resolved through imports "
              "match the qualified name; calls the index could not resolve (e.g. obj.method()) match the "
              "name as written there, so try the plain name (e.g. 'compute_vat') as well.")
    async def function_impact(
        qualified_name: Annotated[str, Field(min_length=1, description="e.g. 'compute_vat' or 'app.services.orders.create'")],
        limit: Annotated[int, _limit(100, 1000, "affected items")] = 100,
    ) -> Any:
        return reg.answer(lambda: t.function_impact(qualified_name, limit))

    @reg.tool("Find import cycles between project files, one entry per group of files that all import "
              "each other, directly or through other files of the group. 'files' lists the whole group "
              "sorted by path (not in import order; a group of more than two files may hold several "
              "cycles); 'example' is one shortest cycle through the group's first file, in import order: "
              "each file imports the next and the last imports the first.")
    async def import_cycles(
        limit: Annotated[int, _limit(20, 500, "groups")] = 20,
        max_cycle_length: Annotated[int, _limit(50, 1000, "files listed per group and per example")] = 50,
    ) -> Any:
        return reg.answer(lambda: t.import_cycles(limit, max_cycle_length))

    @reg.tool("The state of the project's index: artifact count, time of the last scan, database path, "
              "'healthy' or 'needs_scan'. Does not scan.")
    async def project_health() -> Any:
        return reg.answer(t.health)


def _fastapi_tools(reg: _Registry) -> None:
    from pydantic import Field
    t = reg.tools

    @reg.tool("List the FastAPI routes of the project: HTTP methods, URL path, handler qualified name, "
              "file and router. The path is the route's path behind the router prefix set in the handler's "
              "own module ('path_source': 'declared'); a prefix added where another file includes the "
              "router (include_router(..., prefix=...)) is not applied, so the served URL may be longer.")
    async def fastapi_routes(limit: Annotated[int, _limit(200, 2000, "routes")] = 200) -> Any:
        return reg.answer(lambda: t.fastapi_routes(limit))

    @reg.tool("Collect the evidence about one FastAPI endpoint (its truth capsule): handler span, "
              "dependencies, pydantic schemas, middleware, exception handlers and reachable calls, plus "
              "what did not resolve. Select it by handler_qualified_name, or by method and path as "
              "declared on its router.")
    async def endpoint_capsule(
        handler_qualified_name: Annotated[str | None, Field(description="e.g. 'app.api.orders.create_order'")] = None,
        method: Annotated[str | None, Field(description="HTTP method, e.g. 'GET'")] = None,
        path: Annotated[str | None, Field(description="route path, e.g. '/items/{item_id}'")] = None,
        strict: Annotated[bool, Field(description="fail on an ambiguous route instead of taking the first")] = False,
        max_dependency_depth: Annotated[int, Field(ge=0, le=64)] = 8,
        max_call_depth: Annotated[int, Field(ge=0, le=32)] = 6,
        max_call_nodes: Annotated[int, Field(ge=0, le=4096)] = 256,
        max_items: Annotated[int, _limit(50, 500, "items per evidence group")] = 50,
    ) -> Any:
        request: dict[str, Any] = {"strict": strict, "max_dependency_depth": max_dependency_depth,
                                   "max_call_depth": max_call_depth, "max_call_nodes": max_call_nodes}
        if handler_qualified_name:
            request["handler_qualified_name"] = handler_qualified_name
        else:
            request.update(method=method, path=path)
        return reg.answer(lambda: t.endpoint_capsule(request, max_items))


def _firewall_tools(reg: _Registry) -> None:
    from pydantic import Field
    t = reg.tools
    name = Annotated[str, Field(min_length=1, max_length=NAME_LIMIT)]

    @reg.tool("Check import names against the project's dependency firewall before writing them: each "
              "is allowed, blocked (dangerous), typosquat (a misspelt popular package, with the "
              "suggestion) or unknown (not in the allowed list; includes the project's own modules).")
    async def check_imports(
        imports: Annotated[list[name], Field(min_length=1, max_length=200,
                                             description="import paths, e.g. ['requests', 'os.system']")],
    ) -> Any:
        return reg.answer(lambda: t.check_imports(imports))

    @reg.tool("Check every import of one project Python file against the dependency firewall; lists "
              "the violations with line numbers.")
    async def check_file_imports(file_path: Annotated[str, _path_field()],
                                 limit: Annotated[int, _limit(200, 2000, "violations")] = 200) -> Any:
        return reg.answer(lambda: t.check_file_imports(file_path, limit))


def _overview(reg: _Registry) -> None:
    @reg.server.resource(OVERVIEW_URI, name="project_overview", mime_type="application/json",
                         description="Read first: artifact counts by kind, Python files, top-level "
                                     "packages and the FastAPI routes of the project.")
    async def project_overview() -> str:
        from mcp.server.mcpserver.exceptions import ResourceError
        try:
            return json.dumps(reg.tools.overview(), ensure_ascii=False, indent=1)
        except reg.expected as exc:
            raise ResourceError(str(exc)) from exc


def sdk_available() -> bool:
    """Whether the MCP SDK (and what it needs) can be imported."""
    try:
        from mcp.server.mcpserver import MCPServer  # noqa: F401
    except ImportError:
        return False
    return True


def serve_stdio(root: str) -> None:
    """Runs the server on stdin/stdout until the client closes the stream."""
    build_server(root).run("stdio")
