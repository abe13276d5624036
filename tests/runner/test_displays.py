"""The display a session draws on and the environments its processes get."""
import pytest

from fillratelib.base import context
from fillratelib.run import displays



def test_the_display_gets_no_driver_variables():
    env = {"PATH": "/bin", "HOME": "/root", "LD_LIBRARY_PATH": "/opt/lib", "DISPLAY": ":0",
           "GALLIUM_DRIVER": "zink", "LIBGL_ALWAYS_SOFTWARE": "1", "MESA_GL_VERSION_OVERRIDE":
           "4.5", "LP_NUM_THREADS": "2", "VK_ICD_FILENAMES": "/x.json", "__GLX_VENDOR_LIBRARY_NAME":
           "nvidia", "__GL_SYNC_TO_VBLANK": "0", "__NV_PRIME_RENDER_OFFLOAD": "1",
           "DRI_PRIME": "1", "vblank_mode": "0", "mesa_glthread": "true", "NODEVICE_SELECT": "1"}
    assert context.display_environment(env) == {"PATH": "/bin", "HOME": "/root",
                                                "LD_LIBRARY_PATH": "/opt/lib", "DISPLAY": ":0"}


def test_vsync_environment():
    base = {"PATH": "/bin", "vblank_mode": "3"}
    assert context.program_environment(base, keep_vsync=False) == {
        "PATH": "/bin", "vblank_mode": "0", "__GL_SYNC_TO_VBLANK": "0"}
    assert context.program_environment(base, keep_vsync=True) == base
    # A configuration's own setting wins.
    assert context.program_environment(base, False, {"vblank_mode": "2"}) == {
        "PATH": "/bin", "vblank_mode": "2", "__GL_SYNC_TO_VBLANK": "0"}
    assert context.vsync_choice(False, {"vblank_mode": "2"}) == context.VSYNC_OWN
    assert context.vsync_choice(True, {"LP_NUM_THREADS": "2"}) == context.VSYNC_KEPT
    assert base == {"PATH": "/bin", "vblank_mode": "3"}, "the caller's environment is untouched"


@pytest.mark.parametrize("choice, env, nodes, kind, why", [
    ("auto", {"DISPLAY": ":0"}, ["/dev/dri/renderD128"], displays.EXISTING, "DISPLAY=:0 is set"),
    ("auto", {}, ["/dev/dri/renderD128"], displays.WESTON, "this machine has a GPU render node"),
    ("auto", {"DISPLAY": "", "WAYLAND_DISPLAY": "wayland-0"}, [], displays.XVFB,
     "no DISPLAY and no GPU render node"),
    ("weston", {"DISPLAY": ":0"}, [], displays.WESTON, "asked for with --display weston"),
    ("xvfb", {}, ["/dev/dri/renderD128"], displays.XVFB, "asked for with --display xvfb"),
])
def test_choice_of_display(choice, env, nodes, kind, why):
    chosen, reason = displays.choose(choice, env, nodes)
    assert chosen == kind
    assert why in reason
