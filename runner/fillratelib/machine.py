"""The machine fillrate measures on: where its files are read (`root`,
standing for its /), its NVIDIA reader, its render nodes and what keeps
the user from each, and its GPUs, read once. A session, its probes and
its readers of state take it whole; tests give a fake one."""
import os

from . import drivers, gpu
from .warning import Kind


class Machine:
    def __init__(self, root="/", nvidia_path=None, dev_dri="/dev/dri", nvml=None):
        """`nvml`: the NVML library to read NVIDIA's GPUs with; by default
        the system's, on the real machine only (a fake root has none)."""
        self.root, self.dev_dri = root, dev_dri
        self.nvidia = gpu.nvidia_reader(nvidia_path, nvml or (
            gpu.NVML if os.path.realpath(root) == "/" else None))
        self.nodes = drivers.render_nodes(dev_dri)
        self.usable, self.problems = drivers.usable_nodes(self.nodes, root)
        self._gpus = None
        self._told = set()
        self.drawing = set()   # the cards that draw in some configuration: the only ones read

    def news(self):
        """Warnings of its readers' troubles, each the first time it is
        asked after they began."""
        found = []
        trouble = self.nvidia.trouble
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
        return gpu.gpu_states(self.root, self.nvidia, self.drawing, self.gpus)

    def sampler(self, drawing, interval=gpu.SAMPLE_SECONDS):
        """The drawing GPU (one of gpus) sampled while a run draws."""
        return gpu.Sampler(drawing, self.root, self.nvidia, interval)

    def nvidia_slot(self, minor):
        """The PCI slot of /dev/nvidiaMINOR."""
        return gpu.nvidia_slot(self.root, minor)

    def render_node_details(self):
        return drivers.render_node_details(self.nodes, self.root)
