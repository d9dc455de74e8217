"""The exit code of every command in its main cases, as the README documents them:
0 clean, 1 a check found something, 2 usage or input error (with a message on
stderr that names the problem), never a traceback."""
import shutil

import pytest

from test_cli import EXAMPLE, run

CLEAN, FLAWED, BROKEN, BARE, SCRATCH = "clean", "flawed", "broken", "bare", "scratch"


@pytest.fixture(scope="module")
def projects(tmp_path_factory):
    """clean: the example shop (no cycle, every file parses). flawed: the shop with an
    import cycle, a file that does not parse, a blocked import and a misspelt
    dependency. broken: a project whose settings and policy files are invalid.
    bare: one module and nothing else."""
    base = tmp_path_factory.mktemp("exit-codes")
    roots = {}
    for name in (CLEAN, FLAWED):
        roots[name] = base / name
        shutil.copytree(EXAMPLE, roots[name], ignore=shutil.ignore_patterns(".norvo", "__pycache__"))
        (roots[name] / ".git").mkdir()  # the project root, whatever lies above
        (roots[name] / "requirements.txt").write_text("requests\nfastapi\n")
    flawed = roots[FLAWED]
    (flawed / "app" / "cycle_a.py").write_text("from app import cycle_b\n")
    (flawed / "app" / "cycle_b.py").write_text("from app import cycle_a\n")
    (flawed / "app" / "broken.py").write_text("def broken(:\n")
    (flawed / "app" / "loader.py").write_text("import pickle\n")
    (flawed / "requirements-typo.txt").write_text("reqests\n")
    broken = roots[BROKEN] = base / BROKEN
    (broken / ".norvo").mkdir(parents=True)
    (broken / ".git").mkdir()
    (broken / "main.py").write_text("X = 1\n")
    (broken / ".norvo" / "config.toml").write_text("[atlas]\nmax_file_sise = 10\n")
    (broken / ".norvo" / "firewall.yaml").write_text('version: "1.0"\n')
    (broken / ".norvo" / "fastapi_scaling.yaml").write_text("endpoints:\n  enabled: true\n")
    bare = roots[BARE] = base / BARE
    (bare / ".git").mkdir(parents=True)
    (bare / "main.py").write_text("X = 1\n")
    for name in (CLEAN, FLAWED):
        run("scan", cwd=roots[name])
    return roots


# (project, arguments, exit code, text on stderr). An empty text: no error message at all.
CASES = [
    # usage errors
    (CLEAN, [], 2, "usage: norvo"),
    (CLEAN, ["frobnicate"], 2, "invalid choice"),
    (CLEAN, ["scan", "--bogus"], 2, "unrecognized arguments: --bogus"),
    (CLEAN, ["search"], 2, "the following arguments are required: QUERY"),
    (CLEAN, ["search", "x", "-n", "-1"], 2, "argument -n/--limit"),
    (CLEAN, ["show", "app/main.py", "one"], 2, "argument START"),
    (CLEAN, ["impact", "x", "--file", "--function"], 2, "not allowed with argument"),
    (CLEAN, ["graph", "--format", "png"], 2, "invalid choice: 'png'"),
    (CLEAN, ["cycles", "--format", "xml"], 2, "invalid choice: 'xml'"),
    (CLEAN, ["fastapi"], 2, "'norvo fastapi' needs a subcommand"),
    (CLEAN, ["fastapi", "scaling", "--fail-on", "extreme"], 2, "invalid severity 'extreme'"),
    (CLEAN, ["fastapi", "capsule"], 2, "give the endpoint as METHOD PATH"),
    (CLEAN, ["firewall"], 2, "'norvo firewall' needs a subcommand"),
    (CLEAN, ["firewall", "check"], 2, "the following arguments are required: IMPORT"),
    (CLEAN, ["config"], 2, "'norvo config' needs a subcommand"),
    (CLEAN, ["completion", "tcsh"], 2, "invalid choice: 'tcsh'"),
    (CLEAN, ["mcp", "--bogus"], 2, "unrecognized arguments: --bogus"),
    (CLEAN, ["duplicates", "--min-lines", "-1"], 2, "argument --min-lines"),
    # input errors
    (CLEAN, ["scan", "no-such-dir"], 2, "no-such-dir"),
    (CLEAN, ["health", "no-such-dir"], 2, "no-such-dir"),
    (CLEAN, ["clean", "app/main.py"], 2, "app/main.py"),
    (CLEAN, ["search", "x", "-n", str(2**64)], 2, "too large"),
    (CLEAN, ["files", "["], 2, "invalid glob '['"),
    (CLEAN, ["grep", "x", "--glob", "["], 2, "invalid glob '['"),
    (CLEAN, ["show", "app/mian.py"], 2, "did you mean app/main.py?"),
    (CLEAN, ["show", "app/main.py", "9999"], 2, "past its end"),
    (CLEAN, ["impact", "app/modles.py"], 2, "did you mean app/models.py?"),
    (CLEAN, ["impact", "compute_vta"], 2, "did you mean compute_vat?"),
    (CLEAN, ["deps", "app/nope.py"], 2, "app/nope.py: no such file in the project"),
    (CLEAN, ["dependents", "app/nope.py"], 2, "app/nope.py: no such file in the project"),
    (CLEAN, ["fastapi", "capsule", "--handler", "nope"], 2, "nope: no FastAPI endpoint has this handler"),
    (CLEAN, ["fastapi", "capsule", "PUT", "/health"], 2, "no FastAPI endpoint matches PUT /health"),
    (CLEAN, ["firewall", "scan", "app/nope.py"], 2, "app/nope.py"),
    (BROKEN, ["config", "check"], 2, "max_file_sise"),
    (BROKEN, ["fastapi", "scaling"], 2, "fastapi_scaling.yaml"),
    (BROKEN, ["fastapi", "policy"], 2, "fastapi_scaling.yaml"),
    (BROKEN, ["firewall", "rules"], 2, "invalid firewall policy"),
    (BROKEN, ["firewall", "check", "requests"], 2, "invalid firewall policy"),
    (BROKEN, ["firewall", "deps"], 2, "invalid firewall policy"),
    (BARE, ["firewall", "deps"], 2, "no dependency files"),
    # findings
    (FLAWED, ["scan", "--fail-on-parse-error"], 1, ""),
    (FLAWED, ["cycles", "--fail-on-cycles"], 1, ""),
    (FLAWED, ["fastapi", "scaling", "--fail-on", "low"], 1, ""),
    (FLAWED, ["firewall", "check", "pickle"], 1, ""),
    (FLAWED, ["firewall", "scan", "app/loader.py"], 1, ""),
    (FLAWED, ["firewall", "deps", "requirements-typo.txt"], 1, ""),
    (FLAWED, ["firewall", "typo", "reqests"], 1, ""),
    # clean, or findings reported without a flag that makes them fail
    (CLEAN, ["--version"], 0, ""),
    (CLEAN, ["scan", "--fail-on-parse-error"], 0, ""),
    (FLAWED, ["scan"], 0, ""),
    (CLEAN, ["health"], 0, ""),
    (CLEAN, ["search", "order"], 0, ""),
    (CLEAN, ["search", "nothing_is_called_this"], 0, ""),
    (CLEAN, ["files", "app/*"], 0, ""),
    (CLEAN, ["grep", "def "], 0, ""),
    (CLEAN, ["show", "app/main.py", "1", "3"], 0, ""),
    (CLEAN, ["impact", "app/models.py"], 0, ""),
    (CLEAN, ["impact", "compute_vat"], 0, ""),
    (CLEAN, ["deps", "app/main.py"], 0, ""),
    (CLEAN, ["dependents", "app/models.py"], 0, ""),
    (CLEAN, ["cycles", "--fail-on-cycles"], 0, ""),
    (FLAWED, ["cycles"], 0, ""),
    (CLEAN, ["graph", "--format", "mermaid"], 0, ""),
    (CLEAN, ["patterns"], 0, ""),
    (CLEAN, ["duplicates"], 0, ""),
    (CLEAN, ["duplicates", "--min-lines", "3", "--format", "sarif"], 0, ""),
    (CLEAN, ["fastapi", "scaling", "--fail-on", "critical"], 0, ""),
    (CLEAN, ["fastapi", "routers"], 0, ""),
    (CLEAN, ["fastapi", "capsule", "GET", "/health"], 0, ""),
    (CLEAN, ["fastapi", "policy"], 0, ""),
    (CLEAN, ["firewall", "check", "requests"], 0, ""),
    (CLEAN, ["firewall", "scan", "app/main.py"], 0, ""),
    (CLEAN, ["firewall", "deps"], 0, ""),
    (CLEAN, ["firewall", "typo", "requests"], 0, ""),
    (CLEAN, ["firewall", "rules"], 0, ""),
    (CLEAN, ["config", "check"], 0, ""),
    (CLEAN, ["completion", "bash"], 0, ""),
    (SCRATCH, ["clean"], 0, ""),
]


@pytest.mark.parametrize("where, args, code, message", CASES, ids=[" ".join(c[1]) or "(none)" for c in CASES])
def test_exit_code(projects, tmp_path, where, args, code, message):
    if where == SCRATCH:  # a command that changes the project gets one of its own
        root = tmp_path / "scratch"
        shutil.copytree(projects[CLEAN], root)
    else:
        root = projects[where]
    proc = run(*args, cwd=root, code=code)
    if args == ["config", "check"]:
        assert message in proc.stdout, proc.stdout  # the problems are its result
    elif message:
        assert message in proc.stderr, proc.stderr
        if args:  # (without a command: the whole help) one message line after the usage
            assert proc.stderr.splitlines()[-1].startswith("norvo: error: "), proc.stderr
    else:
        assert "error:" not in proc.stderr, proc.stderr


def test_every_command_has_a_case():
    """A new command must show up in the table above."""
    import argparse

    from norvo.cli.parser import build_parser

    def commands(parser, prefix=()):
        for action in parser._actions:
            if isinstance(action, argparse._SubParsersAction):
                for name, sub in action.choices.items():
                    nested = list(commands(sub, (*prefix, name)))
                    yield from nested or [(*prefix, name)]

    cases = [tuple(args) for _, args, _, _ in CASES]
    missing = [c for c in commands(build_parser()) if not any(a[:len(c)] == c for a in cases)]
    assert not missing, missing
