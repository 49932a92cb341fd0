"""Reading zarr and OME-Zarr images (zub_srm_dask.zarr_input): every store format read the
same, files that are not regular files refused without blocking, and malformed or absurd
metadata refused in one line before anything is planned."""

import json
import os
import socket
import subprocess
import threading

import numpy as np
import pytest
from cli_support import blobs, command, run

zarr = pytest.importorskip("zarr")
writer = pytest.importorskip("ome_zarr.writer")
pytest.importorskip("dask.distributed")

from zub_srm_dask import file_store, zarr_input  # noqa: E402

IMAGE = blobs((12, 20), np.uint8, seed=4)


def plain_zarr(path, image=IMAGE, chunks=(6, 10), **keywords):
    array = zarr.create_array(str(path), shape=image.shape, chunks=chunks, dtype=image.dtype, **keywords)
    array[...] = image
    return path


def ome_image(path, image=IMAGE, version="0.5"):
    from ome_zarr.format import format_from_version

    writer.write_image(
        image,
        str(path),
        axes="yx",
        scale_factors=[{"y": 2, "x": 2}],
        fmt=format_from_version(version),
        storage_options={"chunks": (6, 10)},
    )
    return path


def chunk_linked_elsewhere(path):
    """A plain zarr array one of whose chunks is a link to a regular file outside it."""
    plain_zarr(path)
    chunk = path / "c" / "1" / "1"
    os.replace(chunk, path.with_name("kept chunk"))
    os.symlink(path.with_name("kept chunk"), chunk)
    return path


@pytest.mark.parametrize(
    "make",
    [
        lambda path: plain_zarr(path),
        chunk_linked_elsewhere,
        lambda path: plain_zarr(path, zarr_format=2),
        lambda path: plain_zarr(path, chunks=(3, 5), shards=(6, 10)),  # read in byte ranges of each shard
        lambda path: ome_image(path),
        lambda path: ome_image(path, version="0.4"),
    ],
    ids=["zarr 3", "a chunk linked to a file", "zarr 2", "sharded", "OME-Zarr 0.5", "OME-Zarr 0.4"],
)
def test_every_store_format_reads_the_image(tmp_path, make):
    source = zarr_input.read_image(make(tmp_path / "image.zarr"))
    assert source.axes == ("y", "x")
    np.testing.assert_array_equal(source.array.compute(scheduler="threads"), IMAGE)


# ---- files that are not regular files ----


def fifo(path):
    os.mkfifo(path)


def dev_zero_link(path):
    os.symlink("/dev/zero", path)


def bound_socket(path):
    listening = socket.socket(socket.AF_UNIX)
    listening.bind(str(path))
    return listening


def folder(path):
    path.mkdir()


NOT_REGULAR = [fifo, dev_zero_link, bound_socket, folder]


def released_if_blocked(path):
    """A thread that opens the FIFO at `path` for writing after a while, which ends a read
    that blocked on it (so that a regression fails rather than hangs)."""

    def release():
        if not done.wait(60):
            os.close(os.open(path, os.O_WRONLY | os.O_NONBLOCK))

    done = threading.Event()
    thread = threading.Thread(target=release, daemon=True)
    thread.start()
    return done


def test_a_fifo_chunk_is_refused_without_blocking(tmp_path):
    source = zarr_input.read_image(plain_zarr(tmp_path / "image.zarr"))
    chunk = tmp_path / "image.zarr" / "c" / "1" / "0"
    chunk.unlink()
    fifo(chunk)
    done = released_if_blocked(chunk)
    try:
        with pytest.raises(file_store.NotRegularFile, match=f"^{chunk}: not a regular file$"):
            source.array.compute(scheduler="sync")
    finally:
        done.set()


@pytest.mark.parametrize("replace", NOT_REGULAR, ids=lambda make: make.__name__)
@pytest.mark.parametrize("what", ["c/0/1", "zarr.json"], ids=["a chunk", "the metadata"])
def test_the_command_refuses_a_file_that_is_not_regular(tmp_path, what, replace):
    image = plain_zarr(tmp_path / "image.zarr")
    (image / what).unlink()
    held = replace(image / what)
    try:
        done = subprocess.run(
            command("segment", image, "-o", tmp_path / "labels.zarr", "-j", 1),
            capture_output=True,
            text=True,
            timeout=120,
        )
    finally:
        if held is not None:
            held.close()
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr == f"zub-srm: error: {image / what}: not a regular file\n"
    assert not (tmp_path / "labels.zarr").exists()


# ---- metadata ----


def edit_metadata(path, edit):
    """Rewrites the zarr.json at `path` by `edit` (of its dict; or replaces its text)."""
    metadata_file = path / "zarr.json"
    metadata = json.loads(metadata_file.read_text())
    edited = edit(metadata)
    metadata_file.write_text(edited if isinstance(edited, str) else json.dumps(metadata))
    return path


def array_metadata(shape=None, chunks=None):
    def edit(metadata):
        if shape is not None:
            metadata["shape"] = shape
        if chunks is not None:
            metadata["chunk_grid"]["configuration"]["chunk_shape"] = chunks

    return lambda path: edit_metadata(plain_zarr(path), edit)


def image_metadata(edit):
    """An OME-Zarr image whose first multiscales entry is changed by `edit`."""
    return lambda path: edit_metadata(ome_image(path), lambda metadata: edit(metadata["attributes"]["ome"]))


def first(ome):
    return ome["multiscales"][0]


def both_formats(path):
    plain_zarr(path)
    plain_zarr(path.with_name("v2.zarr"), zarr_format=2)
    os.replace(path.with_name("v2.zarr") / ".zarray", path / ".zarray")
    return path


SPACE_Z = {"name": "z", "type": "space"}


@pytest.mark.parametrize(
    "make, message",
    [
        (array_metadata(shape=[10**15, 10**15], chunks=[16, 16]), "the array holds about 10^30 pixels; a chunked"),
        (array_metadata(shape=[10**5, 10**5], chunks=[16, 16]), "the array is in 39062500 chunks; a chunked"),
        (array_metadata(chunks=[0, 10]), "the array's chunk shape [0, 10] is not one of positive whole numbers"),
        (lambda path: edit_metadata(plain_zarr(path), lambda m: "[" * 100_000), "nested too deeply to read"),
        (lambda path: edit_metadata(plain_zarr(path), lambda m: "{"), "cannot read the zarr metadata"),
        (both_formats, "holds both zarr 3 (zarr.json) and zarr 2 (.zarray) metadata"),
        (image_metadata(lambda ome: ome.update(multiscales="yx")), "'multiscales' is a string, not a list of"),
        (image_metadata(lambda ome: first(ome).pop("axes")), "the metadata has no 'axes'"),
        (image_metadata(lambda ome: first(ome).update(axes="yx")), "the metadata's 'axes' is a string"),
        (image_metadata(lambda ome: first(ome).update(axes=[5, "x"])), "an axis of the metadata is a number"),
        (image_metadata(lambda ome: first(ome).update(axes=["x", "x"])), "the metadata names axis 'x' twice"),
        (image_metadata(lambda ome: first(ome)["axes"][0].update(type="colour")), "axis 'y' has type 'colour'"),
        (image_metadata(lambda ome: first(ome)["axes"][0].update(name="q")), "axis 'q' has type 'space': the"),
        (image_metadata(lambda ome: first(ome).update(datasets=[])), "'datasets' is an empty list"),
        (image_metadata(lambda ome: first(ome).update(datasets=[["0"]])), "level 0 of the metadata's 'datasets' is"),
        (image_metadata(lambda ome: first(ome)["datasets"][0].update(path="../x")), "outside the image's group"),
        (image_metadata(lambda ome: first(ome)["datasets"][0].update(path="5")), "level 0 ('5'): no zarr array"),
        (
            image_metadata(lambda ome: first(ome)["datasets"][0].update(coordinateTransformations=[5])),
            "a coordinate transformation is a number, not one with a type",
        ),
        (
            image_metadata(
                lambda ome: first(ome)["datasets"][1]["coordinateTransformations"][0].update(scale=[2, 1e400])
            ),
            "the scale [2, inf] is not 2 positive finite numbers, one per axis",
        ),
        (
            image_metadata(lambda ome: first(ome)["datasets"][0]["coordinateTransformations"][0].update(scale=[1, 0])),
            "the scale [1, 0] is not 2 positive finite numbers",
        ),
        (
            image_metadata(
                lambda ome: [
                    first(ome)["datasets"][level]["coordinateTransformations"][0].update(scale=[scale, 1])
                    for level, scale in ((0, 1e-300), (1, 1e300))
                ]
            ),
            "level 1's scale [1e+300, 1.0] is out of all proportion to level 0's",
        ),
        (
            image_metadata(
                lambda ome: [
                    first(ome)["axes"].insert(0, SPACE_Z),
                    *(
                        dataset["coordinateTransformations"][0]["scale"].insert(0, 1)
                        for dataset in first(ome)["datasets"]
                    ),
                ]
            ),
            "the metadata names 3 axes (z, y, x) for an array of 2 dimensions",
        ),
    ],
)
def test_metadata_it_cannot_take_is_one_line(tmp_path, capsys, make, message):
    path = make(tmp_path / "image.zarr")
    with pytest.raises(ValueError) as refused:
        zarr_input.read_image(path)
    assert str(refused.value).startswith(f"{path}: ") and message in str(refused.value)
    assert "\n" not in str(refused.value)
    status, out, err = run(capsys, "segment", path, "-o", tmp_path / "labels.zarr")
    assert (status, out, err) == (2, "", f"zub-srm: error: {refused.value}\n")
