"""The module's surface: its classes, their signatures and argument handling."""

from importlib import metadata

import numpy as np
import pytest
from segmenters import CLASSES, KINDS, kind_id, segment

import zub_srm

CLASS_NAMES = ["SRM3D_u8", "SRM3D_u16", "SRM3D_u32", "SRM2D_u8", "SRM2D_u16", "SRM2D_u32"]


def test_module_docstring_and_contents():
    assert zub_srm.__doc__ == "Statistical Region Merging (SRM) Segmentation module"
    public = sorted(name for name in vars(zub_srm) if not name.startswith("__"))
    # The underscored kernels of chunked segmentation, which zub_srm_dask calls.
    chunk_kernels = ["_face_edges", "_order_reach", "_segment_block", "_segment_options", "_stitch_faces"]
    # Q="auto" over the chunks, and the conversions of the pixel types segment() converts.
    chunk_kernels += ["_scale_from_statistics", "_slope_tile_sides", "_variation_statistics"]
    chunk_kernels += ["_segmented_dtype", "_segmented_pixels"]
    chunk_kernels += ["_stitch_node"]  # a node of the stitch's tree
    functions = ["cached_memory", "check_arguments", "estimate_q", "likely_bit_depth", "release_memory", "segment"]
    numbers = ["AUTO_Q", "DEFAULT_Q", "MAX_CHANNELS", "MAX_ORDER_SIGMA", "MAX_PIXELS", "MAX_Q"]
    assert public == sorted(CLASS_NAMES + numbers + functions + chunk_kernels)
    assert zub_srm.MAX_PIXELS == (2**32 - 1) // 3  # three pair codes per pixel fit 32 bits
    for name in CLASS_NAMES:
        cls = getattr(zub_srm, name)
        assert cls.__name__ == name
        assert cls.__module__ == "zub_srm"
        assert cls.__bases__ != () and all(base.__module__ != "zub_srm" for base in cls.__bases__)


def test_version_is_the_distributions():
    assert zub_srm.__version__ == metadata.version("zub_srm")


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_signature_docstrings(name):
    cls = getattr(zub_srm, name)
    element = {"u8": "numpy.uint8", "u16": "numpy.uint16", "u32": "numpy.uint32"}[name.split("_")[1]]
    qualified = f"zub_srm.{name}"
    assert cls.__init__.__doc__.strip() == (
        f"__init__(self: {qualified}, image: numpy.ndarray[{element}], Q: float) -> None"
    )
    assert cls.segment.__doc__.strip() == f"segment(self: {qualified}) -> None"
    assert cls.get_result.__doc__.strip() == f"get_result(self: {qualified}) -> numpy.ndarray[{element}]"


def test_constructor_docstring_of_srm2d_u8():
    assert zub_srm.SRM2D_u8.__init__.__doc__.strip() == (
        "__init__(self: zub_srm.SRM2D_u8, image: numpy.ndarray[numpy.uint8], Q: float) -> None"
    )


IMAGE = np.array([[0, 0, 30], [0, 5, 90]], dtype=np.uint8)


@pytest.mark.parametrize(
    "make",
    [
        lambda: zub_srm.SRM2D_u8(IMAGE, 32),
        lambda: zub_srm.SRM2D_u8(IMAGE, 32.0),
        lambda: zub_srm.SRM2D_u8(image=IMAGE, Q=32.0),
        lambda: zub_srm.SRM2D_u8(IMAGE, Q=np.float32(32)),
        lambda: zub_srm.SRM2D_u8(Q=32, image=IMAGE.tolist()),
    ],
    ids=["int-Q", "positional", "keywords", "numpy-scalar-Q", "list-image"],
)
def test_equivalent_ways_to_construct(make):
    segmenter = make()
    segmenter.segment()
    np.testing.assert_array_equal(segmenter.get_result(), segment(IMAGE, 32.0))


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((IMAGE,), {}),
        ((), {"Q": 32}),
        ((IMAGE, 32, 1), {}),
        ((IMAGE, 32), {"extra": 1}),
        ((IMAGE,), {"q": 32}),
        ((IMAGE, "32"), {}),
        ((IMAGE, None), {}),
        ((IMAGE, 1j), {}),
        ((None, 32), {}),
        (([[1, 2], [3]], 32), {}),
        ((["a", "b"], 32), {}),
    ],
    ids=[
        "image-only",
        "Q-only",
        "third-argument",
        "unknown-keyword",
        "lowercase-q",
        "text-Q",
        "None-Q",
        "complex-Q",
        "None-image",
        "ragged-list",
        "text-image",
    ],
)
def test_bad_arguments_raise_type_error(args, kwargs):
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        zub_srm.SRM2D_u8(*args, **kwargs)


def test_methods_check_self():
    other = zub_srm.SRM2D_u16(IMAGE, 32)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        zub_srm.SRM2D_u8.segment(other)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        zub_srm.SRM2D_u8.get_result(other)


def test_instances_take_no_new_attributes():
    segmenter = zub_srm.SRM2D_u8(IMAGE, 32)
    with pytest.raises(AttributeError):
        segmenter.anything = 1


@pytest.mark.parametrize(
    "kind, source",
    [
        ((2, np.uint8), np.array([[4660, 4661]], dtype=np.uint16)),  # keeps the low byte
        ((2, np.uint16), [[1, 2, 3], [40, 50, 60]]),
        ((2, np.uint8), np.array([[1.9, 200.2]])),
        ((3, np.uint16), np.arange(24, dtype=np.int64).reshape(2, 3, 4) * 1000),
        ((2, np.uint32), np.ma.masked_array([[1, 2], [3, 4]], mask=[[1, 0], [0, 1]])),
    ],
    ids=["u16-into-u8", "nested-list", "float", "int64-into-u16", "masked-array"],
)
def test_other_inputs_are_cast_like_numpy(kind, source):
    ndim, dtype = kind
    segmenter = CLASSES[kind](source, 32)
    segmenter.segment()
    expected = segment(np.asarray(np.asarray(source), dtype=dtype))
    result = segmenter.get_result()
    assert result.dtype == dtype and result.ndim == ndim
    np.testing.assert_array_equal(result, expected)


@pytest.mark.parametrize("kind", KINDS, ids=kind_id)
def test_views_segment_as_their_contiguous_copy(kind):
    ndim, dtype = kind
    rng = np.random.default_rng(7)
    base = rng.integers(0, 60, size=(6,) * ndim + (2,)).astype(dtype)
    views = {
        "transposed": base[..., 0].T,
        "strided": base[..., 0][::2, ::-1],
        "read-only": np.ascontiguousarray(base[..., 1]),
    }
    views["read-only"].flags.writeable = False
    for name, view in views.items():
        np.testing.assert_array_equal(segment(view), segment(np.ascontiguousarray(view)), err_msg=name)
