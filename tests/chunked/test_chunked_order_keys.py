"""With order_sigma, a chunk's records carry the whole array's visiting keys (the smoothed
gradient's length at each pair), so that the stitch visits the pairs across faces, and the small
regions' edges, in the whole-array call's order: the block must hold the keys' reach,
ceil(3 sigma) + 1 pixels, beyond each face."""

import numpy as np
import pytest
from srm_reference import smoothed_gradient_key, smoothed_pixels, smoothing_gain

import zub_srm

zub_srm_dask = pytest.importorskip("zub_srm_dask")


def whole_array_key(image, inside, sigma, pixel, axis):
    levels = smoothed_pixels(
        [(int(v),) for v in image.ravel()], image.shape, inside.ravel().tolist(), sigma, smoothing_gain(256)
    )
    return smoothed_gradient_key(levels, image.shape, inside.ravel().tolist(), pixel, axis)


def block_records(image, inside, sigma, core, halo, min_size=1):
    """_segment_block on the chunk `core` (slices) and `halo` pixels around it."""
    block = tuple(slice(max(0, s.start - halo), min(n, s.stop + halo)) for s, n in zip(core, image.shape))
    resolved = zub_srm._segment_options(image, 32.0, order_sigma=sigma, min_size=min_size)
    return zub_srm._segment_block(
        np.ascontiguousarray(image[block]),
        core_start=[s.start - b.start for s, b in zip(core, block)],
        core_shape=[s.stop - s.start for s in core],
        block_origin=[b.start for b in block],
        array_shape=image.shape,
        low_neighbours=[True] * image.ndim,
        high_neighbours=[True] * image.ndim,
        mask=np.ascontiguousarray(inside[block]),
        pixel_count=int(inside.sum()),
        **resolved,
    )


def high_face_keys(image, inside, sigma, core, axis):
    """The whole array's key of each pair across the core's high face along `axis`, 0 where a
    pixel of the pair lies outside."""
    face = list(core)
    face[axis] = slice(core[axis].stop - 1, core[axis].stop)
    stride = int(np.prod(image.shape[axis + 1 :]))
    pixels = np.ravel_multi_index(np.indices([s.stop - s.start for s in face]).reshape(image.ndim, -1), image.shape)
    pixels += np.ravel_multi_index([s.start for s in face], image.shape)
    flat = inside.ravel()
    return [whole_array_key(image, inside, sigma, int(p), axis) if flat[p] and flat[p + stride] else 0 for p in pixels]


CASES = [
    # shape, sigma (reach), the chunk, masked
    ((20, 22), 1.2, (slice(6, 12), slice(7, 14)), False),
    ((20, 22), 1.2, (slice(6, 12), slice(7, 14)), True),
    ((12, 13, 14), 0.6, (slice(4, 8), slice(4, 8), slice(5, 9)), True),
]


@pytest.mark.parametrize("shape, sigma, core, masked", CASES)
def test_face_records_carry_the_whole_arrays_keys_with_a_halo_of_the_reach(shape, sigma, core, masked):
    rng = np.random.default_rng(3)
    image = rng.integers(0, 256, shape).astype(np.uint8)
    inside = rng.random(shape) > 0.2 if masked else np.ones(shape, bool)
    reach = zub_srm._order_reach(sigma)
    assert reach == int(np.ceil(3 * sigma)) + 1
    faces = {(f["axis"], f["high"]): f for f in block_records(image, inside, sigma, core, reach)["faces"]}
    for axis in range(image.ndim):
        # The high face carries the pair's key, the low face 0: their difference is the key.
        np.testing.assert_array_equal(faces[(axis, True)]["values"], high_face_keys(image, inside, sigma, core, axis))
        assert not faces[(axis, False)]["values"].any()
    # One pixel less of halo and the pairs across the faces read the block's edge.
    short = {(f["axis"], f["high"]): f for f in block_records(image, inside, sigma, core, reach - 1)["faces"]}
    assert any(
        not np.array_equal(short[(axis, True)]["values"], faces[(axis, True)]["values"]) for axis in range(image.ndim)
    )


def test_small_regions_edges_carry_the_whole_arrays_keys():
    rng = np.random.default_rng(5)
    image = rng.integers(0, 256, (20, 22)).astype(np.uint8)
    inside = np.ones(image.shape, bool)
    sigma, core = 1.2, (slice(6, 12), slice(7, 14))
    records = block_records(image, inside, sigma, core, zub_srm._order_reach(sigma), min_size=40)
    assert len(records["edge_codes"]) > 0
    for code, key in zip(records["edge_codes"], records["edge_differences"]):
        pixel, direction = divmod(int(code), image.ndim)
        assert key == whole_array_key(image, inside, sigma, pixel, image.ndim - 1 - direction)


def test_a_block_that_cannot_see_beyond_a_high_face_is_refused():
    image = np.zeros((10, 12), np.uint8)
    resolved = zub_srm._segment_options(image, 32.0, order_sigma=1.0)
    with pytest.raises(ValueError, match="with order_sigma, a block must hold the pixels beyond each high face"):
        zub_srm._segment_block(
            image,
            core_start=(0, 0),
            core_shape=(10, 12),
            block_origin=(0, 0),
            array_shape=(10, 24),
            low_neighbours=(False, False),
            high_neighbours=(False, True),
            **resolved,
        )
