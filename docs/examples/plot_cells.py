"""
Cells: region boundaries and means
==================================

The bundled microscopy-like image, segmented at ``Q = 32`` with ``min_size = 20``: its region
boundaries, the image of region means, and the area of every region as
``skimage.measure.regionprops`` measures it on the labels.
"""

import matplotlib.pyplot as plt
import numpy as np
from skimage.measure import regionprops
from skimage.segmentation import mark_boundaries

import zub_srm
from zub_srm_napari import cells_image

image = cells_image()
labels, means = zub_srm.segment(image, Q=32, min_size=20, return_means=True)
regions = regionprops(labels, intensity_image=image)
print(f"{labels.max()} regions; the largest: {max(region.area for region in regions)} pixels")

figure, axes = plt.subplots(1, 3, figsize=(12, 4))
axes[0].imshow(mark_boundaries(image, labels, color=(1, 0.3, 0)))
axes[0].set_title(f"boundaries, {labels.max()} regions")
axes[1].imshow(means, cmap="gray")
axes[1].set_title("each pixel its region's mean")
for ax in axes[:2]:
    ax.set_axis_off()
areas = np.array([region.area for region in regions])
axes[2].hist(areas, bins=np.geomspace(areas.min(), areas.max(), 20))
axes[2].set_xscale("log")
axes[2].set_xlabel("region area (pixels)")
axes[2].set_ylabel("regions")
plt.tight_layout()
