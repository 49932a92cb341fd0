"""`zub-srm segment IMAGE.zarr -o LABELS.zarr`: zarr images segmented chunk by chunk on Dask."""

import numpy as np
import pytest
from cli_support import blobs, run, save

import zub_srm

zarr = pytest.importorskip("zarr")
writer = pytest.importorskip("ome_zarr.writer")
pytest.importorskip("dask.distributed")


def plain_zarr(path, image, chunks):
    array = zarr.create_array(str(path), shape=image.shape, chunks=chunks, dtype=image.dtype)
    array[...] = image
    return path


def read_labels(path):
    """Every level of the label image, through the ome-zarr reader."""
    from ome_zarr.io import parse_url
    from ome_zarr.reader import Label, Reader

    nodes = list(Reader(parse_url(str(path / "labels" / "segmentation")))())  # the image first, then its labels
    (node,) = [node for node in nodes if any(isinstance(spec, Label) for spec in node.specs)]
    return [np.asarray(level) for level in node.data]


def test_one_chunk_gives_the_whole_image_call(tmp_path, capsys):
    image = blobs((40, 56), np.uint16)
    source = plain_zarr(tmp_path / "image.zarr", image, (40, 56))
    status, out, err = run(capsys, "segment", source, "-o", tmp_path / "labels.zarr", "-Q", 64, "--min-size", 5)
    assert (status, err) == (0, "")
    assert out == f"{source}: wrote {tmp_path / 'labels.zarr'} (OME-Zarr labels segmentation, 40×56 int32, 1 chunks)\n"
    (labels,) = read_labels(tmp_path / "labels.zarr")
    np.testing.assert_array_equal(labels, zub_srm.segment(image, 64, min_size=5))


def test_an_ome_zarr_volume_in_chunks_with_its_pyramid(tmp_path, capsys):
    image = blobs((12, 32, 40), np.uint8, seed=3)
    writer.write_image(
        image,
        str(tmp_path / "image.zarr"),
        axes="zyx",
        scale_factors=[{"z": 1, "y": 2, "x": 2}],
        storage_options={"chunks": (12, 32, 40)},
    )
    output = tmp_path / "labels.zarr"
    status, out, err = run(capsys, "segment", tmp_path / "image.zarr", "-o", output, "--chunks", "6,16,20", "-j", 2)
    assert (status, err) == (0, "") and "8 chunks" in out
    full, half = read_labels(output)
    assert full.shape == image.shape and np.array_equal(half, full[:, ::2, ::2])
    assert set(np.unique(full)) == set(range(1, full.max() + 1))
    # Rerun over the complete output only with --force, which replaces it whole.
    assert run(capsys, "segment", tmp_path / "image.zarr", "-o", output)[0] == 2
    assert run(capsys, "segment", tmp_path / "image.zarr", "-o", output, "--chunks", "12,32,40", "--force")[0] == 0
    np.testing.assert_array_equal(read_labels(output)[0], zub_srm.segment(image, 32))
    assert sorted(path.name for path in tmp_path.iterdir()) == ["image.zarr", "labels.zarr"]
    # One chunk size is every axis's, as README's examples give it.
    status, out, _ = run(capsys, "segment", tmp_path / "image.zarr", "-o", output, "--chunks", "16", "--force")
    assert status == 0 and "6 chunks" in out


@pytest.mark.parametrize(
    "arguments, message",
    [
        (["-o", "{tmp}/labels.tif"], "is segmented into an OME-Zarr label image: name it ….zarr"),
        (["-o", "{tmp}/labels.zarr", "--cast", "uint8"], "--cast applies to image files, not to zarr images"),
        (["-o", "{tmp}/labels.zarr", "--chunks", "8,8,8"], "one for each of the image's 2 axes, not 3"),
        (["-o", "{tmp}/labels.zarr", "--chunks", "8,0"], "a chunk size must be a positive whole number, not '0'"),
        (["-o", "{tmp}/image.zarr/labels.zarr"], "is in the input"),
        (["-o", "{tmp}/no/labels.zarr"], "no such folder"),
        (["-o", "{tmp}/labels.zarr", "--wait-for-workers", "3"], "--wait-for-workers applies to a Dask cluster"),
        (["-o", "{tmp}/labels.zarr", "--bits", "9"], "levels"),
        (["-o", "{tmp}/labels.zarr", "--scheduler", "nonsense"], "not a Dask scheduler address"),
    ],
)
def test_refusals_before_any_work(tmp_path, capsys, arguments, message):
    source = plain_zarr(tmp_path / "image.zarr", blobs((16, 16), np.uint8), (8, 8))
    argv = [argument.format(tmp=tmp_path) for argument in arguments]
    status, out, err = run(capsys, "segment", source, *argv)
    assert status in (1, 2) and out == ""
    assert message in err and err.count("\n") == 1
    assert not (tmp_path / "labels.zarr").exists()


def test_zarr_options_are_refused_for_image_files(tmp_path, capsys):
    source = save(tmp_path / "image.tif", blobs((16, 16), np.uint8))
    # -j is taken by both: the threads of one image file's call (tests/cli/test_cli_threads.py).
    status, _, err = run(capsys, "segment", source, "-o", tmp_path / "out.tif", "--chunks", 8, "--scheduler", "x:1")
    assert status == 2 and "--chunks and --scheduler apply to zarr images, not to image files" in err
    status, _, err = run(capsys, "segment", source, "-o", tmp_path / "out.zarr")
    assert status == 2 and "zarr label images are written for zarr input" in err


def test_a_scheduler_that_is_not_there(tmp_path, capsys):
    source = plain_zarr(tmp_path / "image.zarr", blobs((16, 16), np.uint8), (8, 8))
    status, out, err = run(
        capsys, "segment", source, "-o", tmp_path / "labels.zarr", "--scheduler", "tcp://127.0.0.1:9"
    )
    assert status == 1 and out == "" and "cannot reach the Dask scheduler at tcp://127.0.0.1:9" in err
    assert not (tmp_path / "labels.zarr").exists()


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda path: path.mkdir(), "no zarr array or group there"),
        (lambda path: zarr.open_group(str(path), mode="w"), "neither a zarr array nor an OME-Zarr image"),
        (lambda path: plain_zarr(path, np.zeros((4, 4), np.int64), (4, 4)), "dtype int64"),
        (lambda path: plain_zarr(path, np.zeros((2, 3, 4, 4), np.uint8), (1, 3, 4, 4)), "holds 2 planes"),
        (lambda path: plain_zarr(path, np.zeros((0, 4), np.uint8), (1, 4)), "the image has no pixels"),
    ],
)
def test_zarr_inputs_it_cannot_take(tmp_path, capsys, make, message):
    make(tmp_path / "image.zarr")
    status, out, err = run(capsys, "segment", tmp_path / "image.zarr", "-o", tmp_path / "labels.zarr")
    assert (status, out) == (2, "")
    assert err.startswith(f"zub-srm: error: {tmp_path / 'image.zarr'}: ") and message in err and err.count("\n") == 1


@pytest.mark.parametrize(
    "dtype, args, keywords",
    [
        (np.float32, ["--data-range", "0", "300"], {"data_range": (0.0, 300.0)}),
        (np.uint8, ["--order-sigma", "1.5"], {"order_sigma": 1.5}),
        (
            np.float64,
            ["--data-range", "-1", "256", "--order-sigma", "1"],
            {"data_range": (-1.0, 256.0), "order_sigma": 1.0},
        ),
    ],
)
def test_the_zarr_path_takes_a_data_range_and_the_smoothed_order(tmp_path, capsys, dtype, args, keywords):
    image = blobs((20, 24), np.uint8, seed=5).astype(dtype)
    source = plain_zarr(tmp_path / "in.zarr", image, (20, 24))  # one chunk: the whole image's call
    status, out, err = run(capsys, "segment", source, "-o", tmp_path / "out.zarr", "-j", 1, *args)
    assert (status, err) == (0, ""), err
    labels = read_labels(tmp_path / "out.zarr")[0]
    np.testing.assert_array_equal(labels, zub_srm.segment(image, 32, **keywords))
    assert f" {labels.dtype}, 1 chunks)" in out  # the type written, the narrowest that holds the regions


def test_a_data_range_on_an_integer_zarr_image_is_refused_in_one_line(tmp_path, capsys):
    source = plain_zarr(tmp_path / "in.zarr", blobs((20, 24), np.uint8, seed=5), (10, 12))
    status, out, err = run(capsys, "segment", source, "-o", tmp_path / "out.zarr", "--data-range", "0", "2")
    assert (status, out) == (2, "") and err.count("\n") == 1 and "data_range" in err.replace("-", "_"), err
