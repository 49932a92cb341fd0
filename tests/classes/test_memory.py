"""Memory exhaustion: in a child process whose address space is capped.

Each test runs a script under `python -c` that imports the module, then lowers
RLIMIT_AS to what the process already maps plus a little headroom, so that the
next large table cannot be allocated. The allocation failure must reach Python
as MemoryError, leave the process and the segmenter usable, and release what
was allocated before it.
"""

import json
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from segmenters import CLASSES, KINDS, kind_id, segment

import zub_srm

pytestmark = pytest.mark.plain_allocator

MiB = 1 << 20
MAX_PIXELS = zub_srm.MAX_PIXELS

PRELUDE = textwrap.dedent(
    """
    import json, resource, sys
    import numpy as np
    import zub_srm

    MiB = 1 << 20
    HARD = resource.getrlimit(resource.RLIMIT_AS)[1]

    def mapped():
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[0]) * resource.getpagesize()

    def cap(headroom):
        resource.setrlimit(resource.RLIMIT_AS, (mapped() + headroom, HARD))

    def uncap():
        resource.setrlimit(resource.RLIMIT_AS, (HARD, HARD))

    def attempt(call):  # None, or the type and message of what the call raised
        try:
            call()
        except Exception as error:
            return [type(error).__name__, str(error)]
        return None

    def report(**values):
        print(json.dumps(values), flush=True)
    """
)


def run_child(script, **params):
    source = PRELUDE + textwrap.dedent(script)
    argv = [sys.executable, "-c", source, json.dumps(params)]
    run = subprocess.run(argv, capture_output=True, text=True, timeout=180)
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout.splitlines()[-1]), run.stderr


def small_image(kind):
    ndim, dtype = kind
    shape = (4, 6) if ndim == 2 else (2, 3, 4)
    return (np.arange(24).reshape(shape) * 37 % 90).astype(dtype)


@pytest.mark.parametrize("kind", KINDS, ids=kind_id)
def test_tables_that_do_not_fit_raise_memory_error(kind):
    # 8 Mi pixels: 64 MiB of means and 32 MiB of links, both far above
    # malloc's mmap threshold, so a table that was allocated and released
    # again is returned to the system at once.
    ndim, dtype = kind
    shape = (2048, 4096) if ndim == 2 else (8, 1024, 1024)
    small = small_image(kind)
    outcome, _ = run_child(
        """
        params = json.loads(sys.argv[1])
        cls = getattr(zub_srm, params["cls"])
        image = np.zeros(params["shape"], params["dtype"])  # mapped, never touched
        before = mapped()
        cap(80 * MiB)  # room for the means, not for the links as well
        error = attempt(lambda: cls(image, 32))
        released = mapped() - before
        small = cls(np.array(params["small"], params["dtype"]), 32)
        small.segment()
        report(error=error, released=released, small=small.get_result().tolist())
        """,
        cls=CLASSES[kind].__name__,
        shape=shape,
        dtype=np.dtype(dtype).name,
        small=small.tolist(),
    )
    assert outcome["error"][0] == "MemoryError"
    assert outcome["released"] < 4 * MiB
    assert outcome["small"] == segment(small).tolist()


@pytest.mark.parametrize("kind", KINDS, ids=kind_id)
def test_segment_that_runs_out_of_memory_leaves_one_region_per_pixel(kind):
    # A checkerboard of 10 and 11 merges into one flat region of mean 10.5;
    # until segment() succeeds, the result is the image itself.
    ndim, dtype = kind
    shape = (1024, 2048) if ndim == 2 else (8, 512, 512)
    outcome, _ = run_child(
        """
        params = json.loads(sys.argv[1])
        cls = getattr(zub_srm, params["cls"])
        image = (np.indices(params["shape"]).sum(axis=0) % 2 + 10).astype(params["dtype"])
        segmenter = cls(image, 32)
        cap(8 * MiB)  # the visiting order needs 8 or 12 bytes per pixel
        error = attempt(segmenter.segment)
        uncap()
        unchanged = bool(np.array_equal(segmenter.get_result(), image))
        segmenter.segment()
        merged = np.unique(segmenter.get_result()).tolist()
        report(error=error, unchanged=unchanged, merged=merged)
        """,
        cls=CLASSES[kind].__name__,
        shape=shape,
        dtype=np.dtype(dtype).name,
    )
    assert outcome["error"][0] == "MemoryError"
    assert outcome["unchanged"] and outcome["merged"] == [10]


@pytest.mark.parametrize("kind", KINDS, ids=kind_id)
def test_segment_function_out_of_memory_raises_and_recovers(kind):
    ndim, dtype = kind
    shape = (1024, 2048) if ndim == 2 else (8, 512, 512)
    outcome, _ = run_child(
        """
        params = json.loads(sys.argv[1])
        image = (np.indices(params["shape"]).sum(axis=0) % 2 + 10).astype(params["dtype"])
        cap(8 * MiB)
        error = attempt(lambda: zub_srm.segment(image, 32))
        uncap()
        report(error=error, regions=int(zub_srm.segment(image, 32).max()))
        """,
        shape=shape,
        dtype=np.dtype(dtype).name,
    )
    assert outcome["error"][0] == "MemoryError" and outcome["regions"] == 1


@pytest.mark.parametrize(
    "cls, fitting, too_large",
    [
        ("SRM2D_u8", (1, MAX_PIXELS), (1, MAX_PIXELS + 1)),
        ("SRM3D_u8", (5, 17, MAX_PIXELS // 85), (2, 1, (MAX_PIXELS + 1) // 2)),
    ],
)
def test_size_limit_is_exact(cls, fitting, too_large):
    # The largest accepted image gets as far as allocating its tables (and
    # fails there, for the cap); one pixel more is refused before any.
    assert np.prod(fitting) == MAX_PIXELS and np.prod(too_large) == MAX_PIXELS + 1
    outcome, stderr = run_child(
        """
        params = json.loads(sys.argv[1])
        cls = getattr(zub_srm, params["cls"])
        cap(2048 * MiB)  # each image maps 1365 MiB; its tables would take 16 GiB
        errors = []
        for shape in params["shapes"]:
            image = np.zeros(shape, np.uint8)
            errors.append(attempt(lambda: cls(image, 32)))
            del image
        report(errors=errors)
        """,
        cls=cls,
        shapes=[fitting, too_large],
    )
    fitting_error, too_large_error = outcome["errors"]
    assert fitting_error[0] == "MemoryError"
    assert too_large_error == ["RuntimeError", "Error: Image too large"]
    assert stderr == "Image too large: 1431655766 pixels, at most 1431655765\n"


def available_memory():
    with open("/proc/meminfo") as meminfo:
        fields = dict(line.split(":", 1) for line in meminfo)
    return int(fields["MemAvailable"].split()[0]) * 1024


@pytest.mark.skipif(available_memory() < 16 * 1024 * MiB, reason="needs 16 GiB of free memory")
def test_an_image_above_the_old_limit_segments():
    # 360 M pixels, more than the 357,913,941 for which 6 n fitted 32 bits:
    # four bands of flat grey, each one region.
    outcome, _ = run_child(
        """
        image = np.repeat(np.array([0, 60, 120, 180], np.uint8), 5000)[:, None].repeat(18000, axis=1)
        labels = zub_srm.segment(image, 32)
        bands = [int(labels[row, column]) for row in (0, 4999, 5000, 19999) for column in (0, 17999)]
        report(pixels=image.size, regions=int(labels.max()), bands=bands)
        """
    )
    assert outcome == {"pixels": 360_000_000, "regions": 4, "bands": [1, 1, 1, 1, 2, 2, 4, 4]}
