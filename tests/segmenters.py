"""The six segmenter classes by dimension and pixel type, and a one-call helper."""

import numpy as np

import zub_srm

DTYPES = (np.uint8, np.uint16, np.uint32)

CLASSES = {
    (2, np.uint8): zub_srm.SRM2D_u8,
    (2, np.uint16): zub_srm.SRM2D_u16,
    (2, np.uint32): zub_srm.SRM2D_u32,
    (3, np.uint8): zub_srm.SRM3D_u8,
    (3, np.uint16): zub_srm.SRM3D_u16,
    (3, np.uint32): zub_srm.SRM3D_u32,
}

# (ndim, dtype) pairs, for parametrising over all six classes.
KINDS = list(CLASSES)


def kind_id(kind):
    ndim, dtype = kind
    return f"{ndim}D-{np.dtype(dtype).name}"


def segment(image, Q=32.0):
    """Segments `image` with the class its dimension and dtype select."""
    image = np.asarray(image)
    segmenter = CLASSES[(image.ndim, image.dtype.type)](image, Q)
    segmenter.segment()
    return segmenter.get_result()
