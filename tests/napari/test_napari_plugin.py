"""The napari widget "Segment by region merging" in a real viewer (under Xvfb where there is no screen).

Skipped where napari, pytest-qt or a display is missing. ZUB_SRM_SCREENSHOT_DIR names the folder of
the screenshot artifact, napari_widget.png (default: a temporary folder).
"""

import os
import tempfile
import time
from pathlib import Path

import numpy as np
import pytest
from napari_viewer import (
    NAPARI_WARNINGS,
    RUN_TIMEOUT_MS,
    docked_widget,
    segment_whole_and_wait,
    wait_for_previews,
)
from qtpy.QtCore import QTimer

import zub_srm
from zub_srm_napari import Settings, cells_image, segment_layer_data

pytestmark = NAPARI_WARNINGS


@pytest.fixture
def viewer_and_widget(request):
    return docked_widget(request)


def volume_with_boxes(shape, seed=0):
    rng = np.random.default_rng(seed)
    volume = np.full(shape, 40.0, np.float32)
    z, y, x = (extent // 4 for extent in shape)
    volume[z : 3 * z, y : 3 * y, x : 2 * x] = 150
    volume[z : 2 * z, 2 * y : 3 * y, 2 * x : 3 * x] = 220
    volume += rng.normal(0, 4, shape).astype(np.float32)
    return np.clip(volume, 0, 255).astype(np.uint8)


@pytest.mark.parametrize(
    "settings",
    [Settings(Q=32), Settings(Q=128, min_size=20, bits=8, statistical_levels=32)],
    ids=["defaults", "every setting"],
)
def test_the_widget_segments_the_cells_sample_into_a_labels_layer_that_records_its_settings(
    qtbot, viewer_and_widget, settings
):
    viewer, widget = viewer_and_widget
    viewer.open_sample("zub_srm", "cells")
    widget.reset_choices()
    widget.q.value, widget.min_size.value = settings.Q, settings.min_size
    widget.bits.value = settings.bits
    widget.statistical_levels.value = settings.statistical_levels or 0
    assert widget.settings() == settings
    segment_whole_and_wait(qtbot, widget)
    wait_for_previews(qtbot, widget)

    layer = viewer.layers["cells regions"]
    expected = zub_srm.segment(cells_image(), **settings.keywords())
    np.testing.assert_array_equal(layer.data, expected)
    record = layer.metadata["zub_srm"]
    assert {key: record[key] for key in ("image", "Q", "min_size", "bits", "statistical_levels", "scope")} == {
        "image": "cells",
        "Q": settings.Q,
        "min_size": settings.min_size,
        "bits": settings.bits,
        "statistical_levels": settings.statistical_levels,
        "scope": "image",
    }
    assert record["regions"] == expected.max()
    assert widget.status.value.startswith(f"image: {expected.max()} regions")

    folder = Path(os.environ.get("ZUB_SRM_SCREENSHOT_DIR") or tempfile.mkdtemp(prefix="zub_srm_screenshot_"))
    folder.mkdir(parents=True, exist_ok=True)
    screenshot = viewer.screenshot(
        folder / "napari_widget.png" if settings == Settings(Q=32) else None, canvas_only=False
    )
    assert screenshot.ndim == 3 and screenshot.shape[0] > 300 and screenshot[..., :3].std() > 10


@pytest.mark.parametrize("mask_type", ["labels", "shapes"])
def test_label_0_outside_a_mask_from_a_labels_or_a_shapes_layer(qtbot, viewer_and_widget, mask_type):
    viewer, widget = viewer_and_widget
    image = cells_image()
    viewer.add_image(image, name="cells")
    if mask_type == "labels":
        outline = np.zeros(image.shape, np.uint8)
        outline[40:200, 60:180] = 3
        mask_layer = viewer.add_labels(outline, name="outline")
        inside = outline != 0
    else:
        mask_layer = viewer.add_shapes([[[30, 30], [30, 220], [180, 120]]], shape_type="polygon", name="outline")
        inside = mask_layer.to_masks(image.shape)[0]
    widget.reset_choices()
    widget.image.value, widget.mask.value = viewer.layers["cells"], mask_layer
    segment_whole_and_wait(qtbot, widget)

    labels = viewer.layers["cells regions"].data
    assert not labels[~inside].any()
    assert labels[inside].min() >= 1
    np.testing.assert_array_equal(labels, segment_layer_data(image, Settings(), inside))
    assert viewer.layers["cells regions"].metadata["zub_srm"]["mask"] == "outline"


def coloured_cells():
    """The cells in colour: the left half's hues swapped, so that grey levels alone do not tell it."""
    grey = cells_image()
    rgb = np.stack([grey, 255 - grey, grey // 2], axis=-1)
    rgb[:, :128] = rgb[:, :128, ::-1]
    return rgb


def test_an_rgb_layer_is_segmented_in_colour_along_its_last_axis(qtbot, viewer_and_widget):
    viewer, widget = viewer_and_widget
    rgb = coloured_cells()
    viewer.add_image(rgb, name="colour", rgb=True)
    widget.reset_choices()
    widget.image.value = viewer.layers["colour"]
    assert widget.channel_axis.value == 2
    assert list(widget.channel_axis.choices) == [None, 2]
    wait_for_previews(qtbot, widget)
    expected = zub_srm.segment(rgb, 32.0, channel_axis=-1)
    np.testing.assert_array_equal(viewer.layers["colour regions"].data, expected)  # the live preview
    segment_whole_and_wait(qtbot, widget)
    layer = viewer.layers["colour regions"]
    np.testing.assert_array_equal(layer.data, expected)
    assert layer.metadata["zub_srm"]["channel_axis"] == 2 and layer.data.shape == rgb.shape[:2]

    widget.channel_axis.value = None
    widget.segment_whole()
    assert widget.whole_run is None and widget.status.value == "'colour': an RGB layer's channel axis is its last, 2"


def test_a_volume_of_channels_is_previewed_and_segmented_along_its_channel_axis(qtbot, viewer_and_widget):
    viewer, widget = viewer_and_widget
    volume = np.stack([volume_with_boxes((12, 40, 48), seed) for seed in (1, 2)])  # C, Z, Y, X
    volume[1, :, :, :24] = 255 - volume[1, :, :, :24]
    viewer.add_image(volume, name="channels", scale=(1, 3, 1, 1), translate=(0, 6, 2, 0))
    widget.reset_choices()
    assert widget.channel_axis.value is None
    assert list(widget.channel_axis.choices) == [None, 0]
    widget.channel_axis.value = 0
    assert widget.run_button.text == "Segment whole volume"

    viewer.dims.set_point(1, 6 + 3 * 7)  # the world z of slice 7
    wait_for_previews(qtbot, widget)
    preview = viewer.layers["channels preview"]
    np.testing.assert_array_equal(preview.data, zub_srm.segment(volume[:, 7], 32.0, channel_axis=0))
    assert preview.metadata["zub_srm"]["scope"] == "slice 7 of axis 1"
    np.testing.assert_array_equal(preview.scale, (1, 1))
    np.testing.assert_array_equal(preview.translate, (2, 0))

    segment_whole_and_wait(qtbot, widget)
    regions = viewer.layers["channels regions"]
    np.testing.assert_array_equal(regions.data, zub_srm.segment(volume, 32.0, channel_axis=0))
    np.testing.assert_array_equal(regions.scale, (3, 1, 1))
    np.testing.assert_array_equal(regions.translate, (6, 2, 0))
    assert "channels preview" not in viewer.layers


def test_a_mask_of_another_scale_and_translation_applies_where_the_viewer_shows_it(qtbot, viewer_and_widget):
    viewer, widget = viewer_and_widget
    volume = volume_with_boxes((10, 64, 64))
    viewer.add_image(volume, name="stack", scale=(2, 1, 1))
    coarse = np.zeros((10, 32, 32), np.uint8)  # half the resolution in y and x, shifted by 8 pixels in x
    coarse[:, 4:28, 6:20] = 1
    viewer.add_labels(coarse, name="coarse", scale=(2, 2, 2), translate=(0, 0.5, 8.5))
    inside = np.zeros(volume.shape, bool)
    inside[:, 8:56, 20:48] = True  # coarse pixel k covers fine pixels 2k and 2k + 1, 8 further in x
    widget.reset_choices()
    widget.image.value, widget.mask.value = viewer.layers["stack"], viewer.layers["coarse"]

    viewer.dims.set_point(0, 2 * 4)  # the world z of slice 4
    wait_for_previews(qtbot, widget)
    np.testing.assert_array_equal(
        viewer.layers["stack preview"].data, segment_layer_data(volume[4], Settings(), inside[4])
    )
    segment_whole_and_wait(qtbot, widget)
    labels = viewer.layers["stack regions"].data
    np.testing.assert_array_equal(labels, segment_layer_data(volume, Settings(), inside))
    assert not labels[~inside].any() and labels[inside].min() == 1


def test_the_live_preview_follows_the_settings_and_the_slice_and_the_button_does_the_whole_volume(
    qtbot, viewer_and_widget
):
    viewer, widget = viewer_and_widget
    volume = volume_with_boxes((40, 64, 64))
    viewer.add_image(volume, name="stack")
    widget.reset_choices()
    assert widget.run_button.text == "Segment whole volume"

    for z, Q in [(10, 32.0), (10, 200.0), (25, 200.0)]:
        viewer.dims.set_current_step(0, z)
        widget.q.value = Q
        wait_for_previews(qtbot, widget)
        preview = viewer.layers["stack preview"]
        np.testing.assert_array_equal(preview.data, zub_srm.segment(volume[z], Q=Q))
        assert preview.metadata["zub_srm"]["scope"] == f"slice {z} of axis 0"
        assert "stack regions" not in viewer.layers

    segment_whole_and_wait(qtbot, widget)
    np.testing.assert_array_equal(viewer.layers["stack regions"].data, zub_srm.segment(volume, Q=200.0))
    assert viewer.layers["stack regions"].metadata["zub_srm"]["scope"] == "volume"
    assert "stack preview" not in viewer.layers


def test_cancel_stops_a_whole_volume_run_and_leaves_the_labels_as_they_were(qtbot, viewer_and_widget):
    viewer, widget = viewer_and_widget
    noise = np.random.default_rng(2).integers(0, 256, (256, 256, 256), dtype=np.uint8)
    viewer.add_image(noise, name="noise")
    widget.live_preview.value = False
    widget.reset_choices()
    widget.q.value = 1000.0
    widget.segment_whole()
    qtbot.waitUntil(lambda: widget.status.value.startswith("segmenting"), timeout=RUN_TIMEOUT_MS)
    assert widget.cancel_button.enabled and not widget.run_button.enabled
    widget.cancel_button.clicked.emit()
    qtbot.waitUntil(lambda: widget.whole_run is None, timeout=RUN_TIMEOUT_MS)
    assert widget.status.value == "cancelled: the labels are as they were"
    assert "noise regions" not in viewer.layers
    assert widget.run_button.enabled and not widget.cancel_button.enabled


def test_the_viewer_stays_responsive_while_a_512_cubed_volume_segments(qtbot, viewer_and_widget):
    viewer, widget = viewer_and_widget
    volume = volume_with_boxes((512, 512, 512))
    viewer.add_image(volume, name="big")
    widget.live_preview.value = False
    widget.reset_choices()
    ticks = []
    clock = QTimer(interval=100)
    clock.timeout.connect(lambda: ticks.append(time.perf_counter()))
    clock.start()
    try:
        segment_whole_and_wait(qtbot, widget)
    finally:
        clock.stop()
    gaps = np.diff(ticks)
    assert len(ticks) > 10
    assert gaps.max() < 2.0, f"the event loop stalled for {gaps.max():.1f} s"
    assert viewer.layers["big regions"].data.shape == volume.shape
