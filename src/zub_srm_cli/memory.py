"""How much memory segmenting a file takes, and how many files fit in memory at once."""

from __future__ import annotations

import math
import os
from collections.abc import Sequence

import numpy as np

from zub_srm_cli.vocabulary import Checked
from zub_srm_common.memory_model import segmenter_bytes_per_pixel

# A worker process's interpreter with numpy, tifffile and Pillow loaded.
WORKER_BYTES = 100 << 20


def peak_bytes(checked: Checked) -> int:
    """The estimated peak of a worker that segments a checked file: the decoded file, the
    result, and the segmenter's working memory for one image (the channels and time points
    segmented each on their own are segmented in turn)."""
    header, layout = checked.header, checked.layout
    decoded = math.prod(header.shape) * np.dtype(header.dtype).itemsize
    result = layout.pixels * layout.channels * layout.dtype.itemsize
    per_pixel = segmenter_bytes_per_pixel(len(layout.image_shape), layout.dtype, layout.channels)
    return WORKER_BYTES + decoded + result + layout.image_pixels * per_pixel


def available_bytes() -> int | None:
    """The memory available to new processes without swapping, as the kernel estimates it."""
    try:
        with open("/proc/meminfo") as meminfo:
            for line in meminfo:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    try:
        return os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (OSError, ValueError):
        return None


def worker_count(peaks: Sequence[int], cpus: int, available: int | None) -> int:
    """The most workers, at most one per CPU and one per file, such that the estimated peaks
    of the largest files, one on each worker at the same time, fit in `available` bytes."""
    count = max(1, min(cpus, len(peaks)))
    if available is None:
        return count
    total, fitting = 0, 0
    for peak in sorted(peaks, reverse=True)[:count]:
        total += peak
        if total > available:
            break
        fitting += 1
    return max(1, fitting)


def usable_cpus() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1
