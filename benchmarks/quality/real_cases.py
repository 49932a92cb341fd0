"""Q="auto" on cases that look like real data, beside Q=32 and Q tuned per case.

    python benchmarks/quality/real_cases.py --output benchmarks/reports/REAL_CASES.md

Cases (each from a seed; nothing is read or downloaded):

- spots: 121 discs of 20 to 200 pixels on a flat background of 40 grey levels, each at its own
  contrast of 2 to 10 noise deviations, under Gaussian noise (2-D, 512²; 3-D, 52 blobs in
  96³);
- textured: 40 objects, each a smooth random field (amplitude several times the noise) on a
  level of its own, on a dark shaded background, or a flat one (2-D, 512²);
- repeated: the camera picture tiled and enlarged 1, 2 and 4 times, for `estimate_q` alone.

Q is tuned on the even seeds and scored on the odd ones, which no rule was fitted to. auto's
cost is its time over that of a call at the Q it picks. For each
case: `estimate_q`, F = 1 - adapted Rand error, and the share of objects of contrast at least
3 noise deviations that are kept (an object is kept when one region covers at least half of
it and of itself).
"""

import argparse
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "shared"))  # the helpers the studies share

import numpy as np
from scipy import ndimage
from scoring import score

import zub_srm

TUNED_Q = (1.0, 2.0, 4.0, 8.0, 16.0, 32.0, 64.0, 128.0, 256.0, 512.0, 1024.0)
SEEDS = range(6)  # even ones tune, odd ones report
KEPT_CONTRAST = 3.0  # noise deviations


def spots_2d(seed, sigma=5.0, shape=(512, 512)):
    rng = np.random.default_rng([seed, 1])
    truth = np.zeros(shape, np.int32)
    picture = np.full(shape, 40.0)
    contrasts = {}
    y, x = np.indices(shape)
    centres = [(cy, cx) for cy in np.linspace(24, shape[0] - 24, 11) for cx in np.linspace(24, shape[1] - 24, 11)]
    for label, (cy, cx) in enumerate(centres, start=1):
        radius = np.sqrt(rng.uniform(20, 200) / np.pi)
        inside = (y - cy) ** 2 + (x - cx) ** 2 <= radius**2
        contrasts[label] = rng.uniform(2.0, 10.0)
        truth[inside] = label
        picture[inside] += contrasts[label] * sigma
    noisy = np.clip(np.rint(picture + rng.normal(0, sigma, shape)), 0, 255).astype(np.uint8)
    return noisy, truth, contrasts


def spots_3d(seed, sigma=5.0, side=96, count=52):
    rng = np.random.default_rng([seed, 2])
    shape = (side,) * 3
    truth = np.zeros(shape, np.int32)
    picture = np.full(shape, 40.0)
    contrasts = {}
    grid = np.indices(shape)
    spacing = side / 4
    centres = [(z, y, x) for z in range(4) for y in range(4) for x in range(4)][:count]
    for label, centre in enumerate(centres, start=1):
        radius = (rng.uniform(20, 200) * 3 / (4 * np.pi)) ** (1 / 3)
        position = [(c + 0.5) * spacing for c in centre]
        inside = sum((g - p) ** 2 for g, p in zip(grid, position)) <= radius**2
        contrasts[label] = rng.uniform(2.0, 10.0)
        truth[inside] = label
        picture[inside] += contrasts[label] * sigma
    noisy = np.clip(np.rint(picture + rng.normal(0, sigma, shape)), 0, 255).astype(np.uint8)
    return noisy, truth, contrasts


def smooth_field(rng, shape, correlation):
    field = ndimage.gaussian_filter(rng.normal(size=shape), correlation)
    return field / field.std()


def textured_2d(seed, sigma=3.0, shape=(512, 512), texture=4.0, shading=6.0):
    """Objects whose inside varies by `texture` noise deviations on a dark background shaded by
    `shading` grey levels (objects may touch)."""
    rng = np.random.default_rng([seed, 3])
    truth = np.zeros(shape, np.int32)
    background = 20.0 + shading * smooth_field(rng, shape, 60)
    picture = background.copy()
    contrasts = {}
    y, x = np.indices(shape)
    for label in range(1, 41):
        cy, cx = rng.uniform(30, shape[0] - 30, 2)
        ry, rx = rng.uniform(8, 24, 2)
        inside = ((y - cy) / ry) ** 2 + ((x - cx) / rx) ** 2 <= 1
        inside &= truth == 0
        if inside.sum() < 20:
            continue
        level = rng.uniform(80, 200)
        picture[inside] = level + texture * sigma * smooth_field(rng, shape, 3)[inside]
        truth[inside] = label
        contrasts[label] = (level - 20.0) / sigma
    noisy = np.clip(np.rint(picture + rng.normal(0, sigma, shape)), 0, 255).astype(np.uint8)
    return noisy, truth, contrasts


def textured_flat_2d(seed):
    """textured_2d on a flat dark background: Q then comes from the noise, not a slope."""
    return textured_2d(seed + 100, shading=0.0)


CASES = {
    "spots 2-D": spots_2d,
    "spots 3-D": spots_3d,
    "textured 2-D": textured_2d,
    "textured 2-D, flat background": textured_flat_2d,
}


def kept_share(truth, labels, contrasts):
    """The share of the objects of contrast at least KEPT_CONTRAST that one region matches."""
    clear = [label for label, contrast in contrasts.items() if contrast >= KEPT_CONTRAST]
    sizes = np.bincount(labels.ravel())
    kept = 0
    for label in clear:
        inside = truth == label
        regions, counts = np.unique(labels[inside], return_counts=True)
        best = counts.argmax()
        overlap = counts[best]
        kept += overlap * 2 >= inside.sum() and overlap * 2 >= sizes[regions[best]]
    return kept / len(clear)


def best_time(call, repeats=5):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return min(times)


def measure(case, seed):
    image, truth, contrasts = CASES[case](seed)
    q = zub_srm.estimate_q(image)
    rows = {"estimate_q": q}
    # auto's cost against a call at the Q it picks
    rows["cost"] = best_time(lambda: zub_srm.segment(image, "auto")) / best_time(lambda: zub_srm.segment(image, q))
    settings = {"auto": ("auto", {}), "Q=32": (32.0, {})}
    settings.update({f"Q={q:g}": (q, {}) for q in TUNED_Q})
    for name, (Q, keywords) in settings.items():
        labels = zub_srm.segment(image, Q, **keywords)
        F = score(truth + 1, labels).F  # the background is a region too
        rows[name] = (F, kept_share(truth, labels, contrasts), int(labels.max()) + 1)
    return rows


def repeated():
    import skimage.data
    import skimage.transform

    camera = skimage.data.camera()
    lines = ["| content | 1× | 2× | 4× |", "|---|---|---|---|"]
    tiled = []
    for k in (1, 2, 4):
        picture = np.tile(camera, (k, k))
        tiled.append((zub_srm.estimate_q(picture), (int(zub_srm.segment(picture, "auto").max()) + 1) / k**2))
    enlarged = []
    for k in (1, 2, 4):
        size = (512 * k, 512 * k)
        picture = np.rint(skimage.transform.resize(camera, size, order=1, preserve_range=True)).astype(np.uint8)
        enlarged.append((zub_srm.estimate_q(picture), int(zub_srm.segment(picture, "auto").max()) + 1))
    lines.append(
        "| camera tiled k × k: estimate_q (regions / k²) | " + " | ".join(f"{q:.3g} ({n:.0f})" for q, n in tiled) + " |"
    )
    lines.append(
        "| camera enlarged k times: estimate_q (regions) | " + " | ".join(f"{q:.3g} ({n})" for q, n in enlarged) + " |"
    )
    return lines


def report():
    lines = [
        '# Q="auto" on cases that look like real data',
        "",
        f"From `benchmarks/quality/real_cases.py`: Q tuned over {', '.join(f'{q:g}' for q in TUNED_Q)} on the even "
        f"seeds of {len(SEEDS)}, everything scored on the odd ones; kept: objects of at least "
        f"{KEPT_CONTRAST:g} noise deviations that one region matches; auto cost: the time of "
        '`segment(image, "auto")` over that of `segment(image, estimate_q(image))` (median, best of 5).',
        "",
        "| case | estimate_q | auto F | auto kept | auto cost | Q=32 F | Q=32 kept | tuned Q | tuned F | tuned kept |",
        "|---|---|---|---|---|---|---|---|---|---|",
    ]
    for case in CASES:
        runs = {seed: measure(case, seed) for seed in SEEDS}
        tuning = [runs[s] for s in SEEDS if s % 2 == 0]
        held = [runs[s] for s in SEEDS if s % 2 == 1]
        best = max(TUNED_Q, key=lambda q: statistics.mean(r[f"Q={q:g}"][0] for r in tuning))

        def mean(name, index, rows=held):
            return statistics.mean(r[name][index] for r in rows)

        q = statistics.median(r["estimate_q"] for r in held)
        lines.append(
            f"| {case} | {q:.4g} | {mean('auto', 0):.3f} | {mean('auto', 1):.0%} | "
            f"{statistics.median(r['cost'] for r in held):.2f}× | {mean('Q=32', 0):.3f} | "
            f"{mean('Q=32', 1):.0%} | {best:g} | {mean(f'Q={best:g}', 0):.3f} | {mean(f'Q={best:g}', 1):.0%} |"
        )
        print(lines[-1], file=sys.stderr)
    return lines + [""] + repeated()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--output", help="also write the report (Markdown) to this file")
    args = parser.parse_args(argv)
    text = "\n".join(report()) + "\n"
    print(text)
    if args.output:
        with open(args.output, "w", encoding="utf-8") as out:
            out.write(text)


if __name__ == "__main__":
    main()
