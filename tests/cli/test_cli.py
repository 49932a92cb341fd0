"""The zub-srm command: segment, preview and batch, their outputs and their errors."""

import ast
import graphlib
import re
import shutil
import subprocess
import sys
from pathlib import Path

import imageio.v3 as iio
import numpy as np
import pytest
import tifffile
from cli_support import CELLS, ROOT, blobs, files_in, run, save
from segmenters import segment

import zub_srm
from zub_srm_cli import preview
from zub_srm_cli.vocabulary import WorkError
from zub_srm_cli.writing import write_atomically


@pytest.mark.parametrize(
    "name, shape, dtype",
    [
        ("grey.png", (24, 40), np.uint8),
        ("grey16.png", (24, 40), np.uint16),
        ("grey.pgm", (24, 40), np.uint8),
        ("grey32.tif", (24, 40), np.uint32),
        ("stack.tif", (5, 12, 20), np.uint16),
        ("stack8.tif", (3, 12, 20), np.uint8),
    ],
)
def test_segment_writes_the_segmentation_in_the_input_format(tmp_path, capsys, name, shape, dtype):
    image = blobs(shape, dtype)
    source = save(tmp_path / name, image)
    target = tmp_path / f"out{source.suffix}"
    status, out, err = run(capsys, "segment", source, "-o", target, "-Q", 32)
    assert (status, err) == (0, "")
    assert out.count("\n") == 1 and f"wrote {target}" in out
    written = tifffile.imread(target) if target.suffix == ".tif" else iio.imread(target)
    assert written.dtype == dtype and written.shape == shape
    np.testing.assert_array_equal(written, segment(image, 32.0))
    assert files_in(tmp_path) == sorted([source.name, target.name])


def test_segment_jpeg_keeps_size_and_type(tmp_path, capsys):
    source = save(tmp_path / "photo.jpg", blobs((32, 48), np.uint8))
    status, _, err = run(capsys, "segment", source, "-o", tmp_path / "out.jpg")
    assert (status, err) == (0, "")
    written = iio.imread(tmp_path / "out.jpg")
    assert written.dtype == np.uint8 and written.shape == (32, 48)


@pytest.mark.parametrize(
    "colour, grey",
    [((255, 0, 0), 76), ((0, 255, 0), 150), ((0, 0, 255), 29), ((200, 200, 200), 200)],
)
@pytest.mark.parametrize("name", ["rgb.png", "rgb.tif"])
def test_grey_converts_colour_to_luminance(tmp_path, capsys, colour, grey, name):
    source = save(tmp_path / name, np.full((8, 10, 3), colour, np.uint8), photometric="rgb")
    status, _, err = run(capsys, "segment", source, "-o", tmp_path / "out.tif", "--grey")
    assert (status, err) == (0, "")
    np.testing.assert_array_equal(tifffile.imread(tmp_path / "out.tif"), np.full((8, 10), grey, np.uint8))


def test_grey_drops_alpha(tmp_path, capsys):
    image = np.zeros((8, 10, 4), np.uint8)
    image[..., 0], image[..., 3] = 255, 40
    source = save(tmp_path / "rgba.png", image)
    assert run(capsys, "segment", source, "-o", tmp_path / "out.png", "--grey")[0] == 0
    np.testing.assert_array_equal(iio.imread(tmp_path / "out.png"), np.full((8, 10), 76, np.uint8))


@pytest.mark.parametrize(
    "values, cast, expected",
    [
        (np.array([-100, 0, 100], np.int16), "uint8", [0, 128, 255]),
        (np.array([0.0, 0.5, 1.0], np.float32), "uint16", [0, 32768, 65535]),
        (np.array([3.0, 3.0, 3.0], np.float64), "uint32", [0, 0, 0]),
        (np.array([0, 1000, 4000], np.uint16), "uint8", [0, 64, 255]),
        (np.array([0, 1000, 4000], np.uint16), "uint16", [0, 16384, 65535]),
    ],
)
def test_cast_stretches_the_value_range_onto_the_type(tmp_path, capsys, values, cast, expected):
    # Three flat bands, far enough apart in the chosen type to stay separate regions.
    source = save(tmp_path / "in.tif", np.repeat(values, 8)[np.newaxis, :].repeat(6, axis=0))
    status, _, err = run(capsys, "segment", source, "-o", tmp_path / "out.tif", "--cast", cast)
    assert (status, err) == (0, "")
    written = tifffile.imread(tmp_path / "out.tif")
    assert written.dtype == np.dtype(cast)
    banded = np.repeat(np.array(expected, np.dtype(cast)), 8)[np.newaxis, :].repeat(6, axis=0)
    np.testing.assert_array_equal(written, segment(banded, 32.0))


def make_input(tmp_path, kind):
    """An input file that the command refuses, by kind."""
    rng = np.random.default_rng(1)
    if kind == "missing":
        return tmp_path / "nothing.png"
    if kind == "folder":
        return tmp_path
    if kind == "colour":
        return save(tmp_path / "colour.png", rng.integers(0, 255, (8, 10, 3), dtype=np.uint8))
    if kind == "int64":  # int8, int16 and int32 are taken, shifted as zub_srm.segment shifts them
        return save(tmp_path / "signed.tif", rng.integers(-5, 5, (8, 10), dtype=np.int64))
    if kind == "float32":
        return save(tmp_path / "float.tif", rng.random((8, 10), dtype=np.float32))
    if kind == "nan":
        return save(tmp_path / "nan.tif", np.full((8, 10), np.nan, np.float32))
    if kind == "4-D":
        return save(tmp_path / "4d.tif", np.zeros((2, 2, 3, 4), np.uint8))
    if kind == "broken":
        path = tmp_path / "broken.png"
        path.write_bytes(b"\x89PNG\r\n\x1a\n not really")
        return path
    if kind == "bmp":
        path = tmp_path / "picture.bmp"
        path.write_bytes(b"BM")
        return path
    if kind == "stack":
        return save(tmp_path / "stack.tif", blobs((3, 8, 10), np.uint8))
    if kind == "uint32":
        return save(tmp_path / "wide.tif", blobs((8, 10), np.uint32))
    return save(tmp_path / "fine.png", blobs((8, 10), np.uint8))


@pytest.mark.parametrize(
    "kind, output, extra, message",
    [
        ("missing", "out.png", [], r"nothing\.png: no such file$"),
        ("folder", "out.png", [], r": is a folder, not an image file$"),
        ("colour", "out.png", ["--channel-axis", "0"], r"colour\.png: a colour image, whose channels are its red"),
        ("int64", "out.tif", [], r"int64 pixels are not supported; .*uint8, uint16 or uint32 .*--cast"),
        ("float32", "out.png", [], r"PNG files hold uint8 or uint16 pixels, not float32; write to \.tif"),
        ("nan", "out.tif", ["--cast", "uint8"], r"NaN or infinite pixels"),
        ("4-D", "out.tif", [], r"4-D image with axes QQYX; zub-srm segments 2-D images and 3-D stacks"),
        ("broken", "out.png", [], r"broken\.png: cannot read this PNG file"),
        ("bmp", "out.png", [], r"picture\.bmp: not an image zub-srm reads \(it reads PNG, JPEG, PGM, TIFF and NPY"),
        ("fine", "out.bmp", [], r"out\.bmp: unsupported file type"),
        ("fine", "no/such/out.png", [], r"no such folder$"),
        ("stack", "out.png", [], r"PNG files hold 2-D images; write 3-D stacks to \.tif"),
        ("uint32", "out.png", [], r"PNG files hold uint8 or uint16 pixels, not uint32"),
        ("fine", "out.png", ["-Q", "0"], r"argument -Q: Q must be a finite positive number.*, not 0\.0 \(see"),
        ("fine", "out.png", ["-Q", "nan"], r"argument -Q: Q must be a finite positive number.*, not nan \(see"),
        (
            "fine",
            "out.png",
            ["-Q", "1e308"],
            r"argument -Q: Q must be a finite positive number of at most 8\.98\d*e\+307, not 1e\+308 \(see",
        ),
        ("fine", "out.png", ["-Q", "\u0663\u0662"], r"argument -Q: Q must be a number, not '\u0663\u0662'"),
        ("fine", "out.png", ["-Q", "3_2"], r"argument -Q: Q must be a number, not '3_2'"),
        ("fine", "out.png", ["--cast", "int8"], r"argument --cast: invalid choice: 'int8'"),
        (
            "fine",
            "out.png",
            ["--bits", "0"],
            r"argument --bits: the bit depth must be a whole number from 1 to 32, not '0'",
        ),
        ("fine", "out.png", ["--bits", "33"], r"the bit depth must be a whole number from 1 to 32, not '33'"),
        ("fine", "out.png", ["--bits", "9"], r"fine\.png: --bits 9 is more than uint8 pixels hold \(at most 8\)$"),
        ("uint32", "out.tif", ["--cast", "uint16", "--bits", "17"], r"--bits 17 is more than uint16 pixels hold"),
        ("fine", "out.png", ["--min-size", "0"], r"argument --min-size: the minimum region size must be a positive"),
        (
            "fine",
            "out.png",
            ["--min-size", "\u0663"],
            r"--min-size: the minimum region size must be a positive whole number, not '\u0663'",
        ),
        (
            "fine",
            "out.png",
            ["--bits", "\u0668"],
            r"--bits: the bit depth must be a whole number from 1 to 32, not '\u0668'",
        ),
        (
            "fine",
            "out.png",
            ["--series", "\u0660"],
            r"--series: the series must be a whole number, 0 or more, not '\u0660'",
        ),
        (
            "fine",
            "out.png",
            ["--min-size", "\u00b3"],
            r"--min-size: the minimum region size must be a positive whole number, not '\u00b3'",
        ),
        ("fine", "out.png", ["--colour"], r"unrecognized arguments: --colour"),
    ],
)
def test_segment_refuses_bad_input_in_one_line(tmp_path, capsys, kind, output, extra, message):
    source = make_input(tmp_path, kind)
    before = files_in(tmp_path)
    status, out, err = run(capsys, "segment", source, "-o", tmp_path / output, *extra)
    assert (status, out) == (2, "")
    assert err.count("\n") == 1 and err.startswith("zub-srm")
    assert re.search(message, err.strip()), err
    assert files_in(tmp_path) == before


def test_existing_output_is_kept_unless_forced(tmp_path, capsys):
    source = save(tmp_path / "in.png", blobs((8, 10), np.uint8))
    target = tmp_path / "out.png"
    target.write_bytes(b"precious")
    status, _, err = run(capsys, "segment", source, "-o", target)
    assert status == 2 and err == f"zub-srm: error: {target}: already exists (add --force to overwrite)\n"
    assert target.read_bytes() == b"precious"
    assert run(capsys, "segment", source, "-o", target, "--force")[0] == 0
    np.testing.assert_array_equal(iio.imread(target), segment(iio.imread(source)))
    assert files_in(tmp_path) == ["in.png", "out.png"]


def test_a_failed_write_leaves_no_file(tmp_path, capsys, monkeypatch):
    def write_half_then_fail(file, image, **options):
        file.write(b"II*\0 half")
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(tifffile, "imwrite", write_half_then_fail)
    source = save(tmp_path / "in.png", blobs((8, 10), np.uint8))
    status, _, err = run(capsys, "segment", source, "-o", tmp_path / "out.tif")
    assert status == 1 and err.endswith("out.tif: cannot write (No space left on device)\n")
    assert files_in(tmp_path) == ["in.png"]


def test_an_output_that_appears_while_writing_is_not_replaced(tmp_path):
    target = tmp_path / "out.png"

    def save_while_another_writes(file):
        file.write(b"ours")
        target.write_bytes(b"theirs")

    with pytest.raises(WorkError, match="already exists"):
        write_atomically(target, save_while_another_writes, force=False)
    assert target.read_bytes() == b"theirs"
    assert files_in(tmp_path) == ["out.png"]


def test_preview_titles_each_panel_with_q_and_its_region_count(tmp_path, capsys, monkeypatch):
    drawn = []
    monkeypatch.setattr(preview, "save", lambda figure, *args: drawn.append(figure))
    status, _, err = run(capsys, "preview", CELLS, "-o", tmp_path / "preview.png", "-Q", 8, 128)
    assert (status, err) == (0, "")
    image = iio.imread(CELLS)
    counts = [zub_srm.segment(image, Q).max() for Q in (8.0, 128.0)]
    assert [axes.get_title() for axes in drawn[0].axes] == [
        f"input: {len(np.unique(image))} grey levels",
        f"Q = 8: {counts[0]} regions",
        f"Q = 128: {counts[1]} regions",
    ]
    assert counts[0] < counts[1]


def test_boundaries_part_every_pair_of_neighbours_of_two_regions():
    labels = np.random.default_rng(3).integers(1, 4, (30, 40))
    for width in (1, 3):
        edge = preview.boundaries(labels, width)
        for axis in (0, 1):
            first, second = (slice(None, -1), slice(1, None)) if axis == 0 else (np.s_[:, :-1], np.s_[:, 1:])
            parted = labels[first] != labels[second]
            assert (edge[first] | edge[second])[parted].all()
    two_halves = np.repeat([[1, 1, 1, 2, 2, 2]], 4, axis=0)
    np.testing.assert_array_equal(preview.boundaries(two_halves).nonzero()[1], [2, 2, 2, 2])
    assert not preview.boundaries(np.ones((5, 5), np.int32), 2).any()


@pytest.mark.parametrize("qs", [["32"], ["8", "32", "128"]])
def test_preview_writes_one_picture_with_a_panel_per_q(tmp_path, capsys, qs):
    status, out, err = run(capsys, "preview", CELLS, "-o", tmp_path / "preview.png", "-Q", *qs)
    assert (status, err) == (0, "")
    picture = iio.imread(tmp_path / "preview.png")
    assert picture.shape[1] == 320 * (1 + len(qs))  # 3.2 inches a panel, at 100 dots an inch
    assert files_in(tmp_path) == ["preview.png"]


def test_preview_of_a_stack_shows_its_middle_slice(tmp_path, capsys):
    source = save(tmp_path / "stack.tif", blobs((5, 12, 20), np.uint16))
    # The middle slice is one region of the stack's 17: four bands in each other slice.
    labels = np.ones((5, 12, 20), np.int32)
    for band, z in enumerate((0, 1, 3, 4)):
        labels[z] = 2 + 4 * band + np.arange(20) // 5
    figure = preview.draw(tifffile.imread(source), [(8.0, labels)], "stack.tif")
    assert figure.get_suptitle() == "stack.tif, slice z = 2 of 5"
    assert figure.axes[1].get_title() == "Q = 8: 17 regions"
    assert not figure.axes[1].images[1].get_array()[..., 3].any()  # no boundary drawn
    status, _, err = run(capsys, "preview", source, "-o", tmp_path / "stack.png", "-Q", 8)
    assert (status, err) == (0, "")


@pytest.mark.parametrize(
    "output, message",
    [("preview.gif", r"previews are written as \.png, \.svg, \.pdf files"), ("exists.png", "already exists")],
)
def test_preview_refuses_bad_outputs(tmp_path, capsys, output, message):
    (tmp_path / "exists.png").write_bytes(b"x")
    status, _, err = run(capsys, "preview", CELLS, "-o", tmp_path / output)
    assert status == 2 and err.count("\n") == 1
    assert re.search(message, err), err


def test_installed_command_exits_with_status_and_one_line(tmp_path):
    command = shutil.which("zub-srm")
    assert command is not None, "the zub-srm script is not installed"
    failed = subprocess.run(
        [command, "segment", tmp_path / "none.png", "-o", tmp_path / "out.png"], capture_output=True, text=True
    )
    assert (failed.returncode, failed.stdout) == (2, "")
    assert failed.stderr == f"zub-srm: error: {tmp_path / 'none.png'}: no such file\n"
    helped = subprocess.run([sys.executable, "-m", "zub_srm_cli", "--help"], capture_output=True, text=True)
    assert helped.returncode == 0 and all(name in helped.stdout for name in ("segment", "preview", "batch"))


def files_under(folder):
    return sorted(str(path.relative_to(folder)) for path in folder.rglob("*") if not path.is_dir())


def test_readme_first_command_makes_the_preview_in_a_folder_git_ignores(tmp_path, capsys, monkeypatch):
    readme = (ROOT / "README.md").read_text()
    command = next(line.strip() for line in readme.splitlines() if line.strip().startswith("pip install"))
    install, make_folder, job = command.split(" && ")
    assert install == 'pip install ".[cli]"'
    assert job.startswith("zub-srm preview examples/cells.pgm -o ")
    output = Path(job.split()[4])
    assert make_folder == f"mkdir -p {output.parent}" and output.parent != Path(".")
    monkeypatch.chdir(tmp_path)
    shutil.copytree(ROOT / "examples", tmp_path / "examples")
    before = files_under(tmp_path)
    output.parent.mkdir(parents=True)
    status, _, err = run(capsys, *job.split()[1:])
    assert (status, err) == (0, "")
    assert files_under(tmp_path) == sorted([*before, str(output)])
    assert iio.imread(tmp_path / output).shape[2] in (3, 4)  # an RGB(A) picture
    if shutil.which("git") and (ROOT / ".git").exists():  # a checkout, not an unpacked sdist
        ignored = subprocess.run(["git", "-C", ROOT, "check-ignore", "-q", output], capture_output=True)
        assert ignored.returncode == 0, f"{output} would be left untracked in the working tree"


@pytest.mark.parametrize("output", ["preview.png", "preview.svg", "preview.pdf"])
def test_preview_writes_only_its_output(tmp_path, capsys, monkeypatch, output):
    work, out = tmp_path / "work", tmp_path / "out"
    work.mkdir(), out.mkdir()
    monkeypatch.chdir(work)
    status, _, err = run(capsys, "preview", CELLS, "-o", out / output, "-Q", 8, 32)
    assert (status, err) == (0, "")
    assert files_under(tmp_path) == [f"out/{output}"]


@pytest.mark.parametrize(
    "script, needs, writes",
    [
        ("segment_cells.py", None, "cells_segmented.pgm"),
        ("coins_and_volume.py", "skimage", "coins_and_volume.png"),
    ],
)
def test_examples_run(tmp_path, script, needs, writes):
    if needs:
        pytest.importorskip(needs)
    done = subprocess.run([sys.executable, ROOT / "examples" / script], cwd=tmp_path, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / writes).stat().st_size > 0


def test_the_modules_of_the_command_import_one_another_without_a_loop():
    package = ROOT / "src" / "zub_srm_cli"
    imports = {}
    for path in package.glob("*.py"):
        found = set()
        for node in ast.walk(ast.parse(path.read_text())):
            if isinstance(node, ast.ImportFrom) and node.module == "zub_srm_cli":
                found |= {alias.name for alias in node.names}
            elif isinstance(node, ast.ImportFrom) and (node.module or "").startswith("zub_srm_cli."):
                found.add(node.module.split(".")[1])
        imports[path.stem] = found - {path.stem}
    assert "vocabulary" in imports and imports["vocabulary"] == set()
    tuple(graphlib.TopologicalSorter(imports).static_order())  # raises CycleError on a loop
