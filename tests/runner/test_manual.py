"""fillrate(1) against the code: every option of every command is in it,
and its WARNINGS section lists each kind of warning once, in the words
the code gives the kind."""
import os
import re

from fillratelib import cli
from fillratelib.base.warning import Kind

PAGE = os.path.join(os.path.dirname(__file__), "..", "..", "docs", "fillrate.1.in")


def page():
    with open(PAGE, encoding="utf-8") as f:
        return f.read()


def options():
    """(command, option) of every option fillrate takes, the hidden seam for
    the tests aside."""
    top = cli.parser()
    return [("fillrate", o) for o in top.options] + [
        (name, o) for name, command in top.commands.items() for o in command.options]


def test_every_option_is_in_the_manual():
    text = page().replace("\\-", "-")
    missing = [(command, option) for command, option in options()
               if not re.search(r"(?<![\w-])%s(?![\w-])" % re.escape(option), text)]
    assert missing == []
    assert ("run", "--fail-if-slower") in options() and ("report", "--output") in options()


def test_the_warnings_section_lists_every_kind():
    section = page().split(".SH WARNINGS\n", 1)[1].split("\n.SH ", 1)[0]
    listed = re.findall(r"^\.TP\n\.B (\w+)\n(.*)$", section, re.M)
    assert listed == [(kind.value, kind.about + ".") for kind in Kind]


def test_one_hidden_option():
    """The tests reach fillrate through --debug-machine alone."""
    top = cli.parser()
    hidden = top.hidden + [o for command in top.commands.values() for o in command.hidden]
    assert hidden == ["--debug-machine", "--until-spread"], "--until-spread: an old name"
