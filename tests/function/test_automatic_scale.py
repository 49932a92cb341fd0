"""Q="auto" and zub_srm.estimate_q: the scale from the image's noise and its flat slope."""

import numpy as np
import pytest

import zub_srm


def noisy(shape, sigma, seed=0, level=120.0):
    rng = np.random.default_rng(seed)
    return np.clip(np.rint(level + rng.normal(0, sigma, shape)), 0, 255).astype(np.uint8)


def ramped(shape, levels, sigma, seed=0):
    """A ramp of `levels` grey levels across the image's columns, under noise."""
    rng = np.random.default_rng(seed)
    ramp = np.linspace(128 - levels / 2, 128 + levels / 2, shape[-1])
    return np.clip(np.rint(ramp + rng.normal(0, sigma, shape)), 0, 255).astype(np.uint8)


@pytest.mark.parametrize("shape", [(256, 256), (48, 48, 48)])
@pytest.mark.parametrize("sigma", [3.0, 10.0, 25.0])
def test_flat_noise_gives_levels_over_twice_sigma_squared(shape, sigma):
    Q = zub_srm.estimate_q(noisy(shape, sigma, level=128.0))
    assert Q == pytest.approx((256 / (2 * sigma)) ** 2, rel=0.12)


def test_the_same_picture_on_every_storage_gets_the_same_test():
    """uint16 as 257 v and floats as v / 255 scale the noise as they scale the levels."""
    image = noisy((128, 128), 8.0)
    Q = zub_srm.estimate_q(image)
    assert zub_srm.estimate_q(image / 255.0) == pytest.approx(Q, rel=1e-12)
    assert zub_srm.estimate_q((image / 255.0).astype(np.float32)) == pytest.approx(Q, rel=1e-12)
    assert zub_srm.estimate_q(image.astype(np.uint16) * 257) == pytest.approx(Q * (65536 / 65792) ** 2, rel=1e-12)
    # 12-bit data told its bit depth: 4096 levels, noise 4095 / 255 times the picture's.
    twelve = np.rint(image * (4095 / 255)).astype(np.uint16)
    assert zub_srm.estimate_q(twelve, levels=4096) == pytest.approx(Q, rel=0.05)


def test_a_constant_image_counts_half_a_level_of_noise_and_says_so():
    floor = r'^Q="auto" measured less than half a grey level of noise .* Q = 65536; give Q'
    with pytest.warns(UserWarning, match=floor):
        assert zub_srm.estimate_q(np.full((64, 64), 7, np.uint8)) == (256 / 1.0) ** 2
    with pytest.warns(UserWarning, match=floor):
        assert zub_srm.estimate_q(np.zeros((1, 1), np.uint8)) == (256 / 1.0) ** 2
    with pytest.warns(UserWarning, match=floor):
        zub_srm.segment(np.full((64, 64), 7, np.uint8), "auto")


def test_noise_is_pooled_over_channels_and_measured_inside_the_mask():
    grey = noisy((96, 96), 6.0)
    assert zub_srm.estimate_q(np.stack([grey] * 3, axis=-1), channel_axis=-1) == zub_srm.estimate_q(grey)
    # Noise of 40 outside the mask does not count.
    loud = noisy((96, 96), 40.0, seed=1)
    mask = np.zeros((96, 96), bool)
    mask[:, :48] = True
    mixed = np.where(mask, grey, loud)
    assert zub_srm.estimate_q(mixed, mask=mask) == pytest.approx(zub_srm.estimate_q(grey), rel=0.1)
    assert zub_srm.estimate_q(mixed) < zub_srm.estimate_q(grey) / 4


@pytest.mark.parametrize("levels", [20.0, 60.0])
def test_a_background_gradient_bounds_q_so_that_it_is_not_cut_into_bands(levels):
    """Low noise alone would ask for a Q that cuts a ramp into bands a few pixels wide; the
    bound keeps bands at least a quarter of the side across."""
    flat, ramp = noisy((256, 256), 3.0, level=128.0), ramped((256, 256), levels, 3.0)
    from_noise = zub_srm.estimate_q(flat)
    assert zub_srm.estimate_q(ramp) < from_noise / 20
    assert zub_srm.segment(ramp, from_noise, min_size=64, statistical_levels=16).max() > 20
    assert zub_srm.segment(ramp, "auto").max() <= 4


def test_noise_that_grows_with_the_signal_is_measured_where_it_is_strong():
    """Eight stripes of 40 to 215 levels, each under noise of a tenth of its level (4 to 21.5):
    the pooled median follows the middle stripes, the test needs the noise of the brighter
    ones. The sixth stripe of eight (σ 16.5), less 5 % of the pooled σ (about 11), decides."""
    rng = np.random.default_rng(3)
    levels = np.repeat(40.0 + 25.0 * np.arange(8), 32)
    picture = np.broadcast_to(levels, (256, 256))
    image = np.clip(np.rint(picture + rng.normal(0, 1, picture.shape) * picture / 10), 0, 255).astype(np.uint8)
    Q = zub_srm.estimate_q(image)
    assert Q == pytest.approx((256 / (2 * (16.5 - 0.05 * 11))) ** 2, rel=0.1)
    # Transposed, banded the same: the stripes' edges along an axis leave no residual.
    assert zub_srm.estimate_q(np.ascontiguousarray(image.T)) == pytest.approx(Q, rel=0.05)


def test_edges_do_not_pass_for_a_slope():
    """Discs of many levels on a flat background under noise: Q from the noise alone."""
    rng = np.random.default_rng(5)
    y, x = np.mgrid[:256, :256]
    picture = np.full((256, 256), 100.0)
    for _ in range(30):
        cy, cx, r = rng.uniform(0, 256), rng.uniform(0, 256), rng.uniform(5, 25)
        picture[(y - cy) ** 2 + (x - cx) ** 2 < r * r] = rng.uniform(40, 220)
    image = np.clip(np.rint(picture + rng.normal(0, 10, picture.shape)), 0, 255).astype(np.uint8)
    assert zub_srm.estimate_q(image) == pytest.approx((256 / 20) ** 2, rel=0.15)


def test_auto_keeps_the_options_given():
    image = noisy((64, 64), 8.0)
    mask = np.ones((64, 64), bool)
    mask[:8] = False
    Q = zub_srm.estimate_q(image, statistical_levels=64, mask=mask)
    expected = zub_srm.segment(image, Q, statistical_levels=64, min_size=1, mask=mask, order_sigma=1.0)
    got = zub_srm.segment(image, "auto", statistical_levels=64, min_size=1, mask=mask, order_sigma=1.0)
    np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: zub_srm.segment(np.zeros((4, 4), np.uint8), "automatic"), TypeError, r"^Q must be a finite"),
        (lambda: zub_srm.segment(np.zeros((4, 4), np.uint8), "AUTO"), TypeError, r"^Q must be a finite"),
        (lambda: zub_srm.estimate_q(np.zeros((4, 4), np.uint8), Q=3), TypeError, r"unexpected keyword argument 'Q'"),
        (lambda: zub_srm.estimate_q(np.zeros((4, 4), np.int64)), TypeError, r"^image has dtype int64"),
        (lambda: zub_srm.estimate_q(np.zeros((4, 4, 3), np.uint8)), ValueError, r"likely a colour image"),
        (lambda: zub_srm.estimate_q(np.zeros((4, 4), np.uint8), levels=1), ValueError, r"^levels must be"),
        (lambda: zub_srm.estimate_q(np.full((4, 4), 2.0)), ValueError, r"outside data_range"),
        (lambda: zub_srm.estimate_q(), TypeError, r"missing 1 required positional argument: 'image'"),
    ],
)
def test_estimate_q_refuses_what_segment_refuses(call, error, message):
    with pytest.raises(error, match=message):
        call()
