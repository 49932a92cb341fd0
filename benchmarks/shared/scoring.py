"""How close a segmentation is to the truth.

F = 1 - scikit-image's adapted Rand error, and the variation of information
(VI, the sum of its two conditional entropies, in nats), both from one
contingency table per segmentation: the table scikit-image would build
itself, since the truth has no label 0 to ignore. In 2-D also the boundary
precision (the share of the segmentation's boundary pixels within
BOUNDARY_TOLERANCE pixels of a true boundary pixel) and recall (the share of
true boundary pixels within it of one of the segmentation's); a boundary
pixel is one with a 4-neighbour of another label.
"""

import math
from dataclasses import dataclass

import numpy as np
from scipy import ndimage, sparse

BOUNDARY_TOLERANCE = 2.0  # pixels


@dataclass(frozen=True)
class Score:
    F: float
    VI: float
    regions: int
    precision: float = math.nan
    recall: float = math.nan


def contingency(truth, labels):
    """Pixel counts of each (truth label, segment label) pair, as scipy's CSR array."""
    truth = truth.ravel()
    labels = labels.ravel()
    assert truth.min() > 0, "truth labels start at 1"
    if labels.min() < 0:
        raise ValueError("segment labels must be non-negative")
    counts = np.ones(truth.size)
    return sparse.csr_array((counts, (truth, labels)))


def score(truth, labels, truth_edges=None):
    """The Score of `labels`; boundary scores with `truth_edges` (TrueEdges of the truth)."""
    from skimage.metrics import adapted_rand_error, variation_of_information

    table = contingency(truth, labels)
    error = adapted_rand_error(table=table)[0]
    # It checks the images' shapes even when given the table.
    split, merge = variation_of_information(truth, labels, table=table / truth.size)
    precision, recall = truth_edges.scores(labels) if truth_edges is not None else (math.nan, math.nan)
    return Score(
        F=1.0 - float(error),
        VI=float(split + merge),
        regions=region_count(labels),
        precision=precision,
        recall=recall,
    )


def boundary(labels):
    """Pixels with a 4- (6-) neighbour of another label."""
    edges = np.zeros(labels.shape, bool)
    for axis in range(labels.ndim):
        lower = [slice(None)] * labels.ndim
        upper = [slice(None)] * labels.ndim
        lower[axis] = slice(None, -1)
        upper[axis] = slice(1, None)
        differ = labels[tuple(lower)] != labels[tuple(upper)]
        edges[tuple(lower)] |= differ
        edges[tuple(upper)] |= differ
    return edges


def near(edges):
    """Pixels within BOUNDARY_TOLERANCE of an edge pixel."""
    if not edges.any():
        return np.zeros(edges.shape, bool)
    return ndimage.distance_transform_edt(~edges) <= BOUNDARY_TOLERANCE


class TrueEdges:
    """The truth's boundary, measured once for all segmentations of one image."""

    def __init__(self, truth):
        self.edges = boundary(truth)
        self.near = near(self.edges)

    def scores(self, labels):
        """(precision, recall) of the labels' boundary; 1 for an empty one."""
        found = boundary(labels)
        found_count = int(found.sum())
        precision = float((found & self.near).sum()) / found_count if found_count else 1.0
        true_count = int(self.edges.sum())
        recall = float((self.edges & near(found)).sum()) / true_count if true_count else 1.0
        return precision, recall


def region_count(labels):
    return int(np.unique(labels).size)
