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
        # The function, with each of its options, and its refusals.
        for source in (image, np.flip(image), unaligned(image), np.zeros((0,) + shape[1:], dtype)):
            for options in ({}, {"levels": 100}, {"statistical_levels": 16}, {"min_size": 5}, {"min_size": 10**6}):
                labels, means = zub_srm.segment(source, 32, return_means=True, **options)
                assert labels.shape == means.shape == np.shape(source)
        for refused, options in [(image.astype(np.float64), {}), (image, {"levels": 1}), (image, {"min_size": 0})]:
            try:
                zub_srm.segment(refused, **options)
            except (TypeError, ValueError):
                pass
            else:
                raise AssertionError(f"segment() accepted {options} for {refused.dtype}")
print("valgrind workout done")
