"""The settings the quality benchmark scores each method at, and the call each one makes.

zub_srm gets the stored pixels and, as a setting, how it is told their range: `levels`
"dtype" (the default, the pixel type's range) or "bit depth" (the data's, 4096 for 12-bit
data in uint16), and `statistical_levels`. A few of its settings first smooth the image with
a Gaussian (rounded back to the pixel type), as felzenszwalb and the watershed do: a recipe a
user can follow today, measured to see what it is worth. Others visit the pairs in the order of
a smoothed difference (`order_sigma`), and Q="auto" is scored with its defaults, untuned. The
peers get the image as floats in [0, 1] of its bit depth, so one setting of theirs means the
same on every storage. Every timed call includes what the method needs besides the image: the
conversion to floats, the smoothing, the gradient and the markers.
"""

import itertools
import sys
from dataclasses import dataclass
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "shared"))  # the helpers the studies share

import numpy as np
from peers import QUALITY_PEERS
from scipy import ndimage

import zub_srm

METHODS = ("zub_srm", "felzenszwalb", "watershed", "slic")


@dataclass(frozen=True)
class Setting:
    method: str
    params: tuple  # (name, value) pairs in the grid's order

    @property
    def values(self):
        return dict(self.params)

    @property
    def text(self):
        return ", ".join(f"{name}={value}" for name, value in self.params if value is not None)


@dataclass(frozen=True)
class SrmGrid:
    Q: tuple
    min_size: dict  # ndim -> sizes
    # Other statistical_levels, with the data's bit depth as levels, over fewer sizes:
    statistical_levels: tuple
    statistical_min_size: dict
    # With a Gaussian smoothing first, and only the documented range:
    smoothing: tuple
    smoothed_Q: tuple
    smoothed_min_size: dict
    # Visiting the pairs in the order of a smoothed difference, with levels = the bit depth and
    # statistical_levels 16:
    order_sigma: tuple
    ordered_Q: tuple
    ordered_min_size: dict
    # Q="auto" and its defaults, levels = the bit depth, with these order_sigma:
    automatic_order_sigma: tuple

    def settings(self, ndim, storage):
        full = [("dtype", None), documented_range(storage), ("bit depth", None)]
        swept = [("bit depth", levels) for levels in self.statistical_levels if levels < storage.levels]
        plain = []
        for levels, statistical in distinct_ranges(full + swept, storage):
            sizes = self.min_size[ndim] if (levels, statistical) in full else self.statistical_min_size[ndim]
            plain += [srm_setting(Q, min_size, levels, statistical, None) for Q in self.Q for min_size in sizes]
        smoothed = [
            srm_setting(Q, min_size, *documented_range(storage), smoothing)
            for smoothing in self.smoothing
            for Q in self.smoothed_Q
            for min_size in self.smoothed_min_size[ndim]
        ]
        ordered = [
            srm_setting(Q, min_size, "bit depth", 16, None, order_sigma)
            for order_sigma in self.order_sigma
            for Q in self.ordered_Q
            for min_size in self.ordered_min_size[ndim]
        ]
        automatic = [srm_setting("auto", None, "bit depth", None, None, sigma) for sigma in self.automatic_order_sigma]
        return plain + smoothed + ordered + automatic


def distinct_ranges(ranges, storage):
    """The (levels, statistical_levels) settings that differ on `storage`, first of each kept."""
    first = {}
    for option in ranges:
        first.setdefault(range_keywords(*option, storage), option)
    return list(first.values())


@dataclass(frozen=True)
class Grids:
    """Every method's values for each parameter, per dimension count."""

    srm: SrmGrid
    felzenszwalb: dict  # ndim -> parameter -> values; 2-D only
    watershed: dict
    slic: dict

    def settings(self, method, ndim, storage):
        if method == "zub_srm":
            return self.srm.settings(ndim, storage)
        grid = getattr(self, method).get(ndim)
        return grid_settings(method, grid) if grid else []


FULL_GRIDS = Grids(
    srm=SrmGrid(
        Q=(8, 16, 32, 64, 128, 256, 512, 1024),
        min_size={2: (1, 4, 16, 64, 256, 1024), 3: (1, 16, 64, 256, 1024, 4096)},
        statistical_levels=(16, 32, 64, 128, 256, 1024),
        statistical_min_size={2: (16, 64, 256, 1024), 3: (64, 256, 1024)},
        smoothing=(1.0, 2.0),
        smoothed_Q=(32, 64, 128, 256, 512, 1024),
        smoothed_min_size={2: (16, 64, 256), 3: (64, 256, 1024)},
        order_sigma=(1.0, 2.0),
        ordered_Q=(16, 32, 64, 128, 256, 512, 1024),
        ordered_min_size={2: (64, 256), 3: (256, 1024)},
        automatic_order_sigma=(None, 1.0, 2.0),
    ),
    felzenszwalb={2: {"scale": (6, 12, 25, 50), "sigma": (1.0, 2.0), "min_size": (100, 400, 1600)}},
    watershed={
        2: {"smoothing": (1.0, 2.0, 4.0, 6.0, 8.0), "h": (0.001, 0.0025, 0.005, 0.01, 0.02)},
        3: {"smoothing": (0.0, 1.0, 2.0), "h": (0.005, 0.01, 0.02, 0.04)},
    },
    slic={
        2: {"n_segments": (20, 40, 80), "compactness": (0.01, 0.03, 0.1), "sigma": (1.0, 2.0)},
        # In 3-D the background holds most voxels, and every superpixel it is cut into costs F:
        # slic does best with few.
        3: {"n_segments": (10, 25, 50, 100), "compactness": (0.003, 0.01, 0.03), "sigma": (1.0,)},
    },
)

QUICK_GRIDS = Grids(
    srm=SrmGrid(
        Q=(8, 32, 128),
        min_size={2: (1, 16), 3: (1, 16)},
        statistical_levels=(64,),
        statistical_min_size={2: (16,), 3: (16,)},
        smoothing=(1.0,),
        smoothed_Q=(64,),
        smoothed_min_size={2: (16,), 3: (16,)},
        order_sigma=(1.0,),
        ordered_Q=(32,),
        ordered_min_size={2: (16,), 3: (16,)},
        automatic_order_sigma=(None, 2.0),
    ),
    felzenszwalb={2: {"scale": (100, 300), "sigma": (0.8,), "min_size": (10,)}},
    watershed={ndim: {"smoothing": (1.0,), "h": (0.02, 0.05)} for ndim in (2, 3)},
    slic={ndim: {"n_segments": (10, 30), "compactness": (0.1,), "sigma": (0.0,)} for ndim in (2, 3)},
)


def grid_settings(method, grid):
    names = list(grid)
    return [Setting(method, tuple(zip(names, values))) for values in itertools.product(*(grid[name] for name in names))]


# What the README recommends: the data's bit depth, and the statistics of an 8-bit picture for
# 16-bit data.
DOCUMENTED_RANGE = ("bit depth", 256)


def srm_setting(Q, min_size, levels, statistical_levels, smoothing, order_sigma=None):
    """Q "auto" with min_size None leaves min_size to it."""
    return Setting(
        "zub_srm",
        (
            ("Q", Q),
            ("min_size", min_size),
            ("levels", levels),
            ("statistical_levels", statistical_levels),
            ("smoothing", smoothing),
            ("order_sigma", order_sigma),
        ),
    )


def documented_range(storage):
    """The (levels, statistical_levels) setting the README gives for `storage`."""
    levels, statistical = DOCUMENTED_RANGE
    return (levels, statistical if storage.dtype == "uint16" else None)


def range_keywords(levels, statistical_levels, storage):
    """zub_srm.segment's levels and statistical_levels for a range setting on `storage`, None
    where the default is meant."""
    levels = storage.levels if levels == "bit depth" else storage.default_levels
    return (None if levels == storage.default_levels else levels, statistical_levels)


def srm_keywords(values, storage):
    """zub_srm.segment's keywords for a setting on `storage`."""
    levels, statistical = range_keywords(values["levels"], values["statistical_levels"], storage)
    keywords = {
        "Q": values["Q"] if values["Q"] == "auto" else float(values["Q"]),
        "levels": levels,
        "statistical_levels": statistical,
        "order_sigma": values["order_sigma"],
    }
    if values["min_size"] is not None:
        keywords["min_size"] = values["min_size"]
    return keywords


def prepare(setting, image, storage):
    """The call that segments `image` with `setting`, returning labels."""
    values = setting.values
    if setting.method != "zub_srm":
        return lambda: QUALITY_PEERS[setting.method](image.astype(np.float64) * (1.0 / storage.top), **values)
    keywords = srm_keywords(values, storage)
    if not values["smoothing"]:
        return lambda: zub_srm.segment(image, **keywords)

    def smooth_and_segment():
        smoothed = ndimage.gaussian_filter(image.astype(np.float32), values["smoothing"])
        return zub_srm.segment(np.rint(smoothed).astype(image.dtype), **keywords)

    return smooth_and_segment
