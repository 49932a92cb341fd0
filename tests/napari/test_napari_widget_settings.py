"""The widget's auto Q, data range and order sigma, and a run cancelled by closing the viewer, in a real viewer.

Skipped where napari, pytest-qt or a display is missing (see napari_viewer).
"""

import os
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

import zub_srm
from zub_srm_napari import cells_image, run_folders

pytestmark = NAPARI_WARNINGS


@pytest.fixture
def viewer_and_widget(request):
    return docked_widget(request)


def disc(shape):
    rows, columns = np.indices(shape)
    return (rows - shape[0] / 2) ** 2 + (columns - shape[1] / 2) ** 2 <= (min(shape) / 3) ** 2


CELLS = cells_image()
CELLS_AS_FLOATS = CELLS.astype(np.float32) * 3 + 10  # 19 to 751: outside [0, 1]
FLOATS_RANGE = (float(CELLS_AS_FLOATS.min()), float(CELLS_AS_FLOATS.max()))


@pytest.mark.parametrize(
    ("image", "controls", "keywords"),
    [
        (CELLS, {"q_auto": True}, {"Q": "auto"}),
        (CELLS, {"q_auto": True, "min_size": 50, "mask": disc}, {"Q": "auto", "min_size": 50, "mask": disc}),
        (CELLS, {"order_sigma": 1.5, "q": 64.0}, {"Q": 64.0, "order_sigma": 1.5}),
        (CELLS_AS_FLOATS, {"data_range": "image"}, {"data_range": FLOATS_RANGE}),
        (
            CELLS_AS_FLOATS,
            {"data_range": "custom", "range_low": -5.0, "range_high": 1000.0, "q_auto": True},
            {"Q": "auto", "data_range": (-5.0, 1000.0)},
        ),
        (CELLS / 255.0, {"data_range": "unit", "order_sigma": 0.8}, {"order_sigma": 0.8}),
    ],
    ids=[
        "auto Q",
        "auto Q, min size, mask",
        "order sigma",
        "floats: their min to max",
        "floats: low to high, auto Q",
        "floats in [0, 1]",
    ],
)
def test_the_controls_give_segments_arguments_and_the_layer_records_the_q_used(
    qtbot, viewer_and_widget, image, controls, keywords
):
    viewer, widget = viewer_and_widget
    viewer.add_image(image, name="picture")
    mask = None
    if "mask" in controls:
        mask = controls["mask"](image.shape)
        viewer.add_labels(mask.astype(np.uint8), name="outline")
    widget.reset_choices()
    widget.image.value = viewer.layers["picture"]
    for name, value in controls.items():
        getattr(widget, name).value = viewer.layers["outline"] if name == "mask" else value
    arguments = {**keywords, **({"mask": mask} if mask is not None else {})}
    expected = zub_srm.segment(image, **arguments)
    estimated = {name: value for name, value in arguments.items() if name in ("mask", "data_range")}
    q_used = zub_srm.estimate_q(image, **estimated) if arguments.get("Q") == "auto" else arguments.get("Q", 32.0)

    wait_for_previews(qtbot, widget)  # a 2-D image's preview is the whole image
    np.testing.assert_array_equal(viewer.layers["picture regions"].data, expected)
    segment_whole_and_wait(qtbot, widget)
    layer = viewer.layers["picture regions"]
    np.testing.assert_array_equal(layer.data, expected)
    record = layer.metadata["zub_srm"]
    assert record["Q_chosen"] == q_used
    assert record["Q"] == keywords.get("Q", controls.get("q", 32.0))
    assert record["data_range"] == keywords.get("data_range")
    assert record["order_sigma"] == keywords.get("order_sigma")
    assert record["min_size"] == keywords.get("min_size")
    note = f", Q auto: {q_used:.6g}" if arguments.get("Q") == "auto" else ""
    assert widget.status.value.startswith(f"image: {expected.max()} regions in ") and widget.status.value.endswith(
        f" s{note}"
    )


def test_floats_outside_0_to_1_are_refused_naming_the_widgets_data_range_which_integers_do_not_take(
    qtbot, viewer_and_widget
):
    viewer, widget = viewer_and_widget
    viewer.add_image(CELLS_AS_FLOATS, name="floats")
    viewer.add_image(CELLS, name="levels")
    widget.reset_choices()
    widget.image.value = viewer.layers["floats"]
    assert widget.data_range.enabled and not widget.range_low.enabled
    segment_whole_and_wait(qtbot, widget)
    assert "outside data_range (0.0, 1.0)" in widget.status.value
    assert widget.status.value.endswith("(here: set the data range, to the image's min to max or to low to high)")
    assert "floats regions" not in viewer.layers

    widget.image.value = viewer.layers["levels"]
    widget.data_range.value = "custom"
    assert not widget.data_range.enabled and not widget.range_low.enabled
    assert widget.settings().data_range is None


def test_closing_the_viewer_during_a_whole_volume_run_kills_its_child_and_removes_its_folder(qtbot, viewer_and_widget):
    viewer, widget = viewer_and_widget
    noise = np.random.default_rng(3).integers(0, 256, (256, 256, 256), dtype=np.uint8)
    viewer.add_image(noise, name="noise")
    widget.live_preview.value = False
    widget.reset_choices()
    widget.q.value = 1000.0
    ours = f"{run_folders.PREFIX}{os.getpid()}_"
    before = {path for path in Path(run_folders.shared_folder()).iterdir() if path.name.startswith(ours)}
    widget.segment_whole()
    qtbot.waitUntil(lambda: widget.status.value.startswith("segmenting"), timeout=RUN_TIMEOUT_MS)
    (folder,) = {path for path in Path(run_folders.shared_folder()).iterdir() if path.name.startswith(ours)} - before
    assert (folder / "image.npy").exists() and children_given(folder)

    viewer.close()
    qtbot.waitUntil(lambda: not folder.exists() and not children_given(folder), timeout=RUN_TIMEOUT_MS)


def children_given(folder: Path) -> list[int]:
    """The live (not zombie) processes whose command line names `folder`: the run's child."""
    found = []
    for entry in Path("/proc").iterdir():
        try:
            named = str(folder).encode() in (entry / "cmdline").read_bytes().split(b"\0")
            if named and (entry / "stat").read_text().rsplit(")", 1)[1].split()[0] != "Z":
                found.append(int(entry.name))
        except (OSError, ValueError):
            continue
    return found


def test_auto_q_on_a_volume_previews_with_the_slices_q_and_segments_with_the_volumes(qtbot, viewer_and_widget):
    viewer, widget = viewer_and_widget
    rng = np.random.default_rng(4)
    volume = np.clip(rng.normal(100, 6, (12, 64, 64)), 0, 255).astype(np.uint8)
    volume[:, 16:48, 20:40] += 60
    volume[6:] = np.clip(volume[6:] + rng.normal(0, 12, volume[6:].shape), 0, 255).astype(np.uint8)  # noisier below
    viewer.add_image(volume, name="stack")
    widget.reset_choices()
    widget.q_auto.value = True
    assert not widget.q.enabled
    for z in (2, 9):
        viewer.dims.set_current_step(0, z)
        wait_for_previews(qtbot, widget)
        slice_q = zub_srm.estimate_q(volume[z])
        np.testing.assert_array_equal(viewer.layers["stack preview"].data, zub_srm.segment(volume[z], "auto"))
        assert widget.status.value.endswith(f", Q auto: {slice_q:.6g}")
        assert viewer.layers["stack preview"].metadata["zub_srm"]["Q_chosen"] == slice_q

    segment_whole_and_wait(qtbot, widget)
    volume_q = zub_srm.estimate_q(volume)
    np.testing.assert_array_equal(viewer.layers["stack regions"].data, zub_srm.segment(volume, "auto"))
    assert viewer.layers["stack regions"].metadata["zub_srm"]["Q_chosen"] == volume_q
    assert widget.status.value.endswith(f", Q auto: {volume_q:.6g}")
