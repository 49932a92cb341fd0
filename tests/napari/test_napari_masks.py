"""Masks brought onto the image's pixel grid through world coordinates: Labels and Shapes layers
of other scales, translations and rotations than the image's (napari's layers, no viewer)."""

import itertools

import numpy as np
import pytest

pytest.importorskip("napari")

from napari.layers import Image, Labels, Shapes  # noqa: E402

from zub_srm_napari.masks import mask_on_grid  # noqa: E402


def pixel_by_pixel(image, axes, labels, shape):
    """The mask at each pixel's centre, through napari's own transforms one point at a time."""
    expected = np.zeros(shape, bool)
    data = np.asarray(labels.data)
    for index in itertools.product(*map(range, shape)):
        position = np.zeros(image.ndim)
        position[list(axes)] = index
        centre = np.asarray(labels.world_to_data(image.data_to_world(position)))
        found = np.floor(np.round(centre, 9) + 0.5).astype(int)  # on an edge within rounding: the next pixel
        if all(0 <= at < extent for at, extent in zip(found, data.shape)):
            expected[index] = data[tuple(found)] != 0
    return expected


def speckled(shape, seed=0):
    return np.random.default_rng(seed).integers(0, 3, shape).astype(np.uint8)  # a third of it 0


@pytest.mark.parametrize(
    "image_shape, image_options, mask_shape, mask_options",
    [
        ((9, 11), {}, (9, 11), {}),
        ((9, 11), {}, (9, 11), {"translate": (3, -2)}),
        ((12, 10), {}, (6, 5), {"scale": (2, 2), "translate": (0.5, 0.5)}),
        ((6, 5), {"scale": (2, 2)}, (12, 10), {}),
        ((9, 11), {"translate": (1.5, 0)}, (9, 11), {"scale": (1.5, 0.75)}),
        ((9, 11), {}, (9, 11), {"rotate": 30, "translate": (2, -3)}),
        ((4, 6, 5), {"scale": (4, 1, 1)}, (16, 6, 5), {}),
        ((4, 6, 5), {}, (6, 5), {"translate": (1, 1)}),  # a 2-D mask for every slice
        ((4, 6, 5), {"translate": (0, 2, 0)}, (4, 6, 5), {"shear": [0.5, 0, 0]}),
    ],
    ids=[
        "same grid",
        "translated",
        "twice the pixel size",
        "image of twice the pixel size",
        "scaled each axis its own way",
        "rotated",
        "anisotropic volume",
        "2-D mask on a volume",
        "sheared volume",
    ],
)
def test_the_mask_is_taken_at_each_pixels_centre_in_world_coordinates(
    image_shape, image_options, mask_shape, mask_options
):
    image = Image(np.zeros(image_shape, np.uint8), **image_options)
    labels = Labels(speckled(mask_shape), **mask_options)
    axes = tuple(range(len(image_shape)))
    mask = mask_on_grid(labels, image, axes, image_shape)
    expected = pixel_by_pixel(image, axes, labels, image_shape)
    assert expected.any() and not expected.all()
    np.testing.assert_array_equal(mask.whole(image_shape), expected)
    if len(image_shape) == 3:
        for depth in range(image_shape[0]):
            np.testing.assert_array_equal(mask.plane(image_shape, depth), expected[depth])


def test_twice_the_pixel_size_repeats_each_mask_pixel_and_a_shift_leaves_false_outside():
    image = Image(np.zeros((8, 6), np.uint8))
    small = speckled((4, 3))
    doubled = mask_on_grid(Labels(small, scale=(2, 2), translate=(0.5, 0.5)), image, (0, 1), (8, 6))
    np.testing.assert_array_equal(doubled.whole((8, 6)), np.repeat(np.repeat(small, 2, 0), 2, 1) != 0)
    full = np.ones((8, 6), np.uint8)
    shifted = mask_on_grid(Labels(full, translate=(3, -2)), image, (0, 1), (8, 6)).whole((8, 6))
    expected = np.zeros((8, 6), bool)
    expected[3:, :4] = True
    np.testing.assert_array_equal(shifted, expected)


def test_a_channel_axis_is_not_part_of_the_grid():
    image = Image(np.zeros((2, 4, 6, 5), np.uint8), scale=(1, 3, 1, 1))  # channels first
    labels = Labels(speckled((12, 6, 5)))
    mask = mask_on_grid(labels, image, (1, 2, 3), (4, 6, 5))
    np.testing.assert_array_equal(mask.whole((4, 6, 5)), np.asarray(labels.data)[::3] != 0)
    rgb = Image(np.zeros((6, 5, 3), np.uint8), rgb=True, translate=(1, 0))
    on_rgb = mask_on_grid(Labels(speckled((6, 5))), rgb, (0, 1), (6, 5))
    expected = np.zeros((6, 5), bool)
    expected[:-1] = speckled((6, 5))[1:] != 0  # each pixel one row further down in the world
    np.testing.assert_array_equal(on_rgb.whole((6, 5)), expected)


@pytest.mark.parametrize(
    "image, axes, mask, message",
    [
        (Image(np.zeros((6, 5), np.uint8)), (0, 1), Labels(np.ones((2, 6, 5), np.uint8)), "has 3 axes, more than"),
        (
            Image(np.zeros((4, 6, 2), np.uint8)),  # channels last, but not an RGB layer
            (0, 1),
            Labels(np.ones((6, 2), np.uint8)),
            "lies along the image's channel axis",
        ),
    ],
    ids=["more axes than the image", "along the channel axis"],
)
def test_masks_that_cannot_be_placed_are_refused(image, axes, mask, message):
    with pytest.raises(ValueError, match=message):
        mask_on_grid(mask, image, axes, tuple(np.shape(image.data)[axis] for axis in axes))


@pytest.mark.parametrize("options", [{"translate": (5, 7)}, {"scale": (2, 2), "translate": (5, 7)}])
def test_shapes_are_drawn_where_the_world_puts_them(options):
    image = Image(np.zeros((40, 50), np.uint8))
    triangle = np.array([[2.0, 3.0], [2.0, 18.0], [14.0, 8.0]])
    moved = Shapes([triangle], shape_type="polygon", **options)
    scale, translate = np.asarray(options.get("scale", (1, 1))), np.asarray(options["translate"])
    in_place = Shapes([triangle * scale + translate], shape_type="polygon")
    drawn = mask_on_grid(moved, image, (0, 1), (40, 50)).whole((40, 50))
    assert drawn.sum() > 50
    np.testing.assert_array_equal(drawn, in_place.to_masks((40, 50))[0])
    volume = Image(np.zeros((3, 40, 50), np.uint8))
    on_slices = mask_on_grid(moved, volume, (0, 1, 2), (3, 40, 50))
    np.testing.assert_array_equal(on_slices.plane((3, 40, 50), 2), drawn)
