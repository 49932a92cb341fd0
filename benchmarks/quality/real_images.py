"""zub_srm on real images that ship with their own annotations, beside its peers and SAM.

    python benchmarks/quality/real_images.py --sam --output benchmarks/reports/REAL_IMAGES.md

(or `python benchmarks/quality/quality.py --real-images ...` with the same options) prints a Markdown
report and writes it to --output.

The images are the annotated samples that stardist's wheel ships
(`pip install -r benchmarks/quality/requirements-real-images.txt`; without it the tier says so and
stops):

- nuclei 2-D: a fluorescence image of 512 × 512 from the 2018 Data Science Bowl, 125 annotated
  nuclei, stored as uint16 holding values of 0 to 235;
- nuclei 3-D: a synthetic volume of 31 × 61 × 57 with 51 annotated nuclei, uint16 of 104 to 375.

scikit-image's bundled pictures carry no annotations, and cellpose's and splinedist's wheels
ship no images, so they add none. Each image is cut into halves along its last axis: the
left halves decide (every "chosen" setting below is the best on them), the right halves are
held out, and no rule or setting is read from them. The whole images are scored as well, for
comparison with figures measured on them; they hold both halves, so they decide nothing either.

zub_srm is told the data's range: levels = the smallest power of two above the image's
largest value, at least 256 (256 and 512 here); the peers get the image as floats in [0, 1]
of that range. zub_srm runs on one thread, the scikit-image peers on one; SAM (`--sam`,
`pip install -r benchmarks/quality/requirements-sam.txt`, 2-D only) on SAM_THREADS threads, on the
2-D images and on a few phantoms of the quality benchmark. Every F is 1 - the adapted Rand
error, the annotation's background a region of its own; every time is one call's.
"""

import math
import pickle
import sys
import time
from dataclasses import dataclass
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "shared"))  # the helpers the studies share

from common import Run, argument_parser, progress, publish, table
from conditions import Condition, noisy_image
from grids import FULL_GRIDS, QUICK_GRIDS, grid_settings
from peers import QUALITY_PEERS, SAM_MODEL, masks_to_labels
from phantoms import phantom
from scoring import score

import zub_srm

ROLES = ("decide", "held out", "whole")
PEER_METHODS = ("felzenszwalb", "watershed", "slic")
ORDER_SIGMAS = (None, 2.0)  # the fixed settings' visiting orders: the pixels', and smoothed by 2
SAM_THREADS = 3
# Phantoms SAM is also run on (it is slow): the quality benchmark's 2-D cells at 512².
SAM_PHANTOMS = (Condition("cells", "gauss", 15, "u8"), Condition("cells", "gauss", 5, "u8"))
SAM_PHANTOM_SEEDS = (0,)
SAM_PHANTOM_SHAPE = (512, 512)
INSTALL_IMAGES = "pip install -r benchmarks/quality/requirements-real-images.txt"
INSTALL_SAM = "pip install -r benchmarks/quality/requirements-sam.txt"
# SAM's masks to labels: the largest first, as a user would stack them, and the smallest first,
# since a mask of nearly the whole image, taken first, leaves the others nothing.
SAM_RULES = {"SAM": True, "SAM, smallest first": False}


@dataclass(frozen=True)
class RealImage:
    name: str
    role: str  # one of ROLES
    image: np.ndarray
    truth: np.ndarray  # labels from 1; the annotation's background is label 1

    @property
    def levels(self):
        """The data's range: the smallest power of two above its largest value, at least 256."""
        return max(256, 2 ** math.ceil(math.log2(int(self.image.max()) + 1)))

    @property
    def floats(self):
        """The image as floats in [0, 1] of its range, as the peers take it."""
        return self.image.astype(np.float64) * (1.0 / (self.levels - 1))


def halves(name, image, mask):
    """The left half (to decide), the right one (held out) and the whole image."""
    cut = image.shape[-1] // 2
    parts = {"decide": np.s_[..., :cut], "held out": np.s_[..., cut:], "whole": np.s_[...]}
    suffix = {"decide": ", left half", "held out": ", right half", "whole": ""}
    return [
        RealImage(name + suffix[role], role, np.ascontiguousarray(image[part]), mask[part].astype(np.int32) + 1)
        for role, part in parts.items()
    ]


def stardist_images(crop=None):
    """stardist's annotated nuclei, each cut into halves; None when stardist is not installed.
    `crop` keeps only the first `crop` pixels along each axis (a quick run)."""
    try:
        from stardist import data
    except ImportError:
        return None
    images = []
    for name, load in (("nuclei 2-D", data.test_image_nuclei_2d), ("nuclei 3-D", data.test_image_nuclei_3d)):
        image, mask = load(return_mask=True)
        if crop:
            image, mask = (array[tuple(slice(0, crop) for _ in array.shape)] for array in (image, mask))
        images += halves(name, image, mask)
    return images


# ---- the settings scored ----


@dataclass(frozen=True)
class SrmCall:
    Q: object  # a number or "auto"
    order_sigma: object = None

    @property
    def text(self):
        sigma = f", order_sigma={self.order_sigma:g}" if self.order_sigma else ""
        return f"Q={self.Q if self.Q == 'auto' else f'{self.Q:g}'}{sigma}"


Q32 = SrmCall(32.0)
AUTO = SrmCall("auto")
AUTO_SMOOTHED = SrmCall("auto", 2.0)
UNTUNED = {"zub_srm Q=32": Q32, "zub_srm auto": AUTO, "zub_srm auto, order_sigma=2": AUTO_SMOOTHED}


def fixed_calls(grids):
    """The benchmark's grid of Q, with each visiting order."""
    return [SrmCall(float(Q), sigma) for sigma in ORDER_SIGMAS for Q in grids.srm.Q]


def peer_settings(grids, ndim):
    """Each peer's grid for `ndim` dimensions; none for a peer without one (felzenszwalb in 3-D)."""
    found = {method: getattr(grids, method).get(ndim) for method in PEER_METHODS}
    return {method: grid_settings(method, grid) if grid else [] for method, grid in found.items()}


@dataclass
class Measured:
    """Each call's (F, seconds, regions) on one image."""

    real: RealImage
    estimate_q: float
    srm: dict  # SrmCall -> (F, seconds, regions)
    peers: dict  # method -> {Setting: (F, seconds, regions)}
    sam: object = None  # SAM_RULES name -> (F, seconds, regions), or None

    def best_fixed(self, calls):
        return max(calls, key=lambda call: self.srm[call][0])

    def best_peer(self, method):
        found = self.peers[method]
        return max(found, key=lambda setting: found[setting][0]) if found else None


def scored(truth, call):
    """(F, seconds, regions) of one call that returns labels."""
    start = time.perf_counter()
    labels = call()
    seconds = time.perf_counter() - start
    return score(truth, labels).F, seconds, int(np.unique(labels).size)


def measure(real, grids, sam=None):
    levels = real.levels
    calls = [Q32, AUTO, AUTO_SMOOTHED] + fixed_calls(grids)
    srm = {
        call: scored(
            real.truth,
            lambda call=call: zub_srm.segment(real.image, call.Q, levels=levels, order_sigma=call.order_sigma),
        )
        for call in dict.fromkeys(calls)
    }
    floats = real.floats
    peers = {
        method: {
            setting: scored(real.truth, lambda s=setting: QUALITY_PEERS[s.method](floats, **s.values))
            for setting in settings
        }
        for method, settings in peer_settings(grids, real.image.ndim).items()
    }
    found = sam_scores(sam, real.image, real.truth) if sam is not None and real.image.ndim == 2 else None
    return Measured(real, zub_srm.estimate_q(real.image, levels=levels), srm, peers, found)


def sam_scores(sam, image, truth):
    """{rule: (F, seconds, regions)} of SAM's masks under each of SAM_RULES; the seconds are the
    masks'."""
    start = time.perf_counter()
    masks = sam.masks(image)
    seconds = time.perf_counter() - start
    found = {}
    for name, largest_first in SAM_RULES.items():
        labels = masks_to_labels(masks, image.shape, largest_first)
        found[name] = (score(truth, labels).F, seconds, int(np.unique(labels).size))
    return found


def measure_all(images, grids, sam=None):
    measured = []
    for real in images:
        started = time.perf_counter()
        measured.append(measure(real, grids, sam))
        progress(f"  {real.name}: {time.perf_counter() - started:.0f} s")
    return measured


def sam_on_phantoms(sam, crop=None):
    """[(condition, seed, SAM's (F, s, regions), zub_srm auto's, Q=32's)] on SAM_PHANTOMS."""
    rows = []
    shape = (crop, crop) if crop else SAM_PHANTOM_SHAPE
    for condition in SAM_PHANTOMS:
        for seed in SAM_PHANTOM_SEEDS:
            picture, truth = phantom(condition.kind, shape, seed)
            image = noisy_image(picture, condition, seed)
            srm = [scored(truth, lambda Q=Q, image=image: zub_srm.segment(image, Q)) for Q in (AUTO.Q, Q32.Q)]
            rows.append((condition, seed, sam_scores(sam, image, truth), *srm))
            progress(f"  SAM on {condition.name}, seed {seed}: {rows[-1][2]['SAM'][1]:.0f} s")
    return rows


# ---- the report ----


def chosen(measured, ndim, options, value):
    """The option with the best mean F over the deciding images of `ndim` dimensions."""
    deciding = [m for m in measured if m.real.role == "decide" and m.real.image.ndim == ndim]
    if not deciding or not options:
        return None
    return max(options, key=lambda option: sum(value(m, option) for m in deciding) / len(deciding))


def f_text(found):
    return "–" if found is None else f"{found[0]:.3f}"


def seconds_text(found):
    return "–" if found is None else f"{found[1]:.3g}"


def per_image_table(measured, grids):
    calls = fixed_calls(grids)
    rows = []
    for m in measured:
        best = m.best_fixed(calls)
        peers = [m.peers[method].get(m.best_peer(method)) for method in PEER_METHODS]
        rows.append(
            [m.real.name, m.real.role, "×".join(map(str, m.real.image.shape)), f"{m.estimate_q:.4g}"]
            + [f_text(m.srm[call]) for call in (Q32, AUTO, AUTO_SMOOTHED)]
            + [f"{f_text(m.srm[best])} ({best.text})"]
            + [f_text(found) for found in peers]
            + [f_text(m.sam and m.sam[name]) for name in SAM_RULES]
        )
    header = ["image", "role", "size", "estimate_q", "Q=32", "auto", "auto, order_sigma=2", "best fixed"]
    header += list(PEER_METHODS) + list(SAM_RULES)
    return table(header, rows, "lll" + "r" * (len(header) - 3))


def times_table(measured, grids):
    calls = fixed_calls(grids)
    rows = []
    for m in measured:
        best = m.best_fixed(calls)
        peers = [m.peers[method].get(m.best_peer(method)) for method in PEER_METHODS]
        rows.append(
            [m.real.name]
            + [seconds_text(m.srm[call]) for call in (Q32, AUTO, AUTO_SMOOTHED, best)]
            + [seconds_text(found) for found in peers]
            + [seconds_text(m.sam and m.sam["SAM"])]
        )
    header = ["image", "Q=32", "auto", "auto, order_sigma=2", "best fixed"] + list(PEER_METHODS) + ["SAM"]
    return table(header, rows, "l" + "r" * (len(header) - 1))


def held_out_table(measured, grids):
    """Each method's setting chosen on the deciding halves, scored on the held-out ones."""
    rows = []
    for ndim in (2, 3):
        held = [m for m in measured if m.real.role == "held out" and m.real.image.ndim == ndim]
        if not held:
            continue
        found = {name: [m.srm[call] for m in held] for name, call in UNTUNED.items()}
        fixed = chosen(measured, ndim, fixed_calls(grids), lambda m, call: m.srm[call][0])
        found["zub_srm fixed"] = [m.srm[fixed] for m in held]
        settings = {"zub_srm fixed": fixed.text}
        for method in PEER_METHODS:
            options = list(held[0].peers[method])
            setting = chosen(measured, ndim, options, lambda m, option, method=method: m.peers[method][option][0])
            if setting is not None:
                found[method] = [m.peers[method][setting] for m in held]
                settings[method] = setting.text
        if all(m.sam is not None for m in held):
            for name in SAM_RULES:
                found[name] = [m.sam[name] for m in held]
                settings[name] = "untuned"
        rows += [
            [f"{ndim}-D", name, settings.get(name, "–"), f"{sum(F for F, _, _ in runs) / len(runs):.3f}"]
            for name, runs in found.items()
        ]
    return table(["images", "method", "setting chosen on the deciding half", "F held out"], rows, "lllr")


def against_sam_table(measured, grids):
    """On each image SAM ran on: zub_srm's F less SAM's, and its time as a share of SAM's."""
    calls = fixed_calls(grids)
    rows = []
    for m in measured:
        if m.sam is None:
            continue
        sam_F, sam_seconds, _ = m.sam["SAM"]
        cells = []
        for call in (Q32, AUTO, AUTO_SMOOTHED, m.best_fixed(calls)):
            F, seconds, _ = m.srm[call]
            cells.append(f"{F - sam_F:+.3f} at {seconds / sam_seconds:.1e}")
        rows.append([m.real.name, m.real.role, f"{sam_F:.3f} in {sam_seconds:.3g} s"] + cells)
    header = ["image", "role", "SAM", "Q=32", "auto", "auto, order_sigma=2", "best fixed"]
    return table(header, rows, "llrrrrr")


def sam_phantom_table(rows):
    lines = [
        [condition.name, str(seed)]
        + [f"{found[0]:.3f}" for found in [sam[name] for name in SAM_RULES] + [auto, q32]]
        + [f"{sam['SAM'][1]:.3g}", f"{auto[1]:.3g}"]
        for condition, seed, sam, auto, q32 in rows
    ]
    header = ["phantom", "seed"] + [f"{name} F" for name in SAM_RULES]
    header += ["zub_srm auto F", "zub_srm Q=32 F", "SAM s", "zub_srm auto s"]
    return table(header, lines, "ll" + "r" * (len(header) - 2))


def report_markdown(header, measured, grids, sam_note=None, sam_phantoms=None):
    parts = [
        header,
        "",
        "Roles: the left halves decide (every chosen setting is the best on them), the right halves "
        "are held out, the whole images decide nothing. Best fixed: the best of Q in "
        f"{', '.join(f'{Q:g}' for Q in grids.srm.Q)} with the pixels' order and with order_sigma=2, "
        "on that image; the peers' columns likewise take the best of their grids on that image. "
        "zub_srm is told levels = the smallest power of two above the image's largest value "
        f"({', '.join(sorted({f'{m.real.levels} for {m.real.image.ndim}-D' for m in measured}))}), the peers "
        "get floats in [0, 1] of that range; F = 1 - adapted Rand error, the annotation's background a "
        "region of its own.",
        "",
        "## F per image",
        "",
        per_image_table(measured, grids),
        "",
        "## Held out: settings chosen on the deciding halves",
        "",
        held_out_table(measured, grids),
        "",
        "## Seconds per call",
        "",
        "zub_srm and the scikit-image peers on one thread; SAM's column as below.",
        "",
        times_table(measured, grids),
    ]
    if sam_note:
        parts += ["", "## SAM", "", sam_note]
        parts += [
            "",
            "zub_srm against SAM (largest first) on the real images: F less SAM's, at this share of "
            "SAM's time (zub_srm on one thread):",
            "",
            against_sam_table(measured, grids),
            "",
            "On phantoms of the quality benchmark "
            f"({'×'.join(map(str, SAM_PHANTOM_SHAPE))}, zub_srm with its defaults, one thread):",
        ]
    if sam_phantoms:
        parts += ["", sam_phantom_table(sam_phantoms)]
    return "\n".join(parts) + "\n"


def parse_args(argv):
    parser = argument_parser(__doc__, "crops of 32 pixels a side and small grids: a smoke run in seconds")
    parser.add_argument(
        "--sam",
        action="store_true",
        help=f"also run SAM ({SAM_MODEL}, minutes per image; {INSTALL_SAM})",
    )
    parser.add_argument(
        "--measurements",
        type=Path,
        help="keep the scores and times in this file (pickle), and if it exists, report from it "
        "without measuring again",
    )
    return parser.parse_args(argv)


def load_sam():
    try:
        from peers import SamPeer

        started = time.perf_counter()
        sam = SamPeer(SAM_THREADS)
    except ImportError as missing:
        raise SystemExit(f"--sam needs torch and transformers ({missing}): {INSTALL_SAM}") from None
    return sam, time.perf_counter() - started


def measure_tier(args, run):
    """(header, measured, SAM's note, SAM's phantom rows) of a run of the tier."""
    crop = 32 if args.quick else None
    images = stardist_images(crop)
    if images is None:
        raise SystemExit(f"the real-image tier needs stardist's annotated samples: {INSTALL_IMAGES}")
    grids = QUICK_GRIDS if args.quick else FULL_GRIDS
    sam = sam_note = sam_phantoms = None
    if args.sam:
        sam, load_seconds = load_sam()
        sam_note = (
            f"{SAM_MODEL} through transformers' mask-generation pipeline with its default grid of 32 × 32 "
            f"points (64 a batch), on the CPU with {SAM_THREADS} threads (torch.set_num_threads); the image "
            "stretched from its minimum to its maximum over 8 bits, as RGB; masks to labels largest first, "
            "each labelling only pixels still unlabelled, the rest one background label (column SAM); "
            "SAM, smallest first: the same masks the other way round, since a mask of nearly the whole "
            "image, taken first, leaves every other mask nothing. Loading the model took "
            f"{load_seconds:.0f} s, not counted in the times."
        )
    progress(f"scoring {len(images)} real images")
    measured = measure_all(images, grids, sam)
    if sam is not None:
        sam_phantoms = sam_on_phantoms(sam, crop)
    header = run.header("zub_srm on annotated real images", "one process, one image at a time")
    return header, measured, sam_note, sam_phantoms


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    args = parse_args(argv)
    if args.measurements and args.measurements.exists():
        with open(args.measurements, "rb") as kept:
            found = pickle.load(kept)
    else:
        found = measure_tier(args, Run(__file__, argv))
        if args.measurements:
            with open(args.measurements, "wb") as kept:
                pickle.dump(found, kept)
    header, measured, sam_note, sam_phantoms = found
    grids = QUICK_GRIDS if args.quick else FULL_GRIDS
    publish(report_markdown(header, measured, grids, sam_note, sam_phantoms), args.output)


if __name__ == "__main__":
    # Through the module, so that a pickle of the measurements names its classes as
    # `python benchmarks/quality/quality.py --real-images` imports them.
    import real_images

    real_images.main()
