"""The napari plugin's segmentation, without a viewer: settings, masks, the child process, the sample."""

import warnings
from pathlib import Path

import numpy as np
import pytest

import zub_srm
from zub_srm_napari import Settings, cells_image, segment_layer_data, segmentation
from zub_srm_napari.separate_process import Cancelled, SegmentationProcess

ROOT = Path(__file__).resolve().parents[2]


def blobs_volume(shape=(24, 40, 40), seed=0):
    """Three boxes of different grey levels under mild noise, uint8."""
    rng = np.random.default_rng(seed)
    volume = np.full(shape, 40.0)
    volume[4:14, 5:25, 5:20] = 120
    volume[10:20, 15:35, 22:38] = 200
    volume[2:8, 28:38, 2:12] = 160
    return np.clip(volume + rng.normal(0, 6, shape), 0, 255).astype(np.uint8)


@pytest.mark.parametrize(
    ("settings", "keywords"),
    [
        (Settings(), {"Q": 32.0, "min_size": 1, "levels": None, "statistical_levels": None}),
        (
            Settings(Q=64, min_size=20, bits=12, statistical_levels=256),
            {"Q": 64, "min_size": 20, "levels": 4096, "statistical_levels": 256},
        ),
        (Settings(bits=8), {"Q": 32.0, "min_size": 1, "levels": 256, "statistical_levels": None}),
    ],
)
def test_settings_give_the_keywords_of_segment_and_the_labels_without_a_mask(settings, keywords):
    assert settings.keywords() == {**keywords, "channel_axis": None}
    image = (cells_image().astype(np.uint16) * 16) if settings.bits == 12 else cells_image()
    np.testing.assert_array_equal(segment_layer_data(image, settings), zub_srm.segment(image, **keywords))
    assert settings.as_metadata()["levels"] == keywords["levels"]


def disc_mask(shape):
    grid = np.indices(shape)
    centre = [extent / 2 for extent in shape]
    return sum((axis - middle) ** 2 for axis, middle in zip(grid, centre)) <= (min(shape) / 3) ** 2


@pytest.mark.parametrize("image", [cells_image(), blobs_volume()], ids=["cells 2-D", "blobs 3-D"])
def test_a_mask_leaves_label_0_outside_and_the_regions_numbered_1_to_k_inside(image):
    mask = disc_mask(image.shape)
    labels = segment_layer_data(image, Settings(Q=32, min_size=5), mask)
    assert labels.dtype == np.int32 and labels.shape == image.shape
    assert not labels[~mask].any()
    assert labels[mask].min() == 1
    np.testing.assert_array_equal(np.unique(labels[mask]), np.arange(1, labels.max() + 1))
    np.testing.assert_array_equal(labels, zub_srm.segment(image, Q=32, min_size=5, mask=mask))


@pytest.mark.parametrize(
    ("mask", "expected"),
    [
        (np.zeros((256, 256), bool), "all 0"),
        (np.zeros((10, 10), bool), "ValueError"),
    ],
    ids=["empty mask", "mask of another shape"],
)
def test_an_empty_mask_gives_no_regions_and_a_mask_of_another_shape_is_refused(mask, expected):
    if expected == "ValueError":
        with pytest.raises(ValueError, match="the mask's shape"):
            segment_layer_data(cells_image(), Settings(), mask)
    else:
        assert not segment_layer_data(cells_image(), Settings(), mask).any()


def run_to_the_end(job):
    job.start()
    while not job.wait(0.1):
        pass
    return job.result()


@pytest.mark.parametrize("with_mask", [False, True], ids=["no mask", "mask"])
@pytest.mark.parametrize("image", [cells_image(), blobs_volume()], ids=["cells 2-D", "blobs 3-D"])
def test_the_child_process_gives_the_labels_of_a_call_in_this_one(image, with_mask):
    mask = disc_mask(image.shape) if with_mask else None
    settings = Settings(Q=48, min_size=4)
    job = SegmentationProcess(image, settings, mask)
    folder = job._folder
    np.testing.assert_array_equal(run_to_the_end(job), segment_layer_data(image, settings, mask))
    assert not folder.exists()


@pytest.mark.parametrize(
    ("image", "settings", "error", "message"),
    [
        (cells_image().astype(np.float32), Settings(), ValueError, r"outside data_range \(0\.0, 1\.0\)"),
        (cells_image(), Settings(bits=40), ValueError, "levels"),
    ],
    ids=["float values outside [0, 1]", "levels out of range"],
)
def test_the_child_process_raises_the_error_of_segment_here(image, settings, error, message):
    with pytest.raises(error, match=message):
        run_to_the_end(SegmentationProcess(image, settings))


def test_cancel_kills_the_child_process_and_result_raises_cancelled():
    noise = np.random.default_rng(1).integers(0, 256, (160, 160, 160), dtype=np.uint8)
    job = SegmentationProcess(noise, Settings(Q=1000))
    job.start()
    assert not job.wait(0.2), "the child ended before it could be cancelled"
    job.cancel()
    assert job.wait(60)
    assert job._process.returncode < 0  # ended by a signal
    with pytest.raises(Cancelled):
        job.result()
    assert not job._folder.exists()


def test_the_sample_is_the_bundled_example_file_and_its_labels_record_the_settings():
    assert (ROOT / "src" / "zub_srm_napari" / "cells.pgm").read_bytes() == (
        ROOT / "examples" / "cells.pgm"
    ).read_bytes()
    image = cells_image()
    assert image.shape == (256, 256) and image.dtype == np.uint8
    labels = segment_layer_data(image, Settings(Q=16, min_size=9))
    record = segmentation.labels_metadata("cells", Settings(Q=16, min_size=9), "image", labels, "outline")
    assert record == {
        "image": "cells",
        "Q": 16,
        "min_size": 9,
        "bits": None,
        "statistical_levels": None,
        "levels": None,
        "channel_axis": None,
        "data_range": None,
        "order_sigma": None,
        "Q_chosen": 16.0,
        "mask": "outline",
        "mask_applied_by": segmentation.MASK_METHOD,
        "scope": "image",
        "regions": int(labels.max()),
        "zub_srm_version": "0.1.0",
    }


def test_the_napari_manifest_is_valid_and_names_the_widget_and_the_sample():
    with warnings.catch_warnings():  # npe2's and napari's first imports warn of pydantic's deprecations
        warnings.simplefilter("ignore", DeprecationWarning)
        npe2 = pytest.importorskip("npe2")
        manifest = npe2.PluginManifest.from_distribution("zub_srm")
        manifest.validate_imports()  # every command's python_name imports
    assert [widget.display_name for widget in manifest.contributions.widgets] == ["Segment by region merging"]
    assert [sample.key for sample in manifest.contributions.sample_data] == ["cells"]
