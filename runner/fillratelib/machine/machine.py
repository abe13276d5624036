"""The machine fillrate measures on, read once: where its files are read
(`root`, standing for its /), its tools (nvidia-smi, the NVML library, the
clocks' holder), its render nodes and what keeps the user from each, its
GPUs, and how long fillrate looks at it (the quiet time before a run, the
samples while one draws, the probe's limit). A session, its probes and its
readers of state take it whole. The tests give a fake one through
fillrate's one hidden option, --debug-machine JSON (from_debug)."""
import json
import os

from . import drivers, gpu
from ..base.warning import Kind

QUIET_SECONDS = 1.0     # looked at before each run, for other processes' load
PROBE_SECONDS = 60.0    # an answering display gives the probe its windows in seconds
NVIDIA_SMI = "usr/bin/nvidia-smi"   # where NVIDIA's packages put it, below the root


class DebugError(ValueError):
    """A --debug-machine that does not describe a machine."""


class Machine:
    # The settings --debug-machine may give, and the types they take.
    SETTINGS = {"root": str, "nvidia_path": str, "dev_dri": str, "nvml": str, "holder": str,
                "compositor_args": list, "quiet_seconds": (int, float),
                "sample_seconds": (int, float), "probe_seconds": (int, float), "rights": str}

    def __init__(self, root="/", nvidia_path=None, dev_dri="/dev/dri", nvml=None, holder=None,
                 compositor_args=(), quiet_seconds=QUIET_SECONDS,
                 sample_seconds=gpu.SAMPLE_SECONDS, probe_seconds=PROBE_SECONDS, rights=None):
        """`nvidia_path`: the folder of its nvidia-smi (its /usr/bin);
        `nvml`: the NVML library to read NVIDIA's GPUs with, by default the
        system's on the real machine only (a fake root has none); `holder`:
        the clocks' holder, None for the installed one; `rights`: "root" or
        "user" to pin with, None for this process's own."""
        self.root, self.dev_dri = root, dev_dri
        self.nvidia_smi = os.path.join(nvidia_path or os.path.join(root, os.path.dirname(
            NVIDIA_SMI)), "nvidia-smi")
        self.nvml = nvml or (gpu.NVML if os.path.realpath(root) == "/" else None)
        self.holder, self.compositor_args = holder, tuple(compositor_args)
        self.quiet_seconds, self.sample_seconds = quiet_seconds, sample_seconds
        self.probe_seconds, self.rights = probe_seconds, rights
        self._nvidia = None
        self._nodes = self._usable = None
        self._gpus = None
        self._told = set()
        self.drawing = set()   # the cards that draw in some configuration: the only ones read

    @classmethod
    def from_debug(cls, text):
        """The machine a --debug-machine JSON object describes."""
        try:
            settings = json.loads(text)
        except ValueError as error:
            raise DebugError("--debug-machine takes a JSON object: %s" % error) from None
        if not isinstance(settings, dict):
            raise DebugError("--debug-machine takes a JSON object")
        for key, value in settings.items():
            if key not in cls.SETTINGS or not isinstance(value, cls.SETTINGS[key]) or \
                    isinstance(value, bool):
                raise DebugError("--debug-machine: %r is not a setting of a machine" % key)
        return cls(**settings)

    def is_root(self):
        """Whether fillrate pins with root's rights."""
        return os.geteuid() == 0 if self.rights is None else self.rights == "root"

    @property
    def nodes(self):
        if self._nodes is None:
            self._nodes = drivers.render_nodes(self.dev_dri)
        return self._nodes

    def _usable_nodes(self):
        if self._usable is None:
            self._usable = drivers.usable_nodes(self.nodes, self.root)
        return self._usable

    @property
    def usable(self):
        """The render nodes this user can draw on."""
        return self._usable_nodes()[0]

    @property
    def problems(self):
        """{node: why this user cannot draw on it} of the others."""
        return self._usable_nodes()[1]

    @property
    def nvidia(self):
        """Its NVIDIA reader, made when first asked: NVML where the machine
        has an NVIDIA GPU and the library loads, else nvidia-smi."""
        if self._nvidia is None:
            self._nvidia = gpu.nvidia_reader(self.nvidia_smi, self.nvml if any(
                g.get("driver") == "nvidia" for g in self.gpus) else None)
        return self._nvidia

    def news(self):
        """Warnings of its readers' troubles, each the first time it is
        asked after they began."""
        found = []
        trouble = self._nvidia and self._nvidia.trouble
        if trouble and trouble not in self._told:
            self._told.add(trouble)
            found.append(Kind.GPU_READER.warning(
                "%s: NVIDIA GPUs are not read for the rest of this session" % trouble))
        return found

    @property
    def gpus(self):
        """Each GPU, by what names it (read once, waking none): what a
        session's probes find the drawing GPU among."""
        if self._gpus is None:
            self._gpus = gpu.gpus(self.root)
        return self._gpus

    def gpu_states(self):
        """The state now of each GPU that draws (drawing), a sleeping one
        left asleep."""
        drawn = [g for g in self.gpus if g["card"] in self.drawing]
        nvidia = self.nvidia if any(g["driver"] == "nvidia" for g in drawn) else None
        return gpu.gpu_states(self.root, nvidia, self.drawing, self.gpus)

    def sampler(self, drawing):
        """The drawing GPU (one of gpus) sampled while a run draws."""
        return gpu.Sampler(drawing, self.root, self.nvidia if drawing.get("driver") == "nvidia"
                           else None, self.sample_seconds)

    def nvidia_slot(self, minor):
        """The PCI slot of /dev/nvidiaMINOR."""
        return gpu.nvidia_slot(self.root, minor)

    def render_node_details(self):
        return drivers.render_node_details(self.nodes, self.root)
