"""Statistical Region Merging (SRM) Segmentation module

``segment(image, Q)`` segments a 2-D image or 3-D volume of uint8, uint16 or
uint32 grey levels and returns its label image (and, if asked, the image of
region means), without holding the interpreter lock.

Beside it, one class per dimension and pixel type. Each takes the image and
the scale ``Q``; ``segment()`` runs the region merging and ``get_result()``
returns a new array of the image's shape and pixel type in which every pixel
holds its region's mean grey level, truncated toward zero. Their ``image``
may be anything NumPy turns into an array: it is converted to a C-contiguous
array of the class's pixel type (NumPy's unsafe cast), and used in place when
it already is one.
"""

from typing import Any, Dict, List, Literal, Optional, Sequence, Tuple, overload

import numpy as np
import numpy.typing as npt

_GreyLevels = npt.NDArray[np.unsignedinteger[Any]]

MAX_PIXELS: int
"""The largest pixel count of an image: 1431655765."""

@overload
def segment(
    image: _GreyLevels,
    Q: float = 32.0,
    *,
    levels: Optional[int] = None,
    statistical_levels: Optional[int] = None,
    min_size: int = 1,
    return_means: Literal[False] = False,
    channel_axis: None = None,
) -> npt.NDArray[np.int32]:
    """Segment a grey-level image or volume by Statistical Region Merging.

    Starts from one region per pixel, visits every pair of neighbouring pixels
    (4-neighbours in 2-D, 6 in 3-D) in order of increasing grey-level difference,
    and merges the two regions a pair joins whenever a statistical test accepts
    that they share one mean.

    Parameters
    ----------
    image : numpy.ndarray
        A 2-D image or 3-D volume of ``uint8``, ``uint16`` or ``uint32`` grey
        levels, in any memory layout (copied only when it is not C-contiguous).
        Other dtypes are refused rather than cast: convert them first, e.g. with
        ``skimage.util.img_as_ubyte``. The image is read while the interpreter
        lock is released: do not write to it from another thread meanwhile (the
        call then still ends safely, but its result means nothing).
    Q : float, optional
        The scale, a positive number of at most 8.98846567431158e+307: larger
        values keep more, smaller regions; smaller values merge more.
    levels : int, optional
        The number of grey levels the merge test assumes the pixels span, from
        2 to the dtype's (256, 65536 or 2**32, the default). For 12-bit camera
        data stored as ``uint16``, pass ``levels=4096``.
    statistical_levels : int, optional
        The number of grey levels the merge test's statistics count, from 2 to
        `levels` (the default). A region's bound stops shrinking with its size
        once it holds this many pixels; smaller values run the test at a coarser
        statistical resolution while the means keep full precision. For 16-bit
        data whose noise and contrast are those of an 8-bit picture, 256 makes
        the test behave as on that picture.
    min_size : int, optional
        After the merge pass, a second walk over the same pairs joins every
        region smaller than this to a neighbour, so that every region has at
        least `min_size` pixels (unless the whole image has fewer). The default,
        1, changes nothing.
    return_means : bool, optional
        Also return the image of region means.
    channel_axis : None, optional
        Given as None, says that the image has no channel axis: a 3-D array
        whose last axis holds 3 or 4 pixels is then segmented as the volume it
        is. Left out, such an array is refused as a likely colour image.

    Returns
    -------
    labels : numpy.ndarray of int32
        The image's shape; the regions are numbered 1 to k in the order of each
        region's first pixel in C order. There is no label 0.
    means : numpy.ndarray
        Only with ``return_means=True``: the image's shape and dtype, every pixel
        its region's exact mean grey level (the sum of the region's grey levels
        over its pixel count) truncated toward zero. The classes (``SRM2D_u8``
        and so on) return the mean the merge test kept, formed merge by merge in
        floating point, from ``get_result()``; where a region's exact mean is an
        integer, that one can lie a hair below it and come out one grey level
        lower.

    Raises
    ------
    TypeError
        For a dtype other than uint8, uint16 or uint32, an argument of the wrong
        type, or an unknown, missing or repeated argument.
    ValueError
        For an array that is not 2-D or 3-D, a colour image, or an argument out
        of its range.
    RuntimeError
        "Error: Image too large" for more than ``MAX_PIXELS`` (1431655765)
        pixels.
    MemoryError
        When the working tables do not fit in memory.
    KeyboardInterrupt
        On Ctrl-C in the main thread, within a fraction of a second.

    Notes
    -----
    The interpreter lock is released while the image is segmented, so threads
    (and threaded Dask workers) segment images in parallel.

    Examples
    --------
    >>> import numpy as np
    >>> import zub_srm
    >>> image = np.array([[10, 10, 200], [10, 12, 200]], dtype=np.uint8)
    >>> zub_srm.segment(image, Q=32)
    array([[1, 1, 2],
           [1, 1, 2]], dtype=int32)
    >>> labels, means = zub_srm.segment(image, Q=32, return_means=True)
    >>> means
    array([[ 10,  10, 200],
           [ 10,  10, 200]], dtype=uint8)
    """

@overload
def segment(
    image: _GreyLevels,
    Q: float = 32.0,
    *,
    levels: Optional[int] = None,
    statistical_levels: Optional[int] = None,
    min_size: int = 1,
    return_means: Literal[True],
    channel_axis: None = None,
) -> Tuple[npt.NDArray[np.int32], _GreyLevels]: ...

def _segment_options(
    image: npt.NDArray[Any],
    Q: float = 32.0,
    *,
    levels: Optional[int] = None,
    statistical_levels: Optional[int] = None,
    min_size: int = 1,
    channel_axis: None = None,
) -> Dict[str, Any]:
    """Check the arguments of a chunked segmentation as ``segment`` checks its own.

    Internal, for zub_srm_dask. ``image`` stands for the array (its dtype and shape only;
    any pixel count is taken). Returns ``Q``, ``levels``, ``statistical_levels`` and
    ``min_size`` with every default resolved for the dtype; raises as ``segment`` does.
    """

def _segment_block(
    block: _GreyLevels,
    *,
    core_start: Sequence[int],
    core_shape: Sequence[int],
    block_origin: Sequence[int],
    array_shape: Sequence[int],
    low_neighbours: Sequence[bool],
    high_neighbours: Sequence[bool],
    Q: float,
    levels: int,
    statistical_levels: int,
    min_size: int,
) -> Dict[str, Any]:
    """Segment one chunk of a larger array, with the halo around it (internal, for zub_srm_dask).

    Runs the walk of ``segment`` over the block (the chunk and its halo) with the merge test
    of the whole array, and returns the chunk's labels (``labels``, ``region_count``: the
    connected pieces, within the chunk, of the block's regions), one record per face with a
    neighbouring chunk (``faces``: ``axis``, ``high``, ``values``, ``labels``, ``joined``,
    ``across``, ``codes``), the statistics of every label the records name (``node_labels``,
    ``node_sums``, ``node_sizes``) and, with ``min_size`` > 1, the lowest pair from each small
    region on a face to each neighbouring label (``edge_labels``, ``edge_neighbours``,
    ``edge_differences``, ``edge_codes``). Releases the interpreter lock.
    """

def _stitch_faces(
    chunks: List[Dict[str, Any]],
    faces: List[Tuple[int, int, Dict[str, Any], Dict[str, Any]]],
    *,
    Q: float,
    levels: int,
    statistical_levels: int,
    min_size: int,
    pixel_count: int,
    rule: str,
) -> Dict[str, Any]:
    """Join the chunks' regions across their faces and number them over the array (internal).

    Walks the face pairs in increasing difference (ties by code) over the (chunk, label)
    nodes and joins their regions by ``rule`` (``"consistent"``, ``"both"``, ``"either"`` or
    ``"test"``); then stitched regions below ``min_size`` join a neighbour. Returns
    ``region_count`` and, per chunk, ``offset``, ``labels``, ``numbers`` and ``unowned``: a
    label L becomes ``offset + L - (unowned < L).sum()``, those in ``labels`` become
    ``numbers``. Releases the interpreter lock.
    """

class SRM2D_u8:
    """2-D images of unsigned 8-bit grey levels."""

    def __init__(self, image: npt.ArrayLike, Q: float) -> None: ...
    def segment(self) -> None: ...
    def get_result(self) -> npt.NDArray[np.uint8]: ...

class SRM2D_u16:
    """2-D images of unsigned 16-bit grey levels."""

    def __init__(self, image: npt.ArrayLike, Q: float) -> None: ...
    def segment(self) -> None: ...
    def get_result(self) -> npt.NDArray[np.uint16]: ...

class SRM2D_u32:
    """2-D images of unsigned 32-bit grey levels."""

    def __init__(self, image: npt.ArrayLike, Q: float) -> None: ...
    def segment(self) -> None: ...
    def get_result(self) -> npt.NDArray[np.uint32]: ...

class SRM3D_u8:
    """3-D volumes of unsigned 8-bit grey levels."""

    def __init__(self, image: npt.ArrayLike, Q: float) -> None: ...
    def segment(self) -> None: ...
    def get_result(self) -> npt.NDArray[np.uint8]: ...

class SRM3D_u16:
    """3-D volumes of unsigned 16-bit grey levels."""

    def __init__(self, image: npt.ArrayLike, Q: float) -> None: ...
    def segment(self) -> None: ...
    def get_result(self) -> npt.NDArray[np.uint16]: ...

class SRM3D_u32:
    """3-D volumes of unsigned 32-bit grey levels."""

    def __init__(self, image: npt.ArrayLike, Q: float) -> None: ...
    def segment(self) -> None: ...
    def get_result(self) -> npt.NDArray[np.uint32]: ...
