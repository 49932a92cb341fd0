"""The chunked path's label image on disk: absolute paths and an input the workers cannot see,
one writer at a time, resuming only what still checks (the input's state, the kept numbering
and chunks), and no write through a symbolic link."""

import io
import json
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest
from cli_support import command

da = pytest.importorskip("dask.array")
zarr = pytest.importorskip("zarr")
pytest.importorskip("ome_zarr.writer")
zub_srm_dask = pytest.importorskip("zub_srm_dask")

from zub_srm_dask import files, numbering_store, ome_zarr, output_lock, visibility  # noqa: E402

CHUNKS = (8, 16, 16)


def blocks_and_noise(seed=0, shape=(16, 32, 32)):
    rng = np.random.default_rng(seed)
    z, y, x = np.indices(shape)
    image = ((z // 8 + y // 16 + x // 16) % 3) * 70 + 30 + rng.normal(0, 8, shape)
    return image.clip(0, 255).astype(np.uint8)


def write_input(path, image, chunks=CHUNKS):
    array = zarr.create_array(str(path), shape=image.shape, chunks=chunks, dtype=image.dtype, overwrite=True)
    array[...] = image
    return path


def expected_labels(image, chunks=CHUNKS):
    return zub_srm_dask.segment(da.from_array(image, chunks=chunks)).compute(scheduler="sync")


def level0(output):
    return zarr.open_array(str(output / "labels" / "segmentation" / "0"), mode="r")[...]


def compute(collections):
    import dask

    return dask.compute(*collections, scheduler="sync")


def stopped(after_chunks):
    """A `run` that computes the numbering, then stops the run before the level-0 chunks are
    written, or once they are."""
    done = []

    def run(collections):
        if done:
            if after_chunks:
                compute(collections)
            raise RuntimeError("stopped")
        done.append(len(collections))
        return compute(collections)

    return run


def write(planned, run=compute, **keywords):
    return ome_zarr.write_label_image(
        planned.segmentation.numbering,
        planned.segmentation.labels_from,
        planned.target,
        planned.identity,
        run=run,
        **keywords,
    )


def partials(output):
    return sorted(output.parent.glob(f".{output.name}.partial-*"))


@pytest.fixture
def on_disk(tmp_path):
    """An input on disk, an earlier complete output, and the labels the input gives."""
    image = blocks_and_noise()
    source = write_input(tmp_path / "in.zarr", image)
    output = tmp_path / "out.zarr"
    output.mkdir()
    (output / "earlier").write_text("a complete earlier output")
    return source, output, expected_labels(image)


# ---- paths ----


def test_paths_are_made_absolute_before_any_task(tmp_path, monkeypatch, on_disk):
    monkeypatch.chdir(tmp_path)
    planned = files.plan_file("in.zarr", "out.zarr")
    assert planned.image == tmp_path / "in.zarr" and planned.target.output == tmp_path / "out.zarr"
    monkeypatch.chdir(tmp_path / "out.zarr")  # where a worker started elsewhere would resolve them
    write(planned)
    np.testing.assert_array_equal(level0(tmp_path / "out.zarr"), on_disk[2])


def test_an_input_the_workers_cannot_see_fails_the_run(tmp_path, on_disk):
    source, output, _ = on_disk
    planned = files.plan_file(source, output)
    source.rename(tmp_path / "moved.zarr")
    with pytest.raises(
        visibility.NotVisibleOnWorker, match=r"in\.zarr/zarr\.json: the Dask worker on .* cannot see the input"
    ):
        write(planned)
    assert (output / "earlier").read_text() == "a complete earlier output"


def test_chunks_never_written_read_as_the_fill_value(tmp_path):
    image = np.zeros((16, 32, 32), np.uint8)
    image[:8, :16, :16] = blocks_and_noise()[:8, :16, :16]
    array = zarr.create_array(str(tmp_path / "in.zarr"), shape=image.shape, chunks=CHUNKS, dtype=np.uint8)
    array[:8, :16, :16] = image[:8, :16, :16]  # the other chunks have no file
    assert len(list((tmp_path / "in.zarr" / "c").rglob("*"))) < 8
    write(files.plan_file(tmp_path / "in.zarr", tmp_path / "out.zarr"))
    np.testing.assert_array_equal(level0(tmp_path / "out.zarr"), expected_labels(image))


# ---- one writer at a time ----

SECOND_WRITER = """
import sys
from zub_srm_dask import files, output_lock
try:
    files.segment_file(sys.argv[1], sys.argv[2], workers=1, progress=False)
except output_lock.OutputInUse as error:
    print(error)
    sys.exit(3)
"""


def test_a_second_writer_is_refused_while_a_run_holds_the_output(on_disk):
    source, output, expected = on_disk
    seen = []

    def run_with_a_second_writer(collections):
        if not seen:
            cli = subprocess.run(
                command("segment", source, "-o", output, "-Q", "8", "--force"),
                capture_output=True,
                text=True,
                timeout=120,
            )
            library = subprocess.run(
                [sys.executable, "-c", SECOND_WRITER, str(source), str(output)],
                capture_output=True,
                text=True,
                timeout=120,
            )
            seen.append((cli, library, (output / "earlier").exists()))
        return compute(collections)

    write(files.plan_file(source, output), run=run_with_a_second_writer)
    cli, library, earlier_kept = seen[0]
    assert cli.returncode == 2 and cli.stderr.count("\n") == 1
    assert "another run is writing it (it holds .out.zarr.lock)" in cli.stderr
    assert library.returncode == 3 and "another run is writing it" in library.stdout
    assert earlier_kept
    np.testing.assert_array_equal(level0(output), expected)
    assert not (output.parent / ".out.zarr.lock").exists() and not partials(output)


def test_the_lock_is_taken_again_once_released_and_reentrant_in_its_thread(tmp_path):
    output = tmp_path / "out.zarr"
    with output_lock.output_lock(output):
        with output_lock.output_lock(output):  # the run's writer inside the run
            pass
        assert output_lock.lock_file(output).exists()
    with output_lock.output_lock(output):
        pass


# ---- resuming only what checks ----


def changed_chunk(path):
    array = zarr.open_array(str(path), mode="r+")
    array[:8, :16, :16] = 255 - array[:8, :16, :16]


def rewritten(path):
    write_input(path, blocks_and_noise(seed=7))


@pytest.mark.parametrize("change", [changed_chunk, rewritten], ids=["one chunk changed", "rewritten whole"])
@pytest.mark.parametrize("after_chunks", [False, True], ids=["after the numbering", "after the chunks"])
def test_a_changed_input_starts_afresh(on_disk, change, after_chunks):
    source, output, _ = on_disk
    with pytest.raises(RuntimeError, match="stopped"):
        write(files.plan_file(source, output), run=stopped(after_chunks))
    change(source)
    write(files.plan_file(source, output))
    np.testing.assert_array_equal(level0(output), expected_labels(zarr.open_array(str(source))[...]))
    assert not partials(output)


def test_an_input_changed_during_the_run_fails_and_keeps_the_earlier_output(on_disk):
    source, output, _ = on_disk
    planned = files.plan_file(source, output)

    def changing(collections):
        changed_chunk(source)
        return compute(collections)

    with pytest.raises(ome_zarr.IncompleteOutput, match="the input changed while it was segmented"):
        write(
            planned, run=changing, input_unchanged=lambda: files.store_state.store_state(source) == planned.input_state
        )
    assert (output / "earlier").read_text() == "a complete earlier output"


def edit_numbering(partial, edit, digest):
    path = partial / ome_zarr.NUMBERING_FILE
    with np.load(path) as stored:
        arrays = dict(stored)
    edit(arrays)
    buffer = io.BytesIO()
    np.savez(buffer, **arrays)
    path.write_bytes(buffer.getvalue())
    if digest:  # as one that knows the format would
        state = json.loads((partial / ome_zarr.STATE_FILE).read_text())
        import hashlib

        state["numbering"] = hashlib.sha256(buffer.getvalue()).hexdigest()
        (partial / ome_zarr.STATE_FILE).write_text(json.dumps(state))


def offsets_shifted(arrays):
    arrays["offsets"][1] += 3


def one_chunk_fewer(arrays):
    arrays["count"] = arrays["count"] - 1


def chunk_file(partial, name="c/0/0/0"):
    return partial / "labels" / "segmentation" / "0" / name


def chunk_numbering_edited(partial):
    """A chunk's numbering with its first number changed, as one that knows the format would."""
    path = partial / numbering_store.NUMBERING_FOLDER / "1.npz"
    with np.load(path) as stored:
        arrays = dict(stored)
    arrays["numbers"] = arrays["numbers"] + 1
    np.savez(path, **arrays)


DAMAGES = {
    "offsets edited": lambda partial: edit_numbering(partial, offsets_shifted, digest=False),
    "a chunk's numbering edited": chunk_numbering_edited,
    "a chunk's numbering gone": lambda partial: (partial / numbering_store.NUMBERING_FOLDER / "0.npz").unlink(),
    "offsets edited, digest too": lambda partial: edit_numbering(partial, offsets_shifted, digest=True),
    "chunk count edited, digest too": lambda partial: edit_numbering(partial, one_chunk_fewer, digest=True),
    "a chunk truncated to 7 bytes": lambda partial: chunk_file(partial).write_bytes(
        chunk_file(partial).read_bytes()[:7]
    ),
    "a chunk's record gone": lambda partial: (partial / ome_zarr.WRITTEN_FOLDER / "0.0.0").unlink(),
    "a chunk replaced by a link": lambda partial: (
        chunk_file(partial).unlink(),
        chunk_file(partial).symlink_to(chunk_file(partial, "c/1/1/1")),
    ),
}


@pytest.mark.parametrize("damage", DAMAGES.values(), ids=DAMAGES.keys())
def test_a_damaged_partial_output_is_computed_again(on_disk, damage):
    source, output, expected = on_disk
    with pytest.raises(RuntimeError, match="stopped"):
        write(files.plan_file(source, output), run=stopped(after_chunks=True))  # numbering and level 0 kept
    (partial,) = partials(output)
    damage(partial)
    write(files.plan_file(source, output))
    labels = level0(output)
    np.testing.assert_array_equal(labels, expected)
    assert np.array_equal(np.unique(labels), np.arange(1, labels.max() + 1))


def test_the_stitchs_numbering_holds_together_and_edits_do_not():
    image = blocks_and_noise()
    numbers = zub_srm_dask.prepare(da.from_array(image, chunks=CHUNKS)).numbering().compute(scheduler="sync")
    assert ome_zarr.numbering_holds_together(numbers)
    edits = [
        lambda n: n[0].update(offset=1),
        lambda n: n[2].update(offset=n[1]["offset"] - 1),
        lambda n: n[1].update(numbers=n[1]["numbers"] + 1),
        lambda n: n[1].update(unowned=n[1]["unowned"][::-1]) if len(n[1]["unowned"]) > 1 else n[1].update(unowned=[0]),
        lambda n: n[0].update(labels=-n[0]["labels"]),
    ]
    for edit in edits:
        edited = [dict(entry) for entry in numbers]
        edit(edited)
        assert not ome_zarr.numbering_holds_together(edited)


# ---- never through a link ----


def test_a_partial_that_is_a_link_is_never_followed(tmp_path, on_disk):
    source, output, expected = on_disk
    planned = files.plan_file(source, output)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / ome_zarr.STATE_FILE).write_text(json.dumps({"identity": planned.identity}))
    link = output.with_name(f"{planned.target.partial_prefix}0123456789abcdef")
    link.symlink_to(elsewhere)
    write(planned)
    assert sorted(path.name for path in elsewhere.iterdir()) == [ome_zarr.STATE_FILE]
    assert not output.is_symlink() and link.is_symlink()
    np.testing.assert_array_equal(level0(output), expected)


def test_an_output_that_is_a_link_is_replaced_as_a_link(tmp_path, on_disk):
    source, output, expected = on_disk
    output.rename(tmp_path / "linked.zarr")
    output.symlink_to(tmp_path / "linked.zarr")
    write(files.plan_file(source, output))
    assert not output.is_symlink()
    np.testing.assert_array_equal(level0(output), expected)
    assert (tmp_path / "linked.zarr" / "earlier").read_text() == "a complete earlier output"


def test_a_lock_file_that_is_a_link_is_refused(tmp_path, on_disk):
    source, output, _ = on_disk
    output_lock.lock_file(output).symlink_to(tmp_path / "anywhere")
    with pytest.raises(output_lock.OutputInUse, match="lock file is a symbolic link"):
        write(files.plan_file(source, output))
    assert not (tmp_path / "anywhere").exists()


# ---- a command killed part way resumes to the same labels ----


@pytest.mark.parametrize("how", [signal.SIGKILL, signal.SIGTERM], ids=["SIGKILL", "SIGTERM"])
def test_a_killed_run_resumes_to_the_same_labels(tmp_path, how):
    image = blocks_and_noise(shape=(64, 256, 256))  # long enough a second pass to be cut short
    source = write_input(tmp_path / "in.zarr", image, chunks=(32, 32, 32))
    output = tmp_path / "out.zarr"
    run = command("segment", source, "-o", output, "-j", "2")
    process = subprocess.Popen(run, start_new_session=True, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 120
        while not list(tmp_path.glob(".out.zarr.partial-*/" + ome_zarr.NUMBERING_FILE)):
            assert process.poll() is None and time.monotonic() < deadline, "the run ended before the numbering was kept"
            time.sleep(0.01)
        time.sleep(0.3)  # into the second pass
        os.killpg(process.pid, how)
        ended = process.wait(timeout=60)
    finally:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    if how == signal.SIGTERM and ended == 0:
        # The command's SIGTERM handler raises its exception where Python ignores it (in
        # distributed's garbage-collector callback, at times), and then ignores any further
        # SIGTERM: the run goes on to a complete output.
        np.testing.assert_array_equal(level0(output), expected_labels(image, chunks=(32, 32, 32)))
        pytest.xfail("SIGTERM was lost in a garbage-collector callback: the run completed")
    assert not output.exists() and partials(output), f"exit status {ended} after {how.name}"
    finished = subprocess.run(run, capture_output=True, text=True, timeout=180)
    assert finished.returncode == 0, finished.stderr
    np.testing.assert_array_equal(level0(output), expected_labels(image, chunks=(32, 32, 32)))
    assert not partials(output)


@pytest.mark.parametrize("failing", [ome_zarr.NUMBERING_FILE, "0.0.0"], ids=["the numbering", "a chunk's record"])
def test_a_full_disk_keeps_the_earlier_output_and_the_next_run_completes(monkeypatch, on_disk, failing):
    import errno

    source, output, expected = on_disk
    write_whole = ome_zarr._write_whole

    def full_disk(path, data):
        if path.name == failing:
            raise OSError(errno.ENOSPC, "No space left on device")
        write_whole(path, data)

    monkeypatch.setattr(ome_zarr, "_write_whole", full_disk)
    with pytest.raises(OSError, match="No space left"):
        write(files.plan_file(source, output))
    assert (output / "earlier").read_text() == "a complete earlier output"
    monkeypatch.setattr(ome_zarr, "_write_whole", write_whole)
    write(files.plan_file(source, output))
    np.testing.assert_array_equal(level0(output), expected)
