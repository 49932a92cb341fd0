"""The visiting order at its edges, against the slow model.

Images built so that the ordering's special cases occur: every pair in the
first or the last difference, the halves of 32-bit differences that are the
same for all pairs (so that a radix pass is skipped) or not, and images of
one row, one column or one slice.
"""

import numpy as np
import pytest
from segmenters import CLASSES
from srm_reference import reference_segment


def checkerboard(shape, low, high, dtype):
    board = np.indices(shape).sum(axis=0) % 2 == 1
    return np.where(board, high, low).astype(dtype)


def from_differences(steps, dtype):
    """A row whose neighbours differ by the given steps, going up where there is room."""
    top = int(np.iinfo(dtype).max)
    values = [top // 2]
    for step in steps:
        values.append(values[-1] + step if values[-1] + step <= top else values[-1] - step)
    return np.array([values], dtype=dtype)


U32 = np.uint32
EDGE_IMAGES = {
    "uniform u8": np.full((5, 7), 9, np.uint8),
    "uniform u16 3-D": np.full((3, 4, 5), 60000, np.uint16),
    "uniform u32": np.full((6, 4), 2**32 - 1, U32),
    "all in the last bucket u8": checkerboard((6, 5), 0, 255, np.uint8),
    "all in the last bucket u16 3-D": checkerboard((3, 3, 4), 0, 65535, np.uint16),
    "largest u32 difference": checkerboard((4, 5), 0, 2**32 - 1, U32),
    "u32 low halves only": from_differences([1, 65535, 7, 300, 65535, 2], U32),
    "u32 high halves only": from_differences([65536, 2**20, 3 * 65536, 65536, 2**31], U32),
    "u32 both halves": from_differences([65535, 65536, 65537, 2**24 + 5, 1, 2**31 + 2**16 - 1], U32),
    "one row u16": np.array([[0, 3, 9, 9, 500, 60000, 60001, 5]], np.uint16),
    "one column u8": np.array([[0], [3], [9], [9], [50], [200], [201], [5]], np.uint8),
    "one slice u8": np.arange(30, dtype=np.uint8).reshape(1, 5, 6) * 7,
    "one voxel column u32": np.array([0, 2**31, 2**31 + 1, 5, 4_000_000_000], U32).reshape(5, 1, 1),
    "depth with one row u16": (np.arange(24, dtype=np.uint16) * 2731).reshape(4, 1, 6),
}


@pytest.mark.parametrize("image", EDGE_IMAGES.values(), ids=EDGE_IMAGES.keys())
@pytest.mark.parametrize("Q", [1e-6, 0.5, 32.0, 4096.0])
def test_module_matches_the_model_at_the_edges_of_the_ordering(image, Q):
    segmenter = CLASSES[(image.ndim, image.dtype.type)](image, Q)
    segmenter.segment()
    np.testing.assert_array_equal(segmenter.get_result(), reference_segment(image, Q))
