"""How close a segmentation is to the truth.

F = 1 - scikit-image's adapted Rand error, and the variation of information
(VI, the sum of its two conditional entropies, in nats), both from one
contingency table per segmentation: the table scikit-image would build
itself, since the truth has no label 0 to ignore.
"""

from dataclasses import dataclass

import numpy as np
from scipy import sparse


@dataclass(frozen=True)
class Score:
    F: float
    VI: float
    regions: int


def contingency(truth, labels):
    """Pixel counts of each (truth label, segment label) pair, as scipy's CSR array."""
    truth = truth.ravel()
    labels = labels.ravel()
    assert truth.min() > 0, "truth labels start at 1"
    if labels.min() < 0:
        raise ValueError("segment labels must be non-negative")
    counts = np.ones(truth.size)
    return sparse.csr_array((counts, (truth, labels)))


def score(truth, labels):
    from skimage.metrics import adapted_rand_error, variation_of_information

    table = contingency(truth, labels)
    error = adapted_rand_error(table=table)[0]
    # It checks the images' shapes even when given the table.
    split, merge = variation_of_information(truth, labels, table=table / truth.size)
    return Score(F=1.0 - float(error), VI=float(split + merge), regions=region_count(labels))


def region_count(labels):
    return int(np.unique(labels).size)
