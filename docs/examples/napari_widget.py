"""
The napari widget
=================

Opens napari with the bundled cells image and the widget "Segment by region merging" docked; a
3-D volume beside it shows the live preview of the current slice. This example needs
``pip install ".[napari]"`` and a display, so the documentation shows it without running it, with
the screenshot the test suite takes under Xvfb:

.. image:: /_static/napari_widget.png
   :alt: napari with the widget docked and the cells sample segmented
"""

# sphinx_gallery_thumbnail_path = '_static/napari_widget.png'

import napari
import numpy as np

viewer = napari.Viewer()
viewer.open_sample("zub_srm", "cells")

rng = np.random.default_rng(0)
volume = np.clip(rng.normal(60, 8, (64, 128, 128)), 0, 255).astype(np.uint8)
volume[16:48, 32:96, 40:80] += 100
viewer.add_image(volume, name="volume")

dock, widget = viewer.window.add_plugin_dock_widget("zub_srm", "Segment by region merging")
widget.q.value = 64
widget.min_size.value = 20

if __name__ == "__main__":
    napari.run()
