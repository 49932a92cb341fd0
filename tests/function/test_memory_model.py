"""The working memory per pixel that sizes Dask workers and the command's pool
(zub_srm_common.memory_model): what segment()'s tables take, and what its docstring and the
README say they take."""

import re
from pathlib import Path

import numpy as np
import pytest

import zub_srm
from zub_srm_common.memory_model import FLOAT_LEVEL_BYTES, segmenter_bytes_per_pixel

ROOT = Path(__file__).resolve().parents[2]
# The cache holds its tables in whole huge pages (2 MiB): a few pages more than they take.
ROUNDING_BYTES = 3 * 2**21
# Beside the tables of one entry a pixel, a call's sort keeps tables of one entry a slot (2^16
# slots for 16- and 32-bit levels, counted and placed): a few MiB whatever the image's size.
SORT_TABLE_BYTES = 4 * 2**20


@pytest.mark.parametrize("shape", [(2000, 2000), (160, 160, 160)], ids=["2-D", "3-D"])
@pytest.mark.parametrize("dtype", ["uint8", "uint16", "uint32", "float32"])
@pytest.mark.parametrize("channels", [1, 3])
def test_the_model_is_what_the_tables_of_a_call_take(shape, dtype, channels):
    rng = np.random.default_rng(1)
    keywords = {"levels": None, "channel_axis": -1 if channels > 1 else None}
    if dtype == "float32":
        keywords = {"data_range": (0, 250), "channel_axis": keywords["channel_axis"]}

    def cached_after(image_shape):
        image = rng.integers(0, 250, image_shape + ((channels,) if channels > 1 else ())).astype(dtype)
        zub_srm.release_memory()
        labels = zub_srm.segment(image, **keywords)
        del labels  # its label image goes back to the cache too
        return zub_srm.cached_memory()

    # What does not grow with the image: the tables of a call on a few pixels.
    fixed = cached_after((4,) * len(shape))
    assert fixed <= SORT_TABLE_BYTES
    cached = cached_after(shape)
    pixels = int(np.prod(shape))
    # A float image's 16-bit levels are a NumPy array, outside the cache.
    tables = segmenter_bytes_per_pixel(len(shape), dtype, channels)
    tables -= FLOAT_LEVEL_BYTES * channels if dtype == "float32" else 0
    assert tables * pixels <= cached <= tables * pixels + fixed + ROUNDING_BYTES


def test_the_docstring_and_the_readme_state_the_model():
    notes = " ".join(zub_srm.segment.__doc__.split())
    two, three = (segmenter_bytes_per_pixel(ndim, "uint8") - 8 for ndim in (2, 3))
    assert f"take {two} + 8 C bytes a pixel for C channels in 2-D ({three} + 8 C in 3-D; 4 more a pair for uint32)" in (
        notes
    )
    limits = " ".join((ROOT / "README.md").read_text().split())
    grey = {f"{ndim}{dtype}": segmenter_bytes_per_pixel(ndim, dtype) for ndim in (2, 3) for dtype in ("u1", "u4")}
    stated = (
        f"about {grey['2u1']} bytes per pixel in 2-D (up to {grey['2u4']} for uint32) and {grey['3u1']} per voxel "
        f"in 3-D (up to {grey['3u4']} for uint32)"
    )
    assert re.search(re.escape(stated), limits)
