"""The command line in a real project: finding the root, settings in pyproject.toml,
errors a person can act on (with their exit codes), escaped output, exports and
the conventions of other Python tools (completion, did-you-mean, -q)."""
import json
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from test_cli import EXAMPLE, cli_env, future, run, run_json

ESC = "\x1b"


@pytest.fixture
def app(tmp_path):
    """A project marked by pyproject.toml with a nested package."""
    root = tmp_path / "repo"
    (root / "app" / "api").mkdir(parents=True)
    (root / "pyproject.toml").write_text('[project]\nname = "app"\n')
    (root / "app" / "__init__.py").write_text("")
    (root / "app" / "api" / "__init__.py").write_text("")
    (root / "app" / "auth.py").write_text("def get_current_user():\n    return 1\n")
    (root / "app" / "api" / "users.py").write_text(
        "from app.auth import get_current_user\n\n\ndef me():\n    return get_current_user()\n")
    return root


# -- where the project is


def test_commands_in_a_subfolder_use_the_project_root(app):
    sub = app / "app" / "api"
    found = run_json("search", "get_current_user", cwd=sub)
    assert [a["qualified_name"] for a in found] == ["app.auth.get_current_user"]
    assert not (sub / ".norvo").exists() and (app / ".norvo").is_dir()
    # The index is kept out of git; settings written there later stay visible.
    ignore = (app / ".norvo" / ".gitignore").read_text().splitlines()
    assert "*" in ignore and "!config.toml" in ignore
    # A FILE relative to the current folder or to the root names the same file.
    assert run_json("dependents", "../auth.py", cwd=sub)["files"] == ["app/api/users.py"]
    assert run_json("dependents", "app/auth.py", cwd=sub)["files"] == ["app/api/users.py"]


@pytest.mark.parametrize("marker", [".git", ".norvo", "pyproject.toml"])
def test_each_marker_makes_a_root(tmp_path, marker):
    root = tmp_path / "r"
    (root / "pkg").mkdir(parents=True)
    (root / "pkg" / "m.py").write_text("X = 1\n")
    if marker == "pyproject.toml":
        (root / marker).write_text("")
    else:
        (root / marker).mkdir()
    assert run_json("files", cwd=root / "pkg") == ["pkg/m.py"]


def test_dash_c_before_or_after_the_command(app, tmp_path):
    before = run_json("-C", app / "app", "files", cwd=tmp_path)
    after = run_json("files", "-C", app / "app", cwd=tmp_path)
    assert before == after
    assert sorted(before) == ["app/__init__.py", "app/api/__init__.py", "app/api/users.py", "app/auth.py"]


@pytest.mark.parametrize("args", [["health"], ["files"], ["grep", "def"], ["show", "app/auth.py"],
                                  ["fastapi", "policy"]])
def test_read_only_commands_leave_no_index(app, args):
    run(*args, cwd=app, code=0)
    assert not (app / ".norvo").exists()
    # An existing .norvo with settings but no index keeps exactly what it had.
    (app / ".norvo").mkdir()
    (app / ".norvo" / "config.toml").write_text("[atlas]\nmax_file_size = 100000\n")
    run(*args, cwd=app, code=0)
    assert sorted(p.name for p in (app / ".norvo").iterdir()) == ["config.toml"]


# -- settings


def test_settings_from_pyproject_and_their_precedence(app):
    (app / "pyproject.toml").write_text('[project]\nname = "app"\n\n[tool.norvo.atlas]\n'
                                        'ignore_patterns = ["app/api/*"]\n')
    assert sorted(run_json("files", cwd=app)) == ["app/__init__.py", "app/auth.py"]
    check = run_json("config", "check", cwd=app)
    assert check == {"source": str(app.resolve() / "pyproject.toml"), "problems": []}

    # .norvo/config.toml wins whole, and the ignored table is named.
    (app / ".norvo").mkdir()
    (app / ".norvo" / "config.toml").write_text("[atlas]\nmax_file_size = 100000\n")
    assert "app/api/users.py" in run_json("files", cwd=app, code=0)
    proc = run("config", "check", cwd=app, code=2)
    assert re.search(r"pyproject\.toml:4: tool\.norvo: ignored: .*config\.toml exists", proc.stdout), proc.stdout


@pytest.mark.parametrize("where, text, line, key, message", [
    ("config", "[atlas]\nmax_file_size = -1\n", 2, "atlas.max_file_size", "expected a whole number"),
    ("config", "[security]\nstrict_mode = 'yes'\n", 2, "security.strict_mode", "expected true or false"),
    ("config", "[atlas]\nmax_file_sise = 10\n", 2, "atlas.max_file_sise", "unknown key"),
    ("config", "[atlas]\nmax_file_size = 1073741824\n", 2, "atlas.max_file_size", "largest allowed value, 4194304"),
    ("config", "[atlas\n", 1, "", "not valid TOML"),
    ("pyproject", "[tool.norvo.security]\ndenied_directories = 'secrets'\n", 2,
     "tool.norvo.security.denied_directories", "expected a list of strings"),
])
def test_rejected_settings_are_named_with_file_line_and_key(app, where, text, line, key, message):
    if where == "config":
        (app / ".norvo").mkdir()
        path = app / ".norvo" / "config.toml"
        path.write_text(text)
    else:
        path = app / "pyproject.toml"
        path.write_text(text)
    check = run_json("config", "check", cwd=app, code=2)
    problem = check["problems"][0]
    assert (problem["file"], problem["line"], problem["key"]) == (str(path.resolve()), line, key)
    assert message in problem["message"]
    # Every other command warns, and still works (with the defaults where the file was rejected).
    proc = run("files", cwd=app, code=0)
    assert f"norvo: warning: {path.resolve()}:{line}: " in proc.stderr


# -- errors a person can act on


def test_a_file_not_in_the_index_is_an_error_with_close_matches(app):
    for command in (["deps"], ["dependents"], ["impact"]):
        proc = run(*command, "app/auht.py", cwd=app, code=2)
        assert proc.stderr == (f"norvo: error: app/auht.py: no such file in the project {app.resolve()}; "
                               "did you mean app/auth.py?\n"), proc.stderr
    proc = run("show", "app/api/user.py", cwd=app, code=2)
    assert "did you mean app/api/users.py?" in proc.stderr
    # A file that exists but is left out of the index says why.
    (app / ".norvoignore").write_text("app/auth.py\n")
    proc = run("deps", "app/auth.py", cwd=app, code=2)
    assert "not in the index" in proc.stderr and "ignore rules" in proc.stderr


def test_a_function_not_in_the_index_is_an_error_with_close_matches(app):
    cases = [  # (name, expected exit code, text on stderr)
        ("get_curent_user", 2, "get_curent_user: no function, method or class of that name in the index of "
                               f"{app.resolve()}; did you mean get_current_user?"),
        ("app.auth.get_curent_user", 2, "did you mean app.auth.get_current_user?"),
        ("auth.get_curent_user", 2, "did you mean auth.get_current_user?"),  # compared in the form given
        ("nothing_like_it", 2, "'norvo search nothing_like_it' lists the indexed names that contain it"),
        ("get_current_user", 0, ""),           # called: its callers
        ("me", 0, ""),                         # indexed but never called: no impact, not an error
        ("app.auth.get_current_user", 0, ""),  # its qualified name
        ("user.get_current_user", 0, ""),      # the attribute form a call site may write
    ]
    for name, code, message in cases:
        proc = run("impact", name, cwd=app, code=code)
        assert message in proc.stderr, (name, proc.stderr)
        if code == 0:
            assert "norvo: error" not in proc.stderr and "risk: " in proc.stdout, (name, proc.stdout)
        else:
            assert proc.stdout == "", (name, proc.stdout)


def test_messages_name_the_file_and_the_fix(app):
    (app / ".env").write_text("SECRET=1\n")
    cases = [
        (["show", "../outside.py"], "../outside.py: outside the project"),
        (["show", ".env"], ".env: norvo does not read this file: the security settings exclude it"),
        (["show", "app/auth.py", "50"], "app/auth.py has 2 lines; START 50 is past its end"),
        (["show", "app/auth.py", "2", "1"], "END 1 is before START 2"),
        (["files", "["], "invalid glob '[' (at character 1)"),
        (["search", "x", "-n", str(2**64)], "too large"),
        (["show", "app/auth.py", str(2**64)], "too large"),
    ]
    for args, message in cases:
        proc = run(*args, cwd=app, code=2)
        assert "norvo: error: " in proc.stderr and message in proc.stderr, (args, proc.stderr)


def test_newer_syntax_names_the_python_version_and_can_fail_the_scan(app):
    (app / "app" / "types.py").write_text("type Alias = int\n")
    proc = run("scan", "-v", cwd=app, code=0)
    assert "app/types.py" in proc.stdout
    assert re.search(r"parsed with the grammar of Python 3\.\d+", proc.stderr), proc.stderr
    assert run_json("scan", "--fail-on-parse-error", cwd=app, code=1)["files_failed"] == 1
    (app / "app" / "types.py").write_text("Alias = int\n")
    run("scan", "--fail-on-parse-error", cwd=app, code=0)


def test_concurrent_writers_wait_and_say_so(app):
    import fcntl
    run("scan", cwd=app, code=0)
    lock = os.open(app / ".norvo", os.O_RDONLY | os.O_DIRECTORY)
    fcntl.flock(lock, fcntl.LOCK_EX)
    proc = subprocess.Popen([os.sys.executable, "-m", "norvo", "scan"], cwd=app, env=cli_env(),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        err_line = proc.stderr.readline()
        assert "waiting for another norvo process" in err_line
    finally:
        os.close(lock)  # releases the lock: the waiting scan goes on
    out, err = proc.communicate(timeout=120)
    assert proc.returncode == 0 and "Scanned" in out, err


def test_mistyped_command_gets_a_suggestion(tmp_path):
    proc = run("serch", "x", cwd=tmp_path, code=2)
    assert "did you mean 'search'?" in proc.stderr
    proc = run("firewall", "chek", "x", cwd=tmp_path, code=2)
    assert "did you mean 'check'?" in proc.stderr


# -- safe output


def test_control_characters_from_the_project_are_escaped(tmp_path):
    root = tmp_path / "hostile"
    root.mkdir()
    name = f"evil{ESC}[2J\rname.py"
    (root / name).write_text(f"# {ESC}]0;pwned{chr(7)}\nclass Shown:\n    pass\n")
    (root / "app.py").write_text(
        "from fastapi import APIRouter\nrouter = APIRouter()\n\n"
        f"@router.get('/x{ESC}[31m\\n')\nasync def handler():\n    return 1\n".replace("\\n')", "\\\\n')"))
    outputs = [run("files", cwd=root, code=0).stdout, run("grep", "pwned", cwd=root, code=0).stdout,
               run("scan", cwd=root, code=0).stdout, run("search", "Shown", cwd=root, code=0).stdout,
               run("fastapi", "routers", cwd=root, code=0).stdout]
    for out in outputs:
        assert ESC not in out and "\r" not in out and "\x07" not in out, out
    assert "evil\\x1b[2J\\rname.py" in outputs[0]
    assert "\\x1b]0;pwned\\x07" in outputs[1]
    # JSON escapes them by itself and keeps the real name.
    assert name in run_json("files", cwd=root)


# -- exports and formats


def test_graph_export(app):
    dot = run("graph", cwd=app, code=0).stdout
    assert dot.startswith("digraph imports {") and '"app/api/users.py" -> "app/auth.py";' in dot
    mermaid = run("graph", "--format", "mermaid", cwd=app, code=0).stdout.splitlines()
    assert mermaid[0] == "graph LR"
    ids = {re.match(r'\s+(n\d+)\["(.*)"\]', line).group(2): re.match(r"\s+(n\d+)", line).group(1)
           for line in mermaid if "[" in line}
    assert f"  {ids['app/api/users.py']} --> {ids['app/auth.py']}" in mermaid
    edges = run_json("graph", "--package-level", cwd=app)["edges"]
    assert edges == [{"from": "app.api", "to": "app"}]
    if shutil.which("dot"):
        svg = subprocess.run(["dot", "-Tsvg"], input=dot, capture_output=True, text=True, check=True).stdout
        assert "<svg" in svg


def test_cycles_as_sarif_and_github_annotations(tmp_path):
    root = tmp_path / "c"
    root.mkdir()
    (root / "a.py").write_text("import b\n")
    (root / "b.py").write_text("import a\n")
    sarif = json.loads(run("cycles", "--format", "sarif", cwd=root, code=0).stdout)
    result = sarif["runs"][0]["results"][0]
    assert sarif["version"] == "2.1.0" and result["ruleId"] == "import-cycle"
    assert result["locations"][0]["physicalLocation"]["artifactLocation"]["uri"] in ("a.py", "b.py")
    github = run("cycles", "--format", "github", "--fail-on-cycles", cwd=root, code=1).stdout
    assert re.fullmatch(r"::error file=(a|b)\.py,title=norvo import-cycle::import cycle: .*\n", github)


def test_deps_json_names_external_imports_as_modules(tmp_path):
    root = tmp_path / "shop"
    shutil.copytree(EXAMPLE, root, ignore=shutil.ignore_patterns(".norvo", "__pycache__"))
    deps = run_json("deps", "app/main.py", cwd=root)
    assert "app/models.py" in deps["files"] and "fastapi.FastAPI" in deps["external_modules"]
    assert not any(p.startswith("fastapi/") for p in deps["files"])


# -- conventions


@pytest.mark.parametrize("shell", ["bash", "fish"])
def test_completion_scripts_load_and_know_the_commands(tmp_path, shell):
    script = run("completion", shell, cwd=tmp_path, code=0).stdout
    assert "scan" in script and "firewall" in script and "fail-on-cycles" in script
    if shell == "bash":
        probe = script + ('COMP_WORDS=(norvo firewall ch); COMP_CWORD=2; _norvo; echo "${COMPREPLY[@]}"\n'
                          'COMP_WORDS=(norvo cycles --fail); COMP_CWORD=2; _norvo; echo "${COMPREPLY[@]}"\n')
        out = subprocess.run(["bash", "-c", probe], capture_output=True, text=True, check=True).stdout
        assert out.splitlines() == ["check", "--fail-on-cycles"]


def test_every_command_has_help_with_examples(tmp_path):
    from norvo.cli.commands.completion import _tree
    from norvo.cli.parser import build_parser

    for path, (subs, _) in _tree(build_parser()).items():
        if not path or subs:
            continue
        text = run(*path.split(), "--help", cwd=tmp_path, code=0).stdout
        assert "examples:\n  norvo " in text, path


def test_verbose_log_is_plain_when_piped_and_escapes_names(tmp_path):
    root = tmp_path / f"odd{ESC}[31mname"
    root.mkdir()
    (root / "m.py").write_text("X = 1\n")
    proc = run("scan", "-v", cwd=root, code=0)
    assert "Atlas initialized" in proc.stderr and ESC not in proc.stderr
    assert "odd\\x1b[31mname" in proc.stderr


def test_quiet_drops_notes_but_not_results(tmp_path):
    (tmp_path / "m.py").write_text("X = 1\n")
    loud = run("files", cwd=tmp_path, code=0)
    quiet = run("files", "-q", cwd=tmp_path, code=0)
    assert loud.stdout == quiet.stdout == "m.py\n"
    assert "1 file match" in loud.stderr and quiet.stderr == ""


def _hooks(text):
    """The hooks of a pre-commit file: id, entry and pass_filenames of each (flat keys only)."""
    hooks = []
    for line in text.splitlines():
        if m := re.match(r"\s*- id: (\S+)$", line):
            hooks.append({"id": m.group(1)})
        elif hooks and (m := re.match(r"\s+(entry|pass_filenames): (.+)$", line)):
            hooks[-1][m.group(1)] = m.group(2) if m.group(1) == "entry" else m.group(2) == "true"
    return hooks


def test_readme_pre_commit_hooks_run_and_match_the_hooks_file(tmp_path):
    import shlex

    repo = Path(__file__).resolve().parent.parent
    readme = (repo / "README.md").read_text()
    block = re.search(r"^    repos:\n(?:^     .*\n)+", readme, re.M).group(0)
    assert "- repo: local" in block
    hooks = _hooks(block)
    published = _hooks((repo / ".pre-commit-hooks.yaml").read_text())
    assert [h["id"] for h in hooks] == [h["id"] for h in published] == ["norvo-firewall", "norvo-cycles"]
    for ours, theirs in zip(hooks, published):
        assert ours["entry"].startswith(theirs["entry"])
        assert ours.get("pass_filenames", True) == theirs.get("pass_filenames", True)

    root = tmp_path / "repo"
    (root / ".git").mkdir(parents=True)
    (root / "app").mkdir()
    (root / "app" / "__init__.py").write_text("")
    (root / "app" / "a.py").write_text("from app import b\n")
    (root / "app" / "b.py").write_text("import json\n")
    files = ["app/__init__.py", "app/a.py", "app/b.py"]

    def run_hooks():
        codes = []
        for hook in hooks:
            argv = shlex.split(hook["entry"])
            assert argv[0] == "norvo"
            codes.append(run(*argv[1:], *(files if hook.get("pass_filenames", True) else []), cwd=root).returncode)
        return codes

    assert run_hooks() == [0, 0]
    (root / "app" / "b.py").write_text("import pickle\n\nfrom app import a\n")  # a blocked import, a cycle
    future(root / "app" / "b.py")
    assert run_hooks() == [1, 1]
