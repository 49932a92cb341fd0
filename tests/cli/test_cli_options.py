"""The options of zub-srm that reach zub_srm.segment: --labels, --bits and the warning of a
narrow value range, and --min-size."""

import re

import numpy as np
import pytest
import tifffile
from cli_support import blobs, files_in, read, run, save

import zub_srm
from zub_srm_cli import segmenting


def twelve_bit(shape=(16, 20)):
    """12-bit data in uint16: two halves with bright one-pixel specks, which stay regions of
    their own at Q = 32 with --bits 12; without it the whole image merges into one."""
    image = blobs(shape, np.uint16) >> 4
    image[3::6, 2::7] = 4095
    return image


def noise(shape=(260, 260)):
    """Random grey levels: more than 65535 regions at Q = 10**6."""
    return np.random.default_rng(5).integers(0, 256, shape, dtype=np.uint8)


def pixel_type(path):
    if path.suffix == ".pgm":  # read back as 32-bit integers: the header tells the type
        return np.uint16 if path.read_bytes().split(maxsplit=4)[3] == b"65535" else np.uint8
    return read(path).dtype


@pytest.mark.parametrize(
    "name, image, output, Q",
    [
        ("in.png", blobs((24, 40), np.uint8), "labels.png", 32),
        ("in.tif", blobs((24, 40), np.uint32), "labels.pgm", 32),  # not the input's type
        ("stack.tif", blobs((4, 12, 16), np.uint16), "labels.tif", 32),
        ("noise.png", noise(), "labels.tif", 1e6),
    ],
)
def test_labels_are_written_as_segment_numbers_them(tmp_path, capsys, name, image, output, Q):
    source = save(tmp_path / name, image)
    status, out, err = run(capsys, "segment", source, "-o", tmp_path / output, "--labels", "-Q", Q)
    assert (status, err) == (0, "")
    labels = zub_srm.segment(image, Q)
    np.testing.assert_array_equal(read(tmp_path / output), labels)
    assert pixel_type(tmp_path / output) == (np.uint16 if labels.max() <= 65535 else np.uint32)
    assert f" in, {labels.max()} regions; wrote " in out


def test_labels_of_each_channel_are_numbered_on_their_own(tmp_path, capsys):
    image = np.stack([blobs((12, 16), np.uint8, seed) for seed in (1, 2)])
    source = tmp_path / "in.tif"
    tifffile.imwrite(source, image, imagej=True, metadata={"axes": "CYX"})
    status, out, err = run(capsys, "segment", source, "-o", tmp_path / "labels.tif", "--labels")
    assert (status, err) == (0, "")
    with tifffile.TiffFile(tmp_path / "labels.tif") as written:
        assert written.is_imagej and written.series[0].axes == "CYX"
        labels = written.series[0].asarray()
    expected = np.stack([zub_srm.segment(channel) for channel in image])
    np.testing.assert_array_equal(labels, expected)
    assert f" in, {expected[0].max() + expected[1].max()} regions in 2 images; wrote " in out


@pytest.mark.parametrize(
    "image, output, status, message",
    [
        # Refused from its name alone, before any work.
        (
            blobs((8, 10), np.uint8),
            "out.jpg",
            2,
            r"out\.jpg: JPEG is lossy and cannot hold labels; write them to \.tif",
        ),
        # Refused once the regions are counted.
        (
            noise(),
            "out.png",
            1,
            r"out\.png: \d{5} regions, more labels than a PNG file holds \(65535\); write to \.tif",
        ),
        (noise(), "out.pgm", 1, r"out\.pgm: \d{5} regions, more labels than a PGM file holds"),
    ],
)
def test_labels_that_a_format_cannot_hold_are_refused(tmp_path, capsys, monkeypatch, image, output, status, message):
    if status == 2:
        monkeypatch.setattr(segmenting, "segment_array", None)  # not to be called
    source = save(tmp_path / "in.png", image)
    result, out, err = run(capsys, "segment", source, "-o", tmp_path / output, "--labels", "-Q", 1e6)
    assert (result, out) == (status, "") and err.count("\n") == 1
    assert re.search(message, err), err
    assert files_in(tmp_path) == ["in.png"]


@pytest.mark.parametrize(
    "image, options, warning",
    [
        (
            twelve_bit(),
            [],
            r"uint16 pixels of at most 4095, less than 1/16 of their range: likely 12-bit data, "
            r"which merges into too few regions; add --bits 12$",
        ),
        (blobs((16, 20), np.uint16) >> 7, [], r"likely 10-bit data"),  # the camera depths: 10, 12, 14
        (blobs((16, 20), np.uint32) >> 16, [], r"uint32 pixels of at most \d+, .*likely 16-bit data"),
        (twelve_bit(), ["--bits", "12"], None),
        (twelve_bit(), ["--cast", "uint16"], None),
        (twelve_bit(), ["--bits", "10"], r"values up to 4095, more than --bits 10 spans \(at most 1023\)$"),
        (blobs((16, 20), np.uint16), [], None),  # full range
        (blobs((16, 20), np.uint8) >> 4, [], None),  # 8-bit images are not warned of
        (np.zeros((16, 20), np.uint16), [], None),  # no values to tell a depth by
    ],
)
def test_a_narrow_value_range_is_warned_of(tmp_path, capsys, image, options, warning):
    source = save(tmp_path / "in.tif", image)
    status, _, err = run(capsys, "segment", source, "-o", tmp_path / "out.tif", *options)
    assert status == 0
    if warning is None:
        assert err == ""
    else:
        assert err.count("\n") == 1 and err.startswith(f"zub-srm: warning: {source}: ")
        assert re.search(warning, err.strip()), err


@pytest.mark.parametrize("command", ["preview", "batch"])
def test_preview_and_batch_warn_too(tmp_path, capsys, command):
    narrow = save(tmp_path / "narrow.tif", twelve_bit())
    full = save(tmp_path / "full.tif", blobs((16, 20), np.uint16))
    if command == "preview":
        status, _, err = run(capsys, "preview", narrow, "-o", tmp_path / "preview.png", "-Q", 32)
    else:  # the warning comes back from a worker process
        status, _, err = run(capsys, "batch", narrow, full, "--out-dir", tmp_path / "out", "-j", 2)
    assert status == 0
    [warning] = err.splitlines()
    assert warning.startswith(f"zub-srm: warning: {narrow}: uint16 pixels") and warning.endswith("add --bits 12")


@pytest.mark.parametrize(
    "options, passed",
    [(["--bits", "12"], {"levels": 4096, "min_size": 1}), (["--min-size", "5"], {"levels": None, "min_size": 5})],
)
@pytest.mark.parametrize("command", ["segment", "preview", "batch"])
def test_bits_and_min_size_reach_the_module(tmp_path, capsys, monkeypatch, command, options, passed):
    calls = []
    segment = zub_srm.segment

    def spy(image, Q, **arguments):
        calls.append({key: arguments[key] for key in passed})
        return segment(image, Q, **arguments)

    monkeypatch.setattr(zub_srm, "segment", spy)
    source = save(tmp_path / "in.tif", twelve_bit())
    target = {
        "segment": ["-o", tmp_path / "out.tif"],
        "preview": ["-o", tmp_path / "p.png", "-Q", 8, 32],
        "batch": ["--out-dir", tmp_path / "out"],
    }[command]
    assert run(capsys, command, source, *target, *options)[0] == 0
    assert calls == [passed] * (2 if command == "preview" else 1)


def test_bits_and_min_size_change_the_result_as_levels_and_min_size_do(tmp_path, capsys):
    image = twelve_bit((24, 40))
    source = save(tmp_path / "in.tif", image)
    status, out, _ = run(capsys, "segment", source, "-o", tmp_path / "out.tif", "--bits", "12", "--min-size", "6")
    assert status == 0 and ", Q = 32, --bits 12, --min-size 6: " in out
    labels, means = zub_srm.segment(image, 32, levels=4096, min_size=6, return_means=True)
    np.testing.assert_array_equal(read(tmp_path / "out.tif"), means)
    sizes = [np.bincount(found.ravel())[1:] for found in (zub_srm.segment(image, 32, levels=4096), labels)]
    assert sizes[0].min() == 1 and sizes[1].min() >= 6  # the specks joined their surroundings
    assert len(sizes[1]) > zub_srm.segment(image, 32, levels=None).max() == 1  # one region without --bits


def noisy_halves(shape=(64, 80), seed=0):
    rng = np.random.default_rng(seed)
    picture = np.where(np.arange(shape[-1]) < shape[-1] // 2, 90.0, 150.0) * np.ones(shape)
    return np.clip(np.rint(picture + rng.normal(0, 6, shape)), 0, 255).astype(np.uint8)


@pytest.mark.parametrize("min_size", [None, 40])
def test_auto_q_segments_as_the_module_and_prints_the_q_chosen(tmp_path, capsys, min_size):
    image = noisy_halves()
    source = save(tmp_path / "in.png", image)
    sizes = [] if min_size is None else ["--min-size", min_size]
    status, out, err = run(capsys, "segment", source, "-o", tmp_path / "labels.png", "--labels", "-Q", "auto", *sizes)
    assert (status, err) == (0, "")
    np.testing.assert_array_equal(
        read(tmp_path / "labels.png"), zub_srm.segment(image, "auto", **({} if min_size is None else {"min_size": 40}))
    )
    assert f", Q = auto ({zub_srm.estimate_q(image):.4g})" in out


def test_auto_q_of_each_time_point_is_its_own(tmp_path, capsys):
    stack = np.stack([noisy_halves((32, 40), 1), noisy_halves((32, 40), 2)])
    stack[1] = np.clip(stack[1] + np.random.default_rng(3).normal(0, 20, stack[1].shape), 0, 255)
    source = tmp_path / "in.tif"
    tifffile.imwrite(source, stack, imagej=True, metadata={"axes": "TYX"})
    status, out, err = run(capsys, "segment", source, "-o", tmp_path / "out.tif", "-Q", "auto")
    assert (status, err) == (0, "")
    low, high = sorted(zub_srm.estimate_q(frame) for frame in stack)
    assert f", Q = auto ({low:.4g} to {high:.4g})" in out


def test_batch_takes_auto_q(tmp_path, capsys):
    image = noisy_halves()
    source = save(tmp_path / "in.png", image)
    status, _, err = run(capsys, "batch", source, "--out-dir", tmp_path / "out", "-Q", "auto")
    assert status == 0, err
    np.testing.assert_array_equal(
        read(tmp_path / "out" / "in.png"), zub_srm.segment(image, "auto", return_means=True)[1]
    )


def test_q_auto_is_spelt_in_lower_case(tmp_path, capsys):
    source = save(tmp_path / "in.png", noisy_halves())
    status, _, err = run(capsys, "segment", source, "-o", tmp_path / "out.png", "-Q", "AUTO")
    assert status == 2 and "argument -Q: Q must be a number, not 'AUTO'" in err
