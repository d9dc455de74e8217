"""One module per command group. A module defines `ORDER` (its place in the
help) and `register(commands: norvo.cli.command.Commands)`; it is found here
without being listed anywhere else."""
