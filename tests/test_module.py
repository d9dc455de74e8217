import importlib
import os
import subprocess
import sys
import threading
import tomllib
from pathlib import Path

import pytest

from norvo import norvo_native as nn


def test_module_attributes_and_order():
    assert nn.__all__[:6] == ["__version__", "Atlas", "ArtifactKind", "version", "init_logging", "compute_file_hash"]
    assert nn.__all__[-1] == "Firewall"
    # The version is written once, in pyproject.toml.
    with open(Path(__file__).resolve().parents[1] / "pyproject.toml", "rb") as f:
        assert nn.__version__ == nn.version() == tomllib.load(f)["project"]["version"]
    assert nn.__doc__.startswith("Python module definition.\n\nExposes:\n- Atlas: Main class")
    assert importlib.import_module("norvo.norvo_native") is nn


# Signatures are compared with the stub by stubtest (test_stubs.py); the
# documentation text is not.
@pytest.mark.parametrize(
    "fn, body_start",
    [
        (nn.version, "Get the version of the norvo_native module."),
        (nn.init_logging, "Initialize logging for the Norvo library."),
        (nn.compute_file_hash, "Compute the blake3 hash of a file."),
    ],
)
def test_function_docstrings(fn, body_start):
    assert fn.__doc__.startswith(body_start)


def test_compute_file_hash(tmp_path):
    empty = tmp_path / "empty"
    empty.write_bytes(b"")
    assert nn.compute_file_hash(str(empty)) == "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"
    a, b = tmp_path / "a.bin", tmp_path / "other-name.bin"
    data = os.urandom(300_000)  # spans several internal chunks
    a.write_bytes(data)
    b.write_bytes(data)
    h = nn.compute_file_hash(file_path=str(a))
    assert h == nn.compute_file_hash(str(b))
    assert len(h) == 64 and set(h) <= set("0123456789abcdef")


def test_compute_file_hash_errors(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(OSError) as e:
        nn.compute_file_hash("missing/file.txt")
    assert str(e.value) == "Failed to read missing/file.txt: No such file or directory (os error 2)"
    assert e.value.errno is None
    with pytest.raises(TypeError, match=r"^argument 'file_path': 'int' object cannot be cast as 'str'$"):
        nn.compute_file_hash(123)


# Argument counts and names are checked for every function by test_argument_binding.py.
@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: nn.init_logging(5), "argument 'level': 'int' object cannot be cast as 'str'"),
        (lambda: nn.Atlas(b"/tmp"), "argument 'project_root': 'bytes' object cannot be cast as 'str'"),
    ],
)
def test_binding_type_errors(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message


@pytest.mark.parametrize(
    "call, name, cause",
    [
        (lambda a, f: nn.compute_file_hash(123), "file_path", "'int' object cannot be cast as 'str'"),
        (lambda a, f: nn.init_logging(5), "level", "'int' object cannot be cast as 'str'"),
        (lambda a, f: nn.Atlas(b"/tmp"), "project_root", "'bytes' object cannot be cast as 'str'"),
        (lambda a, f: a.search(5), "query", "'int' object cannot be cast as 'str'"),
        (lambda a, f: a.search("x", limit="3"), "limit", "'str' object cannot be interpreted as an integer"),
        (lambda a, f: a.detect_cycles(1), "with_examples", "'int' object cannot be cast as 'bool'"),
        (lambda a, f: a.fastapi_truth_capsule(strict=1), "strict", "'int' object cannot be cast as 'bool'"),
        (lambda a, f: f.check_import(None), "import_path", "'NoneType' object cannot be cast as 'str'"),
        (lambda a, f: f.check_imports(5), "imports", "'int' object cannot be cast as 'Sequence'"),
        (lambda a, f: f.check_imports(["ok", 3]), "imports", "'int' object cannot be cast as 'str'"),
        (lambda a, f: f.check_imports("os"), "imports", "Can't extract `str` into a list"),
    ],
)
def test_wrong_argument_type_keeps_first_error_as_cause(tmp_path, call, name, cause):
    atlas, firewall = nn.Atlas(str(tmp_path)), nn.Firewall(str(tmp_path))
    with pytest.raises(TypeError) as e:
        call(atlas, firewall)
    assert str(e.value) == f"argument '{name}': {cause}"
    assert type(e.value.__cause__) is TypeError
    assert str(e.value.__cause__) == cause


def test_import_from_a_sub_interpreter_is_refused():
    code = """
import _xxsubinterpreters as si
from norvo import norvo_native as nn
iid = si.create()
try:
    si.run_string(iid, "from norvo import norvo_native")
except si.RunFailedError as e:
    print(e)
si.destroy(iid)
print(nn.version())
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    refusal, version = out.splitlines()
    assert refusal.startswith("<class 'ImportError'>: ")
    assert "does not support sub-interpreters" in refusal
    assert version == nn.version()  # the owner's module stays usable


def test_lone_surrogate_raises_unicode_error():
    with pytest.raises(UnicodeEncodeError):
        nn.compute_file_hash("\udcff")


def test_artifact_kind():
    expected = {
        "FUNCTION": "function", "ASYNC_FUNCTION": "async_function", "CLASS": "class", "METHOD": "method",
        "ENDPOINT": "endpoint", "CONTRACT": "contract", "MODEL": "model", "CONSTANT": "constant",
    }
    for attr, text in expected.items():
        value = getattr(nn.ArtifactKind, attr)
        assert type(value) is str and value == text
    with pytest.raises(TypeError):
        nn.ArtifactKind.FUNCTION = "x"
    with pytest.raises(TypeError):
        nn.Atlas.scan = None
    assert nn.ArtifactKind.__doc__ == "Artifact kind enumeration exposed to Python.\n\nRepresents the classification of a code artifact."


def test_atlas_text_forms(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    atlas = nn.Atlas(".")
    assert repr(atlas) == str(atlas) == "Atlas(project_root='.')"
    assert atlas.project_root == "."
    assert "Norvo codebase indexing" in nn.Atlas.__doc__


def test_atlas_is_bound_to_its_thread(tmp_path):
    atlas = nn.Atlas(str(tmp_path))
    caught = []

    def use():
        try:
            atlas.count()
        except BaseException as exc:  # the failure class is not an Exception
            caught.append(exc)

    t = threading.Thread(target=use)
    t.start()
    t.join()
    (exc,) = caught
    assert not isinstance(exc, Exception)
    assert "norvo_native::Atlas is unsendable, but sent to another thread" in str(exc)


def test_atlas_dropped_on_another_thread_reports_unraisable(tmp_path):
    code = f"""
import sys, threading
from norvo import norvo_native as nn
seen = []
sys.unraisablehook = lambda u: seen.append(str(u.exc_value))
holder = [nn.Atlas({str(tmp_path)!r})]
t = threading.Thread(target=holder.clear)
t.start(); t.join()
print(seen)
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert "norvo_native::Atlas is unsendable, but is being dropped on another thread" in out


def test_failure_exception_is_base_exception_not_exception(tmp_path):
    atlas = nn.Atlas(str(tmp_path))
    result = []
    t = threading.Thread(target=lambda: result.append(_classify(atlas.health)))
    t.start()
    t.join()
    assert result == ["base"]


def _classify(fn):
    try:
        fn()
    except Exception:
        return "exception"
    except BaseException:
        return "base"
    return "none"
