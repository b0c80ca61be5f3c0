"""What the benchmarks share: the CPU's name and seeded test data."""

import platform

import numpy as np


def cpu_model():
    """The CPU's model name, as /proc/cpuinfo gives it."""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def write_vectors(path, n, d, seed):
    """n seeded standard-normal float32 vectors of width d, written in 64 MiB pieces."""
    rng = np.random.default_rng(seed)
    with open(path, "wb") as f:
        step = max(1, (64 << 20) // (4 * d))
        for start in range(0, n, step):
            rng.standard_normal((min(step, n - start), d), dtype=np.float32).tofile(f)
