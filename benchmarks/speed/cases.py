"""The images the speed benchmark segments.

Natural 2-D content (scikit-image's bundled camera picture, upscaled), 3-D volumes of blobs,
and the crafted long-chain image with a natural image of the same size to compare it with.
Every builder is deterministic, so a case rebuilt in another process is the same image.
"""

from dataclasses import dataclass

import numpy as np

NATURAL_Q = 32.0
# Q for the long-chain pair: every pair passes the merge test, so both images end as one
# region after the same number of merges.
MERGE_EVERYTHING_Q = 1e-9
NOISE_SIGMA = 2.0  # grey levels of 8-bit content
SEED = 4
LONG_CHAIN_SHAPE = (4, 32767)


@dataclass(frozen=True)
class Case:
    content: str  # a key of BUILDERS
    shape: tuple
    dtype: str  # "uint8", "uint16" or "uint32"
    Q: float
    peers: tuple = ()  # scikit-image peers timed on the same image

    @property
    def pixels(self):
        return int(np.prod(self.shape))

    @property
    def name(self):
        return f"{self.content} {'×'.join(map(str, self.shape))} {self.dtype}"


@dataclass(frozen=True)
class Sizes:
    natural_sides: tuple  # 2-D natural images are side × side
    volume_sides: tuple  # 3-D volumes are side³
    target_side: int  # the 2-D size the speed targets name
    target_volume_side: int


FULL_SIZES = Sizes(natural_sides=(1024, 2048, 4096), volume_sides=(128, 256), target_side=2048, target_volume_side=256)
QUICK_SIZES = Sizes(natural_sides=(256, 512), volume_sides=(32, 64), target_side=512, target_volume_side=64)
PEERS_2D = ("felzenszwalb", "slic", "watershed")
PEERS_3D = ("slic", "watershed")


def benchmark_cases(sizes):
    """All cases of one run, the uint8 ones first within each size; the peers run on uint8."""
    cases = [
        Case("camera", (side, side), dtype, NATURAL_Q, PEERS_2D if dtype == "uint8" else ())
        for side in sizes.natural_sides
        for dtype in ("uint8", "uint16", "uint32")
    ]
    cases += [
        Case("blobs", (side,) * 3, dtype, NATURAL_Q, PEERS_3D if dtype == "uint8" else ())
        for side in sizes.volume_sides
        for dtype in ("uint8", "uint16")
    ]
    return cases + [
        Case("long chain", LONG_CHAIN_SHAPE, "uint16", MERGE_EVERYTHING_Q),
        Case("camera strip", LONG_CHAIN_SHAPE, "uint16", MERGE_EVERYTHING_Q),
    ]


def build_image(case):
    """The case's image, C-contiguous, of the case's dtype: 8-bit content scaled to the full
    range of wider pixels (255 maps to their maximum)."""
    image = BUILDERS[case.content](case.shape)
    dtype = np.dtype(case.dtype)
    if image.dtype == dtype:
        return image
    assert image.dtype == np.uint8
    return image.astype(dtype) * (np.iinfo(dtype).max // 255)


def with_mild_noise(values, rng):
    """Float grey levels plus Gaussian noise, rounded and clipped to uint8."""
    noisy = values + rng.normal(0.0, NOISE_SIGMA, values.shape)
    return np.clip(np.rint(noisy), 0, 255).astype(np.uint8)


def camera_image(shape, seed=SEED):
    """The camera picture resized to `shape` (bilinear), with mild noise drawn from `seed`."""
    from skimage import data, transform

    resized = transform.resize(data.camera(), shape, order=1, preserve_range=True, anti_aliasing=False)
    return with_mild_noise(resized, np.random.default_rng(seed))


def camera_strip(shape):
    """The camera picture cut into bands of `shape[0]` rows laid side by side, cropped to
    `shape[1]` columns, with mild noise: natural content in the shape of the long-chain image."""
    from skimage import data

    rows, columns = shape
    picture = data.camera()
    bands = picture[: picture.shape[0] // rows * rows].reshape(-1, rows, picture.shape[1])
    strip = bands.transpose(1, 0, 2).reshape(rows, -1)
    assert strip.shape[1] >= columns
    return with_mild_noise(strip[:, :columns].astype(float), np.random.default_rng(SEED))


def blob_volume(shape):
    """Smooth 3-D blobs, each of its own grey level, on a dark background, with mild noise."""
    from skimage import data, measure

    side = shape[0]
    assert shape == (side,) * 3
    rng = np.random.default_rng(SEED)
    blobs = data.binary_blobs(length=side, blob_size_fraction=0.1, n_dim=3, volume_fraction=0.3, rng=SEED)
    labels = measure.label(blobs, connectivity=1)
    levels = np.concatenate([[40.0], rng.uniform(90, 220, labels.max())])
    return with_mild_noise(levels[labels], rng)


def long_chain_image(shape=LONG_CHAIN_SHAPE):
    """uint16 rows of 0, 32767, 1, 32766, ...: the horizontal differences fall strictly from
    left to right, so each merge along a row absorbs the root of the region before it. Every
    other row is shifted up by 32768."""
    rows, columns = shape
    x = np.arange(columns)
    row = np.where(x % 2 == 0, x // 2, 32767 - x // 2)
    image = np.tile(row, (rows, 1))
    image[1::2] += 32768
    return image.astype(np.uint16)


BUILDERS = {"camera": camera_image, "camera strip": camera_strip, "blobs": blob_volume, "long chain": long_chain_image}
