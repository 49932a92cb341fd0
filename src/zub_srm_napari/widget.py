"""The dock widget "Segment by region merging".

Its result is a Labels layer "<image> regions", 0 outside the mask, whose metadata records the
settings under "zub_srm". While the settings change, a live preview segments the current slice
of a volume (along its first axis) into a 2-D Labels layer "<image> preview", and a 2-D image
whole; the button segments a whole volume (or image) in a child process, which Cancel kills.

A preview runs in a worker thread and cannot be stopped there: one made with settings that
changed meanwhile is discarded, and the next starts when it ends.
"""

from __future__ import annotations

import threading
import time
from dataclasses import dataclass
from typing import Any, Optional

import numpy as np
from magicgui.widgets import CheckBox, ComboBox, Container, FloatSpinBox, Label, ProgressBar, PushButton, SpinBox
from napari.layers import Image, Labels, Layer, Shapes
from napari.qt.threading import create_worker
from qtpy.QtCore import QTimer

from .masks import layer_mask
from .segmentation import Settings, labels_metadata, segment_layer_data
from .separate_process import Cancelled, SegmentationProcess

PREVIEW_DELAY_MS = 150
"""How long the settings must rest before a preview starts."""

BIT_DEPTHS = [("dtype's range", None)] + [(str(bits), bits) for bits in range(1, 33)]


@dataclass
class _Request:
    image: Image
    settings: Settings
    mask: Optional[np.ndarray]
    mask_name: Optional[str]
    scope: str
    generation: int


class _Cancellation:
    """Carries Cancel from the main thread to the run's child process, made later in the worker."""

    def __init__(self):
        self._lock = threading.Lock()
        self._job: Optional[SegmentationProcess] = None
        self.requested = False

    def attach(self, job: SegmentationProcess) -> None:
        with self._lock:
            self._job = job
            if self.requested:
                job.cancel()

    def cancel(self) -> None:
        with self._lock:
            self.requested = True
            if self._job is not None:
                self._job.cancel()


def _segment_in_process(data: Any, settings: Settings, mask: Optional[np.ndarray], cancellation: _Cancellation):
    """The whole run, in a worker thread: yields progress messages, returns the labels."""
    yield "copying the image for the segmenting process"
    job = SegmentationProcess(np.asarray(data), settings, mask)
    try:
        job.start()
        cancellation.attach(job)
        started = time.perf_counter()
        while not job.wait(0.25):
            yield f"segmenting: {time.perf_counter() - started:.0f} s"
        yield "reading the labels"
        return job.result()
    finally:
        job.close()


def _segment_plane(data: Any, index: Optional[int], settings: Settings, mask: Optional[np.ndarray]) -> np.ndarray:
    plane = np.asarray(data if index is None else data[index])
    return segment_layer_data(plane, settings, None if mask is None else np.ascontiguousarray(mask))


class SegmentationWidget(Container):
    """Segments an Image layer by statistical region merging into a Labels layer.

    Parameters
    ----------
    napari_viewer : napari.Viewer
        The viewer whose layers it reads and adds to.

    Notes
    -----
    The settings are those of `zub_srm.segment`: ``Q``, ``min_size``, the bit depth
    (``levels = 2 ** bits``; "dtype's range" leaves ``levels`` out) and ``statistical_levels``
    (0 leaves it out). The mask is a Labels layer (its non-zero pixels) or a Shapes layer
    (inside any shape), of the image's shape or 2-D for every slice.
    """

    def __init__(self, napari_viewer):
        self._viewer = napari_viewer
        self.image = ComboBox(label="image", choices=self._image_choices)
        self.q = FloatSpinBox(label="Q", value=32.0, min=0.01, max=1e9, step=8.0)
        self.min_size = SpinBox(label="min size", value=1, min=1, max=2**31 - 1)
        self.bits = ComboBox(label="bit depth", choices=BIT_DEPTHS, value=None)
        self.statistical_levels = SpinBox(label="statistical levels", value=0, min=0, max=2**31 - 1)
        self.statistical_levels.tooltip = "0: as many as levels"
        self.mask = ComboBox(label="mask", choices=self._mask_choices, nullable=True, value=None)
        self.live_preview = CheckBox(text="live preview", value=True)
        self.run_button = PushButton(text="Segment whole volume")
        self.cancel_button = PushButton(text="Cancel", enabled=False)
        self.progress = ProgressBar(value=0, min=0, max=1, visible=False)
        self.status = Label(value="")
        super().__init__(
            widgets=[
                self.image,
                self.q,
                self.min_size,
                self.bits,
                self.statistical_levels,
                self.mask,
                self.live_preview,
                self.run_button,
                self.cancel_button,
                self.progress,
                self.status,
            ]
        )
        self.whole_run = None
        self.preview_worker = None
        self._cancellation: Optional[_Cancellation] = None
        self._generation = 0
        self._preview_pending = False
        self._preview_timer = QTimer(self.native, singleShot=True, interval=PREVIEW_DELAY_MS)
        self._preview_timer.timeout.connect(self.preview)

        for setting in (self.q, self.min_size, self.bits, self.statistical_levels, self.mask, self.live_preview):
            setting.changed.connect(self._settings_changed)
        self.image.changed.connect(self._image_changed)
        self.run_button.clicked.connect(self.segment_whole)
        self.cancel_button.clicked.connect(self.cancel)
        for event in (napari_viewer.layers.events.inserted, napari_viewer.layers.events.removed):
            event.connect(self.reset_choices)
        napari_viewer.dims.events.current_step.connect(self._slice_changed)
        self._image_changed()

    # The settings

    def settings(self) -> Settings:
        """The settings the widget shows."""
        return Settings(
            Q=float(self.q.value),
            min_size=int(self.min_size.value),
            bits=self.bits.value,
            statistical_levels=int(self.statistical_levels.value) or None,
        )

    def _image_choices(self, _widget=None) -> list[tuple[str, Image]]:
        return [(layer.name, layer) for layer in self._viewer.layers if isinstance(layer, Image)]

    def _mask_choices(self, _widget=None) -> list[tuple[str, Layer]]:
        return [(layer.name, layer) for layer in self._viewer.layers if isinstance(layer, (Labels, Shapes))]

    def _image_changed(self, *_):
        image = self.image.value
        is_volume = image is not None and image.ndim == 3
        self.run_button.text = "Segment whole volume" if is_volume else "Segment image"
        self._settings_changed()

    def _settings_changed(self, *_):
        self._generation += 1
        if self.live_preview.value:
            self._preview_timer.start()

    def _slice_changed(self, *_):
        image = self.image.value
        if image is not None and image.ndim == 3 and self.live_preview.value:
            self._settings_changed()

    def _request(self, whole: bool) -> Optional[_Request]:
        image = self.image.value
        if image is None:
            self.status.value = "no image layer to segment"
            return None
        if image.ndim not in (2, 3) or image.rgb:
            self.status.value = f"{image.name!r}: segments grey 2-D images and 3-D volumes, not this layer's data"
            return None
        shape = tuple(self._data(image).shape)
        scope = "volume" if image.ndim == 3 else "image"
        if image.ndim == 3 and not whole:
            index = self.preview_slice(image)
            scope, shape = f"slice {index} of axis 0", shape[1:]
        mask_layer = self.mask.value
        try:
            mask = None if mask_layer is None else layer_mask(mask_layer, shape)
        except (TypeError, ValueError) as error:
            self.status.value = str(error)
            return None
        name = None if mask_layer is None else mask_layer.name
        return _Request(image, self.settings(), mask, name, scope, self._generation)

    @staticmethod
    def _data(image: Image) -> Any:
        return image.data[0] if image.multiscale else image.data

    def preview_slice(self, image: Image) -> int:
        """The index along the first axis of the slice of `image` that the viewer shows."""
        position = image.world_to_data(self._viewer.dims.point[-image.ndim :])
        return int(np.clip(round(float(position[0])), 0, self._data(image).shape[0] - 1))

    # The live preview

    def preview(self) -> None:
        """Segments the current slice of a volume, or a 2-D image, in a worker thread."""
        if self.preview_worker is not None:
            self._preview_pending = True
            return
        request = self._request(whole=False)
        if request is None:
            return
        index = self.preview_slice(request.image) if request.image.ndim == 3 else None
        worker = create_worker(
            _segment_plane,
            self._data(request.image),
            index,
            request.settings,
            request.mask,
            _start_thread=False,
            _ignore_errors=True,  # shown in the status line
        )
        worker.returned.connect(lambda labels: self._preview_done(request, labels))
        worker.errored.connect(self._show_error)
        worker.finished.connect(self._preview_finished)
        self.preview_worker = worker
        worker.start()

    def _preview_done(self, request: _Request, labels: np.ndarray) -> None:
        if request.generation != self._generation:
            return
        image = request.image
        if image.ndim == 3:
            self._show_labels(f"{image.name} preview", labels, request, image.scale[1:], image.translate[1:])
        else:
            self._show_labels(f"{image.name} regions", labels, request, image.scale, image.translate)
        self.status.value = f"preview of the {request.scope}: {int(labels.max())} regions"

    def _preview_finished(self) -> None:
        self.preview_worker = None
        if self._preview_pending:
            self._preview_pending = False
            self.preview()

    # The whole volume

    def segment_whole(self) -> None:
        """Segments the whole volume (or image) in a child process; Cancel kills it."""
        if self.whole_run is not None:
            return
        request = self._request(whole=True)
        if request is None:
            return
        self._cancellation = _Cancellation()
        worker = create_worker(
            _segment_in_process,
            self._data(request.image),
            request.settings,
            request.mask,
            self._cancellation,
            _start_thread=False,
            _ignore_errors=True,  # shown in the status line
        )
        started = time.perf_counter()
        worker.yielded.connect(self._show_progress)
        worker.returned.connect(lambda labels: self._whole_done(request, labels, time.perf_counter() - started))
        worker.errored.connect(self._show_error)
        worker.finished.connect(self._whole_finished)
        self.whole_run = worker
        self.run_button.enabled = False
        self.cancel_button.enabled = True
        self.progress.visible = True
        self.progress.native.setRange(0, 0)  # busy: the segmenter reports no fraction done
        worker.start()

    def cancel(self) -> None:
        """Kills the running whole-volume segmentation; its Labels layer stays as it was."""
        if self._cancellation is not None:
            self._cancellation.cancel()
            self.status.value = "cancelling"

    def _show_progress(self, message: str) -> None:
        self.status.value = message

    def _whole_done(self, request: _Request, labels: np.ndarray, seconds: float) -> None:
        image = request.image
        self._show_labels(f"{image.name} regions", labels, request, image.scale, image.translate)
        preview = f"{image.name} preview"
        if image.ndim == 3 and preview in self._viewer.layers:
            self._viewer.layers.remove(preview)
        self.status.value = f"{request.scope}: {int(labels.max())} regions in {seconds:.1f} s"

    def _whole_finished(self) -> None:
        self.whole_run = None
        self._cancellation = None
        self.run_button.enabled = True
        self.cancel_button.enabled = False
        self.progress.visible = False
        self.progress.native.setRange(0, 1)

    # Showing results

    def _show_error(self, error: Exception) -> None:
        if isinstance(error, Cancelled):
            self.status.value = "cancelled: the labels are as they were"
        else:
            self.status.value = f"{type(error).__name__}: {error}"

    def _show_labels(self, name: str, labels: np.ndarray, request: _Request, scale, translate) -> Labels:
        metadata = labels_metadata(request.image.name, request.settings, request.scope, labels, request.mask_name)
        if name in self._viewer.layers and isinstance(self._viewer.layers[name], Labels):
            layer = self._viewer.layers[name]
            layer.data = labels
            layer.scale, layer.translate = scale, translate
            layer.metadata["zub_srm"] = metadata
            return layer
        return self._viewer.add_labels(
            labels, name=name, scale=scale, translate=translate, metadata={"zub_srm": metadata}
        )
