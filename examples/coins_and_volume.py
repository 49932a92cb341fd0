"""Segments a photograph from scikit-image's bundled data and a synthetic 3-D
volume, and saves a figure of both (default: coins_and_volume.png here).

    pip install ".[examples]" && python examples/coins_and_volume.py [FIGURE.png]
"""

import sys
from pathlib import Path

import numpy as np
from matplotlib.figure import Figure
from skimage import data

import zub_srm

SEGMENTERS = {
    (2, np.uint8): zub_srm.SRM2D_u8,
    (2, np.uint16): zub_srm.SRM2D_u16,
    (3, np.uint8): zub_srm.SRM3D_u8,
    (3, np.uint16): zub_srm.SRM3D_u16,
}


def segment(image, Q):
    """Segments `image` with the class for its dimension count and pixel type."""
    segmenter = SEGMENTERS[image.ndim, image.dtype.type](image, Q)
    segmenter.segment()
    return segmenter.get_result()


def synthetic_volume(seed=0):
    """Three balls of different brightness in a noisy 16-bit volume, 48 x 64 x 64."""
    rng = np.random.default_rng(seed)
    z, y, x = np.mgrid[:48, :64, :64]
    volume = np.full(z.shape, 10000.0)
    for (cz, cy, cx), radius, level in [
        ((24, 20, 20), 13, 30000),
        ((22, 40, 44), 15, 45000),
        ((30, 46, 16), 9, 20000),
    ]:
        volume[(z - cz) ** 2 + (y - cy) ** 2 + (x - cx) ** 2 <= radius**2] = level
    volume += rng.normal(0, 3000, volume.shape)
    return np.clip(volume, 0, 65535).astype(np.uint16)


def main():
    output = Path(sys.argv[1]) if len(sys.argv) > 1 else Path.cwd() / "coins_and_volume.png"
    coins = data.coins()  # 8-bit greyscale photograph shipped with scikit-image
    volume = synthetic_volume()
    rows = [
        ("coins", coins, segment(coins, 32), lambda image: image),
        ("volume (slice z = 24)", volume, segment(volume, 32), lambda image: image[24]),
    ]

    figure = Figure(figsize=(8, 8), layout="constrained")
    for row, (name, image, result, shown) in enumerate(rows):
        for column, (label, picture) in enumerate([("input", image), ("Q = 32", result)]):
            axes = figure.add_subplot(2, 2, 2 * row + column + 1)
            axes.imshow(shown(picture), cmap="gray", vmin=image.min(), vmax=image.max())
            axes.set_title(f"{name}, {label}: {len(np.unique(picture))} grey levels", fontsize="medium")
            axes.set_axis_off()
    figure.savefig(output, dpi=100)
    for name, image, result, _ in rows:
        shape = "x".join(map(str, image.shape))
        print(f"{name}: {shape} {image.dtype}, {len(np.unique(image))} grey levels in, "
              f"{len(np.unique(result))} out")
    print(f"wrote {output}")


if __name__ == "__main__":
    main()
