"""Slow, exact Python model of the zub_srm segmenter.

Every step is written out one operation at a time, with the precision of each
operation made explicit, so that the result can be compared bit for bit with
the extension module.  Speed is of no concern: the visiting order is produced
by a plain sort, root lookups walk the parent chains, and single-precision
arithmetic is carried out on ``numpy.float32`` scalars.

The model covers both entry points: the six segmenter classes (truncated
region means) and ``zub_srm.segment`` (its level counts, the absorption of
regions below a minimum size, and the labelling of the final regions).

Single-precision rules followed throughout: an operation between two
``numpy.float32`` scalars stays in single precision, while mixing one with a
Python float promotes to double.  Values are therefore converted explicitly at
every step, never left to promotion.
"""

import ctypes
import ctypes.util
import math
from dataclasses import dataclass
from typing import Optional

import numpy as np

_libm = ctypes.CDLL(ctypes.util.find_library("m"))
_libm.logf.restype = ctypes.c_float
_libm.logf.argtypes = [ctypes.c_float]
_libm.log.restype = ctypes.c_double
_libm.log.argtypes = [ctypes.c_double]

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
    merge pass; 1 keeps every region.
    """

    levels: Optional[int] = None
    statistical_levels: Optional[int] = None
    min_size: int = 1

    def as_keywords(self):
        """The options as keyword arguments of ``zub_srm.segment``, defaults left out."""
        keywords = {}
        if self.levels is not None:
            keywords["levels"] = self.levels
        if self.statistical_levels is not None:
            keywords["statistical_levels"] = self.statistical_levels
        if self.min_size != 1:
            keywords["min_size"] = self.min_size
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
