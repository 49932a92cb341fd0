"""Arbitrary Python objects thrown at the six constructors.

Every call must end in one of two ways: the segmenter is built, segments and
returns a result of the image's shape and the class's dtype, equal to what the
class gives for the same pixels handed over as a C-contiguous array of its
dtype; or the call raises one of the module's exceptions: TypeError when the
image or Q cannot be converted, IndexError when the image lacks an axis the
class needs, RuntimeError when it has too many. A model of the binding's
conversion (NumPy's `asarray` with the class's dtype, Python's `float`)
predicts which.

NumPy warns while casting complex values (ComplexWarning) and NaN, infinite
or out-of-range floats (RuntimeWarning "invalid value encountered in cast").
The conversion inside the constructor obeys the caller's warning filters: with
warnings as errors, the suite's setting, the warning aborts the conversion and
the constructor raises TypeError like for any other unconvertible image; with
the warning ignored, the values are cast as NumPy casts them. The fuzz draws
both settings; test_cast_warnings_follow_the_callers_filters pins them.
"""

import decimal
import fractions
import math
import re
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest
from hypothesis import event, given
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp
from segmenters import CLASSES, KINDS, kind_id

import zub_srm

ALLOWED_ERRORS = (TypeError, IndexError, RuntimeError, MemoryError, ValueError)
ComplexWarning = np.exceptions.ComplexWarning if hasattr(np, "exceptions") else np.ComplexWarning


# ---- images ----

NUMERIC_DTYPES = [
    np.bool_,
    np.int8,
    np.int16,
    np.int32,
    np.int64,
    np.uint8,
    np.uint16,
    np.uint32,
    np.uint64,
    np.float16,
    np.float32,
    np.float64,
    np.longdouble,
    np.complex64,
    np.complex128,
    np.clongdouble,
    ">u2",
    ">i4",
    ">f8",  # non-native byte order
]
OTHER_DTYPES = ["M8[s]", "m8[ms]", "U3", "S3", [("a", "u1"), ("b", "<f4")], [("a", "<u2")]]

shapes = hnp.array_shapes(min_dims=0, max_dims=5, min_side=0, max_side=4)

object_elements = st.one_of(
    st.integers(-300, 2**33),
    st.floats(),
    st.complex_numbers(max_magnitude=1e3),
    st.none(),
    st.text(max_size=3),
    st.lists(st.integers(0, 9), max_size=2),
)


@st.composite
def base_arrays(draw, ndim):
    dtype = draw(st.sampled_from(NUMERIC_DTYPES + OTHER_DTYPES + ["object", "void"]))
    # Half the arrays have the class's dimension count, so that many succeed.
    shape = draw(st.one_of(shapes, hnp.array_shapes(min_dims=ndim, max_dims=ndim, min_side=0, max_side=5)))
    if dtype == "object":
        return draw(hnp.arrays(object, shape, elements=object_elements))
    if dtype == "void":
        return draw(hnp.arrays(np.uint16, shape)).view("V2")
    return draw(hnp.arrays(np.dtype(dtype), shape))


def _masked(array, draw):
    if array.dtype.kind not in "biufc":
        return array
    mask = draw(hnp.arrays(np.bool_, array.shape))
    return np.ma.masked_array(array, mask=mask)


def _read_only(array):
    array = array.copy()
    array.flags.writeable = False
    return array


def _memoryview(array):
    try:
        return memoryview(array)
    except (TypeError, ValueError):  # dtypes without a buffer format
        return array


LAYOUTS = {
    "plain": lambda a, draw: a,
    "transposed": lambda a, draw: a.T,
    "reversed": lambda a, draw: a[::-1] if a.ndim else a,
    "strided": lambda a, draw: a[(slice(None, None, 2),) * a.ndim],
    "fortran": lambda a, draw: np.asfortranarray(a),
    "broadcast": lambda a, draw: np.broadcast_to(a, (2,) + a.shape),
    "read-only": lambda a, draw: _read_only(a),
    "masked": _masked,
    "record": lambda a, draw: a.view(np.recarray),
    "memoryview": lambda a, draw: _memoryview(a),
    "nested list": lambda a, draw: a.tolist(),
    "nested tuple": lambda a, draw: tuple(a.tolist()) if a.ndim else a.tolist(),
}


@st.composite
def array_images(draw, ndim):
    layout = draw(st.sampled_from(sorted(LAYOUTS)))
    array = draw(base_arrays(ndim))
    event(f"array dtype: {array.dtype.str if array.dtype.names is None else 'structured'}")
    event(f"array dimensions: {array.ndim}")
    event(f"array layout: {layout}")
    if array.size == 0:
        event("array with a zero extent")
    return LAYOUTS[layout](array, draw)


class RaisingArray:
    """Claims the array interface, then fails in it."""

    def __array__(self, dtype=None, copy=None):
        raise ValueError("no array here")


class RaisingLength:
    def __len__(self):
        raise RuntimeError("no length")

    def __getitem__(self, index):
        return 1


class LyingSequence:
    """Says it has three items and has one."""

    def __len__(self):
        return 3

    def __getitem__(self, index):
        if index >= 1:
            raise IndexError(index)
        return [1, 2]


class NotAnArray:
    def __array__(self, dtype=None, copy=None):
        return [[1, 2], [3, 4]]


scalars = st.one_of(
    st.integers(min_value=-(2**70), max_value=2**70),
    st.floats(),
    st.complex_numbers(),
    st.booleans(),
    st.sampled_from([np.uint8(7), np.float32("nan"), np.int64(-1), np.complex64(1j), np.datetime64(0, "s")]),
)

ragged_lists = st.recursive(
    st.one_of(st.integers(-5, 300), st.floats(allow_nan=False, allow_infinity=False, width=16)),
    lambda children: st.lists(children, max_size=4),
    max_leaves=24,
)

odd_objects = st.one_of(
    st.none(),
    st.text(max_size=4),
    st.binary(max_size=6),
    st.builds(bytearray, st.binary(max_size=6)),
    st.dictionaries(st.text(max_size=2), st.integers(), max_size=2),
    st.frozensets(st.integers(0, 9), max_size=3),
    st.sampled_from([object(), RaisingArray(), RaisingLength(), LyingSequence(), NotAnArray(), range(4), Ellipsis]),
)


def tagged(strategy, tag):
    def tag_it(value):
        event(f"image: {tag}")
        return value

    return strategy.map(tag_it)


def images(ndim):
    """Arrays half the time, else lists, scalars or other objects."""
    kinds = {
        "array": array_images(ndim),
        "nested or ragged list": ragged_lists,
        "scalar": scalars,
        "other object": odd_objects,
    }
    kind = st.sampled_from(["array", "array", "array", "nested or ragged list", "scalar", "other object"])
    return kind.flatmap(lambda k: tagged(kinds[k], k))


# ---- Q ----


class FloatRaising:
    def __init__(self, error):
        self.error = error

    def __float__(self):
        raise self.error

    def __repr__(self):
        return f"FloatRaising({self.error!r})"


class FloatSubclassRaising(float):
    """A float whose __float__ raises: its value is still a float's."""

    def __float__(self):
        raise ValueError("refused")


class IndexOnly:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


q_values = st.one_of(
    st.floats(),
    st.integers(min_value=-(2**80), max_value=2**80),
    st.sampled_from(
        [
            0.0,
            -0.0,
            math.nan,
            -math.nan,
            math.inf,
            -math.inf,
            5e-324,
            1.7976931348623157e308,
            2**64,
            2**64 + 1,
            -(2**64),
            10**400,
            -(10**400),
            True,
            False,
            np.float16(3),
            np.float32("inf"),
            np.uint64(2**64 - 1),
            np.int8(-128),
            np.longdouble("1e4000"),
            np.complex128(2 + 0j),
            np.array(32.0),
            np.array([32.0]),
            fractions.Fraction(1, 3),
            decimal.Decimal("NaN"),
            decimal.Decimal("sNaN"),
            decimal.Decimal("1e999"),
            FloatRaising(ValueError("no")),
            FloatRaising(TypeError("no")),
            FloatRaising(OverflowError("no")),
            FloatRaising(ZeroDivisionError("no")),
            FloatSubclassRaising(2.5),
            IndexOnly(7),
            IndexOnly(10**400),
            "32",
            b"32",
            None,
            1j,
            [32.0],
            object(),
        ]
    ),
)


# ---- the model ----


def predicted(ndim, dtype, image, Q):
    """What the constructor must do: (exception type, message) or the converted image."""
    try:
        # Cast straight into a C-ordered array, as the binding does: NumPy
        # casts out-of-range floats differently in its contiguous and strided
        # loops, so a cast keeping the source's layout may disagree.
        converted = np.asarray(image, dtype=dtype, order="C")
    except Exception:
        return TypeError, "incompatible constructor arguments"
    if not isinstance(Q, float):
        try:
            if isinstance(Q, (str, bytes, bytearray)):
                raise TypeError("text is no number")
            float(Q)
        except Exception:
            return TypeError, "incompatible constructor arguments"
    if converted.ndim < ndim:
        return IndexError, rf"^invalid axis: {ndim - 1} \(ndim = {converted.ndim}\)$"
    if converted.ndim > ndim:
        return RuntimeError, f"^Error: Expected {ndim}D array$"
    return converted


def segmented(segmenter):
    segmenter.segment()
    return segmenter.get_result()


@pytest.mark.parametrize("kind", KINDS, ids=kind_id)
@given(data=st.data(), Q=q_values, cast_warnings=st.sampled_from(["error", "ignored"]))
def test_constructors_answer_any_object(kind, data, Q, cast_warnings):
    ndim, dtype = kind
    cls = CLASSES[kind]
    image = data.draw(images(ndim), label="image")
    with warnings.catch_warnings():
        if cast_warnings == "ignored":
            warnings.filterwarnings("ignore", category=ComplexWarning)
            warnings.filterwarnings("ignore", "invalid value encountered in cast", RuntimeWarning)
        expected = predicted(ndim, dtype, image, Q)
        try:
            segmenter = cls(image, Q)
        except ALLOWED_ERRORS as error:
            event(f"outcome: {type(error).__name__}")
            assert isinstance(expected, tuple), f"raised {error!r}, expected success"
            assert type(error) is expected[0] and re.search(expected[1], str(error)), repr(error)
            return
        event("outcome: success")
        assert not isinstance(expected, tuple), f"succeeded, expected {expected[0].__name__}"
        result = segmented(segmenter)
        assert type(result) is np.ndarray and result.dtype == dtype and result.shape == expected.shape
        assert result.flags.c_contiguous and result.flags.owndata
        np.testing.assert_array_equal(result, segmented(cls(expected, Q)))


@pytest.mark.parametrize(
    "image, category, message",
    [
        (np.array([[1 + 2j, 40 - 1j]]), ComplexWarning, "discards the imaginary part"),
        (np.array([[np.nan, 40.0]]), RuntimeWarning, "invalid value encountered in cast"),
        (np.array([[1e30, 40.0]], np.float32), RuntimeWarning, "invalid value encountered in cast"),
    ],
    ids=["complex", "nan", "out-of-range"],
)
def test_cast_warnings_follow_the_callers_filters(image, category, message):
    # With warnings as errors (this suite's filter) the warning aborts the
    # conversion and the constructor reports the image as unconvertible.
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        zub_srm.SRM2D_u8(image, 32)
    # Otherwise the values are cast as NumPy casts them, with NumPy's warning.
    with pytest.warns(category, match=message):
        segmenter = zub_srm.SRM2D_u8(image, 32)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", category)
        cast = image.astype(np.uint8)
    np.testing.assert_array_equal(segmented(segmenter), segmented(zub_srm.SRM2D_u8(cast, 32)))


# ---- sizes that the small fuzzed images do not reach ----


@pytest.mark.parametrize("kind", KINDS, ids=kind_id)
def test_long_pair_lists(kind):
    # Every pair of a checkerboard of 10 and 11 differs by 1: one list of some
    # 130000 (3-D: 190000) pairs, read in many chunks and list segments. The
    # whole image merges into one region of mean 10.5.
    ndim, dtype = kind
    shape = (256, 256) if ndim == 2 else (40, 40, 40)
    image = (np.indices(shape).sum(axis=0) % 2 + 10).astype(dtype)
    segmenter = CLASSES[kind](image, 32)
    assert np.unique(segmented(segmenter)).tolist() == [10]


LARGEST_EXTENT = 2**31 - 1


@pytest.mark.parametrize(
    "kind, shape",
    [
        ((3, np.uint8), (0, LARGEST_EXTENT, LARGEST_EXTENT)),
        ((3, np.uint8), (LARGEST_EXTENT, LARGEST_EXTENT, 0)),
        ((3, np.uint32), (LARGEST_EXTENT, 2**29, 0)),
        ((2, np.uint16), (LARGEST_EXTENT, 0)),
        ((2, np.uint32), (0, LARGEST_EXTENT)),
    ],
)
def test_empty_images_with_the_largest_extents(kind, shape):
    # Products of two extents near 2**62 are formed on the way to n = 0.
    dtype = kind[1]
    segmenter = CLASSES[kind](np.zeros(shape, dtype), 32)
    segmenter.segment()
    result = segmenter.get_result()
    assert result.shape == shape and result.dtype == dtype


UNALIGNED_SCRIPT = textwrap.dedent(
    """
    import numpy as np, zub_srm
    for cls, dtype, shape in [
        (zub_srm.SRM2D_u16, np.uint16, (3, 5)), (zub_srm.SRM2D_u32, np.uint32, (3, 5)),
        (zub_srm.SRM3D_u16, np.uint16, (2, 3, 5)), (zub_srm.SRM3D_u32, np.uint32, (2, 3, 5)),
    ]:
        pixels = (np.arange(np.prod(shape)) * 7 % 50).astype(dtype)
        raw = bytearray(pixels.nbytes + 1)
        raw[1:] = pixels.tobytes()
        unaligned = np.frombuffer(raw, dtype, offset=1).reshape(shape)
        assert unaligned.flags.c_contiguous and not unaligned.flags.aligned
        got, want = cls(unaligned, 32), cls(pixels.reshape(shape), 32)
        raw[1:] = bytes(pixels.nbytes)  # the segmenter holds an aligned copy
        got.segment()
        want.segment()
        assert np.array_equal(got.get_result(), want.get_result()), cls.__name__
    for dtype, scale in [(np.uint16, {"levels": 64}), (np.uint32, {"levels": 64}),
                         (np.float32, {"data_range": (0, 64)}), (np.float64, {"data_range": (0, 64)})]:
        pixels = (np.arange(30) * 7 % 50).astype(dtype).reshape(5, 6)
        raw = bytearray(pixels.nbytes + 1)
        raw[1:] = pixels.tobytes()
        unaligned = np.frombuffer(raw, dtype, offset=1).reshape(pixels.shape)
        got = zub_srm.segment(unaligned, 32, return_means=True, **scale)
        want = zub_srm.segment(pixels, 32, return_means=True, **scale)
        assert all(np.array_equal(a, b) for a, b in zip(got, want)), dtype
    print("ok")
    """
)


def test_unaligned_images_of_the_pixel_type_and_floats():
    # In a child process: the undefined behaviour sanitizer ends the process.
    run = subprocess.run([sys.executable, "-c", UNALIGNED_SCRIPT], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0 and run.stdout == "ok\n", run.stderr
