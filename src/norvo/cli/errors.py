"""Exit codes and the one exception type that ends a command with a message."""

from __future__ import annotations

EXIT_OK = 0          # clean: nothing to report
EXIT_FINDINGS = 1    # a check found something (violations, cycles, ...)
EXIT_ERROR = 2       # usage or input error
EXIT_INTERRUPTED = 130

# Exceptions the native module raises for bad input or an unusable project.
# They end the command with their text and exit code 2, never a traceback.
EXPECTED_ERRORS = (FileNotFoundError, RuntimeError, ValueError, OSError)


class CliError(Exception):
    """An expected failure: printed as 'norvo: error: ...', exit code 2."""
