"""Output files: the checks before any work, and writing that loses nothing on failure.

Each output is written through the one descriptor of a temporary file created beside it
with O_EXCL, never reopened by name, synced to disk, and then moved into place: a failure
leaves no half-written file, and an existing file is replaced only with --force, keeping
its permissions (and its owner and group where the caller may set them).
"""

from __future__ import annotations

import errno
import io
import os
import secrets
import stat
from pathlib import Path
from typing import BinaryIO, Callable, Dict, Optional, Tuple

import numpy as np

from zub_srm_cli import pillow_formats, tiff
from zub_srm_cli.images import InputError, Layout, WorkError, first_line

# By file suffix: the format's name and the pixel types it holds. TIFF holds any axes;
# the others one 2-D image.
OUTPUT_FORMATS: Dict[str, Tuple[str, Tuple[str, ...]]] = {
    ".tif": ("TIFF", ("uint8", "uint16", "uint32")),
    ".tiff": ("TIFF", ("uint8", "uint16", "uint32")),
    ".png": ("PNG", ("uint8", "uint16")),
    ".jpg": ("JPEG", ("uint8",)),
    ".jpeg": ("JPEG", ("uint8",)),
    ".pgm": ("PGM", ("uint8", "uint16")),
}
TEMPORARY_MARK = ".partial"
# The pixel types of label images, the narrowest that holds the labels.
LABEL_TYPES = (np.dtype(np.uint16), np.dtype(np.uint32))


def output_format(path: Path) -> Tuple[str, Tuple[str, ...]]:
    try:
        return OUTPUT_FORMATS[path.suffix.lower()]
    except KeyError:
        raise InputError(
            f"{path}: unsupported file type; zub-srm writes {', '.join(OUTPUT_FORMATS)} files"
        ) from None


def check_format(path: Path, labels: bool) -> None:
    """Refuses, before any work, an output of a type not written, or one that cannot hold labels."""
    name, types = output_format(path)
    if labels and LABEL_TYPES[0].name not in types:
        raise InputError(f"{path}: {name} is lossy and cannot hold labels; write them to .tif or .png")


def already_exists(path: Path) -> InputError:
    return InputError(f"{path}: already exists (add --force to overwrite)")


def name_limit(folder: Path) -> int:
    try:
        return os.pathconf(folder, "PC_NAME_MAX")
    except (OSError, ValueError):
        return 255


def check_target(path: Path, source: Path) -> None:
    """Refuses, before any work, an output that cannot be written or would replace the input."""
    folder = path.parent
    if not folder.is_dir():
        raise InputError(f"{folder}: no such folder")
    length, limit = len(os.fsencode(path.name)), name_limit(folder)
    if length > limit:
        raise InputError(f"{path}: file name too long ({length} bytes; at most {limit} here)")
    if is_same_file(source, path):
        raise InputError(f"{path}: is the input {source}; choose another output")
    if path.is_dir():
        raise InputError(f"{path}: is a folder")


def is_same_file(source: Path, target: Path) -> bool:
    """Whether `target` is `source`, by device and inode: through hard and symbolic links too."""
    try:
        return os.path.samefile(source, target)
    except OSError:
        return False


def check_folder_writable(folder: Path) -> None:
    """Creates and removes a temporary file in `folder`, as writing an output will."""
    try:
        descriptor, temporary = _create_beside(folder / "probe")
    except OSError as error:
        raise InputError(f"{folder}: cannot write in this folder ({error.strerror or error})") from None
    os.close(descriptor)
    os.unlink(temporary)


def check_holds(path: Path, layout: Layout, labels: bool) -> None:
    """Refuses an output whose format cannot store an image of `layout`, or its labels (whose
    pixel type is known only once they are counted: see label_type)."""
    name, types = output_format(path)
    if name != "TIFF" and layout.axes != "YX":
        what = "3-D stacks" if len(layout.axes) == 3 and not layout.split else f"{layout.axes} images"
        raise InputError(f"{path}: {name} files hold 2-D images; write {what} to .tif")
    if not labels and layout.dtype.name not in types:
        raise InputError(
            f"{path}: {name} files hold {' or '.join(types)} pixels, not {layout.dtype}; write to .tif"
        )


def label_type(path: Path, largest: int) -> np.dtype:
    """The pixel type of a label image whose largest label is `largest`; refuses, before
    anything is written, a format that cannot hold that many labels."""
    dtype = next((t for t in LABEL_TYPES if largest <= np.iinfo(t).max), LABEL_TYPES[-1])
    name, types = output_format(path)
    if dtype.name not in types:
        most = np.iinfo(LABEL_TYPES[0]).max
        raise WorkError(f"{path}: {largest} regions, more labels than a {name} file holds ({most}); write to .tif")
    return dtype


def write_image(
    path: Path, image: np.ndarray, layout: Layout, tiff_metadata: Optional[tiff.TiffMetadata], force: bool
) -> None:
    """Writes a result in the format of the path's suffix (a TIFF with the input's metadata)."""
    name = output_format(path)[0]
    if name == "TIFF":
        write_atomically(path, lambda file: tiff.write_tiff(file, image, layout, tiff_metadata), force)
    else:
        write_atomically(path, lambda file: pillow_formats.write_picture(file, image, name), force)


class _Undisclosed(io.FileIO):
    """A file whose writers cannot reach its descriptor.

    numpy's tofile and Pillow's encoder write to a descriptor they are given directly, and
    report a full disk as a short write without its reason; through write() the OSError
    carries it ("No space left on device").
    """

    def fileno(self) -> int:
        raise io.UnsupportedOperation("fileno")


def write_atomically(path: Path, save: Callable[[BinaryIO], None], force: bool) -> None:
    """Has `save` write a temporary file beside `path`, then moves it into place.

    A failure leaves no half-written file at `path`, and without `force` an existing file
    is never replaced, even one that appeared meanwhile.
    """
    descriptor, temporary = None, None
    try:
        descriptor, temporary = _create_beside(path)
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
        if force:
            os.replace(temporary, path)
        else:
            _link_unless_exists(temporary, path)
        _sync_folder(path.parent)
    except InputError:
        raise
    except Exception as error:
        detail = error.strerror if isinstance(error, OSError) and error.strerror else first_line(error)
        raise WorkError(f"{path}: cannot write ({detail})") from None
    finally:
        if descriptor is not None:
            os.close(descriptor)
        if temporary is not None and os.path.lexists(temporary):
            os.unlink(temporary)  # the name is ours, whatever another put there


def _temporary_name(path: Path) -> str:
    # Hidden, beside the output, and within the folder's limit on name length however long
    # the output's own name is.
    tail = f".{secrets.token_hex(4)}{TEMPORARY_MARK}"
    room = name_limit(path.parent) - 1 - len(tail)
    return "." + os.fsdecode(os.fsencode(path.name)[:room]) + tail


def _create_beside(path: Path) -> Tuple[int, Path]:
    # Made with the usual permissions (0666 less the umask), as a new output should have.
    flags = os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
    while True:
        candidate = path.with_name(_temporary_name(path))
        try:
            return os.open(candidate, flags, 0o666), candidate
        except FileExistsError:
            continue


def _keep_permissions(descriptor: int, path: Path) -> None:
    """Gives the new file the mode, owner and group of the file it replaces, as `cp` keeps them.

    Where the caller may not set the group, the group's permission bits are dropped: they
    would grant them to the caller's group instead.
    """
    try:
        old = os.stat(path)
    except FileNotFoundError:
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
        raise WorkError(str(already_exists(path))) from None
    except OSError as error:
        if error.errno not in (errno.EPERM, errno.EOPNOTSUPP, errno.EMLINK, errno.EXDEV):
            raise
        # A file system without hard links: not atomic, but no existing file is replaced.
        if os.path.lexists(path):
            raise WorkError(str(already_exists(path))) from None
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
