"""Helpers of the command-line tests: images, files made to be refused, running the command."""

import os
import struct
import sys
import time
import zlib
from pathlib import Path

import imageio.v3 as iio
import numpy as np
import tifffile

from zub_srm_cli.cli import main

ROOT = Path(__file__).resolve().parents[1]
CELLS = ROOT / "examples" / "cells.pgm"
HOOKS = Path(__file__).resolve().parent / "cli_hooks"


def blobs(shape, dtype, seed=0):
    """Two flat halves with a little noise: a few regions at Q = 32, whatever the type."""
    rng = np.random.default_rng(seed)
    top = np.iinfo(dtype).max
    image = np.where(np.arange(shape[-1]) < shape[-1] // 2, top // 5, top // 5 * 4)
    image = image + rng.integers(0, top // 50, shape, dtype=np.uint64)
    return image.astype(dtype)


def save(path, image, photometric="minisblack"):
    if path.suffix == ".tif":
        tifffile.imwrite(path, image, photometric=photometric)
    else:
        iio.imwrite(path, image)
    return path


def read(path):
    return tifffile.imread(path) if path.suffix == ".tif" else iio.imread(path)


def run(capsys, *args):
    """Runs the command in this process; returns its exit status, standard output and error."""
    status = main([str(arg) for arg in args])
    out, err = capsys.readouterr()
    return status, out, err


def files_in(folder):
    return sorted(path.name for path in folder.iterdir())


def command(*args):
    """The command line that runs zub-srm in a new interpreter."""
    return [sys.executable, "-m", "zub_srm_cli", *map(str, args)]


def hooked_environment(**variables):
    """The environment of a new interpreter that loads cli_hooks/sitecustomize.py."""
    environment = dict(os.environ, **variables)
    environment["PYTHONPATH"] = os.pathsep.join(filter(None, [str(HOOKS), os.environ.get("PYTHONPATH")]))
    return environment


def children_of(pid):
    """The processes whose parent is `pid`."""
    children = set()
    for entry in Path("/proc").iterdir():
        try:
            stat = (entry / "stat").read_text()
        except (OSError, ValueError):
            continue
        if int(stat.rpartition(")")[2].split()[1]) == pid:
            children.add(int(entry.name))
    return children


def has_ended(pid):
    """Whether the process is gone, or a zombie that waits to be reaped."""
    try:
        return (Path("/proc") / str(pid) / "stat").read_text().rpartition(")")[2].split()[0] == "Z"
    except OSError:
        return True


def still_running(pids, within=60.0):
    """The processes of `pids` that have not ended within `within` seconds: a process closes
    its pipes a moment before it exits, longer so under a sanitizer."""
    deadline = time.monotonic() + within
    running = [pid for pid in pids if not has_ended(pid)]
    while running and time.monotonic() < deadline:
        time.sleep(0.05)
        running = [pid for pid in running if not has_ended(pid)]
    return running


# Files whose header states a size that their data does not hold: the size is refused, or
# the pixels are found missing, without decoding anything like that size.


def png_header_only(path, width, height):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)  # 8-bit grey
    stream = zlib.compressobj()
    first_row = stream.compress(b"\0" * (width + 1)) + stream.flush(zlib.Z_SYNC_FLUSH)  # and no end
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", first_row) + chunk(b"IEND", b""))
    return path


def jpeg_header_only(path, width, height):
    iio.imwrite(path, np.zeros((8, 8), np.uint8), extension=".jpg")
    data = bytearray(path.read_bytes())
    frame = data.index(b"\xff\xc0")  # baseline frame header: length, precision, height, width
    data[frame + 5 : frame + 9] = struct.pack(">HH", height, width)
    path.write_bytes(bytes(data))
    return path


def pgm_header_only(path, width, height):
    path.write_bytes(b"P5\n%d %d\n255\n" % (width, height) + bytes(16))
    return path


def tiff_header_only(path, width, height, dtype=np.uint32):
    tifffile.imwrite(path, np.zeros((16, 16), dtype), compression="zlib", metadata=None)
    with tifffile.TiffFile(path, mode="r+b") as tif:
        tags = tif.pages[0].tags
        tags["ImageWidth"].overwrite(width)
        tags["ImageLength"].overwrite(height)
        tags["RowsPerStrip"].overwrite(height)
    return path


def npy_header_only(path, width, height):
    with open(path, "wb") as file:
        np.lib.format.write_array_header_1_0(file, {"descr": "<u4", "fortran_order": False, "shape": (height, width)})
    return path
