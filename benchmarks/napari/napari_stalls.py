"""How long the napari viewer's event loop is held up while the widget segments a volume whole.

    xvfb-run -a python benchmarks/napari/napari_stalls.py [--size 512] [--rounds 3]

Each round opens a viewer with the widget, adds a SIZE³ uint8 volume (three boxes under noise),
lets the live preview of one slice run, then segments the whole volume while a 100 ms Qt timer
ticks; it prints the three longest gaps between ticks and when, in seconds from the click, the
result arrived. To compare two versions of the plugin, run this once with each on the module
search path (e.g. ``PYTHONPATH=OTHER_CHECKOUT/src``), alternating.
"""

import argparse
import time

import numpy as np


def volume_with_boxes(size: int) -> np.ndarray:
    rng = np.random.default_rng(0)
    volume = np.full((size,) * 3, 40.0, np.float32)
    quarter = size // 4
    volume[quarter : 3 * quarter, quarter : 3 * quarter, quarter : 2 * quarter] = 150
    volume[quarter : 2 * quarter, 2 * quarter : 3 * quarter, 2 * quarter : 3 * quarter] = 220
    volume += rng.normal(0, 4, volume.shape).astype(np.float32)
    return np.clip(volume, 0, 255).astype(np.uint8)


def one_round(size: int) -> tuple[list[float], float]:
    import napari
    from qtpy.QtCore import QTimer
    from qtpy.QtWidgets import QApplication

    viewer = napari.Viewer(show=True)
    try:
        viewer.add_image(volume_with_boxes(size), name="big")
        _, widget = viewer.window.add_plugin_dock_widget("zub_srm", "Segment by region merging")
        application = QApplication.instance()
        while (
            widget.preview_worker is not None or widget._preview_timer.isActive() or "big preview" not in viewer.layers
        ):
            application.processEvents()
            time.sleep(0.005)
        widget.live_preview.value = False
        ticks: list[float] = []
        clock = QTimer(interval=100)
        clock.timeout.connect(lambda: ticks.append(time.perf_counter()))
        clock.start()
        started = time.perf_counter()
        widget.segment_whole()
        while widget.whole_run is not None:
            application.processEvents()
            time.sleep(0.002)
        ended = time.perf_counter() - started
        for _ in range(50):  # what the last turns of the event loop still do
            application.processEvents()
            time.sleep(0.01)
        clock.stop()
        return sorted(np.diff(ticks), reverse=True)[:3], ended
    finally:
        viewer.close()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=512)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    for round_ in range(1, args.rounds + 1):
        gaps, ended = one_round(args.size)
        longest = ", ".join(f"{gap:.2f}" for gap in gaps)
        print(f"round {round_}: {args.size}³ segmented in {ended:.1f} s; longest timer gaps {longest} s", flush=True)


if __name__ == "__main__":
    main()
