"""The quality benchmark's report: its tables, its targets and its plot."""

import sys
from dataclasses import dataclass
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "shared"))  # the helpers the studies share

from common import Target, fill_template, ratio, table
from conditions import Condition
from grids import range_keywords, srm_keywords
from selection import (
    COLUMNS,
    PEER_COLUMNS,
    SRM,
    SRM_AUTO,
    SRM_AUTO_ORDERED,
    SRM_ORDERED,
    SRM_SMOOTHED,
    SRM_STATISTICS,
    WATERSHED,
)

F_DIGITS = 3
VI_DIGITS = 2
U8_SIGMA_15 = Condition("cells", "gauss", 15, "u8")
U8_SIGMA_5 = Condition("cells", "gauss", 5, "u8")
BLOBS_SIGMA_15 = Condition("blobs", "gauss", 15, "u8")
# The zub_srm columns the targets are measured on.
TARGET_COLUMNS = (SRM, SRM_STATISTICS, SRM_SMOOTHED)


@dataclass
class Findings:
    """What the report shows, read from the trials and the timings."""

    trials: object  # selection.Trials
    seconds: dict  # (condition, setting) -> median seconds of the timing pass

    def best(self, condition, column):
        return self.trials.best(condition, column)

    def best_peer(self, condition):
        """(column, outcome) of the peer of the highest best F at the condition."""
        scored = [(column, outcome) for column in PEER_COLUMNS if (outcome := self.best(condition, column))]
        return max(scored, key=lambda pair: pair[1].sort_key) if scored else (None, None)

    def time_of(self, condition, outcome):
        return None if outcome is None else self.seconds.get((condition, outcome.setting))

    def speed_ratio(self, condition, column=SRM):
        """Time of the best-scoring peer over the column's, both at their best settings."""
        _, peer = self.best_peer(condition)
        return ratio(self.time_of(condition, peer), self.time_of(condition, self.best(condition, column)))

    def margin_over_peers(self, condition, column=SRM):
        """The column's best F minus the best peer's, or None without peers."""
        _, peer = self.best_peer(condition)
        return None if peer is None else self.best(condition, column).F - peer.F


def report_markdown(header, findings, grids):
    return fill_template(
        "quality.md",
        header=header,
        targets=targets_table(targets(findings)),
        peer_wins="\n\n".join(peer_wins(findings, column) for column in TARGET_COLUMNS),
        best=best_table(findings),
        settings=settings_table(findings),
        cross_validated=cross_validation_table(findings),
        untuned=untuned_targets_table(findings),
        boundaries=boundary_table(findings),
        fixed=fixed_settings(findings),
        times=timing_table(findings),
        ranges=range_table(findings),
        grid=grid_table(findings, U8_SIGMA_15),
        grids=grids_text(grids),
    )


# ---- numbers ----


def fixed(value, digits):
    return "—" if value is None else f"{value:.{digits}f}"


def signed(value):
    return "—" if value is None else f"{value:+.{F_DIGITS}f}"


def count_text(value):
    return "—" if value is None else f"{round(value):,}"


def score_text(outcome):
    if outcome is None:
        return "–"
    return f"{fixed(outcome.F, F_DIGITS)} / {fixed(outcome.VI, VI_DIGITS)} ({count_text(outcome.regions)})"


def seconds_text(seconds):
    if seconds is None:
        return "—"
    return f"{seconds:.3f}" if seconds < 1 else f"{seconds:.2f}"


def numbers(values):
    return ", ".join(f"{value:g}" for value in values)


# ---- targets ----


def targets(findings):
    """(Target, column -> measured value, digits) triples, in the report's order."""
    conditions = findings.trials.conditions
    best = findings.best
    found = []
    if U8_SIGMA_15 in conditions:
        name = U8_SIGMA_15.name
        found += [
            (Target(f"{name}: F", 0.86, True), lambda c: best(U8_SIGMA_15, c).F, 3),
            (Target(f"{name}: VI", 0.6, False), lambda c: best(U8_SIGMA_15, c).VI, 3),
            (
                Target(f"{name}: regions / truth regions", 3, False),
                lambda c: best(U8_SIGMA_15, c).regions / best(U8_SIGMA_15, c).truth_regions,
                2,
            ),
        ]
    if U8_SIGMA_5 in conditions:
        found.append((Target(f"{U8_SIGMA_5.name}: F", 0.90, True), lambda c: best(U8_SIGMA_5, c).F, 3))
    if BLOBS_SIGMA_15 in conditions:
        name = BLOBS_SIGMA_15.name
        found += [
            (Target(f"{name}: F", 0.95, True), lambda c: best(BLOBS_SIGMA_15, c).F, 3),
            (Target(f"{name}: regions", 200, False), lambda c: best(BLOBS_SIGMA_15, c).regions, 0),
        ]
    for condition in conditions:
        reference = condition.same_picture_as_u8
        if condition.store.dtype == "uint16" and reference in conditions:
            found.append(
                (
                    Target(f"{condition.name}: F − the same pictures' F as u8", -0.03, True),
                    lambda c, a=condition, b=reference: best(a, c).F - best(b, c).F,
                    3,
                )
            )
    found += [
        (
            Target(f"{condition.name}: best-scoring peer's time / zub_srm's", 5, True),
            lambda c, a=condition: findings.speed_ratio(a, c),
            1,
        )
        for condition in conditions
    ]
    found += [
        (
            Target(f"(moonshot) {condition.name}: F − best peer's F", 0.0, True),
            lambda c, a=condition: findings.margin_over_peers(a, c),
            3,
        )
        for condition in conditions
    ]
    return found


def targets_table(found):
    rows = []
    for target, measure, digits in found:
        values = [measure(column) for column in TARGET_COLUMNS]
        rows.append(
            [target.description, target.goal_text]
            + [cell for value in values for cell in (fixed(value, digits), target.mark(value))]
        )
    header = ["target", "goal"] + [text for column in TARGET_COLUMNS for text in (column.label, "")]
    return table(header, rows, "lr" + "rl" * len(TARGET_COLUMNS))


def peer_wins(findings, column):
    """Where a peer's best F beats the column's, and by how much."""
    lines = []
    for condition in findings.trials.conditions:
        srm = findings.best(condition, column)
        ahead = sorted(
            (
                (peer.label, outcome)
                for peer in PEER_COLUMNS
                if (outcome := findings.best(condition, peer)) and outcome.F > srm.F
            ),
            key=lambda pair: -pair[1].F,
        )
        if ahead:
            lines.append(
                f"- {condition.name}: "
                + "; ".join(
                    f"{label} by {outcome.F - srm.F:.3f} F (VI {outcome.VI - srm.VI:+.2f})" for label, outcome in ahead
                )
            )
    lines = lines or [f"- none: {column.label} has the best F at every condition"]
    return "\n".join([f"Where a peer has a better F than {column.label} (best settings per condition):", ""] + lines)


# ---- the tables of each column's best, cross-validated and fixed settings ----


def best_table(findings):
    header = ["condition", "truth regions"] + [c.label for c in COLUMNS] + ["best peer − zub_srm"]
    rows = []
    for condition in findings.trials.conditions:
        srm = findings.best(condition, SRM)
        _, peer = findings.best_peer(condition)
        outcomes = [findings.best(condition, column) for column in COLUMNS]
        truth = next(o.truth_regions for o in outcomes if o)
        margin = None if peer is None or srm is None else peer.F - srm.F
        rows.append([condition.name, count_text(truth)] + [score_text(o) for o in outcomes] + [signed(margin)])
    return table(header, rows, "lr" + "l" * len(COLUMNS) + "r")


def settings_table(findings):
    rows = []
    for condition in findings.trials.conditions:
        bests = [findings.best(condition, column) for column in COLUMNS]
        rows.append([condition.name] + [setting_text(b.setting, condition.store) if b else "–" for b in bests])
    return table(["condition"] + [c.label for c in COLUMNS], rows, "l" * (1 + len(COLUMNS)))


def setting_text(setting, storage):
    """The setting as the call's keywords: zub_srm's range resolved for the storage."""
    if setting.method != "zub_srm":
        return setting.text
    values = setting.values
    keywords = srm_keywords(values, storage)
    if values["Q"] == "auto":
        text = 'Q="auto"'
    else:
        text = f"Q={values['Q']:g}, min_size={values['min_size']}"
    for name in ("levels", "statistical_levels"):
        if keywords[name] is not None:
            text += f", {name}={keywords[name]}"
    if values["smoothing"]:
        text += f", smoothing σ={values['smoothing']:g}"
    if values["order_sigma"]:
        text += f", order_sigma={values['order_sigma']:g}"
    return text


def cross_validation_table(findings):
    rows = []
    for condition in findings.trials.conditions:
        cells = []
        for column in COLUMNS:
            best = findings.best(condition, column)
            held_out = findings.trials.cross_validated(condition, column)
            cells.append(
                "–"
                if held_out is None or best is None
                else f"{fixed(held_out.F, F_DIGITS)} ({held_out.F - best.F:+.{F_DIGITS}f})"
            )
        rows.append([condition.name] + cells)
    return table(["condition"] + [f"{c.label} F (− best)" for c in COLUMNS], rows, "l" + "r" * len(COLUMNS))


# ---- untuned, and an order that follows edges ----

# The columns the boundary table shows, each cross-validated (Q="auto" needs no choosing).
BOUNDARY_COLUMNS = (SRM_STATISTICS, SRM_SMOOTHED, SRM_ORDERED, SRM_AUTO, SRM_AUTO_ORDERED, WATERSHED)


def held_out(findings, condition, column):
    """The column's cross-validated outcome; its only setting's for Q="auto"."""
    if column.automatic:
        return findings.best(condition, column)
    return findings.trials.cross_validated(condition, column)


def untuned_targets_table(findings):
    """Q="auto" against Q tuned per condition (the best cross-validated zub_srm column without
    smoothing), the edge-following order against today's, and the watershed's 3-D F and blur VI."""
    rows = []
    tuned_columns = (SRM, SRM_STATISTICS)
    for condition in findings.trials.conditions:
        tuned = [o for column in tuned_columns if (o := findings.trials.cross_validated(condition, column))]
        tuned_F = max(o.F for o in tuned) if tuned else None
        auto = held_out(findings, condition, SRM_AUTO)
        auto_ordered = held_out(findings, condition, SRM_AUTO_ORDERED)
        ordered = held_out(findings, condition, SRM_ORDERED)
        watershed = held_out(findings, condition, WATERSHED)
        rows.append(
            [
                condition.name,
                fixed(tuned_F, F_DIGITS),
                fixed(auto.F if auto else None, F_DIGITS),
                signed(auto.F - tuned_F if auto and tuned_F is not None else None),
                fixed(auto_ordered.F if auto_ordered else None, F_DIGITS),
                fixed(ordered.F if ordered else None, F_DIGITS),
                signed(ordered.F - tuned_F if ordered and tuned_F is not None else None),
                fixed(watershed.F if watershed else None, F_DIGITS),
                " / ".join(fixed(o.VI, VI_DIGITS) if o else "—" for o in (auto, auto_ordered, ordered, watershed)),
                seconds_text(findings.time_of(condition, auto)),
                fixed(
                    ratio(
                        findings.time_of(condition, findings.best(condition, WATERSHED)),
                        findings.time_of(condition, auto),
                    ),
                    1,
                ),
            ]
        )
    header = [
        "condition",
        "Q tuned F",
        'Q="auto" F',
        "− tuned",
        '"auto", order_sigma=2 F',
        "order_sigma tuned F",
        "− tuned",
        "watershed F",
        'VI: "auto" / "auto", order / order tuned / watershed',
        '"auto" s',
        'watershed s / "auto" s',
    ]
    return table(header, rows, "l" + "r" * (len(header) - 1))


def boundary_table(findings):
    conditions = [c for c in findings.trials.conditions if c.ndim == 2]
    rows = []
    for condition in conditions:
        cells = []
        for column in BOUNDARY_COLUMNS:
            outcome = held_out(findings, condition, column)
            cells.append("–" if outcome is None else f"{fixed(outcome.precision, 2)} / {fixed(outcome.recall, 2)}")
        rows.append([condition.name] + cells)
    return table(
        ["condition"] + [f"{column.label} P / R" for column in BOUNDARY_COLUMNS],
        rows,
        "l" + "r" * len(BOUNDARY_COLUMNS),
    )


def fixed_settings(findings):
    """Per dimension count, each column's one setting and its scores on every condition."""
    parts = []
    for ndim in (2, 3):
        chosen = {column: found for column in COLUMNS if (found := findings.trials.fixed(column, ndim))}
        if not chosen:
            continue
        conditions = [c for c in findings.trials.conditions if c.ndim == ndim]
        rows = [
            [condition.name] + [score_text(scored.get(condition)) for _, scored in chosen.values()]
            for condition in conditions
        ]
        bullets = [f"- {column.label}: {recipe_text(recipe, column)}" for column, (recipe, _) in chosen.items()]
        parts += [
            f"{ndim}-D, the setting of each column:",
            "\n".join(bullets),
            table(["condition"] + [column.label for column in chosen], rows, "l" * (1 + len(chosen))),
        ]
    return "\n\n".join(parts)


def recipe_text(recipe, column):
    text = ", ".join(
        f"{name}={value:g}" if isinstance(value, float) else f"{name}={value}"
        for name, value in recipe
        if value is not None
    )
    if column.srm_range == "documented":
        text += "; on uint16 data levels = the bit depth and statistical_levels=256"
    elif column.srm_range == "bit depth":
        text += "; levels = the bit depth"
    return text


def timing_table(findings):
    header = ["condition"] + [f"{c.label} s" for c in COLUMNS] + ["best-scoring peer", "its time / zub_srm's"]
    rows = []
    for condition in findings.trials.conditions:
        times = [findings.time_of(condition, findings.best(condition, column)) for column in COLUMNS]
        peer_column, _ = findings.best_peer(condition)
        rows.append(
            [condition.name]
            + [seconds_text(s) for s in times]
            + [peer_column.label if peer_column else "—", fixed(findings.speed_ratio(condition), 1)]
        )
    return table(header, rows, "l" + "r" * (len(COLUMNS) + 2))


# ---- zub_srm alone ----


class AnyRange:
    """A column of every zub_srm setting of a tuned Q in today's order without smoothing, whatever
    its range."""

    method = "zub_srm"

    @staticmethod
    def admits(setting, storage):
        values = setting.values
        return (
            setting.method == "zub_srm"
            and values["smoothing"] is None
            and values["order_sigma"] is None
            and values["Q"] != "auto"
        )


def range_table(findings):
    """zub_srm's best F over Q and min_size for each range it may be told, per condition.

    Columns by what the call receives: the defaults; levels = the bit depth alone (which
    differs from the defaults on 12-bit data only); and each statistical_levels with levels =
    the bit depth, where uint8 data's defaults are statistical_levels=256."""
    conditions = findings.trials.conditions
    found = {}  # (condition, column title) -> Outcome
    titles = ["defaults", "levels = bit depth"]
    for condition in conditions:
        store = condition.store
        for outcome in findings.trials.outcomes(condition, AnyRange):
            values = outcome.setting.values
            levels, statistical = range_keywords(values["levels"], values["statistical_levels"], store)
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
    rows = [
        [condition.name]
        + [
            f"{fixed(found[key].F, F_DIGITS)} ({count_text(found[key].regions)})"
            if (key := (condition, title)) in found
            else "–"
            for title in titles
        ]
        for condition in conditions
    ]
    return table(["condition"] + titles, rows, "l" + "r" * len(titles))


def grid_table(findings, condition):
    """zub_srm's mean F over the Q × min_size grid at one condition."""
    if condition not in findings.trials.by_condition:
        return ""
    outcomes = findings.trials.outcomes(condition, SRM)
    by_key = {(o.setting.values["Q"], o.setting.values["min_size"]): o for o in outcomes}
    Qs = sorted({Q for Q, _ in by_key})
    sizes = sorted({size for _, size in by_key})
    rows = [[str(size)] + [fixed(by_key[(Q, size)].F, 2) if (Q, size) in by_key else "–" for Q in Qs] for size in sizes]
    return table(["min_size \\ Q"] + [f"{Q:g}" for Q in Qs], rows, "r" * (len(Qs) + 1))


def grids_text(grids):
    """The bullets on the grids of this run's methods."""
    srm = grids.srm

    def sizes(by_ndim):
        return f"{numbers(by_ndim[2])} (2-D) or {numbers(by_ndim[3])} (3-D)"

    def grid(values):
        return "; ".join(f"{name} {numbers(options)}" for name, options in values.items())

    automatic_orders = ", ".join("none" if s is None else f"{s:g}" for s in srm.automatic_order_sigma)
    srm_bullet = (
        f"- zub_srm: `zub_srm.segment` over Q {numbers(srm.Q)} × min_size {sizes(srm.min_size)} with the default "
        "range and with the documented one (and `levels` alone on 12-bit data); with levels = the bit depth and "
        f"statistical_levels {numbers(srm.statistical_levels)} (those below the bit depth's levels) over Q × "
        f"min_size {sizes(srm.statistical_min_size)}; after smoothing: Gaussian σ {numbers(srm.smoothing)} "
        f"(`scipy.ndimage.gaussian_filter`, rounded to the pixel type) × Q {numbers(srm.smoothed_Q)} × min_size "
        f"{sizes(srm.smoothed_min_size)}, the documented range; visiting in the order of a smoothed difference: "
        f"order_sigma {numbers(srm.order_sigma)} × Q {numbers(srm.ordered_Q)} × min_size "
        f'{sizes(srm.ordered_min_size)}, levels = the bit depth, statistical_levels 16; Q="auto" with its defaults '
        f"and levels = the bit depth, order_sigma {automatic_orders}."
    )
    peers_bullet = (
        f"- The peers get the image as floats in [0, 1] of its bit depth. felzenszwalb (2-D): "
        f"{grid(grids.felzenszwalb[2])}. watershed: Gaussian smoothing, `sobel`, markers "
        f"`label(h_minima(gradient, h))`, `watershed(gradient, markers)`; 2-D {grid(grids.watershed[2])}; 3-D "
        f"{grid(grids.watershed[3])}. slic: 2-D {grid(grids.slic[2])}; 3-D {grid(grids.slic[3])}."
    )
    return srm_bullet + "\n" + peers_bullet


# ---- the plot ----


def plot_quality(findings, path):
    """F per condition per column, and zub_srm's F against Q at u8 σ = 15."""
    import matplotlib

    matplotlib.use("Agg")
    from matplotlib import pyplot

    conditions = findings.trials.conditions
    figure, (bars, curves) = pyplot.subplots(1, 2, figsize=(15, 6.5), gridspec_kw={"width_ratios": [2.2, 1]})
    width = 0.8 / len(COLUMNS)
    for index, column in enumerate(COLUMNS):
        values = [outcome.F if (outcome := findings.best(c, column)) else 0.0 for c in conditions]
        positions = [i + (index - (len(COLUMNS) - 1) / 2) * width for i in range(len(conditions))]
        bars.bar(positions, values, width, label=column.label)
    bars.set_xticks(range(len(conditions)), [c.name for c in conditions], rotation=35, ha="right", fontsize="small")
    bars.set(ylabel="F = 1 − adapted Rand error, best setting per condition", ylim=(0, 1))
    bars.grid(True, axis="y", alpha=0.3)
    bars.legend(fontsize="small", ncol=4, loc="lower center", bbox_to_anchor=(0.5, 1.07))

    if U8_SIGMA_15 in findings.trials.by_condition:
        outcomes = findings.trials.outcomes(U8_SIGMA_15, SRM)
        for size in sorted({o.setting.values["min_size"] for o in outcomes}):
            points = sorted((o.setting.values["Q"], o.F) for o in outcomes if o.setting.values["min_size"] == size)
            curves.plot(*zip(*points), "o-", label=f"min_size={size}")
        curves.set(xscale="log", xlabel="Q", ylabel="F", ylim=(0, 1), title=f"zub_srm, {U8_SIGMA_15.name}")
        curves.grid(True, which="both", alpha=0.3)
        curves.legend(fontsize="small")
    figure.tight_layout()
    figure.savefig(path, dpi=110)
    pyplot.close(figure)
