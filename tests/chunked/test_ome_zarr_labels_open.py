"""What OME-Zarr's readers find in `zub-srm segment IMAGE.zarr` (the labels into the image) and
`zub-srm segment IMAGE.zarr -o OUTPUT.zarr` (an image of its own): the image and its labels,
the label levels matching the image's in number, shape, coordinate transformations, axes and
units, in the image's OME-Zarr version."""

import json

import numpy as np
import pytest
from cli_support import blobs, run

zarr = pytest.importorskip("zarr")
writer = pytest.importorskip("ome_zarr.writer")
pytest.importorskip("dask.distributed")
da = pytest.importorskip("dask.array")
zub_srm_dask = pytest.importorskip("zub_srm_dask")

from ome_zarr.format import FormatV04, FormatV05  # noqa: E402
from ome_zarr.io import parse_url  # noqa: E402
from ome_zarr.reader import Label, Reader  # noqa: E402

import zub_srm  # noqa: E402
from zub_srm_dask import store_state  # noqa: E402

FORMATS = {"0.4": FormatV04(), "0.5": FormatV05()}
UNITS = {"z": "micrometer", "y": "micrometer", "x": "micrometer"}
PIXEL_SIZE = {"z": 2.0, "y": 0.5, "x": 0.5}
# 20×90×70 in three halvings: ome-zarr floors each level's size, 45×35, 22×17 and 11×8.
SHAPE, CHUNKS = (20, 90, 70), (10, 45, 35)
PYRAMID = [{"z": 1, "y": 2**level, "x": 2**level} for level in (1, 2, 3)]


def ome_image(path, image, version, axes="zyx", scale_factors=PYRAMID, chunks=CHUNKS):
    writer.write_image(
        image,
        str(path),
        fmt=FORMATS[version],
        axes=axes,
        axes_units={name: UNITS[name] for name in axes if name in UNITS},
        scale={name: PIXEL_SIZE.get(name, 1.0) for name in axes},
        scale_factors=scale_factors,
        storage_options={"chunks": chunks},
    )
    return path


def multiscales(group_path):
    """The first multiscales entry of a group, of either OME-Zarr version."""
    attributes = dict(zarr.open_group(str(group_path), mode="r").attrs)
    return attributes.get("ome", attributes)["multiscales"][0]


def centres(transforms, axis, extent):
    """The physical centres of a level's pixels along `axis`."""
    scale = next(t["scale"][axis] for t in transforms if t["type"] == "scale")
    offset = next((t["translation"][axis] for t in transforms if t["type"] == "translation"), 0.0)
    return offset + scale * np.arange(extent)


def nearest_level(level0, level0_transforms, transforms, shape):
    """A label level made here from level 0: at each pixel, level 0's pixel whose centre is
    nearest to the pixel's centre (the lower one on a tie)."""
    picks = []
    for axis, extent in enumerate(shape):
        ours = centres(transforms, axis, extent)
        base = centres(level0_transforms, axis, level0.shape[axis])
        picks.append(np.argmin(np.abs(ours[:, None] - base[None, :]) - 1e-9 * (base[None, :] < ours[:, None]), axis=1))
    return level0[np.ix_(*picks)]


@pytest.fixture(params=["0.4", "0.5"])
def segmented(request, tmp_path, capsys):
    """Runs `zub-srm segment` on an OME-Zarr volume of the version given, into the image and
    into an image of its own; gives the version, the image, its state and both roots."""
    version = request.param
    image = blobs(SHAPE, np.uint8, seed=11)
    source = ome_image(tmp_path / "image.zarr", image, version)
    before = store_state.store_state(source)
    into_image = run(capsys, "segment", source, "-j", 2)
    own = run(capsys, "segment", source, "-o", tmp_path / "own.zarr", "-j", 2)
    for status, _, err in (into_image, own):
        assert (status, err) == (0, ""), err
    told = "(OME-Zarr labels segmentation, 20×90×70 int32, 8 chunks)\n"
    assert into_image[1] == f"{source}: wrote {source / 'labels' / 'segmentation'} {told}"
    assert own[1] == f"{source}: wrote {tmp_path / 'own.zarr'} {told}"
    return version, image, source, before, {"into the image": source, "of its own": tmp_path / "own.zarr"}


def test_the_reader_finds_the_image_and_its_labels_with_matching_levels(segmented):
    version, image, source, before, roots = segmented
    expected = zub_srm_dask.segment(da.from_array(image, chunks=CHUNKS)).compute(scheduler="sync")
    image_metadata = multiscales(source)
    for where, root in roots.items():
        nodes = list(Reader(parse_url(str(root)))())
        (image_node,) = [node for node in nodes if node.zarr.path.rstrip("/") == str(root)]
        (label_node,) = [node for node in nodes if any(isinstance(spec, Label) for spec in node.specs)]
        image_shapes = [level.shape for level in image_node.data]
        assert image_shapes == [SHAPE, (20, 45, 35), (20, 22, 17), (20, 11, 8)], where
        assert [level.shape for level in label_node.data] == image_shapes, where
        labels_metadata = multiscales(root / "labels" / "segmentation")
        assert [d["coordinateTransformations"] for d in labels_metadata["datasets"]] == [
            d["coordinateTransformations"] for d in image_metadata["datasets"]
        ], where
        assert labels_metadata["axes"] == image_metadata["axes"] and all(
            axis["unit"] == "micrometer" for axis in labels_metadata["axes"]
        ), where
        levels = [np.asarray(level) for level in label_node.data]
        np.testing.assert_array_equal(levels[0], expected)
        np.testing.assert_array_equal(np.asarray(image_node.data[0]), image)  # the copy, or the image itself
        level0_transforms = labels_metadata["datasets"][0]["coordinateTransformations"]
        for level, dataset in zip(levels[1:], labels_metadata["datasets"][1:]):
            made = nearest_level(levels[0], level0_transforms, dataset["coordinateTransformations"], level.shape)
            np.testing.assert_array_equal(level, made, err_msg=where)
    assert store_state.store_state(source, skip=("labels",)) == before  # the image's own files untouched


def test_the_version_of_the_image_is_the_version_of_its_labels(segmented):
    version, _, source, _, roots = segmented
    for where, root in roots.items():
        group = root / "labels" / "segmentation"
        if version == "0.4":
            attributes = json.loads((group / ".zattrs").read_text())
            assert attributes["multiscales"][0]["version"] == "0.4" and attributes["image-label"]["version"] == "0.4"
            assert json.loads((group / "0" / ".zarray").read_text())["zarr_format"] == 2
            assert json.loads((root / "labels" / ".zattrs").read_text()) == {"labels": ["segmentation"]}
            assert not (group / "zarr.json").exists()
        else:
            attributes = json.loads((group / "zarr.json").read_text())["attributes"]["ome"]
            assert attributes["version"] == "0.5" and attributes["image-label"]["version"] == "0.5"
            assert json.loads((group / "0" / "zarr.json").read_text())["zarr_format"] == 3
            assert json.loads((root / "labels" / "zarr.json").read_text())["attributes"]["ome"]["labels"] == [
                "segmentation"
            ]
            assert not (group / ".zattrs").exists()
        assert attributes["image-label"]["source"] == {"image": "../../"}, where
    assert (
        sorted(path.name for path in (source / "labels").iterdir() if path.name.startswith("."))
        == [
            ".zattrs",
            ".zgroup",
        ][: 2 if version == "0.4" else 0]
    )  # no partial folder or lock left


def test_napari_ome_zarr_opens_the_image_and_its_labels_in_one_call(segmented):
    napari_ome_zarr = pytest.importorskip("napari_ome_zarr")
    _, _, _, _, roots = segmented
    for where, root in roots.items():
        reader = napari_ome_zarr.napari_get_reader(str(root))
        assert reader is not None, where
        layers = reader(str(root))
        kinds = [kind for _, _, kind in layers]
        assert sorted(kinds) == ["image", "labels"], (where, kinds)
        (image_data, image_meta, _), (label_data, label_meta, _) = sorted(layers, key=lambda layer: layer[2])
        assert [level.shape for level in label_data] == [level.shape for level in image_data], where
        assert label_meta["scale"] == image_meta["scale"] and label_meta.get("units") == image_meta.get("units")


@pytest.mark.parametrize("version", ["0.4", "0.5"])
def test_time_and_channel_axes_of_one_plane_and_the_images_own_transformations_are_kept(tmp_path, capsys, version):
    image = blobs((1, 1, 6, 32, 40), np.uint16, seed=2)
    source = ome_image(tmp_path / "image.zarr", image, version, axes="tczyx", scale_factors=[2], chunks=image.shape)
    group = zarr.open_group(str(source), mode="r+")
    attributes = dict(group.attrs)
    whole = [{"type": "scale", "scale": [60.0, 1.0, 1.0, 1.0, 1.0]}]  # a time step of a minute
    attributes.get("ome", attributes)["multiscales"][0]["coordinateTransformations"] = whole
    group.attrs.update(attributes)
    status, _, err = run(capsys, "segment", source, "-Q", 64, "-j", 1)
    assert (status, err) == (0, ""), err
    labels = multiscales(source / "labels" / "segmentation")
    assert (
        [axis["name"] for axis in labels["axes"]]
        == list("tczyx")
        == [axis["name"] for axis in multiscales(source)["axes"]]
    )
    level0 = zarr.open_array(str(source / "labels" / "segmentation" / "0"), mode="r")[...]
    assert level0.shape == image.shape
    np.testing.assert_array_equal(level0[0, 0], zub_srm.segment(image[0, 0], 64))
    shapes = [zarr.open_array(str(source / d["path"]), mode="r").shape for d in multiscales(source)["datasets"]]
    label_shapes = [
        zarr.open_array(str(source / "labels" / "segmentation" / d["path"]), mode="r").shape for d in labels["datasets"]
    ]
    assert label_shapes == shapes
    assert labels["coordinateTransformations"] == whole


@pytest.mark.parametrize("zarr_format, version", [(2, "0.4"), (3, "0.5")])
def test_a_plain_zarr_array_becomes_level_0_of_an_image_of_its_own(tmp_path, capsys, zarr_format, version):
    image = blobs((24, 30), np.uint8, seed=6)
    source = tmp_path / "array.zarr"
    zarr.create_array(str(source), shape=image.shape, chunks=(12, 15), dtype=np.uint8, zarr_format=zarr_format)[...] = (
        image
    )
    before = store_state.store_state(source)
    status, _, err = run(capsys, "segment", source, "-o", tmp_path / "own.zarr", "-j", 1)
    assert (status, err) == (0, ""), err
    nodes = list(Reader(parse_url(str(tmp_path / "own.zarr")))())
    (label_node,) = [node for node in nodes if any(isinstance(spec, Label) for spec in node.specs)]
    np.testing.assert_array_equal(np.asarray(nodes[0].data[0]), image)
    expected = zub_srm_dask.segment(da.from_array(image, chunks=(12, 15))).compute(scheduler="sync")
    np.testing.assert_array_equal(np.asarray(label_node.data[0]), expected)
    attributes = dict(zarr.open_group(str(tmp_path / "own.zarr" / "labels" / "segmentation"), mode="r").attrs)
    assert attributes.get("ome", attributes)["image-label"]["version"] == version
    assert store_state.store_state(source) == before
