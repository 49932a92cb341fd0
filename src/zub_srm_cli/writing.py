"""Output files: their formats, and writing that loses nothing on failure.

Each output is written through the one descriptor of a temporary file created beside it
with O_EXCL, never reopened by name, synced to disk, and then moved into place: a failure
leaves no half-written file, and an existing file is replaced only with --force, keeping
its permissions (and its owner and group where the caller may set them). An output that is
a symbolic link is replaced as a link, never written through: the new file gets the usual
permissions. The writer holds a lock on its temporary file, so that a later run can tell
the temporary files of writers that were killed, and remove them.
"""

from __future__ import annotations

import errno
import fcntl
import io
import os
import re
import secrets
import stat
from collections.abc import Iterable
from contextlib import nullcontext
from pathlib import Path
from typing import BinaryIO, Callable

import numpy as np

from zub_srm_cli import gate, npy, pillow_formats, tiff
from zub_srm_cli.vocabulary import LABEL_TYPES, InputError, Layout, TiffMetadata, WorkError, first_line

# By file suffix: the format's name and the pixel types it holds. TIFF holds any axes, NPY a
# 2-D image or a 3-D stack (with its channels, if any), the others one 2-D image, PNG and JPEG
# also in 8-bit colour.
EVERY_TYPE = ("uint8", "uint16", "uint32", "int8", "int16", "int32", "float16", "float32", "float64")
OUTPUT_FORMATS: dict[str, tuple[str, tuple[str, ...]]] = {
    ".tif": ("TIFF", EVERY_TYPE),
    ".tiff": ("TIFF", EVERY_TYPE),
    ".png": ("PNG", ("uint8", "uint16")),
    ".jpg": ("JPEG", ("uint8",)),
    ".jpeg": ("JPEG", ("uint8",)),
    ".pgm": ("PGM", ("uint8", "uint16")),
    ".npy": ("NPY", EVERY_TYPE),
}
COLOUR_FORMATS = ("PNG", "JPEG")  # in red, green and blue of 8 bits
# Suffixes of the files a preview can be written to, and matplotlib's names for them.
PICTURE_FORMATS = {".png": "png", ".svg": "svg", ".pdf": "pdf"}
TEMPORARY_MARK = ".partial"
TEMPORARY_NAME = re.compile(r"\.(.+)\.[0-9a-f]{8}" + re.escape(TEMPORARY_MARK), re.DOTALL)


def output_format(path: Path) -> tuple[str, tuple[str, ...]]:
    try:
        return OUTPUT_FORMATS[path.suffix.lower()]
    except KeyError:
        raise InputError(f"{path}: unsupported file type; zub-srm writes {', '.join(OUTPUT_FORMATS)} files") from None


def picture_format(path: Path) -> str:
    try:
        return PICTURE_FORMATS[path.suffix.lower()]
    except KeyError:
        raise InputError(f"{path}: previews are written as {', '.join(PICTURE_FORMATS)} files") from None


def already_exists(path: Path) -> str:
    return f"{path}: already exists (add --force to overwrite)"


def name_limit(folder: Path) -> int:
    try:
        return os.pathconf(folder, "PC_NAME_MAX")
    except (OSError, ValueError):
        return 255


def label_image(path: Path, labels: np.ndarray, largest: int) -> np.ndarray:
    """Positive int32 labels in the narrowest label type that holds `largest`; refuses, before
    anything is written, a format that cannot hold that many labels."""
    dtype = next((t for t in LABEL_TYPES if largest <= np.iinfo(t).max), LABEL_TYPES[-1])
    name, types = output_format(path)
    if dtype.name not in types:
        most = np.iinfo(LABEL_TYPES[0]).max
        raise WorkError(f"{path}: {largest} regions, more labels than a {name} file holds ({most}); write to .tif")
    return labels.astype(dtype) if dtype.itemsize < labels.dtype.itemsize else labels.view(dtype)


def write_image(
    path: Path,
    image: np.ndarray,
    layout: Layout,
    tiff_metadata: TiffMetadata | None,
    force: bool,
    through: gate.Gate | None = None,
) -> None:
    """Writes a result in the format of the path's suffix (a TIFF with the input's metadata)."""
    name = output_format(path)[0]
    if image.ndim < len(layout.shape):  # labels, one a pixel, of an image of several channels
        layout = layout.without_channels()
    if name == "TIFF":
        write_atomically(path, lambda file: tiff.write_tiff(file, image, layout, tiff_metadata), force, through)
    elif name == "NPY":
        write_atomically(path, lambda file: npy.write_npy(file, image), force, through)
    else:
        write_atomically(path, lambda file: pillow_formats.write_picture(file, image, name), force, through)


class _Undisclosed(io.FileIO):
    """A file whose writers cannot reach its descriptor.

    numpy's tofile and Pillow's encoder write to a descriptor they are given directly, and
    report a full disk as a short write without its reason; through write() the OSError
    carries it ("No space left on device").
    """

    def fileno(self) -> int:
        raise io.UnsupportedOperation("fileno")


def write_atomically(
    path: Path, save: Callable[[BinaryIO], None], force: bool, through: gate.Gate | None = None
) -> None:
    """Has `save` write a temporary file beside `path`, then moves it into place (while the
    gate `through` is open, if one is given).

    A failure leaves no half-written file at `path`, and without `force` an existing file
    is never replaced, even one that appeared meanwhile.
    """
    descriptor, temporary = None, None
    try:
        descriptor, temporary = create_beside(path)
        raw = _Undisclosed(descriptor, "r+", closefd=False)
        raw.name = f"<temporary file for {path.name}>"  # what writers show: no path to reopen
        file = io.BufferedRandom(raw, buffer_size=1 << 20)
        try:
            save(file)
            file.flush()
        finally:
            try:
                file.close()
            except OSError:
                pass  # the flush of a failed write fails again; the first error tells why
        if force:
            _keep_permissions(descriptor, path)
        os.fsync(descriptor)
        _check_still_ours(temporary, descriptor, path)
        with through.passing(path) if through is not None else nullcontext():
            if force:
                os.replace(temporary, path)
            else:
                _link_unless_exists(temporary, path)
        _sync_folder(path.parent)
    except (InputError, WorkError):
        raise
    except Exception as error:
        detail = error.strerror if isinstance(error, OSError) and error.strerror else first_line(error)
        raise WorkError(f"{path}: cannot write ({detail})") from None
    finally:
        if descriptor is not None:
            os.close(descriptor)
        if temporary is not None and os.path.lexists(temporary):
            os.unlink(temporary)  # the name is ours, whatever another put there


def _temporary_prefix(folder: Path, name: str) -> str:
    # Hidden, beside the output, and within the folder's limit on name length however long
    # the output's own name is.
    room = name_limit(folder) - 1 - len(f".{'0' * 8}{TEMPORARY_MARK}")
    return os.fsdecode(os.fsencode(name)[:room])


def create_beside(path: Path) -> tuple[int, Path]:
    """Creates a temporary file beside `path`, locked while its descriptor is open."""
    # Made with the usual permissions (0666 less the umask), as a new output should have.
    flags = os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
    prefix = _temporary_prefix(path.parent, path.name)
    while True:
        candidate = path.with_name(f".{prefix}.{secrets.token_hex(4)}{TEMPORARY_MARK}")
        try:
            descriptor = os.open(candidate, flags, 0o666)
        except FileExistsError:
            continue
        try:
            fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
            os.lstat(candidate)
        except (BlockingIOError, FileNotFoundError):
            os.close(descriptor)  # a later run took it for a killed writer's, and removes it
            continue
        except OSError:
            pass  # a file system without locks: nothing can tell whether its writer lives
        return descriptor, candidate


def remove_stale(folder: Path, names: Iterable[str]) -> None:
    """Removes from `folder` the temporary files that killed writers of the outputs `names`
    left, and the gates of killed batches: only files of those names that no process holds."""
    prefixes = {_temporary_prefix(folder, name) for name in names}
    try:
        entries = list(os.scandir(folder))
    except OSError:
        return
    for entry in entries:
        found = TEMPORARY_NAME.fullmatch(entry.name)
        if (found is not None and found.group(1) in prefixes) or gate.GATE_NAME.fullmatch(entry.name):
            _remove_unless_held(Path(entry.path))


def _remove_unless_held(path: Path) -> None:
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        return
    try:
        opened = os.fstat(descriptor)
        if not stat.S_ISREG(opened.st_mode):
            return
        fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)  # fails while its writer lives
        named = os.lstat(path)
        if (named.st_dev, named.st_ino) == (opened.st_dev, opened.st_ino):
            os.unlink(path)
    except OSError:
        pass
    finally:
        os.close(descriptor)


def _keep_permissions(descriptor: int, path: Path) -> None:
    """Gives the new file the mode, owner and group of the file it replaces, as `cp` keeps them;
    a symbolic link or anything else than a file leaves it the usual permissions.

    Where the caller may not set the group, the group's permission bits are dropped: they
    would grant them to the caller's group instead.
    """
    try:
        old = os.lstat(path)
    except FileNotFoundError:
        return
    if not stat.S_ISREG(old.st_mode):
        return
    mode = stat.S_IMODE(old.st_mode) & 0o777
    try:
        os.fchown(descriptor, old.st_uid, old.st_gid)
    except PermissionError:
        try:
            os.fchown(descriptor, -1, old.st_gid)
        except PermissionError:
            mode &= ~0o070
    os.fchmod(descriptor, mode)


def _check_still_ours(temporary: Path, descriptor: int, path: Path) -> None:
    # In a folder that others may write, the temporary name may have been given to another
    # file meanwhile; that file must not become the output.
    named, opened = os.lstat(temporary), os.fstat(descriptor)
    if (named.st_dev, named.st_ino) != (opened.st_dev, opened.st_ino):
        raise WorkError(f"{path}: cannot write (its temporary file {temporary.name} was replaced meanwhile)")


def _link_unless_exists(temporary: Path, path: Path) -> None:
    try:
        os.link(temporary, path, follow_symlinks=False)  # fails, atomically, where `path` exists
    except FileExistsError:
        raise WorkError(already_exists(path)) from None
    except OSError as error:
        if error.errno not in (errno.EPERM, errno.EOPNOTSUPP, errno.EMLINK, errno.EXDEV):
            raise
        # A file system without hard links: not atomic, but no existing file is replaced.
        if os.path.lexists(path):
            raise WorkError(already_exists(path)) from None
        os.replace(temporary, path)


def _sync_folder(folder: Path) -> None:
    descriptor = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        os.fsync(descriptor)
    except OSError as error:
        if error.errno != errno.EINVAL:  # a file system that cannot sync folders
            raise
    finally:
        os.close(descriptor)
