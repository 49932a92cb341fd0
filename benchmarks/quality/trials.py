"""One phantom under one condition: every method's every setting, scored and timed.

A job is picklable and self-contained, so that a pool of worker processes can run the
phantoms in parallel; each rebuilds its phantom from the seed.
"""

import statistics
import sys
from dataclasses import dataclass
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "shared"))  # the helpers the studies share

from common import timed
from conditions import noisy_image
from grids import METHODS, prepare, srm_keywords
from phantoms import phantom
from scoring import TrueEdges, score


@dataclass(frozen=True)
class Job:
    condition: object  # conditions.Condition
    seed: int
    shape: tuple
    grids: object  # grids.Grids


@dataclass(frozen=True)
class Trial:
    condition: object
    seed: int
    setting: object  # grids.Setting
    F: float
    VI: float
    regions: int
    truth_regions: int
    seconds: float  # one run, while the other workers run too
    precision: float  # of the boundary; NaN in 3-D
    recall: float


def image_and_truth(condition, seed, shape):
    picture, truth = phantom(condition.kind, shape, seed)
    return noisy_image(picture, condition, seed), truth


def run_job(job):
    """Every setting of every method on the job's image: a list of Trials."""
    image, truth = image_and_truth(job.condition, job.seed, job.shape)
    store = job.condition.store
    truth_regions = int(truth.max())
    # Boundaries are scored in 2-D only: in 3-D every distance map costs as much as a segmentation.
    truth_edges = TrueEdges(truth) if truth.ndim == 2 else None
    trials = []
    done = {}  # zub_srm's settings that reach the same keywords share a run
    for method in METHODS:
        for setting in job.grids.settings(method, job.condition.ndim, store):
            key = (
                (repr(sorted(srm_keywords(setting.values, store).items(), key=repr)), setting.values["smoothing"])
                if method == "zub_srm"
                else None
            )
            if key in done:
                seconds, result = done[key]
            else:
                seconds, labels = timed(prepare(setting, image, store))
                result = score(truth, labels, truth_edges)
                if key is not None:
                    done[key] = seconds, result
            trials.append(
                Trial(
                    job.condition,
                    job.seed,
                    setting,
                    result.F,
                    result.VI,
                    result.regions,
                    truth_regions,
                    seconds,
                    result.precision,
                    result.recall,
                )
            )
    return trials


@dataclass(frozen=True)
class TimingJob:
    condition: object
    seed: int
    shape: tuple
    settings: tuple  # one per method
    repeats: int


def run_timing_job(job):
    """{(condition, setting): median seconds} on the job's image, the settings taking turns so
    that each repeat sees the machine in the same state."""
    image, _ = image_and_truth(job.condition, job.seed, job.shape)
    calls = [prepare(setting, image, job.condition.store) for setting in job.settings]
    for call in calls:  # warm-up: imports, first-touch of memory
        call()
    times = [[] for _ in calls]
    for _ in range(job.repeats):
        for call, kept in zip(calls, times):
            kept.append(timed(call)[0])
    return {(job.condition, setting): statistics.median(kept) for setting, kept in zip(job.settings, times)}
