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
        ("coins", coins, zub_srm.segment(coins, 32, return_means=True), lambda image: image),
        ("volume (slice z = 24)", volume, zub_srm.segment(volume, 32, return_means=True), lambda image: image[24]),
    ]

    figure = Figure(figsize=(8, 8), layout="constrained")
    for row, (name, image, (labels, means), shown) in enumerate(rows):
        panels = [(f"input, {len(np.unique(image))} grey levels", image), (f"Q = 32, {labels.max()} regions", means)]
        for column, (label, picture) in enumerate(panels):
            axes = figure.add_subplot(2, 2, 2 * row + column + 1)
            axes.imshow(shown(picture), cmap="gray", vmin=image.min(), vmax=image.max())
            axes.set_title(f"{name}, {label}", fontsize="medium")
            axes.set_axis_off()
    figure.savefig(output, dpi=100)
    for name, image, (labels, _), _ in rows:
        shape = "x".join(map(str, image.shape))
        print(f"{name}: {shape} {image.dtype}, {len(np.unique(image))} grey levels in, {labels.max()} regions out")
    print(f"wrote {output}")


if __name__ == "__main__":
    main()
