"""Lifetimes, references, memory use over many calls, and calls from threads."""

import gc
import os
import sys
import threading
import weakref

import numpy as np
import pytest
from segmenters import CLASSES, KINDS, kind_id

SIDES = {2: 12, 3: 6}  # 144 or 216 pixels


def image_for(kind, seed=0, sides=SIDES):
    ndim, dtype = kind
    rng = np.random.default_rng(seed)
    return rng.integers(0, 90, size=(sides[ndim],) * ndim).astype(dtype)


def misshapen_images(kind):
    """Images of the class's dtype that its constructor refuses: one axis
    short (IndexError) and one axis too many (RuntimeError)."""
    ndim, dtype = kind
    return np.zeros((3,) * (ndim - 1), dtype), np.zeros((3,) * (ndim + 1), dtype)


def exercise(kind, image, refused, rounds):
    """Constructs, segments and drops a segmenter `rounds` times, with the
    failing calls of every kind in between."""
    cls = CLASSES[kind]
    for _ in range(rounds):
        segmenter = cls(image, 32)
        segmenter.segment()
        segmenter.get_result()
        del segmenter
        for bad in refused:
            with pytest.raises((IndexError, RuntimeError)):
                cls(bad, 32)
        with pytest.raises(TypeError):
            cls(image, "32")  # the image is converted, then Q is refused


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.plain_allocator
@pytest.mark.parametrize("kind", KINDS, ids=kind_id)
def test_repeated_use_keeps_memory_flat(kind, capfd):
    # A lost segmenter would keep at least 40 bytes per pixel, and the 8- and
    # 16-bit bucket tables (2 KiB, 512 KiB): 1500 rounds on 144 or 216 pixels
    # would leak over 10 MiB.
    image = image_for(kind)
    refused = misshapen_images(kind)
    exercise(kind, image, refused, rounds=200)  # warm up caches and pools
    gc.collect()
    before = resident_bytes()
    exercise(kind, image, refused, rounds=1500)
    gc.collect()
    assert resident_bytes() - before < 2 << 20
    capfd.readouterr()  # the refusals' diagnostics


@pytest.mark.parametrize("kind", KINDS, ids=kind_id)
def test_calls_hand_back_every_reference(kind, capfd):
    image = image_for(kind)
    refused = misshapen_images(kind)
    counts = [sys.getrefcount(array) for array in (image, *refused)]
    exercise(kind, image, refused, rounds=50)
    assert [sys.getrefcount(array) for array in (image, *refused)] == counts
    result = CLASSES[kind](image, 32).get_result()
    fresh = np.empty(3)
    assert sys.getrefcount(result) == sys.getrefcount(fresh) and result.base is None  # the caller's alone
    capfd.readouterr()  # the refusals' diagnostics


def churn(kind, count=20):
    """Allocates and frees segmenters of the same size, so that memory freed
    too early would be reused and overwritten."""
    for seed in range(count):
        segmenter = CLASSES[kind](image_for(kind, seed=seed + 100) + 5, 32)
        segmenter.segment()
        segmenter.get_result()


@pytest.mark.parametrize("kind", KINDS, ids=kind_id)
def test_results_outlive_their_segmenter(kind):
    segmenter = CLASSES[kind](image_for(kind), 32)
    segmenter.segment()
    result = segmenter.get_result()
    expected = result.copy()
    del segmenter
    gc.collect()
    churn(kind)
    assert result.flags.owndata
    np.testing.assert_array_equal(result, expected)


@pytest.mark.parametrize("kind", KINDS, ids=kind_id)
@pytest.mark.parametrize(
    "make",
    [
        lambda image: image,  # used in place
        lambda image: image.astype(np.float64),  # cast into a copy
        lambda image: np.concatenate([image, image])[len(image) :],  # a view of a larger buffer
        lambda image: image.tolist(),
    ],
    ids=["in-place", "cast", "view", "list"],
)
def test_segmenter_outlives_the_callers_image(kind, make):
    pixels = image_for(kind)
    lone = CLASSES[kind](pixels, 32)
    lone.segment()
    source = make(pixels.copy())
    segmenter = CLASSES[kind](source, 32)
    del source
    gc.collect()
    churn(kind)
    segmenter.segment()
    np.testing.assert_array_equal(segmenter.get_result(), lone.get_result())


def test_segmenter_releases_the_image_when_dropped():
    images = {kind: image_for(kind) for kind in KINDS}
    alive = [weakref.ref(image) for image in images.values()]
    segmenters = [CLASSES[kind](image, 32) for kind, image in images.items()]
    del images
    gc.collect()
    assert all(ref() is not None for ref in alive)
    del segmenters
    gc.collect()
    assert all(ref() is None for ref in alive)


def test_threads_segmenting_at_once_match_lone_calls():
    sides = {2: 48, 3: 14}
    jobs = [(kind, image_for(kind, seed, sides)) for seed in range(2) for kind in KINDS]

    def run(kind, image):
        segmenter = CLASSES[kind](image, 32)
        segmenter.segment()
        return segmenter.get_result()

    lone = [run(kind, image) for kind, image in jobs]
    results = [[] for _ in jobs]
    start = threading.Barrier(len(jobs))

    def work(index, kind, image):
        start.wait()
        for _ in range(10):
            results[index].append(run(kind, image))

    threads = [threading.Thread(target=work, args=(i, *job)) for i, job in enumerate(jobs)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
    assert not any(thread.is_alive() for thread in threads)
    for expected, got in zip(lone, results):
        assert len(got) == 10
        for result in got:
            np.testing.assert_array_equal(result, expected)
