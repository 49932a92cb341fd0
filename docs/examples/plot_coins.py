"""
Coins: a photograph from scikit-image
=====================================

scikit-image's bundled ``coins`` photograph (8-bit grey levels) at three scales, with
``min_size`` joining the specks of the textured background to their neighbours.
"""

import matplotlib.pyplot as plt
from skimage import data
from skimage.segmentation import mark_boundaries

import zub_srm

coins = data.coins()
figure, axes = plt.subplots(1, 3, figsize=(12, 3.6))
for ax, Q in zip(axes, [16, 64, 256]):
    labels, means = zub_srm.segment(coins, Q=Q, min_size=100, return_means=True)
    ax.imshow(mark_boundaries(means, labels, color=(1, 0.3, 0)))
    ax.set_title(f"Q = {Q}, min_size = 100: {labels.max()} regions")
    ax.set_axis_off()
plt.tight_layout()
