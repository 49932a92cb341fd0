"""estimate_q is continuous in the noise and follows the content, not the image's size."""

import numpy as np
import pytest
import skimage.data
import skimage.transform

import zub_srm


def test_the_noise_measure_is_continuous():
    """Integer residuals once gave the noise only the values m / 4.05: every image of noise
    5.1 to 5.3 got Q = 608.46. Now Q falls with the noise, seed by seed, near (256 / 2σ)²."""
    sigmas = np.linspace(4.8, 5.6, 9)
    estimates = []
    for sigma in sigmas:
        rng = np.random.default_rng(0)
        image = np.clip(np.rint(100 + rng.normal(0, sigma, (512, 512))), 0, 255).astype(np.uint8)
        estimates.append(zub_srm.estimate_q(image))
    assert np.all(np.diff(estimates) < 0)
    np.testing.assert_allclose(estimates, (256 / (2 * sigmas)) ** 2, rtol=0.04)
    seeds = {
        zub_srm.estimate_q(
            np.clip(np.rint(100 + np.random.default_rng(seed).normal(0, 5.2, (512, 512))), 0, 255).astype(np.uint8)
        )
        for seed in range(4)
    }
    assert len(seeds) == 4


def enlarged(image, factor):
    size = (image.shape[0] * factor, image.shape[1] * factor)
    return np.rint(skimage.transform.resize(image, size, order=1, preserve_range=True)).astype(np.uint8)


def test_a_tiled_picture_gets_the_q_of_one_tile():
    camera = skimage.data.camera()
    Q = zub_srm.estimate_q(camera)
    for copies in (2, 4):
        assert zub_srm.estimate_q(np.tile(camera, (copies, copies))) == pytest.approx(Q, rel=0.1)


def test_an_enlarged_picture_gets_a_q_that_cuts_it_as_before():
    """Enlarged k times, each region holds k² times the pixels: the same Q cuts it finer, the
    estimate's Q falls with k² and keeps about the regions of 2× at 4×."""
    camera = skimage.data.camera()
    twice, four_times = enlarged(camera, 2), enlarged(camera, 4)
    Q = zub_srm.estimate_q(twice)
    assert zub_srm.estimate_q(four_times) == pytest.approx(Q / 4, rel=0.3)
    counts = [zub_srm.segment(image, "auto").max() + 1 for image in (twice, four_times)]
    assert max(counts) <= 1.2 * min(counts)
    assert zub_srm.segment(four_times, Q, statistical_levels=16).max() + 1 > 1.5 * counts[1]


def test_a_slope_under_a_level_per_tile_is_still_seen():
    """A ramp of 20 levels over 2048 columns rises a third of a level across a 32-pixel tile:
    those tiles see rounding, not the slope, and larger ones look again. Q from the noise
    floor alone (65536) cuts the ramp into 21 bands; the slope keeps them 256 columns wide."""
    ramp = np.rint(np.linspace(100, 120, 2048)).astype(np.uint8)
    image = np.ascontiguousarray(np.broadcast_to(ramp, (2048, 2048)))
    assert zub_srm.estimate_q(image) < 10.0
    assert zub_srm.segment(image, "auto").max() <= 8
