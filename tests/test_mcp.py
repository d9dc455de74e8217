"""The MCP server (`norvo mcp`): tools, schemas, bounds, refusals, over memory streams and stdio."""

import json
import os
import shutil
import subprocess
import sys

import pytest
from conftest import cli_env, corpus_dir

mcp = pytest.importorskip("mcp")
anyio = pytest.importorskip("anyio")
jsonschema = pytest.importorskip("jsonschema")

from mcp import Client, StdioServerParameters  # noqa: E402

from norvo import Atlas, Firewall  # noqa: E402
from norvo.mcp_server import OVERVIEW_URI, ProjectTools, build_server  # noqa: E402

TOOLS = {
    "search_definitions", "definitions_by_feature", "read_source", "grep_source", "rank_spans",
    "file_dependencies", "file_dependents", "file_impact", "function_impact", "import_cycles",
    "fastapi_routes", "endpoint_capsule", "check_imports", "check_file_imports", "project_health",
}

# One representative call per tool; every one must succeed on the corpus.
CALLS = {
    "search_definitions": {"query": "get_article", "limit": 5},
    "definitions_by_feature": {"feature": "endpoint", "limit": 3},
    "read_source": {"file_path": "app/main.py", "line_start": 1, "line_end": 5},
    "grep_source": {"text": "APIRouter", "limit": 3},
    "rank_spans": {"question": "create_article", "limit": 3},
    "file_dependencies": {"file_path": "app/main.py"},
    "file_dependents": {"file_path": "app/db/errors.py"},
    "file_impact": {"file_path": "app/db/errors.py"},
    "function_impact": {"qualified_name": "get_repository"},
    "import_cycles": {},
    "fastapi_routes": {"limit": 5},
    "endpoint_capsule": {"handler_qualified_name": "app.api.routes.articles.articles_resource.create_new_article"},
    "check_imports": {"imports": ["requests", "reqeusts", "os.system"]},
    "check_file_imports": {"file_path": "app/main.py"},
    "project_health": {},
}


@pytest.fixture(scope="module")
def project(tmp_path_factory):
    """A copy of a real FastAPI app, plus files the server must never hand out."""
    root = tmp_path_factory.mktemp("mcp") / "realworld"
    shutil.copytree(corpus_dir("fastapi-realworld"), root, ignore=shutil.ignore_patterns(".norvo"))
    (root / "secrets").mkdir()
    (root / "secrets" / "keys.py").write_text("API_KEY = 'hunter2'\n")
    (root / "app" / "password_utils.py").write_text("def check(pw):\n    return pw\n")
    (root / ".env").write_text("TOKEN=hunter2\n")
    outside = root.parent / "outside.py"
    outside.write_text("STOLEN = 1\n")
    (root / "app" / "linked.py").symlink_to(outside)
    Atlas(str(root)).scan()
    return root


def in_process(root, body):
    async def main():
        async with Client(build_server(str(root)), mode="legacy") as client:
            return await body(client)
    return anyio.run(main)


def payload(result):
    assert not result.is_error, result.content[0].text
    data = json.loads(result.content[0].text)
    assert data == result.structured_content
    return data


def error_text(result):
    assert result.is_error
    return result.content[0].text


def test_tools_are_listed_with_valid_schemas(project):
    async def body(client):
        return (await client.list_tools()).tools, client.server_info, client.instructions

    tools, info, instructions = in_process(project, body)
    assert {t.name for t in tools} == TOOLS
    assert info.name == "norvo"
    assert OVERVIEW_URI in instructions
    for tool in tools:
        schema = tool.input_schema
        jsonschema.Draft202012Validator.check_schema(schema)
        assert schema["type"] == "object"
        assert len(tool.description) > 40, tool.name
        assert tool.annotations.read_only_hint is True
        # Every call above satisfies its tool's schema.
        jsonschema.validate(CALLS[tool.name], schema)
        for name, prop in schema.get("properties", {}).items():
            if name in ("limit", "max_bytes", "max_items", "max_cycle_length"):
                assert prop["minimum"] == 1 and prop["maximum"] >= prop["default"], (tool.name, name)


def test_each_tool_answers_like_the_api(project):
    async def body(client):
        return {name: payload(await client.call_tool(name, args)) for name, args in CALLS.items()}

    out = in_process(project, body)
    atlas = Atlas(str(project))
    names = [a["qualified_name"] for a in atlas.search("get_article", limit=5)]
    assert [r["qualified_name"] for r in out["search_definitions"]["results"]] == names
    assert all("hash" not in r for r in out["search_definitions"]["results"])

    endpoints = atlas.search_by_feature("endpoint")
    by_feature = out["definitions_by_feature"]
    assert by_feature["total"] == len(endpoints) > 3
    assert by_feature["truncated"] is True
    assert [r["qualified_name"] for r in by_feature["results"]] == [a["qualified_name"] for a in endpoints[:3]]

    assert out["read_source"]["text"] == atlas.read_span("app/main.py", 1, 5)
    assert out["read_source"]["line_end"] == 5

    for m in out["grep_source"]["matches"]:
        assert "APIRouter" in m["text"]
        assert atlas.read_span(m["file_path"], m["line"], m["line"]).rstrip("\n") == m["text"]
    assert out["grep_source"]["truncated"] is True

    assert out["rank_spans"]["spans"] == atlas.search_spans("create_article", limit=3)

    deps = atlas.get_dependencies("app/main.py")
    got = out["file_dependencies"]
    assert set(got["files"]) | {m.replace(".", "/") + ".py" for m in got["outside_project"]} == set(deps)
    assert all((project / f).is_file() for f in got["files"])
    assert set(out["file_dependents"]["files"]) == set(atlas.get_dependents("app/db/errors.py"))

    impact = atlas.analyze_file_impact("app/db/errors.py")
    assert out["file_impact"]["summary"] == impact["summary"]
    assert out["file_impact"]["affected_total"] == len(impact["affected_items"])
    assert out["function_impact"]["summary"] == atlas.analyze_function_impact("get_repository")["summary"]

    assert out["import_cycles"]["total"] == len(atlas.detect_cycles())

    capsule = out["endpoint_capsule"]
    assert capsule["endpoint"]["handler_qualified_name"].endswith("create_new_article")
    assert capsule["groups"]["handler"][0]["span"]["file_path"] == "app/api/routes/articles/articles_resource.py"

    checks = {r["import"]: r for r in out["check_imports"]["results"]}
    assert checks["requests"]["status"] == "allowed"
    assert checks["reqeusts"]["status"] == "typosquat" and checks["reqeusts"]["suggestion"] == "requests"
    assert checks["os.system"]["status"] == "blocked"
    assert out["check_imports"]["refused"] == 2

    fw = Firewall(str(project)).analyze_file(str(project / "app" / "main.py"))
    assert out["check_file_imports"]["imports_found"] == fw["imports_found"]
    assert out["check_file_imports"]["violations"] == fw["violations"]
    assert out["check_file_imports"]["file_path"] == "app/main.py"

    health = out["project_health"]
    assert health["status"] == "healthy" and health["artifact_count"] == atlas.count()
    assert health["project_root"] == os.path.realpath(project)


def test_function_impact_hints_at_the_call_site_name(project):
    name = "app.api.routes.articles.articles_resource.create_new_article"

    async def body(client):
        return (payload(await client.call_tool("function_impact", {"qualified_name": name})),
                payload(await client.call_tool("function_impact", {"qualified_name": "no.such.function"})))

    known, unknown = in_process(project, body)
    assert known["risk_level"] == "none" and "try 'create_new_article'" in known["note"]
    assert "note" not in unknown


def test_routes_cover_the_router_topology(project):
    async def body(client):
        return payload(await client.call_tool("fastapi_routes", {}))

    routes = in_process(project, body)
    topology = Atlas(str(project)).analyze_fastapi_router_topology()
    handlers = {e["qualified_name"] for r in topology["routers"] for e in r["endpoints"]}
    assert {r["qualified_name"] for r in routes["routes"]} == handlers
    assert routes["total"] == len(handlers) and routes["truncated"] is False
    for r in routes["routes"]:
        assert r["http_methods"] and r["file_path"].endswith(".py") and r["router"]
        if r["path_source"] == "full":
            assert r["path"] == r["full_paths"][0]
            assert all(p.startswith("/") for p in r["full_paths"])
        else:  # the declared parts, when the records carry no resolved path
            assert r["path_source"] == "declared" and not r.get("full_paths")
            assert r["path"] == r.get("router_prefix", "") + r.get("route_path", "")


@pytest.mark.parametrize("tool,args,expected", [
    ("read_source", {"file_path": "../outside.py"}, "outside the project"),
    ("read_source", {"file_path": "/etc/passwd"}, "outside the project"),
    ("read_source", {"file_path": "app/linked.py"}, "outside the project"),
    ("read_source", {"file_path": "app/../../outside.py"}, "outside the project"),
    ("read_source", {"file_path": ".env"}, "hidden"),
    ("read_source", {"file_path": ".norvo/atlas.sqlite"}, "hidden"),
    ("read_source", {"file_path": "secrets/keys.py"}, "denied by security configuration"),
    ("read_source", {"file_path": "app/password_utils.py"}, "denied by security configuration"),
    ("check_file_imports", {"file_path": "secrets/keys.py"}, "denied by security configuration"),
    ("check_file_imports", {"file_path": "../outside.py"}, "outside the project"),
    ("file_impact", {"file_path": "../outside.py"}, "outside the project"),
    ("file_impact", {"file_path": "app/nope.py"}, "not a file of the project"),
    ("file_dependents", {"file_path": "app"}, "not a file of the project"),
    ("read_source", {"file_path": "app/missing.py"}, "No such file"),
    ("read_source", {"file_path": "app/main.py", "line_start": 5, "line_end": 2}, "before line_start"),
    ("read_source", {"file_path": "app/main.py", "line_start": 0}, "line_start"),
    ("read_source", {"file_path": "app/main.py", "line_start": 100000}, "no content"),
    ("search_definitions", {"query": "x", "limit": 0}, "limit"),
    ("search_definitions", {"query": "x", "limit": 10**9}, "limit"),
    ("search_definitions", {"limit": 3}, "query"),
    ("grep_source", {"text": "x", "limit": "many"}, "limit"),
    ("grep_source", {"text": "x", "path_glob": "["}, "Invalid glob pattern"),
    ("check_imports", {"imports": []}, "imports"),
    ("check_imports", {"imports": "requests"}, "imports"),
    ("endpoint_capsule", {"method": "GET"}, "handler_qualified_name, or both method and path"),
    ("endpoint_capsule", {"handler_qualified_name": "no.such.handler"}, "did not resolve"),
    ("function_impact", {"qualified_name": " "}, "must not be empty"),
])
def test_bad_input_and_refusals_are_tool_errors(project, tool, args, expected):
    async def body(client):
        first = await client.call_tool(tool, args)
        # The server keeps serving after the error.
        after = await client.call_tool("project_health", {})
        return first, after

    first, after = in_process(project, body)
    assert expected in error_text(first)
    assert "hunter2" not in error_text(first) and "STOLEN" not in error_text(first)
    assert payload(after)["status"] == "healthy"


def test_an_unexpected_failure_ends_the_call_not_the_server(project, monkeypatch):
    def broken(self):
        raise KeyError("internal detail")

    monkeypatch.setattr(ProjectTools, "health", broken)

    async def body(client):
        return (await client.call_tool("project_health", {}),
                await client.call_tool("search_definitions", {"query": "get_article", "limit": 1}))

    failed, after = in_process(project, body)
    assert "project_health" in error_text(failed) and "internal detail" not in error_text(failed)
    assert len(payload(after)["results"]) == 1


def test_denied_and_hidden_files_never_appear(project):
    async def body(client):
        grep = payload(await client.call_tool("grep_source", {"text": "hunter2", "limit": 500}))
        grep_all = payload(await client.call_tool("grep_source", {"text": "STOLEN"}))
        found = payload(await client.call_tool("search_definitions", {"query": "API_KEY"}))
        spans = payload(await client.call_tool("rank_spans", {"question": "check"}))
        return grep, grep_all, found, spans

    grep, grep_all, found, spans = in_process(project, body)
    assert grep["matches"] == [] and grep_all["matches"] == []
    assert found["results"] == []
    assert all(not s["file_path"].startswith(("secrets/", "app/password")) for s in spans["spans"])


def test_long_answers_are_cut_and_marked(project):
    async def body(client):
        read = payload(await client.call_tool(
            "read_source", {"file_path": "app/main.py", "line_start": 1, "line_end": 40, "max_bytes": 60}))
        rest = payload(await client.call_tool(
            "read_source", {"file_path": "app/main.py", "line_start": read["next_line"], "line_end": 1000}))
        grep = payload(await client.call_tool("grep_source", {"text": "import", "limit": 2}))
        routes = payload(await client.call_tool("fastapi_routes", {"limit": 1}))
        impact = payload(await client.call_tool("file_impact", {"file_path": "app/db/errors.py", "limit": 1}))
        return read, rest, grep, routes, impact

    read, rest, grep, routes, impact = in_process(project, body)
    whole = (project / "app" / "main.py").read_text()
    assert read["truncated"] is True and len(read["text"].encode()) <= 60
    assert read["text"] + rest["text"] == whole
    assert rest["truncated"] is False and "next_line" not in rest
    assert len(grep["matches"]) == 2 and grep["truncated"] is True
    assert len(routes["routes"]) == 1 and routes["truncated"] is True and routes["total"] > 1
    assert len(impact["affected_items"]) == 1 and impact["truncated"] is True


def test_default_answers_stay_small_on_a_large_project(tmp_path):
    root = tmp_path / "big"
    (root / "pkg").mkdir(parents=True)
    (root / "pkg" / "__init__.py").write_text("")
    doc = "Handles the request. " * 100
    n = 150
    for i in range(n):
        body = [f"from pkg import mod{(i + 1) % n}  # one import cycle through every module", ""]
        body += [f"def handle_{j}(x):\n    \"\"\"{doc}\"\"\"\n    return mod{(i + 1) % n}.handle_{j}(x)\n"
                 for j in range(30)]
        body.append("LONG = '" + "x" * 5000 + "'  # handle")
        (root / "pkg" / f"mod{i}.py").write_text("\n".join(body) + "\n")
    calls = {
        "search_definitions": {"query": "handle"},
        "definitions_by_feature": {"feature": "function"},
        "read_source": {"file_path": "pkg/mod1.py"},
        "grep_source": {"text": "'  # handle"},
        "rank_spans": {"question": "handle_1"},
        "file_dependencies": {"file_path": "pkg/mod0.py"},
        "file_dependents": {"file_path": "pkg/mod0.py"},
        "file_impact": {"file_path": "pkg/mod0.py"},
        "function_impact": {"qualified_name": "mod1.handle_1"},
        "import_cycles": {},
        "fastapi_routes": {},
    }

    async def body(client):
        out = {name: await client.call_tool(name, args) for name, args in calls.items()}
        overview = await client.read_resource(OVERVIEW_URI)
        return out, overview

    out, overview = in_process(root, body)
    for name, result in out.items():
        assert len(result.content[0].text) < 100_000, name
    data = {name: payload(result) for name, result in out.items()}
    assert data["search_definitions"]["truncated"] and len(data["search_definitions"]["results"]) == 20
    assert data["definitions_by_feature"]["total"] == 30 * n
    assert all(len(r["docstring"]) <= 400 + len("… [truncated]") for r in data["definitions_by_feature"]["results"])
    assert data["read_source"]["truncated"] and data["read_source"]["next_line"] > 1
    assert any(m["text"].endswith("… [truncated]") for m in data["grep_source"]["matches"])
    assert len(data["file_dependencies"]["files"]) == 10  # the graph walks stop ten imports away
    cycle = data["import_cycles"]["cycles"][0]
    assert cycle["file_count"] == n and len(cycle["files"]) == 50 and cycle["files_truncated"]
    assert cycle["example_length"] == n and len(cycle["example"]) == 50 and cycle["example_truncated"]
    assert len(overview.contents[0].text) < 100_000


def test_import_cycles_list_each_group_with_one_cycle_through_it(tmp_path):
    # a -> b -> c -> a and a -> c: one group of three files whose shortest
    # cycle through a is a -> c -> a; d and e import each other; f is in none.
    imports = {"a": ["b", "c"], "b": ["c"], "c": ["a"], "d": ["e"], "e": ["d"], "f": ["a"]}
    root = tmp_path / "p"
    (root / "pkg").mkdir(parents=True)
    (root / "pkg" / "__init__.py").write_text("")
    for name, targets in imports.items():
        (root / "pkg" / f"{name}.py").write_text("".join(f"from pkg import {t}\n" for t in targets))

    async def body(client):
        return [payload(await client.call_tool("import_cycles", args))
                for args in ({}, {"max_cycle_length": 2}, {"limit": 1})]

    full, narrow, first = in_process(root, body)
    f = "pkg/{}.py".format
    assert full["cycles"] == [
        {"files": [f("a"), f("b"), f("c")], "file_count": 3, "files_truncated": False,
         "example": [f("a"), f("c")], "example_length": 2, "example_truncated": False},
        {"files": [f("d"), f("e")], "file_count": 2, "files_truncated": False,
         "example": [f("d"), f("e")], "example_length": 2, "example_truncated": False},
    ]
    assert full["total"] == 2 and full["truncated"] is False
    for group in full["cycles"]:  # each file of the example imports the next, the last the first
        names = [p.removeprefix("pkg/").removesuffix(".py") for p in group["example"]]
        assert all(b in imports[a] for a, b in zip(names, names[1:] + names[:1]))
    assert full["cycles"] == [
        {"files": g["files"], "file_count": len(g["files"]), "files_truncated": False,
         "example": g["example"], "example_length": len(g["example"]), "example_truncated": False}
        for g in Atlas(str(root)).detect_cycles(with_examples=True)]

    group = narrow["cycles"][0]
    assert group["files"] == [f("a"), f("b")] and group["file_count"] == 3 and group["files_truncated"]
    assert group["example"] == [f("a"), f("c")] and not group["example_truncated"]
    assert [g["files"] for g in first["cycles"]] == [full["cycles"][0]["files"]]
    assert first["total"] == 2 and first["truncated"] is True


def test_overview_resource(project):
    async def body(client):
        listed = (await client.list_resources()).resources
        read = await client.read_resource(OVERVIEW_URI)
        return listed, read

    listed, read = in_process(project, body)
    assert [str(r.uri) for r in listed] == [OVERVIEW_URI]
    overview = json.loads(read.contents[0].text)
    atlas = Atlas(str(project))
    assert sum(overview["artifacts_by_kind"].values()) == atlas.count()
    assert overview["artifacts_by_kind"]["endpoint"] == len(atlas.search_by_feature("endpoint"))
    assert overview["python_files"] == len(atlas.glob_python_files("**", limit=100000))
    top = {t["name"]: t for t in overview["top_level"]}
    assert top["app"]["kind"] == "package" and "secrets" not in top
    assert overview["routes_total"] >= len(overview["routes"]) > 0


def test_index_stays_fresh_and_nothing_else_is_written(tmp_path):
    root = tmp_path / "p"
    (root / "app").mkdir(parents=True)
    (root / "app" / "__init__.py").write_text("")
    (root / "app" / "a.py").write_text("def first():\n    return 1\n")

    def snapshot():
        return {str(p.relative_to(root)): p.stat().st_mtime_ns
                for p in root.rglob("*") if ".norvo" not in p.parts}

    async def body(client):
        before = payload(await client.call_tool("search_definitions", {"query": "second"}))
        b = root / "app" / "b.py"
        b.write_text("from app.a import first\n\ndef second():\n    return first()\n")
        # Freshness compares whole seconds: date the edit clearly after the scan.
        later = (root / "app" / "a.py").stat().st_mtime + 5
        os.utime(b, (later, later))
        state = snapshot()
        after = payload(await client.call_tool("search_definitions", {"query": "second"}))
        deps = payload(await client.call_tool("file_dependents", {"file_path": "app/a.py"}))
        for name, args in CALLS.items():
            await client.call_tool(name, args)  # answers or errors, never a write
        await client.read_resource(OVERVIEW_URI)
        return before, after, deps, state

    before, after, deps, state = in_process(root, body)
    assert before["results"] == []
    assert [r["qualified_name"] for r in after["results"]] == ["app.b.second"]
    assert deps["files"] == ["app/b.py"]
    assert snapshot() == state
    assert {p.name for p in (root / ".norvo").iterdir()} <= {"atlas.sqlite", "atlas.sqlite-journal"}


def test_stdio_session_in_a_subprocess(project):
    params = StdioServerParameters(command=sys.executable, args=["-m", "norvo", "mcp", "-C", str(project)],
                                   env=cli_env(), cwd=str(project.parent))

    async def body():
        with anyio.fail_after(120):
            async with Client(params, mode="legacy") as client:
                tools = (await client.list_tools()).tools
                results = {name: await client.call_tool(name, args) for name, args in CALLS.items()}
                bad = await client.call_tool("read_source", {"file_path": "x.py", "max_bytes": -1})
                denied = await client.call_tool("read_source", {"file_path": "../outside.py"})
                secret = await client.call_tool("read_source", {"file_path": "secrets/keys.py"})
                overview = await client.read_resource(OVERVIEW_URI)
                return client.server_info, tools, results, bad, denied, secret, overview

    info, tools, results, bad, denied, secret, overview = anyio.run(body)
    assert info.name == "norvo"
    assert {t.name for t in tools} == TOOLS
    for tool in tools:
        jsonschema.Draft202012Validator.check_schema(tool.input_schema)
    for name, result in results.items():
        assert not result.is_error, (name, result.content)
    assert payload(results["project_health"])["status"] == "healthy"
    assert "max_bytes" in error_text(bad)
    assert "outside the project" in error_text(denied)
    assert "denied by security configuration" in error_text(secret)
    assert json.loads(overview.contents[0].text)["python_files"] > 0


def test_cli_without_the_sdk_says_how_to_install(tmp_path):
    blocker = tmp_path / "block"
    blocker.mkdir()
    (blocker / "sitecustomize.py").write_text("import sys\nsys.modules['mcp'] = None\n")
    env = cli_env()
    env["PYTHONPATH"] = os.pathsep.join([str(blocker), env["PYTHONPATH"]])
    proc = subprocess.run([sys.executable, "-m", "norvo", "mcp", "-C", str(tmp_path)], env=env,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    assert proc.returncode == 2
    assert "pip install 'norvo[mcp]'" in proc.stderr
    assert proc.stdout == ""


def test_cli_refuses_a_missing_project(tmp_path):
    proc = subprocess.run([sys.executable, "-m", "norvo", "mcp", "-C", str(tmp_path / "nope")], env=cli_env(),
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    assert proc.returncode == 2
    assert "no such directory" in proc.stderr
