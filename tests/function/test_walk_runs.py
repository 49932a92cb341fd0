"""The merge walk over dense and sparse stretches of the visiting order, against srm_reference.

The walk reads ahead differently where a stretch of the order keeps to nearby pixels (the many pairs
of one difference level of a flat area) and where it jumps across the image (a 16-bit or float
level's few pairs), and it switches between the two every few hundred pairs. The images here hold
both kinds, large enough for many stretches of each and for pairs far enough ahead to be read;
labels and means must be the model's bit for bit, after the merge walk and after a size walk. (The
sparse stretches of 16-bit and float images also ask for the pixels' parents and grandparents once
the region tables outgrow the cache; the sanitizer build, ci/sanitize.sh, does so at every size.)
"""

import numpy as np
import pytest
from srm_reference import SegmentOptions, reference_segment_call

import zub_srm


def patches_and_noise(shape, dtype, seed):
    """Flat patches (equal neighbours: dense stretches) beside noisy ones, at `dtype`'s precision."""
    rng = np.random.default_rng(seed)
    levels = np.zeros(shape)
    levels[..., : shape[-1] // 2] = 90.0  # flat
    noisy = (slice(None),) * (len(shape) - 1) + (slice(shape[-1] // 2, None),)
    levels[noisy] = 150.0 + rng.normal(0, 12.0, levels[noisy].shape)
    levels[..., shape[-1] // 4 : shape[-1] // 4 + 3] += rng.normal(0, 30.0, levels[..., :3].shape)  # a noisy stripe
    levels = np.clip(levels, 0, 255)
    if dtype == np.uint8:
        return np.round(levels).astype(np.uint8)
    if dtype == np.uint16:
        return np.round(levels * 257).astype(np.uint16)
    return (levels / 255).astype(dtype)


@pytest.mark.parametrize("shape", [(150, 170), (20, 26, 30)], ids=["2-D", "3-D"])
@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.float32], ids=lambda t: np.dtype(t).name)
@pytest.mark.parametrize("min_size", [1, 12])
def test_dense_and_sparse_stretches_match_the_model(shape, dtype, min_size):
    image = patches_and_noise(shape, dtype, seed=len(shape) * 7 + min_size)
    labels, means = zub_srm.segment(image, 32.0, min_size=min_size, return_means=True)
    expected_labels, expected_means = reference_segment_call(image, 32.0, SegmentOptions(min_size=min_size))
    np.testing.assert_array_equal(labels, expected_labels)
    assert means.dtype == expected_means.dtype
    np.testing.assert_array_equal(means, expected_means)
    assert 1 < labels.max() < image.size  # the walk merged, and not everything
