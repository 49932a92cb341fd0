"""napari plugin of zub_srm: the widget "Segment by region merging" and the cells sample.

Importing this package loads neither napari nor Qt; `zub_srm_napari.separate_process` runs a
segmentation in a child process that can be cancelled, also without a viewer.
"""

from .sample_data import cells_image
from .segmentation import Settings, segment_layer_data, segment_with_q

__all__ = ["Settings", "cells_image", "segment_layer_data", "segment_with_q"]
