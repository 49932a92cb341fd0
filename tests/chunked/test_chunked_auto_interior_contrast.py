"""Q="auto" in chunks: the regions that touch no chunk face take the whole call's size walk,
which keeps a small region of clear contrast whatever its size; those on a face keep the plain
rule. The block kernel held to the reference model, and a chunked call that keeps every clear
spot inside its chunks."""

import warnings

import numpy as np
import pytest
from srm_reference import reference_chunk_interior_walk

import zub_srm

da = pytest.importorskip("dask.array")
zub_srm_dask = pytest.importorskip("zub_srm_dask")

NOISE = 5.0


def spots_on_noise(shape, spots, contrast, seed):
    """A background of 40 with Gaussian noise σ 5 and cubes (squares) of side 2 or 3 at
    `contrast` noise deviations, brighter and darker in turn, at `spots` (their low corners)."""
    rng = np.random.default_rng(seed)
    image = np.full(shape, 40.0)
    for number, corner in enumerate(spots):
        side = 2 + number % 2
        sign = 1 if number % 3 else -1
        image[tuple(slice(c, c + side) for c in corner)] += sign * contrast * NOISE
    return np.clip(np.rint(image + rng.normal(0, NOISE, shape)), 0, 255).astype(np.uint8)


def segmented_block(image, core, halo_low, halo_high, Q, min_size, interior_min_size, noise, channels=False):
    """_segment_block on image[block] (`channels`: the last axis holds them), and the block
    and its faces with a neighbour, (axis, high)."""
    block = tuple(slice(c.start - lo, c.stop + hi) for c, lo, hi in zip(core, halo_low, halo_high))
    resolved = zub_srm._segment_options(image, Q, min_size=min_size, channel_axis=-1 if channels else None)
    shape = image.shape[:-1] if channels else image.shape
    result = zub_srm._segment_block(
        np.ascontiguousarray(image[block]),
        core_start=tuple(halo_low),
        core_shape=tuple(c.stop - c.start for c in core),
        block_origin=tuple(b.start for b in block),
        array_shape=shape,
        low_neighbours=tuple(c.start > 0 for c in core),
        high_neighbours=tuple(c.stop < n for c, n in zip(core, shape)),
        interior_min_size=interior_min_size,
        min_size_noise=noise,
        **resolved,
    )
    faces = [(face["axis"], face["high"]) for face in result["faces"]]
    return image[block], result, faces


@pytest.mark.parametrize(
    "shape, core, halo_low, halo_high, spots",
    [
        # spots inside the chunk, one across its high face along axis 0, one in the halo
        ((30, 34), (slice(6, 24), slice(8, 28)), (6, 8), (4, 5), [(10, 12), (15, 20), (22, 14), (3, 3), (18, 9)]),
        ((30, 34), (slice(0, 20), slice(0, 22)), (0, 0), (6, 6), [(4, 4), (10, 15), (19, 8)]),  # a corner chunk
        # no halo: the block is its core, and keeps the merge walk's regions and means
        ((30, 34), (slice(6, 24), slice(8, 28)), (0, 0), (0, 0), [(10, 12), (15, 20), (22, 14), (18, 9)]),
        ((12, 14, 15), (slice(2, 10), slice(3, 11), slice(3, 12)), (2, 3), (2, 3), [(4, 5, 5), (6, 7, 9), (9, 4, 4)]),
    ],
)
@pytest.mark.parametrize("contrast, channels", [(1.0, False), (6.0, False), (6.0, True)])
def test_block_interior_walk_is_the_reference_walk(shape, core, halo_low, halo_high, spots, contrast, channels):
    halo_low = halo_low + (halo_low[-1],) * (len(shape) - len(halo_low))
    halo_high = halo_high + (halo_high[-1],) * (len(shape) - len(halo_high))
    image = spots_on_noise(shape, spots, contrast, seed=len(shape))
    if channels:  # a second channel in which only every other spot stands out
        image = np.stack([image, spots_on_noise(shape, spots[::2], contrast, seed=9)], axis=-1)
    Q, min_size, interior_min_size = 400.0, 6, 60
    block, result, faces = segmented_block(
        image, core, halo_low, halo_high, Q, min_size, interior_min_size, NOISE, channels
    )
    pixels = block if channels else block[..., None]
    count = int(np.prod(shape))
    expected = reference_chunk_interior_walk(
        pixels, Q, halo_low, [c.stop - c.start for c in core], faces, count, interior_min_size, NOISE
    )
    np.testing.assert_array_equal(result["labels"], expected)
    assert result["region_count"] == expected.max()
    # A small region on a face joins no region the contrast walk kept: the stitch, which reads
    # no contrast, would join the two.
    sizes = np.bincount(expected.ravel())
    on_faces = {label for face in result["faces"] for label in face["labels"]}
    named = set(result["edge_labels"]) | set(result["edge_neighbours"])
    assert all(label in on_faces or sizes[label] >= interior_min_size for label in named)


def test_block_without_noise_keeps_the_plain_walk():
    image = spots_on_noise((30, 34), [(10, 12), (15, 20)], 6.0, seed=1)
    core, low, high = (slice(6, 24), slice(8, 28)), (6, 8), (4, 5)
    _, plain, _ = segmented_block(image, core, low, high, 400.0, 6, 1, 0.0)
    _, given, _ = segmented_block(image, core, low, high, 400.0, 6, 60, 0.0)
    np.testing.assert_array_equal(plain["labels"], given["labels"])


@pytest.mark.parametrize(
    "keyword, value", [("min_size_noise", -1.0), ("min_size_noise", float("nan")), ("interior_min_size", 0)]
)
def test_block_refuses_a_bad_noise(keyword, value):
    image = spots_on_noise((20, 20), [], 0.0, seed=0)
    resolved = zub_srm._segment_options(image, 32.0)
    geometry = dict(core_start=(0, 0), core_shape=(20, 20), block_origin=(0, 0), array_shape=(20, 20))
    geometry.update(low_neighbours=(False, False), high_neighbours=(False, False))
    with pytest.raises(ValueError, match=keyword):
        zub_srm._segment_block(image, **geometry, **resolved, **{keyword: value})


def kept(labels, spots, shape):
    """Whether one region matches each spot: it holds at least half the spot, and the spot at
    least half of it."""
    sizes = np.bincount(labels.ravel())
    result = []
    for number, corner in enumerate(spots):
        side = 2 + number % 2
        inside = np.zeros(shape, bool)
        inside[tuple(slice(c, c + side) for c in corner)] = True
        regions, counts = np.unique(labels[inside], return_counts=True)
        best = counts.argmax()
        result.append(counts[best] * 2 >= inside.sum() and counts[best] * 2 >= sizes[regions[best]])
    return result


def test_chunked_auto_keeps_clear_spots_inside_chunks():
    shape, chunk = (48, 48, 48), 24
    # Spots of 8 and 27 voxels at 8 noise deviations, away from the chunks' faces.
    spots = [(z, y, x) for z in (5, 30) for y in (6, 31) for x in (8, 33)]
    image = spots_on_noise(shape, spots, 8.0, seed=5)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the noise floor's, should the estimate meet it
        whole = zub_srm.segment(image, "auto")
        labels = zub_srm_dask.segment(da.from_array(image, chunks=chunk), "auto").compute(scheduler="sync")
    assert all(kept(whole, spots, shape))
    assert all(kept(labels, spots, shape))
