"""
A 12-bit stack in uint16
========================

Camera data of 12 bits stored as ``uint16`` spans 1/16 of the type's range. By default the merge
test assumes all 65,536 levels and merges the stack into a few regions; ``levels=4096`` says what
the data are, and ``statistical_levels=256`` runs the test as on an 8-bit picture while the means
keep all 12 bits. The stack is eight time points of the bundled cells image, drifting, under
camera noise; each is segmented on its own, as ``zub-srm`` does with the T axis of a TIFF.
"""

import matplotlib.pyplot as plt
import numpy as np
from skimage.segmentation import mark_boundaries

import zub_srm
from zub_srm_napari import cells_image

rng = np.random.default_rng(1)
cells = cells_image().astype(np.float64) * 16
stack = np.stack([np.roll(cells, 3 * t, axis=1) + rng.normal(0, 40, cells.shape) for t in range(8)])
stack = np.clip(stack, 0, 4095).astype(np.uint16)
print(f"stack {stack.shape}, {stack.dtype}, values {stack.min()} to {stack.max()}")

settings = [
    ("default levels", {}),
    ("levels=4096", {"levels": 4096}),
    ("levels=4096, statistical_levels=256", {"levels": 4096, "statistical_levels": 256}),
]
counts = {
    title: [zub_srm.segment(frame, Q=32, min_size=20, **keywords).max() for frame in stack]
    for title, keywords in settings
}

figure = plt.figure(figsize=(12, 7))
for column, (title, keywords) in enumerate(settings):
    labels = zub_srm.segment(stack[0], Q=32, min_size=20, **keywords)
    ax = figure.add_subplot(2, 3, column + 1)
    ax.imshow(mark_boundaries(stack[0] / 4095, labels, color=(1, 0.3, 0)))
    ax.set_title(f"{title}\nt = 0: {labels.max()} regions", fontsize="medium")
    ax.set_axis_off()
ax = figure.add_subplot(2, 1, 2)
for title, values in counts.items():
    ax.plot(range(len(stack)), values, marker="o", label=title)
ax.set_yscale("log")
ax.set_xlabel("time point")
ax.set_ylabel("regions")
ax.legend()
plt.tight_layout()
