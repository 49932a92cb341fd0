"""The conditions a phantom is imaged under: noise, and how the pixels are stored.

Noise is in 8-bit grey levels and drawn once per phantom and noise, from a seed, at float
precision; the noisy picture is then stored as uint8, as full-range uint16 (× 257) or as
12-bit data in uint16 (× 4095 / 255), so the three storages of one condition hold the same
picture and noise, each rounded to its own resolution.
"""

from dataclasses import dataclass

import numpy as np
from scipy import ndimage

BLUR_SIGMA = 2.0  # pixels, before the noise of a "blur" condition
# A "gradient" condition lays a ramp of this many grey levels across the picture, in a direction
# drawn from the seed, under its noise: a background that is not flat.
GRADIENT_LEVELS = 40.0


@dataclass(frozen=True)
class Storage:
    name: str
    dtype: str
    levels: int  # grey levels the data spans: the bit depth's 2 ** bits

    @property
    def top(self):
        return self.levels - 1

    @property
    def default_levels(self):
        """The range zub_srm assumes unless told: the dtype's."""
        return int(np.iinfo(self.dtype).max) + 1


STORAGES = {
    "u8": Storage("u8", "uint8", 256),
    "u16": Storage("u16", "uint16", 65536),
    "12-bit": Storage("12-bit", "uint16", 4096),
}


@dataclass(frozen=True)
class Condition:
    kind: str  # a phantom kind: "cells", "blobs" or "spheres"
    noise: str  # "gauss", "poisson", "blur" or "gradient"
    sigma: float  # the Gaussian noise's standard deviation, 8-bit grey levels
    storage: str  # a key of STORAGES

    @property
    def ndim(self):
        return 2 if self.kind == "cells" else 3

    @property
    def name(self):
        where = {"cells": "", "blobs": "3-D blobs, ", "spheres": "3-D spheres, "}[self.kind]
        noise = {
            "gauss": f"σ = {self.sigma:g}",
            "poisson": "Poisson",
            "blur": f"blur {BLUR_SIGMA:g} px + σ = {self.sigma:g}",
            "gradient": f"gradient {GRADIENT_LEVELS:g} + σ = {self.sigma:g}",
        }[self.noise]
        return f"{where}{self.storage}, {noise}"

    @property
    def store(self):
        return STORAGES[self.storage]

    @property
    def same_picture_as_u8(self):
        """The uint8 condition of the same picture and noise."""
        return Condition(self.kind, self.noise, self.sigma, "u8")


def noisy_image(picture, condition, seed):
    """The picture with the condition's noise, stored in its pixel type."""
    rng = np.random.default_rng([seed, NOISE_STREAMS[condition.noise], int(condition.sigma)])
    if condition.noise == "poisson":
        # One photon per grey level: the noise's variance is the signal.
        noisy = rng.poisson(np.clip(picture, 0, None)).astype(float)
    else:
        clean = ndimage.gaussian_filter(picture, BLUR_SIGMA) if condition.noise == "blur" else picture
        if condition.noise == "gradient":
            clean = clean + ramp(picture.shape, rng)
        noisy = clean + rng.normal(0.0, condition.sigma, picture.shape)
    store = condition.store
    return np.clip(np.rint(noisy * (store.top / 255.0)), 0, store.top).astype(store.dtype)


def ramp(shape, rng):
    """GRADIENT_LEVELS across the picture's first two axes in a random direction, mean 0."""
    angle = rng.uniform(0.0, 2.0 * np.pi)
    y, x = (np.indices(shape[:2], dtype=float) + 0.5) / max(shape[:2])
    levels = GRADIENT_LEVELS * (np.cos(angle) * x + np.sin(angle) * y)
    levels -= levels.mean()
    return levels.reshape(levels.shape + (1,) * (len(shape) - 2))


NOISE_STREAMS = {"gauss": 1, "poisson": 2, "blur": 3, "gradient": 4}
