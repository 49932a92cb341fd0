"""What zub_srm.segment takes, through each command of zub-srm: colour (by default for colour
files, --channel-axis for the others), floats with --data-range, --mask, --order-sigma and
-Q auto with the Q it chose printed; each held to the model in srm_reference, or refused in
one line."""

import re

import imageio.v3 as iio
import numpy as np
import pytest
import tifffile
from cli_support import files_in, run, save
from srm_reference import SegmentOptions, reference_segment_call

import zub_srm
from zub_srm_cli import preview

SHAPE = (10, 12)
# The pixels inside the mask: all but a corner and a notch through the middle.
MASK = np.ones(SHAPE, bool)
MASK[:3, :4] = False
MASK[4:6, 5:] = False


def colour(seed=1):
    """Four flat quarters in red, blue and a green band, with a little noise."""
    rng = np.random.default_rng(seed)
    image = np.zeros(SHAPE + (3,), np.int64)
    image[:, : SHAPE[1] // 2] = (180, 40, 40)
    image[:, SHAPE[1] // 2 :] = (40, 40, 180)
    image[: SHAPE[0] // 2, :, 1] += 70
    return (image + rng.integers(0, 14, image.shape)).astype(np.uint8)


def luminance(image):
    """What --grey segments of a colour image."""
    return np.rint(image.astype(np.float64) @ [0.299, 0.587, 0.114]).astype(np.uint8)


RGB = colour()
GREY = RGB[..., 0]
LUMINANCE = luminance(RGB)
RGBA = np.concatenate([RGB, np.full(SHAPE + (1,), 90, np.uint8)], axis=-1)
TWO_CHANNELS = (RGB[..., :2].astype(np.uint16) * 257).copy()
PLANAR = np.moveaxis(RGB[..., 1:], -1, 0).copy()
FLOATS = (GREY / 255).astype(np.float32)
WIDE_FLOATS = GREY.astype(np.float64) * 2 - 100  # from -20 to 286
NAN_OUTSIDE = np.where(MASK, FLOATS, np.nan).astype(np.float32)


def write(path, image):
    if path.suffix == ".npy":
        np.save(path, image)
    else:
        save(path, image, photometric="rgb" if image.ndim == 3 and image.shape[-1] in (3, 4) else "minisblack")
    return path


def read(path):
    if path.suffix == ".npy":
        return np.load(path)
    return tifffile.imread(path) if path.suffix == ".tif" else iio.imread(path)


def with_mask(tmp_path, args):
    """The arguments, the mask file written if they name it."""
    if "MASK" in args:
        iio.imwrite(tmp_path / "mask.png", MASK.astype(np.uint8) * 255)
    return [tmp_path / "mask.png" if arg == "MASK" else arg for arg in args]


def expected(image, Q, labels, keywords):
    """The model's labels, or means, of zub_srm.segment(image, Q, **keywords)."""
    keywords = dict(keywords)
    options = SegmentOptions(order_sigma=keywords.pop("order_sigma", None))
    found_labels, means = reference_segment_call(image, Q, options, **keywords)
    return found_labels if labels else means


# Each file as written, the options, the output, the array that zub_srm.segment is given and
# its keywords there.
CASES = [
    ("rgb.png", RGB, [], "out.png", RGB, {"channel_axis": -1}),
    ("rgb.tif", RGB, ["--labels"], "out.tif", RGB, {"channel_axis": -1}),
    ("rgba.png", RGBA, [], "out.png", RGB, {"channel_axis": -1}),  # alpha dropped
    ("rgba.tif", RGBA, ["--channel-axis", "-1"], "out.tif", RGB, {"channel_axis": -1}),
    ("rgb.png", RGB, ["--grey"], "out.png", LUMINANCE, {}),  # as before colour was read
    ("two.npy", TWO_CHANNELS, ["--channel-axis", "2"], "out.npy", TWO_CHANNELS, {"channel_axis": 2}),
    ("planar.npy", PLANAR, ["--channel-axis", "0"], "out.tif", PLANAR, {"channel_axis": 0}),
    ("planar.npy", PLANAR, ["--channel-axis", "0", "--labels"], "out.png", PLANAR, {"channel_axis": 0}),
    ("float.npy", FLOATS, [], "out.npy", FLOATS, {}),
    ("float.tif", FLOATS, ["--labels"], "out.png", FLOATS, {}),
    ("wide.tif", WIDE_FLOATS, ["--data-range", "-100", "410"], "out.tif", WIDE_FLOATS, {"data_range": (-100, 410)}),
    ("grey.png", GREY, ["--mask", "MASK", "--labels"], "out.png", GREY, {"mask": MASK}),
    ("rgb.png", RGB, ["--mask", "MASK"], "out.png", RGB, {"channel_axis": -1, "mask": MASK}),
    ("nan.npy", NAN_OUTSIDE, ["--mask", "MASK"], "out.npy", NAN_OUTSIDE, {"mask": MASK}),
    ("grey.png", GREY, ["--order-sigma", "1.5", "--labels"], "out.png", GREY, {"order_sigma": 1.5}),
    ("grey.png", GREY, ["--order-sigma", "0", "--labels"], "out.png", GREY, {}),
    (
        "rgb.png",
        RGB,
        ["--order-sigma", "0.8", "--mask", "MASK"],
        "out.png",
        RGB,
        {"channel_axis": -1, "mask": MASK, "order_sigma": 0.8},
    ),
]


@pytest.mark.parametrize("name, written, args, output, image, keywords", CASES)
def test_segment_gives_the_models_result(tmp_path, capsys, name, written, args, output, image, keywords):
    source = write(tmp_path / name, written)
    status, out, err = run(capsys, "segment", source, "-o", tmp_path / output, *with_mask(tmp_path, args))
    assert (status, err) == (0, ""), err
    assert out.startswith(f"{source}: ") and f"wrote {tmp_path / output}" in out
    labels = "--labels" in args
    np.testing.assert_array_equal(read(tmp_path / output), expected(image, 32, labels, keywords))


@pytest.mark.parametrize(
    "name, written, args, image, keywords",
    [
        ("rgb.png", RGB, [], RGB, {"channel_axis": -1}),
        ("float.npy", FLOATS, ["--mask", "MASK"], FLOATS, {"mask": MASK}),
        ("wide.npy", WIDE_FLOATS, ["--data-range", "-100", "410"], WIDE_FLOATS, {"data_range": (-100, 410)}),
        ("two.npy", TWO_CHANNELS, ["--channel-axis", "-1"], TWO_CHANNELS, {"channel_axis": -1}),
        ("twelve.tif", GREY.astype(np.uint16) * 16, ["--bits", "12"], GREY.astype(np.uint16) * 16, {"levels": 4096}),
    ],
)
def test_segment_prints_the_q_that_auto_chose(tmp_path, capsys, name, written, args, image, keywords):
    source = write(tmp_path / name, written)
    target = tmp_path / "labels.tif"
    status, out, err = run(
        capsys, "segment", source, "-o", target, "-Q", "auto", "--labels", *with_mask(tmp_path, args)
    )
    assert (status, err) == (0, ""), err
    chosen = zub_srm.estimate_q(image, **keywords)
    assert f"Q = auto ({chosen:.4g})" in out
    np.testing.assert_array_equal(read(target), zub_srm.segment(image, "auto", **keywords))


@pytest.fixture
def drawn(monkeypatch):
    """The label images that preview draws, by the title of their panel's Q."""
    segmentations = {}
    draw = preview.draw

    def recording(image, panels, *rest):
        segmentations.update(panels)
        return draw(image, panels, *rest)

    monkeypatch.setattr(preview, "draw", recording)
    return segmentations


@pytest.mark.parametrize(
    "name, written, args, image, keywords",
    [
        ("rgb.png", RGB, [], RGB, {"channel_axis": -1}),
        ("rgb.png", RGB, ["--grey"], LUMINANCE, {}),
        ("planar.npy", PLANAR, ["--channel-axis", "0"], PLANAR, {"channel_axis": 0}),
        ("float.tif", FLOATS, ["--mask", "MASK"], FLOATS, {"mask": MASK}),
        ("wide.npy", WIDE_FLOATS, ["--data-range", "-100", "410"], WIDE_FLOATS, {"data_range": (-100, 410)}),
        ("grey.png", GREY, ["--order-sigma", "1.5", "--mask", "MASK"], GREY, {"order_sigma": 1.5, "mask": MASK}),
    ],
)
def test_preview_draws_the_models_segmentations_and_the_q_auto_chose(
    tmp_path, capsys, drawn, name, written, args, image, keywords
):
    source = write(tmp_path / name, written)
    target = tmp_path / "preview.png"
    status, out, err = run(capsys, "preview", source, "-o", target, "-Q", "8", "auto", *with_mask(tmp_path, args))
    assert (status, err) == (0, ""), err
    estimated = {key: value for key, value in keywords.items() if key != "order_sigma"}
    chosen = f"auto ({zub_srm.estimate_q(image, **estimated):.4g})"
    assert out == f"{source}: wrote {target} (Q = 8, {chosen})\n"
    assert sorted(drawn) == ["8", chosen] and target.is_file()
    np.testing.assert_array_equal(drawn["8"], expected(image, 8, True, keywords))
    np.testing.assert_array_equal(drawn[chosen], zub_srm.segment(image, "auto", **keywords))


def test_preview_of_a_colour_stack_with_its_channels_first_draws_its_middle_slice(tmp_path, capsys, drawn):
    stack = np.stack([np.moveaxis(colour(seed), -1, 0) for seed in range(3)], axis=1)  # C, Z, Y, X
    tifffile.imwrite(tmp_path / "stack.tif", stack, photometric="minisblack", metadata={"axes": "CZYX"})
    status, _, err = run(capsys, "preview", tmp_path / "stack.tif", "-o", tmp_path / "p.png", "--channel-axis", "0")
    assert (status, err) == (0, ""), err
    np.testing.assert_array_equal(drawn["32"], zub_srm.segment(stack, 32, channel_axis=0))


@pytest.mark.parametrize(
    "written, args, segmented, keywords",
    [
        ({"a.png": RGB, "b.tif": colour(seed=2)}, [], None, {"channel_axis": -1}),
        ({"a.png": RGB, "b.png": colour(seed=2)}, ["--grey"], luminance, {}),
        ({"a.npy": FLOATS, "b.tif": NAN_OUTSIDE}, ["--mask", "MASK"], None, {"mask": MASK}),
        ({"a.npy": WIDE_FLOATS}, ["--data-range", "-100", "410"], None, {"data_range": (-100, 410)}),
        (
            {"a.npy": PLANAR},
            ["--channel-axis", "0", "--order-sigma", "1"],
            None,
            {"channel_axis": 0, "order_sigma": 1.0},
        ),
    ],
)
@pytest.mark.parametrize("Q", ["32", "auto"])
def test_batch_gives_each_file_the_models_result_and_prints_the_q_auto_chose(
    tmp_path, capsys, written, args, segmented, keywords, Q
):
    sources = [write(tmp_path / name, array) for name, array in written.items()]
    out_dir = tmp_path / "out"
    status, out, err = run(
        capsys, "batch", *sources, "--out-dir", out_dir, "-Q", Q, "--labels", *with_mask(tmp_path, args)
    )
    assert status == 0, err
    assert "error" not in err and "warning" not in err
    estimated = {key: value for key, value in keywords.items() if key != "order_sigma"}
    for source, array in zip(sources, written.values()):
        image = array if segmented is None else segmented(array)
        result = read(out_dir / source.name)
        if Q == "auto":
            assert f"{source}: Q = auto ({zub_srm.estimate_q(image, **estimated):.4g})\n" in out
            np.testing.assert_array_equal(result, zub_srm.segment(image, "auto", **keywords))
        else:
            assert "auto" not in out
            np.testing.assert_array_equal(result, expected(image, 32, True, keywords))


def grey_file(tmp_path):
    return write(tmp_path / "grey.png", GREY)


# The refusals, by the file and options: what the message says, and the exit status of a batch
# (2 for the arguments; 1 where the file is refused and the batch goes on with the others).
REFUSALS = [
    ("nan.npy", [], r"nan\.npy: cannot segment \(image holds NaN; .*give --mask FILE", 1),
    ("inf.tif", [], r"inf\.tif: cannot segment \(image holds infinite values; .*give --mask FILE", 1),
    ("wide.npy", [], r"wide\.npy: cannot segment \(image holds values from -20\.0 to 286\.0, outside --data-range", 1),
    ("wide.npy", ["--data-range", "0", "100"], r"outside --data-range \(0\.0, 100\.0\)", 1),
    ("wide.npy", ["--data-range", "1", "1"], r"--data-range 1 1: data_range must be a pair \(low, high\)", 2),
    ("wide.npy", ["--data-range", "0", "x"], r"argument --data-range: --data-range takes two numbers, not 'x'", 2),
    ("grey.png", ["--data-range", "0", "1"], r"grey\.png: --data-range applies to float images; uint8 pixels", 1),
    ("float.npy", ["--bits", "8"], r"float\.npy: --bits applies to integer images", 1),
    (
        "grey.png",
        ["--order-sigma", "40"],
        r"argument --order-sigma: --order-sigma must be a number from 0 \(no smoothing\) to 32",
        2,
    ),
    ("grey.png", ["--order-sigma", "-1"], r"--order-sigma: --order-sigma must be a number from 0 \(no smoothing\)", 2),
    ("grey.png", ["--order-sigma", "nan"], r"--order-sigma: --order-sigma must be a number from 0 \(no smoothing\)", 2),
    ("grey.png", ["--order-sigma", "wide"], r"argument --order-sigma: the smoothing must be a number of pixels", 2),
    ("rgb.png", ["--grey", "--channel-axis", "-1"], r"argument --channel-axis: not allowed with argument --grey", 2),
    ("rgb.png", ["--channel-axis", "0"], r"rgb\.png: a colour image, whose channels are its red, green and blue", 1),
    ("grey.png", ["--channel-axis", "2"], r"grey\.png: has no axis 2; its 2 axes are YX", 1),
    ("grey.png", ["--channel-axis", "x"], r"argument --channel-axis: the channel axis must be a whole number", 2),
    ("five.npy", ["--channel-axis", "-1"], r"five\.npy: axis 2 \(C\) as its channels: .*takes 1 to 4 channels", 1),
    ("grey.png", ["--channel-axis", "-1"], r"grey\.png: axis -1 \(X\) of axes YX cannot hold channels", 1),
    ("grey.png", ["--mask", "small.png"], r"small\.png: a mask of shape 5x6, not that of .*grey\.png \(10x12\)", 1),
    ("grey.png", ["--mask", "rgb.png"], r"rgb\.png: a colour image cannot be a mask", 1),
    ("grey.png", ["--mask", "missing.png"], r"missing\.png: no such file", 2),
]
INPUTS = {
    "nan.npy": np.full(SHAPE, np.nan, np.float32),
    "inf.tif": np.where(MASK, FLOATS, -np.inf),
    "wide.npy": WIDE_FLOATS,
    "float.npy": FLOATS,
    "grey.png": GREY,
    "rgb.png": RGB,
    "small.png": GREY[:5, :6],
    "five.npy": np.zeros(SHAPE + (5,), np.uint8),
}


@pytest.mark.parametrize("name, args, message, batch_status", REFUSALS)
@pytest.mark.parametrize("command", ["segment", "preview", "batch"])
def test_what_a_command_cannot_take_is_refused_in_one_line(
    tmp_path, capsys, command, name, args, message, batch_status
):
    for file, image in INPUTS.items():
        write(tmp_path / file, image)
    source, named = tmp_path / name, [tmp_path / arg if arg.endswith(".png") else arg for arg in args]
    before = files_in(tmp_path)
    if command == "batch":
        status, _, err = run(capsys, "batch", source, "--out-dir", tmp_path / "out", *named)
        assert status == batch_status
        assert re.search(message, err), err
        assert not (tmp_path / "out").exists() or files_in(tmp_path / "out") == []
        return
    output = tmp_path / ("out.tif" if command == "segment" else "out.png")
    status, out, err = run(capsys, command, source, "-o", output, *named)
    assert (status, out) == (2, "") and err.count("\n") == 1
    assert re.search(message, err), err
    assert files_in(tmp_path) == before


def test_values_above_the_bits_given_with_order_sigma_are_an_input_error(tmp_path, capsys):
    """A smoothed order needs every pixel below the levels: --bits 8 on values up to 3998 is
    the command line's fault (exit 2), after the warning that the values pass --bits."""
    write(tmp_path / "wide.tif", (np.arange(120).reshape(SHAPE) * 33).astype(np.uint16))
    status, out, err = run(
        capsys, "segment", tmp_path / "wide.tif", "-o", tmp_path / "out.tif", "--bits", "8", "--order-sigma", "2"
    )
    assert (status, out) == (2, "")
    assert err.splitlines()[-1].endswith(
        "cannot segment (with order_sigma, every pixel must lie below levels (256): found 3927)"
    )
    assert not (tmp_path / "out.tif").exists()


@pytest.mark.parametrize(
    "name, image, output, args, message",
    [
        ("rgb.png", RGB, "out.pgm", [], r"out\.pgm: PGM files hold grey images, not 3 channels of uint8; write"),
        (
            "rgb.tif",
            RGB.astype(np.uint16) * 257,
            "out.png",
            [],
            r"PNG files hold 8-bit colour and uint8 or uint16 grey",
        ),
        ("two.npy", TWO_CHANNELS, "out.png", ["--channel-axis", "-1"], r"not 2 channels of uint16; write the means"),
        ("float.npy", FLOATS, "out.jpg", [], r"JPEG files hold uint8 pixels, not float32; write to \.tif"),
    ],
)
def test_outputs_that_cannot_hold_colour_or_floats_are_refused_before_any_work(
    tmp_path, capsys, name, image, output, args, message
):
    source = write(tmp_path / name, image)
    status, out, err = run(capsys, "segment", source, "-o", tmp_path / output, *args)
    assert (status, out) == (2, "") and err.count("\n") == 1
    assert re.search(message, err), err
    assert run(capsys, "segment", source, "-o", tmp_path / output, "--labels", *args)[0] == (
        2 if output.endswith(".jpg") else 0
    )


SECOND_MASK = MASK[::-1].copy()


@pytest.mark.parametrize(
    "image, axes, mask, channel_axis",
    [
        (PLANAR, "CYX", MASK, None),  # each channel on its own, in one mask
        (PLANAR, "CYX", np.stack([MASK, SECOND_MASK]), None),  # each in its own mask
        (np.stack([RGB, colour(seed=3)]), "TYXS", MASK, -1),  # each time point in colour
    ],
)
@pytest.mark.parametrize("Q", ["32", "auto"])
def test_each_channel_and_time_point_gets_its_part_of_the_mask(tmp_path, capsys, image, axes, mask, channel_axis, Q):
    photometric = "rgb" if axes.endswith("S") else "minisblack"
    tifffile.imwrite(tmp_path / "in.tif", image, photometric=photometric, metadata={"axes": axes})
    np.save(tmp_path / "mask.npy", mask.astype(np.uint8) * 7)
    target = tmp_path / "labels.tif"
    args = ["--mask", tmp_path / "mask.npy", "--labels", "-Q", Q]
    status, out, err = run(capsys, "segment", tmp_path / "in.tif", "-o", target, *args)
    assert (status, err) == (0, ""), err
    keywords = {"channel_axis": channel_axis}
    masks = [mask if mask.ndim == 2 else mask[at] for at in range(len(image))]
    found = tifffile.imread(target)
    if Q == "auto":  # each image gets its own Q, the least and the largest printed
        chosen = [zub_srm.estimate_q(one, mask=inside, **keywords) for one, inside in zip(image, masks)]
        assert f"Q = auto ({min(chosen):.4g} to {max(chosen):.4g})" in out
    for at, (one, inside) in enumerate(zip(image, masks)):
        if Q == "auto":
            np.testing.assert_array_equal(found[at], zub_srm.segment(one, "auto", mask=inside, **keywords))
        else:
            np.testing.assert_array_equal(found[at], expected(one, 32, True, {"mask": inside, **keywords}))


@pytest.mark.parametrize(
    "args",
    [
        ["segment", "flat.png", "-o", "out.png", "-Q", "auto"],
        ["preview", "flat.png", "-o", "out.png", "-Q", "auto", "8"],
        ["batch", "flat.png", "--out-dir", "out", "-Q", "auto"],
    ],
)
def test_what_the_module_warns_of_is_one_line_of_the_cli(tmp_path, capsys, monkeypatch, args):
    # A flat image under auto: the module warns that it assumed the noise floor.
    monkeypatch.chdir(tmp_path)
    save(tmp_path / "flat.png", np.full(SHAPE, 90, np.uint8))
    status, _, err = run(capsys, *args)
    assert status == 0
    assert err.count("zub-srm: warning: ") == 1 and "half a grey level of noise" in err, err
    assert "UserWarning" not in err
