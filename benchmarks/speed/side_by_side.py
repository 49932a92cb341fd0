"""Times zub_srm on one content as several pixel types, its peers and its floors side by side.

Run as a script, it takes a job as JSON (shape, pixel types, rounds, what to time beside zub_srm),
prints the per-round times as JSON on its last line, and exits. Every call runs once untimed, then
each round times every call once, in an order that reverses from round to round, so that the ratios
of a round share the state of the machine. One thread each: zub_srm's default, OpenCV set to one.

The calls, each keyed "<method> <dtype>":
- "zub_srm": ``zub_srm.segment(image, 32)``; "zub_srm threads=T" the same with ``threads=T``;
- "opencv": `peers.opencv_watershed` (2-D only; wider pixels go in as an 8-bit copy, timed with it);
- "copy": the image copied into a new int32 array, the least a segmenter returning labels does;
- "ndimage.label": ``scipy.ndimage.label`` of the pixels at or above the middle level (4- or
  6-connected), the connected-components step of many pipelines; its mask is made untimed.
"""

import json
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "shared"))  # the helpers the studies share

import numpy as np
from cases import NATURAL_Q, at_precision, content_levels
from measure import RESULT_MARKER

ZUB_SRM = "zub_srm"
OPENCV = "opencv"
COPY = "copy"
NDIMAGE_LABEL = "ndimage.label"


def key(method, dtype):
    return f"{method} {dtype}"


def threads_method(count):
    return f"{ZUB_SRM} threads={count}"


def job_calls(job):
    """{key: call} of the job, zub_srm's first, and {key: the regions zub_srm's labels hold}."""
    import zub_srm

    shape = tuple(job["shape"])
    levels = content_levels(shape)
    images = {dtype: at_precision(levels, np.dtype(dtype).type) for dtype in job["dtypes"]}
    middle = levels >= 127.5  # the mask of ndimage.label: the pixels at or above the middle level
    del levels
    calls = {}
    for dtype, image in images.items():
        calls[key(ZUB_SRM, dtype)] = lambda image=image: zub_srm.segment(image, NATURAL_Q)
        for count in job.get("threads", {}).get(dtype, ()):
            calls[key(threads_method(count), dtype)] = lambda image=image, count=count: zub_srm.segment(
                image, NATURAL_Q, threads=count
            )
    if job.get("opencv"):
        import cv2
        from peers import opencv_watershed

        cv2.setNumThreads(1)
        for dtype, image in images.items():
            calls[key(OPENCV, dtype)] = lambda image=image: opencv_watershed(image)
    if job.get("floors"):
        from scipy import ndimage

        for dtype, image in images.items():
            calls[key(COPY, dtype)] = lambda image=image: image.astype(np.int32)
        calls[key(NDIMAGE_LABEL, "bool")] = lambda: ndimage.label(middle)
    return calls


def measure(job):
    """{"times": {key: [seconds per round]}, "regions": {zub_srm key: regions}}."""
    calls = job_calls(job)
    regions = {}
    for name, call in calls.items():
        result = call()  # untimed: libraries' first-call set-up, zub_srm's table cache
        if name.startswith(ZUB_SRM + " "):
            regions[name] = int(result.max())
    times = {name: [] for name in calls}
    names = list(calls)
    for round_ in range(job["rounds"]):
        for name in names if round_ % 2 == 0 else reversed(names):
            start = time.perf_counter()
            calls[name]()
            times[name].append(time.perf_counter() - start)
    return {"times": times, "regions": regions}


if __name__ == "__main__":
    print(RESULT_MARKER + json.dumps(measure(json.loads(sys.argv[1]))))
