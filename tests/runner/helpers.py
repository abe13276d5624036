"""What the runner's tests share: the programs' and the probe's outputs as
real ones printed them, stand-ins that print them, fillrate run as a
user runs it, and the checks of what it wrote."""
import json
import os
import struct
import subprocess
import sys
import time

from conftest import RUNNER

PIXEL_REPORT = ("PixelFillTest\nframe count: 97\ndraw count PerFrame: 80\n"
                "used time: 3.02919 seconds\nscore: 3.12713GPixels/s\n")
TEXEL_REPORT = ("TexFillTest\nframe count: 100\ndraw count PerFrame: 20\n"
                "used time: 3.02845 seconds\nscore: 2.36179GTexels/s\n")
# zink over lavapipe: swaps returned at once and frames queued.
ZINK_REPORT = ("TexFillTest\nframe count: 30\ndraw count PerFrame: 1010\n"
               "used time: 12.09 seconds\nscore: 8.96288GTexels/s\n")
SHADERS_MISSING = ("Failed to read file at path:/d/texel_vs.txt\n/d/texel_fs.txt\n"
                   "VERTEX_SHADER_COMPILATION_ERROR\n0:1(1): error: syntax error\n\n"
                   "PROGRAM_LINK_ERROR\nerror: linking with uncompiled shader\n\n")

PROBE_OUTPUT = """window: pixel_rate
title: Pixel Rate
counted size: 1280x1024
framebuffer size: 1280x1024
depth bits: 24
vendor: Mesa/X.org
renderer: llvmpipe (LLVM 15.0.6, 256 bits)
version: 4.5 (Compatibility Profile) Mesa 22.3.6
refresh rate: 0
swap control: 
swap interval set: yes
swap ms: 0.401
x server: The X.Org Foundation 12101007
xwayland: no
window: texel_rate
title: Texel Rate
counted size: 800x600
framebuffer size: 800x540
depth bits: 24
vendor: Mesa/X.org
renderer: llvmpipe (LLVM 15.0.6, 256 bits)
version: 4.5 (Compatibility Profile) Mesa 22.3.6
refresh rate: 60
swap control: GLX_EXT_swap_control GLX_MESA_swap_control
swap interval set: no
swap ms: 16.650
x server: The X.Org Foundation 12101007
xwayland: no
"""


FILLRATE = os.path.join(RUNNER, "fillrate")
SCHEMA = os.path.join(RUNNER, "results-schema.json")
LLVMPIPE_PROBE = PROBE_OUTPUT.replace("800x540", "800x600").replace("refresh rate: 60", "refresh rate: 0") \
    .replace("swap ms: 16.650", "swap ms: 0.2")


def fake(folder, name, output, status=0):
    """A program that prints `output` (one text per run, in turn), records
    its vsync variables and exits with `status`."""
    outputs = output if isinstance(output, list) else [output]
    for i, text in enumerate(outputs):
        (folder / ("%s.%d" % (name, i))).write_text(text)
    script = folder / name
    script.write_text(
        "#!/bin/sh\n"
        "n=$(cat \"$0.count\" 2>/dev/null || echo 0)\n"
        "echo $((n + 1)) >\"$0.count\"\n"
        "echo \"vblank_mode=${vblank_mode-unset} __GL_SYNC_TO_VBLANK=${__GL_SYNC_TO_VBLANK-unset}\""
        " >>\"$0.env\"\n"
        "cat \"$0.$((n %% %d))\"\n"
        "exit %d\n" % (len(outputs), status))
    script.chmod(0o755)


def fillrate(*args, cwd=None, env=None):
    """Runs fillrate with these variables changed (None: unset)."""
    environment = dict(os.environ, **(env or {}))
    environment = {k: v for k, v in environment.items() if v is not None}
    done = subprocess.run([sys.executable, FILLRATE] + [str(a) for a in args], cwd=cwd,
                          env=environment, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True)
    assert "Traceback" not in done.stdout + done.stderr, done.stderr[-3000:]
    assert not done.stderr or done.stderr.startswith("fillrate: ") or "usage:" in done.stderr
    return done


def stand_ins(folder):
    """A folder of stand-ins that run soundly; tests change what they print."""
    fake(folder, "fillrate-probe", LLVMPIPE_PROBE)
    fake(folder, "pixel_rate", PIXEL_REPORT)
    fake(folder, "texel_rate", TEXEL_REPORT)
    return folder


def machine(**settings):
    """fillrate's one hidden option, which comes before its command: a fake
    machine with these settings (machine.Machine's; paths as paths)."""
    return ["--debug-machine", json.dumps({k: v if isinstance(v, (int, float, list)) else str(v)
                                           for k, v in settings.items()})]


def bench_machine(bench, **settings):
    """The machine of a bench of stand-ins: its render nodes in its dri
    folder (none unless a test makes them), no quiet time before a run."""
    return machine(**dict({"dev_dri": bench / "dri", "quiet_seconds": 0}, **settings))


def run(bench, *args, env=None, **kwargs):
    """fillrate run on a display it need not start: the stand-ins open none."""
    return fillrate(*bench_machine(bench), "run", "--programs", bench, "-o",
                    bench / "results.json", *args,
                    env=dict({"DISPLAY": ":fake"}, **(env or {})), **kwargs)


def validate(path):
    import jsonschema

    with open(SCHEMA) as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    with open(path) as f:
        data = json.load(f)
    jsonschema.validate(data, schema)
    return data


def results_file(path, renderer, host, pixel, texel):
    runs = [{"program": p, "run": i + 1, "ok": True, "report": {"score": s}}
            for p, scores in (("pixel_rate", pixel), ("texel_rate", texel))
            for i, s in enumerate(scores)]
    path.write_text(json.dumps({"schema": "fillrate-results", "version": 1, "host": {"name": host},
                                "gl": {"renderer": renderer, "version": "4.6"},
                                "environment": {"LP_NUM_THREADS": host[-1]}, "runs": runs}))
    return path


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n"
    return struct.unpack(">II", head[16:24])


def slow(bench, seconds):
    """Stand-ins that take a while, so that a session can be caught mid-way."""
    for name in ("pixel_rate", "texel_rate"):
        script = bench / name
        script.write_text(script.read_text().replace("#!/bin/sh\n", "#!/bin/sh\nsleep %g\n"
                                                     % seconds, 1))


def wait_for_runs(path, count, limit=30.0):
    """Waits until the results file holds `count` runs."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            with open(path) as f:
                if len(json.load(f)["runs"]) >= count:
                    return
        except (OSError, ValueError, KeyError):
            pass
        time.sleep(0.05)
    raise AssertionError("no %d runs in %s" % (count, path))


def run_within(tmp_path, args, seconds, env=None):
    """fillrate, which must end within `seconds` (a guard against a hang,
    not a measure of its speed), with these variables changed."""
    process = subprocess.Popen([sys.executable, FILLRATE] + [str(a) for a in args],
                               cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True, env=dict(os.environ, **(env or {})))
    try:
        out, err = process.communicate(timeout=seconds)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
        raise AssertionError("fillrate %s hung" % " ".join(map(str, args)))
    assert "Traceback" not in err
    return subprocess.CompletedProcess(args, process.returncode, out, err)
