"""Fake machines with GPUs, in the kernel's and nvidia-smi's exact formats,
for the state readers, the drawing-GPU logic and whole sessions to read
through --debug-machine. Where each format comes from:

- amdgpu: drivers/gpu/drm/amd/pm/amdgpu_pm.c (power_dpm_force_performance_level,
  pp_dpm_sclk and pp_dpm_mclk: "N: <clock>Mhz" a level a line, " *" after
  the current one, and "S: <clock>Mhz" for the deep-sleep level that
  smu_cmn.c's smu_cmn_print_dpm_clk_levels prints first), and hwmon's
  temp1_input in millidegrees.
- i915: drivers/gpu/drm/i915/gt/intel_gt_sysfs_pm.c (gt_act_freq_mhz, 0 in
  RC6; gt_RP0_freq_mhz; gt_max_freq_mhz; gt/gtN/throttle_reason_status and
  throttle_reason_pl1, _thermal ...: "0" or "1").
- xe: drivers/gpu/drm/xe/xe_gt_freq.c (tileN/gtN/freq0/act_freq, rp0_freq,
  max_freq) and xe_gt_throttle.c (freq0/throttle/status, reason_*).
- PCI: /sys/class/drm/cardN/device, a link to the device's folder named by
  its slot, holding vendor and device ("0x1002") and its driver link.
- nvidia-smi --query-gpu=pci.bus_id,clocks.sm,clocks.mem,pstate,
  temperature.gpu,clocks_throttle_reasons.active --format=csv,noheader,nounits:
  "00000000:01:00.0, 1935, 9501, P2, 61, 0x0000000000000000", with "[N/A]"
  and "[Not Supported]" where a GPU has no such value; the NVIDIA driver's
  /proc/driver/nvidia/gpus/<slot>/information ("Device Minor: 0")."""
import os


def files(root, tree):
    """Writes {relative path: text} below root; a value of ("->", target)
    makes a symbolic link."""
    for path, content in tree.items():
        where = root / path
        where.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(content, tuple):
            if where.is_symlink():
                where.unlink()
            where.symlink_to(content[1])
        else:
            where.write_text(content)
    return root


def card(number, slot, driver, vendor, device, device_files=None, card_files=None, render=True):
    """A DRM card: cardN, its PCI device at `slot`, and their files; a
    GPU's render node (renderD128 + N) unless `render` is false, for a
    device that only displays."""
    folder = "sys/devices/pci0000:00/%s" % slot
    tree = {"sys/class/drm/card%d/device" % number: ("->", "../../../devices/pci0000:00/%s" % slot),
            folder + "/driver": ("->", "../../../bus/pci/drivers/%s" % driver),
            folder + "/vendor": vendor + "\n", folder + "/device": device + "\n"}
    if render:
        tree[folder + "/drm/renderD%d/dev" % (128 + number)] = "226:%d\n" % (128 + number)
    tree.update({"%s/%s" % (folder, k): v for k, v in (device_files or {}).items()})
    tree.update({"sys/class/drm/card%d/%s" % (number, k): v for k, v in (card_files or {}).items()})
    return tree


def platform_card(number, name, driver, render=True):
    """A DRM card of a device on no PCI bus (a system-on-chip's), by its
    platform device's name; its render node unless `render` is false."""
    folder = "sys/devices/platform/%s" % name
    tree = {"sys/class/drm/card%d/device" % number: ("->", "../../../devices/platform/%s" % name),
            folder + "/driver": ("->", "../../../bus/platform/drivers/%s" % driver)}
    if render:
        tree[folder + "/drm/renderD%d/dev" % (128 + number)] = "226:%d\n" % (128 + number)
    return tree


def sclk(levels, current, deep_sleep=None):
    """An amdgpu pp_dpm_sclk file."""
    lines = (["S: %dMhz%s" % (deep_sleep, " *" if current == "S" else "")]
             if deep_sleep else [])
    lines += ["%d: %dMhz%s" % (i, mhz, " *" if i == current else "")
              for i, mhz in enumerate(levels)]
    return "\n".join(lines) + "\n"


AMD_LEVELS = [500, 1800, 2575]
AMDGPU = {"power_dpm_force_performance_level": "auto\n",
          "pp_dpm_sclk": sclk(AMD_LEVELS, 0), "pp_dpm_mclk": "0: 96Mhz *\n1: 1000Mhz\n",
          "hwmon/hwmon3/temp1_input": "41000\n"}
I915 = {"gt_act_freq_mhz": "0\n", "gt_cur_freq_mhz": "300\n", "gt_RP0_freq_mhz": "1300\n",
        "gt_max_freq_mhz": "1300\n", "gt/gt0/throttle_reason_status": "0\n",
        "gt/gt0/throttle_reason_pl1": "0\n", "gt/gt0/throttle_reason_thermal": "0\n"}

# A laptop: Intel's integrated GPU and an AMD discrete one.
LAPTOP = dict(card(0, "0000:00:02.0", "i915", "0x8086", "0x9a49", card_files=I915),
              **card(1, "0000:03:00.0", "amdgpu", "0x1002", "0x73ff", AMDGPU))
# Two AMD cards: one without hwmon, one asleep at its deep-sleep level.
TWO_AMDGPU = dict(card(0, "0000:03:00.0", "amdgpu", "0x1002", "0x73bf",
                       {k: v for k, v in AMDGPU.items() if not k.startswith("hwmon")}),
                  **card(1, "0000:0b:00.0", "amdgpu", "0x1002", "0x73bf",
                         dict(AMDGPU, pp_dpm_sclk=sclk(AMD_LEVELS, "S", deep_sleep=8))))
I915_THROTTLED = card(0, "0000:00:02.0", "i915", "0x8086", "0x9a49", card_files=dict(
    I915, gt_act_freq_mhz="650\n", gt_max_freq_mhz="1100\n",
    **{"gt/gt0/throttle_reason_status": "1\n", "gt/gt0/throttle_reason_thermal": "1\n"}))
XE_IDLE = card(0, "0000:03:00.0", "xe", "0x8086", "0x56a0", {
    "tile0/gt0/freq0/act_freq": "0\n", "tile0/gt0/freq0/rp0_freq": "2400\n",
    "tile0/gt0/freq0/max_freq": "2000\n", "tile0/gt0/freq0/throttle/status": "0\n",
    "tile0/gt0/freq0/throttle/reason_pl1": "0\n",
    "tile0/gt0/freq0/throttle/reason_thermal": "0\n"})
# Two NVIDIA GPUs, with their DRM cards (nvidia-drm) and the driver's
# account of their device minors.
TWO_NVIDIA = dict(card(0, "0000:01:00.0", "nvidia", "0x10de", "0x2206"),
                  **card(1, "0000:02:00.0", "nvidia", "0x10de", "0x1eb8"),
                  **{"proc/driver/nvidia/gpus/0000:01:00.0/information":
                     "Model: \t\t NVIDIA GeForce RTX 3080\nDevice Minor: \t 0\n"
                     "Bus Location: \t 0000:01:00.0\n",
                     "proc/driver/nvidia/gpus/0000:02:00.0/information":
                     "Model: \t\t Tesla T4\nDevice Minor: \t 1\nBus Location: \t 0000:02:00.0\n"})
# Devices that only display: every DRM device has its card node, and only a
# driver with DRIVER_RENDER registers a render node (drm_drv.c,
# drm_dev_register). A Raspberry Pi 4: v3d draws (v3d_drv.c: DRIVER_RENDER),
# vc4 displays (vc4_drv.c: no DRIVER_RENDER on the Pi 4's, whose 3D is
# v3d's). An RK3588: panfrost draws, rockchip-drm displays
# (rockchip_drm_drv.c: DRIVER_MODESET | DRIVER_GEM | DRIVER_ATOMIC). And
# simpledrm's firmware framebuffer that lingers beside a GPU's driver
# (tiny/simpledrm.c: DRIVER_ATOMIC | DRIVER_GEM | DRIVER_MODESET).
RASPBERRY_PI_4 = dict(platform_card(0, "fec00000.v3d", "v3d"),
                      **platform_card(1, "gpu", "vc4-drm", render=False))
RK3588 = dict(platform_card(0, "display-subsystem", "rockchip-drm", render=False),
              **platform_card(1, "fb000000.gpu", "panfrost"))
SIMPLEDRM = dict(platform_card(0, "simple-framebuffer.0", "simple-framebuffer", render=False),
                 **card(1, "0000:03:00.0", "amdgpu", "0x1002", "0x73bf", AMDGPU))
NVIDIA_SMI = ("00000000:01:00.0, 1935, 9501, P2, 61, 0x0000000000000000\n"
              "00000000:02:00.0, [N/A], [N/A], [Not Supported], [N/A], [Not Supported]\n")


def nvidia_smi(folder, output=NVIDIA_SMI):
    """A stand-in nvidia-smi printing `output` (its file may change), once
    or, with a loop option, again and again, and logging its arguments."""
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "nvidia-smi.out").write_text(output)
    script = folder / "nvidia-smi"
    script.write_text("#!/bin/sh\n"
                      'echo "$@" >>"$0.args"\n'
                      'case "$*" in *--loop-ms=*) while :; do cat "$0.out"; sleep 0.05; done ;; esac\n'
                      'cat "$0.out"\n')
    script.chmod(0o755)
    return str(folder)


def set_clock(root, card_number, level):
    """As a GPU under load: amdgpu's current sclk level."""
    path = root / ("sys/devices/pci0000:00/%s/pp_dpm_sclk" % slot_of(root, card_number))
    path.write_text(sclk(AMD_LEVELS, level))


def slot_of(root, card_number):
    return os.path.basename(os.path.realpath(root / ("sys/class/drm/card%d/device"
                                                      % card_number)))


def nvml(folder, figures):
    """The stand-in NVML (tests/fixtures/nvml_stand_in.c) built into
    `folder`, answering with `figures` (a line of its file's format): the
    library's path, and the environment that points it at its figures.
    None where no C compiler is at hand."""
    import shutil
    import subprocess

    compiler = shutil.which("cc") or shutil.which("gcc")
    if not compiler:
        return None, None
    folder.mkdir(parents=True, exist_ok=True)
    library = folder / "libnvidia-ml.so.1"
    source = os.path.join(os.path.dirname(__file__), "..", "fixtures", "nvml_stand_in.c")
    subprocess.run([compiler, "-shared", "-fPIC", "-o", str(library), source], check=True)
    (folder / "figures").write_text(figures + "\n")
    return str(library), {"NVML_STAND_IN": str(folder / "figures")}
