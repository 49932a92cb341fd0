"""--wait-for-workers: one default and one help for every command that runs on a Dask cluster,
and that default the one a zarr image's run waits for."""

import numpy as np
import pytest
from cli_support import blobs, run

from zub_srm_cli import cluster
from zub_srm_common.dask_bounds import WORKER_WAIT


def option_help(capsys, command):
    """The help of --wait-for-workers in `zub-srm COMMAND --help`, on one line."""
    status, out, _ = run(capsys, command, "--help")
    assert status == 0
    text = " ".join(out.split())
    start = text.index("--wait-for-workers SECONDS ") + len("--wait-for-workers SECONDS ")
    return text[start : text.index(")", text.index("(default:", start)) + 1]


def test_segment_and_batch_give_the_same_wait_and_say_its_default(capsys):
    segment, batch = option_help(capsys, "segment"), option_help(capsys, "batch")
    assert segment == batch == " ".join(cluster.WORKER_WAIT_HELP.split())
    assert segment.endswith(f"(default: {WORKER_WAIT:g})")


@pytest.mark.parametrize("given, waited", [([], WORKER_WAIT), (["--wait-for-workers", "7"], 7.0)])
def test_a_zarr_image_run_waits_the_default_or_the_given_time(tmp_path, capsys, monkeypatch, given, waited):
    zarr = pytest.importorskip("zarr")
    pytest.importorskip("dask.distributed")
    from zub_srm_dask import cluster as dask_cluster
    from zub_srm_dask import files

    source = tmp_path / "image.zarr"
    zarr.create_array(str(source), shape=(16, 20), chunks=(16, 20), dtype=np.uint8)[...] = blobs((16, 20), np.uint8)
    seen = []

    def no_cluster(planned, where):  # the run as far as its settings: no scheduler is reached
        seen.append(where.worker_wait)
        raise dask_cluster.ClusterError("stopped before the cluster")

    monkeypatch.setattr(files.FileSegmentation, "run", no_cluster)
    arguments = ["segment", source, "-o", tmp_path / "labels.zarr", "--scheduler", "tcp://127.0.0.1:9", *given]
    status, _, err = run(capsys, *arguments)
    assert status == 1 and "stopped before the cluster" in err
    assert seen == [waited]
