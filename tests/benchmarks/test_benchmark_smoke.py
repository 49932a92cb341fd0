"""The benchmark's images and its measurement of one job, on tiny images."""

import sys
from pathlib import Path

import numpy as np
import pytest

pytest.importorskip("skimage")
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "benchmarks" / "shared"))
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "benchmarks" / "speed"))

import threads
from cases import DTYPES, QUICK_SIZES, Case, benchmark_cases, build_image, long_chain_image
from common import Run
from measure import measure_in_fresh_process
from speed_report import Measured, Results, SideBySide, report_markdown, speed_targets


def test_long_chain_differences_fall_strictly_along_each_row():
    image = long_chain_image()
    assert image.shape == (4, 32767) and image.dtype == np.uint16
    differences = np.abs(np.diff(image.astype(np.int64), axis=1))
    assert np.all(np.diff(differences, axis=1) < 0)
    np.testing.assert_array_equal(image[1::2].astype(np.int64) - image[::2], 32768)


@pytest.mark.parametrize(
    "content, shape, dtype",
    [
        ("camera", (48, 64), "uint16"),
        ("camera", (48, 64), "uint32"),
        ("camera strip", (4, 300), "uint16"),
        ("blobs", (16, 16, 16), "uint16"),
    ],
)
def test_wider_pixels_hold_the_8_bit_content_scaled_to_their_range(content, shape, dtype):
    image = build_image(Case(content, shape, dtype, Q=32))
    content_8_bit = build_image(Case(content, shape, "uint8", Q=32))
    assert image.shape == shape and image.dtype == dtype
    scale = np.iinfo(dtype).max // 255
    np.testing.assert_array_equal(image, content_8_bit.astype(dtype) * scale)


def test_one_job_is_measured_in_a_fresh_process(tmp_path):
    path = tmp_path / "image.npy"
    np.save(path, build_image(Case("camera", (64, 64), "uint8", Q=32)))
    job = {
        "image": str(path),
        "method": "zub_srm",
        "params": {"Q": 32.0},
        "repeats": 2,
        "budget_seconds": 10.0,
        "min_timed_seconds": 0.0,
    }
    outcome = measure_in_fresh_process(job)
    assert "error" not in outcome, outcome
    assert len(outcome["times"]) == 2 and min(outcome["times"]) > 0
    assert outcome["regions"] > 1 and outcome["peak_growth_bytes"] >= 0


def test_speed_report_marks_every_target_and_lists_every_case():
    results = Results()
    for case in benchmark_cases(QUICK_SIZES):
        results.floors[case.shape] = 0.001
        for method in ("zub_srm", *case.peers):
            outcome = {"times": [0.01], "cold_only": False, "peak_growth_bytes": 20 * case.pixels, "regions": 5}
            results.measured.append(Measured(case, method, {"Q": case.Q}, outcome))
    shapes = [(side,) * 2 for side in QUICK_SIZES.growth_sides] + [
        (side,) * 3 for side in QUICK_SIZES.growth_volume_sides
    ]
    for shape in shapes:
        names = [
            f"{method} {dtype}" for method in ("zub_srm", "zub_srm threads=4", "opencv", "copy") for dtype in DTYPES
        ]
        results.side_by_side[shape] = SideBySide(shape, {"times": {name: [0.01, 0.02] for name in names}})
    results.builds = {"command": "compare", "cases": {"2-D uint8 512²": {"old": [0.2], "new": [0.1], "pixels": 512**2}}}
    lines = report_markdown("# zub_srm benchmark", results, QUICK_SIZES).splitlines()
    targets = lines[lines.index("## Targets") + 4 :]
    targets = targets[: targets.index("")]
    assert len(targets) == len(speed_targets(results, QUICK_SIZES))
    assert all(line.endswith(("| pass |", "| **miss** |")) for line in targets)
    heading = next(line for line in lines if line.startswith("## Cases"))
    cases = lines[lines.index(heading) + 4 :]
    cases = cases[: cases.index("")]
    assert len(cases) == len(results.measured) + len(results.floors)
    assert sum("| memory floor | write + read " in line for line in cases) == len(results.floors)


def test_thread_throughput_is_measured_for_threads_and_processes():
    setting = threads.Setting(image_count=2, side=64, workers=(1, 2), rounds=1)
    rows = threads.measure(setting)
    assert [row[0] for row in rows] == [1, 2]
    assert all(seconds > 0 for row in rows for seconds in row[1:])
    assert "| 2 |" in threads.report(rows, setting, Run("threads.py", []))
