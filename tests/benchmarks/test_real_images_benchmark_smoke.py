"""The quality benchmark's real-image tier on one tiny image, and SAM's masks turned into labels
(SAM itself never runs here)."""

import sys
from pathlib import Path

import numpy as np
import pytest

pytest.importorskip("skimage")
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "benchmarks" / "shared"))
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "benchmarks" / "quality"))

import quality
import real_images
from peers import masks_to_labels


def tiny_nuclei():
    """Two bright blobs on a dark, slightly noisy background, 24 × 32, uint16 of 8-bit values."""
    rng = np.random.default_rng(5)
    y, x = np.indices((24, 32))
    mask = np.zeros((24, 32), np.uint16)
    mask[(y - 8) ** 2 + (x - 7) ** 2 <= 16] = 1
    mask[(y - 15) ** 2 + (x - 24) ** 2 <= 20] = 2
    image = np.where(mask > 0, 180.0, 20.0) + rng.normal(0, 2, mask.shape)
    return np.clip(np.rint(image), 0, 255).astype(np.uint16), mask


def test_tier_scores_a_tiny_image_through_the_quality_benchmark(tmp_path, capsys, monkeypatch):
    images = real_images.halves("tiny", *tiny_nuclei())
    assert [image.role for image in images] == ["decide", "held out", "whole"]
    assert [image.image.shape for image in images] == [(24, 16), (24, 16), (24, 32)]
    assert all(image.truth.min() == 1 and image.levels == 256 for image in images)
    monkeypatch.setattr(real_images, "stardist_images", lambda crop: images)
    output = tmp_path / "REAL_IMAGES.md"
    quality.main(["--real-images", "--quick", "--output", str(output)])
    report = output.read_text()
    assert report.strip() == capsys.readouterr().out.strip()
    for section in ("## F per image", "## Held out: settings chosen on the deciding halves", "## Seconds per call"):
        assert section in report
    row = next(line for line in report.splitlines() if line.startswith("| tiny | whole |"))
    cells = [cell.strip() for cell in row.strip("|").split("|")]
    float(cells[3])  # estimate_q
    assert cells[4] == "1.000"  # Q=32 finds the two blobs exactly
    assert cells[-1] == "–"  # SAM only with --sam
    scores = [float(cell.split(" ")[0]) for cell in cells[4:11]]
    assert all(0 <= F <= 1 for F in scores)
    assert "| 2-D | zub_srm fixed |" in report and "| 3-D |" not in report


def test_without_stardist_the_tier_stops_with_the_install_line(monkeypatch):
    monkeypatch.setitem(sys.modules, "stardist", None)  # import fails
    assert real_images.stardist_images() is None
    with pytest.raises(SystemExit, match="requirements-real-images.txt"):
        real_images.main(["--quick"])


def test_settings_are_chosen_on_the_deciding_half_only():
    image, mask = tiny_nuclei()
    decide, held, whole = real_images.halves("tiny", image, mask)
    good, bad = real_images.SrmCall(8.0), real_images.SrmCall(64.0)

    def measured(real, good_F, bad_F):
        return real_images.Measured(real, 1.0, {good: (good_F, 0.0, 2), bad: (bad_F, 0.0, 2)}, {})

    found = [measured(decide, 0.9, 0.5), measured(held, 0.1, 1.0), measured(whole, 0.1, 1.0)]
    assert real_images.chosen(found, 2, [good, bad], lambda m, call: m.srm[call][0]) == good
    assert real_images.chosen(found, 3, [good, bad], lambda m, call: m.srm[call][0]) is None


def test_stardist_samples_load_as_halves_with_their_masks():
    pytest.importorskip("stardist")
    images = real_images.stardist_images()
    assert [image.name for image in images] == [
        "nuclei 2-D, left half",
        "nuclei 2-D, right half",
        "nuclei 2-D",
        "nuclei 3-D, left half",
        "nuclei 3-D, right half",
        "nuclei 3-D",
    ]
    whole_2d, whole_3d = images[2], images[5]
    assert whole_2d.image.shape == (512, 512) and whole_3d.image.ndim == 3
    assert np.unique(whole_2d.truth).size == 126  # 125 nuclei and the background
    assert (whole_2d.levels, whole_3d.levels) == (256, 512)


@pytest.mark.parametrize(
    "masks, largest_first, expected",
    [
        # The larger mask takes the overlap; the smaller keeps only what is left.
        ([[1, 1, 0, 0], [0, 1, 1, 1]], True, [2, 1, 1, 1]),
        # The same masks in the other order: the same labels.
        ([[0, 1, 1, 1], [1, 1, 0, 0]], True, [2, 1, 1, 1]),
        # A mask wholly inside a larger one labels nothing; pixels no mask reaches are 0.
        ([[0, 1, 1, 0, 0], [0, 0, 1, 0, 0]], True, [0, 1, 1, 0, 0]),
        # Smallest first, the inner mask keeps its pixels and the outer one takes the rest.
        ([[0, 1, 1, 0, 0], [0, 0, 1, 0, 0]], False, [0, 2, 1, 0, 0]),
        ([], True, [0, 0, 0]),
    ],
)
def test_sam_masks_become_labels_in_order_of_size(masks, largest_first, expected):
    shape = (len(expected),)
    labels = masks_to_labels([np.array(mask, bool) for mask in masks], shape, largest_first)
    np.testing.assert_array_equal(labels, expected)


class MasksOfTheTruth:
    """Stands in for SAM: a mask of the whole image, and one of each true region but the first."""

    def masks(self, image):
        truth = real_images.halves("tiny", *tiny_nuclei())[2].truth
        if image.shape != truth.shape:  # a phantom: the whole image only
            return [np.ones(image.shape, bool)]
        return [np.ones(image.shape, bool)] + [truth == label for label in (2, 3)]


def test_sam_columns_score_both_ways_of_stacking_its_masks(monkeypatch, capsys):
    images = real_images.halves("tiny", *tiny_nuclei())
    monkeypatch.setattr(real_images, "stardist_images", lambda crop: images)
    monkeypatch.setattr(real_images, "load_sam", lambda: (MasksOfTheTruth(), 0.0))
    real_images.main(["--quick", "--sam"])
    report = capsys.readouterr().out
    assert "## SAM" in report
    row = next(line for line in report.splitlines() if line.startswith("| tiny | whole |"))
    cells = [cell.strip() for cell in row.strip("|").split("|")]
    # Largest first, the whole-image mask takes every pixel: one region. Smallest first, the
    # blobs keep theirs and the whole-image mask takes the background: the truth.
    assert float(cells[-2]) < 0.9 and cells[-1] == "1.000"
    assert "| 2-D | SAM | untuned |" in report and "| 2-D | SAM, smallest first | untuned |" in report
    assert sum(line.startswith("| u8, σ = ") for line in report.splitlines()) == len(real_images.SAM_PHANTOMS)
