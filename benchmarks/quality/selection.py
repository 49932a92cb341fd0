"""Choosing each method's setting from the trials, three ways.

- best: the setting of the highest mean F over all phantoms of a condition (the lowest mean
  VI breaks ties);
- cross-validated: chosen on the even seeds and scored on the odd ones, and the other way
  round, so that each phantom is scored by a setting chosen without it;
- fixed: one setting for all conditions of a dimension count, chosen on the even seeds of all
  of them (each condition weighing the same) and scored on the odd seeds.

A column is a method with a filter on its settings: zub_srm appears seven times, with its
defaults (min_size = 1, the dtype's range), with the range the README recommends for the
storage, with the data's bit depth and any statistical_levels, and with the recommended
range after a Gaussian smoothing of the image; and with the pairs visited in the order of a
smoothed difference (order_sigma), and with Q="auto", untuned.
"""

import statistics
from dataclasses import dataclass

from grids import documented_range, range_keywords


@dataclass(frozen=True)
class Column:
    label: str
    method: str
    # zub_srm only: "default", "documented", or "bit depth" (levels = the data's bit depth and
    # any statistical_levels)
    srm_range: str = ""
    smoothed: bool = False  # zub_srm only: after a Gaussian smoothing
    automatic: bool = False  # zub_srm only: Q="auto", nothing tuned
    order_sigmas: tuple = (None,)  # zub_srm only: the order_sigma values admitted

    def admits(self, setting, storage):
        if setting.method != self.method:
            return False
        if self.method != "zub_srm":
            return True
        values = setting.values
        if (values["smoothing"] is not None) != self.smoothed:
            return False
        if (values["Q"] == "auto") != self.automatic or values["order_sigma"] not in self.order_sigmas:
            return False
        if self.automatic:
            return True
        chosen = range_keywords(values["levels"], values["statistical_levels"], storage)
        if self.srm_range == "default":
            return chosen == (None, None) and values["min_size"] == 1
        if self.srm_range == "bit depth":
            return chosen[0] == range_keywords("bit depth", None, storage)[0]
        return chosen == range_keywords(*documented_range(storage), storage)

    def recipe(self, setting, storage):
        """What a fixed setting keeps across storages: zub_srm's range follows the storage."""
        if self.method != "zub_srm":
            return setting.params
        values = setting.values
        recipe = (
            ("Q", values["Q"]),
            ("min_size", values["min_size"]),
            ("smoothing", values["smoothing"]),
            ("order_sigma", values["order_sigma"]),
        )
        if self.srm_range == "bit depth":
            # statistical_levels=None means the bit depth's: the same on uint8 as 256, on uint16
            # another setting.
            statistical = values["statistical_levels"] or (
                storage.levels if values["levels"] == "bit depth" else storage.default_levels
            )
            recipe += (("statistical_levels", statistical),)
        return recipe


SRM_DEFAULT = Column("zub_srm, defaults", "zub_srm", "default")
SRM = Column("zub_srm", "zub_srm", "documented")
SRM_STATISTICS = Column("zub_srm, statistical_levels tuned", "zub_srm", "bit depth")
SRM_SMOOTHED = Column("zub_srm after smoothing", "zub_srm", "documented", smoothed=True)
SRM_ORDERED = Column("zub_srm, order_sigma tuned", "zub_srm", "bit depth", order_sigmas=(1.0, 2.0))
SRM_AUTO = Column('zub_srm, Q="auto"', "zub_srm", automatic=True)
SRM_AUTO_ORDERED = Column('zub_srm, Q="auto", order_sigma=2', "zub_srm", automatic=True, order_sigmas=(2.0,))
WATERSHED = Column("watershed", "watershed")
PEER_COLUMNS = (Column("felzenszwalb", "felzenszwalb"), WATERSHED, Column("slic", "slic"))
SRM_COLUMNS = (SRM_DEFAULT, SRM, SRM_STATISTICS, SRM_SMOOTHED, SRM_ORDERED, SRM_AUTO, SRM_AUTO_ORDERED)
COLUMNS = SRM_COLUMNS + PEER_COLUMNS


@dataclass(frozen=True)
class Outcome:
    """A setting's mean scores over some phantoms."""

    setting: object
    F: float
    VI: float
    regions: float
    truth_regions: float
    precision: float  # boundary precision and recall; NaN in 3-D
    recall: float

    @property
    def sort_key(self):
        return (self.F, -self.VI)


def mean_outcome(setting, trials):
    return Outcome(
        setting,
        *(
            statistics.fmean(getattr(t, name) for t in trials)
            for name in ("F", "VI", "regions", "truth_regions", "precision", "recall")
        ),
    )


class Trials:
    """The trials of one run, indexed by condition and setting."""

    def __init__(self, trials):
        self.by_condition = {}
        for trial in trials:
            per_setting = self.by_condition.setdefault(trial.condition, {})
            per_setting.setdefault(trial.setting, []).append(trial)
        self.conditions = sorted(self.by_condition, key=condition_order)

    def settings(self, condition, column):
        storage = condition.store
        return {
            setting: trials
            for setting, trials in self.by_condition[condition].items()
            if column.admits(setting, storage)
        }

    def outcomes(self, condition, column, seeds=None):
        return [
            mean_outcome(setting, [t for t in trials if seeds is None or t.seed in seeds])
            for setting, trials in self.settings(condition, column).items()
        ]

    def seeds(self, condition):
        return sorted({t.seed for trials in self.by_condition[condition].values() for t in trials})

    def best(self, condition, column):
        """The column's best outcome at the condition, or None when it has no settings."""
        outcomes = self.outcomes(condition, column)
        return max(outcomes, key=lambda outcome: outcome.sort_key) if outcomes else None

    def cross_validated(self, condition, column):
        """Mean F and VI of every phantom, each scored by the setting that was best on the other
        half of the seeds."""
        seeds = self.seeds(condition)
        halves = (set(seeds[0::2]), set(seeds[1::2]))
        if not all(halves) or not self.settings(condition, column):
            return None
        scored = []
        for train, test in (halves, halves[::-1]):
            chosen = max(self.outcomes(condition, column, train), key=lambda o: o.sort_key)
            trials = self.settings(condition, column)[chosen.setting]
            scored += [t for t in trials if t.seed in test]
        return mean_outcome(None, scored)

    def fixed(self, column, ndim):
        """(recipe, {condition: Outcome on the odd seeds}) of the one setting with the highest mean
        F over the even seeds of every condition of `ndim` dimensions, or None."""
        conditions = [c for c in self.conditions if c.ndim == ndim and self.settings(c, column)]
        if not conditions:
            return None
        per_recipe = {}
        for condition in conditions:
            train = set(self.seeds(condition)[0::2])
            for outcome in self.outcomes(condition, column, train):
                recipe = column.recipe(outcome.setting, condition.store)
                per_recipe.setdefault(recipe, {})[condition] = outcome
        complete = {recipe: outcomes for recipe, outcomes in per_recipe.items() if len(outcomes) == len(conditions)}
        recipe = max(
            complete,
            key=lambda r: (
                statistics.fmean(o.F for o in complete[r].values()),
                -statistics.fmean(o.VI for o in complete[r].values()),
            ),
        )
        scored = {}
        for condition in conditions:
            test = set(self.seeds(condition)[1::2]) or set(self.seeds(condition))
            for setting, trials in self.settings(condition, column).items():
                if column.recipe(setting, condition.store) == recipe:
                    scored[condition] = mean_outcome(setting, [t for t in trials if t.seed in test])
        return recipe, scored


def condition_order(condition):
    kinds = {"cells": 0, "blobs": 1, "spheres": 2}
    storages = {"u8": 0, "u16": 1, "12-bit": 2}
    noises = {"gauss": 0, "poisson": 1, "blur": 2, "gradient": 3}
    return kinds[condition.kind], storages[condition.storage], noises[condition.noise], condition.sigma
