"""The machine measured: its render nodes and driver files, its GPUs' and
CPU's state, NVML, clocks held still, and each GPU's theoretical rate."""
