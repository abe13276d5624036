"""The bash completion installed with the package, in bash: the commands,
each command's options as its parser takes them, an option's values,
results files, and --config's configurations from the files here."""
import json
import os
import shutil
import subprocess

import pytest

from conftest import RUNNER
from fillratelib import cli

pytestmark = pytest.mark.skipif(not shutil.which("bash"), reason="needs bash")
SCRIPT = os.path.join(RUNNER, "fillrate.bash")


def complete(*words, cwd=None):
    """What completing the last of `words` after fillrate offers."""
    line = ("source %s; COMP_WORDS=(fillrate %s); COMP_CWORD=%d; _fillrate; "
            'printf "%%s\\n" "${COMPREPLY[@]}"' % (
                SCRIPT, " ".join("'%s'" % w for w in words), len(words)))
    done = subprocess.run(["bash", "--norc", "-c", line], cwd=cwd, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True)
    assert done.returncode == 0 and done.stderr == "", done.stderr
    return [w for w in done.stdout.splitlines() if w]


def test_commands_and_every_option_a_parser_takes():
    top = cli.parser()
    assert sorted(complete("")) == sorted(top.commands)
    for name, command in top.commands.items():
        told = {o for o in command.options if o != "-h"}
        assert set(complete(name, "-")) == told, name


@pytest.mark.parametrize("words, offered", [
    (("compare", "--format", ""), ["text", "json", "markdown"]),
    (("run", "--display", "w"), ["weston"]),
    (("run", "--pin-clocks=p"), ["--pin-clocks=peak", "--pin-clocks=peak,try"]),
    (("plot", "--kind", ""), ["medians", "runs"]),
])
def test_an_options_values(words, offered):
    assert complete(*words) == offered


def test_results_files_and_the_configurations_they_were_run_with(tmp_path):
    (tmp_path / "a.json").write_text(json.dumps({
        "schema": "fillrate-results", "configurations": [
            {"name": "stock", "assignments": {}},
            {"name": "new", "assignments": {"LD_LIBRARY_PATH": "/opt/my mesa/lib"}}]}))
    (tmp_path / "notes.txt").write_text("")
    (tmp_path / "other.json").write_text("{not json")
    assert complete("show", "", cwd=tmp_path) == ["a.json", "other.json"]
    assert sorted(complete("run", "--config", "", cwd=tmp_path)) == [
        "'new: LD_LIBRARY_PATH='\"'\"'/opt/my mesa/lib'\"'\"''", "stock:"]
