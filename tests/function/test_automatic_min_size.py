"""Q="auto"'s minimum region size: noise specks join a neighbour, small objects of clear
contrast stay, whatever their size above the few pixels noise alone can form."""

import numpy as np
import pytest

import zub_srm


def spots(shape, sigma, contrast, sizes, seed=0):
    """Spots of the given pixel counts on a grid, `contrast` noise deviations over a background
    of 40, and their truth (0 for the background)."""
    rng = np.random.default_rng(seed)
    truth = np.zeros(shape, np.int32)
    grid = np.indices(shape)
    per_axis = int(np.ceil(len(sizes) ** (1 / len(shape))))
    spacing = min(shape) / per_axis
    for label, size in enumerate(sizes, start=1):
        cell = np.unravel_index(label - 1, (per_axis,) * len(shape))
        centre = [(c + 0.5) * spacing for c in cell]
        distance = sum((g - p) ** 2 for g, p in zip(grid, centre))
        truth[distance <= np.sort(distance.ravel())[size - 1]] = label
    picture = 40.0 + contrast * sigma * (truth > 0)
    image = np.clip(np.rint(picture + rng.normal(0, sigma, shape)), 0, 255).astype(np.uint8)
    return image, truth


def kept(truth, labels):
    """The spots that one region covers, and covers alone, at least half of."""
    count = 0
    sizes = np.bincount(labels.ravel())
    for label in range(1, truth.max() + 1):
        inside = truth == label
        regions, counts = np.unique(labels[inside], return_counts=True)
        best = counts.argmax()
        count += counts[best] * 2 >= inside.sum() and counts[best] * 2 >= sizes[regions[best]]
    return count


@pytest.mark.parametrize(
    "shape, sizes",
    [
        ((512, 512), np.linspace(20, 200, 100).astype(int)),  # Q="auto" once kept 1 in 121 of these
        ((96, 96, 96), np.linspace(40, 200, 64).astype(int)),
    ],
)
@pytest.mark.parametrize("contrast", [3.0, 6.0])
def test_small_spots_of_clear_contrast_are_kept(shape, sizes, contrast):
    image, truth = spots(shape, 5.0, contrast, sizes)
    assert kept(truth, zub_srm.segment(image, "auto")) >= 0.95 * len(sizes)


def test_the_background_noise_is_not_left_in_specks():
    """A few regions more than the spots: the size walk still takes the specks that noise
    alone makes under the test."""
    sizes = np.linspace(20, 200, 100).astype(int)
    image, _ = spots((512, 512), 5.0, 3.0, sizes)
    assert zub_srm.segment(image, "auto").max() + 1 <= 1.5 * (len(sizes) + 1)
