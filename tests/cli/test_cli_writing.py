"""How zub-srm writes its outputs: only through the descriptor it created, durably, keeping a
replaced file's permissions, never over its input, and with every target checked first."""

import builtins
import fcntl
import io
import os
import stat

import numpy as np
import pytest
from cli_support import blobs, files_in, read, run, save
from segmenters import segment

from zub_srm_cli import segmenting


@pytest.fixture
def source(tmp_path):
    folder = tmp_path / "in"
    folder.mkdir()
    return save(folder / "in.png", blobs((12, 16), np.uint8))


@pytest.fixture
def out(tmp_path):
    folder = tmp_path / "out"
    folder.mkdir()
    return folder


@pytest.fixture
def no_segmenting(monkeypatch):
    """Fails the test if any image is segmented: the checks must come first."""

    def segment_array(*args):
        raise AssertionError("segmented before every check was made")

    monkeypatch.setattr(segmenting, "segment_array", segment_array)


def inside(path, folder):
    if not isinstance(path, (str, bytes, os.PathLike)):
        return False
    return os.path.dirname(os.path.abspath(os.fsdecode(path))) == str(folder)


# Each command and output format, by its writer: tifffile, NumPy, Pillow's three, matplotlib's three.
EVERY_WRITER = [
    ("segment", "out.tif"),
    ("segment", "out.npy"),
    ("segment", "out.png"),
    ("segment", "out.jpg"),
    ("segment", "out.pgm"),
    ("preview", "preview.png"),
    ("preview", "preview.svg"),
    ("preview", "preview.pdf"),
]


def temporary_for(path, folder, output):
    """Whether `path` is a temporary file for `output`, hidden beside it and named after it."""
    return inside(path, folder) and os.path.basename(os.fsdecode(path)).startswith(f".{output}.")


@pytest.mark.parametrize("command, output", EVERY_WRITER)
def test_outputs_are_written_only_through_the_descriptor_created_with_o_excl(
    source, out, capsys, monkeypatch, command, output
):
    # Reopening the temporary file by name, as with O_TRUNC, would follow a symbolic link
    # that another user put in its place.
    opened = []
    os_open, open_file = os.open, builtins.open

    def spy_os_open(path, flags, *args, **options):
        if inside(path, out):
            opened.append(("os.open", flags))
        return os_open(path, flags, *args, **options)

    def spy_open(file, mode="r", *args, **options):
        if inside(file, out):
            opened.append(("open", mode))
        return open_file(file, mode, *args, **options)

    monkeypatch.setattr(os, "open", spy_os_open)
    monkeypatch.setattr(builtins, "open", spy_open)
    monkeypatch.setattr(io, "open", spy_open)
    status, _, err = run(capsys, command, source, "-o", out / output, "--force")
    assert (status, err) == (0, "")
    written = [
        (how, flags)
        for how, flags in opened
        if (how == "open" and set(flags) & set("wax+")) or (how == "os.open" and flags & (os.O_WRONLY | os.O_RDWR))
    ]
    # One file a probe of the folder makes and removes, then the temporary file.
    assert [how for how, _ in written] == ["os.open", "os.open"]
    for _, flags in written:
        assert flags & os.O_CREAT and flags & os.O_EXCL and not flags & os.O_TRUNC
    assert files_in(out) == [output]


def test_a_temporary_file_swapped_for_a_symbolic_link_is_not_written_through(
    source, out, tmp_path, capsys, monkeypatch
):
    victim = tmp_path / "victim"
    victim.write_bytes(b"precious")
    os_open = os.open

    def swap_after_creating(path, flags, *args, **options):
        descriptor = os_open(path, flags, *args, **options)
        if temporary_for(path, out, "out.tif"):
            os.unlink(path)
            os.symlink(victim, path)
        return descriptor

    monkeypatch.setattr(os, "open", swap_after_creating)
    status, _, err = run(capsys, "segment", source, "-o", out / "out.tif")
    assert status == 1 and "out.tif: cannot write (its temporary file" in err and "was replaced meanwhile" in err
    assert victim.read_bytes() == b"precious"
    assert not (out / "out.tif").exists()


@pytest.mark.parametrize("force", [False, True])
def test_the_file_is_synced_before_the_rename_and_the_folder_after(source, out, capsys, monkeypatch, force):
    events = []
    fsync, replace, link = os.fsync, os.replace, os.link

    def spy_fsync(descriptor):
        events.append("sync folder" if stat.S_ISDIR(os.fstat(descriptor).st_mode) else "sync file")
        fsync(descriptor)

    def spy_replace(*args, **options):
        events.append("move")
        replace(*args, **options)

    def spy_link(*args, **options):
        events.append("move")
        link(*args, **options)

    monkeypatch.setattr(os, "fsync", spy_fsync)
    monkeypatch.setattr(os, "replace", spy_replace)
    monkeypatch.setattr(os, "link", spy_link)
    options = ["--force"] if force else []
    assert run(capsys, "segment", source, "-o", out / "out.png", *options)[0] == 0
    assert events == ["sync file", "move", "sync folder"]


ROOT_MAY_CHOWN = os.geteuid() == 0


@pytest.mark.parametrize(
    "mode, chown_allowed, kept",
    [
        (0o600, True, 0o600),
        (0o640, True, 0o640),
        (0o755, True, 0o755),
        (0o604, True, 0o604),
        # Where the group cannot be kept, its bits are not handed to the caller's group.
        (0o640, False, 0o600),
    ],
)
def test_force_keeps_the_replaced_files_mode_and_owner(source, out, capsys, monkeypatch, mode, chown_allowed, kept):
    target = out / "out.png"
    target.write_bytes(b"old")
    os.chmod(target, mode)
    owner = (4321, 4322) if ROOT_MAY_CHOWN else (os.getuid(), os.getgid())
    os.chown(target, *owner)
    if not chown_allowed:

        def refuse(*args):
            raise PermissionError(1, "Operation not permitted")

        monkeypatch.setattr(os, "fchown", refuse)
    assert run(capsys, "segment", source, "-o", target, "--force")[0] == 0
    written = target.stat()
    assert stat.S_IMODE(written.st_mode) == kept
    if chown_allowed:
        assert (written.st_uid, written.st_gid) == owner
    np.testing.assert_array_equal(read(target), segment(read(source)))


def test_a_new_output_has_the_usual_permissions(source, out, capsys):
    umask = os.umask(0o027)
    try:
        assert run(capsys, "segment", source, "-o", out / "out.png")[0] == 0
    finally:
        os.umask(umask)
    assert stat.S_IMODE((out / "out.png").stat().st_mode) == 0o640


@pytest.mark.parametrize("link", [None, "hard", "symbolic"])
@pytest.mark.parametrize("command", ["segment", "preview"])
def test_the_input_is_never_the_output(source, capsys, link, command):
    before = source.read_bytes()
    target = source
    if link is not None:
        target = source.with_name("link.png")
        (os.link if link == "hard" else os.symlink)(source, target)
    status, out, err = run(capsys, command, source, "-o", target, "--force")
    assert (status, out) == (2, "")
    assert err == f"zub-srm: error: {target}: is the input {source}; choose another output\n"
    assert source.read_bytes() == before


def test_batch_never_writes_over_its_inputs(tmp_path, capsys):
    inputs = [save(tmp_path / f"{name}.png", blobs((8, 10), np.uint8, seed)) for seed, name in enumerate("ab")]
    before = [path.read_bytes() for path in inputs]
    status, out, err = run(capsys, "batch", *inputs, "--out-dir", tmp_path, "--force")
    assert (status, out) == (2, "")
    assert err == f"zub-srm: error: {inputs[0]}: is the input {inputs[0]}; choose another output\n"
    assert [path.read_bytes() for path in inputs] == before


@pytest.mark.parametrize("command", ["segment", "batch"])
def test_names_as_long_as_the_file_system_allows_are_written(source, out, capsys, command):
    # The temporary file's name, longer than the output's, stays within the limit too.
    target = out / ("x" * 251 + ".png")
    if command == "segment":
        status, _, err = run(capsys, "segment", source, "-o", target)
    else:
        status, _, err = run(capsys, "batch", save(source.with_name(target.name), read(source)), "--out-dir", out)
    assert (status, err) == (0, "")
    assert files_in(out) == [target.name]
    np.testing.assert_array_equal(read(target), segment(read(source)))


def test_a_name_too_long_is_refused_before_any_work(source, out, capsys, no_segmenting):
    target = out / ("z" * 252 + ".tiff")
    status, _, err = run(capsys, "segment", source, "-o", target)
    assert (status, err) == (2, f"zub-srm: error: {target}: file name too long (257 bytes; at most 255 here)\n")
    assert files_in(out) == []


@pytest.mark.parametrize("command", ["segment", "batch"])
def test_a_folder_that_cannot_be_written_is_refused_before_any_work(
    source, out, capsys, monkeypatch, no_segmenting, command
):
    os_open = os.open

    def denied(path, flags, *args, **options):
        if inside(path, out) and flags & os.O_CREAT:
            raise PermissionError(13, "Permission denied")
        return os_open(path, flags, *args, **options)

    monkeypatch.setattr(os, "open", denied)
    if command == "segment":
        status, _, err = run(capsys, "segment", source, "-o", out / "out.png")
    else:
        status, _, err = run(capsys, "batch", source, "--out-dir", out)
    assert status == 2 and err == f"zub-srm: error: {out}: cannot write in this folder (Permission denied)\n"


@pytest.mark.parametrize("command, output", EVERY_WRITER)
def test_a_full_disk_is_told_as_such(source, out, capsys, monkeypatch, command, output):
    # The temporary file is made, then swapped for /dev/full, where every write fails as on
    # a full disk.
    os_open = os.open

    def full(path, flags, *args, **options):
        descriptor = os_open(path, flags, *args, **options)
        if temporary_for(path, out, output):
            device = os_open("/dev/full", os.O_RDWR)
            os.dup2(device, descriptor)
            os.close(device)
        return descriptor

    # Every process's /dev/full is one file: the writers' locks on it, in tests run side by side,
    # would stand for one another's, so none is taken on it here.
    flock = fcntl.flock

    def flock_unless_a_device(descriptor, operation):
        if not stat.S_ISCHR(os.fstat(descriptor).st_mode):
            flock(descriptor, operation)

    monkeypatch.setattr(os, "open", full)
    monkeypatch.setattr(fcntl, "flock", flock_unless_a_device)
    status, _, err = run(capsys, command, source, "-o", out / output)
    assert (status, err) == (1, f"zub-srm: error: {out / output}: cannot write (No space left on device)\n")
    assert files_in(out) == []
