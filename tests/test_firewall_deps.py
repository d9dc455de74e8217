"""Declared dependencies (norvo firewall deps, and dependency files given to
firewall scan), machine-readable findings (SARIF, GitHub annotations), the
baseline, and the refusal of an invalid policy."""
import json
import os
from pathlib import Path

import jsonschema
import pytest
from conftest import run_cli

from norvo import firewall_deps as deps

SCHEMA = Path(__file__).parent / "data" / "sarif" / "sarif-schema-2.1.0.json"
def run(*args, cwd, code):
    return run_cli(*args, cwd=cwd, code=code)


def write(root, name, text):
    path = root / name
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    return path


# ---- typosquats of popular distributions --------------------------------------------


@pytest.mark.parametrize(
    "name, intended",
    [
        ("reqeusts", "requests"),          # swapped letters
        ("requsts", "requests"),           # one letter missing
        ("requestss", "requests"),
        ("djnago", "django"),
        ("numpyy", "numpy"),
        ("botto3", "boto3"),
        ("scikitlearn", "scikit-learn"),   # separator dropped
        ("python-requests", "requests"),   # python- prefix
        ("dateutil", "python-dateutil"),   # python- prefix missing
        ("req\u0435ests", "requests"),     # Cyrillic e
        ("co1orama", "colorama"),          # look-alike digit
        ("Reqeusts", "requests"),
    ],
)
def test_typosquats_of_popular_distributions(name, intended):
    assert deps.typosquat_of(name)[0] == intended


@pytest.mark.parametrize("name", ["requests", "Requests", "python_dateutil", "six", "tomli", "psycopg", "boto3",
                                  "botocore", "pyyaml", "attrs", "xy", "our-internal-tool"])
def test_popular_or_unrelated_names_are_no_typosquats(name):
    assert deps.typosquat_of(name) is None


def test_popular_list_is_the_generated_data_file():
    names = deps.popular_distributions()
    assert len(names) == 5000 and names[:3] == ("boto3", "packaging", "urllib3")
    assert all(n == deps.normalize(n) for n in names)


# ---- reading declarations ------------------------------------------------------------


def test_requirements_with_includes_options_and_urls(tmp_path):
    write(tmp_path, "requirements.txt",
          "# pinned\nreqeusts>=2.0  # typo\n-r requirements/dev.txt\n--index-url https://x\n"
          "flask[async] ==3.0 ; python_version > '3'\n"
          "-e git+https://example.invalid/x.git#egg=numpyy\nhttps://example.invalid/a.whl\n"
          "pandas \\\n    >=2\n??bad\n-r requirements.txt\n")
    write(tmp_path, "requirements/dev.txt", "pytest\n-r ../requirements.txt\n")
    d = deps.read_declarations([str(tmp_path / "requirements.txt")])
    assert [(Path(i.file).name, i.line, i.name) for i in d.items] == [
        ("requirements.txt", 2, "reqeusts"), ("dev.txt", 1, "pytest"), ("requirements.txt", 5, "flask"),
        ("requirements.txt", 6, "numpyy"), ("requirements.txt", 8, "pandas")]
    assert [(n.line, n.reason.split(":")[0]) for n in d.not_checked] == [
        (7, "a path or URL without a distribution name"), (10, "not a requirement")]


def test_pyproject_and_setup_cfg(tmp_path):
    write(tmp_path, "pyproject.toml", """
[project]
dependencies = ["fastapi>=0.100", "reqeusts"]
[project.optional-dependencies]
dev = ["pytset"]
[dependency-groups]
test = ["hypothesis", {include-group = "dev"}]
[tool.poetry.dependencies]
python = "^3.11"
djnago = "*"
[tool.poetry.group.docs.dependencies]
sphinx = "*"
""")
    write(tmp_path, "setup.cfg", "[options]\ninstall_requires =\n    numpyy>=1\n    click\n"
                                 "[options.extras_require]\nyaml = pyyaml\n")
    d = deps.read_declarations([str(tmp_path / "pyproject.toml"), str(tmp_path / "setup.cfg")])
    assert [(i.name, i.line) for i in d.items] == [
        ("fastapi", 3), ("reqeusts", 3), ("pytset", 5), ("hypothesis", 7), ("djnago", 10), ("sphinx", 12),
        ("numpyy", 3), ("click", 4), ("pyyaml", 6)]
    assert d.not_checked == []


@pytest.mark.parametrize("name, text", [("pyproject.toml", "[project\n"), ("setup.cfg", "no section\n"),
                                        ("requirements.txt", b"\xff\xfe")])
def test_files_not_understood_are_not_checked(tmp_path, name, text):
    path = tmp_path / name
    path.write_bytes(text if isinstance(text, bytes) else text.encode())
    d = deps.read_declarations([str(path)])
    assert d.items == [] and len(d.not_checked) == 1 and d.not_checked[0].reason.startswith("cannot read")


# ---- the commands ----------------------------------------------------------------------


def test_deps_command(tmp_path):
    write(tmp_path, "requirements.txt", "requests\nreqeusts\ntorch\n")
    write(tmp_path, "pyproject.toml", '[project]\ndependencies = ["djnago"]\n')
    proc = run("firewall", "deps", cwd=tmp_path, code=1)
    assert "Possible typosquat of the popular distribution 'requests' (swapped letters)" in proc.stdout
    assert "'django'" in proc.stdout and "torch" in proc.stdout
    run("firewall", "deps", "--ignore-unknown", "requirements.txt", cwd=tmp_path, code=1)
    write(tmp_path, "requirements.txt", "requests\ntorch\n")
    run("firewall", "deps", "--ignore-unknown", "requirements.txt", cwd=tmp_path, code=0)
    reports = json.loads(run("firewall", "deps", "--json", "requirements.txt", cwd=tmp_path, code=1).stdout)
    assert [(d["name"], d["status"]) for d in reports[0]["dependencies"]] == [("requests", "allowed"),
                                                                            ("torch", "unknown")]


def test_scan_never_passes_what_it_did_not_check(tmp_path):
    write(tmp_path, "requirements.txt", "reqeusts\n")
    write(tmp_path, "Dockerfile", "FROM python:3.11\nRUN pip install reqeusts\n")
    write(tmp_path, "ok.py", "import json\n")
    proc = run("firewall", "scan", "requirements.txt", cwd=tmp_path, code=1)
    assert "reqeusts" in proc.stdout and "1 passed" not in proc.stdout
    proc = run("firewall", "scan", "Dockerfile", "ok.py", cwd=tmp_path, code=2)
    assert "Dockerfile: not checked: not a Python file" in proc.stderr


@pytest.mark.skipif(os.geteuid() == 0, reason="root lists folders whatever their mode")
def test_scan_of_an_unreadable_folder_is_not_a_pass(tmp_path):
    locked = tmp_path / "pkg"
    locked.mkdir()
    write(locked, "a.py", "import json\n")
    locked.chmod(0)
    try:
        proc = run("firewall", "scan", "pkg", cwd=tmp_path, code=2)
        assert "Cannot read directory" in proc.stderr
    finally:
        locked.chmod(0o755)


def test_invalid_policy_exits_2_with_file_line_and_reason(tmp_path):
    policy = write(tmp_path, ".norvo/firewall.yaml", "mode: strict\nallowed_packages: [requests\n")
    for cmd in (["check", "flask"], ["scan", "."], ["deps", "."], ["rules"]):
        proc = run("firewall", *cmd, cwd=tmp_path, code=2)
        assert f"norvo: error: invalid firewall policy {policy}:" in proc.stderr
        assert "YAML parse error" in proc.stderr
    policy.write_text("mode: strict\nblocked_patterns:\n  - {pattern: x, reason: y, severity: critical}\n")
    proc = run("firewall", "check", "flask", cwd=tmp_path, code=2)
    assert f"{policy}:3: YAML parse error" in proc.stderr
    proc = run("firewall", "typo", "reqests", "-v", cwd=tmp_path, code=1)  # reads no policy
    assert "Firewall policy rejected at" in proc.stderr and "No firewall policy found" not in proc.stderr


def test_sarif_output_validates_against_the_schema(tmp_path):
    write(tmp_path, "app/main.py", "import pickle\nimport reqeusts  # norvo: allow[os]\nimport torch\n")
    write(tmp_path, "requirements.txt", "djnago\n")
    proc = run("firewall", "scan", "app", "requirements.txt", "--format", "sarif", cwd=tmp_path, code=1)
    log = json.loads(proc.stdout)
    jsonschema.Draft4Validator(json.loads(SCHEMA.read_text())).validate(log)
    results = log["runs"][0]["results"]
    assert {r["ruleId"] for r in log["runs"][0]["results"]} == {
        "firewall-blocked-import", "firewall-typosquat-import", "firewall-unknown-import",
        "firewall-unused-suppression", "firewall-typosquat-dependency"}
    blocked = next(r for r in results if r["ruleId"] == "firewall-blocked-import")
    assert blocked["locations"][0]["physicalLocation"] == {
        "artifactLocation": {"uri": "app/main.py"}, "region": {"startLine": 1, "startColumn": 1}}
    # an empty run is a valid log too
    write(tmp_path, "clean.py", "import json\n")
    log = json.loads(run("firewall", "scan", "clean.py", "--format", "sarif", cwd=tmp_path, code=0).stdout)
    jsonschema.Draft4Validator(json.loads(SCHEMA.read_text())).validate(log)
    assert log["runs"][0]["results"] == []


def test_github_annotations(tmp_path):
    write(tmp_path, "m.py", "def f():\n    x = 1; import marshal\n")
    proc = run("firewall", "scan", "m.py", "--format", "github", cwd=tmp_path, code=1)
    assert proc.stdout.startswith(
        "::error file=m.py,line=2,col=12,title=norvo firewall-blocked-import::marshal: Package 'marshal' blocked")


def test_baseline_fails_only_new_findings(tmp_path):
    write(tmp_path, "m.py", "import pickle\nimport torch\n")
    write(tmp_path, "requirements.txt", "reqeusts\n")
    run("firewall", "scan", ".", "requirements.txt", "--write-baseline", "base.json", cwd=tmp_path, code=0)
    assert len(json.loads((tmp_path / "base.json").read_text())["findings"]) == 3
    # code moved, nothing new: passes
    write(tmp_path, "m.py", "\n\nimport torch\nimport pickle\n")
    proc = run("firewall", "scan", ".", "requirements.txt", "--baseline", "base.json", cwd=tmp_path, code=0)
    assert "3 findings accepted by the baseline" in proc.stdout
    # a new finding fails; a fixed one leaves a stale baseline entry, reported
    write(tmp_path, "m.py", "import torch\nimport marshal\n")
    proc = run("firewall", "scan", ".", "requirements.txt", "--baseline", "base.json", "--format", "github",
               cwd=tmp_path, code=1)
    assert "marshal" in proc.stdout and "baseline entry matches no finding" in proc.stdout
    (tmp_path / "bad.json").write_text("[]")
    run("firewall", "scan", ".", "--baseline", "bad.json", cwd=tmp_path, code=2)


def test_scan_of_a_folder_that_cannot_be_listed_is_not_a_pass(tmp_path, monkeypatch, capsys):
    # Root lists any folder, so the refusal is simulated where the walk meets it.
    from norvo.cli.main import main

    write(tmp_path, "pkg/a.py", "import json\n")
    write(tmp_path, "pkg/sub/b.py", "import json\n")
    real_scandir = os.scandir

    def scandir(path="."):
        if str(path).endswith("sub"):
            raise PermissionError(13, "Permission denied", str(path))
        return real_scandir(path)

    monkeypatch.setattr(os, "scandir", scandir)
    monkeypatch.chdir(tmp_path)
    assert main(["firewall", "scan", "pkg"]) == 2
    out, err = capsys.readouterr()
    assert "sub: Cannot read directory: Permission denied" in err
