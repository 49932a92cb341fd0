"""Study: ways Q="auto" could read texture, and where its size walk loses textured objects.

    python benchmarks/quality/texture_scale_study.py --output benchmarks/reports/TEXTURE_SCALE_STUDY.md

    python benchmarks/quality/texture_scale_study.py --held-out \
        --output benchmarks/reports/TEXTURE_SCALE_STUDY_HELD_OUT.md

(the held-out halves and odd seeds, read only to report the candidates chosen on the others).

Q="auto" takes Q from the pixels' noise (the median residual of a 3 × 3 kernel that vanishes on
planes), so a smooth variation inside objects (texture, shading) that is larger than the pixel
noise counts for nothing, and the merge test keeps every texture patch. White noise averaged
over blocks of k^N pixels falls to σ / k^(N/2); a texture whose correlation is longer than the
block does not. The candidate noise is therefore the largest of k^(N/2) times the noise of the
image averaged over blocks of k = 1, 2, 4 (pooled over the residuals, or the upper band as
auto's estimate takes it), and the candidate Q = min(estimate_q, (levels / 2 σ_k)²).

A second table reads the trial segmentations a criterion over Q would see: the regions left and
F at estimate_q × 4^-k, k = 0 … 5, for the stability of the partition across neighbouring Q.

A third reads the variation on the regions of a first segmentation: r, the pixels' variance
about their region's mean over the regions of at least the minimum size, over the pixel noise's
variance, at estimate_q. Piecewise-constant regions under noise give r near 1, texture more.
The candidate rule: where r > TEXTURE_RATIO, Q = estimate_q / r and the default's statistical
levels (all levels) instead of 16. The next table gives r on every phantom condition of
quality.py (its even seeds; the odd ones with --held-out), which the rule must leave alone.

r inside is r on auto's own regions (the size walk keeps small objects of clear contrast
apart, so that they are not variation of the region around them) over their interior pixels
only (the mixed pixels of edges are not variation either); where r inside > INSIDE_RATIO the
table gives F at Q = estimate_q / r inside and / r inside², with all statistical levels.

The last reads the size walk on tests/function/test_automatic_texture.py's images: auto's own
call, whose size walk keeps a small region that stands out by more than the pixel noise, beside
the plain size walk (min_size 200) at the same Q and 16 levels.

What the reports show (no candidate is adopted; Q="auto" is unchanged):

- The noise at coarser scales lowers Q by at most 1.9× on the nuclei image, whose best Q under
  16 levels is 8 to 16, 40 to 80 times below estimate_q: texture there is not a finer noise.
- The trial segmentations' region counts fall steadily on the nuclei and on the σ = 30
  phantoms alike: no plateau tells the scale apart.
- r separates the tuning data (phantoms at most 2.90, gradient 40 + σ = 5; textured cases at
  least 3.30, though the nuclei 3-D left half, 2.85, falls below), and the rule lifts the
  held-out nuclei 2-D half from F 0.158 to 0.927 (Q=32: 0.925, the best fixed setting 0.952),
  the held-out 3-D half from 0.205 to 0.629 (Q=32: 0.726) and the held-out textured cases from
  0.33-0.82 to 0.996-1.000; but a held-out gradient phantom reaches r = 3.09 against the
  threshold of 3.1, and Q / r with all levels, forced on the tuning gradient phantom of seed 0,
  gives F 0.808 against 0.983: the margin is not there. It also leaves the texture test's images
  alone (r 1.7-2.5).
- r inside separates them well: at most 1.36-1.40 on every phantom condition (gradient
  40 + σ = 5; blur 1.23; the rest 1.03 or less) and 0.93-1.03 on the spot cases, against
  2.53-5.42 on the textured cases on a shaded background and 2.65-4.05 (2-D) and 3.05-3.13
  (3-D) on the nuclei halves. How far it should lower Q is open: Q / r inside² with all levels
  gives the nuclei 0.880 (2-D left), 0.930 (2-D right, held out; Q=32: 0.925, best fixed
  0.952), 0.684 and 0.686 (3-D; Q=32: 0.720, 0.726), but costs the textured cases up to 0.11
  F, whose Q, lowered by their shading, Q / r inside suits (0.974-1.000); the texture test's
  images keep their patches either way (the size walk, below).
- On those images the size walk, not Q, loses the objects: with the plain walk at the same Q,
  3 to 8 of 8 objects are whole, under auto's walk 0 to 2. A texture patch of a few noise
  deviations stands out from its neighbours as a small spot of clear contrast does, and widening
  the walk's noise loses spots of 3 deviations before it joins the patches (measured with a
  temporary build that scaled the walk's noise by 1.5, 2 and 3: at 2, 5 to 10 % of the spots
  of at least 3 deviations in real_cases.py's seeds 0 and 2 are lost, while the four images
  still fall into 32 to 46 regions with at most 2 objects whole).

Scored on the tuning data only unless --held-out: the real images' left halves, the even seeds
of real_cases.py's textured and spot cases, and the even seeds of a few phantom conditions of
quality.py. Every call uses auto's statistical levels (16) and its minimum size (200 px in
2-D, 1000 voxels in 3-D) with the plain size walk (an explicit Q reads no contrast), so "auto,
plain walk" is today's Q under the same walk, and "auto" the call as users make it.
"""

import argparse
import sys
import warnings
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "shared"))  # the helpers the studies share
sys.path.insert(0, str(Path(__file__).resolve().parent))

import numpy as np
from conditions import STORAGES, Condition, noisy_image
from phantoms import phantom
from scipy import ndimage
from scoring import score

import zub_srm

SCALES = (1, 2, 4)  # block sides the noise is measured at
STATISTICAL_LEVELS = 16
TUNED_Q = (1.0, 2.0, 4.0, 8.0, 16.0, 32.0, 64.0, 128.0, 256.0, 512.0, 1024.0, 4096.0)
PHANTOM_CONDITIONS = (
    Condition("cells", "gauss", 5, "u8"),
    Condition("cells", "gauss", 15, "u8"),
    Condition("cells", "gauss", 30, "u8"),
    Condition("cells", "blur", 15, "u8"),
    Condition("cells", "gradient", 5, "u8"),
    Condition("blobs", "gauss", 15, "u8"),
)
PHANTOM_SHAPES = {"cells": (512, 512), "blobs": (128,) * 3, "spheres": (128,) * 3}
# Φ⁻¹(3/4) times the residual kernel's gain on white noise, as in auto's noise estimate.
RESIDUAL_SCALE = 0.6744897501960817 * 6.0
NOISE_BANDS = 8


def block_means(image, k):
    if k == 1:
        return image.astype(np.float64)
    crop = tuple(slice(0, (n // k) * k) for n in image.shape)
    cut = image[crop].astype(np.float64)
    shape = [s for n in cut.shape for s in (n // k, k)]
    return cut.reshape(shape).mean(axis=tuple(range(1, 2 * cut.ndim, 2)))


def residuals(image):
    """The 3 × 3 kernel (1, -2, 1) ⊗ (1, -2, 1) over each slice's last two axes, and the 3 × 3
    sums around each residual (for the bands)."""
    kernel = np.outer([1, -2, 1], [1, -2, 1]).astype(np.float64)
    box = np.ones((3, 3))
    if image.ndim == 3:
        kernel, box = kernel[None], box[None]
    inner = tuple(slice(None) if a < image.ndim - 2 else slice(1, -1) for a in range(image.ndim))
    r = ndimage.correlate(image, kernel, mode="nearest")[inner].ravel()
    s = ndimage.correlate(image, box, mode="nearest")[inner].ravel()
    return np.abs(r), s


def noise_at(image, k, band):
    """k^(N/2) times the noise of the image averaged over blocks of side k: pooled, or the upper
    band's (the 6th of 8 bands of the local sum, as auto's estimate reads signal-dependent noise)."""
    magnitudes, sums = residuals(block_means(image, k))
    pooled = np.median(magnitudes) / RESIDUAL_SCALE
    value = pooled
    if band:
        bounds = np.quantile(sums, np.arange(1, NOISE_BANDS) / NOISE_BANDS)
        which = np.searchsorted(bounds, sums, side="right")
        deviations = sorted(
            np.median(magnitudes[which == b]) / RESIDUAL_SCALE
            for b in range(NOISE_BANDS)
            if (which == b).sum() >= max(256, magnitudes.size // 32)
        )
        if deviations:
            value = max(pooled, deviations[(3 * (len(deviations) - 1) + 2) // 4] - 0.05 * pooled)
    return max(0.5, value) * k ** (image.ndim / 2)


def candidate_q(image, levels, band):
    sigma = max(noise_at(image, k, band) for k in SCALES if min(image.shape) // k >= 8)
    return min(zub_srm.estimate_q(image, levels=levels), (levels / (2 * sigma)) ** 2)


def cases(held_out):
    import real_cases
    import real_images

    role = "held out" if held_out else "decide"
    for real in real_images.stardist_images() or []:
        if real.role == role:
            yield real.name, real.image, real.truth, real.levels
    parity = 1 if held_out else 0
    for name in ("textured 2-D", "textured 2-D, flat background", "spots 2-D", "spots 3-D"):
        for seed in (s for s in real_cases.SEEDS if s % 2 == parity):
            image, truth, _ = real_cases.CASES[name](seed)
            yield f"{name}, seed {seed}", image, truth + 1, 256
    for condition in PHANTOM_CONDITIONS:
        for seed in (parity, parity + 2):
            picture, truth = phantom(condition.kind, PHANTOM_SHAPES[condition.kind], seed)
            image = noisy_image(picture, condition, seed)
            yield f"{condition.name}, seed {seed}", image, truth, STORAGES[condition.storage].levels


def f_of(image, truth, levels, Q):
    min_size = 200 if image.ndim == 2 else 1000
    labels = zub_srm.segment(image, Q, levels=levels, statistical_levels=STATISTICAL_LEVELS, min_size=min_size)
    return score(truth, labels).F


# Between the largest r of the phantoms' tuning seeds (2.9, gradient 40 + σ = 5) and the smallest
# of the textured cases' (3.3).
TEXTURE_RATIO = 3.1


def variance_ratio(image, levels, Q):
    """r at Q: see the module's docstring."""
    min_size = 200 if image.ndim == 2 else 1000
    labels = zub_srm.segment(image, Q, levels=levels, statistical_levels=STATISTICAL_LEVELS, min_size=min_size)
    values, flat = image.astype(np.float64).ravel(), labels.ravel()
    counts = np.bincount(flat)
    sums, squares = np.bincount(flat, values), np.bincount(flat, values * values)
    large = counts >= min_size
    within = (squares[large] - sums[large] ** 2 / counts[large]).sum() / max(1, counts[large].sum())
    return within / noise_at(image, 1, band=True) ** 2


# Between the largest r inside of the phantoms' tuning seeds (1.36, gradient 40 + σ = 5) and the textured cases'
# smallest (2.53).
INSIDE_RATIO = 2.0


def inside_ratio(image, levels):
    """r inside: as r, but on auto's own regions (whose size walk keeps the small objects of clear
    contrast apart) and over their interior pixels only (every face neighbour in the same
    region), so that neither merged spots nor the mixed pixels of edges count as variation."""
    labels = zub_srm.segment(image, "auto", levels=levels)
    interior = np.ones(labels.shape, bool)
    for axis in range(labels.ndim):
        edge = np.diff(labels, axis=axis) != 0
        before = tuple(slice(0, -1) if a == axis else slice(None) for a in range(labels.ndim))
        after = tuple(slice(1, None) if a == axis else slice(None) for a in range(labels.ndim))
        interior[before] &= ~edge
        interior[after] &= ~edge
    values, inside = image.astype(np.float64)[interior], labels[interior]
    counts = np.bincount(inside)
    sums, squares = np.bincount(inside, values), np.bincount(inside, values * values)
    large = counts >= (200 if image.ndim == 2 else 1000) // 2
    within = (squares[large] - sums[large] ** 2 / counts[large]).sum() / max(1, counts[large].sum())
    return within / noise_at(image, 1, band=True) ** 2


def ruled_f(image, truth, levels, Q, statistical):
    min_size = 200 if image.ndim == 2 else 1000
    labels = zub_srm.segment(image, Q, levels=levels, statistical_levels=statistical, min_size=min_size)
    return score(truth, labels).F


def ratio_rule_row(name, image, truth, levels, best):
    q = zub_srm.estimate_q(image, levels=levels)
    r = variance_ratio(image, levels, q)
    Q, statistical = (q / r, levels) if r > TEXTURE_RATIO else (q, STATISTICAL_LEVELS)
    cells = [name, f"{r:.2f}", f"{Q:.4g}", str(statistical), f"{ruled_f(image, truth, levels, Q, statistical):.3f}"]
    inside = inside_ratio(image, levels)
    cells.append(f"{inside:.2f}")
    for power in (1, 2):
        if inside > INSIDE_RATIO:
            cells.append(f"{ruled_f(image, truth, levels, q / inside**power, levels):.3f}")
        else:
            cells.append(f"{ruled_f(image, truth, levels, q, STATISTICAL_LEVELS):.3f}")
    return cells + [best]


def phantom_ratio_rows(held_out):
    """[condition, min r, max r] over quality.py's conditions, even seeds (odd if `held_out`)."""
    import quality

    plan = quality.FULL_PLAN
    rows = []
    for condition in plan.conditions:
        ratios = []
        for seed in list(plan.seeds[condition.kind])[1 if held_out else 0 :: 2]:
            picture, _ = phantom(condition.kind, plan.shapes[condition.kind], seed)
            image = noisy_image(picture, condition, seed)
            levels = STORAGES[condition.storage].levels
            q = zub_srm.estimate_q(image, levels=levels)
            ratios.append((variance_ratio(image, levels, q), inside_ratio(image, levels)))
        plain, inside = zip(*ratios)
        rows.append(
            [condition.name, f"{min(plain):.2f}", f"{max(plain):.2f}", f"{min(inside):.2f}", f"{max(inside):.2f}"]
        )
        print("| " + " | ".join(rows[-1]) + " |", flush=True)
    return rows


def size_walk_rows():
    """[image, r, auto's objects whole / regions, the plain walk's] on the texture test's images."""
    sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "function"))
    from test_automatic_texture import objects_whole, textured

    rows = []
    for seed in (0, 1):
        for shading in (0.0, 2.0):
            image, truth = textured(seed, shading)
            q = zub_srm.estimate_q(image)
            auto = zub_srm.segment(image, "auto")
            plain = zub_srm.segment(image, q, statistical_levels=STATISTICAL_LEVELS, min_size=200)
            rows.append(
                [
                    f"seed {seed}, shading {shading:g}",
                    f"{q:.4g}",
                    f"{variance_ratio(image, 256, q):.2f}",
                    f"{objects_whole(truth, auto)} / {auto.max()}",
                    f"{objects_whole(truth, plain)} / {plain.max()}",
                ]
            )
    return rows


TRIAL_FACTORS = tuple(4.0**-k for k in range(6))


def trial_row(name, image, truth, levels):
    """The regions and F at estimate_q × each of TRIAL_FACTORS."""
    q = zub_srm.estimate_q(image, levels=levels)
    min_size = 200 if image.ndim == 2 else 1000
    cells = [name, str(truth.max())]
    for factor in TRIAL_FACTORS:
        labels = zub_srm.segment(
            image, q * factor, levels=levels, statistical_levels=STATISTICAL_LEVELS, min_size=min_size
        )
        cells.append(f"{labels.max()} / {score(truth, labels).F:.2f}")
    return cells


def markdown_table(header, rows):
    return ["| " + " | ".join(header) + " |", "|---|" + "---:|" * (len(header) - 1)] + [
        "| " + " | ".join(row) + " |" for row in rows
    ]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--held-out", action="store_true", help="score the held-out halves and seeds")
    parser.add_argument("--output", type=Path)
    args = parser.parse_args(argv)
    warnings.simplefilter("ignore", UserWarning)  # the noise floor's warning on clean images
    header = [
        "case",
        "estimate_q",
        "auto F",
        "auto, plain walk F",
        "coarse Q (pooled)",
        "F",
        "coarse Q (band)",
        "F",
        "best Q",
        "best F",
    ]
    rows, trials, ruled = [], [], []
    for name, image, truth, levels in cases(args.held_out):
        q = zub_srm.estimate_q(image, levels=levels)
        auto = score(truth, zub_srm.segment(image, "auto", levels=levels)).F
        pooled, banded = candidate_q(image, levels, False), candidate_q(image, levels, True)
        tuned = {Q: f_of(image, truth, levels, Q) for Q in TUNED_Q}
        best = max(tuned, key=tuned.get)
        row = [
            name,
            f"{q:.4g}",
            f"{auto:.3f}",
            f"{f_of(image, truth, levels, q):.3f}",
            f"{pooled:.4g}",
            f"{f_of(image, truth, levels, pooled):.3f}",
            f"{banded:.4g}",
            f"{f_of(image, truth, levels, banded):.3f}",
            f"{best:g}",
            f"{tuned[best]:.3f}",
        ]
        rows.append(row)
        trials.append(trial_row(name, image, truth, levels))
        ruled.append(ratio_rule_row(name, image, truth, levels, f"{tuned[best]:.3f}"))
        for cells in (row, trials[-1], ruled[-1]):
            print("| " + " | ".join(cells) + " |", flush=True)
    phantoms = phantom_ratio_rows(args.held_out)
    data = "held-out halves and odd seeds" if args.held_out else "tuning data: left halves and even seeds"
    trial_header = ["case", "truth regions"] + [f"Q × 4^-{k}: regions / F" for k in range(len(TRIAL_FACTORS))]
    lines = [
        '# Q="auto" on texture: candidate scale choices, and the size walk',
        "",
        "What each table measures and what they show: the docstring of "
        "`benchmarks/quality/texture_scale_study.py`. No candidate is adopted.",
        "",
        "Command: `python benchmarks/quality/texture_scale_study.py"
        + (" --held-out" if args.held_out else "")
        + (f" --output {args.output}` ({data})" if args.output else f"` ({data})"),
        "",
        "## Q from the noise at block sides 1, 2, 4",
        "",
        *markdown_table(header, rows),
        "",
        "## Trial segmentations below estimate_q",
        "",
        *markdown_table(trial_header, trials),
        "",
        f"## The variance ratio r at estimate_q, the rule r > {TEXTURE_RATIO:g}, and r inside auto's regions",
        "",
        *markdown_table(
            [
                "case",
                "r",
                "Q",
                "statistical levels",
                "F",
                "r inside",
                f"F, r inside > {INSIDE_RATIO:g}: Q / r inside, all levels",
                "F, … Q / r inside², all levels",
                "best F (16 levels)",
            ],
            ruled,
        ),
        "",
    ]
    lines += [
        f"## r on the phantom conditions ({'odd' if args.held_out else 'even'} seeds)",
        "",
        *markdown_table(["condition", "smallest r", "largest r", "smallest r inside", "largest r inside"], phantoms),
        "",
        "## The size walk on the texture test's images (8 objects each)",
        "",
        *markdown_table(
            ["image", "estimate_q", "r", "auto: objects whole / regions", "plain walk at the same Q"],
            size_walk_rows(),
        ),
        "",
    ]
    if args.output:
        args.output.write_text("\n".join(lines))


if __name__ == "__main__":
    main()
