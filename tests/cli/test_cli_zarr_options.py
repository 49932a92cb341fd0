"""`zub-srm segment IMAGE.zarr` takes a file's options: -Q auto (one Q for the whole image,
printed and recorded in the label image), --mask as an image file or a zarr array, and the
pixel types zub_srm.segment converts; what it cannot take, refused in one line."""

import numpy as np
import pytest
from cli_support import blobs, run, save
from test_cli_zarr import plain_zarr, read_labels

import zub_srm

zarr = pytest.importorskip("zarr")
da = pytest.importorskip("dask.array")
zub_srm_dask = pytest.importorskip("zub_srm_dask")


def noisy(shape, seed=0):
    """blobs with noise enough for auto to see: not the noise floor."""
    rng = np.random.default_rng(seed)
    return np.clip(blobs(shape, np.uint8, seed).astype(int) + rng.normal(0, 6, shape), 0, 255).astype(np.uint8)


def disc(shape):
    grid = np.indices(shape)
    return sum(((g - (n - 1) / 2) / (n / 2)) ** 2 for g, n in zip(grid, shape)) < 1.0


@pytest.mark.parametrize("shape, chunks", [((40, 56), (40, 56)), ((40, 56), (16, 20)), ((12, 20, 24), (6, 10, 12))])
def test_automatic_q_is_one_for_the_image_printed_and_recorded(tmp_path, capsys, shape, chunks):
    image = noisy(shape)
    source = plain_zarr(tmp_path / "image.zarr", image, chunks)
    output = tmp_path / "labels.zarr"
    status, out, err = run(capsys, "segment", source, "-o", output, "-Q", "auto")
    q = zub_srm.segment(image, "auto", return_q=True)[1]
    assert (status, err) == (0, "")
    assert out.endswith(f", Q = auto ({q:.4g}))\n"), out
    (labels,) = read_labels(output)[:1]
    chunked = zub_srm_dask.segment(da.from_array(image, chunks=chunks), "auto").compute(scheduler="sync")
    np.testing.assert_array_equal(labels, chunked)
    if chunks == shape:  # one chunk: the whole call's labels, its size walk's too
        np.testing.assert_array_equal(labels, zub_srm.segment(image, "auto"))
    settings = zarr.open_group(str(output / "labels" / "segmentation"), mode="r").attrs["zub_srm"]
    assert settings["Q"] == q and settings["Q_chosen"] == "auto"


@pytest.mark.parametrize("form", ["png", "npy", "zarr"])
def test_a_mask_file_or_zarr_array(tmp_path, capsys, form):
    image = noisy((24, 30), seed=2)
    inside = disc(image.shape)
    source = plain_zarr(tmp_path / "image.zarr", image, (24, 30))
    if form == "zarr":
        mask = plain_zarr(tmp_path / "mask.zarr", inside.astype(np.uint8), (12, 10))
    elif form == "npy":
        mask = tmp_path / "mask.npy"
        np.save(mask, inside.astype(np.uint16) * 3)
    else:
        mask = save(tmp_path / "mask.png", inside.astype(np.uint8) * 255)
    output = tmp_path / "labels.zarr"
    status, out, err = run(capsys, "segment", source, "-o", output, "--mask", mask, "--min-size", 3)
    assert (status, err) == (0, ""), err
    (labels,) = read_labels(output)[:1]
    np.testing.assert_array_equal(labels, zub_srm.segment(image, mask=inside, min_size=3))
    settings = zarr.open_group(str(output / "labels" / "segmentation"), mode="r").attrs["zub_srm"]
    assert settings["Q"] == 32.0 and "Q_chosen" not in settings


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda tmp: np.save(tmp / "m.npy", np.ones((5, 5), bool)) or tmp / "m.npy", r"mask has shape \(5, 5\)"),
        (lambda tmp: save(tmp / "m.png", np.zeros((16, 16, 3), np.uint8)), "a colour image cannot be a mask"),
        (lambda tmp: tmp / "none.zarr", "none.zarr: no such file or folder"),
        (lambda tmp: tmp / "none.png", "none.png"),
    ],
    ids=["shape", "colour", "no zarr", "no file"],
)
def test_masks_that_cannot_go_with_the_image_are_refused_in_one_line(tmp_path, capsys, make, message):
    source = plain_zarr(tmp_path / "image.zarr", blobs((16, 16), np.uint8), (8, 8))
    status, out, err = run(capsys, "segment", source, "-o", tmp_path / "labels.zarr", "--mask", make(tmp_path))
    assert status == 2 and out == "" and err.count("\n") == 1
    assert message in err or __import__("re").search(message, err), err
    assert not (tmp_path / "labels.zarr").exists()


@pytest.mark.parametrize(
    "image, args",
    [
        (noisy((20, 24)) > 128, []),
        ((noisy((20, 24)).astype(np.int16) - 128) * 200, []),
        ((noisy((20, 24)) / 255).astype(np.float16), []),
        (noisy((20, 24)).astype(np.float32) * 4 - 100, ["--data-range", "-100", "1000"]),
    ],
    ids=["bool", "int16", "float16", "float32 range"],
)
def test_the_pixel_types_segment_converts(tmp_path, capsys, image, args):
    source = plain_zarr(tmp_path / "image.zarr", image, image.shape)
    status, out, err = run(capsys, "segment", source, "-o", tmp_path / "labels.zarr", *args)
    assert (status, err) == (0, ""), err
    keywords = {"data_range": (-100.0, 1000.0)} if args else {}
    np.testing.assert_array_equal(read_labels(tmp_path / "labels.zarr")[0], zub_srm.segment(image, **keywords))
