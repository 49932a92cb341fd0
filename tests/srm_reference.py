"""Slow, exact Python model of the zub_srm segmenter.

Every step is written out one operation at a time, with the precision of each
operation made explicit, so that the result can be compared bit for bit with
the extension module.  Speed is of no concern: the visiting order is produced
by a plain sort, root lookups walk the parent chains, and single-precision
arithmetic is carried out on ``numpy.float32`` scalars.

Single-precision rules followed throughout: an operation between two
``numpy.float32`` scalars stays in single precision, while mixing one with a
Python float promotes to double.  Values are therefore converted explicitly at
every step, never left to promotion.
"""

import ctypes
import ctypes.util
import math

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


class ReferenceSRM:
    """One segmenter over a 2-D or 3-D image of uint8, uint16 or uint32.

    The dtype of ``image`` selects the pixel type, its number of axes the
    dimension.  The pixels are copied as Python ints in row-major order.
    """

    def __init__(self, image, Q):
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

        self.Q = float(Q)
        self.num_levels = 2 ** (8 * self.dtype.itemsize)
        levels = np.float64(float(self.num_levels))
        with np.errstate(divide="ignore", over="ignore", invalid="ignore"):
            self.range_factor = float((levels * levels) / (np.float64(self.Q) + np.float64(self.Q)))
        self.log_delta = np.float32(2.0 * log(float(6 * self.n)))

        self.averages = [0.0] * self.n
        self.sizes = [0] * self.n
        self.parents = [-1] * self.n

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
        """(ln(s + 1) * min(g, s) + logDelta) / s in the mixed precision of the test."""
        sf = np.float32(s)
        L = logf(sf + np.float32(1))
        k = np.float32(min(self.num_levels, s))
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

    def segment(self):
        for i in range(self.n):
            self.averages[i] = float(self.pixels[i])
            self.sizes[i] = 1
            self.parents[i] = i
        for code in self.visiting_order():
            i, j = self.decode(code)
            r1, r2 = self.find(i), self.find(j)
            if r1 == r2:
                continue
            if not self.predicate(r1, r2):
                continue
            s1, s2 = self.sizes[r1], self.sizes[r2]
            m1, m2 = self.averages[r1], self.averages[r2]
            mean = (float(s1) * m1 + float(s2) * m2) / float(s1 + s2)
            survivor, absorbed = min(r1, r2), max(r1, r2)
            self.averages[survivor] = mean
            self.sizes[survivor] = s1 + s2
            self.parents[absorbed] = ~survivor
        for i in range(self.n):
            self.averages[i] = self.averages[self.find(i)]

    def get_result(self):
        values = [math.trunc(m) for m in self.averages]
        return np.array(values, dtype=self.dtype).reshape(self.shape)


def reference_segment(image, Q):
    """Segment ``image`` with scale ``Q`` and return the truncated region means."""
    srm = ReferenceSRM(image, Q)
    srm.segment()
    return srm.get_result()
