"""Statistical Region Merging (SRM) Segmentation module

``segment(image, Q)`` segments a 2-D image or 3-D volume of uint8, uint16 or
uint32 grey levels or float32 or float64 values, grey or with a channel axis,
optionally within a mask, and returns its label image (and, if asked, the
image of region means), without holding the interpreter lock.

Beside it, one class per dimension and pixel type. Each takes the image and
the scale ``Q``; ``segment()`` runs the region merging and ``get_result()``
returns a new array of the image's shape and pixel type in which every pixel
holds its region's mean grey level, truncated toward zero. Their ``image``
may be anything NumPy turns into an array: it is converted to a C-contiguous
array of the class's pixel type (NumPy's unsafe cast), and used in place when
it already is one.
"""

from typing import Any, Dict, Final, List, Literal, Optional, Sequence, Tuple, TypeVar, Union, overload

import numpy as np
import numpy.typing as npt

# What segment() takes as numbers, converting signed integers and float16; the means keep the type
# (a bool image, converted to uint8 levels, has uint8 means).
_Values = TypeVar("_Values", bound=Union[np.unsignedinteger[Any], np.signedinteger[Any], np.floating[Any]])
# Every image segment() takes.
_Image = npt.NDArray[Union[np.unsignedinteger[Any], np.signedinteger[Any], np.floating[Any], np.bool_]]
# A mask: bool, or numbers that are inside where not 0.
_Mask = npt.NDArray[Union[np.bool_, np.number[Any]]]

__version__: str
"""The distribution's version."""

_GreyLevels = npt.NDArray[np.unsignedinteger[Any]]

MAX_PIXELS: int
"""The largest pixel count of an image: 1431655765."""

DEFAULT_Q: float
"""The scale Q that segment() takes unless given: 32.0."""

MAX_Q: float
"""The largest scale Q: 8.988465674311579e+307, half the largest double, so that Q + Q stays finite."""

MAX_CHANNELS: int
"""The most channels an image may have along its channel axis: 4."""

AUTO_Q: Final = "auto"
"""The Q that has segment() choose the scale from the image's noise: "auto"."""

MAX_ORDER_SIGMA: float
"""The largest order_sigma: 32.0."""

@overload
def segment(
    image: _Image,
    Q: Union[float, Literal["auto"]] = 32.0,
    *,
    levels: Optional[int] = None,
    statistical_levels: Optional[int] = None,
    min_size: int = 1,
    return_means: Literal[False] = False,
    channel_axis: Optional[int] = None,
    mask: Optional[_Mask] = None,
    data_range: Optional[Tuple[float, float]] = None,
    order_sigma: Optional[float] = None,
    threads: int = 1,
    return_q: Literal[False] = False,
) -> npt.NDArray[np.int32]:
    """Segment an image or volume, grey or in colour, by Statistical Region Merging.

    Starts from one region per pixel, visits every pair of neighbouring pixels
    (4-neighbours in 2-D, 6 in 3-D) in order of increasing difference, and
    merges the two regions a pair joins whenever a statistical test accepts
    that they share one mean.

    Parameters
    ----------
    image : numpy.ndarray
        A 2-D image or 3-D volume of ``uint8``, ``uint16`` or ``uint32`` grey
        levels or of ``float32`` or ``float64`` values (see `data_range`), with
        `channel_axis` one more axis of 1 to ``MAX_CHANNELS`` (4) channels; in
        any memory layout (copied only when it is not C-contiguous with its
        channels last). Three more dtypes are converted first, exactly:
        ``bool`` to ``uint8`` 0 and 255, as ``skimage.util.img_as_ubyte`` does;
        ``float16`` to ``float64``; ``int8``, ``int16`` and ``int32`` shifted
        onto ``uint8``, ``uint16`` and ``uint32`` by ``2**(bits - 1)`` (``x -
        iinfo.min``, the linear map of scikit-image's ``img_as_float`` without
        its clipping of the most negative value onto the next; ``img_as_ubyte``
        would clip every negative value to 0), so that the labels are those of
        ``image.view(np.uint8) ^ np.uint8(128)`` for ``int8`` and `levels`
        counts as for the unsigned dtype. Other dtypes (``int64``, ``uint64``,
        complex, ...) are refused rather than cast: convert them first. The
        image is read while the interpreter
        lock is released: do not write to it from another thread meanwhile (the
        call then still ends safely, but its result means nothing).
    Q : float or "auto", optional
        The scale, a positive number of at most ``MAX_Q``
        (8.988465674311579e+307), by default ``DEFAULT_Q``: larger values keep
        more, smaller regions; smaller values merge more. "auto"
        chooses it from the image's noise and the slope of its flat parts (see
        `estimate_q` and `return_q`, which give the value chosen), with
        `statistical_levels` 16 and `min_size` unless given: 200, 1000 in 3-D,
        where a smaller region joins a neighbour only if it stands out from none
        by more than the noise alone makes a region of its size differ, so that
        a small object of clear contrast stays whatever its size.
    levels : int or None, optional
        The number of grey levels the merge test assumes the pixels span, from
        2 to the dtype's (256, 65536 or 2**32, the default). For 12-bit camera
        data stored as ``uint16``, pass ``levels=4096``. Left out, a ``uint16``
        or ``uint32`` image whose values stay below 1/16 of the dtype's range
        (and are not all 0) gives a ``UserWarning`` naming the likely bit depth
        (10, 12 or 14 bits for ``uint16``; 16, 20, 24 or 28 for ``uint32``) and
        the `levels` to pass; ``levels=None`` takes the dtype's range without
        the warning. A signed image whose values stay within 1/32 of the
        dtype's range around 0 is warned of likewise, as ``b``-bit signed data
        (values of magnitude up to ``2**(b - 1)``: ``levels=2**b``). ``uint8``
        and ``int8`` images are not warned of. Refused for float
        images: their levels are those of the quantisation (see `data_range`).
    statistical_levels : int, optional
        The number of grey levels the merge test's statistics count, from 2 to
        `levels` (the default; 256 for float images, up to 65536). A region's
        bound stops shrinking with its size once it holds this many pixels;
        smaller values run the test at a coarser statistical resolution while
        the means keep full precision. For 16-bit data whose noise and contrast
        are those of an 8-bit picture, 256 makes the test behave as on that
        picture.
    min_size : int, optional
        After the merge pass, a second walk over the same pairs joins every
        region smaller than this to a neighbour, so that every region has at
        least `min_size` pixels (unless the whole image, or the part of the
        mask it lies in, has fewer). The default, 1, changes nothing.
    return_means : bool, optional
        Also return the image of region means.
    channel_axis : int or None, optional
        The axis of `image` that holds each pixel's channels (negative counts
        from the end): 1 to 4 of them, e.g. RGB, RGBA or two fluorescence
        channels, for an image of 2 or 3 further axes. A pair's difference is
        its largest channel difference, and two regions merge when every
        channel's mean difference passes the test (its bound is the same for
        all). With one channel the result is that of the grey image. Given as
        None, says that the image has no channel axis: a 3-D array whose last
        axis holds 3 or 4 pixels is then segmented as the volume it is. Left
        out, such an array is refused as a likely colour image.
    mask : numpy.ndarray of bool, optional
        The pixels to segment, an array of the image's shape without its
        channel axis: of bool, or of numbers taken as NumPy takes them for
        truth (inside where not 0, NaN included). Pixels where it is False get
        label 0 and mean 0, belong to
        no region and never join one: the pairs that reach them are skipped by
        both walks, and the merge test counts only the pixels inside. A float
        image's values outside the mask are not looked at (NaN is fine there).
    data_range : (float, float), optional
        For float images: the values ``(low, high)`` the image spans, by default
        ``(0, 1)``, scikit-image's range. NaN, infinities and values outside
        the range are refused. Each value x is quantised to the 16-bit level
        ``round((x - low) / (high - low) * 65280)`` (halves up), which is
        segmented with ``levels=65536`` and `statistical_levels` 256: an 8-bit
        picture's values v as ``v / 255`` (``skimage.util.img_as_float``, float32
        or float64) become exactly ``256 * v``, so that image segments exactly as
        the 8-bit picture, while a smoothed image keeps about 16 bits. Refused
        for integer images.
    order_sigma : float or None, optional
        Visit the pairs in order of the length of the gradient, at the pair, of
        the image smoothed by a Gaussian of this standard deviation in pixels
        (at most 32) rather than of their difference in the image itself, so
        that regions meeting at a weak edge grow up to the edge instead of into
        each other through the noise, with round fronts. The merge test still
        compares the means of the pixels as they are. The
        smoothing is exact integer arithmetic: taps ``round(2**16 g_k / sum g)``
        of ``g_k = exp(-k**2 / (2 order_sigma**2))`` for ``|k| <= ceil(3
        order_sigma)`` (the centre tap bringing the sum to ``2**16``), one pass
        per axis, each rounding its weighted mean to the nearest level over the
        pixels of the window inside the image and the mask. The first pass also
        scales the levels by ``2**16 // levels`` (1 for more levels): 256 for
        ``uint8``, so that one picture orders alike in any pixel type told its
        `levels`, and a smooth area ties in few pairs. Above 1, every pixel
        must lie below `levels` (ValueError otherwise). A pair's length is that
        of its own smoothed difference and, across each other axis, the mean of
        the central differences at its two pixels (one-sided where one
        neighbour lies outside the image or the mask, 0 where both do): the
        pairs go by ``round(sqrt(K) / 4)``, exact, for ``K`` sixteen times the
        squared length, an integer; of several channels, by the largest
        channel's, ties by position. None, the default, and 0
        (scikit-image's ``sigma=0``: no smoothing) keep the order of the pixels'
        own differences.
    threads : int, optional
        The threads that share the steps that split without changing the result:
        the ordering of the pixel pairs and the setting up of one region a pixel,
        about a fifth of a call on one core. The merge pass itself runs on the
        calling thread. 0 takes every core the process may run on. The default, 1,
        suits calls already running in parallel threads or processes; the result is
        the same for any count.
    return_q : bool, optional
        Also return the Q the call segmented with, as a float: the one given
        or, with ``Q="auto"``, the one chosen, which ``estimate_q`` returns for
        the same arguments; the image is measured once.

    Returns
    -------
    labels : numpy.ndarray of int32
        The image's shape without its channel axis; the regions are numbered 1
        to k in the order of each region's first pixel in C order. Label 0 is
        only that of the pixels outside the mask.
    means : numpy.ndarray
        Only with ``return_means=True``: the image's shape (channel axis
        included) and dtype, every pixel its region's mean in each channel. For
        unsigned integer images the exact mean (the sum of the region's levels
        over its pixel count) truncated toward zero, for signed ones rounded
        down (that of the shifted values, shifted back); for float images the
        mean of the region's own values (summed in double precision in C order,
        scaled by 2**-32 for a region whose sum would overflow, and kept within
        the region's values), rounded to the dtype. A ``bool`` image's means
        are those of its ``uint8`` levels 0 and 255, as ``uint8``. The classes
        (``SRM2D_u8`` and so on) return the mean the merge test kept, formed
        merge by merge in floating point, from ``get_result()``; where a
        region's exact mean is an integer, that one can lie a hair below it and
        come out one grey level lower.
    q : float
        Only with ``return_q=True``: the Q segmented with (see `return_q`).

    Warns
    -----
    UserWarning
        When `levels` is left out and an integer image uses less than 1/16 of
        its dtype's range (see `levels`), once per call.

    Raises
    ------
    TypeError
        For a dtype other than those `image` names, an argument of the wrong
        type, or an unknown, missing or repeated argument.
    ValueError
        For an array of the wrong number of axes, a likely colour image without
        `channel_axis`, float values that are not finite or outside
        `data_range`, or an argument out of its range.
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
    (and threaded Dask workers) segment images in parallel. Each thread keeps
    the working tables of its last calls for its next ones (up to 512 MiB in
    all, freed after 10 s unused or by `release_memory`), so that repeated calls
    skip allocating and zeroing fresh memory; the label image is made in one of
    those tables and returns it to the cache when it is freed. The working tables
    take 12 + 8 C bytes a pixel for C channels in 2-D (16 + 8 C in 3-D; 4 more
    a pair for uint32), beside the labels and, for a float image or one whose
    channels are not last, a copy of the pixels.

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
    >>> zub_srm.segment(image / 255, mask=image < 100)
    array([[1, 1, 0],
           [1, 1, 0]], dtype=int32)
    """

@overload
def segment(
    image: _Image,
    Q: Union[float, Literal["auto"]] = 32.0,
    *,
    levels: Optional[int] = None,
    statistical_levels: Optional[int] = None,
    min_size: int = 1,
    return_means: Literal[False] = False,
    channel_axis: Optional[int] = None,
    mask: Optional[_Mask] = None,
    data_range: Optional[Tuple[float, float]] = None,
    order_sigma: Optional[float] = None,
    threads: int = 1,
    return_q: Literal[True],
) -> Tuple[npt.NDArray[np.int32], float]: ...
@overload
def segment(
    image: npt.NDArray[_Values],
    Q: Union[float, Literal["auto"]] = 32.0,
    *,
    levels: Optional[int] = None,
    statistical_levels: Optional[int] = None,
    min_size: int = 1,
    return_means: Literal[True],
    channel_axis: Optional[int] = None,
    mask: Optional[_Mask] = None,
    data_range: Optional[Tuple[float, float]] = None,
    order_sigma: Optional[float] = None,
    threads: int = 1,
    return_q: Literal[False] = False,
) -> Tuple[npt.NDArray[np.int32], npt.NDArray[_Values]]: ...
@overload
def segment(
    image: npt.NDArray[_Values],
    Q: Union[float, Literal["auto"]] = 32.0,
    *,
    levels: Optional[int] = None,
    statistical_levels: Optional[int] = None,
    min_size: int = 1,
    return_means: Literal[True],
    channel_axis: Optional[int] = None,
    mask: Optional[_Mask] = None,
    data_range: Optional[Tuple[float, float]] = None,
    order_sigma: Optional[float] = None,
    threads: int = 1,
    return_q: Literal[True],
) -> Tuple[npt.NDArray[np.int32], npt.NDArray[_Values], float]: ...
@overload
def segment(
    image: npt.NDArray[np.bool_],
    Q: Union[float, Literal["auto"]] = 32.0,
    *,
    levels: Optional[int] = None,
    statistical_levels: Optional[int] = None,
    min_size: int = 1,
    return_means: Literal[True],
    channel_axis: Optional[int] = None,
    mask: Optional[_Mask] = None,
    data_range: Optional[Tuple[float, float]] = None,
    order_sigma: Optional[float] = None,
    threads: int = 1,
    return_q: Literal[False] = False,
) -> Tuple[npt.NDArray[np.int32], npt.NDArray[np.uint8]]: ...
@overload
def segment(
    image: npt.NDArray[np.bool_],
    Q: Union[float, Literal["auto"]] = 32.0,
    *,
    levels: Optional[int] = None,
    statistical_levels: Optional[int] = None,
    min_size: int = 1,
    return_means: Literal[True],
    channel_axis: Optional[int] = None,
    mask: Optional[_Mask] = None,
    data_range: Optional[Tuple[float, float]] = None,
    order_sigma: Optional[float] = None,
    threads: int = 1,
    return_q: Literal[True],
) -> Tuple[npt.NDArray[np.int32], npt.NDArray[np.uint8], float]: ...
@overload
def segment(
    image: _Image,
    Q: Union[float, Literal["auto"]] = 32.0,
    *,
    levels: Optional[int] = None,
    statistical_levels: Optional[int] = None,
    min_size: int = 1,
    return_means: bool = False,
    channel_axis: Optional[int] = None,
    mask: Optional[_Mask] = None,
    data_range: Optional[Tuple[float, float]] = None,
    order_sigma: Optional[float] = None,
    threads: int = 1,
    return_q: bool = False,
) -> Union[npt.NDArray[np.int32], Tuple[Any, ...]]: ...
def estimate_q(
    image: _Image,
    *,
    levels: Optional[int] = None,
    statistical_levels: Optional[int] = None,
    channel_axis: Optional[int] = None,
    mask: Optional[_Mask] = None,
    data_range: Optional[Tuple[float, float]] = None,
) -> float:
    """The scale Q that ``segment(image, Q="auto", ...)`` chooses for an image.

    The smaller of two values. From the noise σ, in grey levels: ``(levels /
    (2 σ))**2``, which makes the merge test's bound the same multiple of σ on
    any storage of one picture. The responses to the kernel ``[[1, -2, 1],
    [-2, 4, -2], [1, -2, 1]]`` (blind to planes and to most edges), over its 6
    × 0.6745, are taken on each 2-D slice's pixels whose 3 × 3 neighbourhood
    lies inside the mask, pooled over the channels; σ is their median absolute
    value (interpolated within the step of the responses' values) or, where
    the noise grows with the signal (photon counts), more: the
    responses are split into 8 bands of about equal count by the sum of the 3
    × 3 pixels around them, and the median of the band three quarters up the
    bands' order (the 6th of 8), less 5 % of the pooled one, is taken if
    larger. Noise of one deviation everywhere keeps the pooled value. σ is at
    least half a level; where that floor sets Q, a ``UserWarning`` says so.
    From the slope G of the image's flat parts: the largest Q at which two
    regions, the halves of one as wide as the distance over which G rises 1/16
    of the levels (at most a quarter of the image's side), still merge though
    their means differ by half that rise. A plane is fitted to each tile (32
    pixels a side in 2-D, 16 in 3-D; twice as large again, while the image
    holds 6 of them a side, where they see no slope) wholly inside
    the mask; of the tiles whose fit leaves no more than 1.25 times the
    noise's variance, the pairs two tiles apart along an axis give G² as the
    median product of their gradients, provided the median cosine between
    them is at least 0.5 (G is 0 otherwise: edges that pass for flat give
    gradients of any direction, a smooth variation the same one). Without this
    bound an image under low noise whose background has a gradient breaks into
    bands.

    Parameters
    ----------
    image : numpy.ndarray
        As for `segment`; a float image is measured as its quantisation.
    levels, statistical_levels, channel_axis, mask, data_range
        As for `segment`. `statistical_levels` is 16 unless given, as with
        ``Q="auto"``.

    Returns
    -------
    float
        Q, positive and at most ``MAX_Q`` (8.988465674311579e+307).

    Raises
    ------
    TypeError, ValueError, RuntimeError
        As `segment` does for the same arguments.

    Examples
    --------
    >>> import numpy as np
    >>> import zub_srm
    >>> rng = np.random.default_rng(0)
    >>> image = np.clip(np.full((256, 256), 100.0) + rng.normal(0, 8, (256, 256)), 0, 255).astype(np.uint8)
    >>> 200 < zub_srm.estimate_q(image) < 330
    True
    """

def check_arguments(
    shape: Sequence[int],
    dtype: npt.DTypeLike,
    Q: Union[float, Literal["auto"]] = 32.0,
    *,
    levels: Optional[int] = None,
    statistical_levels: Optional[int] = None,
    min_size: int = 1,
    return_means: bool = False,
    channel_axis: Optional[int] = None,
    mask: Optional[_Mask] = None,
    data_range: Optional[Tuple[float, float]] = None,
    order_sigma: Optional[float] = None,
    threads: int = 1,
    return_q: bool = False,
) -> None:
    """Check the arguments of `segment` for an image of a shape and dtype, without
    segmenting.

    Raises what ``segment(image, Q, ...)`` raises for an image of `shape` and
    `dtype` before it reads a pixel, and returns None where it would go on to
    segment. Only the checks of the values themselves, a float image's NaN,
    infinities and values outside `data_range`, are left to `segment`. No
    image is made: the shape may be that of an array which does not fit in
    memory.

    Parameters
    ----------
    shape : sequence of int
        The image's shape, its channel axis included.
    dtype : numpy.dtype or str
        The image's dtype: anything ``numpy.dtype`` takes.
    Q, levels, statistical_levels, min_size, channel_axis, mask, data_range
        As for `segment`.
    order_sigma, threads, return_means, return_q
        As for `segment`.

    Returns
    -------
    None

    Raises
    ------
    TypeError, ValueError, RuntimeError
        As `segment` does for the same arguments.

    Examples
    --------
    >>> import zub_srm
    >>> zub_srm.check_arguments((512, 512, 3), "uint8", channel_axis=-1)
    >>> zub_srm.check_arguments((512, 512), "uint8", Q=0)
    Traceback (most recent call last):
        ...
    ValueError: Q must be a finite positive number, not 0.0
    """

def likely_bit_depth(image: npt.NDArray[np.unsignedinteger[Any]]) -> Optional[int]:
    """The bit depth an integer image most likely has, if it uses too little of
    its dtype's range; the check that warns in `segment`.

    Parameters
    ----------
    image : numpy.ndarray
        An array of ``uint8``, ``uint16`` or ``uint32`` values, of any shape.

    Returns
    -------
    int or None
        For a ``uint16`` or ``uint32`` image whose largest value lies below 1/16
        of the dtype's range and above 0: the smallest of 10, 12 and 14 bits
        (``uint16``) or of 16, 20, 24 and 28 bits (``uint32``) that holds it. None
        otherwise, and always for ``uint8``.
    """

def release_memory() -> int:
    """Free the working tables that `segment` keeps for its next calls.

    Each thread keeps the tables of its last calls (up to 512 MiB in all, less
    than a call on the largest image needs), so that its next calls on images
    of about the same size skip allocating and zeroing fresh memory, and the
    merge test's table of terms for its last image size (8 bytes for each region
    size up to 65535, the pixel count at most), so that its next call on an image
    of that size skips computing it. They are freed when their thread ends, when
    they have gone unused for 10 seconds and the cache is used again, and by this
    function, which frees the idle tables of every thread at once. Calls still
    running keep theirs, and so does a segmenter object (such as `SRM2D_u8`) for
    as long as it lives.

    Returns
    -------
    int
        The bytes freed.

    See Also
    --------
    cached_memory : the bytes the cache holds.
    """

def cached_memory() -> int:
    """The bytes of working tables that `segment` keeps for its next calls.

    Returns
    -------
    int
        The bytes of the idle tables of every thread, at most 536870912
        (512 MiB); see `release_memory`.
    """

def _segment_options(
    image: npt.NDArray[Any],
    Q: Union[float, str] = 32.0,
    *,
    levels: Optional[int] = None,
    statistical_levels: Optional[int] = None,
    min_size: int = 1,
    channel_axis: Optional[int] = None,
    data_range: Optional[Tuple[float, float]] = None,
    order_sigma: Optional[float] = None,
) -> Dict[str, Any]:
    """Check the arguments of a chunked segmentation as ``segment`` checks its own.

    Parameters
    ----------
    image : numpy.ndarray
        Stands for the array to segment: only its dtype and shape are read (a
        view with zero strides over one element will do). Unlike ``segment``,
        any pixel count is taken.
    Q, levels, statistical_levels, min_size, data_range, order_sigma
        As for ``segment``.
    channel_axis
        As for ``segment``: the chunks then hold every channel (the stand-in has
        the channel axis).

    Returns
    -------
    dict
        ``Q`` (float; None for ``"auto"``, chosen from the chunks'
        statistics by ``_scale_from_statistics``), ``levels``,
        ``statistical_levels`` and ``min_size`` (ints), every default resolved for the dtype (a float image's those of
        its 16-bit quantisation), ``data_range`` (a float image's pair of
        floats, None for integers) and ``order_sigma`` (float, 0 for none).

    Raises
    ------
    TypeError, ValueError
        With ``segment``'s messages.
    """

def _order_reach(order_sigma: float) -> int:
    """The pixels a pair's key in the order of `order_sigma` reads each way:
    ``ceil(3 * order_sigma) + 1``, the smoothing's window and the central
    differences across the pair, 0 for 0. A chunk's keys are the whole array's
    where its block holds that many pixels beyond each face with a neighbour.

    Parameters
    ----------
    order_sigma : float
        Resolved, as ``_segment_options`` returns it.

    Returns
    -------
    int
    """

def _segment_block(
    block: npt.NDArray[Union[np.unsignedinteger[Any], np.floating[Any]]],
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
    data_range: Optional[Tuple[float, float]] = None,
    order_sigma: float = 0.0,
    mask: Optional[npt.NDArray[Any]] = None,
    pixel_count: Optional[int] = None,
    interior_min_size: int = 1,
    min_size_noise: float = 0.0,
) -> Dict[str, Any]:
    """Segment one chunk of a larger array, with the halo around it.

    Runs the walk of ``segment`` over the whole block, with the merge test of the
    whole array (its pixel count and level counts), and describes the result in
    the block's core, the chunk. The interpreter lock is released meanwhile.

    Parameters
    ----------
    block : numpy.ndarray
        2-D or 3-D, uint8, uint16 or uint32, or float32 or float64 quantised
        over `data_range` as ``segment`` quantises an image (ValueError for a
        value it refuses): the chunk and its halo; with one more axis, last, of
        1 to 4 channels, segmented together as ``segment`` segments colour.
    core_start, core_shape : tuple of int
        The chunk within the block, by array axis.
    block_origin : tuple of int
        The array coordinates of the block's first pixel.
    array_shape : tuple of int
        The whole array's shape.
    low_neighbours, high_neighbours : tuple of bool
        Whether another chunk lies before, and after, the chunk along each axis.
    Q, levels, statistical_levels, min_size, data_range, order_sigma
        Resolved, as ``_segment_options`` returns them; `data_range` for a
        float block only.
    mask : numpy.ndarray, optional
        bool or uint8 of the block's shape: the pixels inside (not 0). The
        pixels left out take part in no pair, get label 0 and are named in no
        record (their faces' labels are 0).
    pixel_count : int, optional
        The merge test's pixel count: the whole array's pixels inside the mask;
        by default the array's pixel count.
    interior_min_size, min_size_noise : optional
        With a noise above 0 (``_scale_from_statistics`` gives both when
        ``Q="auto"`` chooses the minimum size), the regions that touch no face
        take ``segment(image, "auto")``'s size walk instead of the plain one: a
        region below `interior_min_size` joins a neighbour unless it stands out
        from its neighbours by more than that noise. Those that touch a face
        keep the plain rule of ``min_size`` in the stitch.

    Returns
    -------
    dict
        ``labels``: int32 array of the chunk's shape, numbered 1 to
        ``region_count`` by first pixel, each label a connected piece, within
        the chunk, of one region of the block. With ``min_size`` > 1 the second
        walk has run over the chunk's pairs, counting every region that touches
        a face with a neighbour as large (and with `min_size_noise`, the walk
        that reads contrast, for the regions that touch no face).
        ``faces``: one dict per face with a neighbour: ``axis``, ``high``, and,
        for the chunk's pixels on the face in C order, ``values`` (uint32: the
        grey level the visiting order compares, each channel's in turn; with
        `order_sigma`, the key of the pair across the face on a high face and 0
        on a low face, so that the two sides' difference is the key),
        ``labels`` (int32), ``joined`` (uint8: 1 where the block's walk ended
        with the pixel and its neighbour across the face in one region; None
        without a halo on that side), ``across`` (int32: the region of the pixel
        across the face in the block's walk, an identifier of that walk's
        regions; None like ``joined``) and, on high faces, ``codes`` (uint64: the
        pair's code in the whole array, N * p + d with d counted from the last
        axis).
        ``node_labels`` (ascending), ``node_sums`` and ``node_sizes``: every
        label the faces and small-region edges name, its exact sum of grey
        levels (each channel's in turn) and its pixel count.
        ``edge_labels``, ``edge_neighbours``, ``edge_differences``,
        ``edge_codes``: for each region smaller than ``min_size`` that touches
        a face, its lowest pair (by difference, then code) to each neighbouring
        label of the chunk (with `min_size_noise`, none to a region the walk
        that reads contrast kept below `interior_min_size`).
    """

def _variation_statistics(
    block: npt.NDArray[Union[np.unsignedinteger[Any], np.floating[Any]]],
    *,
    core_start: Sequence[int],
    core_shape: Sequence[int],
    block_origin: Sequence[int],
    array_shape: Sequence[int],
    data_range: Optional[Tuple[float, float]] = None,
    mask: Optional[npt.NDArray[Any]] = None,
) -> Dict[str, Any]:
    """What one chunk contributes to the noise and slope that ``Q="auto"`` reads.

    Measures, as ``estimate_q`` measures a whole image, the chunk's share: the
    sampled residuals whose centres lie in the chunk (the sampling lattice of
    the whole array), and the plane fits of the slope's tiles (laid from the
    array's origin) that start in the chunk and lie wholly in the block, for
    every tile side the array's slope may be measured with. The interpreter
    lock is released meanwhile.

    Parameters
    ----------
    block : numpy.ndarray
        As ``_segment_block`` takes it (its channels last, if any): the chunk and
        a halo of at least one pixel where the array goes on.
    core_start, core_shape, block_origin, array_shape : tuple of int
        As for ``_segment_block``.
    data_range : (float, float), optional
        A float block's, resolved.
    mask : numpy.ndarray, optional
        bool or uint8 of the block's shape: the pixels inside (not 0).

    Returns
    -------
    dict
        ``residual_keys`` (uint64: the residuals' places in the array's order),
        ``residual_magnitudes`` (float64), ``residual_sums`` (int64), and
        ``fits``: per tile side, a dict of ``tiles`` (int64: flat indices over
        the array's tiles), ``variances`` and ``gradients`` (float64: per tile,
        and per tile and axis).
    """

def _scale_from_statistics(
    statistics: Sequence[Dict[str, Any]],
    *,
    array_shape: Sequence[int],
    levels: int,
    statistical_levels: Optional[int],
    min_size: Optional[int],
    pixel_count: int,
    item_size: int,
    channels: int = 1,
) -> Dict[str, Any]:
    """Q, and unless given the statistical levels and minimum size, of
    ``Q="auto"`` from the statistics of every chunk of an array.

    Puts the chunks' residuals in the array's order and their tile fits in the
    array's tile grids, and chooses as ``segment(image, "auto")`` chooses from
    the whole image, with its warning where the noise floor set Q.

    Parameters
    ----------
    statistics : list of dict
        ``_variation_statistics`` of each chunk (in any order).
    array_shape : tuple of int
        The whole array's shape.
    levels : int
        Resolved, as ``_segment_options`` returns it.
    statistical_levels, min_size : int or None
        Those the caller gave, None to choose them.
    pixel_count : int
        The pixels segmented (those inside a mask).
    item_size : int
        The bytes of a pixel as segmented (2 for a float array's levels).
    channels : int, optional
        The array's channels, last in every block measured.

    Returns
    -------
    dict
        ``Q`` (float), ``statistical_levels`` and ``min_size`` (ints): the
        minimum size is the plain one, for the stitch's size walk, which reads
        no contrast; ``interior_min_size`` (int) and ``min_size_noise`` (float),
        for ``_segment_block``: the whole call's minimum size and noise, for the
        regions that touch no face (1 and 0.0 when `min_size` is given).
    """

def _slope_tile_sides(array_shape: Sequence[int]) -> List[int]:
    """The sides of the tiles, laid from the array's origin, that ``Q="auto"``
    may measure the slope of an array of `array_shape` with, smallest first:
    each is a multiple of those before it, so that windows whose bounds are
    multiples of the last cut no tile.
    """

def _segmented_dtype(dtype: npt.DTypeLike) -> np.dtype[Any]:
    """The dtype that ``segment`` segments an image of `dtype` as: the dtype itself,
    or that of its conversion (bool to uint8, int8/16/32 to uint8/16/32, float16
    to float64); TypeError, with ``segment``'s message, for a dtype it refuses.
    """

def _segmented_pixels(block: npt.ArrayLike) -> npt.NDArray[Any]:
    """A block (any array) converted as ``segment`` converts an image of its dtype
    (see ``_segmented_dtype``); the block itself where no conversion applies.
    """

def _face_edges(
    high_face: Dict[str, Any],
    low_face: Dict[str, Any],
    *,
    rule: str,
    min_size: int,
) -> Dict[str, Any]:
    """The pairs of one face between two chunks that can change the stitch.

    Decides each pair across the face from the two chunks' walks by ``rule``:
    join its two regions, keep them apart, or leave it to the merge test when the
    stitch reaches it. Of the pairs between the same two labels it keeps those up
    to the first that joins them, and of the pairs kept apart only the lowest
    between its labels (none with ``min_size`` 1): the stitch over the kept pairs
    is the stitch over all of them. The interpreter lock is released meanwhile.

    Parameters
    ----------
    high_face, low_face : dict
        The face records, as ``_segment_block`` returned them, of the lower
        chunk's high face and of the higher chunk's low face.
    rule : str
        ``"consistent"`` (joined in both chunks' walks where each of the two
        regions' face pixels lies in one region of the other chunk's walk; kept
        apart where neither walk joined them; by the test otherwise),
        ``"both"`` (joined in both walks), ``"either"`` (in either) or
        ``"test"`` (the merge test only). A pair that no walk saw in its halo is
        left to the test.
    min_size : int
        Resolved, as ``_segment_options`` returns it.

    Returns
    -------
    dict
        Per kept pair, in increasing difference (ties by code):
        ``differences`` (uint32), ``codes`` (uint64), ``low_labels`` and
        ``high_labels`` (int32: the labels of its two sides in their chunks) and
        ``decisions`` (uint8: 0 the test, 1 join, 2 apart).
    """

def _stitch_faces(
    chunks: List[Dict[str, Any]],
    faces: List[Tuple[int, int, Dict[str, Any]]],
    *,
    Q: float,
    levels: int,
    statistical_levels: int,
    min_size: int,
    pixel_count: int,
) -> Dict[str, Any]:
    """Join the chunks' regions across their faces and number them over the array.

    Walks the faces' edges in increasing grey-level difference (ties by code)
    with a union-find over the (chunk, label) nodes: an edge joins its two
    regions by its decision, or, left to the test, where the merge test accepts
    the two regions' exact statistics (sum and pixel count) at that point of the
    walk. Then, for ``min_size`` > 1, every stitched region still smaller joins
    a neighbour, the edges and the chunks' small-region edges walked in the same
    order. The interpreter lock is released meanwhile.

    Parameters
    ----------
    chunks : list of dict
        Per chunk in C order: ``region_count``, ``node_labels``, ``node_sums``,
        ``node_sizes`` and the ``edge_...`` arrays, as ``_segment_block``
        returned them (other entries are not read).
    faces : list of tuple
        ``(low, high, edges)``: the two chunks of a face and what
        ``_face_edges`` returned for it.
    Q, levels, statistical_levels, min_size
        Resolved, as ``_segment_options`` returns them.
    pixel_count : int
        The whole array's pixel count.

    Returns
    -------
    dict
        ``region_count``, and ``chunks``: per chunk a dict of ``offset``,
        ``labels`` (int32), ``numbers`` (int64) and ``unowned`` (int32): a
        label L becomes ``offset + L - (unowned < L).sum()``, except those in
        ``labels``, which become ``numbers``.
    """

def _stitch_node(
    entities: Dict[str, Any],
    edges: Dict[str, Any],
    size_edges: Dict[str, Any],
    *,
    Q: float,
    levels: int,
    statistical_levels: int,
    min_size: int,
    pixel_count: int,
) -> Dict[str, Any]:
    """Walk one node of the stitch's tree: the edges inside its box over the regions
    its children carried up.

    An edge is decided as ``_stitch_faces`` decides it while it comes before both
    regions' deadlines (the first edge on the box's outer boundary that can reach
    them); from there on it is deferred, and both its regions wait for the parent.
    Then, for ``min_size`` > 1, the size walk over `size_edges`, in which every
    region that still waits in the merge walk waits from the start. The
    interpreter lock is released meanwhile.

    Parameters
    ----------
    entities : dict
        ``keys`` (uint64, ascending: chunk << 32 | label of each region's smallest
        node), ``sums_low`` and ``sums_high`` (uint64: the 128-bit sums of levels,
        one a region for grey, or a row of one a channel, 1 to 4, for colour),
        ``sizes`` (uint64), ``deadline_kinds`` (uint8: 0 none, 1 at the edge
        ``deadline_differences`` (uint32), ``deadline_codes`` (uint64), 2 from the
        start).
    edges, size_edges : dict
        ``differences`` (uint32), ``codes`` (uint64), ``keys1``, ``keys2``
        (uint64: regions among `entities`) and ``decisions`` (uint8: 0 the test,
        1 join, 2 apart; read in `edges` only).
    Q, levels, statistical_levels, min_size, pixel_count
        As for ``_stitch_faces``.

    Returns
    -------
    dict
        Per entity: ``roots`` (uint64: the key of its region, the smallest),
        ``open`` (uint8: 1 where its region waits for the parent), and its
        region's ``sums_low`` and ``sums_high`` (a row of one a channel) and
        ``sizes``. ``deferred`` and
        ``deferred_sizes``: the edges carried up, as `edges`, their keys those of
        the regions' roots.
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
