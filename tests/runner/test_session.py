"""The session in this process: rounds, the stop rule, failed runs, the
summary and its end, with a stand-in for the program runner, so that no
process is started and each case takes milliseconds."""
import os
import re
import time

import pytest

from fillratelib.base import output, signals
from fillratelib.record import results
from fillratelib.run import displays
from fillratelib.verdict import checks, verdicts
from fillratelib.commands import ConfigSpec
from fillratelib.run.execute import Finished
from fillratelib.machine.machine import Machine
from fillratelib.base.programs import PIXEL_RATE, TEXEL_RATE
from fillratelib.run.schedule import StopRule
from fillratelib.run.session import Plan, Session, SessionError, Told
from helpers import LLVMPIPE_PROBE, PIXEL_REPORT, TEXEL_REPORT, ZINK_REPORT

SLOW_PIXEL_REPORT = PIXEL_REPORT.replace("frame count: 97", "frame count: 87") \
    .replace("3.12713", "2.80474")


class Runner:
    """A stand-in for execute.run: the probe prints LLVMPIPE_PROBE, and
    each program in each configuration (told apart by its CONFIG variable)
    prints its outputs in turn. An output may be a Finished, or an
    exception to raise."""

    def __init__(self, outputs):
        self.outputs = outputs      # {(configuration, program): [output, ...]}
        self.calls = []             # (configuration, program) in the order run

    def __call__(self, argv, env, timeout=None):
        name = os.path.basename(argv[0])
        if name == "fillrate-probe":
            return Finished(0, LLVMPIPE_PROBE, "", 0.5)
        key = (env.get("CONFIG"), name)
        outputs = self.outputs[key]
        output = outputs[sum(1 for call in self.calls if call == key) % len(outputs)]
        self.calls.append(key)
        if isinstance(output, BaseException):
            raise output
        return output if isinstance(output, Finished) else Finished(0, output, "", 40.0)


def plan(tmp_path, configurations=("a", "b"), programs=(PIXEL_RATE, TEXEL_RATE),
         stop=StopRule(6), output="r.json", **extra):
    specs = [ConfigSpec(name, {"CONFIG": name}) for name in configurations]
    return Plan(configurations=specs, programs=list(programs), stop=stop, keep_vsync=False,
                output=output and str(tmp_path / output), csv=None,
                probe_for=lambda spec: "fillrate-probe", programs_for=lambda spec: str(tmp_path),
                timeout=None, seed=3,
                machine=Machine(str(tmp_path / "root"), str(tmp_path / "no-bin"),
                                str(tmp_path / "dri"), quiet_seconds=0.0), **extra)


def session(tmp_path, runner, returning=False, **kwargs):
    """Runs a whole session; returns its failed and all runs (or, when
    `returning`, the session), and the file it wrote."""
    running = Session(plan(tmp_path, **kwargs), runner)
    with running:
        failed = running.measure(displays.Existing({"DISPLAY": ":fake"}), "DISPLAY is set")
    return running if returning else failed, results.load(running.output)


def test_rounds_of_two_configurations(tmp_path, capsys):
    runner = Runner({("a", "pixel_rate"): [PIXEL_REPORT], ("a", "texel_rate"): [TEXEL_REPORT],
                     ("b", "pixel_rate"): [SLOW_PIXEL_REPORT], ("b", "texel_rate"): [TEXEL_REPORT]})
    failed, data = session(tmp_path, runner)
    assert failed == (0, 24)
    rounds = data.schedule["rounds"]
    assert len(rounds) == 6 and all(sorted(order) == ["a", "b"] for order in rounds)
    expected = [(name, program, i + 1) for i, order in enumerate(rounds)
                for program in ("pixel_rate", "texel_rate") for name in order]
    assert runner.calls == [(name, program) for name, program, _ in expected]
    # Each run is numbered within its configuration and program, each round
    # within the session: read back from the file.
    assert [(r.configuration, r.program, r.round, r.run) for r in data.runs] == [
        (name, program, i, i) for name, program, i in expected]
    assert data.complete and data.stop_rule["reason"] == "made its 6 rounds"
    assert [side["complete"] for side in data.verdicts["sides"]] == [True, True]
    assert data.summary["pixel_rate"]["b"]["median"] == 2.80474
    out = capsys.readouterr().out
    assert "pixel_rate round 6 of 6 in b ..." in out
    assert "  b against a: ratio 0.897 (-10.3%), 95% interval 0.897 to 0.897 (-10.3% to -10.3%), " \
           "p = 0.031 (6 rounds): slower\n" in out
    assert "  b against a: ratio 1.000 (+0.0%), 95% interval 1.000 to 1.000 (+0.0% to +0.0%), " \
           "p = 1.000 (6 rounds): not detected (this session could detect about ±0.0%)\n" in out
    # The file keeps what fillrate compare says of it.
    (pixel, texel) = data.verdicts["programs"]
    compared = pixel["rows"][1]["comparison"]
    assert (compared["against"], compared["verdict"], compared["samples"]) == ("a", "slower", [6])
    assert pixel["rows"][0]["note"] == "(baseline)" and data.verdicts["gate"] is None
    assert out.index("pixel_rate in b: median") < out.index("ratio 0.897") \
        < out.index("texel_rate in a: median")


def test_the_interval_rule_adds_rounds_until_it_holds(tmp_path, capsys):
    """One configuration: until the median's interval is narrow enough."""
    runner = Runner({("a", "pixel_rate"): [PIXEL_REPORT, SLOW_PIXEL_REPORT]})
    _, data = session(tmp_path, runner, configurations=("a",), programs=(PIXEL_RATE,),
                      stop=StopRule(2, 5.0, 20))
    # Runs of 3.127 and 2.805 by turns: the median's interval spans both.
    assert len(data.runs) == 20
    assert data.stop_rule["reason"] == ("reached its 20 rounds with an interval's width 10.9%, "
                                        "wider than 5%")
    assert "pixel_rate run 20 of at most 20 ..." in capsys.readouterr().out

    runner = Runner({("a", "pixel_rate"): [PIXEL_REPORT]})
    _, data = session(tmp_path, runner, configurations=("a",), programs=(PIXEL_RATE,),
                      stop=StopRule(2, 5.0, 20))
    assert len(data.runs) == 6, "no interval before 6 runs"
    assert data.stop_rule["reason"] == "every interval's width was at most 5% after 6 rounds"


def test_a_configuration_without_a_sound_run_stops_the_interval_rule(tmp_path):
    crashed = Finished(-11, "", "", 2.0)
    runner = Runner({("a", "pixel_rate"): [PIXEL_REPORT], ("b", "pixel_rate"): [crashed]})
    _, data = session(tmp_path, runner, programs=(PIXEL_RATE,), stop=StopRule(3, 5.0, 30))
    assert len(data.schedule["rounds"]) == 3
    assert data.stop_rule["reason"] == "pixel_rate in b ran soundly in none of its 3 rounds"


def test_rounds_of_two_until_the_predicted_interval_holds(tmp_path):
    """Two configurations: until the interval the rounds' noise predicts is
    narrow enough, whatever b's runs say against a's."""
    noisy = [PIXEL_REPORT, SLOW_PIXEL_REPORT]
    runner = Runner({("a", "pixel_rate"): noisy, ("b", "pixel_rate"): noisy})
    _, data = session(tmp_path, runner, programs=(PIXEL_RATE,), stop=StopRule(6, 5.0, 12))
    assert len(data.schedule["rounds"]) == 12 and data.stop_rule["reason"].startswith(
        "reached its 12 rounds with an interval's predicted width ")
    runner = Runner({("a", "pixel_rate"): [PIXEL_REPORT], ("b", "pixel_rate"): [SLOW_PIXEL_REPORT]})
    _, data = session(tmp_path, runner, programs=(PIXEL_RATE,), stop=StopRule(6, 5.0, 12))
    assert len(data.schedule["rounds"]) == 6


def test_a_round_whose_run_failed_is_run_again(tmp_path, capsys):
    """A failure of the moment: the round's runs of that program again, so
    that it keeps its pair. A configuration that never ran the program
    soundly is not run again: its failure is its own."""
    crashed = Finished(-11, "", "", 2.0)
    runner = Runner({("a", "pixel_rate"): [PIXEL_REPORT],
                     ("b", "pixel_rate"): [PIXEL_REPORT, crashed, PIXEL_REPORT]})
    failed, data = session(tmp_path, runner, programs=(PIXEL_RATE,), stop=StopRule(2))
    assert failed == (0, 6), "recovered by its round's next attempt: no failure of the session"
    b = [(r.round, r.attempt, r.ok) for r in data.runs if r.configuration == "b"]
    assert b == [(1, 1, True), (2, 1, False), (2, 2, True)]
    assert [(r.round, r.attempt) for r in data.runs if r.configuration == "a"] == \
        [(1, 1), (2, 1), (2, 2)]
    assert len(data.paired_scores("pixel_rate", "a", "b")) == 2
    assert data.lost_rounds("pixel_rate", "b") == [], "the round kept its pair"
    out = capsys.readouterr().out
    assert "[    0 s] pixel_rate round 2 in b again, attempt 2, as a run of its round failed ..." \
        in out
    assert "\n1 run failed and was measured again in its round's next attempt: recovered.\n" in out


def test_failed_runs_are_kept_and_left_out_of_the_figures(tmp_path, capsys):
    crashed = Finished(-11, "", "", 2.0)
    runner = Runner({("a", "pixel_rate"): [PIXEL_REPORT], ("b", "pixel_rate"): [crashed]})
    failed, data = session(tmp_path, runner, programs=(PIXEL_RATE,), stop=StopRule(2))
    assert failed == (2, 4)
    assert [r.failure for r in data.runs if r.configuration == "b"] == \
        ["was ended by signal 11"] * 2
    assert data.lost_rounds("pixel_rate", "b") == [1, 2] and not data.lost_rounds("pixel_rate", "a")
    assert data.summary["pixel_rate"] == {"a": dict(runs=2, median=3.12713, minimum=3.12713,
                                                    maximum=3.12713, spread_percent=0.0)}
    out = capsys.readouterr().out
    assert "pixel_rate round 1 in b failed: it was ended by signal 11. Its output:\n" \
           "            (none)\n" in out
    assert "pixel_rate in b: no sound run\n  b against a: no round with a sound run of both\n" \
        in out


def test_too_few_rounds_say_what_a_verdict_needs(tmp_path, capsys):
    runner = Runner({("a", "texel_rate"): [TEXEL_REPORT], ("b", "texel_rate"): [ZINK_REPORT]})
    session(tmp_path, runner, programs=(TEXEL_RATE,), stop=StopRule(2))
    out = capsys.readouterr().out
    assert "  b against a: ratio 3.795, no interval; too few rounds for a verdict (2 rounds; needs " \
           "6)\n" in out
    assert "warning: 2 of texel_rate in b's runs were not paced by their swaps" in out


def test_one_configuration_says_what_a_comparison_of_files_needs(tmp_path, capsys):
    runner = Runner({("a", "pixel_rate"): [PIXEL_REPORT, SLOW_PIXEL_REPORT]})
    session(tmp_path, runner, configurations=("a",), programs=(PIXEL_RATE,), stop=StopRule(2))
    out = capsys.readouterr().out
    assert "pixel_rate run 2 of 2 ...\n" in out
    assert "pixel_rate: median 2.966 GPixels/s, min 2.805, max 3.127, spread 10.9% (2 runs)\n" \
        "warning: pixel_rate's runs spread by 10.9%" in out
    assert out.endswith("A comparison of two such files with fillrate compare needs 4 runs of "
                        "each program in each for a verdict.\n"
                        "Results written to %s\n" % (tmp_path / "r.json"))


@pytest.mark.parametrize("raised, stopped", [
    (signals.Stopped(2), "SIGINT"),
    (RuntimeError("a fault"), "failed"),
])
def test_a_session_that_does_not_finish_keeps_its_runs(tmp_path, capsys, raised, stopped):
    runner = Runner({("a", "pixel_rate"): [PIXEL_REPORT, PIXEL_REPORT, raised]})
    with pytest.raises(type(raised)):
        session(tmp_path, runner, configurations=("a",), programs=(PIXEL_RATE,))
    data = results.load(tmp_path / "r.json")
    assert (data.complete, data.stopped, len(data.runs)) == (False, stopped, 2)
    assert capsys.readouterr().err == "fillrate: the finished runs are in %s, marked " \
                                      "incomplete\n" % (tmp_path / "r.json")


def test_a_name_taken_for_nothing_is_given_back(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    runner = Runner({("a", "pixel_rate"): [RuntimeError("a fault")]})
    with pytest.raises(RuntimeError):
        session(tmp_path, runner, configurations=("a",), programs=(PIXEL_RATE,), output=None)
    assert os.listdir(tmp_path) == [], "the reserved fillrate-DATE-TIME.json is gone"


def test_a_failed_save_keeps_the_last_good_file(tmp_path, monkeypatch, capsys):
    """The disk fills after two runs: the file of two runs stays, under the
    name taken for it."""
    monkeypatch.chdir(tmp_path)
    write = results.write_json
    saves = []

    def filling(path, data):
        saves.append(len(data.runs))
        if len(data.runs) > 2:
            raise output.OutputError("cannot write %s: No space left on device" % path)
        write(path, data)

    monkeypatch.setattr(results, "write_json", filling)
    runner = Runner({("a", "pixel_rate"): [PIXEL_REPORT]})
    with pytest.raises(Told):
        session(tmp_path, runner, configurations=("a",), programs=(PIXEL_RATE,), output=None)
    (name,) = os.listdir(tmp_path)
    assert len(results.load(tmp_path / name).runs) == 2
    assert capsys.readouterr().err.splitlines() == [
        "fillrate: cannot write %s: No space left on device" % name,
        "fillrate: %s keeps 2 of the 3 finished runs, from its last save" % name]


def test_a_probe_that_fails_ends_the_session_before_any_run(tmp_path):
    class NoWindow(Runner):
        def __call__(self, argv, env, timeout=None):
            return Finished(255, "Failed to create GLFW window\n", "", 0.1)

    with pytest.raises(SessionError, match="the display :fake gives no OpenGL window"):
        session(tmp_path, NoWindow({}))
    assert not (tmp_path / "r.json").exists()


def test_a_bad_end_of_another_renderer_ends_the_session_before_any_run(tmp_path):
    bad_end = verdicts.BadEnd("bad.json", {"pixel_rate": verdicts.Level(0.88, 0.01)}, 32, "box",
                              "AMD Radeon RX 6800")
    runner = Runner({})
    with pytest.raises(SessionError, match="its reference drew with AMD Radeon RX 6800, this "
                       "session's with llvmpipe"):
        session(tmp_path, runner, bad_end=bad_end)
    assert runner.calls == [], "no run"


@pytest.mark.parametrize("child", ["fillrate-probe", "pixel_rate"])
def test_a_child_that_a_stop_ended_is_no_failure_of_its_own(tmp_path, monkeypatch, capsys,
                                                             child):
    """Ctrl-C reaches the whole process group: the child may die of it
    before fillrate acts on it. The session stops; nothing is judged."""
    class Interrupted(Runner):
        def __call__(self, argv, env, timeout=None):
            if os.path.basename(argv[0]) != child:
                return super().__call__(argv, env, timeout)
            monkeypatch.setattr(signals, "_noted", 2)
            monkeypatch.setattr(signals, "_raised", False)
            return Finished(-2, "", "", 0.1)

    with pytest.raises(signals.Stopped):
        session(tmp_path, Interrupted({("a", "pixel_rate"): [PIXEL_REPORT]}),
                configurations=("a",), programs=(PIXEL_RATE,))
    data = results.load(tmp_path / "r.json") if child == "pixel_rate" else None
    if data:
        assert (data.stopped, data.runs) == ("SIGINT", [])
        assert capsys.readouterr().err == "fillrate: no run finished: %s keeps what the probes " \
                                          "found, marked incomplete\n" % (tmp_path / "r.json")
    else:
        assert not (tmp_path / "r.json").exists()


class Clock:
    """A monotonic clock that the stand-in runs advance, as real runs take
    their time: `seconds(configuration, program)` a run, in turn."""

    def __init__(self, monkeypatch, seconds):
        self.now, self.seconds = 1000.0, seconds
        monkeypatch.setattr(time, "monotonic", lambda: self.now)

    def runner(self, outputs):
        clock, inner = self, Runner(outputs)

        def run(argv, env, timeout=None):
            found = inner(argv, env, timeout)
            if os.path.basename(argv[0]) != "fillrate-probe":
                clock.now += clock.seconds(env.get("CONFIG"), os.path.basename(argv[0]))
            return found
        return run


LEFT = re.compile(r"\[ *(\d+) s\] (at most )?(a few seconds|about (\d+) (s|min)) left, "
                  r"(?:at most )?(\d+) runs? more")


def told_left(out):
    """(elapsed s, s left, runs left) of each time-left line."""
    found = []
    for m in LEFT.finditer(out):
        left = 0 if m.group(3) == "a few seconds" else int(m.group(4)) * (
            60 if m.group(5) == "min" else 1)
        found.append((int(m.group(1)), left, int(m.group(6))))
    return found


@pytest.mark.parametrize("stop, bounded", [(StopRule(8), False),
                                           (StopRule(6, 1.0, 12), True)])
def test_the_time_left_ends_within_a_minute_of_the_end(tmp_path, capsys, monkeypatch, stop,
                                                       bounded):
    """Runs of 31 to 41 s, texel_rate's the longer: each estimate of the
    time left, once each program has run, ends within a minute of the
    session's real end; where the rounds' end is not fixed, it is the most
    they may take, never less than what came."""
    clock = Clock(monkeypatch, lambda c, p: 31.0 + 9 * (p == "texel_rate") + (c == "b"))
    runner = clock.runner({(c, p): [PIXEL_REPORT if p == "pixel_rate" else TEXEL_REPORT]
                           for c in "ab" for p in ("pixel_rate", "texel_rate")})
    started = clock.now
    session(tmp_path, runner, stop=stop)
    out = capsys.readouterr().out
    end = clock.now - started
    told = told_left(out)
    runs = 4 * (12 if bounded else 8)
    assert told[0][2] == runs and ("at most" in out.split("\n[", 2)[1]) is bounded
    assert [r for _, _, r in told] == list(range(runs, 0, -1))[:len(told)]
    for elapsed, left, _ in told[4:]:
        if bounded:
            assert elapsed + left >= end - 60
        else:
            assert abs(elapsed + left - end) < 60, (elapsed, left, end)
    assert "about 19 min left, 32 runs more" in out or bounded, "35 s a run before the first"


def disturbing(monkeypatch, busy_calls):
    """The state before each run shows other processes' load on 3 cores
    while busy_calls() says so."""
    from fillratelib.machine import state

    real = state.before_run

    def before(machine, quiet_seconds=0.0):
        found = real(machine, 0.0)
        if busy_calls():
            found.update(others_cores=3.0, steal_cores=0.0, quiet_s=2.0)
        return found
    monkeypatch.setattr(state, "before_run", before)


def test_a_busy_machine_is_named_instead_of_measured_three_times(tmp_path, capsys, monkeypatch):
    disturbing(monkeypatch, lambda: True)
    runner = Runner({(c, "pixel_rate"): [PIXEL_REPORT] for c in "ab"})
    _, data = session(tmp_path, runner, programs=(PIXEL_RATE,), stop=StopRule(6))
    attempts = [(r.round, r.attempt) for r in data.runs if r.configuration == "a"]
    assert attempts == [(1, 1), (1, 2), (1, 3)] + [(n, 1) for n in range(2, 7)], \
        "three disturbed attempts, then no more"
    out = capsys.readouterr().out
    assert "warning: the machine is busy: 3 attempts in a row were disturbed (other processes " \
        "kept up to 3.0 cores busy before their runs): no run is measured again for it from " \
        "here" in out and "--wait-quiet" in out
    assert [w.kind.value for w in data.warnings].count("busy") == 1
    assert all(any(w.kind.value == "busy" for w in r.warnings) for r in data.runs), \
        "each run keeps its own warning"


@pytest.mark.parametrize("busy_looks, limit, said", [
    (2, 1.0, "quiet after"),
    (10 ** 6, 1e-9, "still busy after"),
])
def test_wait_quiet_waits_before_each_round(tmp_path, capsys, monkeypatch, busy_looks, limit,
                                            said):
    looks = []
    disturbing(monkeypatch, lambda: looks.append(1) or len(looks) <= busy_looks)
    runner = Runner({(c, "pixel_rate"): [PIXEL_REPORT] for c in "ab"})
    _, data = session(tmp_path, runner, programs=(PIXEL_RATE,), stop=StopRule(2),
                      wait_quiet=limit)
    out = capsys.readouterr().out
    assert "round 1 waits for a quiet machine (--wait-quiet, at most %g min): other processes " \
        "kept 3.0 cores busy before the round" % limit in out and said in out
    if said == "quiet after":
        assert not any(checks.disturbed(r) for r in data.runs), "the runs ran on a quiet machine"
