"""What fillrate-probe printed: one block of "key: value" lines for each
program's window."""
from typing import NamedTuple


class ProbeError(Exception):
    pass


class Window(NamedTuple):
    title: str
    counted: tuple       # the size the score counts
    framebuffer: tuple   # the size drawn
    depth_bits: int
    vendor: str
    renderer: str
    version: str
    refresh_hz: int      # 0 when the display does not say
    swap_control: tuple  # the GLX extensions that set the swap interval
    swap_interval_set: bool  # by the program itself
    swap_ms: float       # an empty frame's swap, the median
    swap_times: tuple    # every timed swap of an empty frame, in ms
    x_server: str        # vendor and release
    xwayland: bool
    renderer_ids: object = None  # vendor_id, device_id, video_memory_mb, accelerated
    mapped: tuple = ()   # lines of the process's /proc/self/maps
    device_files: tuple = ()  # (path, PCI slot or None) of each GPU device it had open
    gpu_limits: tuple = ()    # (path, words) of each DRM file whose driver states its units


def _size(text):
    width, _, height = text.partition("x")
    return int(width), int(height)


def _device_file(text):
    path, _, slot = text.rpartition(" ")
    return (path, None if slot == "-" else slot) if path else (text, None)


def _renderer_ids(text):
    if text is None:
        return None
    vendor, device, memory, accelerated = text.split()
    return {"vendor_id": vendor, "device_id": device, "video_memory_mb": int(memory),
            "accelerated": accelerated == "yes"}


def parse_probe(output):
    """Returns {program: Window}; raises ProbeError on anything else."""
    blocks = {}
    current = None
    for line in output.splitlines():
        if not line.strip():
            continue
        key, sep, value = line.partition(": ")
        if not sep:
            key, value = line.rstrip(":"), ""
            if key == line:
                raise ProbeError("unexpected line from the probe: %r" % line)
        if key == "window":
            current = blocks.setdefault(value, {"mapped": [], "device file": [],
                                                "gpu limits": []})
        elif current is None:
            raise ProbeError("the probe printed %r before naming a window" % line)
        elif key in ("mapped", "device file", "gpu limits"):
            current[key].append(value)
        else:
            current[key] = value
    if not blocks:
        raise ProbeError("the probe printed no window")
    try:
        return {program: Window(
            title=b["title"],
            counted=_size(b["counted size"]),
            framebuffer=_size(b["framebuffer size"]),
            depth_bits=int(b["depth bits"]),
            vendor=b["vendor"],
            renderer=b["renderer"],
            version=b["version"],
            refresh_hz=int(b["refresh rate"]),
            swap_control=tuple(b["swap control"].split()),
            swap_interval_set=b["swap interval set"] == "yes",
            swap_ms=float(b["swap ms"]),
            swap_times=tuple(float(t) for t in b.get("swap times ms", b["swap ms"]).split()),
            x_server=b["x server"],
            xwayland=b["xwayland"] == "yes",
            renderer_ids=_renderer_ids(b.get("renderer ids")),
            mapped=tuple(b["mapped"]),
            device_files=tuple(_device_file(v) for v in b["device file"]),
            gpu_limits=tuple(tuple(v.split(" ", 1)) for v in b["gpu limits"] if " " in v),
        ) for program, b in blocks.items()}
    except (KeyError, ValueError) as error:
        raise ProbeError("the probe's output is incomplete (%s)" % error) from None
