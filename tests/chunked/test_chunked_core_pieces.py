"""A chunk's labels are the connected pieces, within the chunk, of its block's regions, numbered
by first pixel: held to the reference walk on blocks of many small regions, whose pieces wind
through the chunk (one piece reached from several rows and slices before they meet)."""

import numpy as np
import pytest
from srm_reference import DEFAULT_OPTIONS, ReferenceSRM

import zub_srm

ndimage = pytest.importorskip("scipy.ndimage")


def pieces_by_first_pixel(regions):
    """Each region's connected pieces (2N-neighbours), numbered 1, 2, ... by first pixel."""
    pieces = np.zeros(regions.shape, np.int64)
    count = 0
    for region in np.unique(regions):
        parts, found = ndimage.label(regions == region)
        pieces[parts > 0] = parts[parts > 0] + count
        count += found
    _, first = np.unique(pieces.ravel(), return_index=True)
    number = np.zeros(count + 1, np.int64)
    number[pieces.ravel()[np.sort(first)]] = np.arange(1, count + 1)
    return number[pieces]


@pytest.mark.parametrize(
    "shape, core, halo_low, halo_high",
    [
        ((14, 15, 16), (slice(3, 11), slice(4, 12), slice(3, 13)), (3, 4, 3), (3, 3, 3)),
        ((14, 15, 16), (slice(0, 9), slice(0, 10), slice(0, 11)), (0, 0, 0), (4, 5, 5)),  # a corner chunk
        ((40, 44), (slice(8, 30), slice(9, 35)), (8, 9), (10, 9)),
    ],
)
@pytest.mark.parametrize("Q", [32.0, 1024.0])
def test_chunk_labels_are_the_pieces_of_the_reference_regions(shape, core, halo_low, halo_high, Q):
    rng = np.random.default_rng(7)
    image = np.clip(rng.normal(120, 40, shape), 0, 255).astype(np.uint8)
    block = tuple(slice(c.start - low, c.stop + high) for c, low, high in zip(core, halo_low, halo_high))
    resolved = zub_srm._segment_options(image, Q)
    result = zub_srm._segment_block(
        np.ascontiguousarray(image[block]),
        core_start=halo_low,
        core_shape=tuple(c.stop - c.start for c in core),
        block_origin=tuple(b.start for b in block),
        array_shape=shape,
        low_neighbours=tuple(c.start > 0 for c in core),
        high_neighbours=tuple(c.stop < n for c, n in zip(core, shape)),
        **resolved,
    )
    reference = ReferenceSRM(image[block], Q, DEFAULT_OPTIONS, assumed_pixel_count=image.size)
    reference.segment()
    inner = tuple(slice(low, low + c.stop - c.start) for c, low in zip(core, halo_low))
    expected = pieces_by_first_pixel(reference.labels()[inner])
    assert result["region_count"] == expected.max() > 20
    np.testing.assert_array_equal(result["labels"], expected)
