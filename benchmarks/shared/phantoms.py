"""Pictures with known regions, and the noisy images made of them.

A phantom is a float picture in 8-bit grey levels (0 to 255) and its truth: labels 1..k, one
per connected region of one grey level. Every builder takes the phantom's seed, so a phantom
rebuilt in another process is the same.

2-D: warped Voronoi cells and a few small discs on them, each region of its own grey level and
every two touching ones at least MIN_CONTRAST apart; the picture is the average of 3 × 3
samples per pixel, so boundary pixels mix their neighbours' levels as a camera's do. 3-D:
scikit-image's binary blobs, or spheres, on a background.
"""

import numpy as np
from scipy import ndimage, spatial

MIN_CONTRAST = 10.0  # grey levels between touching regions
LEVEL_RANGE = (32.0, 224.0)
REGION_COUNTS = (13, 58)  # 2-D pictures have this many regions, both included
DISC_SHARE = 4  # one region in this many is a small disc on top of the cells
DISC_RADII = (0.006, 0.024)  # as fractions of the side: 3 to 12 pixels at 512²
WARP_PIXELS = 0.04  # boundary displacement, as a fraction of the side
WARP_SMOOTHNESS = 0.08  # its correlation length, as a fraction of the side
SUBSAMPLES = 3  # per pixel and axis
# Pieces smaller than this, left by rasterising (a pixel that touches its cell only diagonally,
# the sliver of a covered sphere), join the region they border most.
FRAGMENT_PIXELS = 8
SPHERE_COUNTS = (20, 40)
SPHERE_RADII = (0.05, 0.15)  # as fractions of the side


def phantom(kind, shape, seed):
    """(picture, truth) of the kind "cells", "blobs" or "spheres"."""
    return BUILDERS[kind](shape, seed)


# ---- 2-D cells ----


def cells(shape, seed):
    rng = np.random.default_rng(seed)
    count = int(rng.integers(REGION_COUNTS[0], REGION_COUNTS[1] + 1))
    disc_count = max(2, count // DISC_SHARE)
    seeds = rng.uniform(0, 1, (count - disc_count, 2)) * shape
    tree = spatial.cKDTree(seeds)
    warp = warp_field(shape, rng)
    side = max(shape)
    centres = rng.uniform(0, 1, (disc_count, 2)) * shape
    radii = rng.uniform(*DISC_RADII, disc_count) * side

    def region_at(offset):
        """The region number at each pixel's centre moved by `offset` pixels: the warped Voronoi
        cell, or the disc covering it (later discs on top)."""
        points = np.indices(shape, dtype=float) + 0.5 + offset
        region = tree.query((points + warp).reshape(2, -1).T)[1].reshape(shape)
        for number, (centre, radius) in enumerate(zip(centres, radii), start=len(seeds)):
            inside = ((points - centre[:, None, None]) ** 2).sum(axis=0) < radius**2
            region[inside] = number
        return region

    region = without_fragments(region_at(0.0))
    levels = contrasting_levels(adjacent_pairs(region, count), count, rng)
    steps = (np.arange(SUBSAMPLES) + 0.5) / SUBSAMPLES - 0.5
    picture = np.zeros(shape)
    for dy in steps:
        for dx in steps:
            picture += levels[region_at(np.array([dy, dx])[:, None, None])]
    return picture / SUBSAMPLES**2, connected_truth(region)


def warp_field(shape, rng):
    """A smooth random displacement of every pixel, (2, *shape) in pixels."""
    side = max(shape)
    field = rng.normal(0, 1, (2, *shape))
    field = np.stack([ndimage.gaussian_filter(axis, WARP_SMOOTHNESS * side, mode="wrap") for axis in field])
    return field * (WARP_PIXELS * side / max(field.std(), 1e-12))


# ---- 3-D volumes ----


def blobs(shape, seed):
    from skimage.data import binary_blobs

    side = shape[0]
    assert shape == (side,) * 3, "blob volumes are cubes"
    rng = np.random.default_rng(seed)
    foreground = binary_blobs(length=side, blob_size_fraction=0.1, n_dim=3, volume_fraction=0.3, rng=seed)
    region, count = ndimage.label(foreground)
    # Blobs touch the background only: each keeps its contrast to it.
    background = rng.uniform(*LEVEL_RANGE)
    levels = np.concatenate([[background], away_from(background, count, rng)])
    return levels[region], connected_truth(region)


def spheres(shape, seed):
    rng = np.random.default_rng(seed)
    count = int(rng.integers(SPHERE_COUNTS[0], SPHERE_COUNTS[1] + 1))
    side = min(shape)
    region = np.zeros(shape, np.int64)
    grid = np.indices(shape, dtype=float) + 0.5
    for number in range(1, count + 1):  # later spheres cover earlier ones
        centre = rng.uniform(0, 1, 3) * shape
        radius = rng.uniform(*SPHERE_RADII) * side
        inside = ((grid - centre[:, None, None, None]) ** 2).sum(axis=0) < radius**2
        region[inside] = number
    region = without_fragments(region)
    levels = contrasting_levels(adjacent_pairs(region, count + 1), count + 1, rng)
    return levels[region], connected_truth(region)


# ---- levels and truth ----


def adjacent_pairs(region, count):
    """Set of (a, b), a < b, of region numbers that touch along an axis."""
    pairs = set()
    for axis in range(region.ndim):
        a = np.moveaxis(region, axis, 0)[:-1].ravel()
        b = np.moveaxis(region, axis, 0)[1:].ravel()
        differ = a != b
        codes = np.unique(np.minimum(a, b)[differ] * count + np.maximum(a, b)[differ])
        pairs.update(zip((codes // count).tolist(), (codes % count).tolist()))
    return pairs


def contrasting_levels(pairs, count, rng, attempts=200):
    """A grey level per region, at least MIN_CONTRAST from each touching one (regions in order;
    a region with no such level after `attempts` draws takes the draw farthest from its
    neighbours)."""
    neighbours = [[] for _ in range(count)]
    for a, b in pairs:
        neighbours[max(a, b)].append(min(a, b))
    levels = np.zeros(count)
    for region in range(count):
        placed = levels[neighbours[region]]
        draws = rng.uniform(*LEVEL_RANGE, attempts)
        gaps = np.abs(draws[:, None] - placed[None, :]).min(axis=1) if len(placed) else np.full(attempts, np.inf)
        good = np.flatnonzero(gaps >= MIN_CONTRAST)
        levels[region] = draws[good[0]] if len(good) else draws[np.argmax(gaps)]
    return levels


def away_from(level, count, rng):
    """`count` levels at least MIN_CONTRAST from `level`."""
    low, high = LEVEL_RANGE
    below = max(0.0, level - MIN_CONTRAST - low)
    above = max(0.0, high - level - MIN_CONTRAST)
    draws = rng.uniform(0, below + above, count)
    return np.where(draws < below, low + draws, level + MIN_CONTRAST + draws - below)


def without_fragments(region):
    """The region map with every piece below FRAGMENT_PIXELS given the region number it borders
    most."""
    from skimage.measure import label

    region = region.copy()
    pieces = label(region + 1, background=0, connectivity=1)
    sizes = np.bincount(pieces.ravel())
    for piece, where in enumerate(ndimage.find_objects(pieces), start=1):
        if where is None or sizes[piece] >= FRAGMENT_PIXELS:
            continue
        window = tuple(slice(max(0, axis.start - 1), axis.stop + 1) for axis in where)
        inside = pieces[window] == piece
        border = ndimage.binary_dilation(inside) & ~inside
        region[window][inside] = np.bincount(region[window][border]).argmax()
    return region


def connected_truth(region):
    """Labels 1..k, one per connected area (4- or 6-neighbours) of one region number."""
    from skimage.measure import label

    return label(region + 1, background=0, connectivity=1).astype(np.int32)


BUILDERS = {"cells": cells, "blobs": blobs, "spheres": spheres}
