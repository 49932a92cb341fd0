"""The dock widget "Segment by region merging".

Its result is a Labels layer "<image> regions", 0 outside the mask, whose metadata records the
settings under "zub_srm". While the settings change, a live preview segments the current slice
of a volume (along its first axis of pixels) into a 2-D Labels layer "<image> preview", and a 2-D
image whole; the button segments a whole volume (or image) in a child process, which Cancel kills.
An image may have a channel axis of 1 to 4 channels (an RGB layer's is its last), segmented
together; the labels have the shape of its pixel grid, without that axis. With "auto Q" the status
line shows the Q chosen (for a preview of a volume, the one chosen for the slice shown), and the
layer's metadata records it. Closing the viewer cancels a whole-volume run.

A preview runs in a worker thread and cannot be stopped there: one made with settings that
changed meanwhile is discarded, and the next starts when it ends.
"""

from __future__ import annotations

import math
import threading
import time
from dataclasses import dataclass, replace
from typing import Any

import numpy as np
from magicgui.widgets import CheckBox, ComboBox, Container, FloatSpinBox, Label, ProgressBar, PushButton, SpinBox
from napari.layers import Image, Labels, Layer, Shapes
from napari.qt.threading import create_worker
from qtpy.QtCore import QTimer

from zub_srm import DEFAULT_Q, MAX_CHANNELS, MAX_ORDER_SIGMA

from . import run_folders
from .masks import MaskOnGrid, mask_on_grid
from .segmentation import (
    AUTO_Q,
    IMAGE_RANGE,
    Settings,
    labels_metadata,
    segment_with_q,
    spatial_shape,
    with_image_range,
)
from .separate_process import Cancelled, SegmentationProcess

PREVIEW_DELAY_MS = 150
"""How long the settings must rest before a preview starts."""

PREVIEW_REMOVAL_DELAY_MS = 100
"""How long after a whole-volume result the volume's preview is removed."""

BIT_DEPTHS = [("dtype's range", None)] + [(str(bits), bits) for bits in range(1, 33)]

UNIT_RANGE, CUSTOM_RANGE = "unit", "custom"
DATA_RANGES = [("0 to 1", UNIT_RANGE), ("image's min to max", IMAGE_RANGE), ("low to high", CUSTOM_RANGE)]
"""The data range of a float image: segment's default (0, 1), the image's own, or the low and high given."""

RANGE_LIMIT = 1e15
"""The largest magnitude the low and high boxes take."""


@dataclass(frozen=True)
class _Outcome:
    """What a run gives back to the viewer's thread."""

    labels: np.ndarray
    regions: int
    q: float  # the Q used
    settings: Settings  # with a data range of "image" resolved to the values found


@dataclass
class _Request:
    image: Image
    settings: Settings  # its channel axis is an axis of the layer's array
    mask: MaskOnGrid | None
    scope: str
    generation: int
    grid: tuple[int, ...]  # the shape of the image's pixel grid: the array's, without the channel axis
    axes: tuple[int, ...]  # the grid's axes among the layer's own
    depth: int | None  # of a preview of a volume: the slice along the grid's first axis

    @property
    def mask_name(self) -> str | None:
        return None if self.mask is None else self.mask.name

    def placed(self, values) -> np.ndarray:
        """A layer's scale or translation for the labels: along the grid's axes (of a preview of
        a volume, its last two)."""
        along = np.asarray(values)[list(self.axes)]
        return along if self.depth is None else along[1:]


class _Cancellation:
    """Carries Cancel from the main thread to the run's child process, made later in the worker.

    Cancel kills the child; the worker then removes the run's files. When the viewer closes, the
    worker may never run again (napari's worker stops once its signals' object is deleted), so
    the files are removed here.
    """

    def __init__(self):
        self._lock = threading.Lock()
        self._job: SegmentationProcess | None = None
        self.requested = False
        self._removal_requested = False

    def attach(self, job: SegmentationProcess) -> None:
        with self._lock:
            self._job = job
            if self.requested:
                job.cancel()
            if self._removal_requested:
                job.close()

    def cancel(self, remove_files: bool = False) -> None:
        with self._lock:
            self.requested = True
            self._removal_requested |= remove_files
            if self._job is not None:
                self._job.cancel()
                if remove_files:
                    self._job.close()


class _Runs:
    """The widget's whole-volume run, if one goes: its `_Cancellation`, for Cancel and for the
    viewer's closing."""

    def __init__(self):
        self._current: _Cancellation | None = None
        self.closed = False

    def started(self) -> _Cancellation:
        self._current = _Cancellation()
        return self._current

    def ended(self) -> None:
        self._current = None

    def cancel(self, remove_files: bool = False) -> bool:
        """Cancels the run going, if any; whether there was one."""
        current = self._current
        if current is None:
            return False
        current.cancel(remove_files)
        return True

    def close(self) -> None:
        """The viewer has closed: cancels the run going and removes its files; results go nowhere."""
        self.closed = True
        self.cancel(remove_files=True)


def _region_count(labels: np.ndarray) -> int:
    return int(labels.max()) if labels.size else 0


def _segment_in_process(data: Any, request: _Request, cancellation: _Cancellation):
    """The whole run, in a worker thread: yields progress messages, returns its `_Outcome` (the
    regions counted here, off the viewer's thread)."""
    mask = None
    if request.mask is not None:
        yield "drawing the mask"
        mask = request.mask.whole(request.grid)
    image = np.asarray(data)
    settings = with_image_range(request.settings, image, mask)
    yield "copying the image for the segmenting process"
    job = SegmentationProcess(image, settings, mask)
    try:
        job.start()
        cancellation.attach(job)
        started = time.perf_counter()
        while not job.wait(0.25):
            yield f"segmenting: {time.perf_counter() - started:.0f} s"
        yield "reading the labels"
        labels = job.result()
        assert job.q is not None  # result() records it
        return _Outcome(labels, _region_count(labels), job.q, settings)
    finally:
        job.close()


def _segment_plane(data: Any, request: _Request) -> _Outcome:
    """A preview, in a worker thread: a 2-D image whole, or a volume's slice at `request.depth`
    (with the data range of the whole volume)."""
    settings, mask = request.settings, request.mask
    if settings.data_range == IMAGE_RANGE:
        whole_mask = None if mask is None else mask.whole(request.grid)
        settings = with_image_range(settings, np.asarray(data), whole_mask)
    resolved = settings
    if request.depth is None:
        plane = np.asarray(data)
        drawn = None if mask is None else mask.whole(request.grid)
    else:
        first, channels = request.axes[0], settings.channel_axis
        index: list[Any] = [slice(None)] * np.ndim(data)
        index[first] = request.depth
        plane = np.asarray(data[tuple(index)])
        if channels is not None and channels > first:
            settings = replace(settings, channel_axis=channels - 1)
        drawn = None if mask is None else mask.plane(request.grid, request.depth)
    labels, q = segment_with_q(plane, settings, None if drawn is None else np.ascontiguousarray(drawn))
    return _Outcome(labels, _region_count(labels), q, resolved)


def _q_note(outcome: _Outcome) -> str:
    """The status line's note of the Q auto chose."""
    return f", Q auto: {outcome.q:.6g}" if outcome.settings.Q == AUTO_Q and math.isfinite(outcome.q) else ""


def _status_of_error(error: Exception) -> str:
    message = f"{type(error).__name__}: {error}"
    if isinstance(error, ValueError) and "data_range=" in str(error):
        message += " (here: set the data range, to the image's min to max or to low to high)"
    return message


class SegmentationWidget(Container):
    """Segments an Image layer by statistical region merging into a Labels layer.

    Parameters
    ----------
    napari_viewer : napari.Viewer
        The viewer whose layers it reads and adds to.

    Notes
    -----
    The settings are those of `zub_srm.segment`: ``Q`` (or "auto Q"), ``min_size`` (0,
    "default", leaves it out: 1, or auto's), the bit depth (``levels = 2 ** bits``; "dtype's
    range" leaves ``levels`` out), ``statistical_levels`` (0 leaves it out), the channel axis
    (none, or an axis of the image's array of 1 to 4 entries; an RGB layer's last axis by
    default), ``order_sigma`` (0, "none", leaves it out) and, for float images, ``data_range``
    ("0 to 1", segment's default; the image's min to max; or low to high). The mask is a Labels
    layer (its non-zero pixels) or a Shapes layer (inside any shape), brought onto the image's
    pixel grid through the layers' world coordinates (their scale and translation); a 2-D mask
    applies to every slice.
    """

    def __init__(self, napari_viewer):
        self._viewer = napari_viewer
        self.image = ComboBox(label="image", choices=self._image_choices)
        self.q = FloatSpinBox(label="Q", value=DEFAULT_Q, min=0.01, max=1e9, step=8.0)
        self.q_auto = CheckBox(text="auto Q", value=False)
        self.q_auto.tooltip = "Q chosen from the image's noise (zub_srm.estimate_q); the status line shows it"
        self.min_size = SpinBox(label="min size", value=0, min=0, max=2**31 - 1)
        self.min_size.native.setSpecialValueText("default")
        self.min_size.tooltip = (
            "default: 1, or with auto Q 200 (1000 in 3-D), a smaller region kept only if it stands out of the noise"
        )
        self.bits = ComboBox(label="bit depth", choices=BIT_DEPTHS, value=None)
        self.statistical_levels = SpinBox(label="statistical levels", value=0, min=0, max=2**31 - 1)
        self.statistical_levels.tooltip = "0: as many as levels"
        self.channel_axis = ComboBox(label="channel axis", choices=self._channel_axis_choices, value=None)
        self.channel_axis.tooltip = "the axis of 1 to 4 channels segmented together (an RGB layer's last)"
        self.order_sigma = FloatSpinBox(label="order sigma", value=0.0, min=0.0, max=MAX_ORDER_SIGMA, step=0.5)
        self.order_sigma.native.setSpecialValueText("none")
        self.order_sigma.tooltip = "pairs visited in the order of the image smoothed by a Gaussian of this sigma"
        self.data_range = ComboBox(label="data range", choices=DATA_RANGES, value=UNIT_RANGE)
        self.data_range.tooltip = "the values a float image spans (integer images take their levels)"
        self.range_low = FloatSpinBox(label="low", value=0.0, min=-RANGE_LIMIT, max=RANGE_LIMIT, step=1.0)
        self.range_high = FloatSpinBox(label="high", value=1.0, min=-RANGE_LIMIT, max=RANGE_LIMIT, step=1.0)
        for bound in (self.range_low, self.range_high):
            bound.native.setDecimals(6)
        self.mask = ComboBox(label="mask", choices=self._mask_choices, nullable=True, value=None)
        self.live_preview = CheckBox(text="live preview", value=True)
        self.run_button = PushButton(text="Segment whole volume")
        self.cancel_button = PushButton(text="Cancel", enabled=False)
        self.progress = ProgressBar(value=0, min=0, max=1, visible=False)
        self.status = Label(value="")
        # The controls of segment()'s arguments: shown in this order, each change a new preview.
        settings = (
            self.q,
            self.q_auto,
            self.min_size,
            self.bits,
            self.statistical_levels,
            self.channel_axis,
            self.order_sigma,
            self.data_range,
            self.range_low,
            self.range_high,
            self.mask,
        )
        super().__init__(
            widgets=[
                self.image,
                *settings,
                self.live_preview,
                self.run_button,
                self.cancel_button,
                self.progress,
                self.status,
            ]
        )
        self.whole_run = None
        self._stale_preview: str | None = None
        self.preview_worker = None
        self._generation = 0
        self._whole_generation: int | None = None  # the settings' generation of the last whole result
        self._preview_pending = False
        self._preview_timer = QTimer(self.native, singleShot=True, interval=PREVIEW_DELAY_MS)
        self._preview_timer.timeout.connect(self.preview)

        for setting in (*settings, self.live_preview):
            setting.changed.connect(self._settings_changed)
        # Closing the viewer deletes this widget: a run still going is cancelled (its child killed,
        # its folder removed). Not a bound method, which Qt could no longer call by then.
        runs = self._runs = _Runs()
        self.native.destroyed.connect(lambda *_: runs.close())
        run_folders.remove_leftovers(run_folders.shared_folder())  # of processes killed meanwhile
        self.image.changed.connect(self._image_changed)
        self.run_button.clicked.connect(self.segment_whole)
        self.cancel_button.clicked.connect(self.cancel)
        for event in (napari_viewer.layers.events.inserted, napari_viewer.layers.events.removed):
            event.connect(self.reset_choices)
        napari_viewer.dims.events.current_step.connect(self._slice_changed)
        self._image_changed()

    # The settings

    def settings(self) -> Settings:
        """The settings the widget shows (a data range only for a float image)."""
        image = self.image.value
        is_float = image is not None and np.issubdtype(self._data(image).dtype, np.floating)
        data_range: str | tuple[float, float] | None = None
        if is_float and self.data_range.value == IMAGE_RANGE:
            data_range = IMAGE_RANGE
        elif is_float and self.data_range.value == CUSTOM_RANGE:
            data_range = (float(self.range_low.value), float(self.range_high.value))
        return Settings(
            Q=AUTO_Q if self.q_auto.value else float(self.q.value),
            min_size=int(self.min_size.value) or None,
            bits=self.bits.value,
            statistical_levels=int(self.statistical_levels.value) or None,
            channel_axis=self.channel_axis.value,
            data_range=data_range,
            order_sigma=float(self.order_sigma.value) or None,
        )

    def _image_choices(self, _widget=None) -> list[tuple[str, Image]]:
        return [(layer.name, layer) for layer in self._viewer.layers if isinstance(layer, Image)]

    def _mask_choices(self, _widget=None) -> list[tuple[str, Layer]]:
        return [(layer.name, layer) for layer in self._viewer.layers if isinstance(layer, (Labels, Shapes))]

    def _channel_axis_choices(self, _widget=None) -> list[tuple[str, int | None]]:
        image = self.image.value
        shape = () if image is None else self._data(image).shape
        axes = [(f"{axis} ({extent})", axis) for axis, extent in enumerate(shape) if 1 <= extent <= MAX_CHANNELS]
        return [("none", None), *axes]

    def _image_changed(self, *_):
        image = self.image.value
        self.channel_axis.reset_choices()
        self.channel_axis.value = self._data(image).ndim - 1 if image is not None and image.rgb else None
        self._settings_changed()

    def _grid_axes(self, image: Image) -> tuple[int, ...]:
        """The axes of the image's pixel grid among its array's (and its layer's) axes."""
        channels = self.channel_axis.value
        return tuple(axis for axis in range(self._data(image).ndim) if axis != channels)

    def _settings_changed(self, *_):
        self._generation += 1
        image = self.image.value
        self.q.enabled = not self.q_auto.value
        is_float = image is not None and np.issubdtype(self._data(image).dtype, np.floating)
        self.data_range.enabled = is_float
        for bound in (self.range_low, self.range_high):
            bound.enabled = is_float and self.data_range.value == CUSTOM_RANGE
        is_volume = image is not None and len(self._grid_axes(image)) == 3
        self.run_button.text = "Segment whole volume" if is_volume else "Segment image"
        if self.live_preview.value:
            self._preview_timer.start()

    def _slice_changed(self, *_):
        image = self.image.value
        if image is not None and len(self._grid_axes(image)) == 3 and self.live_preview.value:
            self._settings_changed()

    def _request(self, whole: bool) -> _Request | None:
        image = self.image.value
        if image is None:
            self.status.value = "no image layer to segment"
            return None
        shape, settings = tuple(self._data(image).shape), self.settings()
        if image.rgb and settings.channel_axis != len(shape) - 1:
            self.status.value = f"{image.name!r}: an RGB layer's channel axis is its last, {len(shape) - 1}"
            return None
        grid, axes = spatial_shape(shape, settings.channel_axis), self._grid_axes(image)
        if len(grid) not in (2, 3):
            with_channels = " (and a channel axis)" if settings.channel_axis is not None else ""
            self.status.value = (
                f"{image.name!r}: segments 2-D images and 3-D volumes{with_channels}, not {len(shape)}-D arrays"
            )
            return None
        scope, depth = ("volume" if len(grid) == 3 else "image"), None
        if len(grid) == 3 and not whole:
            depth = self.preview_slice(image)
            scope = f"slice {depth} of axis {axes[0]}"
        mask_layer = self.mask.value
        try:
            mask = None if mask_layer is None else mask_on_grid(mask_layer, image, axes, grid)
        except (TypeError, ValueError, np.linalg.LinAlgError) as error:
            self.status.value = str(error)
            return None
        return _Request(image, settings, mask, scope, self._generation, grid, axes, depth)

    @staticmethod
    def _data(image: Image) -> Any:
        return image.data[0] if image.multiscale else image.data

    def preview_slice(self, image: Image) -> int:
        """The index of the slice of `image` that the viewer shows, along the first axis of its
        pixel grid (the array's first axis that is not the channel axis)."""
        first = self._grid_axes(image)[0]
        position = image.world_to_data(self._viewer.dims.point[-image.ndim :])
        return int(np.clip(round(float(position[first])), 0, self._data(image).shape[first] - 1))

    # The live preview

    def preview(self) -> None:
        """Segments the current slice of a volume, or a 2-D image, in a worker thread."""
        if self.preview_worker is not None:
            self._preview_pending = True
            return
        if self._generation == self._whole_generation:
            return  # the whole result shows these very settings
        request = self._request(whole=False)
        if request is None:
            return
        worker = create_worker(
            _segment_plane,
            self._data(request.image),
            request,
            _start_thread=False,
            _ignore_errors=True,  # shown in the status line
        )
        worker.returned.connect(self._while_open(lambda outcome: self._preview_done(request, outcome)))
        worker.errored.connect(self._while_open(self._show_error))
        worker.finished.connect(self._while_open(self._preview_finished))
        self.preview_worker = worker
        worker.start()

    def _preview_done(self, request: _Request, outcome: _Outcome) -> None:
        if request.generation != self._generation or request.generation == self._whole_generation:
            # settings changed meanwhile, or a whole result of these very settings came first
            return
        name = f"{request.image.name} {'preview' if request.depth is not None else 'regions'}"
        self._show_labels(name, outcome, request)
        self.status.value = f"preview of the {request.scope}: {outcome.regions} regions{_q_note(outcome)}"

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
        cancellation = self._runs.started()
        worker = create_worker(
            _segment_in_process,
            self._data(request.image),
            request,
            cancellation,
            _start_thread=False,
            _ignore_errors=True,  # shown in the status line
        )
        started = time.perf_counter()
        worker.yielded.connect(self._while_open(self._show_progress))
        worker.returned.connect(
            self._while_open(lambda outcome: self._whole_done(request, outcome, time.perf_counter() - started))
        )
        worker.errored.connect(self._while_open(self._show_error))
        worker.finished.connect(self._while_open(self._whole_finished))
        self.whole_run = worker
        self.run_button.enabled = False
        self.cancel_button.enabled = True
        self.progress.visible = True
        self.progress.native.setRange(0, 0)  # busy: the segmenter reports no fraction done
        worker.start()

    def cancel(self) -> None:
        """Kills the running whole-volume segmentation; its Labels layer stays as it was."""
        if self._runs.cancel():
            self.status.value = "cancelling"

    def _while_open(self, slot):
        """`slot`, made to do nothing once the viewer has closed (its Qt widgets are gone by then)."""
        runs = self._runs
        return lambda *arguments: None if runs.closed else slot(*arguments)

    def _show_progress(self, message: str) -> None:
        self.status.value = message

    def _whole_done(self, request: _Request, outcome: _Outcome, seconds: float) -> None:
        self._whole_generation = request.generation
        self._show_labels(f"{request.image.name} regions", outcome, request)
        self.status.value = f"{request.scope}: {outcome.regions} regions in {seconds:.1f} s{_q_note(outcome)}"
        if request.scope == "volume":
            self._stale_preview = f"{request.image.name} preview"

    def _whole_finished(self) -> None:
        # The preview goes a little later: removing a layer collects garbage (napari's own
        # gc.collect()), which should not add to adding the result's layer; the delay lets the
        # event loop draw that layer and run the timers that are due in between.
        QTimer.singleShot(PREVIEW_REMOVAL_DELAY_MS, self._while_open(self._whole_ended))

    def _whole_ended(self) -> None:
        preview, self._stale_preview = self._stale_preview, None
        if preview is not None and preview in self._viewer.layers:
            self._viewer.layers.remove(preview)
        self.whole_run = None
        self._runs.ended()
        self.run_button.enabled = True
        self.cancel_button.enabled = False
        self.progress.visible = False
        self.progress.native.setRange(0, 1)

    # Showing results

    def _show_error(self, error: Exception) -> None:
        if isinstance(error, Cancelled):
            self.status.value = "cancelled: the labels are as they were"
        else:
            self.status.value = _status_of_error(error)

    def _show_labels(self, name: str, outcome: _Outcome, request: _Request) -> Labels:
        image, labels = request.image, outcome.labels
        scale, translate = request.placed(image.scale), request.placed(image.translate)
        metadata = labels_metadata(
            image.name, outcome.settings, request.scope, labels, request.mask_name, outcome.regions, outcome.q
        )
        if name in self._viewer.layers and isinstance(self._viewer.layers[name], Labels):
            layer = self._viewer.layers[name]
            layer.data = labels
            layer.scale, layer.translate = scale, translate
            layer.metadata["zub_srm"] = metadata
            return layer
        return self._viewer.add_labels(
            labels, name=name, scale=scale, translate=translate, metadata={"zub_srm": metadata}
        )
