"""scikit-image's segmentations that zub_srm is compared with, and how to ask them for a
number of regions.

Each peer takes the image and its parameters and returns labels. Both benchmarks run
felzenszwalb and slic alike; their watersheds differ in their markers. The speed benchmark
asks each peer for about as many regions as zub_srm finds (`PeerParameters`); the quality
benchmark sweeps a grid of their parameters.
"""

import math

import numpy as np
from common import MEGAPIXEL
from skimage.filters import gaussian, sobel
from skimage.measure import label
from skimage.morphology import h_minima
from skimage.segmentation import felzenszwalb, slic, watershed
from skimage.util import regular_grid

FELZENSZWALB_SIGMA = 0.8
MIN_SIZE_PER_MEGAPIXEL = 50


def slic_2d_or_3d(image, n_segments, **options):
    return slic(image, n_segments=n_segments, channel_axis=None, **options)


def watershed_from_grid(image, markers):
    """The watershed of the Sobel gradient from about `markers` single pixels on a regular grid."""
    seeds = np.zeros(image.shape, np.int32)
    grid = regular_grid(image.shape, markers)
    seeds[grid] = np.arange(1, seeds[grid].size + 1).reshape(seeds[grid].shape)
    return watershed(sobel(image), seeds)


def watershed_from_minima(image, smoothing, h):
    """The watershed of the Sobel gradient of the image after a Gaussian smoothing of `smoothing`
    pixels, from the gradient's minima of depth `h`."""
    if smoothing:
        image = gaussian(image, sigma=smoothing)
    gradient = sobel(image)
    return watershed(gradient, label(h_minima(gradient, h), connectivity=1))


SPEED_PEERS = {"felzenszwalb": felzenszwalb, "slic": slic_2d_or_3d, "watershed": watershed_from_grid}
QUALITY_PEERS = {"felzenszwalb": felzenszwalb, "slic": slic_2d_or_3d, "watershed": watershed_from_minima}


def count_regions(labels):
    """Connected areas of one label, with 4-neighbours in 2-D and 6 in 3-D."""
    return int(label(labels.astype(np.int64), background=-1, connectivity=1).max())


# ---- about as many regions as zub_srm ----

class PeerParameters:
    """Parameters that give each peer about as many regions as zub_srm found.

    slic and watershed take the count itself. felzenszwalb's scale is fitted on the first image
    it meets (`load_image` is called then) and follows the counts measured on the later ones."""

    def __init__(self):
        self.felzenszwalb_scale = None

    def choose(self, peer, pixels, regions, load_image):
        if peer == "slic":
            return {"n_segments": regions}
        if peer == "watershed":
            return {"markers": regions}
        if self.felzenszwalb_scale is None:
            self.felzenszwalb_scale = FelzenszwalbScale.fit(load_image(), regions)
        return self.felzenszwalb_scale.params_for(pixels, regions)

    def measured(self, peer, pixels, params, regions):
        if peer == "felzenszwalb":
            self.felzenszwalb_scale = self.felzenszwalb_scale.through(pixels, params, regions)


def felzenszwalb_params(pixels, scale_per_megapixel):
    """felzenszwalb's scale and minimum size are areas in pixels: both grow with the image so
    that an upscaled picture keeps its regions."""
    megapixels = pixels / MEGAPIXEL
    return {"scale": scale_per_megapixel * megapixels, "sigma": FELZENSZWALB_SIGMA,
            "min_size": max(1, round(MIN_SIZE_PER_MEGAPIXEL * megapixels))}


class FelzenszwalbScale:
    """Picks felzenszwalb's scale for a wanted region count.

    Near a given count, the count falls as a power of the scale per megapixel, count = c / scale ** a.
    `fit` looks on one image, by secant steps, for the scale that gives the count wanted there,
    which fixes c and a; `through` moves c to the count then measured on each larger image.
    """

    def __init__(self, c, a):
        self.c, self.a = c, a

    @classmethod
    def fit(cls, image, regions, tolerance=0.1, max_runs=6):
        def count(scale):
            return count_regions(felzenszwalb(image, **felzenszwalb_params(image.size, scale)))

        points = [(scale, count(scale)) for scale in (100.0, 400.0)]
        while len(points) < max_runs and abs(points[-1][1] / regions - 1) > tolerance:
            a = power_law_exponent(*points[-2:])
            scale, found = points[-1]
            next_scale = scale * (found / regions) ** (1 / a)
            points.append((next_scale, count(next_scale)))
        a = power_law_exponent(*points[-2:])
        scale, found = min(points, key=lambda point: abs(point[1] / regions - 1))
        return cls(c=found * scale**a, a=a)

    def params_for(self, pixels, regions):
        return felzenszwalb_params(pixels, (self.c / regions) ** (1 / self.a))

    def through(self, pixels, params, count):
        """The same power through a count measured on a larger image: the next size starts from
        the latest one rather than the first."""
        scale = params["scale"] / (pixels / MEGAPIXEL)
        return FelzenszwalbScale(c=count * scale**self.a, a=self.a)


def power_law_exponent(point, other):
    """a of count = c / scale ** a through two (scale, count) points; 1 when they do not fix a
    falling power."""
    (scale, count), (other_scale, other_count) = point, other
    if scale == other_scale or count == other_count:
        return 1.0
    a = math.log(count / other_count) / math.log(other_scale / scale)
    return a if a > 0 else 1.0
