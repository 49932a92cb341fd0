"""An image that changes while it is segmented: the call ends, within bounds.

Another thread writing the array while zub_srm.segment runs without the
interpreter lock, or another process rewriting a shared memory map under one
of the classes, changes the pixels between the steps that read them. The
result then means nothing, but the call must stay inside its tables and end,
and later calls must work. Each case runs in a child process, so that a
crash or a hang shows as a failed test, not a lost run.
"""

import subprocess
import sys
import textwrap

import numpy as np
import pytest
from conftest import UNDER_ADDRESS_SANITIZER
from segmenters import segment as class_result

import zub_srm

# Calls per case: enough for the writer to land between the reads.
CALLS = 25 if UNDER_ADDRESS_SANITIZER else 150


def run_child(source, timeout=600):
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(source)], capture_output=True, text=True, timeout=timeout
    )
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


@pytest.mark.parametrize(
    "dtype, shape, keywords",
    [
        *((dtype, shape, "") for dtype in ("uint8", "uint16", "uint32") for shape in ((300, 300), (12, 40, 40))),
        ("uint8", (200, 150, 3), "channel_axis=-1"),
        ("uint32", (8, 30, 40, 2), "channel_axis=-1"),
        ("uint16", (200, 150), "mask=mask"),
        ("uint32", (6, 3, 40, 40), "channel_axis=1, mask=mask"),
    ],
    ids=[
        *(
            f"grey-{len(shape)}D-{dtype}"
            for dtype in ("uint8", "uint16", "uint32")
            for shape in ((300, 300), (12, 40, 40))
        ),
        "colour-u8",
        "channels-3D-u32",
        "mask-u16",
        "channels-first-mask-u32",
    ],
)
def test_a_thread_writing_the_image_meanwhile(dtype, shape, keywords):
    # Colour and masks go through the segmenter of channels; with the channels last the pixels are
    # read in place, as grey ones are.
    channel_axis = -1 if "channel_axis=-1" in keywords else 1 if "channel_axis=1" in keywords else None
    spatial = shape if channel_axis is None else tuple(int(n) for n in np.delete(shape, channel_axis))
    out = run_child(
        f"""
        import threading
        import warnings
        import numpy as np
        import zub_srm
        warnings.simplefilter("ignore")  # the values the writer leaves may look like a narrow range
        image = np.zeros({shape}, np.{dtype})
        mask = np.indices({spatial}).sum(axis=0) % 5 != 0
        checks = (np.indices(image.shape).sum(axis=0) % 2 * np.iinfo(image.dtype).max).astype(image.dtype)
        stop = threading.Event()
        def write():
            while not stop.is_set():
                image[...] = 0
                image[...] = checks
        writer = threading.Thread(target=write)
        writer.start()
        try:
            for call in range({CALLS}):
                labels = zub_srm.segment(image, 32, min_size=1 + call % 3, {keywords})
                assert labels.shape == {spatial}
                assert labels.min() >= {0 if "mask" in keywords else 1} and labels.max() <= labels.size
        finally:
            stop.set()
            writer.join()
        steady = (np.arange(image.size, dtype=np.uint64).reshape(image.shape) % 7 * 30).astype(image.dtype)
        print(np.array_equal(zub_srm.segment(steady, 32, {keywords}), zub_srm.segment(steady.copy(), 32, {keywords})))
        """
    )
    assert out.split() == ["True"]


@pytest.mark.parametrize("cls", ["SRM2D_u8", "SRM3D_u16", "SRM2D_u32"])
def test_another_process_rewriting_a_shared_memory_map(tmp_path, cls):
    path = tmp_path / "shared.raw"
    ndim, dtype = (
        (2 if cls.startswith("SRM2D") else 3),
        {"u8": "uint8", "u16": "uint16", "u32": "uint32"}[cls.split("_")[1]],
    )
    shape = (400, 400) if ndim == 2 else (10, 50, 50)
    np.zeros(shape, dtype).tofile(path)
    writer = subprocess.Popen(
        [
            sys.executable,
            "-c",
            textwrap.dedent(
                f"""
                import numpy as np
                image = np.memmap({str(path)!r}, np.{dtype}, mode="r+", shape={shape})
                checks = (np.indices(image.shape).sum(axis=0) % 2 * np.iinfo(image.dtype).max).astype(image.dtype)
                while True:
                    image[...] = 0
                    image[...] = checks
                """
            ),
        ]
    )
    try:
        out = run_child(
            f"""
            import numpy as np
            import zub_srm
            image = np.memmap({str(path)!r}, np.{dtype}, mode="r", shape={shape})
            segmenter = zub_srm.{cls}(image, 32)
            for _ in range({CALLS}):
                segmenter.segment()
                result = segmenter.get_result()
                assert result.shape == image.shape
            print("ended")
            """
        )
    finally:
        writer.kill()
        writer.wait()
    assert out.split() == ["ended"]
    # Once the pixels hold still, the same segmenter gives the plain result.
    image = np.memmap(path, dtype, mode="r", shape=shape)
    segmenter = getattr(zub_srm, cls)(image, 32)
    segmenter.segment()
    np.testing.assert_array_equal(segmenter.get_result(), class_result(np.array(image), 32))
