"""Colour zarr images at `zub-srm segment` and zub_srm_dask.files: an OME-Zarr image whose c
axis holds 2 to 4 channels is segmented in colour by default, a plain zarr array with
--channel-axis; the channels are segmented together as zub_srm_dask.segment segments them
(one chunk: as zub_srm.segment), and the labels, with a c axis of size 1, open in ome-zarr's
Reader beside the image, level for level."""

import imageio.v3 as iio
import numpy as np
import pytest
import tifffile
from cli_support import run

zarr = pytest.importorskip("zarr")
writer = pytest.importorskip("ome_zarr.writer")
da = pytest.importorskip("dask.array")
zub_srm_dask = pytest.importorskip("zub_srm_dask")

from ome_zarr.format import FormatV04, FormatV05  # noqa: E402
from ome_zarr.io import parse_url  # noqa: E402
from ome_zarr.reader import Label, Multiscales, Reader  # noqa: E402

import zub_srm  # noqa: E402
from zub_srm_dask import files  # noqa: E402

FORMATS = {"0.4": FormatV04(), "0.5": FormatV05()}
RNG = np.random.default_rng(28)
GREY = np.clip(np.where(np.arange(30) < 15, 60, 170)[None, :] + RNG.normal(0, 9, (40, 30)), 0, 255).astype(np.uint8)
# Channels first (c, y, x): the halves differ in the first channel's contrast only.
COLOUR = np.stack([GREY, 255 - GREY, GREY // 2])
VOLUME = np.stack([COLOUR] * 6, axis=1)  # c, z, y, x


def ome_image(path, image, version, axes, chunks):
    writer.write_image(image, str(path), fmt=FORMATS[version], axes=axes, storage_options={"chunks": chunks})
    return path


def plain_array(path, image, chunks, zarr_format=3):
    stored = zarr.create_array(str(path), shape=image.shape, chunks=chunks, dtype=image.dtype, zarr_format=zarr_format)
    stored[...] = image
    return path


def read_back(path):
    """The image's and the labels' level shapes, as ome-zarr's Reader finds them."""
    nodes = list(Reader(parse_url(str(path)))())
    image = next(node for node in nodes if any(isinstance(spec, Multiscales) for spec in node.specs))
    labels = next(node for node in nodes if any(isinstance(spec, Label) for spec in node.specs))
    return [level.shape for level in image.data], [level.shape for level in labels.data]


# Per case: the store to write (in tmp_path/image.zarr), the image with its channels first,
# the chunks, the command's options, and whether the labels go to an output of their own.
CASES = {
    "OME-Zarr 0.4, c split in chunks": (
        lambda path: ome_image(path, COLOUR, "0.4", "cyx", (1, 16, 16)),
        COLOUR,
        (1, 16, 16),
        [],
        False,
    ),
    "OME-Zarr 0.5 volume": (
        lambda path: ome_image(path, VOLUME, "0.5", "czyx", (3, 3, 20, 20)),
        VOLUME,
        (3, 3, 20, 20),
        [],
        False,
    ),
    "OME-Zarr 0.5, --channel-axis 0": (
        lambda path: ome_image(path, COLOUR, "0.5", "cyx", (3, 40, 30)),
        COLOUR,
        (3, 40, 30),
        ["--channel-axis", "0"],
        False,
    ),
    "plain array, channels last": (
        lambda path: plain_array(path, np.moveaxis(COLOUR, 0, -1), (16, 16, 2)),
        COLOUR,
        (3, 16, 16),
        ["--channel-axis", "-1"],
        True,
    ),
    "plain zarr 2 array, channels first": (
        lambda path: plain_array(path, COLOUR, (3, 40, 30), zarr_format=2),
        COLOUR,
        (3, 40, 30),
        ["--channel-axis", "0"],
        True,
    ),
}


@pytest.mark.parametrize("case", CASES)
def test_a_colour_zarr_image_is_segmented_in_colour(tmp_path, capsys, case):
    make, image, chunks, options, own_output = CASES[case]
    source = make(tmp_path / "image.zarr")
    output = tmp_path / "out.zarr" if own_output else source
    status, out, err = run(capsys, "segment", source, *(["-o", output] if own_output else []), *options)
    assert (status, err) == (0, ""), err
    labels = zarr.open_array(str(output / "labels" / "segmentation" / "0"), mode="r")[...]
    assert labels.shape == (1, *image.shape[1:])
    chunked = zub_srm_dask.segment(da.from_array(image, chunks=chunks), channel_axis=0).compute(scheduler="sync")
    np.testing.assert_array_equal(labels[0], chunked)
    if case == "plain zarr 2 array, channels first":  # one chunk
        np.testing.assert_array_equal(labels[0], zub_srm.segment(image, channel_axis=0))
    image_levels, label_levels = read_back(output)
    assert image_levels[0] == image.shape
    assert label_levels == [(1, *shape[1:]) for shape in image_levels]


def test_the_library_call_takes_the_channel_axis(tmp_path):
    source = plain_array(tmp_path / "image.zarr", np.moveaxis(COLOUR, 0, -1), (20, 15, 3))
    written = files.segment_file(source, tmp_path / "out.zarr", channel_axis=2, progress=False)
    labels = zarr.open_array(str(written / "labels" / "segmentation" / "0"), mode="r")[...]
    expected = zub_srm_dask.segment(da.from_array(COLOUR, chunks=(3, 20, 15)), channel_axis=0).compute()
    np.testing.assert_array_equal(labels[0], expected)
    # The copy of the image is channels first, as its OME metadata says.
    np.testing.assert_array_equal(zarr.open_array(str(written / "0"), mode="r")[...], COLOUR)


FIVE = np.stack([GREY] * 5)


@pytest.mark.parametrize(
    "make, options, message",
    [
        (lambda path: ome_image(path, FIVE, "0.5", "cyx", (5, 40, 30)), [], "axis 'c' holds 5 channels; at most 4"),
        (
            lambda path: plain_array(path, FIVE, (5, 40, 30)),
            ["--channel-axis", "0"],
            "axis 'c' holds 5 channels; at most 4",
        ),
        (
            lambda path: ome_image(path, COLOUR, "0.4", "cyx", (3, 40, 30)),
            ["--channel-axis", "-1"],
            "axis -1 is the spatial axis 'x', not one of channels",
        ),
        (
            lambda path: plain_array(path, COLOUR, (3, 40, 30)),
            ["--channel-axis", "3"],
            "the channel axis 3 is not one of the image's 3 axes",
        ),
    ],
    ids=["OME-Zarr of 5 channels", "zarr array of 5 channels", "a spatial axis", "no such axis"],
)
def test_channels_that_cannot_be_segmented_together_are_refused_in_one_line(tmp_path, capsys, make, options, message):
    source = make(tmp_path / "image.zarr")
    status, out, err = run(capsys, "segment", source, "-o", tmp_path / "out.zarr", *options)
    assert (status, out) == (2, "") and err.count("\n") == 1
    assert f"image.zarr: {message}" in err, err
    assert not (tmp_path / "out.zarr").exists()


def test_grey_segments_a_colour_zarr_image_by_its_luminance_as_for_an_rgb_file(tmp_path, capsys):
    source = ome_image(tmp_path / "image.zarr", COLOUR, "0.5", "cyx", (1, 16, 16))
    assert run(capsys, "segment", source, "--grey")[0] == 0
    labels = zarr.open_array(str(source / "labels" / "segmentation" / "0"), mode="r")[...]
    iio.imwrite(tmp_path / "rgb.png", np.moveaxis(COLOUR, 0, -1))
    assert run(capsys, "segment", tmp_path / "rgb.png", "--grey", "--labels", "-o", tmp_path / "labels.tif")[0] == 0
    np.testing.assert_array_equal(labels[0], tifffile.imread(tmp_path / "labels.tif"))


def test_grey_refuses_channels_that_are_not_red_green_and_blue(tmp_path, capsys):
    source = ome_image(tmp_path / "image.zarr", COLOUR[:2], "0.4", "cyx", (2, 40, 30))
    status, out, err = run(capsys, "segment", source, "--grey")
    assert (status, out) == (2, "") and err.count("\n") == 1
    assert "image.zarr: --grey takes red, green and blue (3 or 4 channels); the channel axis holds 2" in err


@pytest.mark.parametrize(
    "options, keywords",
    [(["--mask", "MASK"], {"mask": GREY > 100}), (["-Q", "auto"], {"Q": "auto"})],
    ids=["mask", "Q auto"],
)
def test_colour_takes_the_other_options_of_the_zarr_path(tmp_path, capsys, options, keywords):
    source = ome_image(tmp_path / "image.zarr", COLOUR, "0.5", "cyx", (3, 20, 15))
    np.save(tmp_path / "mask.npy", GREY > 100)
    options = [tmp_path / "mask.npy" if option == "MASK" else option for option in options]
    assert run(capsys, "segment", source, *options)[0] == 0
    labels = zarr.open_array(str(source / "labels" / "segmentation" / "0"), mode="r")[...]
    array = da.from_array(COLOUR, chunks=(3, 20, 15))
    expected = zub_srm_dask.segment(array, channel_axis=0, **keywords).compute(scheduler="sync")
    np.testing.assert_array_equal(labels[0], expected)
