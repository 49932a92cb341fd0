"""segment(threads=...): the pair ordering shared between threads, with results identical to one thread's."""

import threading

import numpy as np
import pytest

import zub_srm

RNG = np.random.default_rng(20)
CAMERA_LIKE = np.clip(
    np.add.outer(np.linspace(0, 200, 90), np.linspace(0, 55, 70)) + RNG.normal(0, 6, (90, 70)), 0, 255
).astype(np.uint8)
MASK = RNG.random(CAMERA_LIKE.shape) > 0.3


def full_range_uint32(shape):
    # Values over both halves of 32 bits: the radix ordering needs both of its passes.
    return RNG.integers(0, 2**32, size=shape, dtype=np.uint64).astype(np.uint32)


CASES = {
    "uint8": (CAMERA_LIKE, {}),
    "uint16": (CAMERA_LIKE.astype(np.uint16) * 257, {}),
    "uint32 one half": (CAMERA_LIKE.astype(np.uint32) * 257, {"levels": 65536}),
    "uint32 both halves": (full_range_uint32((60, 50)), {}),
    "volume uint8": (RNG.integers(0, 256, (9, 13, 11)).astype(np.uint8), {"channel_axis": None}),
    "volume uint32": (full_range_uint32((7, 12, 10)), {"channel_axis": None}),
    "colour": (RNG.integers(0, 256, (40, 30, 3)).astype(np.uint8), {"channel_axis": -1}),
    "colour uint32 channels first": (full_range_uint32((2, 30, 20)), {"channel_axis": 0}),
    "mask": (CAMERA_LIKE, {"mask": MASK}),
    "mask uint32": (full_range_uint32((90, 70)), {"mask": MASK}),
    "float": (CAMERA_LIKE / 255.0, {}),
    "min_size": (CAMERA_LIKE, {"min_size": 30}),
    # Enough pixels for the regions' reset to be shared too.
    "large uint8": (np.tile(CAMERA_LIKE, (5, 6)), {}),
    "large colour uint16": (RNG.integers(0, 65536, (400, 360, 2)).astype(np.uint16), {"channel_axis": -1}),
    # Fewer rows than threads: blocks of one row, and threads left without any.
    "two rows": (RNG.integers(0, 256, (2, 9)).astype(np.uint8), {}),
    "one row uint32": (full_range_uint32((1, 40)), {}),
    "one column": (RNG.integers(0, 256, (17, 1)).astype(np.uint16), {"levels": 256}),
    "one slice of one row": (RNG.integers(0, 256, (1, 1, 12)).astype(np.uint8), {"channel_axis": None}),
    "one pixel": (np.array([[7]], np.uint8), {}),
    "empty": (np.zeros((0, 5), np.uint8), {}),
}


@pytest.mark.parametrize("case", CASES, ids=str)
def test_every_thread_count_gives_the_one_thread_result(case):
    image, options = CASES[case]
    expected_labels, expected_means = zub_srm.segment(image, 32, return_means=True, **options)
    for threads in (2, 3, 4, 0, 64):
        labels, means = zub_srm.segment(image, 32, return_means=True, threads=threads, **options)
        np.testing.assert_array_equal(labels, expected_labels, err_msg=f"threads={threads}")
        np.testing.assert_array_equal(means, expected_means, err_msg=f"threads={threads}")


@pytest.mark.parametrize(
    "threads, error",
    [(-1, ValueError), (1.5, ValueError), ("2", ValueError), (True, ValueError), (None, ValueError)],
)
def test_threads_must_be_a_count(threads, error):
    with pytest.raises(error, match=r"threads must be an integer of at least 0 \(0: every core\), not "):
        zub_srm.segment(CAMERA_LIKE, 32, threads=threads)


def test_thread_counts_beyond_the_blocks_are_taken():
    np.testing.assert_array_equal(zub_srm.segment(CAMERA_LIKE, threads=10**30), zub_srm.segment(CAMERA_LIKE))


def test_calls_sharing_their_ordering_run_side_by_side():
    # Each of several Python threads asks for threads of its own; none sees another's tables.
    images = [full_range_uint32((120, 90)) for _ in range(6)] + [CAMERA_LIKE + np.uint8(seed) for seed in range(6)]
    expected = [zub_srm.segment(image, 32) for image in images]
    results = [None] * len(images)

    def run(index):
        for _ in range(3):
            results[index] = zub_srm.segment(images[index], 32, threads=3)

    workers = [threading.Thread(target=run, args=(index,)) for index in range(len(images))]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    for got, wanted in zip(results, expected):
        np.testing.assert_array_equal(got, wanted)
