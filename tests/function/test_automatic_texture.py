"""Q="auto" on textured objects: a smooth variation of several noise deviations inside each
object is not noise, and does not cut the objects into patches."""

import numpy as np
import pytest
from scipy import ndimage

import zub_srm


def textured(seed, shading, shape=(256, 256), sigma=3.0, texture=4.0, objects=8):
    """Ellipses apart from each other, each a level of its own plus a smooth field of `texture`
    noise deviations, on a dark background shaded by `shading` noise deviations over some 60
    pixels; and their truth (0 for the background)."""
    rng = np.random.default_rng(seed)
    truth = np.zeros(shape, np.int32)
    shade = ndimage.gaussian_filter(rng.normal(size=shape), 60)
    picture = 20.0 + shading * sigma * shade / shade.std()
    y, x = np.indices(shape)
    label = 0
    while label < objects:
        cy, cx = rng.uniform(30, shape[0] - 30, 2)
        ry, rx = rng.uniform(10, 22, 2)
        inside = ((y - cy) / ry) ** 2 + ((x - cx) / rx) ** 2 <= 1
        if (ndimage.binary_dilation(inside, iterations=4) & (truth > 0)).any():
            continue
        label += 1
        field = ndimage.gaussian_filter(rng.normal(size=shape), 3)
        picture[inside] = rng.uniform(80, 200) + texture * sigma * (field / field.std())[inside]
        truth[inside] = label
    image = np.clip(np.rint(picture + rng.normal(0, sigma, shape)), 0, 255).astype(np.uint8)
    return image, truth


def objects_whole(truth, labels):
    """The objects of which one region holds at least 95 % and nothing else but a few pixels."""
    whole = 0
    for label in range(1, truth.max() + 1):
        inside = truth == label
        regions, counts = np.unique(labels[inside], return_counts=True)
        best = regions[counts.argmax()]
        whole += counts.max() >= 0.95 * inside.sum() and (labels == best).sum() <= 1.05 * inside.sum()
    return whole


@pytest.mark.xfail(
    strict=True,
    reason="Q='auto' reads texture as small objects and as noise it does not measure: its size walk keeps "
    "each texture patch that stands out by more than the pixel noise (the plain size walk at the same Q "
    "leaves 3 to 8 of the 8 objects whole), and its Q and 16 statistical levels come from the pixel noise "
    "and flat slope alone (benchmarks/reports/TEXTURE_SCALE_STUDY.md)",
)
@pytest.mark.parametrize("shading", [0.0, 2.0], ids=["flat background", "shaded background"])
@pytest.mark.parametrize("seed", [0, 1])
def test_textured_objects_are_one_region_each(seed, shading):
    """Today 37 to 84 regions for 8 objects, at most 2 of them whole."""
    image, truth = textured(seed, shading)
    labels = zub_srm.segment(image, "auto")
    assert objects_whole(truth, labels) == truth.max()
    assert labels.max() <= truth.max() + 1 + 3
