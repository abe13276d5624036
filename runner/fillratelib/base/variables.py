"""The driver variables fillrate knows, by family, from the drivers' own
documentation (Mesa's docs/envvars.rst and its drivers' pages, NVIDIA's
README, the GL vendor-neutral dispatch's and the Vulkan loader's), and
the names of a known family that are none of them: most often a typo,
which a driver ignores without a word."""
from typing import Optional

FAMILIES = {
    # The GL loader and GLX (Mesa's libGL and libglvnd).
    "LIBGL_": ("Mesa's GL loader", (
        "LIBGL_DEBUG", "LIBGL_DRIVERS_PATH", "LIBGL_ALWAYS_INDIRECT", "LIBGL_ALWAYS_SOFTWARE",
        "LIBGL_NO_DRAWARRAYS", "LIBGL_SHOW_FPS", "LIBGL_DRI2_DISABLE", "LIBGL_DRI3_DISABLE",
        "LIBGL_KOPPER_DISABLE", "LIBGL_KOPPER_DRI2", "LIBGL_DRIVERS_DIR")),
    "MESA_": ("Mesa", (
        "MESA_NO_ERROR", "MESA_DEBUG", "MESA_PROCESS_NAME", "MESA_LOG_FILE", "MESA_LOG",
        "MESA_EXTENSION_OVERRIDE", "MESA_EXTENSION_MAX_YEAR", "MESA_GL_VERSION_OVERRIDE",
        "MESA_GLES_VERSION_OVERRIDE", "MESA_GLSL_VERSION_OVERRIDE",
        "MESA_DRICONF_EXECUTABLE_OVERRIDE", "MESA_SHADER_CACHE_DISABLE",
        "MESA_SHADER_CACHE_MAX_SIZE", "MESA_SHADER_CACHE_DIR", "MESA_SHADER_CACHE_SHOW_STATS",
        "MESA_DISK_CACHE_SINGLE_FILE", "MESA_DISK_CACHE_MULTI_FILE",
        "MESA_DISK_CACHE_READ_ONLY_FOZ_DBS", "MESA_DISK_CACHE_DATABASE_NUM_PARTS",
        "MESA_DISK_CACHE_DATABASE_EVICTION_SCORE_2X_PERIOD",
        "MESA_DISK_CACHE_READ_ONLY_FOZ_DBS_DYNAMIC_LIST", "MESA_DISK_CACHE_COMBINE_RW_WITH_RO_FOZ",
        "MESA_GLSL", "MESA_NO_MINMAX_CACHE", "MESA_SHADER_CAPTURE_PATH", "MESA_SHADER_DUMP_PATH",
        "MESA_SHADER_READ_PATH", "MESA_VK_VERSION_OVERRIDE", "MESA_VK_WSI_PRESENT_MODE",
        "MESA_VK_WSI_HEADLESS_SWAPCHAIN", "MESA_VK_ABORT_ON_DEVICE_LOSS",
        "MESA_VK_ENABLE_SUBMIT_THREAD", "MESA_VK_DEVICE_SELECT_DEBUG", "MESA_VK_TRACE",
        "MESA_VK_TRACE_PER_SUBMIT", "MESA_VK_TRACE_FRAME", "MESA_VK_TRACE_TRIGGER",
        "MESA_LOADER_DRIVER_OVERRIDE", "MESA_RGB_VISUAL", "MESA_BACK_BUFFER", "MESA_XSYNC",
        "MESA_GLX_FORCE_ALPHA", "MESA_GLX_DEPTH_BITS", "MESA_GLX_ALPHA_BITS",
        "MESA_VK_DEVICE_SELECT", "MESA_VK_DEVICE_SELECT_FORCE_DEFAULT_DEVICE", "MESA_NO_DITHER",
        "MESA_GLTHREAD", "MESA_SPIRV_LOG_LEVEL")),
    "GALLIUM_": ("Gallium", (
        "GALLIUM_HUD", "GALLIUM_HUD_PERIOD", "GALLIUM_HUD_VISIBLE", "GALLIUM_HUD_OPACITY",
        "GALLIUM_HUD_TOGGLE_SIGNAL", "GALLIUM_HUD_SCALE", "GALLIUM_HUD_ROTATION",
        "GALLIUM_HUD_DUMP_DIR", "GALLIUM_DRIVER", "GALLIUM_LOG_FILE", "GALLIUM_PIPE_SEARCH_DIR",
        "GALLIUM_PRINT_OPTIONS", "GALLIUM_TRACE", "GALLIUM_TRACE_TC", "GALLIUM_TRACE_TRIGGER",
        "GALLIUM_DUMP_CPU", "GALLIUM_OVERRIDE_CPU_CAPS", "GALLIUM_THREAD", "GALLIUM_DDEBUG",
        "GALLIUM_NOOP", "GALLIUM_TESTS")),
    "LP_": ("llvmpipe", ("LP_NO_RAST", "LP_DEBUG", "LP_PERF", "LP_NUM_THREADS",
                         "LP_NATIVE_VECTOR_WIDTH", "LP_CL")),
    "SOFTPIPE_": ("softpipe", ("SOFTPIPE_DEBUG", "SOFTPIPE_DUMP_FS", "SOFTPIPE_NO_RAST",
                               "SOFTPIPE_USE_LLVM")),
    "ZINK_": ("zink", ("ZINK_DEBUG", "ZINK_DESCRIPTORS", "ZINK_CACHE")),
    "AMD_": ("radeonsi", ("AMD_DEBUG", "AMD_TEST")),
    "R600_": ("r600", ("R600_DEBUG", "R600_DEBUG_COMPUTE", "R600_DUMP_SHADERS", "R600_HYPERZ",
                       "R600_NIR_DEBUG")),
    "RADEON_": ("r300", ("RADEON_DEBUG",)),
    "INTEL_": ("iris and ANV", (
        "INTEL_BLACKHOLE_DEFAULT", "INTEL_DEBUG", "INTEL_DECODE", "INTEL_EXTENDED_METRICS",
        "INTEL_FORCE_PROBE", "INTEL_MEASURE", "INTEL_MODIFIER_OVERRIDE", "INTEL_NO_HW",
        "INTEL_PRECISE_TRIG", "INTEL_SHADER_OPTIMIZER_PATH", "INTEL_SHADER_ASM_READ_PATH",
        "INTEL_SHADER_BIN_DUMP_PATH", "INTEL_SIMD_DEBUG")),
    "RADV_": ("RADV", (
        "RADV_DEBUG", "RADV_FORCE_FAMILY", "RADV_FORCE_VRS", "RADV_FORCE_VRS_CONFIG_FILE",
        "RADV_PERFTEST", "RADV_TEX_ANISO", "RADV_THREAD_TRACE_BUFFER_SIZE",
        "RADV_THREAD_TRACE_CACHE_COUNTERS", "RADV_THREAD_TRACE_INSTRUCTION_TIMING",
        "RADV_THREAD_TRACE_QUEUE_EVENTS", "RADV_TRAP_HANDLER", "RADV_TRAP_HANDLER_EXCP",
        "RADV_RRA_TRACE_VALIDATE", "RADV_RRA_TRACE_HISTORY_SIZE",
        "RADV_RRA_TRACE_RESOLUTION_SCALE", "RADV_PROFILE_PSTATE")),
    "ANV_": ("ANV", (
        "ANV_ENABLE_PIPELINE_CACHE", "ANV_DISABLE_SECONDARY_CMD_BUFFER_CALLS",
        "ANV_ALWAYS_BINDLESS", "ANV_QUEUE_THREAD_DISABLE", "ANV_USERSPACE_RELOCS",
        "ANV_PRIMITIVE_REPLICATION_MAX_VIEWS", "ANV_NO_GPL", "ANV_SPARSE",
        "ANV_SPARSE_USE_TRTT")),
    "PAN_": ("panfrost", ("PAN_MESA_DEBUG", "PAN_I_WANT_A_BROKEN_VULKAN_DRIVER")),
    "V3D_": ("v3d", ("V3D_DEBUG",)),
    "VC4_": ("vc4", ("VC4_DEBUG",)),
    "ETNA_": ("etnaviv", ("ETNA_MESA_DEBUG",)),
    "NIR_": ("NIR", ("NIR_DEBUG", "NIR_SKIP")),
    "VK_": ("the Vulkan loader", (
        "VK_ICD_FILENAMES", "VK_DRIVER_FILES", "VK_ADD_DRIVER_FILES", "VK_LOADER_DEBUG",
        "VK_INSTANCE_LAYERS", "VK_LAYER_PATH", "VK_ADD_LAYER_PATH", "VK_LOADER_LAYERS_ENABLE",
        "VK_LOADER_LAYERS_DISABLE", "VK_LOADER_DRIVERS_SELECT", "VK_LOADER_DRIVERS_DISABLE")),
    "DRI_": ("Mesa's DRI", ("DRI_PRIME", "DRI_PRIME_DEBUG", "DRI_NO_MSAA")),
    "__GL_": ("NVIDIA's GL driver", (
        "__GL_SYNC_TO_VBLANK", "__GL_SYNC_DISPLAY_DEVICE", "__GL_FSAA_MODE",
        "__GL_LOG_MAX_ANISO", "__GL_ALLOW_FXAA_USAGE", "__GL_SHADER_DISK_CACHE",
        "__GL_SHADER_DISK_CACHE_PATH", "__GL_SHADER_DISK_CACHE_SIZE",
        "__GL_SHADER_DISK_CACHE_SKIP_CLEANUP", "__GL_THREADED_OPTIMIZATIONS", "__GL_YIELD",
        "__GL_MaxFramesAllowed", "__GL_GSYNC_ALLOWED", "__GL_VRR_ALLOWED",
        "__GL_SELINUX_BOOLEANS", "__GL_ALLOW_UNOFFICIAL_PROTOCOL", "__GL_SHARPEN_ENABLE",
        "__GL_SHARPEN_VALUE", "__GL_SHARPEN_IGNORE_FILM_GRAIN", "__GL_IGNORE_GLSL_EXT_REQS",
        "__GL_WRITE_TEXT_SECTION", "__GL_SINGLE_THREADED")),
    "__GLX_": ("the GL vendor-neutral dispatch", ("__GLX_VENDOR_LIBRARY_NAME",
                                                   "__GLX_FORCE_VENDOR_LIBRARY_0")),
    "__NV_": ("NVIDIA's PRIME offload", ("__NV_PRIME_RENDER_OFFLOAD",
                                          "__NV_PRIME_RENDER_OFFLOAD_PROVIDER")),
}
KNOWN = frozenset(name for _, names in FAMILIES.values() for name in names)
CLOSE = 2       # edits, a swap of two letters counted as one, that a typo may make,
PER_EDIT = 6    # and at most one for each this many letters of the name


# The drivers a variable can name, with the words their GL vendor or
# renderer strings carry when they draw; the families that belong to one
# driver; and the variables whose value names the driver that draws.
DRAWS = {
    "llvmpipe": ("llvmpipe",), "softpipe": ("softpipe",), "swrast": ("llvmpipe", "softpipe"),
    "kms_swrast": ("llvmpipe", "softpipe"), "zink": ("zink",), "panfrost": ("panfrost",),
    "v3d": ("v3d",), "vc4": ("vc4",), "etnaviv": ("vivante", "etnaviv"), "iris": ("intel",),
    "crocus": ("intel",), "radeonsi": ("amd", "radeon"), "r600": ("amd", "radeon"),
    "nouveau": ("nouveau",), "d3d12": ("d3d12",), "virgl": ("virgl",), "nvidia": ("nvidia",),
}
FAMILY_DRIVER = {"LP_": "llvmpipe", "SOFTPIPE_": "softpipe", "ZINK_": "zink", "AMD_": "radeonsi",
                 "R600_": "r600", "INTEL_": "iris", "PAN_": "panfrost", "V3D_": "v3d",
                 "VC4_": "vc4", "ETNA_": "etnaviv", "__GL_": "nvidia", "__NV_": "nvidia"}
NAMING = ("GALLIUM_DRIVER", "MESA_LOADER_DRIVER_OVERRIDE", "__GLX_VENDOR_LIBRARY_NAME")
# Set for every run by fillrate itself, and by habit for every driver.
HABITS = ("vblank_mode", "__GL_SYNC_TO_VBLANK")


def names_driver(name, value) -> Optional[str]:
    """The driver a variable set to a value is for, where fillrate can tell
    from the GL strings whether it drew: the driver its value names, or
    the one its family belongs to. None for any other."""
    if name in HABITS:
        return None
    if name in NAMING:
        return value.strip().lower() if value.strip().lower() in DRAWS else None
    prefix = next((p for p in sorted(FAMILY_DRIVER, key=len, reverse=True)
                   if name.startswith(p)), None)
    return FAMILY_DRIVER[prefix] if prefix and name in KNOWN else None


def drew(driver, gl) -> bool:
    """Whether the GL vendor and renderer strings are those of the driver."""
    text = " ".join(filter(None, ((gl or {}).get("vendor"), (gl or {}).get("renderer")))).lower()
    return any(word in text for word in DRAWS[driver])


def typo(name) -> bool:
    """Whether a name is only similar to a variable fillrate knows: a typo,
    which no driver reads."""
    return unknown(name) and nearest(name) is not None


def family(name) -> Optional[str]:
    """The family a name's prefix claims (its drivers' words), or None."""
    prefix = next((p for p in sorted(FAMILIES, key=len, reverse=True) if name.startswith(p)),
                  None)
    return FAMILIES[prefix][0] if prefix else None


def unknown(name) -> bool:
    """Whether a name claims a known family and is none of its variables."""
    return family(name) is not None and name not in KNOWN


def nearest(name) -> Optional[str]:
    """The known variable a name is a typo of, or None: the closest within
    CLOSE edits (fewer for a short name), letters compared without their
    case."""
    found = min(KNOWN, key=lambda known: (distance(name.upper(), known.upper()), known))
    edits = distance(name.upper(), found.upper())
    return found if edits <= min(CLOSE, len(name) // PER_EDIT) else None


def distance(a, b):
    """The edits (insertions, deletions, substitutions and swaps of two
    neighbours) that make a into b."""
    previous, current = None, list(range(len(b) + 1))
    for i, x in enumerate(a, 1):
        before, previous, current = previous, current, [i] + [0] * len(b)
        for j, y in enumerate(b, 1):
            current[j] = min(previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (x != y))
            if before is not None and i > 1 and j > 1 and x == b[j - 2] and a[i - 2] == y:
                current[j] = min(current[j], before[j - 2] + 1)
    return current[len(b)]
