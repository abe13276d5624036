"""Every command's help, as a first-time user asks for it: each renders in
full, every option's text formatted as argparse formats it."""
import contextlib
import io

import pytest

from fillratelib import cli
from helpers import fillrate

COMMANDS = ["", "run", "exec", "compare", "plot", "pin", "report"]


@pytest.mark.parametrize("command", COMMANDS)
def test_each_commands_help_renders(command):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        status = cli.main(([command] if command else []) + ["--help"], "/nowhere")
    assert status == 0
    text = out.getvalue()
    assert text.startswith("usage: fillrate %s" % command)
    # What parses differently from what it says: a % left for argparse.
    assert "%(" not in text and "%%" not in text


def test_help_from_the_command_line():
    done = fillrate("run", "--help")
    assert done.returncode == 0 and "--fail-if-slower P" in done.stdout
    assert "(4.7%)" in done.stdout
