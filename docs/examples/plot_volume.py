"""
A 3-D volume
============

A synthetic 16-bit volume of three balls under noise, segmented as a volume (6-connected regions
across slices) and, for comparison, slice by slice in 2-D: the volume's regions follow the balls
through every slice, the slices' regions are numbered anew in each.
"""

import matplotlib.pyplot as plt
import numpy as np

import zub_srm

rng = np.random.default_rng(0)
z, y, x = np.mgrid[:48, :64, :64]
volume = np.full(z.shape, 10000.0)
for (cz, cy, cx), radius, level in [((24, 20, 20), 13, 30000), ((22, 40, 44), 15, 45000), ((30, 46, 16), 9, 20000)]:
    volume[(z - cz) ** 2 + (y - cy) ** 2 + (x - cx) ** 2 <= radius**2] = level
volume = np.clip(volume + rng.normal(0, 3000, volume.shape), 0, 65535).astype(np.uint16)

labels = zub_srm.segment(volume, Q=32, min_size=50)
per_slice = np.stack([zub_srm.segment(plane, Q=32, min_size=50) for plane in volume])
print(f"volume: {labels.max()} regions in 3-D; slice by slice: {per_slice.max(axis=(1, 2)).sum()} in all")

figure, axes = plt.subplots(3, 3, figsize=(9, 9))
for column, index in enumerate([16, 24, 32]):
    for row, (name, picture) in enumerate([("input", volume), ("3-D labels", labels), ("2-D labels", per_slice)]):
        ax = axes[row, column]
        ax.imshow(picture[index], cmap="gray" if row == 0 else "tab20", interpolation="nearest")
        ax.set_title(f"{name}, z = {index}", fontsize="medium")
        ax.set_axis_off()
plt.tight_layout()
