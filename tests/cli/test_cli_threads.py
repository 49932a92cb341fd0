"""zub-srm segment -j N: the threads of one call, passed to zub_srm.segment(threads=N)."""

import numpy as np
import pytest
from cli_support import blobs, read, run, save

import zub_srm


@pytest.mark.parametrize("jobs, threads", [([], 1), (["-j", "0"], 0), (["--jobs", "3"], 3)])
def test_jobs_reach_the_module_and_leave_the_result_alone(tmp_path, capsys, monkeypatch, jobs, threads):
    calls = []
    segment = zub_srm.segment

    def spy(image, Q, **arguments):
        calls.append(arguments["threads"])
        return segment(image, Q, **arguments)

    monkeypatch.setattr(zub_srm, "segment", spy)
    image = blobs((40, 60), np.uint16)
    source = save(tmp_path / "in.tif", image)
    assert run(capsys, "segment", source, "-o", tmp_path / "out.tif", *jobs)[0] == 0
    assert calls == [threads]
    np.testing.assert_array_equal(read(tmp_path / "out.tif"), segment(image, 32, return_means=True)[1])


@pytest.mark.parametrize("value", ["-1", "two", "1.5"])
def test_jobs_must_be_a_count(tmp_path, capsys, value):
    source = save(tmp_path / "in.tif", blobs((8, 8), np.uint8))
    status, _, err = run(capsys, "segment", source, "-o", tmp_path / "out.tif", "-j", value)
    assert status == 2 and f"the thread or worker count must be a whole number, 0 or more, not '{value}'" in err
    assert not (tmp_path / "out.tif").exists()
