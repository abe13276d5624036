"""NVIDIA's NVML (libnvidia-ml.so.1), loaded in a process of its own so that
a library that hangs or crashes takes only this process down, never
fillrate: gpu.Nvml starts it as `python3 -I nvml_child.py LIBRARY`.

It says "ready" once NVML has started ("failed" where it will not), then
answers each line it reads, a GPU's PCI bus id, with one line of JSON: the
figures NVML gives of that GPU, each read by its own call and one that
fails left out ({"clock_mhz", "memory_clock_mhz", "temperature_c",
"power_mw", "pstate", "events"}: the active clock event reasons' mask), or
null where NVML has no such GPU. Standard library only: it runs apart from
fillrate's modules."""
import ctypes
import json
import sys

SUCCESS, CLOCK_SM, CLOCK_MEM, TEMPERATURE_GPU = 0, 1, 2, 0


def start(library):
    try:
        lib = ctypes.CDLL(library)
        return lib if lib.nvmlInit_v2() == SUCCESS else None
    except (OSError, AttributeError):
        return None


def read(lib, name, handle, *args, kind=ctypes.c_uint):
    value = kind()
    call = getattr(lib, name, None)
    if call is None or call(handle, *args, ctypes.byref(value)) != SUCCESS:
        return None
    return value.value


def figures(lib, slot):
    handle = ctypes.c_void_p()
    if lib.nvmlDeviceGetHandleByPciBusId_v2(slot.encode(), ctypes.byref(handle)) != SUCCESS:
        return None
    found = {"clock_mhz": read(lib, "nvmlDeviceGetClockInfo", handle, CLOCK_SM),
             "memory_clock_mhz": read(lib, "nvmlDeviceGetClockInfo", handle, CLOCK_MEM),
             "temperature_c": read(lib, "nvmlDeviceGetTemperature", handle, TEMPERATURE_GPU),
             "power_mw": read(lib, "nvmlDeviceGetPowerUsage", handle),
             "pstate": read(lib, "nvmlDeviceGetPerformanceState", handle, kind=ctypes.c_int)}
    for name in ("nvmlDeviceGetCurrentClocksEventReasons",
                 "nvmlDeviceGetCurrentClocksThrottleReasons"):
        found["events"] = read(lib, name, handle, kind=ctypes.c_ulonglong)
        if found["events"] is not None:
            break
    return {k: v for k, v in found.items() if v is not None}


def serve(library):
    lib = start(library)
    print("ready" if lib else "failed", flush=True)
    if lib is None:
        return
    for line in sys.stdin:
        print(json.dumps(figures(lib, line.strip())), flush=True)


if __name__ == "__main__":
    serve(sys.argv[1])
