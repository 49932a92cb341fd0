"""Scores zub_srm on colour images and on float images against scikit-image's segmenters.

    python benchmarks/quality/colour_quality.py --output benchmarks/reports/COLOUR_QUALITY.md --jobs 4

Colour: the 2-D cell phantoms of the quality benchmark rendered in colour, either with every
region at one luminance and its grey level turned into a hue (so that rgb2gray sees one flat
grey), or as the grey picture in all three channels; noise is drawn per channel. Contenders:
zub_srm in colour, zub_srm on rgb2gray, felzenszwalb and slic in colour, and the watershed of
the colour gradient, each at the setting of its grid with the best mean F per condition.
Float: the quality benchmark's 8-bit conditions segmented as stored and as img_as_float images,
over the same settings of zub_srm.
"""

import multiprocessing
import os
import statistics
import sys
from dataclasses import dataclass
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "shared"))  # the helpers the studies share

import numpy as np
from common import MEGAPIXEL, Run, argument_parser, progress, publish, table, timed
from conditions import Condition, noisy_image
from phantoms import phantom
from scipy import ndimage
from scoring import score
from skimage.color import rgb2gray
from skimage.filters import sobel
from skimage.measure import label
from skimage.morphology import h_minima
from skimage.segmentation import felzenszwalb, slic, watershed
from skimage.util import img_as_float

import zub_srm

# rgb2gray's weights: a colour's luminance is their dot product with it.
LUMINANCE = np.array([0.2125, 0.7154, 0.0721])
GREY_LUMINANCE = 128.0
CHROMA = 70.0  # the hue circle's radius, in 8-bit levels
HUE_TURN = 0.9  # the share of the circle the grey levels 32..224 map onto


def hue_plane():
    """Two orthonormal directions of RGB along which the luminance does not change."""
    u = np.cross(LUMINANCE, [0.0, 0.0, 1.0])
    u /= np.linalg.norm(u)
    v = np.cross(LUMINANCE, u)
    return u, v / np.linalg.norm(v)


def equal_luminance(picture):
    """Each grey level of 32..224 as a hue on a circle about one grey, all of one luminance:
    touching regions, at least 10 levels apart, are at least 17° of hue apart."""
    u, v = hue_plane()
    angle = (picture - 32.0) / 192.0 * HUE_TURN * 2 * np.pi
    return GREY_LUMINANCE + CHROMA * (np.cos(angle)[..., None] * u + np.sin(angle)[..., None] * v)


@dataclass(frozen=True)
class ColourCondition:
    rendering: str  # "hue": equal luminance; "grey": the grey picture in all channels
    sigma: float  # Gaussian noise per channel, 8-bit levels

    @property
    def name(self):
        return f"{'equal luminance, hue' if self.rendering == 'hue' else 'grey in colour'}, σ = {self.sigma:g}"


def colour_image(condition, seed, shape):
    picture, truth = phantom("cells", shape, seed)
    clean = equal_luminance(picture) if condition.rendering == "hue" else np.repeat(picture[..., None], 3, axis=-1)
    rng = np.random.default_rng([seed, 7, int(condition.sigma)])
    noisy = clean + rng.normal(0.0, condition.sigma, clean.shape)
    return np.clip(np.rint(noisy), 0, 255).astype(np.uint8), truth


def colour_gradient_watershed(image, smoothing, h):
    """The watershed of the colour gradient (the root of the channels' squared Sobel gradients,
    each channel smoothed first) from its minima of depth h."""
    channels = [ndimage.gaussian_filter(image[..., c], smoothing) if smoothing else image[..., c] for c in range(3)]
    gradient = np.sqrt(sum(sobel(channel) ** 2 for channel in channels))
    return watershed(gradient, label(h_minima(gradient, h), connectivity=1))


def product(**grid):
    names = list(grid)
    settings = [{}]
    for name in names:
        settings = [{**setting, name: value} for setting in settings for value in grid[name]]
    return settings


SRM_GRID = product(Q=(8, 16, 32, 64, 128, 256, 512, 1024), min_size=(1, 16, 64, 256))
CONTENDERS = {
    "zub_srm colour": (lambda image, **p: zub_srm.segment(image, channel_axis=-1, **p), SRM_GRID),
    "zub_srm on rgb2gray": (lambda image, **p: zub_srm.segment(rgb2gray(image), **p), SRM_GRID),
    "felzenszwalb": (
        lambda image, **p: felzenszwalb(img_as_float(image), channel_axis=-1, **p),
        product(scale=(25, 50, 100, 200), sigma=(1.0, 2.0), min_size=(100, 400, 1600)),
    ),
    "slic": (
        lambda image, **p: slic(img_as_float(image), channel_axis=-1, **p),
        product(n_segments=(20, 40, 80), compactness=(1.0, 3.0, 10.0, 30.0), sigma=(1.0, 2.0)),
    ),
    "watershed": (
        lambda image, **p: colour_gradient_watershed(img_as_float(image), **p),
        product(smoothing=(1.0, 2.0, 4.0), h=(0.005, 0.01, 0.02, 0.04)),
    ),
}
PEERS = ("felzenszwalb", "slic", "watershed")

COLOUR_CONDITIONS = (ColourCondition("hue", 5), ColourCondition("hue", 15), ColourCondition("grey", 15))

# The quality benchmark's 8-bit conditions; zub_srm's settings without smoothing.
FLOAT_CONDITIONS = (
    Condition("cells", "gauss", 5, "u8"),
    Condition("cells", "gauss", 15, "u8"),
    Condition("cells", "gauss", 30, "u8"),
    Condition("cells", "poisson", 0, "u8"),
    Condition("cells", "blur", 15, "u8"),
    Condition("blobs", "gauss", 15, "u8"),
    Condition("spheres", "gauss", 15, "u8"),
)
FLOAT_GRID = SRM_GRID + product(Q=(32, 128, 512), min_size=(16, 64), statistical_levels=(16, 64))


@dataclass(frozen=True)
class Plan:
    seeds: int
    shape_2d: tuple
    shape_3d: tuple
    timing_seeds: int


FULL = Plan(seeds=8, shape_2d=(512, 512), shape_3d=(96,) * 3, timing_seeds=2)
QUICK = Plan(seeds=2, shape_2d=(64, 64), shape_3d=(20,) * 3, timing_seeds=1)


def colour_job(arguments):
    """{(condition, contender, setting index): F} on one colour phantom."""
    condition, seed, shape = arguments
    image, truth = colour_image(condition, seed, shape)
    scores = {}
    for name, (call, grid) in CONTENDERS.items():
        for index, params in enumerate(grid):
            scores[(condition, name, index)] = score(truth, call(image, **params)).F
    return scores


def float_job(arguments):
    """{(condition, form, setting index): F} on one 8-bit phantom, as stored and as floats."""
    condition, seed, shape = arguments
    picture, truth = phantom(condition.kind, shape, seed)
    stored = noisy_image(picture, condition, seed)
    forms = {"uint8": stored, "img_as_float": img_as_float(stored)}
    return {
        (condition, form, index): score(truth, zub_srm.segment(image, **params)).F
        for form, image in forms.items()
        for index, params in enumerate(FLOAT_GRID)
    }


def map_jobs(function, jobs, workers):
    gathered = {}
    if workers <= 1:
        for job in jobs:
            gathered.update(function(job))
        return gathered
    with multiprocessing.get_context("spawn").Pool(workers) as pool:
        for done, result in enumerate(pool.imap_unordered(function, jobs), start=1):
            gathered.update(result)
            progress(f"  {function.__name__}: {done}/{len(jobs)}")
    return gathered


def best_settings(scores, conditions, names):
    """{(condition, name): (mean F, setting index)} at the setting of the best mean F."""
    best = {}
    for condition in conditions:
        for name in names:
            by_setting = {}
            for (c, n, index), F in scores.items():
                if c == condition and n == name:
                    by_setting.setdefault(index, []).append(F)
            index = max(by_setting, key=lambda i: statistics.mean(by_setting[i]))
            best[(condition, name)] = (statistics.mean(by_setting[index]), index)
    return best


def seconds_per_megapixel(call, image, repeats=3):
    return statistics.median(timed(lambda: call(image))[0] for _ in range(repeats)) / (
        image.shape[0] * image.shape[1] / MEGAPIXEL
    )


def time_colour(best, plan):
    """{(condition, contender): median seconds per megapixel of its best setting}, one process,
    and zub_srm's time per megapixel on one channel (the red one) at its colour setting."""
    times = {}
    for condition in COLOUR_CONDITIONS:
        images = [colour_image(condition, seed, plan.shape_2d)[0] for seed in range(plan.timing_seeds)]
        for name, (call, grid) in CONTENDERS.items():
            params = grid[best[(condition, name)][1]]
            times[(condition, name)] = statistics.median(
                seconds_per_megapixel(lambda image, call=call, params=params: call(image, **params), image)
                for image in images
            )
        params = SRM_GRID[best[(condition, "zub_srm colour")][1]]
        times[(condition, "zub_srm, one channel")] = statistics.median(
            seconds_per_megapixel(
                lambda image, params=params: zub_srm.segment(np.ascontiguousarray(image[..., 0]), **params), image
            )
            for image in images
        )
    return times


def setting_text(params):
    return ", ".join(f"{name}={value:g}" for name, value in params.items())


def colour_report(best, times):
    rows = []
    for condition in COLOUR_CONDITIONS:
        for name, (_, grid) in CONTENDERS.items():
            F, index = best[(condition, name)]
            rows.append(
                [condition.name, name, f"{F:.3f}", setting_text(grid[index]), f"{times[(condition, name)] * 1000:.0f}"]
            )
    lines = [table(["condition", "contender", "F", "best setting", "ms per megapixel"], rows, "lllrr"), ""]
    target_rows = []
    for condition in COLOUR_CONDITIONS:
        colour = best[(condition, "zub_srm colour")][0]
        grey = best[(condition, "zub_srm on rgb2gray")][0]
        peer = max(PEERS, key=lambda name: best[(condition, name)][0])
        peer_F = best[(condition, peer)][0]
        speed = times[(condition, peer)] / times[(condition, "zub_srm colour")]
        three_vs_one = times[(condition, "zub_srm colour")] / times[(condition, "zub_srm, one channel")]
        gain = colour - grey
        target_rows.append(
            [
                condition.name,
                f"{gain:+.3f}" + (" (target ≥ +0.2)" if condition.rendering == "hue" else ""),
                f"{peer}, {colour - peer_F:+.3f} (target ≥ −0.02)",
                f"{speed:.1f}× (target ≥ 5)",
                f"{three_vs_one:.2f}",
            ]
        )
    lines.append(
        table(
            [
                "condition",
                "colour − rgb2gray F",
                "best peer, colour − peer F",
                "faster than that peer",
                "time, 3 channels / 1",
            ],
            target_rows,
            "lrrrr",
        )
    )
    return "\n".join(lines)


def float_report(best):
    rows = []
    for condition in FLOAT_CONDITIONS:
        F8, index8 = best[(condition, "uint8")]
        Ff, indexf = best[(condition, "img_as_float")]
        rows.append(
            [
                condition.name if condition.kind == "cells" else condition.name,
                f"{F8:.4f}",
                f"{Ff:.4f}",
                f"{Ff - F8:+.4f}",
                setting_text(FLOAT_GRID[index8]),
                setting_text(FLOAT_GRID[indexf]),
            ]
        )
    return table(
        [
            "condition",
            "F, uint8",
            "F, img_as_float",
            "difference (target within ±0.005)",
            "best setting, uint8",
            "best setting, float",
        ],
        rows,
        "lrrrll",
    )


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    parser = argument_parser(__doc__, "tiny phantoms: a smoke run")
    parser.add_argument("--jobs", type=int, default=2, help="worker processes")
    args = parser.parse_args(argv)
    plan = QUICK if args.quick else FULL
    run = Run(__file__, argv)
    os.environ.update({name: "1" for name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS")})
    colour_jobs = [(condition, seed, plan.shape_2d) for condition in COLOUR_CONDITIONS for seed in range(plan.seeds)]
    progress(f"colour: {len(colour_jobs)} phantoms")
    colour_best = best_settings(map_jobs(colour_job, colour_jobs, args.jobs), COLOUR_CONDITIONS, CONTENDERS)
    times = time_colour(colour_best, plan)
    float_jobs = [
        (condition, seed, plan.shape_2d if condition.kind == "cells" else plan.shape_3d)
        for condition in FLOAT_CONDITIONS
        for seed in range(plan.seeds)
    ]
    progress(f"float: {len(float_jobs)} phantoms")
    float_best = best_settings(map_jobs(float_job, float_jobs, args.jobs), FLOAT_CONDITIONS, ("uint8", "img_as_float"))
    header = run.header(
        "zub_srm on colour and float images",
        f"{args.jobs} worker processes score, one times; {plan.seeds} phantoms per condition, "
        f"{'×'.join(map(str, plan.shape_2d))} in 2-D, {'×'.join(map(str, plan.shape_3d))} in 3-D",
    )
    report = "\n\n".join([header, "## Colour", colour_report(colour_best, times), "## Float", float_report(float_best)])
    publish(report, args.output)


if __name__ == "__main__":
    main()
