"""The speed benchmark's results, its targets, its report and its plot."""

import math
import statistics
import sys
from dataclasses import dataclass, field
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "shared"))  # the helpers the studies share

from cases import DTYPES, LEVELS_CONTENT, LONG_CHAIN_SHAPE
from common import MEGAPIXEL, Target, fill_template, ratio, table
from compare_builds import comparison_tables, speed_ups
from measure import FLOOR_BYTES_PER_PIXEL
from phases import SUM_LINE, PhaseSplit
from side_by_side import COPY, NDIMAGE_LABEL, OPENCV, ZUB_SRM, key, threads_method

#: The threads of the threads= comparison.
COMPARED_THREADS = 4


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


@dataclass(frozen=True)
class Spread:
    """The median of per-round values and their range."""

    median: float
    low: float
    high: float

    @classmethod
    def of(cls, values):
        values = [value for value in values if value is not None]
        return cls(statistics.median(values), min(values), max(values)) if values else None

    def text(self, digits=3):
        return f"{self.median:.{digits}g} ({self.low:.{digits}g}–{self.high:.{digits}g})"


@dataclass
class SideBySide:
    """The per-round times of one shape's side-by-side job (side_by_side.measure()), or its error."""

    shape: tuple
    outcome: dict

    @property
    def ok(self):
        return "times" in self.outcome

    @property
    def pixels(self):
        return math.prod(self.shape)

    def has(self, name):
        return self.ok and name in self.outcome["times"]

    def ns_per_pixel(self, name):
        """The median time of a call per pixel, in ns, or None when it was not timed."""
        if not self.has(name):
            return None
        return statistics.median(self.outcome["times"][name]) / self.pixels * 1e9

    def round_ratios(self, numerator, denominator):
        """Spread of numerator's time over denominator's, round by round, or None."""
        if not (self.has(numerator) and self.has(denominator)):
            return None
        times = self.outcome["times"]
        return Spread.of([ratio(top, bottom) for top, bottom in zip(times[numerator], times[denominator])])

    @property
    def rounds(self):
        return len(next(iter(self.outcome["times"].values()))) if self.ok else 0


@dataclass
class Results:
    """All measurements of one run: fresh-process cases, the memory floor of each image shape, the
    side-by-side jobs, the phase split, a saved build comparison, and what was skipped and why."""

    measured: list = field(default_factory=list)
    floors: dict = field(default_factory=dict)  # image shape -> seconds
    side_by_side: dict = field(default_factory=dict)  # image shape -> SideBySide
    phases: PhaseSplit = field(default_factory=PhaseSplit)
    builds: dict = None  # compare_builds.py --save's JSON
    skipped: list = field(default_factory=list)  # a line each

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

    def paired(self, shape):
        return self.side_by_side.get(shape) or SideBySide(shape, {})


# ---- targets ----

# zub_srm's time on wider pixels over its time on uint8 of the same content, at most.
DTYPE_GOAL = 1.6
# OpenCV's pipeline's time over zub_srm's on uint8, at least; zub_srm's over OpenCV's on an 8-bit copy, at most.
OPENCV_UINT8_GOAL = 1.0
OPENCV_WIDER_GOAL = 1.5
# zub_srm's peak RSS growth in bytes per pixel, at most, by number of axes.
MEMORY_GOALS = {2: 20, 3: 24}
MEMORY_DTYPES = ("uint8", "uint16")
# One thread's time over COMPARED_THREADS threads', at least: threads= helps.
THREADS_GOAL = 1.05
THREADS_DTYPES = ("uint8", "uint16")
# The old build's uint8 time over the new one's in a saved build comparison, at least.
BUILD_UINT8_GOAL = 1.1
# zub_srm's time on the long chain over the camera strip of its size, at most.
LONG_CHAIN_GOAL = 3


def speed_targets(results, sizes):
    """(Target, measured value) pairs in the report's order; a value is a Spread, a number, or None
    when a side is missing."""
    shapes = ((sizes.target_side,) * 2, (sizes.target_volume_side,) * 3)
    return (
        dtype_targets(results, shapes)
        + build_targets(results)
        + opencv_targets(results, sizes.growth_sides)
        + memory_targets(results, shapes)
        + threads_targets(results, shapes)
        + [long_chain_target(results)]
    )


def size_name(shape):
    return f"{shape[0]}{'²' if len(shape) == 2 else '³'}"


def dtype_targets(results, shapes):
    return [
        (
            Target(f"{size_name(shape)} {dtype}: time / uint8 time, same content", DTYPE_GOAL, False),
            results.paired(shape).round_ratios(key(ZUB_SRM, dtype), key(ZUB_SRM, "uint8")),
        )
        for dtype in DTYPES[1:]
        for shape in shapes
    ]


def build_targets(results):
    uint8_cases = [name for name in (results.builds or {}).get("cases", {}) if name.split()[1] == "uint8"]
    if not uint8_cases:
        missing = Target("uint8: old build time / new build time (no build comparison given)", BUILD_UINT8_GOAL, True)
        return [(missing, None)]
    found = speed_ups(results.builds["cases"])
    return [
        (
            Target(f"{name}: old build time / new build time (build comparison)", BUILD_UINT8_GOAL, True),
            Spread(*found[name]),
        )
        for name in uint8_cases
    ]


def opencv_targets(results, sides):
    found = []
    for side in sides:
        paired = results.paired((side, side))
        found.append(
            (
                Target(f"{side}² uint8: OpenCV watershed time / zub_srm time", OPENCV_UINT8_GOAL, True),
                paired.round_ratios(key(OPENCV, "uint8"), key(ZUB_SRM, "uint8")),
            )
        )
        found += [
            (
                Target(
                    f"{side}² {dtype}: zub_srm time / OpenCV watershed time on an 8-bit copy", OPENCV_WIDER_GOAL, False
                ),
                paired.round_ratios(key(ZUB_SRM, dtype), key(OPENCV, dtype)),
            )
            for dtype in DTYPES[1:]
        ]
    return found


def memory_targets(results, shapes):
    found = []
    for shape in shapes:
        unit = "pixel" if len(shape) == 2 else "voxel"
        for dtype in MEMORY_DTYPES:
            row = results.find(LEVELS_CONTENT, shape, dtype)
            found.append(
                (
                    Target(
                        f"{size_name(shape)} {dtype}: zub_srm peak RSS growth, bytes per {unit}",
                        MEMORY_GOALS[len(shape)],
                        False,
                    ),
                    row.growth_bytes_per_pixel if row else None,
                )
            )
    return found


def threads_targets(results, shapes):
    return [
        (
            Target(f"{size_name(shape)} {dtype}: threads=1 time / threads={COMPARED_THREADS} time", THREADS_GOAL, True),
            results.paired(shape).round_ratios(key(ZUB_SRM, dtype), key(threads_method(COMPARED_THREADS), dtype)),
        )
        for shape in shapes
        for dtype in THREADS_DTYPES
    ]


def long_chain_target(results):
    return (
        Target("long chain 4×32767 uint16 time / camera strip of the same size (Q = 1e-9)", LONG_CHAIN_GOAL, False),
        ratio(
            results.seconds("long chain", LONG_CHAIN_SHAPE, "uint16"),
            results.seconds("camera strip", LONG_CHAIN_SHAPE, "uint16"),
        ),
    )


def target_cells(target, value):
    if isinstance(value, Spread):
        return [target.description, value.text(), target.goal_text, target.mark(value.median)]
    return [target.description, number(value), target.goal_text, target.mark(value)]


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
    targets = [target_cells(target, value) for target, value in speed_targets(results, sizes)]
    return fill_template(
        "results.md",
        header=header,
        targets=table(("target", "measured (range)", "goal", ""), targets, "lrrl"),
        growth=growth_tables(results, sizes),
        opencv=opencv_table(results, sizes.growth_sides),
        floors=floors_table(results, sizes),
        threads=threads_table(results, sizes),
        phases=phases_text(results.phases),
        cases=table(CASE_COLUMNS, case_rows(results), "lllrrrrrrr"),
        builds=builds_text(results.builds),
        skipped="\n".join(f"- {line}" for line in results.skipped) or "- nothing",
    )


def number(value, digits=3):
    return "—" if value is None else f"{value:.{digits}g}"


def exponent_text(exponent):
    return "—" if exponent is None else f"{exponent:.2f}"


def spread_text(spread):
    return "—" if spread is None else spread.text()


def growth_exponents(points):
    """The exponent b of time ∝ pixels^b between each size and the one before (None for the first)."""
    exponents = [None]
    for (pixels, seconds), (next_pixels, next_seconds) in zip(points, points[1:]):
        usable = None not in (seconds, next_seconds) and seconds > 0 and next_seconds > 0
        exponents.append(math.log(next_seconds / seconds) / math.log(next_pixels / pixels) if usable else None)
    return exponents


def growth_tables(results, sizes):
    """Per number of axes: zub_srm's ns per pixel of each type and size, the growth exponents of
    uint8 and uint16, and the wider types over uint8, round by round."""
    tables = []
    for shapes in ([(side,) * 2 for side in sizes.growth_sides], [(side,) * 3 for side in sizes.growth_volume_sides]):
        paired = [results.paired(shape) for shape in shapes]
        exponents = {
            dtype: growth_exponents([(pair.pixels, pair.ns_per_pixel(key(ZUB_SRM, dtype))) for pair in paired])
            for dtype in ("uint8", "uint16")
        }
        rows = []
        for index, pair in enumerate(paired):
            rows.append(
                [size_name(pair.shape), f"{pair.pixels / MEGAPIXEL:.3g}", str(pair.rounds)]
                + [number(pair.ns_per_pixel(key(ZUB_SRM, "uint8"))), exponent_text(exponents["uint8"][index])]
                + [number(pair.ns_per_pixel(key(ZUB_SRM, "uint16"))), exponent_text(exponents["uint16"][index])]
                + [number(pair.ns_per_pixel(key(ZUB_SRM, "float32")))]
                + [spread_text(pair.round_ratios(key(ZUB_SRM, dtype), key(ZUB_SRM, "uint8"))) for dtype in DTYPES[1:]]
            )
        columns = (
            "size",
            "MP",
            "rounds",
            "uint8, ns/px",
            "growth exponent",
            "uint16, ns/px",
            "growth exponent",
            "float32, ns/px",
            "uint16 / uint8",
            "float32 / uint8",
        )
        tables.append(table(columns, rows, "lrrrrrrrrr"))
    return "\n\n".join(tables)


def opencv_table(results, sides):
    rows = []
    for side in sides:
        paired = results.paired((side, side))
        for dtype in DTYPES:
            if not paired.has(key(OPENCV, dtype)):
                continue
            rows.append(
                [
                    f"{side}² {dtype}",
                    number(paired.ns_per_pixel(key(ZUB_SRM, dtype))),
                    number(paired.ns_per_pixel(key(OPENCV, dtype))),
                    "itself" if dtype == "uint8" else "an 8-bit copy",
                    spread_text(paired.round_ratios(key(OPENCV, dtype), key(ZUB_SRM, dtype))),
                ]
            )
    if not rows:
        return "Not measured: see the skipped measurements below."
    columns = ("image", "zub_srm, ns/px", "OpenCV, ns/px", "OpenCV segments", "OpenCV time / zub_srm time")
    return table(columns, rows, "lrrlr")


def floors_table(results, sizes):
    rows = []
    shapes = [(side,) * 2 for side in sizes.growth_sides] + [(side,) * 3 for side in sizes.growth_volume_sides]
    for shape in shapes:
        paired = results.paired(shape)
        label_name = key(NDIMAGE_LABEL, "bool")
        for dtype in DTYPES:
            srm = key(ZUB_SRM, dtype)
            if not paired.has(srm):
                continue
            rows.append(
                [
                    f"{size_name(shape)} {dtype}",
                    number(paired.ns_per_pixel(srm)),
                    number(paired.ns_per_pixel(key(COPY, dtype))),
                    spread_text(paired.round_ratios(srm, key(COPY, dtype))),
                    number(paired.ns_per_pixel(label_name)),
                    spread_text(paired.round_ratios(srm, label_name)),
                ]
            )
    columns = (
        "image",
        "zub_srm, ns/px",
        "copy into int32, ns/px",
        "zub_srm / copy",
        "ndimage.label, ns/px",
        "zub_srm / ndimage.label",
    )
    return table(columns, rows, "lrrrrr")


def threads_table(results, sizes):
    rows = []
    for shape in ((sizes.target_side,) * 2, (sizes.target_volume_side,) * 3):
        paired = results.paired(shape)
        for dtype in THREADS_DTYPES:
            many = key(threads_method(COMPARED_THREADS), dtype)
            if not paired.has(many):
                continue
            rows.append(
                [
                    f"{size_name(shape)} {dtype}",
                    number(paired.ns_per_pixel(key(ZUB_SRM, dtype))),
                    number(paired.ns_per_pixel(many)),
                    spread_text(paired.round_ratios(key(ZUB_SRM, dtype), many)),
                ]
            )
    columns = ("image", "threads=1, ns/px", f"threads={COMPARED_THREADS}, ns/px", "speed-up")
    return table(columns, rows, "lrrr")


def phases_text(split):
    if split.problem or not split.phases:
        return f"Not measured: {split.problem or 'no phases were timed'}."
    names = sorted(split.phases, key=lambda name: (name == SUM_LINE, name))
    rows = [[name] + [number(split.phases[name].get(side), 3) for side in split.sides] for name in names]
    columns = ("phase", *(f"{side}², ns/px" for side in split.sides))
    split_table = table(columns, rows, "l" + "r" * len(split.sides))
    return f"`{split.command}`, on the uint8 content, one thread:\n\n{split_table}"


def builds_text(builds):
    if not builds:
        return (
            "No build comparison given: `python benchmarks/speed/compare_builds.py OLD NEW --save FILE`, "
            "then `run.py --builds FILE`."
        )
    return f"`{builds['command']}`; labels and means equal in every round.\n\n" + comparison_tables(builds["cases"])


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

# Colour and style of each line, the same in both panels, in the legend's order: (label, call key).
SERIES = (
    ("zub_srm uint8", key(ZUB_SRM, "uint8"), "tab:blue", "-o"),
    ("zub_srm uint16", key(ZUB_SRM, "uint16"), "tab:cyan", "-^"),
    ("zub_srm float32", key(ZUB_SRM, "float32"), "tab:purple", "-v"),
    ("OpenCV watershed, uint8", key(OPENCV, "uint8"), "tab:red", "--s"),
    ("ndimage.label", key(NDIMAGE_LABEL, "bool"), "tab:green", ":d"),
    ("copy into int32, uint8", key(COPY, "uint8"), "grey", ":x"),
)


def plot_time_per_megapixel(results, path):
    """Time per megapixel against size from the side-by-side jobs, 2-D and 3-D side by side, log-log."""
    import matplotlib

    matplotlib.use("Agg")
    from matplotlib import pyplot

    figure, axes = pyplot.subplots(1, 2, figsize=(12, 5))
    for axis, axes_count, title in zip(axes, (2, 3), ("2-D camera images", "3-D camera volumes")):
        paired = sorted(
            (pair for shape, pair in results.side_by_side.items() if len(shape) == axes_count and pair.ok),
            key=lambda pair: pair.pixels,
        )
        for label, name, colour, style in SERIES:
            points = [(pair.pixels / MEGAPIXEL, pair.ns_per_pixel(name)) for pair in paired if pair.has(name)]
            if points:
                axis.plot(*zip(*points), style, color=colour, label=label)
        axis.set(title=title, xscale="log", yscale="log", xlabel="size (megapixels)", ylabel="time per pixel (ns)")
        sizes = [pair.pixels / MEGAPIXEL for pair in paired]
        axis.set_xticks(sizes, [f"{size:.3g}" for size in sizes])
        axis.set_xticks([], minor=True)
        axis.grid(True, which="both", alpha=0.3)
        axis.legend(fontsize="small")
    figure.tight_layout()
    figure.savefig(path, dpi=120)
    pyplot.close(figure)
