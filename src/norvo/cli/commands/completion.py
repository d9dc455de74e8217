"""Shell completion: norvo completion bash|zsh|fish prints a script for the shell.

The script is generated from the parser itself, so a new command or option
completes without anyone touching this module.
"""

from __future__ import annotations

import argparse

from norvo.cli.command import Commands, Context
from norvo.cli.render import Output

ORDER = 90

INSTALL = """install:
  bash:  norvo completion bash > ~/.local/share/bash-completion/completions/norvo
  zsh:   norvo completion zsh > ~/.zfunc/_norvo   (with fpath+=(~/.zfunc) before compinit)
         or: eval "$(norvo completion zsh)" in ~/.zshrc
  fish:  norvo completion fish > ~/.config/fish/completions/norvo.fish"""


def register(commands: Commands) -> None:
    p = commands.add("completion", cmd_completion, "print a shell completion script", epilog=INSTALL,
                     examples=["norvo completion bash > ~/.local/share/bash-completion/completions/norvo"])
    p.add_argument("shell", choices=("bash", "zsh", "fish"), metavar="SHELL", help="bash, zsh or fish")


def _tree(parser: argparse.ArgumentParser, path: str = "") -> dict[str, tuple[list[str], list[str]]]:
    """Command path ('' for the top, 'firewall check', ...) -> (subcommands, options)."""
    subs: dict[str, argparse.ArgumentParser] = {}
    options: list[str] = []
    for action in parser._actions:
        if isinstance(action, argparse._SubParsersAction):
            subs.update(action.choices)
        else:
            options += [s for s in action.option_strings if s.startswith("--")]
    tree = {path: (sorted(subs), sorted(set(options)))}
    for name, sub in subs.items():
        tree.update(_tree(sub, f"{path} {name}".strip()))
    return tree


def _bash(tree: dict[str, tuple[list[str], list[str]]]) -> str:
    cases = "\n".join(f'    "{path}") words="{" ".join(subs + opts)}" ;;' for path, (subs, opts) in tree.items())
    paths = " ".join(f"'{p}'" for p in tree if p)
    return f"""# norvo completion for bash (and zsh through bashcompinit)
_norvo() {{
  local cur="${{COMP_WORDS[COMP_CWORD]}}" path="" w i words=""
  local -a known=({paths})
  for ((i = 1; i < COMP_CWORD; i++)); do
    w="${{COMP_WORDS[i]}}"
    for k in "${{known[@]}}"; do
      if [[ "$k" == "${{path:+$path }}$w" ]]; then path="$k"; break; fi
    done
  done
  case "$path" in
{cases}
  esac
  COMPREPLY=($(compgen -W "$words" -- "$cur"))
}}
complete -o default -F _norvo norvo
"""


def _fish(tree: dict[str, tuple[list[str], list[str]]]) -> str:
    lines = ["# norvo completion for fish", "complete -c norvo -f"]
    for path, (subs, opts) in tree.items():
        words = path.split()
        if words:
            cond = " && ".join(f"__fish_seen_subcommand_from {w}" for w in words)
        else:
            cond = "__fish_use_subcommand"
        if subs and words:
            cond_subs = cond + " && not __fish_seen_subcommand_from " + " ".join(subs)
        else:
            cond_subs = cond
        if subs:
            lines.append(f"complete -c norvo -n '{cond_subs}' -a '{' '.join(subs)}'")
        for opt in opts:
            lines.append(f"complete -c norvo -n '{cond}' -l {opt[2:]}")
        if not subs and words:
            lines.append(f"complete -c norvo -n '{cond}' -F")
    return "\n".join(lines) + "\n"


def cmd_completion(ctx: Context) -> Output:
    from norvo.cli.parser import build_parser

    tree = _tree(build_parser())
    shell = ctx.args.shell
    if shell == "fish":
        script = _fish(tree)
    else:
        script = _bash(tree)
        if shell == "zsh":
            script = "autoload -U +X bashcompinit && bashcompinit\n" + script
    return Output({"shell": shell, "script": script}, lambda ui: ui.write(script), formats={})
