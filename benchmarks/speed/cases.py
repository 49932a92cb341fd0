"""The images the speed benchmark segments, and the sizes of a run.

The camera picture at each pixel type's own precision (`same_content`: one content as uint8,
uint16 with thousands of levels in use, and float32), in 2-D and as a volume of shifted slices;
the crafted long-chain image with a natural image of the same size to compare it with; and the
8-bit contents scaled to wider pixels (camera, blobs) of earlier runs. Every builder is
deterministic, so a case rebuilt in another process is the same image.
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
    dtype: str  # "uint8", "uint16", "uint32" or "float32"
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
    natural_sides: tuple  # 2-D images of the cases (fresh processes, memory, peers) are side × side
    volume_sides: tuple  # 3-D volumes of the cases are side³
    target_side: int  # the 2-D size the speed targets name
    target_volume_side: int
    growth_sides: tuple  # 2-D sizes of the side-by-side measurements (growth, OpenCV, floors)
    growth_volume_sides: tuple
    felzenszwalb_largest_side: int  # felzenszwalb takes minutes beyond


FULL_SIZES = Sizes(
    natural_sides=(1024, 2048, 4096),
    volume_sides=(128, 256),
    target_side=4096,
    target_volume_side=256,
    growth_sides=(512, 1024, 2048, 4096, 8192),
    growth_volume_sides=(64, 128, 192, 256, 384),
    felzenszwalb_largest_side=2048,
)
QUICK_SIZES = Sizes(
    natural_sides=(256, 512),
    volume_sides=(32, 64),
    target_side=512,
    target_volume_side=64,
    growth_sides=(256, 512, 1024),
    growth_volume_sides=(32, 64, 96),
    felzenszwalb_largest_side=512,
)
#: The pixel types every size is segmented as, in the report's order.
DTYPES = ("uint8", "uint16", "float32")
LEVELS_CONTENT = "camera levels"
PEERS_2D = ("felzenszwalb", "slic", "watershed", "higra")
PEERS_3D = ("slic", "watershed")


def benchmark_cases(sizes):
    """All cases of one run, the uint8 ones first within each size; the peers run on uint8."""
    cases = [
        Case(LEVELS_CONTENT, (side, side), dtype, NATURAL_Q, peers_2d(side, sizes) if dtype == "uint8" else ())
        for side in sizes.natural_sides
        for dtype in DTYPES
    ]
    cases += [
        Case(LEVELS_CONTENT, (side,) * 3, dtype, NATURAL_Q, PEERS_3D if dtype == "uint8" else ())
        for side in sizes.volume_sides
        for dtype in DTYPES
    ]
    return cases + [
        Case("long chain", LONG_CHAIN_SHAPE, "uint16", MERGE_EVERYTHING_Q),
        Case("camera strip", LONG_CHAIN_SHAPE, "uint16", MERGE_EVERYTHING_Q),
    ]


def peers_2d(side, sizes):
    return tuple(peer for peer in PEERS_2D if peer != "felzenszwalb" or side <= sizes.felzenszwalb_largest_side)


def build_image(case):
    """The case's image, C-contiguous, of the case's dtype: `same_content` for the camera levels,
    else 8-bit content scaled to the full range of wider pixels (255 maps to their maximum)."""
    if case.content == LEVELS_CONTENT:
        return same_content(case.shape, np.dtype(case.dtype).type)
    image = BUILDERS[case.content](case.shape)
    dtype = np.dtype(case.dtype)
    if image.dtype == dtype:
        return image
    assert image.dtype == np.uint8
    return image.astype(dtype) * (np.iinfo(dtype).max // 255)


def same_content(shape, dtype):
    """The camera picture upscaled to `shape` (each slice shifted in 3-D) with noise, at `dtype`'s precision.

    One content for every type: levels in [0, 255] rounded to uint8, times 257 rounded to uint16 (the noise
    fills the levels between), divided by 255 as float32 in [0, 1].
    """
    return at_precision(content_levels(shape), dtype)


def content_levels(shape):
    """`same_content`'s levels before rounding: floats in [0, 255]."""
    from skimage import data
    from skimage.transform import resize

    rng = np.random.default_rng(SEED)
    side = shape[-1]
    picture = resize(data.camera().astype(float), (side, side), order=1, preserve_range=True)
    if len(shape) == 3:
        picture = np.stack([np.roll(picture, 3 * z, axis=1) for z in range(shape[0])])
    return np.clip(picture + rng.normal(0, NOISE_SIGMA, picture.shape), 0, 255)


def at_precision(levels, dtype):
    """`content_levels` as `dtype` (numpy.uint8, numpy.uint16 or numpy.float32)."""
    if dtype == np.uint8:
        return np.round(levels).astype(np.uint8)
    if dtype == np.uint16:
        return np.round(levels * 257).astype(np.uint16)
    return (levels / 255).astype(np.float32)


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
