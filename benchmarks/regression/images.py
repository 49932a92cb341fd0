"""The images the regression benchmarks segment: piecewise-constant blobs under noise, made the
same on every machine from a seed, in the sizes of everyday use."""

import numpy as np

SEED = 27
SIDE_2D = 1024  # a megapixel
SIDE_3D = 128  # two megavoxels
BLOCK = 32  # the side of a blob in 2-D; half of it in 3-D
NOISE = 12.0  # the deviation of the Gaussian noise, in 8-bit levels


def blobs_2d(seed=SEED):
    """A uint8 image of SIDE_2D² pixels: blocks of eight grey levels, with noise."""
    rng = np.random.default_rng(seed)
    steps = np.kron(rng.integers(0, 8, (SIDE_2D // BLOCK,) * 2), np.ones((BLOCK, BLOCK)))
    return np.clip(steps * 30 + 10 + rng.normal(0, NOISE, steps.shape), 0, 255).astype(np.uint8)


def blobs_3d(seed=SEED):
    """A uint8 volume of SIDE_3D³ voxels: blocks of eight grey levels, with noise."""
    rng = np.random.default_rng(seed)
    side = BLOCK // 2
    steps = np.kron(rng.integers(0, 8, (SIDE_3D // side,) * 3), np.ones((side,) * 3))
    return np.clip(steps * 30 + 10 + rng.normal(0, NOISE, steps.shape), 0, 255).astype(np.uint8)


def to_uint16(image):
    """The 8-bit levels over the whole 16-bit range (so that no bit-depth warning is due)."""
    return image.astype(np.uint16) * 257


def to_float32(image):
    """The 8-bit levels as values from 0 to 1."""
    return image.astype(np.float32) / 255


def colour_2d():
    """An RGB image, channels last: three independent blob images."""
    return np.stack([blobs_2d(SEED + channel) for channel in range(3)], axis=-1)


def disc_mask(shape):
    """True inside the disc (or ball) of a third of the smallest side around the centre."""
    grid = np.indices(shape)
    return sum((axis - extent / 2) ** 2 for axis, extent in zip(grid, shape)) <= (min(shape) / 3) ** 2
