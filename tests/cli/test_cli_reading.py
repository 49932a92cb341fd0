"""How zub-srm reads its inputs: sizes refused from the header, TIFF series, channels and time
points, metadata written back, and the files that are not what they seem."""

import os
import re
import resource
import subprocess

import numpy as np
import pytest
import tifffile
from cli_support import (
    blobs,
    command,
    files_in,
    jpeg_header_only,
    npy_header_only,
    pgm_header_only,
    png_header_only,
    read,
    run,
    save,
    tiff_header_only,
)
from PIL import Image
from segmenters import segment

import zub_srm
from zub_srm_cli import preview
from zub_srm_cli.vocabulary import Layout

ADDRESS_SPACE = 768 << 20  # enough for the interpreter and its modules, far from a decoded bomb


def limited_address_space():
    resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE, ADDRESS_SPACE))


@pytest.mark.plain_allocator
@pytest.mark.parametrize(
    "make, name, width, height",
    [
        (tiff_header_only, "bomb.tif", 40000, 40000),  # 6 GiB of uint32 pixels
        (png_header_only, "bomb.png", 40000, 40000),
        (jpeg_header_only, "bomb.jpg", 65000, 65000),
        (pgm_header_only, "bomb.pgm", 40000, 40000),
        (npy_header_only, "bomb.npy", 40000, 40000),
    ],
)
def test_an_image_too_large_is_refused_from_its_header(tmp_path, make, name, width, height):
    source = make(tmp_path / name, width, height)
    refused = subprocess.run(
        command("segment", source, "-o", tmp_path / "out.tif"),
        capture_output=True,
        text=True,
        preexec_fn=limited_address_space,
        env=dict(os.environ, OPENBLAS_NUM_THREADS="1"),
    )
    assert (refused.returncode, refused.stdout) == (2, "")
    told = f"{source}: {width * height} pixels; zub-srm segments at most {zub_srm.MAX_PIXELS}"
    assert refused.stderr == f"zub-srm: error: {told}\n"
    assert files_in(tmp_path) == [name]


@pytest.mark.parametrize("side", [9500, 13400])  # where Pillow warns, and where it refuses
def test_pillows_own_limit_is_not_in_force(tmp_path, capsys, side):
    # Within zub-srm's limit the pixels are decoded: here they turn out to be missing.
    source = png_header_only(tmp_path / "large.png", side, side)
    status, _, err = run(capsys, "segment", source, "-o", tmp_path / "out.png")
    assert status == 2
    assert err.startswith(f"zub-srm: error: {source}: cannot read this PNG file (") and "truncated" in err
    assert err.count("\n") == 1


def write_pages(path, pages):
    """A TIFF of one series a page, as ImageJ or a scanner may write: a thumbnail, a scan."""
    with tifffile.TiffWriter(path) as tif:
        for page in pages:
            tif.write(page, photometric="minisblack", metadata=None, subfiletype=1 if page.size < 100 else 0)
    return path


def test_a_tiff_of_several_series_is_refused_with_their_shapes(tmp_path, capsys):
    pages = [blobs((4, 6), np.uint8), blobs((30, 40), np.uint16)]
    source = write_pages(tmp_path / "scan.tif", pages)
    status, _, err = run(capsys, "segment", source, "-o", tmp_path / "out.tif")
    assert (status, err) == (
        2,
        f"zub-srm: error: {source}: holds 2 series (0: 4x6 uint8, 1: 30x40 uint16); choose one with --series N\n",
    )
    status, _, err = run(capsys, "segment", source, "-o", tmp_path / "out.tif", "--series", 1)
    assert (status, err) == (0, "")
    np.testing.assert_array_equal(tifffile.imread(tmp_path / "out.tif"), segment(pages[1]))


def test_a_tiff_of_many_series_lists_a_few(tmp_path, capsys):
    with tifffile.TiffWriter(tmp_path / "pixels.tif") as tif:
        for value in range(12):
            tif.write(np.full((1, 1), value, np.uint8))  # each its own series
    status, _, err = run(capsys, "segment", tmp_path / "pixels.tif", "-o", tmp_path / "out.tif")
    assert status == 2
    assert "holds 12 series (0: 1x1 uint8, 1: 1x1 uint8, 2: 1x1 uint8, 3: 1x1 uint8, 4: 1x1 uint8, and 7 more)" in err


@pytest.mark.parametrize(
    "name, series, message",
    [
        ("scan.tif", 2, r"scan\.tif: has no series 2; it holds 2 \(0: 4x6 uint8, 1: 30x40 uint16\)$"),
        ("grey.png", 1, r"grey\.png: has no series 1; a PNG file holds one image$"),
    ],
)
def test_a_series_that_is_not_there_is_refused(tmp_path, capsys, name, series, message):
    write_pages(tmp_path / "scan.tif", [blobs((4, 6), np.uint8), blobs((30, 40), np.uint16)])
    save(tmp_path / "grey.png", blobs((4, 6), np.uint8))
    status, _, err = run(capsys, "segment", tmp_path / name, "-o", tmp_path / "out.tif", "--series", series)
    assert status == 2 and err.count("\n") == 1
    assert re.search(message, err.strip()), err


def hyperstack(shape, dtype=np.uint16):
    """An image of `shape` whose planes are alike: a volume segmentation would merge across them."""
    planes = [blobs(shape[-2:], dtype, seed) for seed in range(int(np.prod(shape[:-2])))]
    return np.stack(planes).reshape(shape)


def write_tiff(path, image, kind, axes, **options):
    if kind == "imagej":
        tifffile.imwrite(path, image, imagej=True, metadata={"axes": axes, **options.pop("metadata", {})}, **options)
    elif kind == "ome":
        tifffile.imwrite(path, image, ome=True, metadata={"axes": axes, **options.pop("metadata", {})}, **options)
    else:
        metadata = {"axes": axes, **options.pop("metadata", {})}
        tifffile.imwrite(path, image, photometric="minisblack", metadata=metadata, **options)
    return path


def segmented_apart(image, axes):
    """Each channel and time point segmented on its own, a Z-stack as a volume."""
    split = [i for i, letter in enumerate(axes) if letter in "CT"]
    moved = np.moveaxis(image, split, range(len(split)))
    flat = moved.reshape((-1,) + moved.shape[len(split) :])
    result = np.stack([segment(plane) for plane in flat]).reshape(moved.shape)
    return np.moveaxis(result, range(len(split)), split)


@pytest.mark.parametrize(
    "kind, axes, shape",
    [
        ("imagej", "CYX", (2, 12, 16)),
        ("imagej", "TYX", (3, 12, 16)),
        ("imagej", "TZCYX", (2, 3, 2, 8, 10)),
        ("ome", "CZYX", (2, 3, 8, 10)),
        ("ome", "TCYX", (2, 2, 8, 10)),
        ("shaped", "CYX", (2, 12, 16)),
    ],
)
def test_channels_and_time_points_are_segmented_each_on_its_own(tmp_path, capsys, kind, axes, shape):
    image = hyperstack(shape)
    source = write_tiff(tmp_path / "in.tif", image, kind, axes)
    status, _, err = run(capsys, "segment", source, "-o", tmp_path / "out.tif")
    assert (status, err) == (0, "")
    with tifffile.TiffFile(tmp_path / "out.tif") as written:
        assert written.series[0].axes == axes
        result = written.series[0].asarray()
    expected = segmented_apart(image, axes)
    np.testing.assert_array_equal(result, expected)
    assert not np.array_equal(result, segment(image.reshape((-1,) + shape[-2:])).reshape(shape))


def test_preview_shows_the_first_channel(tmp_path, capsys):
    image = hyperstack((2, 12, 16), np.uint8)
    source = write_tiff(tmp_path / "in.tif", image, "imagej", "CYX")
    layout = Layout("CYX", image.shape, image.dtype)
    shown, told = preview.first_image(image, layout)
    np.testing.assert_array_equal(shown, image[0])
    assert told == " (C = 0 of 2)"
    status, _, err = run(capsys, "preview", source, "-o", tmp_path / "preview.png", "-Q", 8)
    assert (status, err) == (0, "")


@pytest.mark.parametrize("axes", ["AYX", "ZQYX", "CCYX"])
def test_axes_that_cannot_be_placed_are_refused(tmp_path, capsys, axes):
    source = write_tiff(tmp_path / "odd.tif", hyperstack((2,) * (len(axes) - 2) + (6, 8)), "shaped", axes)
    status, _, err = run(capsys, "segment", source, "-o", tmp_path / "out.tif")
    assert status == 2 and err.count("\n") == 1
    assert f"odd.tif: {len(axes)}-D image with axes {axes}; zub-srm segments 2-D images and 3-D stacks" in err


RESOLUTION = ((3, 1), (5, 2))  # pixels per centimetre, as rationals


@pytest.mark.parametrize(
    "kind, axes, metadata",
    [
        ("imagej", "TZYX", {"spacing": 2.5, "unit": "um", "finterval": 1.5}),
        ("ome", "CZYX", {"PhysicalSizeX": 0.25, "PhysicalSizeXUnit": "µm", "PhysicalSizeZ": 2.0}),
        ("shaped", "ZYX", {"spacing": 2.5}),
    ],
)
def test_metadata_is_written_back_as_read(tmp_path, capsys, kind, axes, metadata):
    source = write_tiff(
        tmp_path / "in.tif",
        hyperstack((2, 3, 8, 10)[-len(axes) :]),
        kind,
        axes,
        metadata=metadata,
        resolution=RESOLUTION,
        resolutionunit="CENTIMETER",
    )
    assert run(capsys, "segment", source, "-o", tmp_path / "out.tif")[0] == 0
    with tifffile.TiffFile(source) as before, tifffile.TiffFile(tmp_path / "out.tif") as after:
        assert after.series[0].axes == before.series[0].axes == axes
        for tag in ("XResolution", "YResolution", "ResolutionUnit"):
            assert after.pages[0].tags[tag].value == before.pages[0].tags[tag].value
        if kind == "imagej":
            assert after.is_imagej
            assert {key: after.imagej_metadata[key] for key in metadata} == metadata
        elif kind == "ome":
            pixels = tifffile.xml2dict(after.ome_metadata)["OME"]["Image"]["Pixels"]
            assert {key: pixels[key] for key in metadata} == metadata
        else:
            assert {key: after.shaped_metadata[0][key] for key in metadata} == metadata


def ome_channels(path):
    with tifffile.TiffFile(path) as tif:
        pixels = tifffile.xml2dict(tif.ome_metadata)["OME"]["Image"]["Pixels"]
    channels = pixels.get("Channel", [])
    return channels if isinstance(channels, list) else [channels]


@pytest.mark.parametrize(
    "axes, shape, channels, labels",
    [
        ("CZYX", (2, 3, 8, 10), [{"Name": "GFP"}, {"Name": "RFP"}], False),
        (
            "TCYX",
            (2, 2, 8, 10),
            [{"Name": "GFP", "EmissionWavelength": 510, "Fluor": "EGFP"}, {"Name": "RFP", "Color": -16776961}],
            True,
        ),
        ("ZYX", (3, 8, 10), [{"Name": "DAPI"}], True),
    ],
)
def test_ome_channel_names_are_kept_in_the_result(tmp_path, capsys, axes, shape, channels, labels):
    source = write_tiff(tmp_path / "in.ome.tif", hyperstack(shape), "ome", axes, metadata={"Channel": channels})
    assert [{key: c[key] for key in channels[0]} for c in ome_channels(source)[:1]] == channels[:1]
    target = tmp_path / "out.ome.tif"
    status, _, err = run(capsys, "segment", source, "-o", target, *(["--labels"] if labels else []))
    assert (status, err) == (0, "")
    written = ome_channels(target)
    assert [{key: c.get(key) for key in given} for c, given in zip(written, channels)] == channels
    assert len(written) == len(channels)


def test_the_channel_of_a_colour_ome_tiff_is_not_kept_for_its_luminance(tmp_path, capsys):
    source = tmp_path / "rgb.ome.tif"
    tifffile.imwrite(
        source, blobs((8, 10, 3), np.uint8), ome=True, photometric="rgb", metadata={"Channel": {"Name": "RGB"}}
    )
    assert ome_channels(source)[0]["Name"] == "RGB"
    assert run(capsys, "segment", source, "-o", tmp_path / "out.tif", "--grey")[0] == 0
    assert "Name" not in ome_channels(tmp_path / "out.tif")[0]


@pytest.mark.parametrize(
    "content, name",
    [(b"", "empty.png"), (b"some notes, not a picture\n", "notes.tif"), (b"GIF89a....", "anim.jpg")],
)
def test_a_file_that_is_no_image_is_told_so(tmp_path, capsys, content, name):
    source = tmp_path / name
    source.write_bytes(content)
    status, _, err = run(capsys, "segment", source, "-o", tmp_path / "out.png")
    assert (status, err) == (
        2,
        f"zub-srm: error: {source}: not an image zub-srm reads (it reads PNG, JPEG, PGM, TIFF and NPY files)\n",
    )


def test_a_folder_given_to_batch_is_told_so(tmp_path, capsys):
    folder = tmp_path / "a"
    folder.mkdir()
    status, _, err = run(capsys, "batch", folder, "--out-dir", tmp_path / "out")
    assert (status, err) == (2, f"zub-srm: error: {folder}: is a folder, not an image file\n")
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("cmyk, grey", [((0, 0, 0, 0), 255), ((0, 0, 0, 255), 0), ((255, 0, 0, 0), 179)])
def test_a_cmyk_jpeg_is_not_inverted(tmp_path, capsys, cmyk, grey):
    source = tmp_path / "print.jpg"
    Image.new("CMYK", (16, 12), cmyk).save(source, quality=100)
    status, _, err = run(capsys, "segment", source, "-o", tmp_path / "out.png", "--grey")
    assert (status, err) == (0, "")
    written = read(tmp_path / "out.png")
    assert written.shape == (12, 16) and abs(int(written.mean()) - grey) <= 2


def grey_with_alpha(path):
    grey = blobs((12, 16), np.uint8)
    Image.fromarray(np.dstack([grey, np.full_like(grey, 90)]), "LA").save(path)
    return grey


def grey_palette(path):
    grey = blobs((12, 16), np.uint8)
    picture = Image.fromarray(grey).convert("P")  # each grey level an entry of its own
    picture.putpalette([v for level in range(256) for v in (level, level, level)])
    picture.putdata(list(grey.ravel()))
    picture.save(path, transparency=0)
    return grey


def grey_with_alpha_tiff(path):
    grey = blobs((12, 16), np.uint16)
    with_alpha = np.dstack([grey, np.full_like(grey, 900)])
    tifffile.imwrite(path, with_alpha, photometric="minisblack", extrasamples=["unassalpha"])
    return grey


@pytest.mark.parametrize(
    "make, name", [(grey_with_alpha, "in.png"), (grey_palette, "in.png"), (grey_with_alpha_tiff, "in.tif")]
)
def test_grey_images_with_alpha_or_a_palette_are_grey_images(tmp_path, capsys, make, name):
    grey = make(tmp_path / name)
    status, _, err = run(capsys, "segment", tmp_path / name, "-o", tmp_path / "out.tif")
    assert (status, err) == (0, "")
    np.testing.assert_array_equal(read(tmp_path / "out.tif"), segment(grey))


@pytest.mark.parametrize(
    "options, message",
    [
        ({"photometric": "palette", "colormap": np.zeros((3, 256), np.uint16)}, "TIFF of photometric PALETTE"),
        ({"photometric": "minisblack", "planarconfig": "contig", "shape": (6, 8, 4)}, "TIFF of 4 grey samples a pixel"),
    ],
)
def test_tiffs_whose_pixels_cannot_be_placed_are_refused(tmp_path, capsys, options, message):
    shape = options.pop("shape", (6, 8))
    tifffile.imwrite(tmp_path / "odd.tif", np.zeros(shape, np.uint8), **options)
    status, _, err = run(capsys, "segment", tmp_path / "odd.tif", "-o", tmp_path / "out.tif")
    assert status == 2 and message in err and err.count("\n") == 1


def test_a_colour_palette_is_a_colour_image(tmp_path, capsys):
    red = Image.new("P", (8, 6), 0)
    red.putpalette([200, 10, 10] + [0, 0, 0] * 255)
    red.save(tmp_path / "red.png")
    assert run(capsys, "segment", tmp_path / "red.png", "-o", tmp_path / "colour.png")[0] == 0
    np.testing.assert_array_equal(read(tmp_path / "colour.png"), np.full((6, 8, 3), (200, 10, 10), np.uint8))
    assert run(capsys, "segment", tmp_path / "red.png", "-o", tmp_path / "out.png", "--grey")[0] == 0
    np.testing.assert_array_equal(read(tmp_path / "out.png"), np.full((6, 8), 67, np.uint8))


def test_one_grey_level_is_singular(tmp_path, capsys):
    source = save(tmp_path / "flat.png", np.full((6, 8), 7, np.uint8))
    status, out, _ = run(capsys, "segment", source, "-o", tmp_path / "out.png")
    assert status == 0 and ": 6x8 uint8, Q = 32: 1 grey level in, 1 region; wrote " in out


@pytest.mark.parametrize(
    "command, shape",
    [
        ("segment", (2, 5, 4)),
        ("segment", (3, 6, 3)),
        ("segment", (20000, 4, 4)),  # as a camera writes a long series of small frames
        ("preview", (2, 5, 4)),
        ("batch", (2, 5, 4)),
    ],
)
def test_a_stack_three_or_four_pixels_wide_is_a_volume(tmp_path, capsys, command, shape):
    image = blobs(shape, np.uint16)
    source = save(tmp_path / "narrow.tif", image)
    target = {
        "segment": ["-o", tmp_path / "out.tif"],
        "preview": ["-o", tmp_path / "p.png"],
        "batch": ["--out-dir", tmp_path / "out"],
    }[command]
    status, _, err = run(capsys, command, source, *target)
    assert (status, err) == (0, "")
    if command != "preview":
        written = tmp_path / "out.tif" if command == "segment" else tmp_path / "out" / "narrow.tif"
        _, means = zub_srm.segment(image, channel_axis=None, return_means=True)
        np.testing.assert_array_equal(tifffile.imread(written), means)
