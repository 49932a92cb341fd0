"""The tables segment() keeps across calls: reused, never shared, bounded, released on request and under memory
pressure."""

import gc
import json
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import zub_srm

MiB = 1 << 20
IDLE_LIMIT = 512 * MiB
RNG = np.random.default_rng(7)


def noisy(shape, dtype=np.uint8, seed=0):
    rng = np.random.default_rng(seed)
    ramp = np.add.outer(np.linspace(0, 180, shape[0]), np.linspace(0, 60, shape[1]))
    return np.clip(ramp + rng.normal(0, 8, shape), 0, 255).astype(dtype)


@pytest.fixture
def empty_cache():
    gc.collect()  # labels of earlier tests give their tables back as they go
    zub_srm.release_memory()
    yield
    zub_srm.release_memory()


def test_a_call_leaves_its_tables_for_the_next(empty_cache):
    image = noisy((512, 512))
    first = zub_srm.segment(image)
    held = zub_srm.cached_memory()
    # The means (8 bytes a pixel) and the visiting order (4 bytes a pair) at least.
    assert 16 * image.size * 0.95 < held <= IDLE_LIMIT
    np.testing.assert_array_equal(zub_srm.segment(image), first)
    assert zub_srm.release_memory() >= held
    assert zub_srm.cached_memory() == 0
    np.testing.assert_array_equal(zub_srm.segment(image), first)


def test_labels_hold_their_table_until_they_go(empty_cache):
    # The labels are made in the table of region links: it comes back to the cache with the array.
    image = noisy((512, 512))
    labels = zub_srm.segment(image)
    before = zub_srm.cached_memory()
    del labels
    gc.collect()
    assert zub_srm.cached_memory() >= before + 4 * image.size


def test_labels_still_held_are_never_lent_again(empty_cache):
    # Calls of every size after the first must not write into the labels it returned.
    kept = [(image, zub_srm.segment(image)) for image in (noisy((300, 400), seed=1), noisy((64, 64), seed=2))]
    copies = [labels.copy() for _, labels in kept]
    for seed in range(12):
        shape = [(300, 400), (64, 64), (310, 390), (1, 5000)][seed % 4]
        zub_srm.segment(noisy(shape, seed=10 + seed), return_means=seed % 2 == 0)
    for (_, labels), copy in zip(kept, copies):
        np.testing.assert_array_equal(labels, copy)
    zub_srm.release_memory()
    for (image, labels), copy in zip(kept, copies):
        np.testing.assert_array_equal(labels, copy)
        np.testing.assert_array_equal(zub_srm.segment(image), copy)


def test_threads_calling_at_once_never_share_a_table():
    # Images of one size, so that every thread's tables would fit every other's.
    images = [noisy((256, 256), dtype, seed) for seed in range(8) for dtype in (np.uint8, np.uint32)]
    expected = [zub_srm.segment(image, levels=256) for image in images]
    failures = []

    def run(index):
        for _ in range(6):
            got = zub_srm.segment(images[index], levels=256)
            if not np.array_equal(got, expected[index]):
                failures.append(index)

    workers = [threading.Thread(target=run, args=(index,)) for index in range(len(images))]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    assert failures == []
    assert zub_srm.cached_memory() <= IDLE_LIMIT


def test_a_thread_that_ends_frees_its_tables():
    # Its idle tables would be 20 bytes a pixel. In an interpreter of its own, where no other
    # test's labels give their tables back meanwhile.
    script = textwrap.dedent(
        """
        import threading
        import time

        import numpy as np
        import zub_srm

        image = np.random.default_rng(0).integers(0, 256, (1024, 1024), dtype=np.uint8)
        worker = threading.Thread(target=lambda: zub_srm.segment(image))
        worker.start()
        worker.join()
        # join() returns once the thread's Python state is gone, a moment before the thread
        # itself ends and frees what it holds.
        deadline = time.monotonic() + 30
        while zub_srm.cached_memory() >= 4 * image.size and time.monotonic() < deadline:
            time.sleep(0.01)
        print(zub_srm.cached_memory() / image.size)
        """
    )
    finished = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120, check=True)
    assert float(finished.stdout) < 4


def test_idle_tables_stay_within_their_bound(empty_cache):
    # 4096 × 4096 pixels leave 384 MiB of means and order; a second size adds its own.
    for shape in [(4096, 4096), (3000, 3000)]:
        zub_srm.segment(np.zeros(shape, np.uint8))
        assert zub_srm.cached_memory() <= IDLE_LIMIT


@pytest.mark.plain_allocator
def test_idle_tables_are_freed_rather_than_a_call_failing():
    # With the address space capped at what the process maps, the idle tables of a larger image
    # are all that a smaller one can use: the cache frees them and the call succeeds. A call that
    # does not fit at all raises MemoryError, keeps nothing, and the next call works.
    script = textwrap.dedent(
        """
        import json, resource
        import numpy as np
        import zub_srm

        def mapped():
            with open("/proc/self/statm") as statm:
                return int(statm.read().split()[0]) * resource.getpagesize()

        hard = resource.getrlimit(resource.RLIMIT_AS)[1]
        checker = (np.indices((1024, 2048)).sum(axis=0) % 2 + 10).astype(np.uint8)
        zub_srm.segment(np.zeros((2048, 2048), np.uint8))
        held = zub_srm.cached_memory()
        resource.setrlimit(resource.RLIMIT_AS, (mapped() + 8 * (1 << 20), hard))
        smaller = int(zub_srm.segment(checker, 32).max())
        left = zub_srm.cached_memory()
        try:
            zub_srm.segment(np.zeros((4096, 4096), np.uint8))
            error = None
        except MemoryError:
            error = "MemoryError"
        after_error = zub_srm.cached_memory()
        resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
        again = int(zub_srm.segment(checker, 32).max())
        print(json.dumps([held, smaller, left, error, after_error, again]))
        """
    )
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=180)
    assert run.returncode == 0, run.stderr
    held, smaller, left, error, after_error, again = json.loads(run.stdout)
    assert held > 60 * MiB and smaller == 1 and left < held
    assert error == "MemoryError" and after_error <= left
    assert again == 1


# A 64 × 64 call's tables are all too small to keep but one: the merge test's table of terms, 8 bytes for
# each region size up to the pixel count.
TINY = (64, 64)
TINY_TERMS = 8 * (64 * 64 + 1)


def test_the_table_of_terms_is_kept_once_and_reused(empty_cache):
    image = noisy(TINY)
    first = zub_srm.segment(image)
    assert zub_srm.cached_memory() == TINY_TERMS
    np.testing.assert_array_equal(zub_srm.segment(image), first)
    assert zub_srm.cached_memory() == TINY_TERMS
    # Another Q, the same image size: the same table.
    zub_srm.segment(image, 8.0)
    assert zub_srm.cached_memory() == TINY_TERMS


@pytest.mark.parametrize("releasing", ["the thread that made it", "another thread"])
def test_a_release_frees_the_table_of_terms(empty_cache, releasing):
    # The thread that made the table stays alive throughout: its end would free the table anyway.
    image = noisy(TINY)
    expected = zub_srm.segment(image)
    zub_srm.release_memory()
    segmented, release, released = threading.Event(), threading.Event(), threading.Event()
    results = {}

    def worker():
        zub_srm.segment(image)
        results["held"] = zub_srm.cached_memory()
        segmented.set()
        if releasing == "the thread that made it":
            results["freed"] = zub_srm.release_memory()
        else:
            release.wait(30)
        results["after"] = zub_srm.cached_memory()
        released.set()
        results["again"] = zub_srm.segment(image)  # the table is filled anew

    thread = threading.Thread(target=worker)
    thread.start()
    assert segmented.wait(30)
    if releasing == "another thread":
        results["freed"] = zub_srm.release_memory()
        release.set()
    assert released.wait(30)
    thread.join()
    assert results["held"] == TINY_TERMS
    assert results["freed"] == TINY_TERMS
    assert results["after"] == 0
    np.testing.assert_array_equal(results["again"], expected)


def test_a_segmenter_object_holds_its_table_of_terms(empty_cache):
    # Two objects of one image size share the table; it goes to the cache when the last goes.
    image = noisy(TINY)
    segmenters = [zub_srm.SRM2D_u8(image, 32.0) for _ in range(2)]
    for segmenter in segmenters:
        segmenter.segment()
    assert zub_srm.cached_memory() == 0
    assert zub_srm.release_memory() == 0
    del segmenter
    segmenters.clear()
    gc.collect()
    assert zub_srm.cached_memory() == TINY_TERMS
