"""What the equivalence tests draw: small images, scale parameters, and Q near a decision.

Shared by the tests of the segmenter classes and of ``zub_srm.segment``
against the model in srm_reference.
"""

import math

import numpy as np
from hypothesis import strategies as st
from srm_reference import BOUND_SCALE, DEFAULT_OPTIONS, ReferenceChannelSRM, ReferenceSRM, SegmentOptions

U32_SPECIALS = [0, 1, 2**31 - 1, 2**31, 2**31 + 1, 2**32 - 2, 2**32 - 1]
SPECIAL_Q = [0.0, -0.0, math.nan, -math.nan, math.inf, -math.inf, 5e-324, 1e-310, 1e308, 1.7976931348623157e308]


def ulps_away(x, k):
    """The double k representable steps above (k > 0) or below (k < 0) x."""
    direction = math.inf if k > 0 else -math.inf
    for _ in range(abs(k)):
        x = float(np.nextafter(x, direction))
    return x


@st.composite
def images(draw, dims, dtype, top=None, last_extents=None):
    """Up to 8 x 8 (2-D) or 4 x 4 x 4 (3-D) pixels, smooth, few-valued or noisy, at most ``top``.

    ``last_extents``, when given, lists the extents that the last axis may take.
    """
    top = int(np.iinfo(dtype).max) if top is None else top
    limit = 8 if dims == 2 else 4
    shape = tuple(draw(st.integers(0, limit)) for _ in range(dims - 1))
    shape += (draw(st.integers(0, limit) if last_extents is None else st.sampled_from(last_extents)),)
    n = math.prod(shape)
    anchor = st.integers(0, top)
    if dtype == np.uint32:
        anchor = st.one_of(anchor, st.sampled_from([v for v in U32_SPECIALS if v <= top]))
    style = draw(st.sampled_from(["smooth", "levels", "noisy"]))
    if style == "smooth":
        base = draw(anchor)
        slopes = [draw(st.integers(-4, 4)) for _ in range(dims)]
        noise = draw(st.lists(st.integers(0, 3), min_size=n, max_size=n))
        grid = np.indices(shape).reshape(dims, -1) if n else np.zeros((dims, 0), dtype=int)
        values = [
            min(top, max(0, base + sum(int(s) * int(c) for s, c in zip(slopes, grid[:, i])) + noise[i]))
            for i in range(n)
        ]
    elif style == "levels":
        levels = draw(st.lists(anchor, min_size=1, max_size=4))
        values = draw(st.lists(st.sampled_from(levels), min_size=n, max_size=n))
    else:
        values = draw(st.lists(anchor, min_size=n, max_size=n))
    return np.array(values, dtype=dtype).reshape(shape)


ordinary_q = st.one_of(
    st.floats(1.0, 256.0),
    st.floats(-12.0, 40.0).map(lambda e: 2.0**e),
    st.integers(1, 512).map(float),
)
any_q = st.one_of(
    ordinary_q,
    st.sampled_from(SPECIAL_Q),
    st.floats(max_value=-0.0),
)


class TracingSRM(ReferenceSRM):
    """Model that records the operands of every merge test it makes."""

    def segment(self):
        self.tests = []
        super().segment()

    def predicate(self, r1, r2):
        d = self.averages[r1] - self.averages[r2]
        self.tests.append((d * d, self.sizes[r1], self.sizes[r2]))
        return super().predicate(r1, r2)


def solve_q(srm, d2, s1, s2):
    """Q at which d2 equals the bound for regions of sizes s1 and s2, up to rounding."""
    S = srm.size_term(s1) + srm.size_term(s2)
    return float(srm.levels) ** 2 * S * BOUND_SCALE / (2.0 * d2)


def draw_borderline_q(data, image, base_q, options=DEFAULT_OPTIONS):
    """Q solved so that one merge test of the run at ``base_q`` lands on its bound, then nudged.

    Returns ``base_q`` itself when the run makes no test with unequal means.
    """
    srm = TracingSRM(image, base_q, options)
    srm.segment()
    candidates = [t for t in srm.tests if t[0] > 0.0]
    if not candidates:
        return base_q
    d2, s1, s2 = data.draw(st.sampled_from(candidates), label="test")
    return ulps_away(solve_q(srm, d2, s1, s2), data.draw(st.integers(-4, 4), label="ulps"))


LEVELS_CHOICES = st.sampled_from(["omitted", "type's", "type's - 1", "power of two", "small", "any"])
STATISTICAL_LEVELS_CHOICES = st.sampled_from(["omitted", "levels", "below sizes", "any"])
MIN_SIZE_CHOICES = st.sampled_from(["omitted", "small", "up to n + 1"])


@st.composite
def segment_options(draw, dtype, n):
    """Level counts and a minimum size for ``zub_srm.segment`` on an image of ``n`` pixels.

    Each option is left out now and then, given its default value explicitly
    now and then, and otherwise drawn where it changes decisions: small level
    counts, caps below the region sizes, minimum sizes up to just past n.
    """
    bits = 8 * np.dtype(dtype).itemsize
    type_levels = 2**bits
    how = draw(LEVELS_CHOICES)
    if how == "omitted":
        levels = None
    elif how == "type's":
        levels = type_levels
    elif how == "type's - 1":
        levels = type_levels - 1
    elif how == "power of two":
        levels = 2 ** draw(st.integers(1, bits))
    elif how == "small":
        levels = draw(st.integers(2, min(type_levels, 512)))
    else:
        levels = draw(st.integers(2, type_levels))
    effective_levels = type_levels if levels is None else levels

    how = draw(STATISTICAL_LEVELS_CHOICES)
    if how == "omitted":
        statistical_levels = None
    elif how == "levels":
        statistical_levels = effective_levels
    elif how == "below sizes":
        statistical_levels = draw(st.integers(2, min(effective_levels, n + 2)))
    else:
        statistical_levels = draw(st.integers(2, effective_levels))

    how = draw(MIN_SIZE_CHOICES)
    if how == "omitted":
        min_size = 1
    elif how == "small":
        min_size = draw(st.integers(1, 4))
    else:
        min_size = draw(st.integers(1, n + 1))
    return SegmentOptions(levels, statistical_levels, min_size)


# --- colour, masks and floats ----------------------------------------------------------------


@st.composite
def channel_images(draw, dims, dtype, channels):
    """images() of ``channels`` channels along a last axis: the first drawn as images() draws,
    each other one a copy with small offsets (neighbouring regions that differ in one channel
    only) or drawn on its own."""
    first = draw(images(dims, dtype))
    top = int(np.iinfo(dtype).max)
    planes = [first]
    for _ in range(channels - 1):
        if draw(st.booleans()):
            offsets = np.array(draw(st.lists(st.integers(-40, 40), min_size=first.size, max_size=first.size)))
            plane = np.clip(first.astype(np.int64) + offsets.reshape(first.shape), 0, top).astype(dtype)
        else:
            values = draw(st.lists(st.integers(0, top), min_size=first.size, max_size=first.size))
            plane = np.array(values, dtype=dtype).reshape(first.shape)
        planes.append(plane)
    return np.stack(planes, axis=-1)


@st.composite
def masks(draw, shape):
    """A boolean array of ``shape``: all in, all out, a block, or drawn pixel by pixel."""
    style = draw(st.sampled_from(["all", "none", "block", "pixels"]))
    if style in ("all", "none"):
        return np.full(shape, style == "all")
    if style == "block":
        mask = np.zeros(shape, bool)
        mask[tuple(slice(draw(st.integers(0, extent)), None) for extent in shape)] = True
        return mask
    n = math.prod(shape)
    return np.array(draw(st.lists(st.booleans(), min_size=n, max_size=n)), bool).reshape(shape)


DATA_RANGES = [(0.0, 1.0), (-1.0, 1.0), (0.0, 4095.0), (-3.5, 0.25)]  # ends exact in float32


@st.composite
def float_images(draw, dims, channels):
    """Float images of (a last axis of) ``channels`` channels and the data_range they lie in:
    an 8-bit picture as v / 255, or values anywhere in the range, its ends and halfway
    points between levels included."""
    dtype = draw(st.sampled_from([np.float32, np.float64]))
    picture = draw(channel_images(dims, np.uint8, channels))
    if draw(st.booleans()):
        return (picture / 255).astype(dtype), (0.0, 1.0)
    low, high = draw(st.sampled_from(DATA_RANGES))
    step = (high - low) / 65280
    specials = st.sampled_from([low, high, low + 0.5 * step, low + 7.5 * step, high - 0.5 * step])
    value = st.one_of(st.floats(low, high), specials)
    values = draw(st.lists(value, min_size=picture.size, max_size=picture.size))
    image = np.array(values, dtype=dtype).reshape(picture.shape)
    return np.clip(image, dtype(low), dtype(high)), (low, high)


class TracingChannelSRM(ReferenceChannelSRM):
    """The channel model recording, of every merge test, its largest squared channel difference
    (the one that decides it) and the two sizes."""

    def segment(self):
        self.tests = []
        super().segment()

    def predicate(self, r1, r2):
        self.tests.append((max(self.squared_differences(r1, r2)), self.sizes[r1], self.sizes[r2]))
        return super().predicate(r1, r2)


def draw_borderline_channel_q(data, pixels, base_q, options, mask):
    """draw_borderline_q() for pixels of channels (a last axis) over a mask."""
    srm = TracingChannelSRM(pixels, base_q, options, mask)
    srm.segment()
    candidates = [t for t in srm.tests if t[0] > 0.0]
    if not candidates:
        return base_q
    d2, s1, s2 = data.draw(st.sampled_from(candidates), label="test")
    return ulps_away(solve_q(srm, d2, s1, s2), data.draw(st.integers(-4, 4), label="ulps"))
