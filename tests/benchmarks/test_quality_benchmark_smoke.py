"""The quality benchmark's phantoms, scores and report, on tiny images."""

import sys
from pathlib import Path

import numpy as np
import pytest

pytest.importorskip("skimage")
pytest.importorskip("matplotlib")
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "benchmarks" / "shared"))
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "benchmarks" / "quality"))

import quality
from conditions import Condition, noisy_image
from phantoms import MIN_CONTRAST, adjacent_pairs, phantom
from scoring import score
from skimage.metrics import adapted_rand_error, variation_of_information

import zub_srm


@pytest.mark.parametrize("kind, shape", [("cells", (64, 80)), ("blobs", (24,) * 3), ("spheres", (24,) * 3)])
def test_phantoms_are_rebuilt_from_their_seed_with_connected_truth(kind, shape):
    picture, truth = phantom(kind, shape, seed=3)
    again, same_truth = phantom(kind, shape, seed=3)
    np.testing.assert_array_equal(picture, again)
    np.testing.assert_array_equal(truth, same_truth)
    assert picture.shape == truth.shape == shape and truth.dtype == np.int32
    labels = np.unique(truth)
    np.testing.assert_array_equal(labels, np.arange(1, len(labels) + 1))
    assert len(labels) > 3
    if kind != "cells":  # no anti-aliasing in 3-D: one level per region
        levels = {label: np.unique(picture[truth == label]) for label in labels}
        assert all(len(level) == 1 for level in levels.values())
        for a, b in adjacent_pairs(truth, len(labels) + 1):
            assert abs(levels[a][0] - levels[b][0]) >= MIN_CONTRAST


def test_the_three_storages_hold_the_same_noisy_picture():
    picture, _ = phantom("cells", (48, 48), seed=1)
    stored = {
        storage: noisy_image(picture, Condition("cells", "gauss", 15, storage), seed=1)
        for storage in ("u8", "u16", "12-bit")
    }
    assert stored["u8"].dtype == np.uint8 and stored["u16"].dtype == stored["12-bit"].dtype == np.uint16
    assert stored["12-bit"].max() <= 4095
    u8, u16, twelve_bit = (stored[s].astype(float) for s in ("u8", "u16", "12-bit"))
    assert np.abs(u16 / 257 - u8).max() <= 0.5 + 1e-9
    assert np.abs(twelve_bit * 255 / 4095 - u8).max() <= 0.6


def test_scores_are_scikit_image_s_and_perfect_for_the_truth():
    rng = np.random.default_rng(0)
    truth = rng.integers(1, 6, (30, 40))
    labels = rng.integers(0, 9, (30, 40))
    measured = score(truth, labels)
    assert measured.F == pytest.approx(1 - adapted_rand_error(truth, labels)[0])
    assert measured.VI == pytest.approx(sum(variation_of_information(truth, labels)))
    assert measured.regions == len(np.unique(labels))
    perfect = score(truth, truth * 7 + 3)  # other numbers, same regions
    assert perfect.F == pytest.approx(1.0) and perfect.VI == pytest.approx(0.0, abs=1e-12)


def test_srm_finds_a_clean_two_region_phantom():
    truth = np.ones((40, 60), np.int32)
    truth[:, 25:] = 2
    image = np.where(truth == 1, 60, 180).astype(np.uint8)
    measured = score(truth, zub_srm.segment(image, 32))
    assert (measured.F, measured.regions) == (pytest.approx(1.0), 2)
    assert measured.VI == pytest.approx(0.0, abs=1e-12)


def test_quick_run_writes_a_sane_report_and_plot(tmp_path, capsys):
    output = tmp_path / "QUALITY.md"
    quality.main(["--quick", "--jobs", "1", "--output", str(output)])
    report = output.read_text()
    assert report.strip() == capsys.readouterr().out.strip()
    assert (tmp_path / quality.PLOT_NAME).stat().st_size > 0
    for section in (
        "## Targets",
        "## Best setting per condition",
        "## Cross-validated",
        "## One fixed setting per method",
        "## Times",
        "## zub_srm's range and statistical_levels",
    ):
        assert section in report
    # Each condition's row of the main table: every column's F within [0, 1].
    rows = [line for line in report.splitlines() if line.startswith("| u8, σ = 15 |")]
    scores = [float(cell.split("/")[0]) for cell in rows[0].split("|")[3:10] if "/" in cell]
    assert len(scores) == 7 and all(0 <= F <= 1 for F in scores)


def test_colour_and_float_benchmark_runs_and_reports_every_row(capsys):
    import colour_quality

    colour_quality.main(["--quick", "--jobs", "1"])
    report = capsys.readouterr().out
    lines = report.splitlines()
    for condition in colour_quality.COLOUR_CONDITIONS:  # a row per contender, one of targets
        assert sum(f"| {condition.name} |" in line for line in lines) == len(colour_quality.CONTENDERS) + 1
    assert report.count("| +0.0000 |") == len(colour_quality.FLOAT_CONDITIONS)  # floats give the 8-bit labels


def test_equal_luminance_phantoms_have_one_luminance():
    import colour_quality

    picture, _ = phantom("cells", (64, 80), seed=2)
    colour = colour_quality.equal_luminance(picture)
    np.testing.assert_allclose(colour @ colour_quality.LUMINANCE, colour_quality.GREY_LUMINANCE)
    assert colour.min() >= 0 and colour.max() <= 255 and np.ptp(colour[..., 0]) > 100


def test_a_narrowed_plan_keeps_the_named_conditions_and_the_first_seeds():
    plan = quality.narrowed(quality.FULL_PLAN, "Poisson, 3-D blobs", 3)
    assert sorted(c.name for c in plan.conditions) == ["3-D blobs, u8, σ = 15", "u8, Poisson"]
    assert all(list(seeds) == [0, 1, 2] for seeds in plan.seeds.values())
    assert quality.narrowed(quality.FULL_PLAN, None, None) == quality.FULL_PLAN
    with pytest.raises(SystemExit, match="no condition's name holds"):
        quality.narrowed(quality.FULL_PLAN, "texture", None)
