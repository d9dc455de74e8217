"""Firewall.analyze_file: the line-based import scanner, the report and its
failures."""
import os

import pytest

from norvo import norvo_native as nn


@pytest.fixture(scope="module")
def defaults(tmp_path_factory):
    return nn.Firewall(str(tmp_path_factory.mktemp("no_policy")))


@pytest.fixture(scope="module")
def everything_reported(tmp_path_factory):
    """A policy under which every non-stdlib module is an 'unknown' violation,
    so the violations show exactly what the scanner found."""
    root = tmp_path_factory.mktemp("report_all")
    (root / ".norvo").mkdir()
    (root / ".norvo" / "firewall.yaml").write_text("mode: audit_only\ntypo_detection: {enabled: false}\n")
    return nn.Firewall(str(root))


def write(tmp_path, text, name="m.py"):
    path = tmp_path / name
    path.write_bytes(text.encode() if isinstance(text, str) else text)
    return str(path)


@pytest.mark.parametrize(
    "source, found",
    [
        ("import alpha, beta\nfrom gamma.delta import x\n", [("alpha", 1), ("beta", 1), ("gamma.delta", 2)]),
        ("def f():\n    if x:\n        import alpha\n", [("alpha", 3)]),
        ("import numpyx as np\nimport a1 as b, c1\nimport a.b.c as d\n", [("numpyx", 1), ("a1", 2), ("c1", 2), ("a.b.c", 3)]),
        # comments, strings and docstrings are no imports; statements after ';' and ':' are
        ("# import alpha\n\"import beta\"\n'import gamma'\nx = 1; import delta\n", [("delta", 4)]),
        ('"""\nimport alpha\n"""\nif x: import beta\n', [("beta", 4)]),
        ("x = f'''{y}\nimport alpha'''\ns = 'a\\'import beta'\nt = r\"\\\"\"; import gamma\n", [("gamma", 4)]),
        ("from x1 import (\n    import_a,\n    b,\n)\n", [("x1", 1)]),
        ("from . import views\nfrom .models import User\n", []),  # relative: the project's own
        ("import alpha  # why\nimport beta;import gamma\n", [("alpha", 1), ("beta", 2), ("gamma", 2)]),
        ("import\talpha\nimport \\\n    beta\n", [("alpha", 1), ("beta", 2)]),
        ("x = 1\r\n\r\n\rimport alpha", [("alpha", 4)]),  # every newline form counts; no final line feed
        ("m = __import__('alpha')\nimport importlib\nimportlib.import_module(\"beta\" \"x\")\n"
         "__import__(name)\n", [("alpha", 1), ("betax", 3)]),
        ("", []),
    ],
)
def test_imports_python_would_run(everything_reported, tmp_path, source, found):
    report = everything_reported.analyze_file(write(tmp_path, source))
    assert [(v["import"], v["line"]) for v in report["violations"]] == found
    assert report["reader"] == "ast"


@pytest.mark.parametrize(
    "source, found",
    [
        ("import alpha, beta\nfrom gamma import (\n", [("alpha", 1), ("beta", 1), ("gamma", 2)]),
        ("# import alpha\n\"import beta\nx = 1; import delta\n", []),
        ("importx alpha\nimport\talpha\nfromage import x\nimport\n(", [("alpha", 2)]),
        ("import alpha  # why\ndef (:\n", [("alpha  # why", 1)]),
        ("\u3000import alpha\u00a0\n)", [("alpha", 1)]),  # Unicode white space is trimmed
    ],
)
def test_line_scanner_for_files_that_do_not_parse(everything_reported, tmp_path, source, found):
    report = everything_reported.analyze_file(write(tmp_path, source))
    assert [(v["import"], v["line"]) for v in report["violations"]] == found
    assert report["reader"] == "line_scanner"


@pytest.mark.parametrize(
    "source, blocked",
    [
        ("from subprocess import Popen\n", "subprocess.Popen"),
        ("from os import system as run\n", "os.system"),
        ("if True: import shelve\n", "shelve"),
        ("x = 1; import marshal\n", "marshal"),
        ("import\tpickle\n", "pickle"),
        ("import \uff50\uff49\uff43\uff4b\uff4c\uff45\n", "pickle"),  # fullwidth: Python imports pickle
        ("class A:\n    def f(self):\n        try:\n            pass\n        finally:\n            import dill\n", "dill"),
        ("m = __import__('telnetlib')\n", "telnetlib"),
        ("import importlib\nm = importlib.import_module('xml.sax.saxutils')\n", "xml.sax.saxutils"),
    ],
)
def test_hidden_imports_are_caught(defaults, tmp_path, source, blocked):
    report = defaults.analyze_file(write(tmp_path, source))
    assert [(v["import"], v["status"]) for v in report["violations"]] == [(blocked, "blocked")]


def test_from_import_is_checked_as_module_and_member(defaults, tmp_path):
    report = defaults.analyze_file(write(tmp_path, "from pickle import loads\nfrom os import path, system\n"))
    # one finding for a blocked module, not one per name; members only when
    # they are blocked themselves
    assert [(v["import"], v["line"]) for v in report["violations"]] == [("pickle", 1), ("os.system", 2)]
    assert report["imports_found"] == 2


def test_suppressions(defaults, tmp_path):
    source = ("import pickle  # norvo: allow\n"
              "import marshal, torch  # norvo: allow[torch]\n"
              "import os  # norvo: allow\n"
              "from dill import (  # norvo: allow dill\n    loads,\n)\n")
    report = defaults.analyze_file(write(tmp_path, source))
    assert [v["import"] for v in report["violations"]] == ["marshal"]
    assert [v["import"] for v in report["suppressed"]] == ["pickle", "torch", "dill"]
    assert report["unused_suppressions"] == [{"line": 3, "imports": []}]


def test_violation_positions(defaults, tmp_path):
    report = defaults.analyze_file(write(tmp_path, "def f():\n    x = 1; import pickle\n"))
    (v,) = report["violations"]
    assert (v["line"], v["column"]) == (2, 12)


def test_crlf_gives_the_same_records(everything_reported, tmp_path):
    source = "import alpha\n\nfrom beta import c\n  import gamma\n"
    lf = everything_reported.analyze_file(write(tmp_path, source, "lf.py"))
    crlf = everything_reported.analyze_file(write(tmp_path, source.replace("\n", "\r\n"), "crlf.py"))
    assert lf["violations"] == crlf["violations"] and lf["imports_found"] == 3


def test_report_under_defaults(defaults, tmp_path):
    lines = ["import os, json", "from requests import get", "from os import path"] + ["x = 1"] * 8
    lines += ["if x:", "    import pickle", "import os.path", "from . import views", "import torch", "import flsk"]
    path = write(tmp_path, "\n".join(lines) + "\n")
    report = defaults.analyze_file(path)
    assert list(report) == ["file_path", "imports_found", "violations", "passed", "suppressed",
                            "unused_suppressions", "reader"]
    assert report["file_path"] == path
    assert report["imports_found"] == 9
    assert report["passed"] is False
    pickle, torch, flsk = report["violations"]
    assert pickle == {
        "import": "pickle",
        "line": 13,
        "status": "blocked",
        "reason": "Package 'pickle' blocked by pattern 'pickle': Arbitrary code execution via deserialization - CVE-prone",
        "column": 5,
    }
    assert torch == {"import": "torch", "line": 16, "status": "unknown", "reason": "Unknown package - not in allowed list",
                     "column": 1}
    assert flsk == {"import": "flsk", "line": 17, "status": "typosquat", "column": 1,
                    "reason": "Possible typosquat of 'flask' (distance: 1)", "suggestion": "flask"}


def test_clean_file_passes(defaults, tmp_path):
    report = defaults.analyze_file(write(tmp_path, "import os, json\nfrom requests import get\n"))
    assert (report["imports_found"], report["violations"], report["passed"]) == (3, [], True)


def test_mode_does_not_change_the_verdict(tmp_path):
    (tmp_path / ".norvo").mkdir()
    (tmp_path / ".norvo" / "firewall.yaml").write_text(
        "mode: disabled\nblocked_patterns: [{pattern: evil, reason: r}]\n")
    report = nn.Firewall(str(tmp_path)).analyze_file(write(tmp_path, "import evil\n"))
    assert report["passed"] is False and report["violations"][0]["status"] == "blocked"


@pytest.mark.parametrize(
    "setup, error",
    [
        ("missing", "No such file or directory (os error 2)"),
        ("directory", "Is a directory (os error 21)"),
        ("binary", "stream did not contain valid UTF-8"),
        ("nul_in_path", "file name contained an unexpected NUL byte"),
        # A sanity bound far above real sources keeps giant inputs from exhausting memory.
        ("oversized", "file is larger than 67108864 bytes"),
    ],
)
def test_unreadable_files(defaults, tmp_path, setup, error):
    path = str(tmp_path / "m.py")
    if setup == "directory":
        os.mkdir(path)
    elif setup == "binary":
        write(tmp_path, bytes(range(256)) * 64)
    elif setup == "nul_in_path":
        write(tmp_path, "import pickle\n")
        path += "\0.txt"  # must not be cut at the NUL and read m.py
    elif setup == "oversized":
        with open(path, "wb") as f:
            f.truncate((64 << 20) + 1)  # sparse: costs no disk
    with pytest.raises(RuntimeError) as e:
        defaults.analyze_file(path)
    assert str(e.value) == "Failed to parse file: Cannot read file: " + error


def test_relative_path_uses_the_current_directory(tmp_path, monkeypatch):
    (tmp_path / "project").mkdir()
    (tmp_path / "cwd").mkdir()
    write(tmp_path / "cwd", "import torch\n", "m.py")
    fw = nn.Firewall(str(tmp_path / "project"))
    monkeypatch.chdir(tmp_path / "cwd")
    report = fw.analyze_file("m.py")
    assert report["file_path"] == "m.py" and report["imports_found"] == 1


def test_odd_but_valid_contents(everything_reported, tmp_path):
    # NUL bytes are valid UTF-8; a very long line is one long module name.
    report = everything_reported.analyze_file(write(tmp_path, "import a\0b\nimport " + "x" * 2_000_000 + "\n"))
    assert [len(v["import"]) for v in report["violations"]] == [3, 2_000_000]
    fifo = tmp_path / "pipe.py"
    os.mkfifo(fifo)  # nobody writes: reads as empty instead of hanging
    assert everything_reported.analyze_file(str(fifo))["imports_found"] == 0


def test_large_file(defaults, tmp_path):
    lines = [f"import mod{i % 50}" if i % 2 else "import os" for i in range(200_000)]
    report = defaults.analyze_file(write(tmp_path, "\n".join(lines)))
    assert report["imports_found"] == 200_000
    assert len(report["violations"]) == 100_000
    assert report["violations"][-1]["line"] == 200_000


def test_agrees_with_a_full_tree_walk_on_real_code(tmp_path):
    # The located statements, read by the host parser, are every import a walk
    # over the whole tree finds (here: the standard library's own sources).
    import ast
    import sysconfig

    fw = nn.Firewall(str(tmp_path))
    stdlib = sysconfig.get_paths()["stdlib"]
    files = sorted(os.path.join(stdlib, f) for f in os.listdir(stdlib) if f.endswith(".py"))
    assert len(files) > 100
    for path in files:
        with open(path, "rb") as f:
            tree = ast.parse(f.read())
        expected = 0
        for node in ast.walk(tree):
            if isinstance(node, ast.Import):
                expected += len(node.names)
            elif isinstance(node, ast.ImportFrom):
                expected += 1
            elif isinstance(node, ast.Call) and getattr(node.func, "id", getattr(node.func, "attr", "")) in (
                    "__import__", "import_module") and node.args and isinstance(node.args[0], ast.Constant) \
                    and isinstance(node.args[0].value, str):
                expected += 1
        report = fw.analyze_file(path)
        assert (report["imports_found"], report["reader"]) == (expected, "ast"), path


def test_code_beside_the_file_is_the_projects_own(tmp_path):
    # A script's folder is on Python's import path; a package's own name is
    # the project's wherever the project root was set.
    write(tmp_path, "import helpers\nimport flsk\nimport shop.models\n", "script.py")
    write(tmp_path, "", "helpers.py")
    (tmp_path / "shop").mkdir()
    write(tmp_path / "shop", "", "__init__.py")
    write(tmp_path / "shop", "from shop import models\nimport flsk\n", "views.py")
    fw = nn.Firewall(str(tmp_path / "elsewhere"))
    report = fw.analyze_file(str(tmp_path / "script.py"))
    assert [v["import"] for v in report["violations"]] == ["flsk"]  # helpers.py and shop/ are beside it
    report = fw.analyze_file(str(tmp_path / "shop" / "views.py"))
    assert [v["import"] for v in report["violations"]] == ["flsk"]
