"""The segmentations the quality benchmark scores, and their parameter grids.

zub_srm gets the stored pixels and, as a setting, how it is told their range:
`levels` "dtype" (the default, the pixel type's range) or "bit depth" (the
data's, 4096 for 12-bit data in uint16), and `statistical_levels`. The peers,
scikit-image's felzenszwalb, slic and watershed (of the Sobel gradient, from
the h-minima), get the image as floats in [0, 1] of its bit depth, so one
setting of theirs means the same on every storage. Every timed call includes
what the method needs besides the image: the conversion to floats, the
smoothing, the gradient and the markers.
"""

import itertools
from dataclasses import dataclass

import numpy as np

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
        return ", ".join(f"{name}={value}" for name, value in self.params
                         if value is not None)


@dataclass(frozen=True)
class Grids:
    """Every method's values for each parameter, per dimension count."""

    srm_Q: tuple
    srm_min_size: dict  # ndim -> sizes
    felzenszwalb: dict  # ndim -> parameter -> values; 2-D only
    watershed: dict
    slic: dict

    def settings(self, method, ndim, storage):
        if method == "zub_srm":
            return srm_settings(self.srm_Q, self.srm_min_size[ndim], storage)
        grid = getattr(self, method).get(ndim)
        return grid_settings(method, grid) if grid else []


FULL_GRIDS = Grids(
    srm_Q=(4, 8, 16, 32, 64, 128, 256, 512),
    srm_min_size={2: (1, 4, 16, 64, 256, 1024), 3: (1, 16, 64, 256, 1024, 4096)},
    felzenszwalb={2: {"scale": (25, 50, 100, 200, 400), "sigma": (0.5, 1.0, 2.0, 3.0),
                      "min_size": (25, 100, 400, 1600)}},
    watershed={2: {"smoothing": (0.0, 1.0, 2.0, 4.0, 6.0),
                   "h": (0.0025, 0.005, 0.01, 0.02, 0.04, 0.08)},
               3: {"smoothing": (0.0, 1.0, 2.0, 4.0), "h": (0.005, 0.01, 0.02, 0.04, 0.08)}},
    slic={2: {"n_segments": (40, 80, 160, 320), "compactness": (0.001, 0.003, 0.01, 0.03),
              "sigma": (1.0, 2.0, 4.0)},
          3: {"n_segments": (100, 300, 1000), "compactness": (0.003, 0.01, 0.03),
              "sigma": (0.0, 1.0)}},
)

QUICK_GRIDS = Grids(
    srm_Q=(8, 32, 128),
    srm_min_size={2: (1, 16), 3: (1, 16)},
    felzenszwalb={2: {"scale": (100, 300), "sigma": (0.8,), "min_size": (10,)}},
    watershed={ndim: {"smoothing": (1.0,), "h": (0.02, 0.05)} for ndim in (2, 3)},
    slic={ndim: {"n_segments": (10, 30), "compactness": (0.1,), "sigma": (0.0,)}
          for ndim in (2, 3)},
)


def grid_settings(method, grid):
    names = list(grid)
    return [Setting(method, tuple(zip(names, values)))
            for values in itertools.product(*(grid[name] for name in names))]


# How zub_srm may be told the data's range on each storage: (levels,
# statistical_levels). "dtype" is the default; on uint8 data every other
# choice is the same setting and is not run.
SRM_RANGE_OPTIONS = {
    "u8": (("dtype", None),),
    "u16": (("dtype", None), ("dtype", 64), ("dtype", 256), ("dtype", 1024), ("dtype", 4096)),
    "12-bit": (("dtype", None), ("bit depth", None), ("bit depth", 256), ("bit depth", 1024)),
}
# What the README recommends: the data's bit depth, and the statistics of an
# 8-bit picture for 16-bit data.
DOCUMENTED_RANGE = ("bit depth", 256)


def srm_settings(Q_values, min_sizes, storage):
    return [Setting("zub_srm", (("Q", Q), ("min_size", min_size), ("levels", levels),
                                ("statistical_levels", statistical)))
            for levels, statistical in SRM_RANGE_OPTIONS[storage.name]
            for Q in Q_values for min_size in min_sizes]


def documented_range(storage):
    """The (levels, statistical_levels) setting the README gives for `storage`."""
    levels, statistical = DOCUMENTED_RANGE
    return (levels, statistical if storage.dtype == "uint16" else None)


def range_keywords(levels, statistical_levels, storage):
    """zub_srm.segment's levels and statistical_levels for a range setting on
    `storage`, None where the default is meant."""
    levels = storage.levels if levels == "bit depth" else storage.default_levels
    return (None if levels == storage.default_levels else levels, statistical_levels)


def srm_keywords(values, storage):
    """zub_srm.segment's keywords for a setting on `storage`."""
    levels, statistical = range_keywords(values["levels"], values["statistical_levels"], storage)
    return {"Q": float(values["Q"]), "min_size": values["min_size"], "levels": levels,
            "statistical_levels": statistical}


def prepare(setting, image, storage):
    """The call that segments `image` with `setting`, returning labels."""
    values = setting.values
    if setting.method == "zub_srm":
        import zub_srm

        keywords = srm_keywords(values, storage)
        return lambda: zub_srm.segment(image, **keywords)
    return PEERS[setting.method](image, storage.top, **values)


def as_unit_floats(image, top):
    return image.astype(np.float64) * (1.0 / top)


def felzenszwalb_call(image, top, scale, sigma, min_size):
    from skimage.segmentation import felzenszwalb

    return lambda: felzenszwalb(as_unit_floats(image, top), scale=scale, sigma=sigma,
                                min_size=min_size)


def watershed_call(image, top, smoothing, h):
    from skimage.filters import gaussian, sobel
    from skimage.measure import label
    from skimage.morphology import h_minima
    from skimage.segmentation import watershed

    def segment():
        floats = as_unit_floats(image, top)
        if smoothing:
            floats = gaussian(floats, sigma=smoothing)
        gradient = sobel(floats)
        markers = label(h_minima(gradient, h), connectivity=1)
        return watershed(gradient, markers)

    return segment


def slic_call(image, top, n_segments, compactness, sigma):
    from skimage.segmentation import slic

    return lambda: slic(as_unit_floats(image, top), n_segments=n_segments,
                        compactness=compactness, sigma=sigma, channel_axis=None)


PEERS = {"felzenszwalb": felzenszwalb_call, "watershed": watershed_call, "slic": slic_call}
