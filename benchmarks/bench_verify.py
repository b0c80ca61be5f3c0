"""Collection.verify() against a plain sequential read of the same segment
files, in one run: both read every byte through the same buffer size, and
verify() also sums it (CRC-32) and checks the catalogue's parts. Prints the
median of several runs of each and their ratio.

By default both runs read what the page cache holds after the collection
was written: the ratio is the cost of the checks over the read, not the
disk's speed. With --cold, the segment files (only they) are dropped from the
page cache (POSIX_FADV_DONTNEED) before every run of either, so both read
from the disk.

    python benchmarks/bench_verify.py --gb 1.5
    python benchmarks/bench_verify.py --gb 1.5 --cold
"""

from __future__ import annotations

import argparse
import os
import statistics
import tempfile
import time

import numpy as np

from quillmar import Collection


def plain_read(path: str, files: list, buffer: bytearray) -> int:
    done = 0
    view = memoryview(buffer)
    for name in files:
        fd = os.open(os.path.join(path, name), os.O_RDONLY)
        try:
            offset = 0
            while True:
                n = os.preadv(fd, [view], offset)
                if n == 0:
                    break
                offset += n
            done += offset
        finally:
            os.close(fd)
    return done


def drop_from_cache(path: str, files: list) -> None:
    for name in files:
        fd = os.open(os.path.join(path, name), os.O_RDONLY)
        try:
            os.fdatasync(fd)
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--gb", type=float, default=1.5, help="size of the vectors (default 1.5 GB)")
    parser.add_argument("--dims", type=int, default=384)
    parser.add_argument("--adds", type=int, default=8, help="add calls (segments before merging)")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--cold", action="store_true", help="read from the disk, not the page cache")
    args = parser.parse_args()
    rows = int(args.gb * 1e9 / (4 * args.dims))
    rng = np.random.default_rng(0)
    with tempfile.TemporaryDirectory(dir=os.environ.get("TMPDIR")) as folder:
        path = os.path.join(folder, "c")
        with Collection.create(path, args.dims) as c:
            per_add = rows // args.adds
            for _ in range(args.adds):
                blocks = (
                    rng.standard_normal((min(65536, per_add - s), args.dims), np.float32)
                    for s in range(0, per_add, 65536)
                )
                c.add_blocks(blocks, per_add)
        files = sorted(f for f in os.listdir(path) if f.startswith("seg-"))
        size = sum(os.path.getsize(os.path.join(path, f)) for f in files)
        buffer = bytearray(8 << 20)
        with Collection(path) as c:
            c.verify()  # warm-up
            plain_read(path, files, buffer)
            verify_s, read_s = [], []
            for _ in range(args.runs):
                if args.cold:
                    drop_from_cache(path, files)
                start = time.perf_counter()
                report = c.verify()
                verify_s.append(time.perf_counter() - start)
                if args.cold:
                    drop_from_cache(path, files)
                start = time.perf_counter()
                plain_read(path, files, buffer)
                read_s.append(time.perf_counter() - start)
        assert report["damaged"] == [] and report["bytes"] == size
        v, r = statistics.median(verify_s), statistics.median(read_s)
        where = "from the disk" if args.cold else "from the page cache"
        print(f"{size / 1e9:.2f} GB in {len(files)} segments, {args.runs} runs {where}, medians")
        print(f"sequential read: {r:.3f} s  {size / r / 1e9:.2f} GB/s")
        print(f"verify():        {v:.3f} s  {size / v / 1e9:.2f} GB/s")
        print(f"verify / read speed: {r / v:.2f}")


if __name__ == "__main__":
    main()
