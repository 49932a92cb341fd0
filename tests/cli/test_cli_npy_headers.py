""".npy headers crafted or damaged: refused in one short line that says what is wrong, echoes
nothing of the header, and comes before anything is planned from the sizes it claims."""

import struct

import numpy as np
import pytest
from cli_support import files_in, run

from zub_srm_cli import npy


def write_header(path, header, payload, version=(1, 0)):
    """An .npy file of this header text (padded as NumPy pads it) and these bytes after it."""
    text = header.encode("latin1")
    length_bytes = 2 if version[0] == 1 else 4
    text += b" " * (-(len(np.lib.format.MAGIC_PREFIX) + 2 + length_bytes + len(text) + 1) % 64) + b"\n"
    length = struct.pack("<H" if length_bytes == 2 else "<I", len(text))
    path.write_bytes(np.lib.format.magic(*version) + length + text + payload)
    return path


def header_of(shape, descr="|u1"):
    return f"{{'descr': '{descr}', 'fortran_order': False, 'shape': {shape}, }}"


@pytest.mark.parametrize(
    "header, payload, version, message",
    [
        (header_of("(4, 5)"), bytes(20), (9, 0), "NPY format 9.0, which zub-srm cannot read (it reads 1.0 and 2.0)"),
        (header_of(f"({'9' * 5000}, 5)"), bytes(20), (2, 0), "(its header is not a dictionary of a dtype"),
        (header_of(f"({'9' * 4000},)"), bytes(20), (2, 0), "1-D NPY array of shape (a 4000-digit number,); zub-srm"),
        (header_of(f"(-{'9' * 30}, 3)"), bytes(20), (1, 0), "its shape (-a 30-digit number, 3) has a negative size"),
        (header_of("(4, len('xxxxx'))"), bytes(20), (1, 0), "(its header is not a dictionary of a dtype"),
        (header_of("(4, 5)") + " " * 20000, bytes(20), (2, 0), "(its header is not a dictionary of a dtype"),
        # 4 GiB claimed, fewer than MAX_PIXELS pixels: a damaged file, not a lack of memory.
        (header_of("(32768, 32768)", "<u4"), bytes(20), (1, 0), "it holds 20 of the 4294967296 bytes its header"),
        (
            header_of(f"(3, {'9' * 4000})"),
            bytes(20),
            (2, 0),
            "2-D NPY array of shape (3, a 4000-digit number); zub-srm",
        ),
        (
            header_of(f"(0, {'9' * 30})"),
            b"",
            (1, 0),
            "shape (0, a 30-digit number); zub-srm segments at most 1431655765",
        ),
    ],
    ids=["version 9", "5000 digits", "4000 digits", "negative", "code", "long header", "4 GiB", "2-D", "no pixels"],
)
def test_crafted_headers_are_refused_in_one_short_line(tmp_path, capsys, header, payload, version, message):
    source = write_header(tmp_path / "in.npy", header, payload, version)
    before = files_in(tmp_path)
    status, out, err = run(capsys, "segment", source, "-o", tmp_path / "out.npy")
    assert (status, out) == (2, "") and err.count("\n") == 1
    assert message in err and len(err) < 300 and "object at 0x" not in err, err
    assert files_in(tmp_path) == before


@pytest.mark.parametrize(
    "count, text",
    [(0, "0"), (10**20 - 1, "99999999999999999999"), (10**20, "a 21-digit number"), (2**4000, "a 1205-digit number")],
)
def test_counts_print_whole_up_to_twenty_digits_then_by_their_digits(count, text):
    assert npy.count_text(count) == text
