"""A short workout of every class for a run under valgrind (ci/valgrind.sh).

Small images, every code path of the module: construction from exact, cast,
strided and unaligned images, the refusals, segment() twice, get_result()
before and after, empty and single-pixel images and odd values of Q.
"""

import math

import numpy as np

import zub_srm

DTYPES = {"u8": np.uint8, "u16": np.uint16, "u32": np.uint32}
rng = np.random.default_rng(1)


def unaligned(array):
    raw = bytearray(array.nbytes + 1)
    raw[1:] = array.tobytes()
    return np.frombuffer(raw, array.dtype, offset=1).reshape(array.shape)


for ndim in (2, 3):
    for suffix, dtype in DTYPES.items():
        cls = getattr(zub_srm, f"SRM{ndim}D_{suffix}")
        shape = (9, 11) if ndim == 2 else (3, 5, 7)
        image = rng.integers(0, 60, size=shape).astype(dtype)
        image[..., :3] += np.iinfo(dtype).max - 70  # large grey levels too
        inputs = [
            image,
            image.astype(np.float64),
            np.flip(image),
            image.T.copy().T,
            unaligned(image),
            image.tolist(),
            np.zeros((0,) + shape[1:], dtype),
            np.ones((1,) * ndim, dtype),
        ]
        for source in inputs:
            for Q in (32.0, 0.0, -1.0, math.nan, math.inf, 1e-300):
                segmenter = cls(source, Q)
                before = segmenter.get_result()
                segmenter.segment()
                first = segmenter.get_result()
                segmenter.segment()
                assert np.array_equal(first, segmenter.get_result())
                assert before.shape == first.shape == np.shape(source)
        for refused, error in [
            (np.zeros((2,) * (ndim - 1), dtype), IndexError),
            (np.zeros((2,) * (ndim + 1), dtype), RuntimeError),
            (None, TypeError),
            ([[1, 2], [3]], TypeError),
        ]:
            try:
                cls(refused, 32)
            except error:
                pass
            else:
                raise AssertionError(f"{cls.__name__} accepted {refused!r}")
print("valgrind workout done")
