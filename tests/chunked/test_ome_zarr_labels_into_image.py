"""Labels written into an OME-Zarr image, IMAGE.zarr/labels/NAME: a stopped run resumes and
is listed only once in place, a label image of the name is replaced only with --force, others
are kept, and what cannot be written is refused in one line before any work."""

import json

import numpy as np
import pytest
from cli_support import blobs, run, save

zarr = pytest.importorskip("zarr")
writer = pytest.importorskip("ome_zarr.writer")
pytest.importorskip("dask.distributed")
da = pytest.importorskip("dask.array")
zub_srm_dask = pytest.importorskip("zub_srm_dask")

import zub_srm  # noqa: E402
from zub_srm_cli import zarr_images  # noqa: E402
from zub_srm_dask import files, ome_zarr, store_state  # noqa: E402

CHUNKS = (8, 16, 16)


@pytest.fixture
def image_zarr(tmp_path):
    """An OME-Zarr 0.5 volume of two levels, and its pixels."""
    image = blobs((16, 32, 32), np.uint8, seed=4)
    writer.write_image(
        image, str(tmp_path / "image.zarr"), axes="zyx", scale_factors=[2], storage_options={"chunks": CHUNKS}
    )
    return tmp_path / "image.zarr", image


def listed(image):
    path = image / "labels" / "zarr.json"
    return json.loads(path.read_text())["attributes"]["ome"]["labels"] if path.exists() else []


def level0(image, name="segmentation"):
    group = image / "labels" / name
    (first, *_) = json.loads((group / "zarr.json").read_text())["attributes"]["ome"]["multiscales"][0]["datasets"]
    return zarr.open_array(str(group / first["path"]), mode="r")[...]


def compute(collections):
    import dask

    return dask.compute(*collections, scheduler="sync")


def write(planned, run=compute):
    return ome_zarr.write_label_image(
        planned.segmentation.numbering, planned.segmentation.labels_from, planned.target, planned.identity, run=run
    )


def test_a_stopped_run_resumes_and_is_listed_once_in_place(image_zarr):
    image, pixels = image_zarr
    before = store_state.store_state(image, skip=("labels",))
    calls = []

    def stop_after_level_zero(collections):
        calls.append(len(collections))
        results = compute(collections)
        if len(calls) == 2:  # the numbering, then the level-0 chunks: stopped before level 1
            raise RuntimeError("stopped")
        return results

    with pytest.raises(RuntimeError, match="stopped"):
        write(files.plan_file(image), run=stop_after_level_zero)
    assert listed(image) == [] and not (image / "labels" / "segmentation").exists()
    assert len(list((image / "labels").glob(".segmentation.partial-*"))) == 1
    resumed = []

    def counting(collections):
        resumed.append(len(collections))
        return compute(collections)

    assert write(files.plan_file(image), run=counting) == image / "labels" / "segmentation"
    assert resumed == [1]  # the numbering and level 0 were kept: level 1 only
    expected = zub_srm_dask.segment(da.from_array(pixels, chunks=CHUNKS)).compute(scheduler="sync")
    np.testing.assert_array_equal(level0(image), expected)
    assert listed(image) == ["segmentation"]
    assert sorted(path.name for path in (image / "labels").iterdir()) == ["segmentation", "zarr.json"]
    assert store_state.store_state(image, skip=("labels",)) == before


def test_force_replaces_only_the_label_image_of_its_name(image_zarr, capsys):
    image, pixels = image_zarr
    writer.write_labels(
        np.ones(pixels.shape, np.uint8), str(image), name="theirs", axes="zyx", scaler=None, scale_factors=[]
    )
    assert run(capsys, "segment", image, "-Q", 8, "-j", 1)[0] == 0
    status, out, err = run(capsys, "segment", image, "-Q", 64, "-j", 1)
    assert (status, out) == (2, "") and err == (
        f"zub-srm: error: {image / 'labels' / 'segmentation'}: already exists (add --force to overwrite)\n"
    )
    assert run(capsys, "segment", image, "--chunks", 32, "-Q", 64, "--force", "-j", 1)[0] == 0
    np.testing.assert_array_equal(level0(image), zub_srm.segment(pixels, 64))
    status, out, err = run(capsys, "segment", image, "--labels-name", "cells", "-Q", 64, "--chunks", 32, "-j", 1)
    assert status == 0 and out.startswith(f"{image}: wrote {image / 'labels' / 'cells'} (")
    assert listed(image) == ["theirs", "segmentation", "cells"]
    np.testing.assert_array_equal(level0(image, "theirs"), np.ones(pixels.shape, np.uint8))
    np.testing.assert_array_equal(level0(image, "cells"), level0(image))


def test_the_image_given_as_its_own_output_takes_its_labels_in(image_zarr, capsys):
    image, _ = image_zarr
    status, out, err = run(capsys, "segment", image, "-o", image, "-j", 1)
    assert (status, err) == (0, "") and listed(image) == ["segmentation"]


@pytest.mark.parametrize(
    "make, arguments, message",
    [
        ("array", [], "a zarr array holds no labels; write them to an OME-Zarr image of their own"),
        ("image", ["--labels-name", "../elsewhere"], "--labels-name '../elsewhere' cannot name a label image"),
        ("image", ["--labels-name", ".hidden"], "cannot name a label image: use letters, digits"),
        ("image", ["-o", "{image}/labels/other.zarr"], "is in the input"),
        ("labels link", [], "not a folder (a symbolic link, or a file)"),
        ("file", [], "give the file to write: -o OUTPUT (only a zarr image takes its labels in)"),
        ("file", ["--labels-name", "cells", "-o", "{tmp}/out.tif"], "--labels-name applies to zarr images"),
    ],
)
def test_what_cannot_be_written_is_refused_before_any_work(tmp_path, capsys, make, arguments, message):
    pixels = blobs((16, 16), np.uint8)
    if make == "array":
        source = tmp_path / "image.zarr"
        zarr.create_array(str(source), shape=pixels.shape, chunks=(8, 8), dtype=np.uint8)[...] = pixels
    elif make == "file":
        source = save(tmp_path / "image.tif", pixels)
    else:
        source = tmp_path / "image.zarr"
        writer.write_image(pixels, str(source), axes="yx", scale_factors=[])
        if make == "labels link":
            (tmp_path / "elsewhere").mkdir()
            (source / "labels").symlink_to(tmp_path / "elsewhere")
    argv = [argument.format(image=source, tmp=tmp_path) for argument in arguments]
    before = store_state.store_state(tmp_path)
    status, out, err = run(capsys, "segment", source, *argv)
    assert (status, out) == (2, "") and err.count("\n") == 1 and message in err, err
    if make != "labels link":
        assert store_state.store_state(tmp_path) == before


@pytest.mark.parametrize("running, refused", [((3, 10), True), ((3, 9, 18), True), ((3, 11), False), ((3, 13), False)])
def test_the_zarr_path_says_which_python_it_needs(tmp_path, capsys, monkeypatch, image_zarr, running, refused):
    assert (zarr_images.python_refusal(running) is not None) == refused
    monkeypatch.setattr(zarr_images, "RUNNING_PYTHON", running)
    status, out, err = run(capsys, "segment", image_zarr[0], "-j", 1)
    if refused:
        release = ".".join(map(str, running[:2]))
        assert (status, out) == (2, "")
        assert err == (
            f"zub-srm: error: zarr images need Python 3.11 or newer (zarr 3 does), and this is Python {release}: "
            "image files segment here; for zarr, use a newer Python\n"
        )
    else:
        assert (status, err) == (0, "")


def test_the_list_of_labels_waits_for_another_run_within_a_bound(tmp_path):
    import threading

    from zub_srm_dask import label_metadata, output_lock

    labels = tmp_path / "labels"
    labels.mkdir()
    held, release = threading.Event(), threading.Event()

    def another_run():
        with output_lock.output_lock(labels / ".labels-list"):
            label_metadata.list_label(labels, "theirs", 3)
            held.set()
            release.wait(timeout=60)

    other = threading.Thread(target=another_run)
    other.start()
    try:
        assert held.wait(timeout=60)
        with pytest.raises(label_metadata.LabelsListBusy, match="cells is written but not listed: run again"):
            label_metadata.list_label(labels, "cells", 3, wait=0.2)
        threading.Timer(0.3, release.set).start()
        label_metadata.list_label(labels, "cells", 3)  # once the other run let go
        label_metadata.list_label(labels, "cells", 3)  # listed once
    finally:
        release.set()
        other.join(timeout=60)
    assert json.loads((labels / "zarr.json").read_text())["attributes"]["ome"] == {
        "version": "0.5",
        "labels": ["theirs", "cells"],
    }
