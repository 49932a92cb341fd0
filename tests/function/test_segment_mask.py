"""zub_srm.segment with mask=: label 0 outside, no region across it, the pixel count the test uses."""

import numpy as np
import pytest
from srm_reference import ReferenceSRM

import zub_srm


def test_pixels_outside_get_label_and_mean_zero_and_the_rest_is_numbered_by_first_pixel():
    image = np.array([[50, 50, 200, 200], [50, 50, 200, 200]], np.uint8)
    mask = np.array([[False, True, True, True], [True, True, False, True]])
    labels, means = zub_srm.segment(image, 32, mask=mask, return_means=True)
    np.testing.assert_array_equal(labels, [[0, 1, 2, 2], [1, 1, 0, 2]])
    np.testing.assert_array_equal(means, np.where(mask, image, 0))


@pytest.mark.parametrize("min_size", [1, 5, 1000])
def test_no_region_joins_across_the_mask(min_size):
    # one flat image, cut by a masked-out column: two regions; a lone pixel walled in stays alone
    image = np.full((6, 9), 80, np.uint8)
    mask = np.ones(image.shape, bool)
    mask[:, 4] = False
    mask[0, 7] = True
    mask[[0, 1, 1], [6, 6, 7]] = False
    mask[0, 8] = False
    labels = zub_srm.segment(image, 32, mask=mask, min_size=min_size)
    assert labels[0, 7] not in labels[1:, 5:] and np.count_nonzero(labels == labels[0, 7]) == 1
    assert labels.max() == 3 and len(np.unique(labels[:, :4])) == 1
    np.testing.assert_array_equal(labels == 0, ~mask)


@pytest.mark.parametrize("difference", [34, 35])
def test_the_merge_test_counts_the_pixels_inside(difference):
    # [0, d] alone merges for d = 34 and not 35; padded by 998 pixels outside the mask it decides
    # the same, where counting them (n = 1000) would merge 35 too
    pair = np.array([[0, difference]], np.uint8)
    padded = np.zeros((1, 1000), np.uint8)
    padded[0, :2] = pair
    mask = np.zeros(padded.shape, bool)
    mask[0, :2] = True
    np.testing.assert_array_equal(zub_srm.segment(padded, 32, mask=mask)[:, :2], zub_srm.segment(pair, 32))
    counting_all = ReferenceSRM(np.zeros((1, 1000), np.uint8), 32)
    assert difference**2 < counting_all.bound(1, 1)


@pytest.mark.parametrize("shape, axis", [((5, 6), None), ((5, 6, 3), -1), ((2, 5, 6), None), ((4, 5, 6, 2), 0)])
def test_a_mask_with_nothing_inside_gives_zeros(shape, axis):
    image = np.random.default_rng(0).random(shape)
    spatial = shape if axis is None else tuple(e for a, e in enumerate(shape) if a != axis % len(shape))
    labels, means = zub_srm.segment(image, mask=np.zeros(spatial, bool), channel_axis=axis, return_means=True)
    np.testing.assert_array_equal(labels, np.zeros(spatial, np.int32))
    np.testing.assert_array_equal(means, np.zeros(shape))


def test_a_full_mask_changes_nothing():
    image = np.random.default_rng(2).integers(0, 256, (3, 20, 30), dtype=np.uint8)
    full = np.ones(image.shape, bool)
    for keywords in ({}, {"min_size": 4}):
        np.testing.assert_array_equal(zub_srm.segment(image, mask=full, **keywords), zub_srm.segment(image, **keywords))


@pytest.mark.parametrize(
    "mask, error, message",
    [
        (np.ones((4, 5), "datetime64[s]"), TypeError, r"^mask must be an array of bool or numbers .*dtype datetime64"),
        ("yes", TypeError, r"^mask must be an array of bool or numbers \(.* is not 0\), not one of dtype <U3"),
        (np.ones((5, 4), bool), ValueError, r"^mask has shape \(5, 4\); it must have the image's shape \(4, 5\)"),
        (np.ones((4, 5, 3), bool), ValueError, r"mask has shape \(4, 5, 3\).*\(without the channel axis\)"),
    ],
)
def test_refusals(mask, error, message):
    with pytest.raises(error, match=message):
        zub_srm.segment(np.zeros((4, 5), np.uint8), mask=mask)


def test_a_mask_of_any_layout_is_read_as_its_values():
    image = np.random.default_rng(3).integers(0, 256, (20, 30), dtype=np.uint8)
    mask = np.random.default_rng(4).random((30, 20)) < 0.8
    np.testing.assert_array_equal(zub_srm.segment(image, mask=mask.T), zub_srm.segment(image, mask=mask.T.copy()))
