"""Every way into the one engine segments the same input alike: a grey image, the same image
under a mask that keeps every pixel, as one channel, as identical channels, and as one chunk
of a chunked run; the classes' regions are those of the function."""

import numpy as np
import pytest
import segmenters

import zub_srm


def _image(shape, dtype):
    """Blocks of levels, a gradient and noise: ties, near-ties and a minimum size that matters."""
    rng = np.random.default_rng(sum(shape))
    top = np.iinfo(dtype).max
    blocks = (np.indices(shape).sum(0) // 4 % 3) * (top // 5)
    noise = rng.integers(0, max(top // 40, 2), shape, dtype=np.uint64)
    return np.minimum(blocks.astype(np.uint64) + noise, top).astype(dtype)


CASES = [
    ((23, 31), np.uint8, {}),
    ((23, 31), np.uint16, {"min_size": 6}),
    ((23, 31), np.uint32, {"min_size": 3}),
    ((7, 9, 11), np.uint8, {"min_size": 4}),
    ((7, 9, 11), np.uint32, {}),
    ((23, 31), np.uint8, {"order_sigma": 1.5}),
    ((7, 9, 11), np.uint16, {"order_sigma": 1.0, "min_size": 5}),
    ((23, 31), np.uint16, {"levels": 3000, "statistical_levels": 200, "threads": 3}),
]


def _case_id(case):
    shape, dtype, options = case
    return "x".join(map(str, shape)) + f"-{np.dtype(dtype).name}-" + "-".join(f"{k}={v}" for k, v in options.items())


@pytest.mark.parametrize("shape, dtype, options", CASES, ids=map(_case_id, CASES))
def test_grey_mask_and_channels_give_the_same_labels_and_means(shape, dtype, options):
    image = _image(shape, dtype)
    labels, means = zub_srm.segment(image, 12.0, return_means=True, **options)
    assert labels.max() > 1
    full_mask = np.ones(shape, bool)
    ways = {
        "full mask": (image, {"mask": full_mask}),
        "one channel": (image[..., None], {"channel_axis": -1}),
        "three equal channels": (np.stack([image] * 3, axis=0), {"channel_axis": 0}),
        "three equal channels, full mask": (np.stack([image] * 3, -1), {"channel_axis": -1, "mask": full_mask}),
    }
    for way, (pixels, extra) in ways.items():
        other_labels, other_means = zub_srm.segment(pixels, 12.0, return_means=True, **options, **extra)
        np.testing.assert_array_equal(other_labels, labels, err_msg=way)
        if "channel_axis" in extra:
            other_means = np.moveaxis(other_means, extra["channel_axis"], 0)
            np.testing.assert_array_equal(other_means, np.broadcast_to(means, other_means.shape), err_msg=way)
        else:
            np.testing.assert_array_equal(other_means, means, err_msg=way)


@pytest.mark.parametrize("shape, dtype, options", CASES[:5], ids=map(_case_id, CASES[:5]))
def test_one_chunk_of_a_chunked_run_is_the_whole_array_call(shape, dtype, options):
    zub_srm_dask = pytest.importorskip("zub_srm_dask")
    image = _image(shape, dtype)
    chunked = zub_srm_dask.segment(image, 12.0, **options).compute(scheduler="synchronous")
    np.testing.assert_array_equal(chunked, zub_srm.segment(image, 12.0, **options))


@pytest.mark.parametrize("shape, dtype", [((23, 31), np.uint8), ((7, 9, 11), np.uint16), ((23, 31), np.uint32)])
def test_the_classes_find_the_regions_of_the_function(shape, dtype):
    # Each of the function's regions is flat in the class's result, and a pixel's two means
    # differ by less than one level: running means against exact ones.
    image = _image(shape, dtype)
    labels, means = zub_srm.segment(image, 12.0, return_means=True)
    result = segmenters.segment(image, 12.0).astype(np.int64)
    for label in range(1, labels.max() + 1):
        assert len(np.unique(result[labels == label])) == 1
    assert np.abs(result - means.astype(np.int64)).max() <= 1
