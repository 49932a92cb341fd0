"""What the command does with files and paths meant to trip it: symbolic links as outputs,
paths too long, damaged files, what killed writers and batches left behind, errors from the
module and output that the terminal's encoding cannot hold. Each failure is one line."""

import fcntl
import os
import re
import stat
import struct
import subprocess
from dataclasses import dataclass
from typing import Callable, Optional

import numpy as np
import pytest
import tifffile
from cli_support import blobs, command, files_in, read, run, save
from segmenters import segment

import zub_srm
from zub_srm_cli import segmenting

ROOT_MAY_CHOWN = os.geteuid() == 0
UMASK = 0o022


@dataclass
class Attack:
    args: list
    status: int
    message: Optional[str] = None  # the one line on standard error, as a regex; None: nothing there
    check: Callable[[], None] = lambda: None
    segments: bool = True  # False: refused before any work
    new_process: bool = False  # run as the command is, where no test runner handles logging


@pytest.fixture
def place(tmp_path):
    """An input and an output folder."""
    (tmp_path / "out").mkdir()
    return save(tmp_path / "in.png", blobs((12, 16), np.uint8)), tmp_path / "out"


def written_as_new_file(path, source):
    def check():
        assert not path.is_symlink() and stat.S_ISREG(path.lstat().st_mode)
        assert stat.S_IMODE(path.stat().st_mode) == 0o666 & ~UMASK
        assert path.stat().st_uid == os.geteuid()
        np.testing.assert_array_equal(read(path), segment(read(source)))

    return check


def symbolic_link_to_a_file_forced(tmp_path, source, out):
    victim = tmp_path / "victim.png"
    victim.write_bytes(b"precious")
    os.chmod(victim, 0o600)
    if ROOT_MAY_CHOWN:
        os.chown(victim, 4321, 4322)
    (out / "out.png").symlink_to(victim)

    def check():
        written_as_new_file(out / "out.png", source)()
        assert victim.read_bytes() == b"precious" and stat.S_IMODE(victim.stat().st_mode) == 0o600

    return Attack(["segment", source, "-o", out / "out.png", "--force"], 0, check=check)


def symbolic_link_to_dev_full_forced(tmp_path, source, out):
    (out / "out.png").symlink_to("/dev/full")
    check = written_as_new_file(out / "out.png", source)
    return Attack(["segment", source, "-o", out / "out.png", "--force"], 0, check=check)


def dangling_symbolic_link(tmp_path, source, out):
    (out / "out.png").symlink_to(tmp_path / "nowhere.png")

    def check():
        assert (out / "out.png").is_symlink() and not (tmp_path / "nowhere.png").exists()

    told = r"out\.png: already exists \(add --force to overwrite\)$"
    return Attack(["segment", source, "-o", out / "out.png"], 2, told, check, segments=False)


def dangling_symbolic_link_forced(tmp_path, source, out):
    (out / "out.png").symlink_to(tmp_path / "nowhere.png")

    def check():
        written_as_new_file(out / "out.png", source)()
        assert not (tmp_path / "nowhere.png").exists()

    return Attack(["segment", source, "-o", out / "out.png", "--force"], 0, check=check)


def preview_onto_a_dangling_link(tmp_path, source, out):
    (out / "p.png").symlink_to(tmp_path / "nowhere.png")
    return Attack(["preview", source, "-o", out / "p.png"], 2, r"p\.png: already exists", segments=False)


def path_longer_than_the_system_takes(tmp_path, source, out):
    deep = out.joinpath(*["d" * 250] * 20, "out.png")  # past PATH_MAX, 4096 bytes
    return Attack(
        ["segment", source, "-o", deep], 2, r"out\.png: cannot write there \(File name too long\)$", segments=False
    )


def input_path_longer_than_the_system_takes(tmp_path, source, out):
    deep = tmp_path.joinpath(*["d" * 250] * 20, "in.png")
    return Attack(
        ["preview", deep, "-o", out / "p.png"], 2, r"in\.png: cannot read \(File name too long\)$", segments=False
    )


def tiff_that_tifffile_complains_about(tmp_path, source, out):
    # A first tag of an unknown type and a next-page offset past the end: tifffile logs both.
    damaged = tmp_path / "damaged.tif"
    tifffile.imwrite(damaged, np.zeros((8, 8), np.uint8), photometric="minisblack", metadata=None)
    data = bytearray(damaged.read_bytes())
    ifd = struct.unpack("<I", data[4:8])[0]
    tags = struct.unpack("<H", data[ifd : ifd + 2])[0]
    data[ifd + 4 : ifd + 6] = struct.pack("<H", 99)
    data[ifd + 2 + 12 * tags : ifd + 6 + 12 * tags] = struct.pack("<I", 10**9)
    damaged.write_bytes(bytes(data))
    return Attack(
        ["segment", damaged, "-o", out / "out.tif"], 2, r"damaged\.tif: the image has no pixels$", new_process=True
    )


def temporary_files_left_beside_the_output(tmp_path, source, out):
    stale, lookalike = out / ".out.png.0123abcd.partial", out / ".out.png.0123abcd.partial~"
    for path in (stale, lookalike):
        path.write_bytes(b"half")

    def check():
        assert files_in(out) == [lookalike.name, "out.png"]

    return Attack(["segment", source, "-o", out / "out.png"], 0, check=check)


@pytest.mark.parametrize(
    "attack",
    [
        symbolic_link_to_a_file_forced,
        symbolic_link_to_dev_full_forced,
        dangling_symbolic_link,
        dangling_symbolic_link_forced,
        preview_onto_a_dangling_link,
        path_longer_than_the_system_takes,
        input_path_longer_than_the_system_takes,
        tiff_that_tifffile_complains_about,
        temporary_files_left_beside_the_output,
    ],
    ids=lambda attack: attack.__name__,
)
def test_files_and_paths_meant_to_trip_the_command(tmp_path, capsys, monkeypatch, place, attack):
    made = attack(tmp_path, *place)
    if not made.segments:
        monkeypatch.setattr(segmenting, "segment_array", None)  # not to be called
    umask = os.umask(UMASK)
    try:
        if made.new_process:
            done = subprocess.run(command(*made.args), capture_output=True, text=True)
            status, out, err = done.returncode, done.stdout, done.stderr
        else:
            status, out, err = run(capsys, *made.args)
    finally:
        os.umask(umask)
    assert status == made.status, err
    if made.message is None:
        assert err == ""
    else:
        assert out == "" and err.count("\n") == 1 and err.startswith("zub-srm: error: "), err
        assert re.search(made.message, err.strip()), err
    made.check()


# What killed writers and batches may leave in an output folder, by name: "stale" files that
# no process holds, "held" ones that a live process holds, and a "link" to a file elsewhere.
@pytest.mark.parametrize(
    "planted, options, kept",
    [
        ({".a.png.0123abcd.partial": "stale"}, [], []),
        ({".a.png.0123abcd.partial": "held"}, [], [".a.png.0123abcd.partial"]),
        ({".a.png.0123abcd.partial": "link"}, [], [".a.png.0123abcd.partial"]),
        ({".a.png.0123abcd.partial": "stale"}, ["--skip-existing"], []),  # no output yet: segmented
        (
            {
                name: "stale"
                for name in (
                    ".a.png.partial",
                    ".a.png.0123ABCD.partial",
                    ".a.png.0123abcd.partial~",
                    "a.png.0123abcd.partial",
                    ".x.png.0123abcd.partial",
                    ".a.png.012345.partial",
                )
            },
            [],
            sorted(
                [
                    ".a.png.partial",
                    ".a.png.0123ABCD.partial",
                    ".a.png.0123abcd.partial~",
                    "a.png.0123abcd.partial",
                    ".x.png.0123abcd.partial",
                    ".a.png.012345.partial",
                ]
            ),
        ),
        ({".zub-srm-batch.0123abcd.gate": "stale"}, [], []),
        ({".zub-srm-batch.0123abcd.gate": "held"}, [], [".zub-srm-batch.0123abcd.gate"]),
    ],
    ids=["stale", "held", "link", "skip-existing", "lookalikes", "stale gate", "held gate"],
)
def test_a_batch_removes_only_what_killed_writers_left(tmp_path, capsys, planted, options, kept):
    folder, out = tmp_path / "in", tmp_path / "out"
    folder.mkdir()
    out.mkdir()
    inputs = [save(folder / "a.png", blobs((12, 16), np.uint8)), save(folder / "b.png", blobs((12, 16), np.uint8, 1))]
    (folder / ".a.png.0123abcd.partial").write_bytes(b"not in the output folder")
    victim = tmp_path / "victim"
    victim.write_bytes(b"precious")
    held = []
    for name, kind in planted.items():
        if kind == "link":
            (out / name).symlink_to(victim)
            continue
        (out / name).write_bytes(b"half")
        if kind == "held":
            held.append(os.open(out / name, os.O_RDONLY))
            fcntl.flock(held[-1], fcntl.LOCK_SH)
    try:
        status, stdout, err = run(capsys, "batch", *inputs, "--out-dir", out, *options)
    finally:
        for descriptor in held:
            os.close(descriptor)
    assert (status, err) == (0, "")
    assert stdout == f"segmented 2 of 2 files into {out}\n"
    assert files_in(out) == sorted(["a.png", "b.png", *kept])
    assert victim.read_bytes() == b"precious"
    assert (folder / ".a.png.0123abcd.partial").exists()


@pytest.mark.parametrize("command", ["segment", "preview", "batch"])
def test_an_error_of_the_module_is_one_line(tmp_path, capsys, monkeypatch, command):
    def refuse(image, *args, **options):
        raise ValueError("image has shape (2, 5, 4), a colour image with its channels last\nand more")

    source = save(tmp_path / "in.png", blobs((12, 16), np.uint8))
    monkeypatch.setattr(zub_srm, "segment", refuse)
    target = ["--out-dir", tmp_path / "out", "-j", "1"] if command == "batch" else ["-o", tmp_path / "out.png"]
    status, _, err = run(capsys, command, source, *target)
    told = f"zub-srm: error: {source}: cannot segment (image has shape (2, 5, 4), a colour image with its "
    told += "channels last)"
    assert status == (1 if command == "batch" else 2)  # the image's values against the options: input
    assert err.splitlines() == [told] + (["zub-srm: error: 1 of 1 files failed"] if command == "batch" else [])


def test_a_file_name_that_the_terminal_cannot_encode_is_escaped(tmp_path):
    source = save(tmp_path / "clés.png", blobs((12, 16), np.uint8))
    done = subprocess.run(
        command("segment", source, "-o", tmp_path / "sortie_é.png"),
        capture_output=True,
        env=dict(os.environ, PYTHONIOENCODING="ascii"),
    )
    assert (done.returncode, done.stderr) == (0, b"")
    assert done.stdout.startswith(os.fsencode(tmp_path) + b"/cl\\xe9s.png: 12x16 uint8, Q = 32: ")
    assert done.stdout.endswith(b"; wrote " + os.fsencode(tmp_path) + b"/sortie_\\xe9.png\n")
