"""A real napari viewer with the widget docked, for the widget's tests (under Xvfb where there is no screen).

Importing this module skips the importing test module where napari, pytest-qt or a display is missing.
"""

import os

import pytest

napari = pytest.importorskip("napari")
pytest.importorskip("pytestqt")
if not (os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY")) or os.environ.get("QT_QPA_PLATFORM") in (
    "offscreen",
    "minimal",
):
    pytest.skip("needs a display: run under xvfb-run", allow_module_level=True)

NAPARI_WARNINGS = [
    # Qt and vispy deprecations inside napari's own code, not this plugin's.
    pytest.mark.filterwarnings("ignore::DeprecationWarning:vispy"),
    pytest.mark.filterwarnings("ignore::DeprecationWarning:napari"),
    pytest.mark.filterwarnings("ignore::DeprecationWarning:magicgui"),
    pytest.mark.filterwarnings("ignore::DeprecationWarning:superqt"),
]

RUN_TIMEOUT_MS = 120_000


def docked_widget(request):
    """A shown viewer and the widget docked in it (for a test module's fixture `viewer_and_widget`)."""
    if not request.config.pluginmanager.hasplugin("napari"):
        pytest.skip("napari's pytest plugin is disabled (-p no:napari)")
    viewer = request.getfixturevalue("make_napari_viewer")(show=True)
    _, widget = viewer.window.add_plugin_dock_widget("zub_srm", "Segment by region merging")
    return viewer, widget


def segment_whole_and_wait(qtbot, widget):
    widget.segment_whole()
    assert widget.whole_run is not None, widget.status.value
    qtbot.waitUntil(lambda: widget.whole_run is None, timeout=RUN_TIMEOUT_MS)


def wait_for_previews(qtbot, widget):
    qtbot.waitUntil(lambda: widget.preview_worker is None and not widget._preview_timer.isActive(), timeout=30_000)
