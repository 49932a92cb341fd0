"""zub_srm.segment(): labels, the class it picks, its options and its refusals."""

import doctest
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest
from conftest import UNDER_ADDRESS_SANITIZER
from segmenters import KINDS, kind_id
from segmenters import segment as class_result

import zub_srm


def noisy_steps(shape, dtype, seed):
    """Flat areas of a few grey levels with noise: many regions, some specks."""
    rng = np.random.default_rng(seed)
    top = np.iinfo(dtype).max
    steps = (np.indices(shape).sum(axis=0) * 4 // max(1, sum(shape))) * (top // 4)
    noise = rng.integers(0, top // 4, size=shape, dtype=np.uint64)
    return np.minimum(steps.astype(np.uint64) + noise, top).astype(dtype)


def test_docstring_example_runs():
    finder = doctest.DocTestFinder()
    runner = doctest.DocTestRunner()
    for test in finder.find(zub_srm.segment, "segment", globs={}):
        runner.run(test)
    assert runner.failures == 0 and runner.tries > 0


def test_regions_are_numbered_by_their_first_pixel():
    # The 0s start at pixel 0, the 90s at pixel 2 and the 200, first in its
    # row, at pixel 4.
    image = np.array([[0, 0, 90, 90], [200, 0, 0, 90]], dtype=np.uint8)
    labels, means = zub_srm.segment(image, 32, return_means=True)
    np.testing.assert_array_equal(labels, [[1, 1, 2, 2], [3, 1, 1, 2]])
    np.testing.assert_array_equal(means, image)
    assert labels.dtype == np.int32 and labels.flags.c_contiguous


@pytest.mark.parametrize("kind", KINDS, ids=kind_id)
def test_defaults_give_the_class_regions_and_labels_them(kind):
    ndim, dtype = kind
    shape = (40, 50) if ndim == 2 else (6, 12, 10)
    image = noisy_steps(shape, dtype, seed=ndim)
    labels, means = zub_srm.segment(image, 32, return_means=True)
    # The exact means of the classes' regions: at most a rounding apart.
    assert np.abs(means.astype(np.int64) - class_result(image, 32).astype(np.int64)).max() <= 1
    assert means.dtype == dtype and labels.shape == image.shape
    # Labels run 1..k, each first met in that order, and one label one mean.
    flat_labels, first = np.unique(labels.ravel(), return_index=True)
    np.testing.assert_array_equal(flat_labels, np.arange(1, len(flat_labels) + 1))
    assert np.all(np.diff(first) > 0)
    assert len(np.unique(np.stack([labels.ravel(), means.ravel().astype(np.int64)]), axis=1)[0]) == len(flat_labels)


@pytest.mark.parametrize(
    "view",
    [
        lambda image: image.T,
        lambda image: image[:, ::-2],
        lambda image: np.asfortranarray(image),
        lambda image: image.astype(image.dtype.newbyteorder()),
        lambda image: np.lib.stride_tricks.as_strided(image, writeable=False),
        lambda image: np.ma.masked_less(image, 100),
    ],
    ids=["transposed", "strided", "fortran", "byte-swapped", "read-only", "masked"],
)
def test_any_layout_segments_as_its_contiguous_copy(view):
    image = noisy_steps((30, 41), np.uint16, seed=5)
    shown = view(image)
    expected = zub_srm.segment(np.ascontiguousarray(np.asarray(shown), dtype=np.uint16), 16, return_means=True)
    for got, want in zip(zub_srm.segment(shown, 16, return_means=True), expected):
        np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize(
    "arguments, error, message",
    [
        ((np.zeros((4, 4), np.int64),), TypeError, r"dtype int64; .*int32 and float16 images, .*: cast it to int32"),
        ((np.zeros((4, 4), np.longdouble),), TypeError, r"dtype float128; .*float32 or float64 values.*float64 first"),
        ((np.zeros((4, 4), np.complex64),), TypeError, r"dtype complex64; .*uint8, uint16 or uint32"),
        ((np.zeros((4, 4), np.uint64),), TypeError, r"dtype uint64; .*uint32"),
        (([[1, 2], [3, 4]],), TypeError, r"dtype int64"),
        ((np.zeros((4, 4), object),), TypeError, r"not an array of Python objects"),
        ((None,), TypeError, r"not None"),
        ((np.zeros(5, np.uint8),), ValueError, r"shape \(5,\); segment\(\) takes 2-D images and 3-D volumes$"),
        ((np.uint8(3),), ValueError, r"shape \(\); segment\(\) takes 2-D"),
        ((np.zeros((2, 3, 4, 5), np.uint8),), ValueError, r"shape \(2, 3, 4, 5\);.*each image or volume"),
        ((np.zeros((8, 8, 3), np.uint8),), ValueError, r"colour image.*channel_axis=-1.*channel_axis=None"),
        ((np.zeros((8, 8, 4), np.uint16),), ValueError, r"colour image"),
        ((np.zeros((4, 4), np.uint8), 0), ValueError, r"^Q must be a finite positive number, not 0\.0$"),
        ((np.zeros((4, 4), np.uint8), -2), ValueError, r"not -2\.0"),
        ((np.zeros((4, 4), np.uint8), float("nan")), ValueError, r"not nan"),
        ((np.zeros((4, 4), np.uint8), float("inf")), ValueError, r"not inf"),
        ((np.zeros((4, 4), np.uint8), "32"), TypeError, r"^Q must be a finite positive number, not str$"),
        ((np.zeros((4, 4), np.uint8), True), TypeError, r"^Q must be a finite positive number, not True$"),
        ((np.zeros((4, 4), np.uint8), 1e308), ValueError, r"of at most 8\.988465674311579e\+307, not 1e\+308$"),
        ((np.zeros((4, 4), np.uint8), 1, 2), TypeError, r"^segment\(\) takes from 1 to 2 positional arguments but 3"),
        ((), TypeError, r"^segment\(\) missing 1 required positional argument: 'image'$"),
    ],
)
def test_refusals(arguments, error, message):
    with pytest.raises(error, match=message):
        zub_srm.segment(*arguments)


@pytest.mark.parametrize(
    "keywords, message",
    [
        ({"spacing": (1, 1)}, r"^segment\(\) got an unexpected keyword argument 'spacing'$"),
        ({"image": np.zeros((4, 4), np.uint8)}, r"^segment\(\) got multiple values for argument 'image'$"),
        ({"return_means": 2}, r"^return_means must be True or False, not 2$"),
        ({"return_means": None}, r"^return_means must be True or False, not None$"),
    ],
)
def test_argument_refusals_name_the_argument_and_print_no_array(keywords, message):
    # A large image, so that a message printing it would show.
    with pytest.raises(TypeError, match=message) as raised:
        zub_srm.segment(np.zeros((2048, 2048), np.uint8), **keywords)
    assert len(str(raised.value)) < 120


def test_numpy_bools_and_numbers_are_taken():
    image = np.array([[0, 0, 90]], np.uint8)
    labels, means = zub_srm.segment(image, np.float32(32), return_means=np.bool_(True))
    np.testing.assert_array_equal(labels, [[1, 1, 2]])
    assert zub_srm.segment(image, Q=np.int64(32)).max() == 2


def test_channel_axis_none_segments_a_narrow_volume():
    volume = np.zeros((2, 5, 4), np.uint8)
    volume[1] = 200
    with pytest.raises(ValueError, match=r"colour image.*channel_axis=None"):
        zub_srm.segment(volume)
    labels = zub_srm.segment(volume, channel_axis=None)
    np.testing.assert_array_equal(labels, np.arange(1, 3).reshape(2, 1, 1) * np.ones((2, 5, 4), np.int32))
    # the same array in colour: a 2 x 5 image of 4 equal channels, one region per row
    np.testing.assert_array_equal(zub_srm.segment(volume, channel_axis=-1), labels[:, :, 0])


def test_an_image_too_large_is_refused_before_any_copy():
    # A broadcast view is not contiguous: copying it would take 5.7 GB.
    view = np.broadcast_to(np.zeros(1, np.uint32), (2, (zub_srm.MAX_PIXELS + 1) // 2 + 1))
    with pytest.raises(RuntimeError, match=r"^Error: Image too large$"):
        zub_srm.segment(view)


def test_means_are_exact_where_the_running_mean_falls_short():
    # The merge test's running mean of this one region is 1.9999..., the
    # pixels' mean exactly 2: the means image gives 2, the class 1.
    image = np.array([[2, 3, 3, 2], [0, 3, 0, 0], [2, 3, 1, 1], [3, 3, 3, 3]], np.uint8)
    labels, means = zub_srm.segment(image, 0.001, return_means=True)
    assert labels.max() == 1
    np.testing.assert_array_equal(means, np.full((4, 4), 2, np.uint8))
    assert class_result(image, 0.001)[0, 0] == 1


@pytest.mark.parametrize("kind", KINDS, ids=kind_id)
def test_means_are_each_regions_integer_mean(kind):
    ndim, dtype = kind
    image = noisy_steps((40, 50) if ndim == 2 else (6, 12, 10), dtype, seed=7)
    labels, means = zub_srm.segment(image, 32, min_size=3, return_means=True)
    sums = np.bincount(labels.ravel(), weights=None, minlength=labels.max() + 1)
    totals = np.zeros(labels.max() + 1, dtype=object)
    np.add.at(totals, labels.ravel(), image.ravel().astype(object))
    expected = np.array([t // c if c else 0 for t, c in zip(totals, sums)], dtype=object)[labels]
    np.testing.assert_array_equal(means, expected.astype(dtype))


@pytest.mark.parametrize(
    "dtype, options, message",
    [
        (np.uint8, {"levels": 1}, r"^levels must be an integer from 2 to 256 for uint8 images, not 1$"),
        (np.uint8, {"levels": 257}, r"from 2 to 256 for uint8 images, not 257"),
        (np.uint16, {"levels": 4096.0}, r"from 2 to 65536 for uint16 images, not 4096\.0"),
        (np.uint32, {"levels": 2**32 + 1}, r"from 2 to 4294967296 for uint32"),
        (np.uint16, {"levels": True}, r"not True"),
        (np.uint16, {"levels": "4096"}, r"not '4096'"),
        (np.uint16, {"levels": 4096, "statistical_levels": 4097}, r"statistical_levels .* to levels \(4096\)"),
        (np.uint8, {"statistical_levels": 1}, r"^statistical_levels must be an integer from 2 to levels \(256\)"),
        (np.uint8, {"min_size": 0}, r"^min_size must be an integer of at least 1, not 0$"),
        (np.uint8, {"min_size": 2.5}, r"not 2\.5"),
        (np.uint8, {"min_size": None}, r"not None"),
    ],
)
def test_option_refusals(dtype, options, message):
    with pytest.raises(ValueError, match=message):
        zub_srm.segment(np.zeros((3, 3), dtype), **options)


@pytest.mark.parametrize("dtype", [np.uint16, np.uint32])
@pytest.mark.parametrize("pixels, merged", [([0, 34], True), ([0, 35], False)])
def test_levels_replace_the_pixel_types_range(dtype, pixels, merged):
    # The two-pixel example of 8-bit images: 34 apart merge, 35 do not. With
    # levels=256 wider pixels decide exactly as 8-bit ones.
    image = np.array([pixels], dtype=dtype)
    assert (zub_srm.segment(image, 32, levels=256).max() == 1) == merged
    assert zub_srm.segment(image, 32, levels=None).max() == 1  # on the whole range they are close


@pytest.mark.parametrize("shape", [(48, 64), (6, 20, 16)], ids=["2D", "3D"])
@pytest.mark.parametrize(
    "dtype, scale, levels",
    [(np.uint16, 256, None), (np.uint16, 16, 4096), (np.uint32, 2**24, None)],
    ids=["u16-full-range", "u16-12-bit", "u32-full-range"],
)
def test_a_scaled_copy_at_8_bit_statistics_segments_as_the_8_bit_picture(shape, dtype, scale, levels):
    # Scaling every value by a power of two scales every mean, difference and
    # bound exactly, so with the size factor capped at 256 each merge test
    # decides as on the 8-bit picture.
    picture = noisy_steps(shape, np.uint8, seed=3)
    wide = picture.astype(dtype) * dtype(scale)
    expected = zub_srm.segment(picture, 64)
    np.testing.assert_array_equal(zub_srm.segment(wide, 64, levels=levels, statistical_levels=256), expected)
    assert not np.array_equal(zub_srm.segment(wide, 64, levels=levels), expected)


@pytest.mark.parametrize("kind", KINDS, ids=kind_id)
@pytest.mark.parametrize("min_size", [2, 7, 40])
def test_min_size_leaves_no_smaller_region(kind, min_size):
    ndim, dtype = kind
    image = noisy_steps((30, 30) if ndim == 2 else (5, 8, 9), dtype, seed=min_size)
    plain = zub_srm.segment(image, 512)
    labels, means = zub_srm.segment(image, 512, min_size=min_size, return_means=True)
    sizes = np.bincount(labels.ravel())[1:]
    assert sizes.min() >= min_size and len(sizes) < plain.max()
    # Joining regions keeps each merged region's pixels together.
    assert all(len(np.unique(labels[plain == region])) == 1 for region in range(1, plain.max() + 1))
    assert all(len(np.unique(means[labels == region])) == 1 for region in range(1, len(sizes) + 1))


@pytest.mark.parametrize("min_size", [1, 2])
def test_min_size_one_changes_nothing_and_more_than_the_image_joins_all(min_size):
    image = noisy_steps((9, 11), np.uint8, seed=1)
    assert np.array_equal(zub_srm.segment(image, 64, min_size=min_size), zub_srm.segment(image, 64)) == (min_size == 1)
    assert zub_srm.segment(image, 64, min_size=100).max() == 1
    assert zub_srm.segment(image, 64, min_size=10**30).max() == 1


@pytest.mark.parametrize("shape", [(0, 5), (3, 0, 2), (1, 1)])
def test_empty_and_single_pixel_images(shape):
    image = np.full(shape, 7, np.uint8)
    labels, means = zub_srm.segment(image, return_means=True)
    assert labels.shape == means.shape == shape
    np.testing.assert_array_equal(labels, np.ones(shape, np.int32))
    np.testing.assert_array_equal(means, image)


def test_threads_give_the_results_of_lone_calls():
    images = [noisy_steps((200, 150), dtype, seed) for seed, dtype in enumerate([np.uint8, np.uint16, np.uint32] * 3)]
    alone = [zub_srm.segment(image, 32, min_size=4) for image in images[:8]]
    results = [None] * 8

    def work(i):
        results[i] = zub_srm.segment(images[i], 32, min_size=4)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for got, want in zip(results, alone):
        np.testing.assert_array_equal(got, want)


def test_other_threads_run_while_it_segments():
    image = noisy_steps((1500, 1500), np.uint8, seed=2)
    done = threading.Event()
    rounds = 0

    def segment_then_signal():
        zub_srm.segment(image, 32)
        done.set()

    worker = threading.Thread(target=segment_then_signal)
    worker.start()
    while not done.is_set():
        rounds += 1
    worker.join()
    assert rounds > 1000  # with the lock held this loop would wait for the whole call


@pytest.mark.parametrize("threads", [1, 4])
def test_ctrl_c_ends_a_long_call(threads):
    # A noisy image that takes seconds; SIGINT arrives after a fraction of one,
    # in the pair ordering or the merge pass. The instrumented build is slower
    # and checks for signals every few pairs.
    side, allowed = (1500, 10.0) if UNDER_ADDRESS_SANITIZER else (6000, 2.0)
    child = textwrap.dedent(
        f"""
        import os, signal, threading, time
        import numpy as np
        import zub_srm
        image = np.random.default_rng(0).integers(0, 256, ({side}, {side}), dtype=np.uint8)
        signal.signal(signal.SIGINT, signal.default_int_handler)  # even if started with SIGINT ignored
        sent = []
        def interrupt():
            sent.append(time.perf_counter())
            os.kill(os.getpid(), signal.SIGINT)
        threading.Timer(0.3, interrupt).start()
        try:
            zub_srm.segment(image, 32, threads={threads})
            print("finished")
        except KeyboardInterrupt:
            print("interrupted", time.perf_counter() - sent[0])
        """
    )
    done = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True, timeout=120)
    outcome = done.stdout.split()
    assert outcome[0] == "interrupted", done.stdout + done.stderr
    assert float(outcome[1]) < allowed
