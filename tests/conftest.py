import numpy as np
import pytest


@pytest.fixture
def write_bin(tmp_path):
    """Writes float32 values (little-endian, no header) to tmp_path/name and returns the path."""

    def write(values, name="data.bin"):
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        np.asarray(values, dtype="<f4").tofile(path)
        return path

    return write
