"""Serving the project to coding agents: norvo mcp."""

from __future__ import annotations

from norvo.cli.command import Commands, Context
from norvo.cli.errors import CliError
from norvo.cli.render import Output

ORDER = 80


def register(commands: Commands) -> None:
    commands.add(
        "mcp", cmd_mcp,
        "serve the project to coding agents: a Model Context Protocol server on stdin/stdout",
        examples=["norvo mcp -C path/to/project"],
        epilog="needs the MCP SDK: pip install 'norvo[mcp]'")


def cmd_mcp(ctx: Context) -> Output:
    from norvo import mcp_server
    root = ctx.root
    if not mcp_server.sdk_available():
        raise CliError(mcp_server.INSTALL_HINT)
    mcp_server.serve_stdio(root)
    # The protocol owned stdout until the client hung up: nothing follows it.
    ctx.ui.json = False
    return Output(None, lambda ui: None)
