"""The speed report's side-by-side rounds, growth exponents, phase split and skipped measurements."""

import importlib.util
import shutil
import sys
from pathlib import Path

import numpy as np
import pytest

pytest.importorskip("skimage")
pytest.importorskip("scipy")
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "benchmarks" / "shared"))
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "benchmarks" / "speed"))

import side_by_side
from cases import DTYPES, QUICK_SIZES, same_content
from compare_builds import per_pixel_rows, speed_ups
from measure import measure_in_fresh_process
from phases import SUM_LINE, PhaseSplit, split_phases
from speed_report import Results, SideBySide, growth_exponents, report_markdown, speed_targets

HAS_OPENCV = importlib.util.find_spec("cv2") is not None


@pytest.mark.parametrize("shape", [(48, 64), (12, 16, 16)])
def test_one_side_by_side_job_times_every_call_in_every_round(shape):
    job = {
        "shape": list(shape),
        "dtypes": list(DTYPES),
        "rounds": 3,
        "opencv": HAS_OPENCV and len(shape) == 2,
        "floors": True,
        "threads": {"uint8": [2]},
    }
    outcome = measure_in_fresh_process(job, side_by_side.__file__)
    assert "error" not in outcome, outcome
    expected = {f"zub_srm {dtype}" for dtype in DTYPES} | {f"copy {dtype}" for dtype in DTYPES}
    expected |= {"zub_srm threads=2 uint8", "ndimage.label bool"}
    if job["opencv"]:
        expected |= {f"opencv {dtype}" for dtype in DTYPES}
    assert set(outcome["times"]) == expected
    assert all(len(times) == 3 and min(times) > 0 for times in outcome["times"].values())
    # One content: the thread count changes no label, and every type finds regions.
    assert outcome["regions"]["zub_srm threads=2 uint8"] == outcome["regions"]["zub_srm uint8"]
    assert all(regions > 1 for regions in outcome["regions"].values())


def test_the_types_hold_one_content_at_their_own_precision():
    images = {dtype: same_content((32, 48), np.dtype(dtype).type) for dtype in DTYPES}
    levels = images["float32"].astype(np.float64) * 255
    assert np.abs(images["uint8"] - levels).max() <= 0.5 + 1e-4
    assert np.abs(images["uint16"] / 257 - levels).max() <= 0.5 / 257 + 1e-4
    assert len(np.unique(images["uint16"])) > 4 * len(np.unique(images["uint8"]))


@pytest.mark.parametrize(
    "times, expected",
    [
        ([1.0, 2.0, 4.0], [None, 1.0, 1.0]),  # linear in the pixels
        ([1.0, 4.0, 16.0], [None, 2.0, 2.0]),
        ([1.0, None, 4.0], [None, None, None]),  # a size that failed gives no exponent on either side
    ],
)
def test_growth_exponents_follow_time_against_pixels(times, expected):
    points = list(zip([100, 200, 400], times))
    assert growth_exponents(points) == pytest.approx(expected)


def test_round_ratios_pair_each_round_and_keep_the_range():
    paired = SideBySide((10, 10), {"times": {"a": [2.0, 3.0, 8.0], "b": [1.0, 1.0, 2.0]}})
    spread = paired.round_ratios("a", "b")
    assert (spread.median, spread.low, spread.high) == (3.0, 2.0, 4.0)
    assert paired.round_ratios("a", "missing") is None
    assert paired.ns_per_pixel("b") == pytest.approx(1e7)


def test_a_report_without_measurements_says_what_is_missing_and_marks_no_target():
    results = Results(phases=PhaseSplit(problem="phase_split.cpp did not build: an error"))
    results.skipped = ["opencv: its module `cv2` is not installed"]
    report = report_markdown("# zub_srm benchmark", results, QUICK_SIZES)
    assert "- opencv: its module `cv2` is not installed" in report
    assert "Not measured: phase_split.cpp did not build: an error." in report
    assert "No build comparison given" in report
    lines = report.splitlines()
    targets = lines[lines.index("## Targets") + 4 :]
    targets = targets[: targets.index("")]
    assert len(targets) == len(speed_targets(results, QUICK_SIZES))
    assert all(line.endswith("| n/a |") for line in targets)


def test_a_saved_build_comparison_gives_speed_ups_and_times_over_uint8():
    cases = {
        "2-D uint8 512²": {"old": [2.0, 3.0], "new": [1.0, 1.0], "pixels": 1000},
        "2-D uint16 512²": {"old": [4.0, 4.0], "new": [4.0, 2.0], "pixels": 1000},
    }
    assert speed_ups(cases)["2-D uint8 512²"] == (2.5, 2.0, 3.0)
    rows = per_pixel_rows(cases)
    assert rows[1] == "| 2-D uint16 512² | 4000000.0 | 2000000.0 | 2.00 | 2.00 |"


@pytest.mark.skipif(shutil.which("g++") is None, reason="needs g++")
def test_the_phase_split_builds_over_this_tree_and_times_every_phase():
    split = split_phases((64,), calls=1)
    assert not split.problem, split.problem
    assert {"reset", "pair order (count and scatter)", "merge walk", "labels", SUM_LINE} <= set(split.phases)
    parts = sum(values[64] for name, values in split.phases.items() if name != SUM_LINE)
    assert split.phases[SUM_LINE][64] == pytest.approx(parts, abs=0.05)
