"""Slow, exact Python model of the zub_srm segmenter.

Every step is written out one operation at a time, with the precision of each
operation made explicit, so that the result can be compared bit for bit with
the extension module.  Speed is of no concern: the visiting order is produced
by a plain sort, root lookups walk the parent chains, and single-precision
arithmetic is carried out on ``numpy.float32`` scalars.

The model covers both entry points: the six segmenter classes (truncated
region means) and ``zub_srm.segment`` (its level counts, the absorption of
regions below a minimum size, the order of a smoothed difference, and the
labelling of the final regions).

Single-precision rules followed throughout: an operation between two
``numpy.float32`` scalars stays in single precision, while mixing one with a
Python float promotes to double.  Values are therefore converted explicitly at
every step, never left to promotion.
"""

import ctypes
import ctypes.util
import math
from dataclasses import dataclass, replace
from typing import Optional

import numpy as np

# The C library's own log and exp, as the module calls them ("ucrtbase" on Windows, which has no libm).
_libm = ctypes.CDLL(ctypes.util.find_library("m") or "ucrtbase")
_libm.logf.restype = ctypes.c_float
_libm.logf.argtypes = [ctypes.c_float]
_libm.log.restype = ctypes.c_double
_libm.log.argtypes = [ctypes.c_double]
_libm.exp.restype = ctypes.c_double
_libm.exp.argtypes = [ctypes.c_double]

SUPPORTED_DTYPES = (np.dtype(np.uint8), np.dtype(np.uint16), np.dtype(np.uint32))

#: single-precision value nearest to 0.1, used at double precision
BOUND_SCALE = float(np.float32(0.1))


def logf(x):
    """The C library's single-precision natural logarithm, as a float32."""
    return np.float32(_libm.logf(float(np.float32(x))))


def log(x):
    """The C library's double-precision natural logarithm (log(0) is -inf)."""
    return _libm.log(float(x))


def convert_arguments(dtype, image_like, Q):
    """Turn constructor arguments into what a segmenter class works on.

    The image becomes a C-contiguous array of ``dtype`` by NumPy's unsafe cast
    (integers keep their low bits) and ``Q`` becomes a double.
    """
    image = np.ascontiguousarray(np.asarray(image_like).astype(dtype, casting="unsafe"))
    return image, float(Q)


@dataclass(frozen=True)
class SegmentOptions:
    """The keyword options of ``zub_srm.segment`` that change the segmentation.

    ``levels`` is the grey-level range that scales the merge bound and
    ``statistical_levels`` the cap on the size factor of each region; None
    stands for the default (the pixel type's 2**bits, and ``levels``
    respectively).  ``min_size`` is the smallest region size kept after the
    merge pass; 1 keeps every region.  ``order_sigma`` is the deviation of
    the Gaussian whose smoothed image orders the pairs; None for the pixels'
    own differences.
    """

    levels: Optional[int] = None
    statistical_levels: Optional[int] = None
    min_size: int = 1
    order_sigma: Optional[float] = None

    def as_keywords(self):
        """The options as keyword arguments of ``zub_srm.segment``, defaults left out."""
        keywords = {}
        if self.levels is not None:
            keywords["levels"] = self.levels
        if self.statistical_levels is not None:
            keywords["statistical_levels"] = self.statistical_levels
        if self.min_size != 1:
            keywords["min_size"] = self.min_size
        if self.order_sigma is not None:
            keywords["order_sigma"] = self.order_sigma
        return keywords


DEFAULT_OPTIONS = SegmentOptions()


class ReferenceSRM:
    """One segmenter over a 2-D or 3-D image of uint8, uint16 or uint32.

    The dtype of ``image`` selects the pixel type, its number of axes the
    dimension.  The pixels are copied as Python ints in row-major order.
    With the default options this is the segmenter of the six classes.
    ``assumed_pixel_count`` is the n of the test's 2 ln(6 n) when it is not the
    image's own: a chunk of a larger array tests as the whole array would.
    """

    def __init__(self, image, Q, options=DEFAULT_OPTIONS, assumed_pixel_count=None):
        image = np.asarray(image)
        if image.dtype not in SUPPORTED_DTYPES:
            raise TypeError(f"unsupported pixel type {image.dtype}")
        if image.ndim not in (2, 3):
            raise ValueError(f"expected a 2-D or 3-D image, got {image.ndim} axes")
        self.shape = image.shape
        self.dtype = image.dtype
        self.dims = image.ndim
        if self.dims == 2:
            self.depth = 1
            self.height, self.width = image.shape
        else:
            self.depth, self.height, self.width = image.shape
        self.n = self.width * self.height * self.depth
        self.pixels = [int(v) for v in image.ravel(order="C").tolist()]

        # The grey-level range g that scales the bound, and the cap on the size
        # factor; both default to the number of values of the pixel type.
        type_levels = 2 ** (8 * self.dtype.itemsize)
        self.levels = type_levels if options.levels is None else int(options.levels)
        self.statistical_levels = self.levels if options.statistical_levels is None else int(options.statistical_levels)
        self.min_size = int(options.min_size)
        if self.min_size < 1:
            raise ValueError(f"min_size must be at least 1, got {self.min_size}")

        # rangeFactor = g**2 / (Q + Q): g as a double, squared in double (it
        # rounds for a g above 2**26.5 that is no power of two), then divided
        # by the double sum Q + Q.
        self.Q = float(Q)
        g = np.float64(float(self.levels))
        with np.errstate(divide="ignore", over="ignore", invalid="ignore"):
            self.range_factor = float((g * g) / (np.float64(self.Q) + np.float64(self.Q)))
        # logDelta = 2 ln(6 n): 6 n as an exact integer, converted to double,
        # its logarithm and the doubling in double, then rounded to single.
        tested_n = self.n if assumed_pixel_count is None else int(assumed_pixel_count)
        self.log_delta = np.float32(2.0 * log(float(6 * tested_n)))

        self.averages = [0.0] * self.n
        self.sizes = [0] * self.n
        self.parents = [-1] * self.n
        self.segmented = False

    # --- pairs -------------------------------------------------------------

    def neighbour_offsets(self):
        """Index offset of the forward neighbour for each direction."""
        offsets = [1, self.width]
        if self.dims == 3:
            offsets.append(self.width * self.height)
        return offsets

    def existing_pairs(self):
        """All neighbouring pairs as (code, first pixel, second pixel)."""
        pairs = []
        D = self.dims
        offsets = self.neighbour_offsets()
        for z in range(self.depth):
            for y in range(self.height):
                for x in range(self.width):
                    p = (z * self.height + y) * self.width + x
                    exists = [x < self.width - 1, y < self.height - 1, z < self.depth - 1][:D]
                    for d in range(D):
                        if exists[d]:
                            pairs.append((D * p + d, p, p + offsets[d]))
        return pairs

    def visiting_order(self):
        """Pair codes by ascending exact grey-level difference, then by code."""
        keyed = [(abs(self.pixels[p] - self.pixels[q]), code) for code, p, q in self.existing_pairs()]
        return [code for _, code in sorted(keyed)]

    def decode(self, code):
        D = self.dims
        p, d = divmod(code, D)
        return p, p + self.neighbour_offsets()[d]

    # --- merge test ----------------------------------------------------------

    def size_term(self, s):
        """(ln(s + 1) * min(g_cap, s) + logDelta) / s in the mixed precision of the test.

        g_cap is the statistical level count: the size factor stops growing
        once a region holds more pixels than that.
        """
        sf = np.float32(s)
        L = logf(sf + np.float32(1))
        # compared as integers first, only the smaller one is rounded to single
        k = np.float32(min(self.statistical_levels, s))
        t = np.float32(L * k)
        return (float(t) + float(self.log_delta)) / float(s)

    def bound(self, s1, s2):
        S = self.size_term(s1) + self.size_term(s2)
        F = self.range_factor * BOUND_SCALE
        return S * F

    def predicate(self, r1, r2):
        d = self.averages[r1] - self.averages[r2]
        d2 = d * d
        return d2 < self.bound(self.sizes[r1], self.sizes[r2])

    # --- merge pass ------------------------------------------------------------

    def find(self, i):
        v = self.parents[i]
        while v < 0:
            v = self.parents[~v]
        return v

    def initialize_regions(self):
        """One region per pixel, holding the pixel's grey level."""
        for i in range(self.n):
            self.averages[i] = float(self.pixels[i])
            self.sizes[i] = 1
            self.parents[i] = i

    def merge(self, r1, r2):
        """Join two regions: running weighted mean in double, the smaller root survives."""
        s1, s2 = self.sizes[r1], self.sizes[r2]
        m1, m2 = self.averages[r1], self.averages[r2]
        mean = (float(s1) * m1 + float(s2) * m2) / float(s1 + s2)
        survivor, absorbed = min(r1, r2), max(r1, r2)
        self.averages[survivor] = mean
        self.sizes[survivor] = s1 + s2
        self.parents[absorbed] = ~survivor

    def merge_pass(self, order):
        """Every pair in visiting order; merge whenever the test accepts the two regions."""
        for code in order:
            i, j = self.decode(code)
            r1, r2 = self.find(i), self.find(j)
            if r1 == r2:
                continue
            if not self.predicate(r1, r2):
                continue
            self.merge(r1, r2)

    def absorb_small_regions(self, order):
        """A second walk in the same order: a pair touching a region below min_size merges, untested.

        Regions only grow, so a region that is still too small at the end would
        have met the pair on its border while it was too small: every final
        region reaches min_size unless the whole image holds fewer pixels.
        """
        for code in order:
            i, j = self.decode(code)
            r1, r2 = self.find(i), self.find(j)
            if r1 == r2:
                continue
            if self.sizes[r1] < self.min_size or self.sizes[r2] < self.min_size:
                self.merge(r1, r2)

    def spread_means(self):
        """Every pixel takes its region's mean; the forest stays for the labelling."""
        for i in range(self.n):
            self.averages[i] = self.averages[self.find(i)]

    def segment(self):
        self.initialize_regions()
        order = self.visiting_order()
        self.merge_pass(order)
        if self.min_size > 1:
            self.absorb_small_regions(order)
        self.spread_means()
        self.segmented = True

    # --- results -----------------------------------------------------------------

    def get_result(self):
        """The truncated region means as an image of the input's shape and dtype."""
        values = [math.trunc(m) for m in self.averages]
        return np.array(values, dtype=self.dtype).reshape(self.shape)

    def labels(self):
        """Regions numbered 1, 2, ... in ascending order of their roots, as int32.

        A root is the smallest pixel index of its region, so scanning the pixels
        in row-major order meets each region first at its root: that is where it
        gets the next free number.
        """
        if not self.segmented:
            raise RuntimeError("labels() needs segment() first")
        label_of_root = {}
        values = []
        for i in range(self.n):
            root = self.find(i)
            if root == i:
                label_of_root[root] = len(label_of_root) + 1
            values.append(label_of_root[root])
        return np.array(values, dtype=np.int32).reshape(self.shape)


def reference_segment(image, Q):
    """Segment ``image`` with scale ``Q`` and return the truncated region means."""
    srm = ReferenceSRM(image, Q)
    srm.segment()
    return srm.get_result()


def exact_means(image, labels):
    """Each pixel's region mean as the integer sum of the region's grey levels over its size, truncated."""
    image = np.asarray(image)
    totals, sizes = {}, {}
    for value, label in zip(image.ravel().tolist(), np.asarray(labels).ravel().tolist()):
        totals[label] = totals.get(label, 0) + value
        sizes[label] = sizes.get(label, 0) + 1
    means = [totals[label] // sizes[label] for label in np.asarray(labels).ravel().tolist()]
    return np.array(means, dtype=image.dtype).reshape(image.shape)


def reference_labels_and_means(image, Q, options=DEFAULT_OPTIONS):
    """What ``zub_srm.segment(image, Q, **options, return_means=True)`` returns: (labels, means)."""
    srm = ReferenceSRM(image, Q, options)
    srm.segment()
    labels = srm.labels()
    return labels, exact_means(np.asarray(image).astype(srm.dtype), labels)


# --- colour, masks and floats: zub_srm.segment's further inputs -----------------------------

#: a float value x of [low, high] becomes the 16-bit level round((x - low) / (high - low) * FLOAT_STEPS)
FLOAT_STEPS = 65280.0
FLOAT_LEVELS = 65536
FLOAT_STATISTICAL_LEVELS = 256


def quantised_level(x, low=0.0, high=1.0):
    """The level of one finite value of [low, high]: the double steps of the module, halves rounded up."""
    t = (float(x) - float(low)) / (float(high) - float(low)) * FLOAT_STEPS
    level = math.floor(t)  # t - floor(t) is exact for 0 <= t <= 65280
    if t - level >= 0.5:
        level += 1
    return min(max(level, 0), int(FLOAT_STEPS))


def likely_bit_depth(image, mask=None):
    """The bit depth segment() warns of when levels is left out, or None: see zub_srm.likely_bit_depth."""
    image = np.asarray(image)
    bits = 8 * image.dtype.itemsize
    if image.dtype.kind != "u" or bits < 16:
        return None
    values = image if mask is None else image[np.asarray(mask)]
    top = int(values.max()) if values.size else 0
    if top == 0 or top >= 2 ** (bits - 4):
        return None
    depths = (10, 12, 14) if bits == 16 else (16, 20, 24, 28)
    return next(depth for depth in depths if top < 2**depth)


TAP_TOTAL = 2**16


def gaussian_taps(sigma):
    """The integer taps w_0 .. w_r, r = ceil(3 sigma): w_k the nearest integer (halves up) to
    2**16 g_k / (g_0 + 2 (g_1 + ... + g_r)) for g_k = exp(-k**2 / (2 sigma**2)), summed in that
    order in double, and w_0 whatever brings w_0 + 2 (w_1 + ... + w_r) to 2**16."""
    sigma = float(sigma)
    radius = math.ceil(3.0 * sigma)
    shape = [1.0] + [_libm.exp(-(float(k) * float(k)) / (2.0 * sigma * sigma)) for k in range(1, radius + 1)]
    wings = 0.0
    for g in shape[1:]:
        wings += g
    total = 1.0 + 2.0 * wings
    taps = [0] + [math.floor(float(TAP_TOTAL) * g / total + 0.5) for g in shape[1:]]
    taps[0] = TAP_TOTAL - 2 * sum(taps[1:])
    return taps


def smoothing_gain(levels):
    """The factor the first smoothing pass scales the pixels by: the largest that keeps `levels`
    levels within 2**16, and 1 for more."""
    return max(1, TAP_TOTAL // int(levels))


def smoothed_pixels(channel_pixels, shape, inside, sigma, gain):
    """The pixels (tuples of C ints, C order) smoothed one axis after another, the last first:
    each pass takes round(gain * sum w v / sum w), halves up, over the window's pixels inside the
    image and the mask, `gain` only in the first; 0 at the pixels left out."""
    taps = gaussian_taps(sigma)
    radius = len(taps) - 1
    dims = len(shape)
    strides = [int(np.prod(shape[axis + 1 :])) for axis in range(dims)]
    current = [list(pixel) for pixel in channel_pixels]
    for number, axis in enumerate(reversed(range(dims))):
        factor = gain if number == 0 else 1
        following = []
        for p, pixel in enumerate(current):
            if not inside[p]:
                following.append([0] * len(pixel))
                continue
            at = (p // strides[axis]) % shape[axis]
            sums = [0] * len(pixel)
            weight = 0
            for k in range(-radius, radius + 1):
                if not 0 <= at + k < shape[axis]:
                    continue
                q = p + k * strides[axis]
                if not inside[q]:
                    continue
                weight += taps[abs(k)]
                for c, value in enumerate(current[q]):
                    sums[c] += taps[abs(k)] * value
            following.append([(total * factor + weight // 2) // weight for total in sums])
        current = following
    return [tuple(pixel) for pixel in current]


def smoothed_gradient_key(levels, shape, inside, p, axis):
    """The visiting key, with order_sigma, of the pair of pixel p and its neighbour along
    `axis` (numbered as the array's axes), of smoothed `levels` (tuples of C ints, C order):
    for each channel, round(sqrt(K) / 4), halves up, exactly, where K = (4 a)**2 + the sum over
    the other axes of (2 c(p) + 2 c(q))**2 for the pair's own difference a and the central
    differences c across it at its two pixels (one-sided where one neighbour lies outside the
    image or `inside`, 0 where both do): sixteen times the squared length of the smoothed
    gradient at the pair. The largest channel's key."""
    dims = len(shape)
    strides = [int(np.prod(shape[other + 1 :])) for other in range(dims)]
    q = p + strides[axis]

    def doubled_central(x, across, c):
        at = (x // strides[across]) % shape[across]
        low = at > 0 and inside[x - strides[across]]
        high = at + 1 < shape[across] and inside[x + strides[across]]
        if low and high:
            return levels[x + strides[across]][c] - levels[x - strides[across]][c]
        if high:
            return 2 * (levels[x + strides[across]][c] - levels[x][c])
        if low:
            return 2 * (levels[x][c] - levels[x - strides[across]][c])
        return 0

    keys = []
    for c in range(len(levels[p])):
        squared = (4 * (levels[q][c] - levels[p][c])) ** 2
        for across in range(dims):
            if across != axis:
                squared += (doubled_central(p, across, c) + doubled_central(q, across, c)) ** 2
        keys.append(min((math.isqrt(squared) + 2) // 4, 2**32 - 1))
    return max(keys)


class ReferenceChannelSRM(ReferenceSRM):
    """The segmenter of ``zub_srm.segment`` for pixels of C channels over the pixels a mask keeps.

    ``pixels`` has the image's spatial shape and one last axis of C channels.
    A pair's difference is its largest channel difference; two regions merge
    when every channel's squared mean difference lies below the one bound of
    their sizes; each channel's mean is formed as the grey one is.  Pixels
    outside ``mask`` take part in no pair, and the bound's 2 ln(6 n) counts
    the pixels inside only.
    """

    def __init__(self, pixels, Q, options=DEFAULT_OPTIONS, mask=None):
        pixels = np.asarray(pixels)
        super().__init__(pixels[..., 0], Q, options)
        self.channels = pixels.shape[-1]
        self.channel_pixels = [tuple(int(v) for v in pixel) for pixel in pixels.reshape(-1, self.channels).tolist()]
        flags = np.ones(self.shape, bool) if mask is None else np.asarray(mask, bool)
        self.inside = [bool(flag) for flag in flags.ravel().tolist()]
        self.log_delta = np.float32(2.0 * log(float(6 * sum(self.inside))))
        self.order_sigma = options.order_sigma

    def existing_pairs(self):
        return [(code, p, q) for code, p, q in super().existing_pairs() if self.inside[p] and self.inside[q]]

    def visiting_order(self):
        """Pair codes by ascending largest channel difference, then by code; with an
        order_sigma, by ascending smoothed_gradient_key of the pixels smoothed and scaled by
        smoothing_gain, then by code."""
        if self.order_sigma is None:
            keyed = [
                (max(abs(a - b) for a, b in zip(self.channel_pixels[p], self.channel_pixels[q])), code)
                for code, p, q in self.existing_pairs()
            ]
            return [code for _, code in sorted(keyed)]
        gain = smoothing_gain(self.levels)
        top = max(max(pixel) for pixel, inside in zip(self.channel_pixels, self.inside) if inside)
        if gain > 1 and top >= self.levels:
            raise ValueError(f"with order_sigma, every pixel must lie below levels ({self.levels})")
        smoothed = smoothed_pixels(self.channel_pixels, self.shape, self.inside, self.order_sigma, gain)
        keyed = []
        for code, p, _ in self.existing_pairs():
            axis = self.dims - 1 - code % self.dims  # direction 0 is the last axis
            keyed.append((smoothed_gradient_key(smoothed, self.shape, self.inside, p, axis), code))
        return [code for _, code in sorted(keyed)]

    def initialize_regions(self):
        for i in range(self.n):
            self.averages[i] = [float(v) for v in self.channel_pixels[i]]
            self.sizes[i] = 1
            self.parents[i] = i

    def squared_differences(self, r1, r2):
        return [(a - b) * (a - b) for a, b in zip(self.averages[r1], self.averages[r2])]

    def predicate(self, r1, r2):
        bound = self.bound(self.sizes[r1], self.sizes[r2])
        return all(d2 < bound for d2 in self.squared_differences(r1, r2))

    def merge(self, r1, r2):
        s1, s2 = self.sizes[r1], self.sizes[r2]
        means = [
            (float(s1) * m1 + float(s2) * m2) / float(s1 + s2) for m1, m2 in zip(self.averages[r1], self.averages[r2])
        ]
        survivor, absorbed = min(r1, r2), max(r1, r2)
        self.averages[survivor] = means
        self.sizes[survivor] = s1 + s2
        self.parents[absorbed] = ~survivor

    def labels(self):
        """Regions numbered 1, 2, ... by their roots among the pixels inside; 0 outside."""
        if not self.segmented:
            raise RuntimeError("labels() needs segment() first")
        label_of_root = {}
        values = []
        for i in range(self.n):
            if not self.inside[i]:
                values.append(0)
                continue
            root = self.find(i)
            if root == i:
                label_of_root[root] = len(label_of_root) + 1
            values.append(label_of_root[root])
        return np.array(values, dtype=np.int32).reshape(self.shape)


def channel_means(values, labels):
    """Each pixel's region means per channel: integers by exact integer division, floats as the
    double sum in pixel order over the count, rounded to the dtype; 0 where the label is 0."""
    values = np.asarray(values)
    channels = values.shape[-1]
    rows = values.reshape(-1, channels).tolist()
    flat_labels = np.asarray(labels).ravel().tolist()
    floats = values.dtype.kind == "f"
    totals, sizes = {}, {}
    for row, label in zip(rows, flat_labels):
        if label == 0:
            continue
        sums = totals.setdefault(label, [0.0 if floats else 0] * channels)
        for c, value in enumerate(row):
            sums[c] += float(value) if floats else int(value)
        sizes[label] = sizes.get(label, 0) + 1
    means = []
    for label in flat_labels:
        if label == 0:
            means.append([0] * channels)
        elif floats:
            means.append([total / sizes[label] for total in totals[label]])
        else:
            means.append([total // sizes[label] for total in totals[label]])
    return np.array(means, dtype=np.float64 if floats else object).astype(values.dtype).reshape(values.shape)


def segmented_input(image, options=DEFAULT_OPTIONS, channel_axis=None, mask=None, data_range=(0.0, 1.0)):
    """What ``zub_srm.segment`` segments of its arguments: (values, pixels, options).

    ``values`` is the image with its channels along a last axis (one for a grey image);
    ``pixels`` the integer levels segmented, the values themselves or, for a float image, its
    16-bit levels (0 outside the mask), with levels 65536 and statistical_levels 256 unless given.
    """
    image = np.asarray(image)
    values = image[..., None] if channel_axis is None else np.moveaxis(image, channel_axis, -1)
    if image.dtype.kind != "f":
        return values, values, options
    low, high = data_range
    flags = np.ones(values.shape[:-1], bool) if mask is None else np.asarray(mask, bool)
    levels = [
        [quantised_level(v, low, high) if inside else 0 for v in pixel]
        for pixel, inside in zip(values.reshape(-1, values.shape[-1]).tolist(), flags.ravel().tolist())
    ]
    pixels = np.array(levels, dtype=np.uint16).reshape(values.shape)
    statistical = FLOAT_STATISTICAL_LEVELS if options.statistical_levels is None else options.statistical_levels
    return values, pixels, replace(options, levels=FLOAT_LEVELS, statistical_levels=statistical)


def reference_segment_call(image, Q, options=DEFAULT_OPTIONS, channel_axis=None, mask=None, data_range=(0.0, 1.0)):
    """What ``zub_srm.segment(image, Q, **options, channel_axis=..., mask=..., data_range=...,
    return_means=True)`` returns: (labels, means); a float image's means are those of its own values.
    """
    values, pixels, options = segmented_input(image, options, channel_axis, mask, data_range)
    srm = ReferenceChannelSRM(pixels, Q, options, mask)
    srm.segment()
    labels = srm.labels()
    means = channel_means(values, labels)
    means = means[..., 0] if channel_axis is None else np.moveaxis(means, -1, channel_axis)
    return labels, means


# --- Q="auto"'s size walk: small regions join unless they stand out beyond the noise ------------


def noise_contrast_limits(noise, min_size, pixel_count, neighbours):
    """z(s)² σ² for each region size s below ``min_size`` (index s; index 0 unused).

    z(s) is the point of the normal distribution's two tails that pixel_count · neighbours^(s - 1) / s
    draws pass once: the largest mean difference, in deviations, that noise gives among the connected
    sets of s pixels.
    """
    from scipy.special import ndtri_exp

    limits = [0.0]
    for s in range(1, max(min_size, 1)):
        log_share = math.log(s) - math.log(max(pixel_count, 1)) - (s - 1) * math.log(neighbours)
        z = 0.0 if log_share >= 0 else -float(ndtri_exp(log_share - math.log(2.0)))
        limits.append(z * z * noise * noise)
    return limits


class ReferenceNoiseContrastSRM(ReferenceChannelSRM):
    """``zub_srm.segment(..., Q="auto")``'s segmenter, given the noise deviation it measured.

    Its size walk differs from the plain one: a region below ``min_size`` that stands out (in some
    channel, brighter or darker than every neighbour whose mean differs from its own by more than
    the noise gives, as the regions were when the walk began) joins no neighbour it differs from by
    more than that; every other pair touching a small region joins.
    """

    def __init__(self, pixels, Q, options=DEFAULT_OPTIONS, mask=None, noise=1.0):
        super().__init__(pixels, Q, options, mask)
        neighbours = 2 * self.dims
        self.limits = noise_contrast_limits(noise, self.min_size, sum(self.inside), neighbours)

    def differs(self, r1, r2, channel):
        s1, s2 = self.sizes[r1], self.sizes[r2]
        limit = self.limits[min(s1, s2)] * (1.0 / s1 + 1.0 / s2)
        d = self.averages[r1][channel] - self.averages[r2][channel]
        return d * d > limit

    def absorb_small_regions(self, order):
        small_at_start = {r for r in range(self.n) if self.find(r) == r and self.sizes[r] < self.min_size}
        lowest, highest = {}, {}
        touching = []
        for code in order:
            i, j = self.decode(code)
            r1, r2 = self.find(i), self.find(j)
            if r1 == r2 or not (r1 in small_at_start or r2 in small_at_start):
                continue
            touching.append(code)
            for small, other in ((r1, r2), (r2, r1)):
                if small not in small_at_start:
                    continue
                for c in range(self.channels):
                    if self.differs(small, other, c):
                        value = self.averages[other][c]
                        lowest[small, c] = min(lowest.get((small, c), math.inf), value)
                        highest[small, c] = max(highest.get((small, c), -math.inf), value)
        standing = set()
        for r in small_at_start:
            for c in range(self.channels):
                if (r, c) in lowest and not lowest[r, c] <= self.averages[r][c] <= highest[r, c]:
                    standing.add(r)
        for code in touching:
            i, j = self.decode(code)
            r1, r2 = self.find(i), self.find(j)
            small1, small2 = self.sizes[r1] < self.min_size, self.sizes[r2] < self.min_size
            if r1 == r2 or not (small1 or small2):
                continue
            if (small1 and r1 in standing) or (small2 and r2 in standing):
                if any(self.differs(r1, r2, c) for c in range(self.channels)):
                    continue
            mark = r1 in standing or r2 in standing
            standing.discard(r1)
            standing.discard(r2)
            self.merge(r1, r2)
            if mark:
                standing.add(min(r1, r2))


# --- a chunk's size walk under Q="auto": contrast for the regions that touch no face ------------


def reference_chunk_interior_walk(block_pixels, Q, core_start, core_shape, faces, array_pixel_count, min_size, noise):
    """``zub_srm._segment_block``'s labels under ``Q="auto"`` with the minimum size chosen: the
    block's merge walk with the array's pixel count, then the core's connected pieces of its
    regions (each piece's mean formed pixel by pixel in C order), then the contrast walk of
    ReferenceNoiseContrastSRM over the core's pairs in visiting order, in which a region that
    touches one of ``faces`` (pairs (axis, high) with a neighbour) counts as at least
    ``min_size`` and passes that on to the region it joins (a block without a halo keeps the merge
    walk's regions, its pieces, with their means). Returns the core's labels, 1 up by
    first pixel. ``block_pixels`` is 2-D or 3-D with a last axis of channels.
    """
    block_pixels = np.asarray(block_pixels)
    srm = ReferenceNoiseContrastSRM(block_pixels, Q, SegmentOptions(min_size=min_size), noise=noise)
    srm.log_delta = np.float32(2.0 * log(float(6 * array_pixel_count)))
    srm.limits = noise_contrast_limits(noise, min_size, array_pixel_count, 2 * srm.dims)
    srm.initialize_regions()
    order = srm.visiting_order()
    srm.merge_pass(order)
    block_regions = [srm.find(i) for i in range(srm.n)]

    shape = srm.shape
    core = tuple(slice(start, start + extent) for start, extent in zip(core_start, core_shape))
    in_core = np.zeros(shape, bool)
    in_core[core] = True
    in_core = in_core.ravel().tolist()
    # The pieces: the core pixels of one block region joined by the core's pairs.
    offsets = srm.neighbour_offsets()
    coordinates = np.indices(shape).reshape(srm.dims, -1).T.tolist()
    piece = list(range(srm.n))

    def piece_of(p):
        while piece[p] != p:
            p = piece[p]
        return p

    for p in range(srm.n):
        for d, offset in enumerate(offsets):
            axis = srm.dims - 1 - d
            q = p - offset
            if in_core[p] and coordinates[p][axis] > core[axis].start and block_regions[q] == block_regions[p]:
                a, b = piece_of(p), piece_of(q)
                piece[max(a, b)] = min(a, b)
    # Each piece's first pixel takes in the others one by one, in C order; a block that is its
    # core keeps the merge walk's regions (its pieces) and their means.
    if tuple(core_shape) != tuple(shape):
        srm.initialize_regions()
        for p in range(srm.n):
            first = piece_of(p)
            if in_core[p] and first != p:
                srm.merge(first, p)
    touches_face = set()
    for axis, high in faces:
        layer = core[axis].stop - 1 if high else core[axis].start
        for p in range(srm.n):
            if in_core[p] and coordinates[p][axis] == layer:
                touches_face.add(srm.find(p))

    def size(r):
        return max(srm.sizes[r], min_size) if r in touches_face else srm.sizes[r]

    def differs(r1, r2, channel):
        s1, s2 = size(r1), size(r2)
        limit = srm.limits[min(s1, s2)] * (1.0 / s1 + 1.0 / s2)
        d = srm.averages[r1][channel] - srm.averages[r2][channel]
        return d * d > limit

    core_order = [code for code in order if all(in_core[p] for p in srm.decode(code))]
    small_at_start = {r for r in range(srm.n) if in_core[r] and srm.find(r) == r and size(r) < min_size}
    lowest, highest, touching = {}, {}, []
    for code in core_order:
        r1, r2 = (srm.find(p) for p in srm.decode(code))
        if r1 == r2 or not (r1 in small_at_start or r2 in small_at_start):
            continue
        touching.append(code)
        for small, other in ((r1, r2), (r2, r1)):
            for c in range(srm.channels if small in small_at_start else 0):
                if differs(small, other, c):
                    lowest[small, c] = min(lowest.get((small, c), math.inf), srm.averages[other][c])
                    highest[small, c] = max(highest.get((small, c), -math.inf), srm.averages[other][c])
    standing = {
        r
        for r in small_at_start
        for c in range(srm.channels)
        if (r, c) in lowest and not lowest[r, c] <= srm.averages[r][c] <= highest[r, c]
    }
    for code in touching:
        r1, r2 = (srm.find(p) for p in srm.decode(code))
        if r1 == r2:
            continue
        small1, small2 = size(r1) < min_size, size(r2) < min_size
        if not (small1 or small2):
            continue
        if (small1 and r1 in standing) or (small2 and r2 in standing):
            if any(differs(r1, r2, c) for c in range(srm.channels)):
                continue
        mark = r1 in standing or r2 in standing
        face = r1 in touches_face or r2 in touches_face
        standing -= {r1, r2}
        touches_face -= {r1, r2}
        srm.merge(r1, r2)
        if mark:
            standing.add(min(r1, r2))
        if face:
            touches_face.add(min(r1, r2))

    label_of_root, labels = {}, []
    for p in range(srm.n):
        if in_core[p]:
            root = srm.find(p)
            labels.append(label_of_root.setdefault(root, len(label_of_root) + 1))
    return np.array(labels, np.int32).reshape(tuple(core_shape))
