"""How close a score comes to its GPU's own bound: the theoretical pixel
rate (render back-ends x pixels each writes a clock x the clock) and texel
rate (compute units x texture units each x the clock), from what the GPU's
kernel driver states of it (the probe's "gpu limits" line), at its highest
engine clock and at the median clock the samples saw under load.

A factor per clock is used only for a generation whose vendor documents
it, with the source beside it; elsewhere the bound is unknown, never
guessed. Rates are in the programs' units: G = 2^30 a second."""
import statistics

from ..base.warning import Kind

G = 2 ** 30

# amdgpu's families (include/uapi/drm/amdgpu_drm.h, AMDGPU_FAMILY_*): SI 110
# to RV 142 are Graphics Core Next; NV 143 and after, RDNA.
FIRST_RDNA_FAMILY = 143
AMDGPU_IDS_FLAGS_FUSION = 0x1   # DEV_INFO's ids_flags: an APU, CPU and GPU on one chip

# Graphics Core Next. AMD, "AMD Graphics Cores Next (GCN) Architecture",
# white paper, June 2012: each render back-end writes 4 colour pixels a
# clock, and each compute unit has 4 texture filter units. (So the Radeon
# HD 7970's 8 back-ends and 32 CUs at 925 MHz give AMD's own 29.6 GPixels/s
# and 118.4 GTexels/s, 10^9 a second.)
GCN = {"generation": "GCN", "pixels_per_backend": 4, "texture_units_per_cu": 4,
       "source": "AMD, AMD Graphics Cores Next (GCN) Architecture, white paper (2012)"}
# RDNA. AMD, "Introducing RDNA Architecture", white paper (2019): each
# compute unit of a dual compute unit keeps 4 texture filter units, as
# RDNA 2 and 3 do (AMD's product pages: RX 6900 XT 80 CUs and 320 texture
# units, RX 7900 XTX 96 and 384). What a render back-end writes a clock
# differs between RDNA's generations and is not documented against the
# count the kernel gives: the pixel bound is unknown.
RDNA = {"generation": "RDNA", "pixels_per_backend": None, "texture_units_per_cu": 4,
        "source": "AMD, Introducing RDNA Architecture, white paper (2019)",
        "pixels_unknown": "how many pixels an RDNA render back-end writes a clock is not "
                          "documented for the back-ends the kernel counts"}


def parse(words):
    """A "gpu limits" line's words after its path, as a dict of numbers
    with its driver; None for none."""
    parts = (words or "").split()
    if not parts or parts[0] not in ("amdgpu", "radeon"):
        return None
    found = {"driver": parts[0]}
    for part in parts[1:]:
        key, _, value = part.partition("=")
        try:
            found[key] = int(value, 0)
        except ValueError:
            continue
    return found


def limits_of(window, gpu):
    """The drawing GPU's limits among those the probe read: those of the
    file whose device (its PCI slot, or its platform name) is the GPU's,
    and no other's, never a guess (radv keeps every AMD node it
    enumerates open, whichever GPU draws)."""
    if not window or not window.gpu_limits or not gpu:
        return None
    names = dict(window.device_files)
    own = gpu.get("slot") or gpu.get("device")
    chosen = [words for path, words in window.gpu_limits if own and names.get(path) == own]
    return parse(chosen[0]) if chosen else None


def of(limits, gpu=None):
    """The bound's record, as the results file keeps it: its inputs, the
    factors and their source, each rate per clock, or why it is unknown.
    None where no GPU drew (the CPU has no such bound)."""
    if not gpu or not gpu.get("card"):
        return None
    record = {"card": gpu.get("card"), "driver": gpu.get("driver")}
    if limits is None:
        record["unknown"] = "the kernel driver (%s) states no render back-ends or compute units" \
            % (gpu.get("driver") or "unknown")
        return record
    record["inputs"] = {k: v for k, v in limits.items() if k != "driver"}
    if limits["driver"] == "amdgpu":
        mask = limits.get("enabled_rb_mask") or 0
        backends = bin(mask).count("1") or limits.get("rb_pipes")
        units = limits.get("cu_active")
        khz = limits.get("max_engine_clock_khz")
        factors = RDNA if (limits.get("family") or 0) >= FIRST_RDNA_FAMILY else GCN
    else:
        # radeon (radeon_kms.c): NUM_BACKENDS counts the disabled back-ends
        # too; SI_BACKEND_ENABLED_MASK, which SI and CIK alone answer, the
        # enabled ones; ACTIVE_CU_COUNT is SIMDs on the older TeraScale.
        mask = limits.get("enabled_rb_mask")
        backends = bin(mask).count("1") if mask else None
        units, khz = limits.get("active_cu"), limits.get("max_sclk_khz")
        factors = GCN if mask is not None else None
    if factors is None:
        record["unknown"] = "radeon's TeraScale GPUs (before SI) have no documented rate per " \
            "unit here"
        return record
    if limits.get("ids_flags", 0) & AMDGPU_IDS_FLAGS_FUSION:
        record["apu"] = True   # its hwmon's power is the whole chip's
    record.update(generation=factors["generation"], source=factors["source"],
                  render_backends=backends or None, compute_units=units or None,
                  max_clock_mhz=khz / 1000.0 if khz else None)
    record["pixels_per_clock"] = backends * factors["pixels_per_backend"] \
        if backends and factors["pixels_per_backend"] else None
    record["texels_per_clock"] = units * factors["texture_units_per_cu"] if units else None
    whys = {}
    if record["pixels_per_clock"] is None:
        whys["pixel_rate"] = factors.get("pixels_unknown") or "no render back-ends stated"
    if record["texels_per_clock"] is None:
        whys["texel_rate"] = "no compute units stated"
    if not khz:
        whys = {p: "no highest engine clock stated" for p in ("pixel_rate", "texel_rate")}
    if whys:
        record["unknown_for"] = whys
    return record


def per_clock(record, program):
    if not record or record.get("unknown") or not record.get("max_clock_mhz"):
        return None
    return record.get("pixels_per_clock" if program == "pixel_rate" else "texels_per_clock")


def rate(record, program, mhz=None):
    """The bound in the program's unit (G a second) at `mhz`, by default
    the highest clock; None where it is unknown."""
    units = per_clock(record, program)
    mhz = mhz or (record or {}).get("max_clock_mhz")
    return units * mhz * 1e6 / G if units and mhz else None


def why_unknown(record, program):
    return (record or {}).get("unknown") or ((record or {}).get("unknown_for") or {}).get(
        program) or "not known"


def median_clock(runs):
    """The median of the runs' median clocks under load, or None."""
    found = [((r.state_during or {}).get("clock_mhz") or {}).get("median") for r in runs]
    found = [m for m in found if isinstance(m, (int, float)) and m > 0]
    return statistics.median(found) if found else None


def fractions(record, program, median, runs):
    """(of the bound at the highest clock, at the median clock under load,
    that clock) of a median score; None for each that is unknown."""
    top = rate(record, program)
    clock = median_clock(runs)
    loaded = rate(record, program, clock) if clock else None
    return (median / top if top else None, median / loaded if loaded else None, clock)


def words(record, program, median, runs, unit):
    """The bound's line of a configuration's summary: None where no GPU
    drew."""
    if record is None:
        return None
    top, loaded, clock = fractions(record, program, median, runs)
    if top is None:
        return "bound unknown (%s)" % why_unknown(record, program)
    kind = "ROPs" if program == "pixel_rate" else "texture units"
    text = "%.1f%% of %s's theoretical %.4g %s (%d %s x %g MHz, its highest clock)" % (
        100 * top, record["card"], rate(record, program), unit, per_clock(record, program), kind,
        record["max_clock_mhz"])
    if loaded is not None:
        text += "; %.1f%% at %g MHz, its median under load" % (100 * loaded, clock)
    return text


def above_warning(record, program, median, label, unit):
    top = rate(record, program)
    if top is None or median <= top:
        return None
    return Kind.ABOVE_BOUND.warning(
        "%s: %.4g %s is above %s's theoretical %.4g %s: its clock ran above the highest its "
        "kernel driver states (an overdrive), the counted size is wrong, or the figures are "
        "another GPU's" % (
            label, median, unit, record["card"], top, unit), program)


def side_lines(sides, program):
    """compare's and report's line for each side (verdicts.Side) whose GPU
    drew: its median against that GPU's bound."""
    found = []
    for side in sides:
        scores = side.scores(program.name)
        if not scores:
            continue
        text = words(side.configuration.bound, program.name, statistics.median(scores),
                     [r for r in side.counted(program.name) if r.ok], program.unit)
        if text:
            found.append("%s: %s" % (side.label, text))
    return found
