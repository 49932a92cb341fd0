"""The segmenters the benchmark times, zub_srm and its peers, by name.

A preparer takes the image and the method's parameters, does what a caller
does once (such as constructing the segmenter), and returns the call that is
timed: a function of no arguments returning the segmentation.
"""

import numpy as np

METHODS = ("zub_srm", "felzenszwalb", "slic", "watershed")


def prepare_zub_srm(image, Q):
    import zub_srm

    def labels_of(image=image):
        return zub_srm.segment(image, Q)

    return labels_of


def load_preparer(method):
    """The method's preparer, its modules imported: zub_srm's process loads
    no scikit-image, a peer's loads it now rather than while measured."""
    if method == "zub_srm":
        import zub_srm  # noqa: F401

        return prepare_zub_srm
    import peers

    return peers.PREPARERS[method]


def count_regions(segmentation):
    """Connected areas of one label, with 4-neighbours in 2-D and 6 in 3-D."""
    from skimage.measure import label

    return int(label(segmentation.astype(np.int64), background=-1, connectivity=1).max())
