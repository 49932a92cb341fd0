"""A zarr image whose mask leaves a whole chunk out: that chunk's labels are all 0, and the
label image is still complete (each chunk is stored, an all-zero one too, as the writer's
check of a complete output and a resumed run read the chunks' files)."""

import numpy as np
import pytest
from cli_support import blobs, run

zarr = pytest.importorskip("zarr")
da = pytest.importorskip("dask.array")
zub_srm_dask = pytest.importorskip("zub_srm_dask")


def test_a_chunk_wholly_outside_the_mask_is_written(tmp_path, capsys):
    image = blobs((32, 32), np.uint8)
    stored = zarr.create_array(str(tmp_path / "image.zarr"), shape=image.shape, chunks=(16, 16), dtype=image.dtype)
    stored[...] = image
    mask = np.ones(image.shape, bool)
    mask[:16, :16] = False  # the first chunk
    np.save(tmp_path / "mask.npy", mask)
    output = tmp_path / "out.zarr"
    status, _, err = run(capsys, "segment", tmp_path / "image.zarr", "-o", output, "--mask", tmp_path / "mask.npy")
    assert (status, err) == (0, ""), err
    labels = zarr.open_array(str(output / "labels" / "segmentation" / "0"), mode="r")[...]
    expected = zub_srm_dask.segment(da.from_array(image, chunks=16), mask=mask).compute(scheduler="sync")
    np.testing.assert_array_equal(labels, expected)
    assert not labels[:16, :16].any()
