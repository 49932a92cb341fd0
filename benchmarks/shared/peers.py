"""The segmentations that zub_srm is compared with (scikit-image's; higra's and OpenCV's where
installed), and how to ask them for a number of regions.

Each peer takes the image and its parameters and returns labels. Both benchmarks run
felzenszwalb and slic alike; their watersheds differ in their markers. The speed benchmark
asks each peer for about as many regions as zub_srm finds (`PeerParameters`); the quality
benchmark sweeps a grid of their parameters. SAM, the model a user might try instead, is an
optional peer of the quality benchmark's real-image tier: `SamPeer` needs torch and transformers
(benchmarks/quality/requirements-sam.txt) and downloads its weights by name from the Hugging Face hub.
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
    """The watershed of the Sobel gradient of the image smoothed by a Gaussian of σ = `smoothing`,
    from the gradient's minima of depth `h`."""
    if smoothing:
        image = gaussian(image, sigma=smoothing)
    gradient = sobel(image)
    return watershed(gradient, label(h_minima(gradient, h), connectivity=1))


SAM_MODEL = "facebook/sam-vit-base"


def masks_to_labels(masks, shape, largest_first=True):
    """Labels from overlapping masks: the largest mask first (or the smallest), each labelling
    only the pixels still unlabelled; the pixels no mask reaches share one background label, 0."""
    labels = np.zeros(shape, np.int32)
    unlabelled = np.ones(shape, bool)
    sign = -1 if largest_first else 1
    for number, mask in enumerate(sorted(masks, key=lambda m: sign * int(np.count_nonzero(m))), start=1):
        taken = np.asarray(mask, bool) & unlabelled
        labels[taken] = number
        unlabelled &= ~taken
    return labels


def eight_bit_rgb(image):
    """A grey 2-D image stretched from its minimum to its maximum over 0 to 255, as the RGB
    picture SAM's processor expects."""
    low, high = float(image.min()), float(image.max())
    scaled = (image.astype(np.float64) - low) * (255.0 / (high - low) if high > low else 0.0)
    grey = np.rint(scaled).astype(np.uint8)
    return np.stack([grey] * 3, axis=-1)


class SamPeer:
    """SAM's automatic mask generation (its default grid of 32 × 32 points) through transformers'
    "mask-generation" pipeline, on the CPU with `threads` threads. 2-D only."""

    def __init__(self, threads, model=SAM_MODEL):
        import torch
        from transformers import pipeline

        torch.set_num_threads(threads)
        self.threads = threads
        self.model = model
        self.generator = pipeline("mask-generation", model=model, device="cpu")

    def masks(self, image):
        """The masks SAM finds on a 2-D image, as boolean arrays of its shape."""
        from PIL import Image

        if image.ndim != 2:
            raise ValueError(f"SAM segments 2-D images, not {image.ndim}-D ones")
        found = self.generator(Image.fromarray(eight_bit_rgb(image)), points_per_batch=64)
        return [np.asarray(mask, bool) for mask in found["masks"]]

    def __call__(self, image):
        return masks_to_labels(self.masks(image), image.shape)


def higra_watershed(image, regions):
    """higra's watershed hierarchy by area on the 4- or 6-adjacency graph weighted by the pixels'
    absolute differences, cut to about `regions` regions. Needs the optional ``higra``."""
    import higra  # only this peer needs higra

    graph = higra.get_4_adjacency_graph(image.shape) if image.ndim == 2 else higra.get_6_adjacency_graph(image.shape)
    weights = higra.weight_graph(graph, image.astype(np.float32), higra.WeightFunction.L1)
    tree, altitudes = higra.watershed_hierarchy_by_area(graph, weights)
    return higra.labelisation_horizontal_cut_from_num_regions(tree, altitudes, regions)


SPEED_PEERS = {
    "felzenszwalb": felzenszwalb,
    "slic": slic_2d_or_3d,
    "watershed": watershed_from_grid,
    "higra": higra_watershed,
}
#: The speed peers that need a package beyond scikit-image: the module each imports.
OPTIONAL_PEER_MODULES = {"higra": "higra", "opencv": "cv2"}
QUALITY_PEERS = {"felzenszwalb": felzenszwalb, "slic": slic_2d_or_3d, "watershed": watershed_from_minima}


def count_regions(labels):
    """Connected areas of one label, with 4-neighbours in 2-D and 6 in 3-D."""
    return int(label(labels.astype(np.int64), background=-1, connectivity=1).max())


# ---- about as many regions as zub_srm ----


class PeerParameters:
    """Parameters that give each peer about as many regions as zub_srm found.

    slic and watershed take the count itself. felzenszwalb's count falls as a power of its scale
    per megapixel, count = c / scale ** a, near a given count: c and a are fitted on the first
    image it meets (`load_image` is called then), and c follows the count measured on each
    larger one, so that the next size starts from the latest rather than the first."""

    def __init__(self):
        self.felzenszwalb_power = None  # (c, a)

    def choose(self, peer, pixels, regions, load_image):
        if peer == "slic":
            return {"n_segments": regions}
        if peer == "watershed":
            return {"markers": regions}
        if peer == "higra":
            return {"regions": regions}
        if self.felzenszwalb_power is None:
            self.felzenszwalb_power = fit_felzenszwalb_power(load_image(), regions)
        c, a = self.felzenszwalb_power
        return felzenszwalb_params(pixels, (c / regions) ** (1 / a))

    def measured(self, peer, pixels, params, regions):
        if peer == "felzenszwalb":
            a = self.felzenszwalb_power[1]
            self.felzenszwalb_power = (regions * (params["scale"] / (pixels / MEGAPIXEL)) ** a, a)


def felzenszwalb_params(pixels, scale_per_megapixel):
    """felzenszwalb's scale and minimum size are areas in pixels: both grow with the image so
    that an upscaled picture keeps its regions."""
    megapixels = pixels / MEGAPIXEL
    return {
        "scale": scale_per_megapixel * megapixels,
        "sigma": FELZENSZWALB_SIGMA,
        "min_size": max(1, round(MIN_SIZE_PER_MEGAPIXEL * megapixels)),
    }


def fit_felzenszwalb_power(image, regions, tolerance=0.1, max_runs=6):
    """(c, a) through the scale, found by secant steps, that gives `regions` on `image`."""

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
    return found * scale**a, a


def power_law_exponent(point, other):
    """a of count = c / scale ** a through two (scale, count) points; 1 when they do not fix a
    falling power."""
    (scale, count), (other_scale, other_count) = point, other
    if scale == other_scale or count == other_count:
        return 1.0
    a = math.log(count / other_count) / math.log(other_scale / scale)
    return a if a > 0 else 1.0


#: The gradient below which a pixel of OpenCV's pipeline lies in a marker (8-bit levels).
OPENCV_FLAT_GRADIENT = 4


def opencv_watershed(image):
    """OpenCV's marker watershed of a 2-D image: blur, morphological gradient, markers from the connected
    areas of low gradient, ``cv2.watershed``. Images of more than 8 bits go in as an 8-bit copy scaled to
    their own range, which OpenCV's watershed needs. Boundaries are labelled -1."""
    import cv2  # only this peer needs OpenCV

    eight = image if image.dtype == np.uint8 else cv2.normalize(image, None, 0, 255, cv2.NORM_MINMAX, cv2.CV_8U)
    blurred = cv2.GaussianBlur(eight, (5, 5), 0)
    gradient = cv2.morphologyEx(blurred, cv2.MORPH_GRADIENT, np.ones((3, 3), np.uint8))
    flat = (gradient < OPENCV_FLAT_GRADIENT).astype(np.uint8)
    _, markers = cv2.connectedComponents(flat, connectivity=4, ltype=cv2.CV_32S)
    return cv2.watershed(cv2.cvtColor(blurred, cv2.COLOR_GRAY2BGR), markers)
