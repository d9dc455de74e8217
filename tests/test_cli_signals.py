"""The command line under the signals a shell sends: Ctrl-C ends a running
command with exit code 130 and one line on stderr, and a reader that goes
away (norvo ... | head) ends it quietly, never with a traceback."""
import signal
import subprocess
import sys

from conftest import stdlib_copy, wait_for_scan_pending
from test_cli import cli_env


def _default_sigint():
    # A child started from a background job inherits an ignored SIGINT; an
    # interactive shell gives it the default, which Python turns into
    # KeyboardInterrupt.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def test_ctrl_c_during_a_scan_exits_130(tmp_path):
    root = stdlib_copy(tmp_path, ("json", "email", "http", "asyncio", "unittest", "importlib", "concurrent"))
    (root / ".git").mkdir()
    db = root / ".norvo" / "atlas.sqlite"
    # The signal goes out once the scan has marked its work pending; a scan
    # that finished before it arrived proves nothing and is repeated.
    for _ in range(3):
        proc = subprocess.Popen([sys.executable, "-m", "norvo", "scan"], cwd=root, env=cli_env(), text=True,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=_default_sigint)
        wait_for_scan_pending(proc, db)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
        if proc.returncode != 0:
            break
        subprocess.run([sys.executable, "-m", "norvo", "clean"], cwd=root, env=cli_env(), check=True,
                       capture_output=True)
    assert proc.returncode == 130, (proc.returncode, out, err)
    assert err.endswith("\nnorvo: error: interrupted\n") and "Traceback" not in err, err


def test_a_reader_that_goes_away_ends_the_command_quietly(tmp_path):
    (tmp_path / ".git").mkdir()
    pkg = tmp_path / "pkg"
    pkg.mkdir()
    # Well over a pipe's buffer of names, so the writer meets the closed pipe.
    for i in range(4000):
        (pkg / f"module_with_a_rather_long_name_{i:05d}.py").write_text("X = 1\n")
    proc = subprocess.Popen([sys.executable, "-m", "norvo", "files", "**/*.py", "-n", "100000"], cwd=tmp_path, env=cli_env(),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=_default_sigint)
    first = proc.stdout.readline()
    proc.stdout.close()
    err = proc.stderr.read().decode()
    assert proc.wait(timeout=120) == 0, err
    assert first.startswith(b"pkg/module_with_a_rather_long_name_")
    assert err == ""
