"""Facts about the machine and the environment a run happens in."""
import os
import platform
import socket

# Recorded always (null when unset): the display, and the variables a
# driver developer compares builds and drivers with.
RECORDED_ENVIRONMENT = (
    "DISPLAY", "WAYLAND_DISPLAY", "LD_LIBRARY_PATH", "LIBGL_DRIVERS_PATH", "LP_NUM_THREADS",
    "DRI_PRIME", "vblank_mode", "__GL_SYNC_TO_VBLANK", "__NV_PRIME_RENDER_OFFLOAD",
    "__GLX_VENDOR_LIBRARY_NAME", "LIBGL_ALWAYS_SOFTWARE", "GALLIUM_DRIVER",
    "MESA_LOADER_DRIVER_OVERRIDE", "mesa_glthread", "VK_ICD_FILENAMES", "VK_DRIVER_FILES",
)
# The variables that choose which driver (or which build of it) draws.
DRIVER_CHOICE = ("LD_LIBRARY_PATH", "LIBGL_DRIVERS_PATH", "VK_ICD_FILENAMES", "VK_DRIVER_FILES",
                 "MESA_LOADER_DRIVER_OVERRIDE", "GALLIUM_DRIVER", "LIBGL_ALWAYS_SOFTWARE",
                 "DRI_PRIME", "__GLX_VENDOR_LIBRARY_NAME", "__NV_PRIME_RENDER_OFFLOAD")
# The variables that choose or tune a GL or Vulkan driver: the programs
# get them, the display server fillrate starts does not.
DRIVER_PREFIXES = ("LIBGL_", "GALLIUM_", "MESA_", "LP_", "VK_", "__GLX_", "__GL_", "__NV_")
DRIVER_VARIABLES = ("DRI_PRIME", "vblank_mode", "mesa_glthread", "NODEVICE_SELECT")
# Turn off waiting for vertical blank in Mesa's and NVIDIA's drivers.
VSYNC_OFF = {"vblank_mode": "0", "__GL_SYNC_TO_VBLANK": "0"}


# How a configuration's programs get their vsync: turned off by fillrate,
# left at the platform's default (--keep-vsync), or as the configuration's
# own variables set it.
VSYNC_TURNED_OFF, VSYNC_KEPT, VSYNC_OWN = "off", "kept", "own"


def vsync_choice(keep_vsync, assignments=()):
    if any(name in assignments for name in VSYNC_OFF):
        return VSYNC_OWN
    return VSYNC_KEPT if keep_vsync else VSYNC_TURNED_OFF


def program_environment(base, keep_vsync, assignments=None):
    """The environment of a program's process: the caller's, with vsync
    turned off unless it is kept at the platform's default, and the
    configuration's own variables, which win over both."""
    env = dict(base)
    if not keep_vsync:
        env.update(VSYNC_OFF)
    env.update(assignments or {})
    return env


def is_driver_variable(name):
    return name.startswith(DRIVER_PREFIXES) or name in DRIVER_VARIABLES


def display_environment(env):
    """The environment of a display server fillrate starts: the caller's
    without the driver variables meant for the programs, so that the
    server renders as it would by default."""
    return {k: v for k, v in env.items() if not is_driver_variable(k)}


def relevant_environment(env):
    """The variables that change what is measured or what draws: the
    recorded ones, and every other driver variable that is set."""
    found = {name: env.get(name) for name in RECORDED_ENVIRONMENT}
    found.update({k: v for k, v in sorted(env.items()) if is_driver_variable(k)})
    return found


def cpu_model(cpuinfo="/proc/cpuinfo"):
    try:
        with open(cpuinfo, encoding="utf-8", errors="replace") as f:
            for line in f:
                key, _, value = line.partition(":")
                if key.strip() == "model name":
                    return value.strip()
    except OSError:
        pass
    return platform.processor() or None


def host():
    uname = platform.uname()
    return {
        "name": socket.gethostname(),
        "cpu": cpu_model(),
        "cores": os.cpu_count(),
        "kernel": "%s %s" % (uname.system, uname.release),
        "kernel_version": uname.version,
        "machine": uname.machine,
    }
