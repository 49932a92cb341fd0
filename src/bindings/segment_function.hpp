/*
 * Parses the Python arguments of one call, picks a template by the pixel type and runs the
 * segmenter on raw pixel pointers. parseCall() builds a ParsedCall holding the converted image and
 * a SegmentRequest, and segment(), estimate_q() and check_arguments() go through it, so they
 * refuse the same arguments in the same order. The request is then changed on the way: with an
 * automatic scale, chooseScale() writes Q into its options, which has to happen before the pixels
 * are labelled. Labels and means are computed with the channels last, and the means are moved back
 * to the image's own axis order and dtype at the end. Loops over pixels written here drop the
 * interpreter lock in a block of their own, and Python objects are touched only outside those
 * blocks.
 */
#pragma once

// zub_srm.segment(): the one call that picks the segmenter for an array,
// checks its arguments, segments without the interpreter lock and returns
// the label image (and the means).

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "label_pixels.hpp"
#include "python_arguments.hpp"
#include "scale_choice.hpp"
#include "segment_arguments.hpp"
#include "srm/bit_depth.hpp"
#include "srm/float_quantisation.hpp"
#include "srm/pixel_mask.hpp"
#include "srm/region_means.hpp"
#include "srm/table_cache.hpp"

namespace zub {

namespace py = pybind11;

// The first line has to be the call's signature, because registerSegment() turns off the one
// pybind11 would write, and the function itself takes only args and kwargs. Its names, order and
// defaults are kept by hand: a change to segmentArgumentNames() needs the same change here and in
// kCheckArgumentsDoc.
inline const char* const kSegmentDoc =
    R"doc(segment(image, Q=32.0, *, levels=None, statistical_levels=None, min_size=1, return_means=False, channel_axis=None, mask=None, data_range=None, order_sigma=None, threads=1, return_q=False)

Segment an image or volume, grey or in colour, by Statistical Region Merging.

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
)doc";

// The signature holds just the names estimateScale() passes to PythonArguments; min_size,
// order_sigma, threads and the return flags are not among them.
inline const char* const kEstimateQDoc =
    R"doc(estimate_q(image, *, levels=None, statistical_levels=None, channel_axis=None, mask=None, data_range=None)

The scale Q that ``segment(image, Q="auto", ...)`` chooses for an image.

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
)doc";

inline const char* const kCheckArgumentsDoc =
    R"doc(check_arguments(shape, dtype, Q=32.0, *, levels=None, statistical_levels=None, min_size=1, return_means=False, channel_axis=None, mask=None, data_range=None, order_sigma=None, threads=1, return_q=False)

Check the arguments of `segment` for an image of a shape and dtype, without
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
)doc";

inline const char* const kLikelyBitDepthDoc = R"doc(likely_bit_depth(image)

The bit depth an integer image most likely has, if it uses too little of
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
)doc";

// The warning of warnOfNarrowRange().
inline std::string narrowRangeMessage(const std::string& dtype, std::uint64_t top, int bits) {
    // For a uint16 image with a top value of 3000, the smallest depth holding it is 12 bits, and
    // the shift gives levels=4096. The shift is done in 64 bits, so that the value does not depend
    // on the width of int.
    return "image holds " + dtype + " values of at most " + std::to_string(top) +
           ", less than 1/16 of the dtype's range: likely " + std::to_string(bits) +
           "-bit data, which merges into too few regions; pass levels=" + std::to_string(std::uint64_t{1} << bits) +
           " (or levels=None to keep the dtype's range without this warning)";
}

// The warning of warnOfNarrowRange() for a signed image.
inline std::string narrowSignedRangeMessage(const std::string& dtype, std::uint64_t magnitude, int bits) {
    // The depth counts the sign: a magnitude of 2000 needs 12 bits, as 12-bit signed values reach
    // 2048, so the message names levels=4096 although the magnitude alone would fit in 11.
    return "image holds " + dtype + " values of magnitude at most " + std::to_string(magnitude) +
           ", less than 1/32 of the dtype's range: likely " + std::to_string(bits) +
           "-bit signed data, which merges into too few regions; pass levels=" +
           std::to_string(std::uint64_t{1} << bits) +
           " (or levels=None to keep the dtype's range without this warning)";
}

// Why a float image was refused.
inline std::string quantisationProblem(const srm::QuantisationReport& report, const srm::DataRange& range,
                                       bool masked) {
    // Makes Python calls for the repr texts, so the interpreter lock must be held. The caller has
    // to have found the report not clean, since the last message is given whenever neither flag is
    // set.
    const std::string where = masked ? " inside the mask" : "";
    // The hint to pass a mask is left out when there is one already; the message then says that
    // the value lies inside it.
    const std::string leaveOut = masked ? "" : " (pass mask= to leave pixels out)";
    // NaN and infinities are reported before the range, so the smallest and largest values are
    // printed only when neither flag is set. An image with both NaN and values out of range is
    // told of the NaN first.
    if (report.notANumber) return "image holds NaN" + where + "; segment() takes finite values" + leaveOut;
    if (report.infinite) return "image holds infinite values" + where + "; segment() takes finite values" + leaveOut;
    return "image holds values" + where + " from " + reprText(py::float_(report.smallest)) + " to " +
           reprText(py::float_(report.largest)) + ", outside data_range (" + reprText(py::float_(range.low)) + ", " +
           reprText(py::float_(range.high)) + "): pass data_range=(low, high) that spans them";
}

// numpy.ascontiguousarray(numpy.moveaxis(array, source, destination)).
inline py::array movedAxis(const py::array& array, int source, int destination) {
    // Moving the channel axis changes only the strides; ascontiguousarray then copies if the
    // result is not in C order. Moving from the channel axis to -1 puts the channels last, and
    // from -1 to that axis undoes it. Both calls need the interpreter lock, and an exception in
    // NumPy passes on to the caller.
    const py::module_ numpy = py::module_::import("numpy");
    return numpy.attr("ascontiguousarray")(numpy.attr("moveaxis")(array, source, destination));
}

// Each pixel's region means, from values of the pixels' layout (channels
// last), given back in the image's layout.
template <typename V>
py::array regionMeans(const py::array& values, const py::array_t<std::int32_t>& labels, std::int32_t regionCount,
                      const ChannelLayout& layout) {
    const auto source = ImageArray<V>::ensure(values);
    if (!source) throw py::error_already_set();
    // Made with the channels last, like the source, whatever the image's layout:
    // writeRegionMeans() walks both arrays with the same index.
    py::array_t<V> means(shapeOf(source));
    {
        // The three pointers are taken while the lock is held, and the arrays they point into are
        // held by this function or its caller until after the block. The block's end takes the
        // lock back, which movedAxis() needs.
        const V* sourceData = source.data();
        const std::int32_t* labelData = labels.data();
        V* meanData = means.mutable_data();
        // Counted from the labels, which have one entry a pixel, while the values have one for
        // each channel. A 4 by 5 image with 3 channels has 20 labels and 60 values.
        const auto pixelCount = static_cast<std::size_t>(labels.size());
        py::gil_scoped_release unlocked;
        srm::writeRegionMeans(sourceData, labelData, pixelCount, layout.channels, regionCount, meanData);
    }
    // A negative axis means that nothing was moved on the way in, so nothing has to be moved back.
    if (layout.axis < 0) return std::move(means);
    return movedAxis(means, -1, layout.axis);
}

// The narrow-range warning a call gives, if levels was left out: of the top
// value of an unsigned image, or of the magnitude of a signed image's
// values, which their shift (PixelConversion::signedShift) puts around the
// middle of the unsigned range.
struct RangeCheck {
    // The kind stays none for 8-bit and float images and whenever levels was given, and
    // warnOfNarrowRange() then returns without reading a pixel.
    enum class Kind { none, top, magnitude };
    Kind kind = Kind::none;
    std::string dtype;  // the image's, as given
};

// The largest distance from 0 of a shifted signed image's values.
template <typename T, class Inside>
std::uint64_t largestMagnitude(const T* pixels, std::size_t pixelCount, std::size_t channels, const Inside& inside) {
    // For 16-bit pixels this is 32768: the shift stores -32768 as 0, 0 as 32768 and 32767 as
    // 65535.
    constexpr std::uint64_t kZero = std::uint64_t{1} << (8 * sizeof(T) - 1);  // where the shift puts 0
    std::uint64_t largest = 0;
    for (std::size_t i = 0; i < pixelCount; ++i) {
        // The test takes the index of the pixel, not of the sample, so a pixel outside the mask is
        // skipped with all its channels. If none is inside, the result stays 0.
        if (!inside(static_cast<std::int64_t>(i))) continue;
        for (std::size_t c = 0; c < channels; ++c) {
            const std::uint64_t value = pixels[i * channels + c];
            // Subtracts the smaller from the larger, because the type is unsigned and a negative
            // difference would wrap to a huge one. In 16 bits, -5 is stored as 32763 and gives 5,
            // and the most negative value, stored as 0, gives 32768, which int16 itself could not
            // hold.
            const std::uint64_t distance = value >= kZero ? value - kZero : kZero - value;
            largest = distance > largest ? distance : largest;
        }
    }
    return largest;
}

// Warns of an integer image whose values use less than 1/16 of their
// dtype's range: from 0 for unsigned images, around 0 for signed ones
// (values of magnitude below 1/32 of the range).
template <typename T>
void warnOfNarrowRange(const ImageArray<T>& pixels, const SegmentRequest& request, const RangeCheck& check) {
    // Leaves before the pass over the pixels, which would cost time for an image that cannot be
    // warned of.
    if (check.kind == RangeCheck::Kind::none) return;
    const bool magnitude = check.kind == RangeCheck::Kind::magnitude;
    // Holds the largest level of an unsigned image or the largest magnitude of a signed one. The
    // magnitude is doubled for likelyBitDepth(), so that both are judged on the scale of the full
    // range: 2000 becomes 4000, which is below 65536 / 16 = 4096 and needs 12 bits, while 2048
    // becomes 4096 and is not warned of.
    std::uint64_t top = 0;
    {
        // The lock is released for this block alone: the warning below calls into Python and needs
        // it back.
        const T* data = pixels.data();
        const std::size_t channels = request.layout.channels;
        // The array's size counts samples, so it is divided by the channels to give the pixels the
        // loops run over.
        const auto pixelCount = static_cast<std::size_t>(pixels.size()) / channels;
        py::gil_scoped_release unlocked;
        // MaskedPixels and EveryPixel are different types, so each call gets its own loop, and an
        // image without a mask pays for no test in it. Values outside the mask do not count: a
        // bright pixel there does not silence the warning.
        if (request.mask) {
            const srm::MaskedPixels inside{request.mask->data()};
            top = magnitude ? largestMagnitude(data, pixelCount, channels, inside)
                            : srm::largestValue(data, pixelCount, channels, inside);
        } else {
            top = magnitude ? largestMagnitude(data, pixelCount, channels, srm::EveryPixel{})
                            : srm::largestValue(data, pixelCount, channels, srm::EveryPixel{});
        }
    }
    // Signed values of b bits have magnitudes up to 2^(b - 1).
    const int bits = srm::likelyBitDepth(magnitude ? 2 * top : top, sizeof(T));
    // Zero stands for no likely depth: the values reach 1/16 of the range, or they are all 0 and
    // say nothing about it.
    if (bits == 0) return;
    const std::string message =
        magnitude ? narrowSignedRangeMessage(check.dtype, top, bits) : narrowRangeMessage(check.dtype, top, bits);
    // A nonzero return means that Python's warning filters turned the warning into an exception.
    // It is already set and has to be thrown on, which ends the call before any segmentation.
    // Stack level 1 places the warning at the Python line that made the call, as this function has
    // no Python frame of its own.
    if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) != 0) throw py::error_already_set();
}

// Gives the pixels as T in C order with the channels last, the layout the raw loops index as pixel
// * channels + channel. The array may be a fresh copy that nothing else refers to, so the caller
// must keep the returned object for as long as it uses its data pointer.
template <typename T>
ImageArray<T> channelsLastPixels(const py::array& image, const SegmentRequest& request) {
    // The axis in the request is that of the image as passed in, not of the result. From here on,
    // code uses only the channel count, and regionMeans() needs the axis once more to undo the
    // move.
    const py::array channelsLast = request.layout.axis < 0 ? image : movedAxis(image, request.layout.axis, -1);
    const ImageArray<T> pixels = ImageArray<T>::ensure(channelsLast);  // a copy only for another layout
    if (!pixels) throw py::error_already_set();
    return pixels;
}

// The label image of a call and, if asked, the means.
struct Segmented {
    py::array labels;
    py::object means = py::none();
};

// Warns, chooses the scale, labels and averages, in that order. The warning comes first so that,
// when filters make it an error, no time has gone into the segmentation. All the steps share one
// pixel array, so a copy for the layout is made at most once.
template <typename T>
Segmented segmentIntegers(const py::array& image, SegmentRequest& request, const RangeCheck& rangeCheck,
                          bool returnMeans) {
    const ImageArray<T> pixels = channelsLastPixels<T>(image, request);
    warnOfNarrowRange(pixels, request, rangeCheck);
    // Changes request.options in place. It must come before the labelling, which takes its options
    // from the same request; later, the image would be segmented with a Q that was never measured.
    if (request.scale.fromImage)
        chooseScale(pixels.data(), request.layout, request.mask, request.scale, request.options);
    Labelled labelled = labelPixelsOfAnyDimension<T>(pixels, request);
    // The means keep their default, None, which segment() does not look at unless they were asked
    // for.
    if (!returnMeans) return {std::move(labelled.labels)};
    py::array means = regionMeans<T>(pixels, labelled.labels, labelled.regionCount, request.layout);
    // The labels are given away only here, because regionMeans() on the line before still reads
    // them.
    return {std::move(labelled.labels), std::move(means)};
}

// A float image's values (channels last, C-contiguous) and their 16-bit
// quantisation; with Q="auto", the scale chosen from the quantisation.
template <typename F>
std::pair<ImageArray<F>, ImageArray<std::uint16_t>> quantisedValues(const py::array& image, SegmentRequest& request,
                                                                    const srm::DataRange& range) {
    // The float values are kept beside their levels instead of being replaced by them: the merge
    // test works on the levels, and the means are taken from the values.
    const py::array channelsLast = request.layout.axis < 0 ? image : movedAxis(image, request.layout.axis, -1);
    const auto values = ImageArray<F>::ensure(channelsLast);
    if (!values) throw py::error_already_set();
    // Has the shape of the values with the channels last, so a pixel has the same index in both
    // arrays and labels made from the levels fit the values.
    ImageArray<std::uint16_t> levels(shapeOf(values));
    srm::QuantisationReport report;
    {
        const F* valueData = values.data();
        std::uint16_t* levelData = levels.mutable_data();
        const std::size_t channels = request.layout.channels;
        const auto pixelCount = static_cast<std::size_t>(values.size()) / channels;
        py::gil_scoped_release unlocked;
        // The quantisation and the check of the values are one pass: the report gathers what was
        // wrong while the levels are written. With a mask, only the pixels inside are judged.
        report = request.mask ? srm::quantise(valueData, pixelCount, channels, srm::MaskedPixels{request.mask->data()},
                                              range, levelData)
                              : srm::quantise(valueData, pixelCount, channels, srm::EveryPixel{}, range, levelData);
    }
    // Thrown after the block, since building the message calls Python and needs the lock. The
    // levels written so far are dropped with the exception, so neither the choice of a scale nor
    // the labelling sees levels from a refused image.
    if (!report.clean()) throw py::value_error(quantisationProblem(report, range, request.mask.has_value()));
    // Measured on the 16-bit levels and not on the float values, so that Q is in the units of the
    // pixels that are labelled. estimate_q() calls this function for this step alone.
    if (request.scale.fromImage)
        chooseScale(levels.data(), request.layout, request.mask, request.scale, request.options);
    // Both are handles to arrays, so returning them copies no pixels.
    return {values, levels};
}

// A float image: quantised to 16 bits (see srm/float_quantisation.hpp), its
// means those of its own values.
template <typename F>
Segmented segmentFloats(const py::array& image, SegmentRequest& request, const srm::DataRange& range,
                        bool returnMeans) {
    // This call may also set the Q in the request, so it has to come before the labelling below.
    // The pair keeps both arrays alive until the means are written.
    const auto values = quantisedValues<F>(image, request, range);
    // From here the image is treated as a uint16 one. No range check is passed along, because
    // levels cannot be given for a float image.
    Labelled labelled = labelPixelsOfAnyDimension<std::uint16_t>(values.second, request);
    if (!returnMeans) return {std::move(labelled.labels)};
    // Takes the first of the pair, the float values, so the means carry no rounding from the
    // quantisation.
    py::array means = regionMeans<F>(values.first, labelled.labels, labelled.regionCount, request.layout);
    return {std::move(labelled.labels), std::move(means)};
}

// The image as segmented (converted, see PixelConversion), its request and
// data range of a call of segment(), estimate_q() or check_arguments().
struct ParsedCall {
    // For check_arguments() this can be a single zero spread over the shape, so code shared with
    // that call may use its shape and dtype but not its values.
    py::array image;
    // Kept apart because a conversion changes the dtype of the image: an int16 image is segmented
    // as uint16, but the means and the warning have to be in terms of int16.
    py::dtype imageDtype;  // as given
    PixelConversion conversion = PixelConversion::none;
    // Belongs to this one call and is changed during it: once chooseScale() has run, options.Q is
    // the scale chosen and no longer what the arguments gave.
    SegmentRequest request;
    // Used on the path of float images only; segmentParsed() does not hand it to the integer one.
    srm::DataRange range;
};

// The arguments checked. Without `convertPixels` (check_arguments()), the
// image stands for its dtype and shape only and is not converted.
inline ParsedCall parseCall(const py::object& imageLike, const PythonArguments& arguments, bool convertPixels = true) {
    // Without this test NumPy would wrap None in an array of dtype object, and the message would
    // speak of a dtype the caller never chose.
    if (imageLike.is_none()) throw py::type_error("image must be an array of grey levels, not None");
    // Comes before the conversion to an array, which could otherwise run the collection's whole
    // computation just to have it refused.
    refuseDaskCollection(imageLike);
    // As numpy.asarray() would, keeping the dtype; nested lists become int64
    // and are refused below with the others.
    const py::array given = py::array::ensure(imageLike);
    // A failed conversion gives a null array instead of an exception. Python's error indicator is
    // cleared so that the caller sees this TypeError, which names the type passed, and not NumPy's
    // own error.
    if (!given) {
        PyErr_Clear();
        throw py::type_error("image must be a NumPy array of grey levels, not " +
                             reprText(py::type::handle_of(imageLike)));
    }
    // The image starts as the array given and stays that array, uncopied, when no conversion is
    // needed. The dtype is taken now, before the image may be replaced.
    ParsedCall call{given, given.dtype(), conversionOf(given), {}, {}};
    if (call.conversion != PixelConversion::none && convertPixels) {
        call.image = segmentedPixels(given, call.conversion);
    } else if (call.conversion != PixelConversion::none) {
        // One zero of the converted dtype, repeated over the shape with strides of 0, takes the
        // place of the converted image. A bool shape of 100000 by 100000 costs one uint8 element
        // instead of 10 GB, and the checks below see the same dtype and shape as in a real call.
        const py::module_ numpy = py::module_::import("numpy");
        const py::object zero = numpy.attr("zeros")(py::tuple(), segmentedDtype(given, call.conversion));
        call.image = numpy.attr("broadcast_to")(zero, given.attr("shape"));
    }
    const py::array& image = call.image;
    SegmentRequest& request = call.request;
    // The layout comes first because the next two checks need its spatial shape, the image's shape
    // without the channel axis. All of these look at the converted image, so the conversion has to
    // be finished by now.
    request.layout = channelLayoutOf(image, arguments);
    // Done before the mask is looked at, so an image that is too large is refused without any work
    // on its mask. When several arguments are wrong, the order of these lines decides which error
    // the caller gets.
    checkPixelCount(request.layout.spatialShape);
    request.mask = maskArgument(arguments, request.layout.spatialShape);
    call.range = dataRangeArgument(image, arguments);
    const auto statistical = arguments.given("statistical_levels");
    // Three flags: whether the scale is to be measured, and whether the caller set
    // statistical_levels and min_size, so that an automatic scale can leave those as given. A
    // statistical_levels of None counts as left out.
    request.scale = {automaticScaleAsked(arguments), statistical && !statistical->is_none(),
                     arguments.given("min_size").has_value()};
    // Takes the converted image but the name of the dtype as given, so a caller who passed int16
    // is not told about uint16. It assigns the options as a whole, so the two fields below must be
    // set after it or they would be overwritten.
    request.options = optionsFor(image, dtypeName(given), arguments, request.scale.fromImage);
    request.options.orderSigma = orderSigmaArgument(arguments);
    request.options.threads = threadsArgument(arguments);
    return call;
}

// The arguments of segment() after the image and Q, in order.
inline std::vector<std::string> segmentArgumentNames(std::vector<std::string> first) {
    // Appends to the leading names, which differ between segment() and check_arguments(); the
    // shared list keeps the two from drifting apart. A name left out here would be unknown to both
    // calls.
    for (const char* name : {"levels", "statistical_levels", "min_size", "return_means", "channel_axis", "mask",
                             "data_range", "order_sigma", "threads", "return_q"}) {
        first.emplace_back(name);
    }
    return first;
}

// True when the flag `name` was given as True; TypeError unless a bool.
inline bool flagGiven(const PythonArguments& arguments, const char* name) {
    const auto given = arguments.given(name);
    // An argument left out counts as False and is not looked at further. One that was given goes
    // to flagArgument() whatever its type, which is where the TypeError comes from.
    return given && flagArgument(*given, name);
}

// Turns the dtype, known only at run time, into a template argument. The item size is enough to
// tell the types apart, because parseCall() has by now turned bool and signed pixels into unsigned
// ones and float16 into float64.
inline Segmented segmentParsed(ParsedCall& call, const RangeCheck& rangeCheck, bool returnMeans) {
    const py::array& image = call.image;
    SegmentRequest& request = call.request;
    if (isFloatImage(image)) {
        // Floats are 4 or 8 bytes wide here, so whatever is not float32 is handled as double.
        if (image.dtype().itemsize() == 4) return segmentFloats<float>(image, request, call.range, returnMeans);
        return segmentFloats<double>(image, request, call.range, returnMeans);
    }
    switch (image.dtype().itemsize()) {
        case 1:
            return segmentIntegers<std::uint8_t>(image, request, rangeCheck, returnMeans);
        case 2:
            return segmentIntegers<std::uint16_t>(image, request, rangeCheck, returnMeans);
        default:
            return segmentIntegers<std::uint32_t>(image, request, rangeCheck, returnMeans);
    }
}

// Runs the stages in turn: check the arguments, decide on the warning, segment, and pack what was
// asked for.
inline py::object segment(const py::args& args, const py::kwargs& kwargs) {
    // The numbers agree with the documented signature: two arguments may be given by position,
    // image and Q, and one is required. The others are given by keyword.
    const PythonArguments arguments("segment", segmentArgumentNames({"image", "Q"}), 2, 1, args, kwargs);
    ParsedCall call = parseCall(arguments("image", py::none()), arguments);
    // Both flags are read before the segmentation, so that a value of the wrong type fails at once
    // and not after the long part of the call.
    const bool returnMeans = flagGiven(arguments, "return_means");
    const bool returnQ = flagGiven(arguments, "return_q");
    RangeCheck rangeCheck;
    // 8-bit images are never warned of (srm::likelyBitDepth) and float ones have no levels: neither needs
    // the pass over the pixels nor the dtype's name.
    const bool wideIntegers = !isFloatImage(call.image) && call.image.dtype().itemsize() >= 2;
    // An explicit levels=None counts as given and so turns the warning off, although it gives the
    // same number of levels as leaving the argument out.
    if (wideIntegers && !arguments.given("levels")) {
        rangeCheck.kind =
            call.conversion == PixelConversion::signedShift ? RangeCheck::Kind::magnitude : RangeCheck::Kind::top;
        // A dtype of foreign byte order prints as a code such as >u2; brought to native order
        // first, it reads uint16 in the message.
        rangeCheck.dtype = py::str(call.imageDtype.attr("newbyteorder")("=")).cast<std::string>();
    }
    // Declared outside the block so that the results outlive the cache's use, which ends at the
    // closing brace, before the means are converted and the tuple is built.
    Segmented segmented;
    {
        // The tables of this call come from, and go back to, the thread's cache.
        const srm::TableCache::Use cachedTables;
        segmented = segmentParsed(call, rangeCheck, returnMeans);
    }
    // Without extras the caller gets the bare label array, not a tuple of one.
    if (!returnMeans && !returnQ) return std::move(segmented.labels);
    py::list results;
    results.append(std::move(segmented.labels));
    // Undoes the conversion for the means: an int8 pixel of -100 was segmented as 28, and a region
    // mean of 28 goes back to -100. The order of the results is always labels, means, Q, whichever
    // of the last two are present.
    if (returnMeans) results.append(meansInImageDtype(segmented.means, call.imageDtype, call.conversion));
    // Read after the segmentation, when the options hold the Q that was used: the one given, or
    // the one chooseScale() put there.
    if (returnQ) results.append(py::float_(call.request.options.Q));
    return py::tuple(std::move(results));
}

// zub_srm.check_arguments(shape, dtype, ...): the refusals segment() would
// give before reading a pixel, without segmenting.
inline py::object checkArguments(const py::args& args, const py::kwargs& kwargs) {
    // One more positional argument than segment() has, since shape and dtype together take the
    // place of the image, and both are required.
    const PythonArguments arguments("check_arguments", segmentArgumentNames({"shape", "dtype", "Q"}), 3, 2, args,
                                    kwargs);
    const py::module_ numpy = py::module_::import("numpy");
    // Lets NumPy read the dtype, so a string, a type or a dtype object will do; what NumPy cannot
    // read raises NumPy's own TypeError.
    const py::object dtype = numpy.attr("dtype")(arguments("dtype", py::none()));
    const py::object shape = arguments("shape", py::none());
    // A string passes Python's sequence test and so needs a test of its own. A plain integer is
    // refused as well, although broadcast_to() would take 512 as a shape of one axis.
    if (!PySequence_Check(shape.ptr()) || PyUnicode_Check(shape.ptr())) {
        throw py::type_error("shape must be a sequence of integers, not " + typeName(shape));
    }
    // Gives an array of any shape that holds a single element in memory, so a shape far larger
    // than the memory can be checked. A negative length is refused by NumPy here.
    const py::object image = numpy.attr("broadcast_to")(numpy.attr("zeros")(py::tuple(), dtype), shape);
    // The result is dropped, as only the exceptions matter. Passing false keeps parseCall() from
    // converting the image, which would allocate the full shape.
    parseCall(image, arguments, false);
    // Called for the TypeError alone; the values of the flags make no difference to a check.
    flagGiven(arguments, "return_means");
    flagGiven(arguments, "return_q");
    return py::none();
}

// zub_srm.estimate_q(image, ...): the Q that segment(image, "auto", ...)
// segments with.
inline py::object estimateScale(const py::args& args, const py::kwargs& kwargs) {
    const PythonArguments arguments("estimate_q",
                                    {"image", "levels", "statistical_levels", "channel_axis", "mask", "data_range"}, 1,
                                    1, args, kwargs);
    ParsedCall call = parseCall(arguments("image", py::none()), arguments);
    SegmentRequest& request = call.request;
    // Set by hand, as this call has no Q argument that could ask for it. Without it
    // quantisedValues() would skip the choice and the default Q would come back.
    request.scale.fromImage = true;
    if (isFloatImage(call.image)) {
        if (call.image.dtype().itemsize() == 4) {
            // The returned arrays are not needed. The call is made for what it does on the way: it
            // refuses values that cannot be quantised and writes the chosen Q into the request,
            // which is read below.
            quantisedValues<float>(call.image, request, call.range);
        } else {
            quantisedValues<double>(call.image, request, call.range);
        }
        return py::float_(request.options.Q);
    }
    // Takes the array by value, so a copy made to bring the channels last lives until
    // chooseScale() has finished with the pointer. The parameter is auto because the three cases
    // below pass arrays of different types.
    auto choose = [&](auto pixels) {
        chooseScale(pixels.data(), request.layout, request.mask, request.scale, request.options);
    };
    // The same choice by item size as in segmentParsed(); the two have to stay in step for both
    // calls to measure the same pixels. The narrow-range warning is not given here.
    switch (call.image.dtype().itemsize()) {
        case 1:
            choose(channelsLastPixels<std::uint8_t>(call.image, request));
            break;
        case 2:
            choose(channelsLastPixels<std::uint16_t>(call.image, request));
            break;
        default:
            choose(channelsLastPixels<std::uint32_t>(call.image, request));
    }
    return py::float_(request.options.Q);
}

// zub_srm.likely_bit_depth(image): the bit depth the check of segment()
// names, or None.
inline py::object likelyBitDepth(const py::object& imageLike) {
    const py::array image = py::array::ensure(imageLike);
    if (!image) {
        PyErr_Clear();
        throw py::type_error("image must be a NumPy array of grey levels, not " + typeName(imageLike));
    }
    // Looks at the dtype as given, without the conversions of parseCall(), so bool, signed and
    // float arrays are refused. uint8 is accepted although its answer is always None.
    const char kind = image.dtype().kind();
    const py::ssize_t itemSize = image.dtype().itemsize();
    if (!(kind == 'u' && (itemSize == 1 || itemSize == 2 || itemSize == 4))) {
        throw py::type_error("image has dtype " + dtypeName(image) +
                             "; likely_bit_depth() takes uint8, uint16 or "
                             "uint32 grey levels");
    }
    // NumPy's max() raises an error for an empty array, so that case is answered first.
    if (image.size() == 0) return py::none();
    const py::object top = image.attr("max")();
    // NumPy finds the maximum, so any shape and memory layout will do without a copy. The item
    // size selects the depths to try: a top value of 3000 gives 12 in a uint16 image, and in a
    // uint32 one it gives 16, the smallest depth tried there.
    const int bits = srm::likelyBitDepth(top.cast<std::uint64_t>(), static_cast<std::size_t>(itemSize));
    if (bits == 0) return py::none();
    return py::int_(bits);
}

// Adds the functions and the constants to the module. The first three functions read their own
// arguments from args and kwargs; likely_bit_depth has a single one, so pybind11 handles its name.
inline void registerSegment(py::module_& module) {
    // The setting lasts as long as this object, so it has to exist until the last function below
    // is defined.
    py::options options;
    options.disable_function_signatures();  // the docstrings start with their own
    module.def("segment", &segment, kSegmentDoc);
    module.def("estimate_q", &estimateScale, kEstimateQDoc);
    module.def("check_arguments", &checkArguments, kCheckArgumentsDoc);
    module.def("likely_bit_depth", &likelyBitDepth, kLikelyBitDepthDoc, py::arg("image"));
    // The limits are taken from the constants the C++ code uses, so Python callers see the values
    // that are enforced. The numbers written out in the docstrings do not follow by themselves and
    // need changing along with them.
    module.attr("MAX_PIXELS") = srm::kMaxPixels;
    // Read from default-made options, so the default scale is defined in one place; the 32.0 in
    // the docstring signatures is a copy of it.
    module.attr("DEFAULT_Q") = srm::SegmentOptions{}.Q;
    module.attr("MAX_Q") = kLargestScale;
    module.attr("MAX_CHANNELS") = kMaxChannels;
    module.attr("AUTO_Q") = kAutomaticScale;
    module.attr("MAX_ORDER_SIGMA") = srm::kLargestOrderSigma;
}

}  // namespace zub
