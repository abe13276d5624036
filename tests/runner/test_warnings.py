"""Warnings with a kind: one case per kind, its warning made by its own
check, through the results file, the report's trust marks and compare's
grouping; and the plain texts of older files read with the kind of the
check whose words they have."""
import json
import os

import pytest

from fillratelib.base import context
from fillratelib.machine import bound, pin
from fillratelib.record import results
from fillratelib.show import fleet
from fillratelib.verdict import checks, sequential, verdicts
from fillratelib.machine.machine import Machine
from fillratelib.run.probe import Window
from fillratelib.base.programs import PIXEL_RATE, TEXEL_RATE, Report
from fillratelib.record.results import Configuration, Results, Run
from fillratelib.base.warning import Kind

LLVMPIPE = {"renderer": "llvmpipe (LLVM 15.0.6, 256 bits)", "software_rasteriser": "llvmpipe"}
RADEON = {"renderer": "AMD Radeon RX 6800 (radeonsi, navi21)", "software_rasteriser": None}
FIXTURE = os.path.join(os.path.dirname(__file__), "..", "fixtures", "results-v2.json")
PIXEL = {"name": "PixelFillTest", "frame_count": 97, "draws_per_frame": 80,
         "used_time_s": 3.02919, "score": 3.12713, "unit": "GPixels/s"}


def configuration(name, gl=RADEON, **kwargs):
    return Configuration(name, kwargs.pop("assignments", {}), None,
                         kwargs.pop("environment", {}), dict(gl), **kwargs)


def run(program="pixel_rate", configuration="a", round_=1, warnings=(), **state):
    return Run(program, configuration, round_, round_, True, None, 0, 35.0, dict(PIXEL), True,
               warnings=list(warnings), **state)


def waiting_window():
    return Window("PixelFillTest", (1280, 1024), (1280, 1024), 24, "AMD", RADEON["renderer"],
                  "4.6", 60, (), False, 16.67, (16.66, 16.67, 16.68), "X.Org", False)


def gpu_state(**gpu):
    return checks.gpu_state_warnings([run(**gpu)], {"a": "card0"})[0]


CLOCKED = [run(round_=i, state_during={"card": "card0", "driver": "amdgpu",
                                       "clock_mhz": {"median": mhz}})
           for i, mhz in ((1, 2000), (2, 1500))]
# Each kind's warning, as its own check gives it.
MADE = {
    Kind.SOFTWARE_RASTERISER: lambda: checks.cpu_warning(LLVMPIPE["renderer"],
                                                         ["/dev/dri/renderD128"]),
    Kind.CPU_AGAINST_GPU: lambda: checks.rasteriser_mismatch_warning(
        [configuration("a", LLVMPIPE), configuration("b")]),
    Kind.REMOTE_DISPLAY: lambda: checks.remote_display_warning("localhost:10.0"),
    Kind.WINDOW: lambda: checks.framebuffer_warning("pixel_rate", (1280, 1024), (1280, 1000)),
    Kind.SWAPS_WAIT: lambda: checks.swap_warning("pixel_rate", waiting_window(), 16.67),
    Kind.REFRESH_BOUND: lambda: checks.vsync_warning(Report("PixelFillTest", 90, 20, 3.0, 1.0),
                                                     16.67, context.VSYNC_TURNED_OFF,
                                                     program="pixel_rate"),
    Kind.UNPACED: lambda: checks.pacing_warning(Report("PixelFillTest", 90, 20, 4.5, 1.0),
                                                "pixel_rate"),
    Kind.SPREAD: lambda: checks.spread_warning("pixel_rate in a", 9.0, "pixel_rate", "a"),
    Kind.UNKNOWN_VARIABLE: lambda: checks.variable_warnings(
        {"LIBGL_DRIVER_PATH": "/opt/mesa/lib/dri", "LP_NUM_THREADS": "4"},
        {"LIBGL_DRIVER_PATH": "/opt/mesa/lib/dri"})[0],
    Kind.SAME_DRIVER: lambda: checks.did_not_take(
        configuration("a"), configuration("b", assignments={"LD_LIBRARY_PATH": "/opt"}), True),
    Kind.ABSENT_DRIVER: lambda: checks.absent_driver_warning(
        configuration("a", LLVMPIPE, assignments={"GALLIUM_DRIVER": "panfrost"})),
    Kind.OTHER_GPU: lambda: checks.other_gpu_warning(
        [{"card": "card1", "driver": "amdgpu", "slot": "0000:03:00.0"}], {"card0"}),
    Kind.GOVERNOR: lambda: checks.governor_warning({"cpu": {"governor": "powersave"}}, True),
    Kind.POWER_LEVEL: lambda: gpu_state(state_before={"gpus": [
        {"card": "card0", "driver": "amdgpu", "power_level": "low"}]}),
    Kind.THROTTLING: lambda: gpu_state(state_during={"card": "card0", "driver": "i915",
                                                     "throttle_reasons": ["thermal"]}),
    Kind.CLOCKS: lambda: checks.gpu_state_warnings(CLOCKED, {"a": "card0"})[0],
    Kind.POWER_CAP: lambda: gpu_state(state_during={"card": "card0", "driver": "nvidia",
                                                    "power_capped": 12, "throttle_reasons": []}),
    Kind.BUSY: lambda: checks.busy_warning(3.0, "this run"),
    Kind.STEAL: lambda: checks.steal_warning(2.0, "during this run", 30.0),
    Kind.THROTTLED_MORE: lambda: checks.throttled_more_warning(
        "pixel_rate", "b", [run(round_=i, state_during={"throttle_reasons": ["thermal"]})
                            for i in range(1, 9)], "a", [run(round_=i) for i in range(1, 9)]),
    Kind.UNDECIDABLE: lambda: sequential.undecidable_warning(0.2, 5.0, 8, 32),
    Kind.UNPINNED: lambda: pin.unpinned(pin.Ask(), "sudo asks for a password")[1],
    Kind.PIN_MOVED: lambda: checks.pin_moved_warnings(
        [configuration("a", pin={"asked": "standard", "pinned": True})],
        [run(state_during={"card": "card0", "driver": "amdgpu",
                           "clock_mhz": {"median": 1800, "min": 500, "max": 1800}})])[0],
    Kind.PIN_DIFFERS: lambda: checks.pin_differs_warning(
        [("a", configuration("a", pin={"asked": "standard", "pinned": True})),
         ("b", configuration("b"))]),
    Kind.PIN_LOST: lambda: checks.pin_lost_warning(
        "the clocks' holder (process 7) ended, killed by signal 9", "pixel_rate", "a"),
    Kind.ABOVE_BOUND: lambda: bound.above_warning(
        bound.of(bound.parse("amdgpu family=110 enabled_rb_mask=0x1 cu_active=1 "
                             "max_engine_clock_khz=100000"), {"card": "card0"}),
        "pixel_rate", 3.127, "pixel_rate", "GPixels/s"),
    Kind.GPU_READER: lambda: hung_reader(),
    Kind.UNKNOWN: lambda: Kind.UNKNOWN.warning("a word of a fillrate to come"),
}
# Kinds that no file of an older fillrate holds.
NEWER = {Kind.GPU_READER, Kind.UNKNOWN_VARIABLE, Kind.POWER_CAP, Kind.UNDECIDABLE, Kind.UNPINNED,
         Kind.PIN_MOVED, Kind.PIN_DIFFERS, Kind.PIN_LOST, Kind.ABOVE_BOUND, Kind.THROTTLED_MORE,
         Kind.ABSENT_DRIVER, Kind.UNKNOWN}


def hung_reader():
    machine = Machine("/nonexistent", "/nonexistent", "/nonexistent")
    machine.nvidia.trouble = "nvidia-smi gave no answer within 10 s"
    (found,) = machine.news()
    assert machine.news() == [], "said once"
    return found
# The kinds a run gives; the others are a configuration's, or the session's.
OF_A_RUN = {Kind.REFRESH_BOUND, Kind.UNPACED, Kind.BUSY, Kind.STEAL, Kind.THROTTLING,
            Kind.POWER_CAP, Kind.PIN_LOST}


def test_every_kind_has_a_case_and_is_in_the_schema():
    assert set(MADE) == set(Kind)
    assert len({k.value for k in Kind}) == len(Kind)
    with open(os.path.join(os.path.dirname(__file__), "..", "..", "runner",
                           "results-schema.json")) as f:
        schema = json.load(f)
    assert schema["$defs"]["warning"]["properties"]["kind"]["enum"] == [
        k.value for k in Kind if k is not Kind.UNKNOWN], "what this fillrate writes"


def session_with(warning):
    """Two configurations, a and b, two rounds of pixel_rate: the warning
    where its check puts it, on a's side, once in each of a's runs where
    a run gives it."""
    data = Results("2026-12-19T10:00:00+00:00", {"name": "box"},
                   [configuration("a"), configuration("b")], complete=True)
    for round_ in (1, 2):
        for name in ("a", "b"):
            data.runs.append(run("pixel_rate", name, round_, [warning] if (
                name == "a" and warning.kind in OF_A_RUN) else []))
    if warning.kind not in OF_A_RUN:
        data.configurations[0].warnings.append(warning)
    return data


@pytest.mark.parametrize("kind", list(Kind), ids=lambda k: k.value)
def test_a_kind_through_the_file_the_trust_marks_and_compare(kind, tmp_path):
    warning = MADE[kind]()
    assert warning.kind is kind and warning.text
    if kind not in NEWER:
        assert results.old_warning(warning.text).kind is kind, "an older file's text"
    path = str(tmp_path / "r.json")
    results.write_json(path, session_with(warning))
    data = results.load(path)
    where = data.runs[0] if kind in OF_A_RUN else data.configurations[0]
    (back,) = where.warnings
    assert (back.kind, back.text, back.program) == (kind, warning.text, warning.program)
    a, b = fleet.session_sides(data, path)
    assert fleet.untrusted(a, PIXEL_RATE) == {
        Kind.WINDOW: "a framebuffer of another size than the score counts",
        Kind.REFRESH_BOUND: "bounded by the display's refresh",
        Kind.SOFTWARE_RASTERISER: "the CPU drew, on a machine with a GPU",
        Kind.PIN_MOVED: "its clock moved though it was pinned",
        Kind.PIN_LOST: "its clocks' holder ended while it ran",
        Kind.SPREAD: "its runs spread by more than 5%",
        Kind.UNPACED: "not trustworthy on this driver: its swaps did not pace the frames",
        Kind.REMOTE_DISPLAY: "drawn on a remote display: the network was measured",
        Kind.ABOVE_BOUND: "above its GPU's theoretical rate"}.get(kind)
    assert fleet.untrusted(b, PIXEL_RATE) is None
    record = verdicts.build([data], [path])
    (listed,) = record.program("pixel_rate").warnings
    assert (listed.side, listed.warning.kind, listed.runs) == \
        ("a", kind, 2 if kind in OF_A_RUN else None)
    (entry,) = json.loads(json.dumps(record.to_json()))["programs"][0]["warnings"]
    assert entry["kind"] == kind.value


def test_a_warning_of_one_program_is_not_the_others():
    data = session_with(checks.framebuffer_warning("texel_rate", (800, 600), (800, 540)))
    a, _ = fleet.session_sides(data, "r.json")
    assert fleet.untrusted(a, PIXEL_RATE) is None
    assert fleet.untrusted(a, TEXEL_RATE) == Kind.WINDOW.distrust
    assert verdicts.build([data], ["r.json"]).program("pixel_rate").warnings == []


def test_runs_warnings_are_grouped_by_kind_not_by_words():
    """Two runs busy by other figures, and one whose steal time was
    warned of: a line a kind, with its count."""
    data = session_with(checks.busy_warning(1.2, "this run"))
    data.runs[2].warnings = [checks.busy_warning(13.6, "this run"),
                             checks.steal_warning(1.0, "during this run", 30.0)]
    listed = verdicts.build([data], ["r.json"]).program("pixel_rate").warnings
    assert [(w.warning.kind, w.runs) for w in listed] == [(Kind.BUSY, 2), (Kind.STEAL, 1)]


@pytest.mark.parametrize("env, assignments, meant", [
    ({"LIBGL_DRIVER_PATH": "/opt/lib/dri"}, ("LIBGL_DRIVER_PATH",),
     "LIBGL_DRIVER_PATH, set by the configuration, is no variable of Mesa's GL loader that "
     "fillrate knows: did you mean LIBGL_DRIVERS_PATH?"),
    ({"LP_NUM_THRAEDS": "4"}, (), "LP_NUM_THRAEDS, set by the environment, is no variable of "
                                  "llvmpipe that fillrate knows: did you mean LP_NUM_THREADS?"),
    ({"__GL_SYNC_TO_VBLNK": "0"}, (), "did you mean __GL_SYNC_TO_VBLANK?"),
    ({"MESA_FOO": "1"}, (), "MESA_FOO, set by the environment, is no variable of Mesa that "
                            "fillrate knows: a typo?"),
    ({"LP_NUM_THREADS": "4", "GALLIUM_DRIVER": "zink", "vblank_mode": "0", "DRI_PRIME": "1",
      "MY_OWN": "1", "LIBGL_DRIVERS_PATH": None}, (), None),
])
def test_a_typo_in_a_driver_variable(env, assignments, meant):
    found = checks.variable_warnings(env, assignments)
    if meant is None:
        assert found == [], "known names, or none of a driver's family"
    else:
        (warning,) = found
        assert meant in warning.text and warning.kind is Kind.UNKNOWN_VARIABLE


@pytest.mark.parametrize("text, kind, program", [
    ("texel_rate's framebuffer is 800x540, smaller than the 800x600 its score counts: its score "
     "will be 1.11x too high (give it a screen of at least 800x600)", Kind.WINDOW, "texel_rate"),
    ("other processes kept 8.3 cores busy before this run: its score may be low", Kind.BUSY,
     None),
    ("something an older fillrate said of pixel_rate", Kind.UNKNOWN, "pixel_rate"),
    ("pixel_rate and texel_rate both", Kind.UNKNOWN, None),
])
def test_the_plain_texts_of_older_files(tmp_path, text, kind, program):
    found = results.old_warning(text)
    assert (found.kind, found.text, found.program) == (kind, text, program)
    data = json.loads(open(FIXTURE).read())
    data["configurations"][0]["warnings"] = [text]
    path = tmp_path / "old.json"
    path.write_text(json.dumps(data))
    (back,) = results.load(str(path)).configurations[0].warnings
    assert (back.kind, back.program) == (kind, program)


def test_a_kind_of_a_later_fillrate_reads_as_unknown(tmp_path):
    data = session_with(checks.busy_warning(3.0, "this run")).to_json()
    data["runs"][0]["warnings"][0]["kind"] = "quantum_flux"
    path = tmp_path / "r.json"
    path.write_text(json.dumps(data))
    (back,) = results.load(str(path)).runs[0].warnings
    assert back.kind is Kind.UNKNOWN and back.text.startswith("other processes kept 3.0 cores")



def test_the_power_cap_is_a_note_not_a_warning():
    from fillratelib.base import console

    assert [k for k in Kind if k.label == "note"] == [Kind.POWER_CAP]
    assert console.warning(MADE[Kind.POWER_CAP]()).startswith("note: card0 (nvidia) held its "
                                                              "clock at its power limit")
    assert console.warning(MADE[Kind.BUSY]()).startswith("warning: other processes kept")
