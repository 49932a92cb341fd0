"""The scikit-image segmentations zub_srm is compared with, and parameters
that give them about as many regions as zub_srm finds."""

import math

import numpy as np
from skimage.filters import sobel
from skimage.segmentation import felzenszwalb, slic, watershed
from skimage.util import regular_grid

from methods import count_regions

MEGAPIXEL = 1_000_000
FELZENSZWALB_SIGMA = 0.8
MIN_SIZE_PER_MEGAPIXEL = 50


def prepare_felzenszwalb(image, scale, sigma, min_size):
    return lambda: felzenszwalb(image, scale=scale, sigma=sigma, min_size=min_size)


def prepare_slic(image, n_segments):
    return lambda: slic(image, n_segments=n_segments, channel_axis=None)


def prepare_watershed(image, markers):
    """Watershed of the Sobel gradient from a regular grid of markers; the
    gradient and the markers are part of the timed call."""
    return lambda: watershed(sobel(image), grid_markers(image.shape, markers))


def grid_markers(shape, count):
    """About `count` single-pixel markers on a regular grid, labelled from 1."""
    markers = np.zeros(shape, np.int32)
    grid = regular_grid(shape, count)
    markers[grid] = np.arange(1, markers[grid].size + 1).reshape(markers[grid].shape)
    return markers


PREPARERS = {
    "felzenszwalb": prepare_felzenszwalb,
    "slic": prepare_slic,
    "watershed": prepare_watershed,
}


def felzenszwalb_params(pixels, scale_per_megapixel):
    """felzenszwalb's scale and minimum size are areas in pixels: both grow
    with the image so that an upscaled picture keeps its regions."""
    megapixels = pixels / MEGAPIXEL
    return {
        "scale": scale_per_megapixel * megapixels,
        "sigma": FELZENSZWALB_SIGMA,
        "min_size": max(1, round(MIN_SIZE_PER_MEGAPIXEL * megapixels)),
    }


class FelzenszwalbScale:
    """Picks felzenszwalb's scale for a wanted region count.

    Near a given count, the count falls as a power of the scale per megapixel,
    count = c / scale ** a. `fit` looks on one image, by secant steps, for the
    scale that gives the count wanted there, which fixes c and a; `anchored_at`
    moves c to the count then measured on each larger image.
    """

    def __init__(self, c, a):
        self.c, self.a = c, a

    @classmethod
    def fit(cls, image, regions, tolerance=0.1, max_runs=6):
        points = [(scale, felzenszwalb_count(image, scale)) for scale in (100.0, 400.0)]
        while len(points) < max_runs and abs(points[-1][1] / regions - 1) > tolerance:
            a = power_law_exponent(*points[-2:])
            scale, count = points[-1]
            next_scale = scale * (count / regions) ** (1 / a)
            points.append((next_scale, felzenszwalb_count(image, next_scale)))
        a = power_law_exponent(*points[-2:])
        scale, count = min(points, key=lambda point: abs(point[1] / regions - 1))
        return cls(c=count * scale**a, a=a)

    def params_for(self, pixels, regions):
        return felzenszwalb_params(pixels, (self.c / regions) ** (1 / self.a))

    def anchored_at(self, pixels, params, count):
        """The same power through a count measured on a larger image: the
        next size starts from the latest one rather than the first."""
        scale = params["scale"] / (pixels / MEGAPIXEL)
        return FelzenszwalbScale(c=count * scale**self.a, a=self.a)


def felzenszwalb_count(image, scale_per_megapixel):
    params = felzenszwalb_params(image.size, scale_per_megapixel)
    return count_regions(felzenszwalb(image, **params))


def power_law_exponent(point, other):
    """a of count = c / scale ** a through two (scale, count) points; 1 when
    they do not fix a falling power."""
    (scale, count), (other_scale, other_count) = point, other
    if scale == other_scale or count == other_count:
        return 1.0
    a = math.log(count / other_count) / math.log(other_scale / scale)
    return a if a > 0 else 1.0


class PeerParameters:
    """Parameters that give each peer about as many regions as zub_srm found.

    slic and watershed take the count itself. felzenszwalb's scale is fitted
    on the first image it meets (`load_image` is called then) and follows the
    counts measured on the later ones (`measured`)."""

    def __init__(self):
        self.felzenszwalb_scale = None

    def choose(self, peer, pixels, regions, load_image):
        if peer == "slic":
            return {"n_segments": regions}
        if peer == "watershed":
            return {"markers": regions}
        if peer == "felzenszwalb":
            if self.felzenszwalb_scale is None:
                self.felzenszwalb_scale = FelzenszwalbScale.fit(load_image(), regions)
            return self.felzenszwalb_scale.params_for(pixels, regions)
        raise ValueError(f"unknown peer {peer!r}")

    def measured(self, peer, pixels, params, regions):
        if peer == "felzenszwalb":
            self.felzenszwalb_scale = self.felzenszwalb_scale.anchored_at(pixels, params, regions)
