"""The quality benchmark's report: its tables, its targets and its plot."""

from dataclasses import dataclass

from conditions import Condition
from contenders import range_keywords, srm_keywords
from selection import COLUMNS, PEER_COLUMNS, SRM, SRM_SMOOTHED, SRM_STATISTICS

F_DIGITS = 3
VI_DIGITS = 2


# ---- numbers ----

def fixed(value, digits):
    return "—" if value is None else f"{value:.{digits}f}"


def count_text(value):
    return "—" if value is None else f"{round(value):,}"


def score_text(outcome):
    if outcome is None:
        return "–"
    return (f"{fixed(outcome.F, F_DIGITS)} / {fixed(outcome.VI, VI_DIGITS)} "
            f"({count_text(outcome.regions)})")


def ratio(numerator, denominator):
    if numerator is None or denominator is None or denominator <= 0:
        return None
    return numerator / denominator


# ---- what the tables and the targets read ----

@dataclass
class Findings:
    """What the report shows, read from the trials and the timings."""

    trials: object  # selection.Trials
    seconds: dict  # (condition, setting) -> median seconds of the timing pass

    def best(self, condition, column):
        return self.trials.best(condition, column)

    def best_peer(self, condition):
        """(column, outcome) of the peer of the highest best F at the condition."""
        scored = [(column, self.best(condition, column)) for column in PEER_COLUMNS]
        scored = [(column, outcome) for column, outcome in scored if outcome]
        return max(scored, key=lambda pair: pair[1].sort_key) if scored else (None, None)

    def time_of(self, condition, outcome):
        return None if outcome is None else self.seconds.get((condition, outcome.setting))

    def speed_ratio(self, condition, column=SRM):
        """Time of the best-scoring peer over the column's, both at their best settings."""
        _, peer = self.best_peer(condition)
        return ratio(self.time_of(condition, peer),
                     self.time_of(condition, self.best(condition, column)))

    def margin_over_peers(self, condition, column=SRM):
        """The column's best F minus the best peer's, or None without peers."""
        _, peer = self.best_peer(condition)
        return None if peer is None else self.best(condition, column).F - peer.F


# ---- tables ----

def table(header, rows, align):
    lines = ["| " + " | ".join(header) + " |",
             "|" + "|".join("---:" if a == "r" else "---" for a in align) + "|"]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return lines


def main_table(findings):
    header = ["condition", "truth regions"] + [c.label for c in COLUMNS] + ["best peer − zub_srm"]
    rows = []
    for condition in findings.trials.conditions:
        srm = findings.best(condition, SRM)
        _, peer = findings.best_peer(condition)
        outcomes = [findings.best(condition, column) for column in COLUMNS]
        truth = next(o.truth_regions for o in outcomes if o)
        margin = None if peer is None or srm is None else peer.F - srm.F
        rows.append([condition.name, count_text(truth)] + [score_text(o) for o in outcomes]
                    + [signed(margin)])
    return table(header, rows, "lr" + "l" * len(COLUMNS) + "r")


def signed(value):
    return "—" if value is None else f"{value:+.{F_DIGITS}f}"


def settings_table(findings):
    header = ["condition"] + [c.label for c in COLUMNS]
    rows = []
    for condition in findings.trials.conditions:
        bests = [findings.best(condition, column) for column in COLUMNS]
        rows.append([condition.name] + [setting_text(best.setting, condition.store) if best
                                        else "–" for best in bests])
    return table(header, rows, "l" * (1 + len(COLUMNS)))


def cross_validation_table(findings):
    header = ["condition"] + [f"{c.label} F (− best)" for c in COLUMNS]
    rows = []
    for condition in findings.trials.conditions:
        cells = []
        for column in COLUMNS:
            best = findings.best(condition, column)
            held_out = findings.trials.cross_validated(condition, column)
            cells.append("–" if held_out is None or best is None else
                         f"{fixed(held_out.F, F_DIGITS)} ({held_out.F - best.F:+.{F_DIGITS}f})")
        rows.append([condition.name] + cells)
    return table(header, rows, "l" + "r" * len(COLUMNS))


def fixed_setting_lines(findings):
    lines = []
    for ndim in (2, 3):
        chosen = {column: findings.trials.fixed(column, ndim) for column in COLUMNS}
        chosen = {column: found for column, found in chosen.items() if found}
        if not chosen:
            continue
        conditions = [c for c in findings.trials.conditions if c.ndim == ndim]
        lines += ["", f"{ndim}-D, the setting of each column:", ""]
        lines += [f"- {column.label}: {recipe_text(recipe, column)}"
                  for column, (recipe, _) in chosen.items()]
        lines.append("")
        header = ["condition"] + [column.label for column in chosen]
        rows = [[condition.name] + [score_text(scored.get(condition))
                                    for _, scored in chosen.values()]
                for condition in conditions]
        lines += table(header, rows, "l" * (1 + len(chosen)))
    return lines


def setting_text(setting, storage):
    """The setting as the call's keywords: zub_srm's range resolved for the storage."""
    if setting.method != "zub_srm":
        return setting.text
    values = setting.values
    keywords = srm_keywords(values, storage)
    text = f"Q={values['Q']:g}, min_size={values['min_size']}"
    for name in ("levels", "statistical_levels"):
        if keywords[name] is not None:
            text += f", {name}={keywords[name]}"
    if values["smoothing"]:
        text += f", smoothing σ={values['smoothing']:g}"
    return text


def recipe_text(recipe, column):
    text = ", ".join(f"{name}={value:g}" if isinstance(value, float) else f"{name}={value}"
                     for name, value in recipe if value is not None)
    if column.srm_range == "documented":
        text += "; on uint16 data levels = the bit depth and statistical_levels=256"
    elif column.srm_range == "bit depth":
        text += "; levels = the bit depth"
    return text


def timing_table(findings):
    header = ["condition"] + [f"{c.label} s" for c in COLUMNS] + \
        ["best-scoring peer", "its time / zub_srm's"]
    rows = []
    for condition in findings.trials.conditions:
        times = [findings.time_of(condition, findings.best(condition, column))
                 for column in COLUMNS]
        peer_column, _ = findings.best_peer(condition)
        rows.append([condition.name] + [seconds_text(s) for s in times] +
                    [peer_column.label if peer_column else "—",
                     fixed(findings.speed_ratio(condition), 1)])
    return table(header, rows, "l" + "r" * (len(COLUMNS) + 2))


def seconds_text(seconds):
    if seconds is None:
        return "—"
    return f"{seconds:.3f}" if seconds < 1 else f"{seconds:.2f}"


def statistical_levels_table(findings):
    """zub_srm's best F over Q and min_size for each range it may be told, per condition.

    Columns by what the call receives: the defaults; levels = the bit depth
    alone (which differs from the defaults on 12-bit data only); and each
    statistical_levels with levels = the bit depth, where uint8 data's
    defaults are statistical_levels=256."""
    conditions = findings.trials.conditions
    found = {}  # (condition, column title) -> Outcome
    titles = ["defaults", "levels = bit depth"]
    for condition in conditions:
        store = condition.store
        for outcome in findings.trials.outcomes(condition, SRM_ANY_RANGE):
            values = outcome.setting.values
            levels, statistical = range_keywords(values["levels"], values["statistical_levels"],
                                                 store)
            if (levels, statistical) == (None, None):
                keys = ["defaults"] + (["statistical_levels=256"] if store.levels == 256 else [])
            elif statistical is None:
                keys = ["levels = bit depth"]
            else:
                keys = [f"statistical_levels={statistical}"]
            for key in keys:
                if key not in titles:
                    titles.append(key)
                best = found.get((condition, key))
                if best is None or outcome.sort_key > best.sort_key:
                    found[(condition, key)] = outcome
    titles = titles[:2] + sorted(titles[2:], key=lambda title: int(title.split("=")[1]))
    rows = [[condition.name] + ["–" if (condition, title) not in found else
                                f"{fixed(found[(condition, title)].F, F_DIGITS)} "
                                f"({count_text(found[(condition, title)].regions)})"
                                for title in titles]
            for condition in conditions]
    return table(["condition"] + titles, rows, "l" + "r" * len(titles))


class _AnyRange:
    """Every zub_srm setting without smoothing, whatever its range."""

    method = "zub_srm"

    @staticmethod
    def admits(setting, storage):
        return setting.method == "zub_srm" and setting.values["smoothing"] is None


SRM_ANY_RANGE = _AnyRange()


def grid_table(findings, condition):
    """zub_srm's mean F over the Q × min_size grid at one condition."""
    if condition not in findings.trials.by_condition:
        return []
    outcomes = findings.trials.outcomes(condition, SRM)
    Qs = sorted({o.setting.values["Q"] for o in outcomes})
    sizes = sorted({o.setting.values["min_size"] for o in outcomes})
    by_key = {(o.setting.values["Q"], o.setting.values["min_size"]): o for o in outcomes}
    header = ["min_size \\ Q"] + [f"{Q:g}" for Q in Qs]
    rows = [[str(size)] + [fixed(by_key[(Q, size)].F, 2) if (Q, size) in by_key else "–"
                           for Q in Qs] for size in sizes]
    return table(header, rows, "r" * (len(Qs) + 1))


# ---- targets ----

@dataclass
class Target:
    """A goal and what zub_srm measured against it, with the documented range
    and after smoothing as well."""

    description: str
    measure: object  # column -> measured value, or None
    goal: float
    at_least: bool
    digits: int = 3

    def passed(self, value):
        return value >= self.goal if self.at_least else value <= self.goal

    def cells(self, column):
        value = self.measure(column)
        if value is None:
            return ["—", "n/a"]
        return [f"{value:.{self.digits}f}", "met" if self.passed(value) else "**missed**"]

    @property
    def goal_text(self):
        return f"{'≥' if self.at_least else '≤'} {self.goal:g}"


U8_SIGMA_15 = Condition("cells", "gauss", 15, "u8")
U8_SIGMA_5 = Condition("cells", "gauss", 5, "u8")
BLOBS_SIGMA_15 = Condition("blobs", "gauss", 15, "u8")


def targets(findings):
    conditions = findings.trials.conditions
    best = findings.best

    def count_ratio(condition):
        return lambda column: (lambda o: o.regions / o.truth_regions)(best(condition, column))

    found = []
    if U8_SIGMA_15 in conditions:
        name = U8_SIGMA_15.name
        found += [Target(f"{name}: F", lambda c: best(U8_SIGMA_15, c).F, 0.86, True),
                  Target(f"{name}: VI", lambda c: best(U8_SIGMA_15, c).VI, 0.6, False),
                  Target(f"{name}: regions / truth regions", count_ratio(U8_SIGMA_15), 3, False,
                         digits=2)]
    if U8_SIGMA_5 in conditions:
        found.append(Target(f"{U8_SIGMA_5.name}: F", lambda c: best(U8_SIGMA_5, c).F, 0.90,
                            True))
    if BLOBS_SIGMA_15 in conditions:
        name = BLOBS_SIGMA_15.name
        found += [Target(f"{name}: F", lambda c: best(BLOBS_SIGMA_15, c).F, 0.95, True),
                  Target(f"{name}: regions", lambda c: best(BLOBS_SIGMA_15, c).regions, 200,
                         False, digits=0)]
    for condition in conditions:
        reference = condition.same_picture_as_u8
        if condition.store.dtype == "uint16" and reference in conditions:
            found.append(Target(
                f"{condition.name}: F − the same pictures' F as u8",
                lambda c, a=condition, b=reference: best(a, c).F - best(b, c).F, -0.03, True))
    for condition in conditions:
        found.append(Target(f"{condition.name}: best-scoring peer's time / zub_srm's",
                            lambda c, a=condition: findings.speed_ratio(a, c), 5, True,
                            digits=1))
    for condition in conditions:
        found.append(Target(f"(moonshot) {condition.name}: F − best peer's F",
                            lambda c, a=condition: findings.margin_over_peers(a, c), 0.0, True))
    return found


TARGET_COLUMNS = (SRM, SRM_STATISTICS, SRM_SMOOTHED)


def targets_table(found):
    rows = [[t.description, t.goal_text] + [cell for column in TARGET_COLUMNS
                                            for cell in t.cells(column)] for t in found]
    header = ["target", "goal"] + [text for column in TARGET_COLUMNS for text in (column.label, "")]
    return table(header, rows, "lr" + "rl" * len(TARGET_COLUMNS))


def peer_wins_lines(findings, column):
    """Where a peer's best F beats the column's, and by how much."""
    lines = []
    for condition in findings.trials.conditions:
        srm = findings.best(condition, column)
        ahead = [(column.label, outcome) for column in PEER_COLUMNS
                 if (outcome := findings.best(condition, column)) and outcome.F > srm.F]
        if ahead:
            lines.append(f"- {condition.name}: " + "; ".join(
                f"{label} by {outcome.F - srm.F:.3f} F (VI {outcome.VI - srm.VI:+.2f})"
                for label, outcome in sorted(ahead, key=lambda pair: -pair[1].F)))
    return lines or [f"- none: {column.label} has the best F at every condition"]


# ---- the whole report ----

def report_markdown(header_lines, findings, grids):
    found = targets(findings)
    lines = list(header_lines)
    lines += ["", "## Targets", ""] + targets_table(found)
    for column in TARGET_COLUMNS:
        lines += ["", f"Where a peer has a better F than {column.label} (best settings per "
                  "condition):", ""]
        lines += peer_wins_lines(findings, column)
    lines += ["", "## Best setting per condition", "",
              "Mean F / mean VI (mean region count) over the condition's phantoms, each column at "
              "the setting of its grid with the highest mean F. *zub_srm, defaults*: min_size = 1 "
              "and the dtype's range, only Q tuned; *zub_srm*: Q and min_size tuned, and for "
              "uint16 data levels = the bit depth and statistical_levels = 256; *zub_srm, "
              "statistical_levels tuned*: levels = the bit depth and statistical_levels tuned "
              "too (over fewer min_size); *zub_srm after smoothing*: as *zub_srm* after a Gaussian smoothing of the image (σ tuned too), "
              "rounded back to its pixel type.", ""]
    lines += main_table(findings)
    lines += ["", "The settings:", ""] + settings_table(findings)
    lines += ["", "## Cross-validated", "",
              "Each phantom scored by the setting best on the other half of the condition's "
              "phantoms (seeds split even / odd); in brackets the cost against the best setting.",
              ""]
    lines += cross_validation_table(findings)
    lines += ["", "## One fixed setting per method", "",
              "One setting per column for all 2-D conditions (and one for 3-D), chosen on the "
              "even seeds of all of them, each condition weighing the same, and scored on the "
              "odd seeds: what a user who does not know the noise would get."]
    lines += fixed_setting_lines(findings)
    lines += ["", "## Times", "",
              "Median seconds of one call at each column's best setting (the timing pass), "
              "zub_srm's including the small-region pass, the peers' their smoothing, gradient "
              "and markers."
              , ""]
    lines += timing_table(findings)
    lines += ["", "## zub_srm's range and statistical_levels", "",
              "Best zub_srm F (mean regions) over Q and min_size for each range it is told: "
              "compare a uint16 row with the u8 row of the same noise, and along a row the "
              "statistical resolution. On uint8 data the defaults are statistical_levels=256.",
              ""]
    lines += statistical_levels_table(findings)
    lines += ["", f"## zub_srm over its grid, {U8_SIGMA_15.name}", "", "Mean F."]
    lines += [""] + grid_table(findings, U8_SIGMA_15)
    lines += ["", "## How it is measured", ""] + method_lines(grids)
    lines += ["", NOTES]
    return "\n".join(lines) + "\n"


def numbers(values):
    return ", ".join(f"{value:g}" for value in values)


def method_lines(grids):
    from conditions import BLUR_SIGMA
    from phantoms import (DISC_RADII, LEVEL_RANGE, MIN_CONTRAST, REGION_COUNTS, SPHERE_COUNTS,
                          SPHERE_RADII)

    def grid_text(grid):
        return "; ".join(f"{name} {', '.join(f'{v:g}' for v in values)}"
                         for name, values in grid.items())

    lines = [
        f"- 2-D phantoms: {REGION_COUNTS[0]} to {REGION_COUNTS[1]} regions, warped Voronoi "
        f"cells and, one region in four, small discs of radius {DISC_RADII[0]:g} to "
        f"{DISC_RADII[1]:g} of the side on them; grey levels from {LEVEL_RANGE[0]:g} to "
        f"{LEVEL_RANGE[1]:g} (8-bit), touching regions at least {MIN_CONTRAST:g} apart; each "
        "pixel the mean of 3 × 3 samples, so edges are anti-aliased. 3-D: scikit-image's "
        f"binary blobs, each blob its own level, or {SPHERE_COUNTS[0]} to {SPHERE_COUNTS[1]} "
        f"spheres of radius {SPHERE_RADII[0]:g} to {SPHERE_RADII[1]:g} of the side. The truth "
        "labels each connected region; rasterising slivers under 8 pixels join a neighbour.",
        "- Noise in 8-bit grey levels: Gaussian of σ = 5, 15 or 30; Poisson with one photon per "
        f"grey level (σ from 6 to 15); a Gaussian blur of {BLUR_SIGMA:g} px then σ = 15. The "
        "same noisy picture is stored as uint8, as full-range uint16 (× 257) and as 12-bit data "
        "in uint16 (× 4095 / 255), each rounded to its resolution.",
        f"- zub_srm: `zub_srm.segment` over Q {numbers(grids.srm.Q)} × min_size "
        f"{numbers(grids.srm.min_size[2])} (2-D) or {numbers(grids.srm.min_size[3])} (3-D) with "
        "the default range and with the documented one (and `levels` alone on 12-bit data); "
        "with levels = the bit depth and statistical_levels "
        f"{numbers(grids.srm.statistical_levels)} (those below the bit depth's levels) over Q × "
        f"min_size {numbers(grids.srm.statistical_min_size[2])} (2-D) or "
        f"{numbers(grids.srm.statistical_min_size[3])} (3-D); "
        f"after smoothing: Gaussian σ {numbers(grids.srm.smoothing)} "
        "(`scipy.ndimage.gaussian_filter`, rounded to the pixel type) × Q "
        f"{numbers(grids.srm.smoothed_Q)} × min_size {numbers(grids.srm.smoothed_min_size[2])} "
        f"(2-D) or {numbers(grids.srm.smoothed_min_size[3])} (3-D), the documented range.",
        "- The peers get the image as floats in [0, 1] of its bit depth. felzenszwalb (2-D): "
        f"{grid_text(grids.felzenszwalb[2])}. watershed: Gaussian smoothing, `sobel`, markers "
        "`label(h_minima(gradient, h))`, `watershed(gradient, markers)`; 2-D "
        f"{grid_text(grids.watershed[2])}; 3-D {grid_text(grids.watershed[3])}. slic: 2-D "
        f"{grid_text(grids.slic[2])}; 3-D {grid_text(grids.slic[3])}.",
        "- Scores: F = 1 − `skimage.metrics.adapted_rand_error`, VI = the sum of the two terms "
        "of `skimage.metrics.variation_of_information` (nats), from one contingency table per "
        "segmentation; regions = distinct labels (every method's regions are connected).",
        "- Times: after the scoring, each column's best setting is run again on the first "
        "phantoms of each condition, the methods taking turns, and the medians kept; fewer "
        "processes run then, so that they compete less for memory bandwidth. The scoring "
        "pass runs one process per core.",
    ]
    return lines


NOTES = """\
## Why 16-bit data segments differently, and what statistical_levels does

zub_srm merges two regions when the squared difference of their means is below the sum
of a bound of each, b²(R) ∝ g² / (2Q) · (min(g, |R|) · ln(|R| + 1) + 2 ln(6n)) / |R|, with
g the number of grey levels. Stored as full-range uint16 (× 257), every difference of a
picture grows by 257 and g by 256: the bounds stay the same to 0.4 %, except for
min(g, |R|). With g = 256 it stops growing at 256 pixels, so a region's bound keeps
shrinking, like √(ln |R| / |R|), as the region grows; with g = 65536 it grows with |R| up
to 65,536 pixels, and the bound of every region above 256 pixels is √(|R| / 256) times
wider than on the 8-bit picture: 3 times at 2,300 pixels, 10 times at 25,600. The term
counts how many distinct regions of a size the test guards against, and at 65,536 levels
it counts distinctions that the noise erased long before. So large regions go on
absorbing neighbours tens of grey levels away unless Q is raised, and a higher Q makes
the small regions' test stricter and leaves the noise as thousands of specks: either way
F falls. 12-bit data in uint16 with the default `levels` is worse: the test assumes a
range 16 times the data's, every bound is 16 times too wide, and the image merges into a
few regions; `levels=4096` puts the range right and leaves the same min(g, |R|) effect
with g = 4096.

`statistical_levels` sets the g of min(g, |R|) alone; the range g² / (2Q) and the means
keep full precision. `statistical_levels=256` runs the test at the statistical resolution
of an 8-bit picture: a uint16 copy of an 8-bit picture (× 256) gets the very labels of the
8-bit picture, and 16-bit data with the noise of these phantoms scores as its 8-bit
version (the table of ranges above). Read it as the number of grey levels that the noise
lets one tell apart, fewer the noisier the data: the same table measures 32 to 1024 on
every storage, uint8 included, where any value below 256 makes large regions' bounds
shrink sooner than the default. The defaults, which this run's *zub_srm, defaults* column
measures, are unchanged.

## What this benchmark does not show

- The phantoms are piecewise constant with additive or Poisson noise: the model that both
  zub_srm's test and the watershed of a smoothed gradient assume. Texture, shading and
  touching objects of one grey level are not measured.
- No real annotated image: none ships with scikit-image (its `human_mitosis` and `cells3d`
  are downloads), and nothing is downloaded here.
- F weighs pixel pairs, so it hardly notices small regions: a `min_size` above the area of
  the small discs merges them away at almost no cost in F; the region count and VI show it.
- Times come from a machine that other jobs share; the ratios are of medians measured side
  by side, the seconds themselves only indicative.
"""


# ---- the plot ----

def plot_quality(findings, path):
    """F per condition per column, and zub_srm's F against Q at u8 σ = 15."""
    import matplotlib

    matplotlib.use("Agg")
    from matplotlib import pyplot

    conditions = findings.trials.conditions
    figure, (bars, curves) = pyplot.subplots(
        1, 2, figsize=(15, 6.5), gridspec_kw={"width_ratios": [2.2, 1]})
    width = 0.8 / len(COLUMNS)
    for index, column in enumerate(COLUMNS):
        values = [(lambda o: o.F if o else 0.0)(findings.best(c, column)) for c in conditions]
        positions = [i + (index - (len(COLUMNS) - 1) / 2) * width for i in range(len(conditions))]
        bars.bar(positions, values, width, label=column.label)
    bars.set_xticks(range(len(conditions)), [c.name for c in conditions], rotation=35,
                    ha="right", fontsize="small")
    bars.set(ylabel="F = 1 − adapted Rand error, best setting per condition", ylim=(0, 1))
    bars.grid(True, axis="y", alpha=0.3)
    bars.legend(fontsize="small", ncol=4, loc="lower center", bbox_to_anchor=(0.5, 1.07))

    if U8_SIGMA_15 in findings.trials.by_condition:
        outcomes = findings.trials.outcomes(U8_SIGMA_15, SRM)
        for size in sorted({o.setting.values["min_size"] for o in outcomes}):
            points = sorted((o.setting.values["Q"], o.F) for o in outcomes
                            if o.setting.values["min_size"] == size)
            curves.plot(*zip(*points), "o-", label=f"min_size={size}")
        curves.set(xscale="log", xlabel="Q", ylabel="F", ylim=(0, 1),
                   title=f"zub_srm, {U8_SIGMA_15.name}")
        curves.grid(True, which="both", alpha=0.3)
        curves.legend(fontsize="small")
    figure.tight_layout()
    figure.savefig(path, dpi=110)
    pyplot.close(figure)

