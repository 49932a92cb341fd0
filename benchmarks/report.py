"""The benchmark's results: lookups, the targets, the markdown report and the plot."""

import statistics
from dataclasses import dataclass, field

from cases import MERGE_EVERYTHING_Q, NATURAL_Q

MEGAPIXEL = 1_000_000


@dataclass
class Measured:
    """One method on one case: its parameters and what the fresh process measured."""

    case: object
    method: str
    params: dict
    outcome: dict = field(default_factory=dict)  # measure.measure()'s keys, or "error"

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


class Results:
    """All measurements of one run and the memory floor of each case."""

    def __init__(self):
        self.measured = []
        self.floors = {}  # image shape -> seconds

    def find(self, content, shape, dtype, method="zub_srm"):
        wanted = (content, shape, dtype, method)
        for row in self.measured:
            if (row.case.content, row.case.shape, row.case.dtype, row.method) == wanted:
                return row if row.ok else None
        return None

    def seconds(self, content, shape, dtype, method="zub_srm"):
        row = self.find(content, shape, dtype, method)
        return row.seconds if row else None

    def zub_srm_seconds(self, case):
        return self.seconds(case.content, case.shape, case.dtype)


# ---- targets ----

@dataclass
class Target:
    description: str
    measured: object  # a float, or None when a side is missing
    goal: float
    at_least: bool  # True: measured ≥ goal passes; False: measured ≤ goal passes

    @property
    def mark(self):
        if self.measured is None:
            return "n/a"
        passed = self.measured >= self.goal if self.at_least else self.measured <= self.goal
        return "pass" if passed else "**miss**"

    @property
    def goal_text(self):
        return f"{'≥' if self.at_least else '≤'} {self.goal:g}"


def ratio(numerator, denominator):
    if numerator is None or denominator is None or denominator <= 0:
        return None
    return numerator / denominator


def square(side):
    return (side, side)


def cube(side):
    return (side, side, side)


def speed_targets(results, sizes):
    """The targets the segmenter aims at, as ratios measured in this run."""
    image = square(sizes.target_side)
    volume = cube(sizes.target_volume_side)
    srm_2d = results.seconds("camera", image, "uint8")
    srm_3d = results.seconds("blobs", volume, "uint8")
    image_name = f"camera {sizes.target_side}² uint8"
    volume_name = f"blobs {sizes.target_volume_side}³ uint8"
    targets = [
        Target(f"{image_name}: felzenszwalb time / zub_srm time",
               ratio(results.seconds("camera", image, "uint8", "felzenszwalb"), srm_2d), 30, True),
        Target(f"{image_name}: slic time / zub_srm time",
               ratio(results.seconds("camera", image, "uint8", "slic"), srm_2d), 8, True),
        Target(f"{image_name}: watershed time / zub_srm time",
               ratio(results.seconds("camera", image, "uint8", "watershed"), srm_2d), 8, True),
    ]
    targets += floor_targets(results, sizes)
    targets += dtype_targets(results, sizes)
    targets += [
        Target(f"{volume_name}: slic time / zub_srm time",
               ratio(results.seconds("blobs", volume, "uint8", "slic"), srm_3d), 8, True),
        Target(f"{volume_name}: watershed time / zub_srm time",
               ratio(results.seconds("blobs", volume, "uint8", "watershed"), srm_3d), 8, True),
    ]
    targets += memory_targets(results, sizes)
    targets += flatness_targets(results, sizes)
    targets.append(Target(
        "long chain 4×32767 uint16 time / camera strip of the same size (Q = 1e-9)",
        ratio(results.seconds("long chain", (4, 32767), "uint16"),
              results.seconds("camera strip", (4, 32767), "uint16")), 3, False))
    return targets


# zub_srm time over the memory floor, at most, by image and pixel type.
FLOOR_GOALS = (("camera", "uint8", 13), ("camera", "uint16", 14), ("camera", "uint32", 15), ("blobs", "uint8", 15))
# zub_srm peak RSS growth in bytes per pixel, at most, by image and pixel types.
MEMORY_GOALS = (("camera", ("uint8", "uint16"), 26), ("camera", ("uint32",), 36),
                ("blobs", ("uint8", "uint16"), 30))


def target_shape(content, sizes):
    return square(sizes.target_side) if content == "camera" else cube(sizes.target_volume_side)


def shape_text(shape):
    return f"{shape[0]}{'²' if len(shape) == 2 else '³'}"


def floor_targets(results, sizes):
    targets = []
    for content, dtype, goal in FLOOR_GOALS:
        shape = target_shape(content, sizes)
        targets.append(Target(f"{content} {shape_text(shape)} {dtype}: zub_srm time / memory floor",
                              ratio(results.seconds(content, shape, dtype), results.floors.get(shape)),
                              goal, False))
    return targets


def memory_targets(results, sizes):
    targets = []
    for content, dtypes, goal in MEMORY_GOALS:
        shape = target_shape(content, sizes)
        unit = "pixel" if len(shape) == 2 else "voxel"
        for dtype in dtypes:
            row = results.find(content, shape, dtype)
            targets.append(Target(f"{content} {shape_text(shape)} {dtype}: zub_srm peak RSS growth, bytes per {unit}",
                                  row.growth_bytes_per_pixel if row else None, goal, False))
    return targets


def dtype_targets(results, sizes):
    targets = []
    for side in sizes.natural_sides:
        uint8 = results.seconds("camera", square(side), "uint8")
        for dtype, goal in (("uint16", 1.3), ("uint32", 2.0)):
            targets.append(Target(
                f"camera {side}²: {dtype} time / uint8 time",
                ratio(results.seconds("camera", square(side), dtype), uint8), goal, False))
    return targets


def flatness_targets(results, sizes):
    """Largest over smallest time per pixel across the 2-D sizes, per pixel type."""
    sides = sizes.natural_sides
    targets = []
    for dtype in ("uint8", "uint16", "uint32"):
        rows = [results.find("camera", square(side), dtype) for side in sides]
        spread = None
        if all(rows):
            per_pixel = [row.ms_per_megapixel for row in rows]
            spread = max(per_pixel) / min(per_pixel)
        targets.append(Target(
            f"camera {dtype}, {sides[0]}² to {sides[-1]}²: largest / smallest time per pixel",
            spread, 1.5, False))
    return targets


# ---- markdown ----

def number(value, digits=3):
    return "—" if value is None else f"{value:.{digits}g}"


def params_text(params):
    return ", ".join(f"{key}={value:.4g}" if isinstance(value, float) else f"{key}={value}"
                     for key, value in params.items())


def runs_text(row):
    if not row.ok:
        return "—"
    count = len(row.outcome["times"])
    return f"{count} (cold)" if row.outcome["cold_only"] else str(count)


def targets_markdown(targets):
    lines = ["| target | measured | goal | |", "|---|---:|---:|---|"]
    for target in targets:
        lines.append(f"| {target.description} | {number(target.measured)} | "
                     f"{target.goal_text} | {target.mark} |")
    return lines


def cases_markdown(results, working_set_bytes):
    lines = [
        "| case | method | parameters | regions | runs | median s | ms / MP "
        "| peak RSS growth, B / px | × zub_srm time | × floor |",
        "|---|---|---|---:|---:|---:|---:|---:|---:|---:|",
    ]
    shown_floors = set()
    for row in results.measured:
        lines.append(measured_line(row, results))
        shape = row.case.shape
        if shape in results.floors and shape not in shown_floors:
            shown_floors.add(shape)
            lines.append(floor_line(row.case, results.floors[shape],
                                    working_set_bytes[row.case.ndim]))
    return lines


def measured_line(row, results):
    case = row.case
    srm = results.zub_srm_seconds(case)
    is_srm = row.method == "zub_srm"
    versus_srm = "" if is_srm else number(ratio(row.seconds, srm))
    versus_floor = number(ratio(row.seconds, results.floors.get(case.shape))) if is_srm else ""
    regions = row.outcome.get("regions") if row.ok else None
    if not row.ok:
        versus_srm = f"failed: {row.outcome.get('error', 'no result')}"
    return (f"| {case.name} | {row.method} | {params_text(row.params)} | "
            f"{'—' if regions is None else regions} | {runs_text(row)} | {number(row.seconds)} | "
            f"{number(row.ms_per_megapixel)} | {number(row.growth_bytes_per_pixel)} | "
            f"{versus_srm} | {versus_floor} |")


def floor_line(case, seconds, bytes_per_pixel):
    shape = "×".join(map(str, case.shape))
    return (f"| {shape} | memory floor | write + read {bytes_per_pixel} B / px | | | "
            f"{number(seconds)} | {number(per_megapixel(seconds, case.pixels))} | | | |")


def report_markdown(header_lines, targets, results, working_set_bytes):
    return "\n".join(
        header_lines
        + ["", "## Targets", ""] + targets_markdown(targets)
        + ["", "## Cases", ""] + cases_markdown(results, working_set_bytes)
        + ["", NOTES]
    ) + "\n"


NOTES = f"""\
Times are medians of warm runs of the whole call: `zub_srm.segment(image, Q)`, which builds
its segmenter, segments and returns the label image, and for a peer its function (for
watershed, the Sobel gradient and the grid markers included). "(cold)" marks a case whose
single run took the whole time budget: that run, which also measured memory, is the time.
Peak RSS growth is the rise of the process's peak resident size (VmHWM) over one cold run,
including the returned labels, in a fresh process in which the image is already loaded, so
the image itself is not counted. The memory floor is the median time NumPy takes to fill and
then sum a buffer of 40 bytes per pixel in 2-D and 48 in 3-D (the working set of the
segmenter's first version), already paged in. Regions are connected areas of one value
(4-neighbours in 2-D, 6 in 3-D). Natural images use Q = {NATURAL_Q:g}; at the same Q the
uint16 and uint32 copies of a picture need not find as many regions as uint8, since the merge
bound of a region of more than 256 pixels grows with the number of grey levels. The
long-chain image and the camera strip it is compared with use Q = {MERGE_EVERYTHING_Q:g},
which merges each into one region. MP is 10⁶ pixels."""


# ---- plot ----

# Colour and style of each line, the same in both panels, in the legend's order.
SERIES_STYLES = {
    "zub_srm uint8": ("tab:blue", "-o"),
    "zub_srm uint16": ("tab:cyan", "-^"),
    "zub_srm uint32": ("tab:purple", "-v"),
    "felzenszwalb": ("tab:orange", "--s"),
    "slic": ("tab:green", "--s"),
    "watershed": ("tab:red", "--s"),
}


def plot_time_per_megapixel(results, path):
    """Time per megapixel against size, 2-D and 3-D side by side, log-log."""
    import matplotlib

    matplotlib.use("Agg")
    from matplotlib import pyplot

    figure, axes = pyplot.subplots(1, 2, figsize=(12, 5))
    for axis, content, title in ((axes[0], "camera", "2-D natural images (camera)"),
                                 (axes[1], "blobs", "3-D volumes (blobs)")):
        draw_series(axis, results, content)
        axis.set(title=title, xscale="log", yscale="log", xlabel="size (megapixels)",
                 ylabel="time per megapixel (ms)")
        label_sizes(axis, results, content)
        axis.grid(True, which="both", alpha=0.3)
        axis.legend(fontsize="small")
    figure.tight_layout()
    figure.savefig(path, dpi=120)
    pyplot.close(figure)


def draw_series(axis, results, content):
    lines = series(results, content)
    for label, (colour, style) in SERIES_STYLES.items():
        if label in lines:
            points = sorted((row.case.pixels / MEGAPIXEL, row.ms_per_megapixel)
                            for row in lines[label])
            axis.plot(*zip(*points), style, color=colour, label=label, fillstyle="none")
    floors = sorted((pixels / MEGAPIXEL, per_megapixel(seconds, pixels))
                    for pixels, seconds in floor_sizes(results, content))
    if floors:
        axis.plot(*zip(*floors), ":", color="grey", label="memory floor")


def label_sizes(axis, results, content):
    """Ticks at the measured sizes only, in plain numbers."""
    sizes = sorted({pixels / MEGAPIXEL for pixels, _ in floor_sizes(results, content)})
    axis.set_xticks(sizes, [f"{size:.3g}" for size in sizes])
    axis.set_xticks([], minor=True)


def series(results, content):
    """Rows of one content by line of the plot: zub_srm per pixel type, each peer."""
    lines = {}
    for row in results.measured:
        if row.case.content == content and row.ok:
            label = f"zub_srm {row.case.dtype}" if row.method == "zub_srm" else row.method
            lines.setdefault(label, []).append(row)
    return lines


def floor_sizes(results, content):
    """(pixels, floor seconds) of each image shape of one content."""
    shapes = {row.case.shape: row.case.pixels for row in results.measured
              if row.case.content == content}
    return [(pixels, results.floors[shape]) for shape, pixels in shapes.items()
            if shape in results.floors]
