"""The stitch's numbering through the output's folder, not the client: each chunk's task
writes its numbering there, each labels task reads its own, the graphs carry a digest per
chunk and nothing of the numbering, and a file that is not the one written is refused."""

import pickle

import numpy as np
import pytest

da = pytest.importorskip("dask.array")
zub_srm_dask = pytest.importorskip("zub_srm_dask")

from zub_srm_dask import numbering_store  # noqa: E402


def _image(shape=(36, 44), seed=3):
    rng = np.random.default_rng(seed)
    steps = (np.indices(shape).sum(0) // 7 % 4) * 60
    return np.clip(steps + rng.normal(0, 12, shape), 0, 255).astype(np.uint8)


@pytest.fixture
def stored(tmp_path):
    image = _image()
    planned = zub_srm_dask.prepare(da.from_array(image, chunks=(12, 11)), min_size=3)
    folder = tmp_path / numbering_store.NUMBERING_FOLDER
    folder.mkdir()
    return planned, planned.numbering(str(folder)).compute(scheduler="sync"), folder


def test_the_workers_write_each_chunks_numbering_and_the_labels_read_it(stored):
    planned, numbering, folder = stored
    assert isinstance(numbering, numbering_store.StoredNumbering)
    assert sorted(path.name for path in folder.iterdir()) == sorted(f"{flat}.npz" for flat in range(planned.grid.count))
    in_memory = planned.numbering().compute(scheduler="sync")
    assert numbering.offsets == tuple(entry["offset"] for entry in in_memory)
    assert numbering.region_count == in_memory[0]["region_count"]
    for flat, entry in enumerate(in_memory):
        read = numbering_store.read_chunk_numbering(str(folder), flat, numbering.digests[flat])
        for key in numbering_store.NUMBERING_KEYS:
            np.testing.assert_array_equal(read[key], entry[key])
    labels = planned.labels_from(numbering)
    np.testing.assert_array_equal(labels.compute(scheduler="sync"), planned.labels().compute(scheduler="sync"))
    assert labels.dtype == np.int32


def test_neither_graph_carries_the_numbering(stored):
    """The labels graph names each chunk's file and digest; the numbering graph ends in the
    digests: no array of the numbering reaches the client or the scheduler."""
    planned, numbering, folder = stored
    in_memory = planned.numbering().compute(scheduler="sync")
    embedded = len(pickle.dumps(dict(planned.labels_from(in_memory).__dask_graph__())))
    through_store = len(pickle.dumps(dict(planned.labels_from(numbering).__dask_graph__())))
    numbering_bytes = sum(np.asarray(entry[key]).nbytes for entry in in_memory for key in ("labels", "numbers"))
    assert embedded - through_store > numbering_bytes / 2
    assert len(pickle.dumps(numbering)) < 200 * planned.grid.count


@pytest.mark.parametrize(
    "damage",
    [
        lambda path: path.write_bytes(path.read_bytes()[:-5]),
        lambda path: path.unlink(),
        lambda path: (path.unlink(), path.symlink_to(path.with_name("0.npz"))),
    ],
    ids=["truncated", "gone", "a link to another chunk's"],
)
def test_a_labels_task_refuses_a_numbering_that_is_not_the_one_written(stored, damage):
    planned, numbering, folder = stored
    damage(folder / "2.npz")
    with pytest.raises(numbering_store.DamagedNumbering, match="chunk 2 is missing or changed"):
        planned.labels_from(numbering).compute(scheduler="sync")
    assert not numbering_store.kept_chunks_hold_together(numbering)


def test_records_out_of_order_make_no_numbering():
    records = [{"chunk": 1, "sha256": "a", "offset": 0, "region_count": 2}]
    with pytest.raises(ValueError, match="C order"):
        numbering_store.stored_numbering("folder", records)
    records = [{"chunk": 0, "sha256": "a", "offset": 0, "region_count": 2}, {**records[0], "region_count": 3}]
    with pytest.raises(ValueError, match="one region count"):
        numbering_store.stored_numbering("folder", records)
