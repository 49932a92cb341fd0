"""The capability table, surface by surface: each of zub_srm.segment's capabilities (floats,
colour, a mask, Q="auto", order_sigma and 0 for none, the pixel types it converts) works at
zub_srm_dask.segment, `zub-srm segment` of a file and of a zarr image, `preview` and `batch`
with the function's meaning, or is refused there in one line. (The colour, float and mask
cases of the file commands in detail: test_cli_capabilities.py.)"""

import re

import numpy as np
import pytest
import tifffile
from cli_support import run

import zub_srm

da = pytest.importorskip("dask.array")
zarr = pytest.importorskip("zarr")
zub_srm_dask = pytest.importorskip("zub_srm_dask")

SHAPE = (18, 22)
RNG = np.random.default_rng(4)
GREY = np.clip(np.where(np.arange(SHAPE[1]) < 11, 60, 170) + RNG.normal(0, 9, SHAPE), 0, 255).astype(np.uint8)
MASK = np.ones(SHAPE, bool)
MASK[:4, :5] = False
RGB = np.stack([GREY, 255 - GREY, GREY // 2], axis=-1)

# Per capability: the array, zub_srm.segment's keywords, and the command line's options.
ROWS = {
    "floats": (GREY / 255.0 * 4 - 1, {"data_range": (-1.0, 3.0)}, ["--data-range", "-1", "3"]),
    "colour": (RGB, {"channel_axis": -1}, ["--channel-axis", "-1"]),
    "mask": (GREY, {"mask": MASK}, ["--mask", "MASK"]),
    "Q auto": (GREY, {"Q": "auto"}, ["-Q", "auto"]),
    "order_sigma": (GREY, {"order_sigma": 1.0}, ["--order-sigma", "1"]),
    "order_sigma 0": (GREY, {"order_sigma": 0}, ["--order-sigma", "0"]),
    "bool": (GREY > 128, {}, []),
    "int16": ((GREY.astype(np.int16) - 128) * 250, {}, []),
    "float16": ((GREY / 255).astype(np.float16), {}, []),
}
# What a surface refuses, by capability: the start of its one-line message.
CHUNKED_REFUSALS: dict = {}
ZARR_REFUSALS: dict = {}


def segmented(capability):
    image, keywords, _ = ROWS[capability]
    return image, dict(keywords), zub_srm.segment(image, **keywords)


def chunked_expected(capability):
    """What the chunked surfaces give on one chunk: zub_srm.segment's labels (under Q="auto"
    too: with no chunk face, every region's size walk reads contrast as the whole call's)."""
    return segmented(capability)


def command_options(tmp_path, capability):
    options = ROWS[capability][2]
    if "MASK" in options:
        np.save(tmp_path / "mask.npy", MASK)
    return [tmp_path / "mask.npy" if option == "MASK" else option for option in options]


@pytest.mark.parametrize("capability", ROWS)
def test_zub_srm_dask_segment(capability):
    image, keywords, expected = chunked_expected(capability)
    array = da.from_array(image, chunks=-1)
    if capability in CHUNKED_REFUSALS:
        with pytest.raises(ValueError, match="^" + re.escape(CHUNKED_REFUSALS[capability])):
            zub_srm_dask.segment(array, **keywords)
        return
    np.testing.assert_array_equal(zub_srm_dask.segment(array, **keywords).compute(scheduler="sync"), expected)


@pytest.mark.parametrize("capability", ROWS)
def test_segment_of_a_zarr_image(tmp_path, capsys, capability):
    image, _, expected = chunked_expected(capability)
    source = tmp_path / "image.zarr"
    zarr.create_array(str(source), shape=image.shape, chunks=image.shape, dtype=image.dtype)[...] = image
    output = tmp_path / "labels.zarr"
    status, out, err = run(capsys, "segment", source, "-o", output, *command_options(tmp_path, capability))
    if capability in ZARR_REFUSALS:
        assert (status, out) == (2, "") and err.count("\n") == 1 and ZARR_REFUSALS[capability] in err
        return
    assert (status, err) == (0, ""), err
    labels = zarr.open_array(str(output / "labels" / "segmentation" / "0"), mode="r")[...]
    if capability == "colour":  # the labels keep a channel axis, of size 1, first as OME-Zarr has it
        assert labels.shape == (1, *SHAPE)
        labels = labels[0]
        chunked = zub_srm_dask.segment(da.from_array(image), channel_axis=-1).compute(scheduler="sync")
        np.testing.assert_array_equal(labels, chunked)
    np.testing.assert_array_equal(labels, expected)


@pytest.mark.parametrize("capability", ROWS)
def test_segment_of_a_file(tmp_path, capsys, capability):
    image, keywords, expected = segmented(capability)
    np.save(tmp_path / "image.npy", image)
    output = tmp_path / "labels.tif"
    options = command_options(tmp_path, capability)
    status, out, err = run(capsys, "segment", tmp_path / "image.npy", "-o", output, "--labels", *options)
    assert (status, err) == (0, ""), err
    np.testing.assert_array_equal(tifffile.imread(output), expected)
    if capability == "Q auto":
        assert f"Q = auto ({zub_srm.segment(image, 'auto', return_q=True)[1]:.4g})" in out
    if capability == "colour":  # written with its channels first: test_cli_capabilities.py
        return
    # The means, in the image's own dtype (bool's as 0 and 255).
    assert run(capsys, "segment", tmp_path / "image.npy", "-o", tmp_path / "means.tif", *options)[0] == 0
    means = zub_srm.segment(image, return_means=True, **keywords)[1]
    np.testing.assert_array_equal(tifffile.imread(tmp_path / "means.tif"), means)


@pytest.mark.parametrize("capability", ROWS)
def test_preview(tmp_path, capsys, capability):
    image = ROWS[capability][0]
    np.save(tmp_path / "image.npy", image)
    options = command_options(tmp_path, capability)
    status, out, err = run(capsys, "preview", tmp_path / "image.npy", "-o", tmp_path / "p.png", *options)
    assert (status, err) == (0, ""), err
    assert out.startswith(f"{tmp_path / 'image.npy'}: wrote {tmp_path / 'p.png'}")


@pytest.mark.parametrize("capability", ROWS)
def test_batch(tmp_path, capsys, capability):
    _, _, expected = segmented(capability)
    np.save(tmp_path / "image.npy", ROWS[capability][0])
    options = command_options(tmp_path, capability)
    out_dir = tmp_path / "out"
    status, out, err = run(capsys, "batch", tmp_path / "image.npy", "--out-dir", out_dir, "--labels", *options)
    assert (status, err) == (0, ""), err
    np.testing.assert_array_equal(np.load(out_dir / "image.npy"), expected)
