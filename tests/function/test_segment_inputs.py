"""zub_srm.segment()'s inputs and values beyond its own dtypes: bool, signed and float16 images
converted exactly, masks of numbers, order_sigma=0, return_q, Q's bound and the shared numbers,
check_arguments(), and float means that stay within the values where their sums overflow."""

import doctest
import fractions
import re
import warnings

import numpy as np
import pytest
from srm_reference import DEFAULT_OPTIONS, SegmentOptions, channel_means, reference_segment_call

import zub_srm


def textured(shape, seed=0):
    """Flat steps of a few levels with noise, as floats in [0, 1): a few regions at Q = 32."""
    rng = np.random.default_rng(seed)
    steps = (np.indices(shape).sum(axis=0) // 5 % 3) / 3
    return np.clip(steps + rng.normal(0, 0.03, shape), 0, 0.999)


def shifted(image):
    """A signed image shifted by 2**(bits - 1) onto the unsigned dtype of its width."""
    unsigned = np.dtype(f"u{image.dtype.itemsize}")
    return (image.astype(np.int64) - np.iinfo(image.dtype).min).astype(unsigned)


def signed_image(dtype, shape=(12, 14), seed=0):
    info = np.iinfo(dtype)
    return np.round(info.min + textured(shape, seed) * (float(info.max) - info.min)).astype(dtype)


CONVERSIONS = {
    "bool": (lambda: textured((12, 14)) > 0.5, lambda image: np.where(image, 255, 0).astype(np.uint8)),
    "int8": (lambda: signed_image(np.int8), shifted),
    "int16": (lambda: signed_image(np.int16), shifted),
    "int32": (lambda: signed_image(np.int32), shifted),
    "big-endian int16": (lambda: signed_image(np.int16).astype(">i2"), shifted),
    "int16 view of every other column": (lambda: signed_image(np.int16, (12, 28))[:, ::2], shifted),
    "float16": (lambda: textured((12, 14)).astype(np.float16), lambda image: image.astype(np.float64)),
    "big-endian float16": (lambda: textured((12, 14)).astype(">f2"), lambda image: image.astype(np.float64)),
}


@pytest.mark.parametrize("name", CONVERSIONS)
@pytest.mark.parametrize(
    "keywords",
    [{}, {"mask": textured((12, 14), 3) > 0.2}, {"min_size": 4}],
    ids=["plain", "mask", "min_size"],
)
def test_converted_dtypes_segment_as_their_exact_conversion_and_the_reference(name, keywords):
    make, convert = CONVERSIONS[name]
    image = make()
    converted = convert(image)
    labels, means = zub_srm.segment(image, 32, return_means=True, **keywords)
    expected_labels, expected_means = zub_srm.segment(converted, 32, return_means=True, **keywords)
    np.testing.assert_array_equal(labels, expected_labels)
    options = SegmentOptions(min_size=keywords.get("min_size", 1))
    reference_labels, _ = reference_segment_call(converted, 32, options, mask=keywords.get("mask"))
    np.testing.assert_array_equal(labels, reference_labels)
    if "min_size" not in keywords:  # Q="auto" measures the conversion too
        assert zub_srm.estimate_q(image, **keywords) == zub_srm.estimate_q(converted, **keywords)
    # Means in the image's own dtype: a signed image's exact means rounded down, float16's the
    # float64 means rounded once; a bool image's are its uint8 levels'.
    if image.dtype.kind == "i":
        assert means.dtype == image.dtype.newbyteorder("=")
        lowest = np.iinfo(image.dtype).min
        np.testing.assert_array_equal(means.astype(np.int64), expected_means.astype(np.int64) + lowest)
    elif image.dtype.kind == "f":
        assert means.dtype == np.dtype(np.float16)
        np.testing.assert_array_equal(means, channel_means(image[..., None], labels)[..., 0])
    else:
        assert means.dtype == np.uint8
        np.testing.assert_array_equal(means, expected_means)


@pytest.mark.parametrize("dtype", [np.int8, np.int16, np.int32])
def test_signed_colour_images_keep_every_level_apart(dtype):
    # The smallest two levels differ by one: img_as_float would give both -1.0.
    info = np.iinfo(dtype)
    image = np.full((6, 8, 2), info.max, dtype)
    image[:, :4, 0], image[:, 4:, 0] = info.min, info.min + 1
    labels, means = zub_srm.segment(image, 1e9, channel_axis=-1, levels=2, return_means=True)
    np.testing.assert_array_equal(labels, zub_srm.segment(shifted(image), 1e9, channel_axis=-1, levels=2))
    assert labels.max() == 2
    np.testing.assert_array_equal(means, image)


@pytest.mark.parametrize(
    "dtype, advice",
    [
        (np.int64, r"cast it to int32 first if its values fit, or convert it to floats with their range"),
        (np.uint64, r"cast it to uint32 first"),
        (np.longdouble, r"cast it to float64 first"),
        (np.complex128, r"convert it to unsigned integer grey levels first"),
    ],
)
def test_dtypes_without_an_exact_conversion_are_refused_naming_one(dtype, advice):
    message = rf"^image has dtype {np.dtype(dtype)}; segment\(\) takes .* bool, int8, int16, int32 and float16"
    with pytest.raises(TypeError, match=message + ".*" + advice):
        zub_srm.segment(np.zeros((4, 4), dtype))
    with pytest.raises(TypeError, match=message):
        zub_srm.estimate_q(np.zeros((4, 4), dtype))


@pytest.mark.parametrize(
    "mask",
    [
        (textured((12, 14), 1) > 0.3).astype(np.uint8),
        np.where(textured((12, 14), 1) > 0.3, -2.5, 0.0),
        np.where(textured((12, 14), 1) > 0.3, np.nan, 0.0),  # NaN is true, as NumPy takes it
        np.where(textured((12, 14), 1) > 0.3, 1j, 0).astype(np.complex64),
        np.asfortranarray((textured((12, 14), 1) > 0.3).astype(np.int16)),
        (textured((12, 14), 1) > 0.3).astype(int).tolist(),
    ],
    ids=["uint8", "negative floats", "NaN", "complex", "Fortran int16", "nested lists"],
)
def test_masks_of_numbers_are_inside_where_not_0(mask):
    image = textured((12, 14))
    flags = np.asarray(mask).astype(bool)
    labels, means = zub_srm.segment(image, 32, mask=mask, return_means=True)
    expected_labels, expected_means = reference_segment_call(image, 32, mask=flags)
    np.testing.assert_array_equal(labels, expected_labels)
    np.testing.assert_array_equal(means, expected_means)


@pytest.mark.parametrize(
    "mask, error, message",
    [
        (np.zeros((12, 14), "datetime64[s]"), TypeError, r"^mask must be an array of bool or numbers .*datetime64"),
        (np.zeros((12, 14), object), TypeError, r"^mask must be an array of bool or numbers .*dtype object"),
        (np.ones((12, 13), np.uint8), ValueError, r"^mask has shape \(12, 13\); it must have the image's shape"),
        (np.ones(14, np.uint8), ValueError, r"^mask has shape \(14,\)"),  # no broadcasting
    ],
)
def test_masks_that_are_not_flags_per_pixel_are_refused(mask, error, message):
    with pytest.raises(error, match=message):
        zub_srm.segment(textured((12, 14)), mask=mask)


@pytest.mark.parametrize("sigma", [0, 0.0, -0.0, np.float32(0), np.int64(0)])
@pytest.mark.parametrize(
    "image, keywords",
    [
        (signed_image(np.int16).astype(np.uint16), {}),
        (textured((12, 14)), {"mask": textured((12, 14), 2) > 0.3}),
        (np.stack([textured((12, 14)), textured((12, 14), 1)], axis=-1), {"channel_axis": -1}),
    ],
    ids=["uint16", "float masked", "colour"],
)
def test_order_sigma_0_is_no_smoothing(sigma, image, keywords):
    labels = zub_srm.segment(image, 32, order_sigma=sigma, **keywords)
    np.testing.assert_array_equal(labels, zub_srm.segment(image, 32, **keywords))
    expected, _ = reference_segment_call(image, 32, DEFAULT_OPTIONS, keywords.get("channel_axis"), keywords.get("mask"))
    np.testing.assert_array_equal(labels, expected)


def noisy_picture():
    rng = np.random.default_rng(7)
    picture = np.where(np.arange(64)[None, :] < 32, 60.0, 180.0) + rng.normal(0, 6, (48, 64))
    return np.clip(picture, 0, 255).astype(np.uint8)


@pytest.mark.parametrize(
    "image, keywords",
    [
        (noisy_picture(), {}),
        (noisy_picture(), {"mask": noisy_picture() > 40, "statistical_levels": 64}),
        (noisy_picture() / 255, {"data_range": (0, 1)}),
        (np.stack([noisy_picture(), np.flipud(noisy_picture())], axis=0), {"channel_axis": 0}),
    ],
    ids=["grey", "masked", "float", "colour"],
)
@pytest.mark.parametrize("return_means", [False, True])
def test_return_q_appends_the_q_segmented_with(image, keywords, return_means):
    for Q in ("auto", 20, 7.5):
        results = zub_srm.segment(image, Q, return_means=return_means, return_q=True, **keywords)
        plain = zub_srm.segment(image, Q, return_means=return_means, **keywords)
        assert isinstance(results, tuple) and len(results) == 2 + return_means
        q = results[-1]
        assert type(q) is float
        assert q == (zub_srm.estimate_q(image, **keywords) if Q == "auto" else float(Q))
        for got, expected in zip(results[:-1], plain if return_means else (plain,)):
            np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("flag", ["return_q", "return_means"])
@pytest.mark.parametrize("value", [1, "yes", None])
def test_result_flags_are_true_or_false(flag, value):
    with pytest.raises(TypeError, match=rf"^{flag} must be True or False, not {re.escape(repr(value))}$"):
        zub_srm.segment(noisy_picture(), **{flag: value})


def test_the_bound_of_q_is_one_number_printed_and_compared_alike():
    largest = zub_srm.MAX_Q
    assert largest == np.finfo(np.float64).max / 2 and np.isfinite(largest + largest)
    for function in (zub_srm.segment, zub_srm.estimate_q):
        assert f"at most ``MAX_Q`` ({largest!r})" in " ".join(function.__doc__.split())
    image = noisy_picture()
    np.testing.assert_array_equal(zub_srm.segment(image, largest), zub_srm.segment(image, float(repr(largest))))


BOUND = re.escape(repr(zub_srm.MAX_Q))


@pytest.mark.parametrize(
    "Q, message",
    [
        (np.nextafter(zub_srm.MAX_Q, np.inf), rf"at most {BOUND}, not 8\.98846567431158e\+307$"),
        (10**400, rf"of at most {BOUND}, not an integer too large for a float$"),
        (fractions.Fraction(10**400), r"of at most .*, not a number too large for a float$"),
        (-(10**400), r"^Q must be a finite positive number, not a negative number beyond the range of floats$"),
        (int(np.finfo(np.float64).max), r"of at most .*, not 1\.7976931348623157e\+308$"),  # as an int
    ],
)
def test_q_beyond_its_bound_is_too_large_whatever_its_type(Q, message):
    with pytest.raises(ValueError, match=message):
        zub_srm.segment(noisy_picture(), Q)


def test_the_shared_numbers_are_the_ones_the_function_uses():
    from zub_srm_cli import vocabulary

    image = noisy_picture()
    assert zub_srm.DEFAULT_Q == 32.0 and vocabulary.DEFAULT_Q is zub_srm.DEFAULT_Q
    np.testing.assert_array_equal(zub_srm.segment(image), zub_srm.segment(image, zub_srm.DEFAULT_Q))
    most = np.zeros((4, 5, zub_srm.MAX_CHANNELS), np.uint8)
    assert zub_srm.segment(most, channel_axis=-1).shape == (4, 5)
    too_many = np.zeros((4, 5, zub_srm.MAX_CHANNELS + 1), np.uint8)
    with pytest.raises(ValueError, match=rf"; segment\(\) takes 1 to {zub_srm.MAX_CHANNELS} channels$"):
        zub_srm.segment(too_many, channel_axis=-1)


CHECKED_CALLS = [
    ((12, 14), np.uint8, {}),
    ((12, 14), np.int16, {"levels": 4096, "Q": "auto", "return_q": True}),
    ((12, 14, 3), bool, {"channel_axis": -1, "mask": np.ones((12, 14), np.uint8)}),
    ((12, 14), np.float16, {"data_range": (-1, 1), "order_sigma": 0}),
    ((12, 14), np.uint8, {"Q": 0}),
    ((12, 14), np.uint8, {"Q": 10**400}),
    ((12, 14), np.int16, {"levels": 70000}),
    ((12, 14), np.float32, {"levels": 256}),
    ((12, 14), np.float64, {"data_range": (1, 0)}),
    ((12, 14, 3), np.uint8, {}),
    ((12, 14, 6), np.uint8, {"channel_axis": -1}),
    ((12, 14), np.uint8, {"mask": np.ones((14, 12), bool)}),
    ((12, 14), np.uint8, {"order_sigma": -1}),
    ((12, 14), np.uint8, {"threads": -1}),
    ((12, 14), np.uint8, {"return_means": 1}),
    ((12, 14), np.int64, {}),
]


@pytest.mark.parametrize("shape, dtype, keywords", CHECKED_CALLS)
def test_check_arguments_refuses_what_segment_refuses(shape, dtype, keywords):
    keywords = dict(keywords)
    Q = keywords.pop("Q", 32.0)
    try:
        with warnings.catch_warnings():
            # Warnings about the zeros' content (a clean image under auto), not about the arguments.
            warnings.simplefilter("ignore", UserWarning)
            zub_srm.segment(np.zeros(shape, dtype), Q, **keywords)
    except Exception as error:  # noqa: BLE001 - any refusal, to be matched
        with pytest.raises(type(error), match=f"^{re.escape(str(error))}$"):
            zub_srm.check_arguments(shape, dtype, Q, **keywords)
    else:
        assert zub_srm.check_arguments(shape, dtype, Q, **keywords) is None


def test_check_arguments_makes_no_image():
    # 1.2 G pixels, 1.2 GB as bool: checked without an image of that size.
    assert zub_srm.check_arguments((30000, 40000), bool, "auto", return_q=True) is None
    with pytest.raises(RuntimeError, match="^Error: Image too large$"):
        zub_srm.check_arguments((10**6, 10**6), np.uint8)
    with pytest.raises(TypeError, match="^shape must be a sequence of integers, not int$"):
        zub_srm.check_arguments(5, np.uint8)


@pytest.mark.parametrize(
    "values, data_range, regions",
    [
        (np.full((2, 2), 1e308), (0, 1.5e308), 1),
        (np.full((3, 5), np.finfo(np.float64).max), (0, np.finfo(np.float64).max), 1),
        (np.full((3, 5), -np.finfo(np.float64).max), (-np.finfo(np.float64).max, 0), 1),
        (np.array([[1.7e308, 1.6e308, 0.0, 1e-300], [1.65e308, 1.75e308, 2e-300, 5e-324]]), (0, 1.79e308), 2),
        (np.dstack([np.full((2, 3), 1.5e308), np.full((2, 3), 0.25)]), (0, 1.5e308), 1),
    ],
    ids=["1e308", "largest", "most negative", "two regions, one overflowing", "colour"],
)
def test_float_means_stay_within_the_values_where_their_sums_overflow(values, data_range, regions):
    keywords = {"channel_axis": -1} if values.ndim == 3 else {}
    labels, means = zub_srm.segment(values, 32, data_range=data_range, return_means=True, **keywords)
    assert labels.max() == regions and np.isfinite(means).all()
    channels = values.reshape(-1, 1) if values.ndim == 2 else values.reshape(-1, values.shape[-1])
    flat_means = means.reshape(channels.shape)
    for label in np.unique(labels):
        inside = labels.ravel() == label
        for c in range(channels.shape[1]):
            region = channels[inside, c]
            exact = sum(fractions.Fraction(v) for v in region.tolist()) / len(region)
            mean = flat_means[inside, c]
            assert (mean == mean[0]).all() and region.min() <= mean[0] <= region.max()
            with np.errstate(over="ignore"):
                total = region.sum()
            if np.isfinite(total):  # no overflow: the plain quotient, as ever
                assert mean[0] == total / len(region)
            else:
                assert abs(fractions.Fraction(mean[0]) - exact) <= abs(exact) * fractions.Fraction(1, 2**50)


def test_chunked_segmentation_converts_them_as_segment_does():
    dask_array = pytest.importorskip("dask.array")
    import zub_srm_dask

    rng = np.random.default_rng(3)
    for image in (
        rng.integers(-30000, 30000, (6, 6)).astype(np.int16),
        rng.random((6, 6)) > 0.5,
        rng.random((6, 6)).astype(np.float16),
    ):
        labels = zub_srm_dask.segment(dask_array.from_array(image), min_size=2).compute(scheduler="sync")
        np.testing.assert_array_equal(labels, zub_srm.segment(image, min_size=2))


def test_mypy_types_each_result_of_segment(tmp_path):
    from test_stubs import run_tool

    calls = [
        "zub_srm.segment(np.zeros((2, 3), np.int16), return_q=True)",
        "zub_srm.segment(np.zeros((2, 3), np.int16), return_means=True, return_q=True)",
        "zub_srm.segment(np.zeros((2, 3), np.bool_), return_means=True)",
        "zub_srm.segment(np.zeros((2, 3), np.float16), mask=np.ones((2, 3), np.uint8))",
        "zub_srm.check_arguments((2, 3), 'uint8', 'auto', return_q=True)",
    ]
    lines = ["import numpy as np", "import zub_srm", *(f"reveal_type({call})" for call in calls)]
    (tmp_path / "use.py").write_text("\n".join(lines) + "\n")
    checked = run_tool("mypy", "--cache-dir", str(tmp_path / "cache"), "use.py", cwd=tmp_path)
    revealed = re.findall(r'use\.py:\d+: note: Revealed type is "(.+)"', checked.stdout)
    assert len(revealed) == len(calls) and " error:" not in checked.stdout, checked.stdout
    assert re.fullmatch(r"tuple\[numpy\.ndarray\[.*_32Bit.*\]\], float\]", revealed[0]), revealed[0]
    assert re.search(r"signedinteger\[.*_16Bit\].*\], float\]$", revealed[1]), revealed[1]
    assert re.search(r"unsignedinteger\[.*_8Bit\]\]\]\]$", revealed[2]), revealed[2]
    assert revealed[3].startswith("numpy.ndarray[") and revealed[4] == "None"


@pytest.mark.parametrize(
    "dtype, magnitude, bits",
    [(np.int16, 1000, 12), (np.int16, 511, 10), (np.int16, 2048, None), (np.int32, 40000, 20), (np.int8, 3, None)],
)
def test_signed_images_are_warned_of_when_their_values_stay_near_0(dtype, magnitude, bits):
    image = np.round((textured((12, 14)) * 2 - 1) * magnitude).astype(dtype)
    image[0, 0] = -magnitude
    expected = zub_srm.segment(shifted(image), levels=None)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        labels = zub_srm.segment(image)
    np.testing.assert_array_equal(labels, expected)
    told = [str(warning.message) for warning in caught]
    if bits is None:
        assert told == []
    else:
        assert told == [
            f"image holds {np.dtype(dtype)} values of magnitude at most {magnitude}, less than 1/32 of the dtype's "
            f"range: likely {bits}-bit signed data, which merges into too few regions; pass levels={2**bits} (or "
            "levels=None to keep the dtype's range without this warning)"
        ]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        zub_srm.segment(image, levels=None)
        zub_srm.segment(image, mask=np.zeros(image.shape, bool))


def test_signed_images_far_from_0_are_not_warned_of():
    # Shifted, these values lie below 1/16 of uint16's range, as 12-bit data would.
    image = (np.round(textured((12, 14)) * 4000) - 32768).astype(np.int16)
    with pytest.warns(UserWarning, match="likely 12-bit data"):
        zub_srm.segment(shifted(image))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        np.testing.assert_array_equal(zub_srm.segment(image), zub_srm.segment(shifted(image), levels=None))


@pytest.mark.parametrize("function", [zub_srm.check_arguments, zub_srm.estimate_q])
def test_docstring_examples_run(function):
    runner = doctest.DocTestRunner()
    for test in doctest.DocTestFinder().find(function, function.__name__, globs={}):
        runner.run(test)
    assert runner.failures == 0 and runner.tries > 0
