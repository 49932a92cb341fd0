"""NumPy's .npy files in and out of zub-srm: 2-D images and 3-D stacks as they are, labels as
the other formats hold them, and the files refused without loading anything they hold."""

import os

import numpy as np
import pytest
import tifffile
from cli_support import blobs, files_in, run, save
from segmenters import segment

import zub_srm


class Unpickled:
    """An object whose unpickling makes the folder `marker`: a file that runs code when loaded."""

    def __init__(self, marker):
        self.marker = marker

    def __reduce__(self):
        return os.mkdir, (self.marker,)


@pytest.mark.parametrize(
    "image",
    [
        blobs((24, 40), np.uint8),
        blobs((24, 40), np.uint16),
        blobs((24, 40), np.uint32),
        blobs((5, 12, 20), np.uint8),
        np.asfortranarray(blobs((5, 12, 20), np.uint16)),
        blobs((12, 20), np.uint16).astype(">u2"),  # big-endian, as other machines write
    ],
    ids=["u8", "u16", "u32", "u8 stack", "u16 stack in Fortran order", "big-endian u16"],
)
def test_an_npy_array_is_segmented_into_an_npy_array_of_its_shape_and_type(tmp_path, capsys, image):
    source = tmp_path / "in.npy"
    np.save(source, image)
    status, out, err = run(capsys, "segment", source, "-o", tmp_path / "out.npy")
    assert (status, err) == (0, "") and f"wrote {tmp_path / 'out.npy'}" in out
    written = np.load(tmp_path / "out.npy", allow_pickle=False)
    native = image.astype(image.dtype.newbyteorder("="))
    assert written.dtype == native.dtype and written.shape == image.shape
    np.testing.assert_array_equal(written, segment(native, 32.0))


@pytest.mark.parametrize("source_name", ["in.npy", "in.tif"])
@pytest.mark.parametrize("Q", [32, 1e6])  # 1e6: more than 65535 regions, past the narrow label type
def test_labels_go_to_npy_in_the_label_type_the_other_formats_use(tmp_path, capsys, source_name, Q):
    image = np.random.default_rng(5).integers(0, 256, (260, 260), dtype=np.uint8)
    source = tmp_path / source_name
    np.save(source, image) if source.suffix == ".npy" else save(source, image)
    for output in ("labels.npy", "labels.tif"):
        status, _, err = run(capsys, "segment", source, "-o", tmp_path / output, "--labels", "-Q", Q)
        assert (status, err) == (0, "")
    written, as_tiff = np.load(tmp_path / "labels.npy"), tifffile.imread(tmp_path / "labels.tif")
    assert written.dtype == as_tiff.dtype == (np.uint16 if Q == 32 else np.uint32)
    np.testing.assert_array_equal(written, zub_srm.segment(image, Q))
    np.testing.assert_array_equal(written, as_tiff)


def test_batch_and_preview_take_npy_inputs(tmp_path, capsys):
    source = tmp_path / "stack.npy"
    np.save(source, blobs((3, 12, 20), np.uint16))
    assert run(capsys, "batch", source, "--out-dir", tmp_path / "out")[0] == 0
    np.testing.assert_array_equal(np.load(tmp_path / "out" / "stack.npy"), segment(np.load(source), 32.0))
    assert run(capsys, "preview", source, "-o", tmp_path / "preview.png")[0] == 0


def npy_of(path, kind):
    """An .npy file that the command refuses, by kind."""
    if kind == "objects":
        np.save(path, np.array([[Unpickled(str(path.parent / "unpickled"))] * 2] * 2, dtype=object))
    elif kind == "records":
        np.save(path, np.zeros((4, 5), [("grey", np.uint8), ("alpha", np.uint8)]))
    elif kind == "sub-arrays":
        with open(path, "wb") as file:
            np.lib.format.write_array_header_1_0(
                file, {"descr": [("", "<u2", (3,))], "fortran_order": False, "shape": (4, 5)}
            )
            file.write(bytes(4 * 5 * 6))
    elif kind == "1-D":
        np.save(path, np.zeros(7, np.uint8))
    elif kind == "4-D":
        np.save(path, np.zeros((2, 2, 3, 4), np.uint8))
    elif kind == "float32":
        np.save(path, np.zeros((4, 5), np.float32))
    elif kind == "complex":
        np.save(path, np.zeros((4, 5), np.complex64))
    elif kind == "truncated":
        np.save(path, blobs((40, 50), np.uint16))
        path.write_bytes(path.read_bytes()[:-100])
    elif kind == "version 3":
        with open(path, "wb") as file:
            np.lib.format.write_array(file, np.zeros((4, 5), [("grün", np.uint8)]), version=(3, 0))
    elif kind == "no header":
        path.write_bytes(np.lib.format.magic(1, 0) + b"\x05\x00{'de")
    return path


@pytest.mark.parametrize(
    "kind, extra, message",
    [
        ("objects", [], "in.npy: NPY file of Python objects, which zub-srm never loads (it reads arrays of numbers)"),
        ("objects", ["--cast", "uint8"], "in.npy: NPY file of Python objects, which zub-srm never loads"),
        ("records", [], "in.npy: NPY file of records ([('grey', 'u1'), ('alpha', 'u1')]); zub-srm segments arrays"),
        ("sub-arrays", [], "in.npy: NPY file of records"),
        ("1-D", [], "in.npy: 1-D NPY array of shape (7,); zub-srm segments 2-D images (Y, X) and 3-D stacks"),
        ("4-D", [], "in.npy: 4-D NPY array of shape (2, 2, 3, 4); zub-srm segments 2-D images (Y, X) and 3-D"),
        ("float32", ["--bits", "8"], "in.npy: --bits applies to integer images; give a float image's range by"),
        ("complex", ["--cast", "uint8"], "in.npy: complex64 pixels cannot be rescaled"),
        ("truncated", [], "in.npy: cannot read this NPY file (it holds 3900 of the 4000 bytes its header says)"),
        ("version 3", [], "in.npy: NPY format 3.0, of records, which zub-srm cannot segment"),
        ("no header", [], "in.npy: cannot read this NPY file"),
    ],
)
def test_npy_files_that_cannot_be_segmented_are_refused_in_one_line(tmp_path, capsys, kind, extra, message):
    source = npy_of(tmp_path / "in.npy", kind)
    before = files_in(tmp_path)
    status, out, err = run(capsys, "segment", source, "-o", tmp_path / "out.npy", *extra)
    assert (status, out) == (2, "") and err.count("\n") == 1
    assert message in err, err
    assert files_in(tmp_path) == before  # nothing written, and nothing unpickled


def test_npy_outputs_hold_2_d_images_and_3_d_stacks_only(tmp_path, capsys):
    source = tmp_path / "channels.tif"
    tifffile.imwrite(source, blobs((2, 8, 10), np.uint8), imagej=True, metadata={"axes": "CYX"})
    status, out, err = run(capsys, "segment", source, "-o", tmp_path / "out.npy")
    assert (status, out) == (2, "")
    told = "NPY files hold 2-D images and 3-D stacks; write CYX images to .tif"
    assert err == f"zub-srm: error: {tmp_path / 'out.npy'}: {told}\n"
