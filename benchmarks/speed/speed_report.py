"""The speed benchmark's results, its targets, its report and its plot."""

import math
import statistics
import sys
from dataclasses import dataclass, field
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "shared"))  # the helpers the studies share

from cases import LONG_CHAIN_SHAPE
from common import MEGAPIXEL, Target, fill_template, ratio, table
from measure import FLOOR_BYTES_PER_PIXEL


@dataclass
class Measured:
    """One method on one case: its parameters and what the fresh process measured."""

    case: object  # cases.Case
    method: str
    params: dict
    outcome: dict  # measure.measure()'s keys, or "error"

    @property
    def ok(self):
        return "times" in self.outcome

    @property
    def seconds(self):
        return statistics.median(self.outcome["times"]) if self.ok else None

    @property
    def ms_per_megapixel(self):
        return per_megapixel(self.seconds, self.case.pixels)

    @property
    def growth_bytes_per_pixel(self):
        return self.outcome["peak_growth_bytes"] / self.case.pixels if self.ok else None


def per_megapixel(seconds, pixels):
    return None if seconds is None else 1000 * seconds / (pixels / MEGAPIXEL)


@dataclass
class Results:
    """All measurements of one run, and the memory floor of each image shape."""

    measured: list = field(default_factory=list)
    floors: dict = field(default_factory=dict)  # image shape -> seconds

    def find(self, content, shape, dtype, method="zub_srm"):
        """The method's measurement of the case, or None when it is missing or failed."""
        wanted = (content, shape, dtype, method)
        row = next(
            (row for row in self.measured if (row.case.content, row.case.shape, row.case.dtype, row.method) == wanted),
            None,
        )
        return row if row and row.ok else None

    def seconds(self, content, shape, dtype, method="zub_srm"):
        row = self.find(content, shape, dtype, method)
        return row.seconds if row else None


# ---- targets ----

# A peer's time over zub_srm's, at least, at the targets' sizes.
PEER_GOALS = {"camera": {"felzenszwalb": 30, "slic": 8, "watershed": 8}, "blobs": {"slic": 8, "watershed": 8}}
# zub_srm's time over the memory floor, at most.
FLOOR_GOALS = (("camera", "uint8", 13), ("camera", "uint16", 14), ("camera", "uint32", 15), ("blobs", "uint8", 15))
# zub_srm's time on wider pixels over its time on uint8, at most, at every 2-D size.
DTYPE_GOALS = (("uint16", 1.3), ("uint32", 2.0))
# zub_srm's peak RSS growth in bytes per pixel, at most.
MEMORY_GOALS = (("camera", ("uint8", "uint16"), 26), ("camera", ("uint32",), 36), ("blobs", ("uint8", "uint16"), 30))
# zub_srm's largest over smallest time per pixel across the 2-D sizes, at most.
FLATNESS_GOAL = 1.5
# zub_srm's time on the long chain over the camera strip of its size, at most.
LONG_CHAIN_GOAL = 3


def speed_targets(results, sizes):
    """(Target, measured value) pairs in the report's order; a value is None when a side is missing."""
    shapes = {"camera": (sizes.target_side,) * 2, "blobs": (sizes.target_volume_side,) * 3}
    return (
        peer_targets(results, "camera", shapes["camera"])
        + floor_targets(results, shapes)
        + dtype_targets(results, sizes.natural_sides)
        + peer_targets(results, "blobs", shapes["blobs"])
        + memory_targets(results, shapes)
        + flatness_targets(results, sizes.natural_sides)
        + [long_chain_target(results)]
    )


def size_name(content, shape):
    return f"{content} {shape[0]}{'²' if len(shape) == 2 else '³'}"


def peer_targets(results, content, shape):
    srm = results.seconds(content, shape, "uint8")
    return [
        (
            Target(f"{size_name(content, shape)} uint8: {peer} time / zub_srm time", goal, True),
            ratio(results.seconds(content, shape, "uint8", peer), srm),
        )
        for peer, goal in PEER_GOALS[content].items()
    ]


def floor_targets(results, shapes):
    return [
        (
            Target(f"{size_name(content, shapes[content])} {dtype}: zub_srm time / memory floor", goal, False),
            ratio(results.seconds(content, shapes[content], dtype), results.floors.get(shapes[content])),
        )
        for content, dtype, goal in FLOOR_GOALS
    ]


def dtype_targets(results, sides):
    return [
        (
            Target(f"camera {side}²: {dtype} time / uint8 time", goal, False),
            ratio(results.seconds("camera", (side, side), dtype), results.seconds("camera", (side, side), "uint8")),
        )
        for side in sides
        for dtype, goal in DTYPE_GOALS
    ]


def memory_targets(results, shapes):
    found = []
    for content, dtypes, goal in MEMORY_GOALS:
        shape = shapes[content]
        unit = "pixel" if len(shape) == 2 else "voxel"
        for dtype in dtypes:
            row = results.find(content, shape, dtype)
            found.append(
                (
                    Target(
                        f"{size_name(content, shape)} {dtype}: zub_srm peak RSS growth, bytes per {unit}", goal, False
                    ),
                    row.growth_bytes_per_pixel if row else None,
                )
            )
    return found


def flatness_targets(results, sides):
    found = []
    for dtype in ("uint8", "uint16", "uint32"):
        rows = [results.find("camera", (side, side), dtype) for side in sides]
        per_pixel = [row.ms_per_megapixel for row in rows] if all(rows) else None
        found.append(
            (
                Target(
                    f"camera {dtype}, {sides[0]}² to {sides[-1]}²: largest / smallest time per pixel",
                    FLATNESS_GOAL,
                    False,
                ),
                max(per_pixel) / min(per_pixel) if per_pixel else None,
            )
        )
    return found


def long_chain_target(results):
    return (
        Target("long chain 4×32767 uint16 time / camera strip of the same size (Q = 1e-9)", LONG_CHAIN_GOAL, False),
        ratio(
            results.seconds("long chain", LONG_CHAIN_SHAPE, "uint16"),
            results.seconds("camera strip", LONG_CHAIN_SHAPE, "uint16"),
        ),
    )


# ---- the report ----

CASE_COLUMNS = (
    "case",
    "method",
    "parameters",
    "regions",
    "runs",
    "median s",
    "ms / MP",
    "peak RSS growth, B / px",
    "× zub_srm time",
    "× floor",
)


def report_markdown(header, results, sizes):
    targets = [
        [target.description, number(value), target.goal_text, target.mark(value)]
        for target, value in speed_targets(results, sizes)
    ]
    return fill_template(
        "results.md",
        header=header,
        targets=table(("target", "measured", "goal", ""), targets, "lrrl"),
        cases=table(CASE_COLUMNS, case_rows(results), "lllrrrrrrr"),
    )


def number(value, digits=3):
    return "—" if value is None else f"{value:.{digits}g}"


def case_rows(results):
    """A row per measurement, and each image shape's floor after the first row of that shape."""
    rows, shown = [], set()
    for row in results.measured:
        rows.append(measured_cells(row, results))
        shape = row.case.shape
        if shape in results.floors and shape not in shown:
            shown.add(shape)
            rows.append(floor_cells(shape, results.floors[shape]))
    return rows


def measured_cells(row, results):
    case = row.case
    if row.method == "zub_srm":
        versus = ["", number(ratio(row.seconds, results.floors.get(case.shape)))]
    else:
        versus = [number(ratio(row.seconds, results.seconds(case.content, case.shape, case.dtype))), ""]
    if not row.ok:
        versus[0] = f"failed: {row.outcome['error']}"
        return [case.name, row.method, params_text(row.params), "—", "—", "—", "—", "—"] + versus
    runs = f"{len(row.outcome['times'])}{' (cold)' if row.outcome['cold_only'] else ''}"
    return [
        case.name,
        row.method,
        params_text(row.params),
        str(row.outcome["regions"]),
        runs,
        number(row.seconds),
        number(row.ms_per_megapixel),
        number(row.growth_bytes_per_pixel),
    ] + versus


def params_text(params):
    return ", ".join(
        f"{key}={value:.4g}" if isinstance(value, float) else f"{key}={value}" for key, value in params.items()
    )


def floor_cells(shape, seconds):
    return [
        "×".join(map(str, shape)),
        "memory floor",
        f"write + read {FLOOR_BYTES_PER_PIXEL[len(shape)]} B / px",
        "",
        "",
        number(seconds),
        number(per_megapixel(seconds, math.prod(shape))),
        "",
        "",
        "",
    ]


# ---- the plot ----

# Colour and style of each line, the same in both panels, in the legend's order.
SERIES_STYLES = {
    "zub_srm uint8": ("tab:blue", "-o"),
    "zub_srm uint16": ("tab:cyan", "-^"),
    "zub_srm uint32": ("tab:purple", "-v"),
    "felzenszwalb": ("tab:orange", "--s"),
    "slic": ("tab:green", "--s"),
    "watershed": ("tab:red", "--s"),
}


def series_label(row):
    return f"zub_srm {row.case.dtype}" if row.method == "zub_srm" else row.method


def plot_time_per_megapixel(results, path):
    """Time per megapixel against size, 2-D and 3-D side by side, log-log."""
    import matplotlib

    matplotlib.use("Agg")
    from matplotlib import pyplot

    figure, axes = pyplot.subplots(1, 2, figsize=(12, 5))
    for axis, content, title in zip(axes, ("camera", "blobs"), ("2-D natural images (camera)", "3-D volumes (blobs)")):
        rows = [row for row in results.measured if row.case.content == content]
        for label, (colour, style) in SERIES_STYLES.items():
            points = sorted(
                (row.case.pixels / MEGAPIXEL, row.ms_per_megapixel)
                for row in rows
                if row.ok and series_label(row) == label
            )
            if points:
                axis.plot(*zip(*points), style, color=colour, label=label, fillstyle="none")
        shapes = {row.case.shape for row in rows if row.case.shape in results.floors}
        floors = sorted(
            (math.prod(shape) / MEGAPIXEL, per_megapixel(results.floors[shape], math.prod(shape))) for shape in shapes
        )
        if floors:
            axis.plot(*zip(*floors), ":", color="grey", label="memory floor")
        axis.set(title=title, xscale="log", yscale="log", xlabel="size (megapixels)", ylabel="time per megapixel (ms)")
        # Ticks at the measured sizes only, in plain numbers.
        axis.set_xticks([size for size, _ in floors], [f"{size:.3g}" for size, _ in floors])
        axis.set_xticks([], minor=True)
        axis.grid(True, which="both", alpha=0.3)
        axis.legend(fontsize="small")
    figure.tight_layout()
    figure.savefig(path, dpi=120)
    pyplot.close(figure)
