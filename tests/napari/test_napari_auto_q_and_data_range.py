"""The plugin's Q auto (and the Q it reports), data range and order sigma, without a viewer: in this
process and through the child process the widget uses."""

import numpy as np
import pytest

import zub_srm
from zub_srm_napari import Settings, cells_image, segment_with_q
from zub_srm_napari.segmentation import IMAGE_RANGE, with_image_range
from zub_srm_napari.separate_process import SegmentationProcess

CELLS = cells_image()


def disc(shape):
    grid = np.indices(shape)
    return sum((axis - extent / 2) ** 2 for axis, extent in zip(grid, shape)) <= (min(shape) / 3) ** 2


def shifted_floats():
    floats = CELLS.astype(np.float64) * 0.5 - 20  # -20 to 107.5
    floats[~disc(CELLS.shape)] = np.nan  # looked at by nobody where masked out
    return floats


def two_channels():
    return np.stack([CELLS, 255 - CELLS], axis=-1).astype(np.float32) / 64  # 0 to 3.98


# (image, settings, mask, the arguments of zub_srm.segment they stand for)
CASES = {
    "auto Q": (CELLS, Settings(Q="auto", min_size=None), None, {"Q": "auto"}),
    "auto Q, min size, mask": (
        CELLS,
        Settings(Q="auto", min_size=30, statistical_levels=64),
        disc(CELLS.shape),
        {"Q": "auto", "min_size": 30, "statistical_levels": 64, "mask": disc(CELLS.shape)},
    ),
    "order sigma": (CELLS, Settings(Q=48, order_sigma=2.0), None, {"Q": 48, "order_sigma": 2.0}),
    "floats, their range inside the mask": (
        shifted_floats(),
        Settings(Q="auto", min_size=None, data_range=IMAGE_RANGE),
        disc(CELLS.shape),
        {
            "Q": "auto",
            "mask": disc(CELLS.shape),
            "data_range": (
                float(np.nanmin(shifted_floats()[disc(CELLS.shape)])),
                float(np.nanmax(shifted_floats()[disc(CELLS.shape)])),
            ),
        },
    ),
    "floats in channels, their range": (
        two_channels(),
        Settings(data_range=IMAGE_RANGE, channel_axis=-1),
        None,
        {"data_range": (float(two_channels().min()), float(two_channels().max())), "channel_axis": -1},
    ),
    "floats, low to high": (
        CELLS.astype(np.float32) * 2,
        Settings(Q="auto", min_size=None, data_range=(-10.0, 600.0), order_sigma=1.0),
        None,
        {"Q": "auto", "data_range": (-10.0, 600.0), "order_sigma": 1.0},
    ),
}


@pytest.mark.parametrize("where", ["here", "child process"])
@pytest.mark.parametrize(("image", "settings", "mask", "arguments"), CASES.values(), ids=CASES.keys())
def test_the_settings_segment_as_segment_does_and_report_the_q_auto_chose(image, settings, mask, arguments, where):
    expected = zub_srm.segment(image, **arguments)
    measured = ("statistical_levels", "mask", "data_range", "channel_axis")
    q = arguments.get("Q", 32.0)
    if q == "auto":
        q = zub_srm.estimate_q(image, **{name: arguments[name] for name in measured if name in arguments})
    if where == "here":
        labels, q_used = segment_with_q(image, settings, mask)
    else:
        job = SegmentationProcess(image, settings, mask)
        job.start()
        assert job.wait(120), "the child did not end within 2 minutes"
        labels, q_used = job.result(), job.q
    np.testing.assert_array_equal(labels, expected)
    assert q_used == q


@pytest.mark.parametrize(
    ("image", "mask", "data_range"),
    [
        (np.full((8, 8), 0.25, np.float32), None, (0.25, 1.25)),  # one value: a range of 1 above it
        (np.array([[np.inf, 2.0], [-3.0, np.nan]]), None, (-3.0, 2.0)),  # left for segment to refuse
        (np.array([[np.nan, 2.0], [5.0, np.nan]]), np.array([[False, True], [True, False]]), (2.0, 5.0)),
        (np.array([[np.nan, 2.0], [5.0, np.nan]]), np.array([[True, False], [False, True]]), "inside the mask"),
        (np.full((4, 4), np.nan), None, "holds no finite value to take its data range from"),
        (np.arange(16, dtype=np.uint8).reshape(4, 4), None, "for float images, not uint8"),
    ],
    ids=["one value", "infinities and NaN", "NaN outside the mask", "NaN inside the mask", "NaN only", "integers"],
)
def test_the_image_range_is_that_of_the_finite_values_inside_the_mask(image, mask, data_range):
    settings = Settings(data_range=IMAGE_RANGE)
    if isinstance(data_range, str):
        with pytest.raises(ValueError, match=data_range):
            segment_with_q(image, settings, mask)
    else:
        assert with_image_range(settings, image, mask).data_range == data_range


def test_floats_outside_the_range_given_are_refused_with_segments_message():
    with pytest.raises(ValueError, match=r"outside data_range \(0\.0, 10\.0\)"):
        segment_with_q(CELLS.astype(np.float32), Settings(data_range=(0.0, 10.0)))
