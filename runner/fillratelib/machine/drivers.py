"""Exactly what drew: the driver libraries a process loaded, each with a
content (its build), and the machine's render nodes with their PCI ids and
kernel drivers. Plain logic over files."""
import glob
import os
import re
import struct
from typing import Optional

# The libraries that make up a GL driver stack: the GLX vendor library,
# Mesa's DRI and gallium drivers, Vulkan drivers (under zink), NVIDIA's.
DRIVER_LIBRARY = re.compile(r"(^|/)(libGLX_[^/]*\.so[^/]*|[^/]+_dri\.so[^/]*|libgallium[^/]*\.so"
                            r"[^/]*|libvulkan_[^/]*\.so[^/]*|libnvidia-gl[^/]*\.so[^/]*)$")
NT_GNU_BUILD_ID = 3


def mapped_files(maps_lines):
    """The driver libraries among lines of /proc/PID/maps, in the order they
    first appear."""
    found = []
    for line in maps_lines:
        fields = line.split(None, 5)
        if len(fields) < 6:
            continue
        path = fields[5].strip()
        if path.endswith(" (deleted)"):
            path = path[:-len(" (deleted)")]
        if DRIVER_LIBRARY.search(path) and path not in found:
            found.append(path)
    return found


def build_id(path):
    """The ELF build-id of a 64- or 32-bit little-endian file, as hex, from
    its PT_NOTE segments; None when it has none."""
    try:
        with open(path, "rb") as f:
            head = f.read(64)
            if head[:4] != b"\x7fELF" or head[5] != 1:
                return None
            wide = head[4] == 2
            if wide:
                phoff, = struct.unpack_from("<Q", head, 32)
                phentsize, phnum = struct.unpack_from("<HH", head, 54)
            else:
                phoff, = struct.unpack_from("<I", head, 28)
                phentsize, phnum = struct.unpack_from("<HH", head, 42)
            for i in range(min(phnum, 256)):
                f.seek(phoff + i * phentsize)
                entry = f.read(phentsize)
                kind, = struct.unpack_from("<I", entry, 0)
                if kind != 4:  # PT_NOTE
                    continue
                if wide:
                    offset, = struct.unpack_from("<Q", entry, 8)
                    size, = struct.unpack_from("<Q", entry, 32)
                else:
                    offset, size = struct.unpack_from("<I", entry, 4)[0], \
                        struct.unpack_from("<I", entry, 16)[0]
                f.seek(offset)
                found = _note_build_id(f.read(min(size, 1 << 16)))
                if found:
                    return found
    except (OSError, struct.error, IndexError):
        return None
    return None


def _note_build_id(notes):
    at = 0
    while at + 12 <= len(notes):
        namesz, descsz, kind = struct.unpack_from("<III", notes, at)
        name_at = at + 12
        desc_at = name_at + (namesz + 3) // 4 * 4
        if kind == NT_GNU_BUILD_ID and notes[name_at:name_at + namesz] == b"GNU\x00":
            return notes[desc_at:desc_at + descsz].hex()
        at = desc_at + (descsz + 3) // 4 * 4
    return None


def identify(path):
    """A driver file with what tells its build: the build-id, else its size and
    modification time."""
    entry = {"path": path, "build_id": build_id(path)}
    if entry["build_id"] is None:
        try:
            info = os.stat(path)
            entry.update(size=info.st_size, mtime=int(info.st_mtime))
        except OSError:
            pass
    return entry


def build_key(entry):
    """What makes two driver files the same build, wherever they lie."""
    if entry.get("build_id"):
        return ("build-id", entry["build_id"])
    return ("file", os.path.basename(entry["path"]), entry.get("size"), entry.get("mtime"))


def render_node_details(nodes, root="/"):
    """Each render node with its PCI vendor and device ids and its kernel
    driver, from /sys/class/drm/renderD*/device."""
    details = []
    for node in nodes:
        device = os.path.join(root, "sys/class/drm", os.path.basename(node), "device")
        entry = {"node": node}
        for key in ("vendor", "device"):
            try:
                with open(os.path.join(device, key)) as f:
                    entry[key] = f.read().strip()
            except OSError:
                pass
        try:
            entry["driver"] = os.path.basename(os.readlink(os.path.join(device, "driver")))
        except OSError:
            pass
        details.append(entry)
    return details


def render_nodes(dev_dri="/dev/dri"):
    """The GPU render nodes the machine has."""
    return sorted(glob.glob(os.path.join(dev_dri, "renderD*")))


NOT_GPUS = ("vgem", "vkms")   # render nodes of DRM devices that draw nothing
NOT_YOURS = ("not yours to open: add yourself to the render group (sudo adduser $USER render) "
             "and log in again")


def node_problem(node, root="/", access=os.access):
    """Why a render node is no GPU this user can draw on, or None."""
    name = os.path.basename(node)
    device = os.path.join(root, "sys/class/drm", name, "device")
    try:
        driver = os.path.basename(os.readlink(os.path.join(device, "driver")))
    except OSError:
        driver = None
    if driver in NOT_GPUS:
        return "a %s device, which draws nothing" % driver
    if driver == "virtio_gpu":
        minor = name[len("renderD"):]
        features = glob.glob(os.path.join(root, "sys/kernel/debug/dri", minor,
                                          "virtio-gpu-features"))
        text = ""
        for path in features:
            try:
                with open(path) as f:
                    text = f.read()
            except OSError:
                pass
        if not re.search(r"virgl\s*\+|virgl.*yes", text):
            return "a virtio-gpu without 3D (virgl), which draws on the CPU"
    if not access(node, os.R_OK | os.W_OK):
        return NOT_YOURS
    return None


def is_gpu(problem):
    """Whether a render node with this problem (node_problem's) is still a
    GPU, one the user may not open."""
    return problem is None or problem == NOT_YOURS


def usable_nodes(nodes, root="/"):
    """The render nodes this user can draw on, and {node: why not} of the
    others."""
    problems = {n: node_problem(n, root) for n in nodes}
    return [n for n in nodes if not problems[n]], {n: p for n, p in problems.items() if p}


def same_driver(a, b):
    """Whether two configurations drew with the same driver: the same GL
    strings and driver files of the same builds."""
    return a.gl == b.gl and sorted(map(build_key, a.driver_files)) == \
        sorted(map(build_key, b.driver_files))


# What a renderer string names --------------------------------------------

SOFTWARE_RENDERERS = ("llvmpipe", "softpipe", "swrast", "software rasterizer", "lavapipe",
                      "basic render driver")
# Renderers of a virtual machine's GPU: the host's drawing through a
# hypervisor, or its own software.
VIRTUAL_RENDERERS = {"virgl": "virgl, the host's GPU through virtio", "svga3d": "SVGA3D, VMware's",
                     "vmware svga": "SVGA3D, VMware's", "venus": "venus, the host's GPU through "
                     "virtio", "parallels": "Parallels'"}


def software_rasteriser(renderer) -> Optional[str]:
    """The software rasteriser that the renderer string names, if any:
    llvmpipe, softpipe, swrast, and zink over lavapipe (which names the
    llvmpipe device inside)."""
    text = renderer.lower()
    for name in SOFTWARE_RENDERERS:
        if name in text:
            kind = {"software rasterizer": "swrast",
                    "basic render driver": "the D3D12 Basic Render Driver"}.get(name, name)
            return "zink over lavapipe" if text.startswith("zink") else kind
    return None


def virtual_gpu(renderer) -> Optional[str]:
    """The virtual GPU that the renderer string names, if any."""
    text = renderer.lower()
    return next((words for name, words in VIRTUAL_RENDERERS.items() if name in text), None)
