/*
 * Turns a Python call into a run of one C++ segmenter template. segment() settles the image first
 * (Dask refusal, conversion to a NumPy array, header check), then the options, then picks a
 * template instance by item size and number of dimensions, so a bad argument is refused before
 * segmentAs() builds a segmenter. The order matters: optionsFor() and the final switch rely on
 * checkImage() having left an item size of 1, 2 or 4 bytes. The argument helpers share no state:
 * each takes a Python object and returns a C++ value or throws the exception the caller sees.
 * segmentAs() alone gives up the interpreter lock, in two stretches with the allocation of the
 * results between them.
 */
#pragma once

// zub_srm.segment(): the one call that picks the segmenter for an array,
// checks its arguments, segments without the interpreter lock and returns
// the label image (and the means).

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <pythread.h>

#include "python_arguments.hpp"
#include "srm/region_means.hpp"
#include "srm/srm2d.hpp"
#include "srm/srm3d.hpp"

namespace zub {

namespace py = pybind11;

// The first line spells out the signature by hand, because segment() is bound with *args and
// **kwargs and a generated one would show just those. The limits quoted here are enforced by the
// functions below (Q in scaleArgument(), the level counts and min_size in optionsFor()), so a
// change to one needs the same change in the other.
inline const char* const kSegmentDoc = R"doc(segment(image, Q=32.0, *, levels=None, statistical_levels=None, min_size=1, return_means=False, channel_axis=None)

Segment a grey-level image or volume by Statistical Region Merging.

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
)doc";

// The dtype's name, as NumPy prints it.
inline std::string dtypeName(const py::array& image) { return py::str(image.dtype()).cast<std::string>(); }

// Written as Python prints a tuple: "(480, 640)" for two axes, "(5,)" with its trailing comma for
// one, "()" for none.
inline std::string shapeText(const py::array& image) {
    std::string text = "(";
    for (py::ssize_t axis = 0; axis < image.ndim(); ++axis) {
        if (axis > 0) text += ", ";
        text += std::to_string(image.shape(axis));
    }
    return text + (image.ndim() == 1 ? ",)" : ")");
}

inline std::string reprText(const py::handle& value) { return py::repr(value).cast<std::string>(); }

// The bare class name without its module, as in "ndarray".
inline std::string typeName(const py::handle& value) { return py::type::handle_of(value).attr("__name__").cast<std::string>(); }

// Refuses what no segmenter takes, saying what to do instead. Only the
// array's header is read: an image too large is refused before any copy
// (unless `checkSize` is false, for an array segmented chunk by chunk).
inline void checkImage(const py::array& image, bool noChannelAxis, bool checkSize = true) {
    // Kind and item size are compared instead of whole dtypes, so the byte order plays no part in
    // this check.
    const char kind = image.dtype().kind();
    const py::ssize_t itemSize = image.dtype().itemsize();
    if (!(kind == 'u' && (itemSize == 1 || itemSize == 2 || itemSize == 4))) {
        std::string advice;
        if (kind == 'b' || kind == 'f') {
            advice = "convert it first, e.g. with skimage.util.img_as_ubyte (values in [0, 1]) or "
                     "skimage.util.img_as_uint";
        } else if (kind == 'i') {
            // The shift comes before the cast because a negative value wraps around in an unsigned
            // type: -1 would become 65535 in uint16.
            advice = "convert it first, e.g. with skimage.util.img_as_uint, or shift its values to start at 0 "
                     "and cast";
        } else if (kind == 'u') {
            // Of the unsigned types, those of 1, 2 and 4 bytes passed the test above, so this is
            // for wider ones such as uint64.
            advice = "cast it to uint32 first if its values fit";
        } else if (kind == 'O') {
            throw py::type_error("image must be an array of grey levels, not an array of Python objects");
        } else {
            advice = "convert it to unsigned integer grey levels first";
        }
        throw py::type_error("image has dtype " + dtypeName(image) +
                             "; segment() takes uint8, uint16 or uint32 grey levels: " + advice);
    }
    const py::ssize_t ndim = image.ndim();
    if (ndim != 2 && ndim != 3) {
        throw py::value_error("image has shape " + shapeText(image) +
                              "; segment() takes 2-D images and 3-D volumes" +
                              (ndim > 3 ? " (segment each image or volume of a series on its own)" : ""));
    }
    // Looks at the last axis alone: (512, 512, 3) is refused unless channel_axis=None was given,
    // while (3, 512, 512) passes as a volume of three slices.
    if (ndim == 3 && !noChannelAxis && (image.shape(2) == 3 || image.shape(2) == 4)) {
        throw py::value_error("image has shape " + shapeText(image) +
                              ", a colour image with its channels last; segment() takes grey levels: convert "
                              "it first, e.g. with skimage.color.rgb2gray, or, for a volume 3 or 4 pixels "
                              "wide, pass channel_axis=None");
    }
    if (!checkSize) return;
    if (ndim == 2) {
        // Called for its refusal alone; the count is dropped. The extents go in x first, the
        // reverse of NumPy's order: an array of shape (480, 640) is passed as {640, 480}.
        srm::checkedPixelCount<2>({image.shape(1), image.shape(0)});
    } else {
        srm::checkedPixelCount<3>({image.shape(2), image.shape(1), image.shape(0)});
    }
}

// A Dask collection converted to an array would be computed whole, in this
// process: refused, pointing to the chunked path. Only the type is asked,
// so Dask is never imported here.
inline void refuseDaskCollection(const py::handle& imageLike) {
    // The type is asked and not the object, so an object that answers to whatever attribute name
    // it is asked for is not mistaken for a Dask collection.
    const py::handle type = py::type::handle_of(imageLike);
    if (!py::hasattr(type, "__dask_graph__")) return;
    if (imageLike.attr("__dask_graph__")().is_none()) return;  // e.g. an xarray object holding NumPy data
    throw py::type_error("image is a Dask " + typeName(imageLike) +
                         ", which segment() would compute whole in this process: use zub_srm_dask.segment(image, "
                         "...) to segment it chunk by chunk, or compute it first if it fits in memory");
}

// Q as a double: a real number, not a bool, whose double Q + Q is finite.
inline double scaleArgument(const py::handle& value) {
    const std::string problem = "Q must be a finite positive number";
    // A bool is an int to Python and would pass as 1.0, and a complex number passes
    // PyNumber_Check(), so both are excluded by name. A string such as "32" fails the number check
    // and is refused too.
    if (PyBool_Check(value.ptr()) || !(PyFloat_Check(value.ptr()) || PyNumber_Check(value.ptr())) ||
        PyComplex_Check(value.ptr())) {
        throw py::type_error(problem + ", not " + (PyBool_Check(value.ptr()) ? reprText(value) : typeName(value)));
    }
    const double Q = PyFloat_AsDouble(value.ptr());
    // -1.0 is both a possible value and the sign of a failed conversion; the pending Python error
    // tells them apart. A real -1.0 goes on to the range check and gets its ValueError there.
    if (Q == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        throw py::type_error(problem + ", not " + typeName(value));
    }
    // NaN and the infinities fail isfinite(), zero and negative numbers the second test. The
    // message shows the converted double, which is the value that was judged.
    if (!(std::isfinite(Q) && Q > 0)) throw py::value_error(problem + ", not " + reprText(py::float_(Q)));
    constexpr double kLargest = std::numeric_limits<double>::max() / 2;  // Q + Q stays finite
    // The limit itself is accepted: twice kLargest is exactly the largest finite double.
    if (Q > kLargest) {
        throw py::value_error(problem + " of at most " + reprText(py::float_(kLargest)) + ", not " +
                              reprText(py::float_(Q)));
    }
    return Q;
}

// An integer argument, or ValueError with `problem`. Bools are refused:
// True is no level count.
inline py::int_ integerArgument(const py::handle& value, const std::string& problem) {
    // PyIndex_Check() admits Python and NumPy integers but not floats, so 256.0 is refused even
    // though its value is whole.
    if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr())) throw py::value_error(problem);
    // PyNumber_Index() returns a new reference, which is taken over here without another
    // increment. Null means that the object's own __index__ raised, and that error is passed on as
    // it is. The result stays a Python int of unbounded size so that callers can check the range
    // before narrowing it.
    auto number = py::reinterpret_steal<py::int_>(PyNumber_Index(value.ptr()));
    if (!number) throw py::error_already_set();
    return number;
}

// An integer argument in [low, high], or ValueError naming it and its range.
inline std::uint64_t integerIn(const py::handle& value, const char* name, std::uint64_t low, std::uint64_t high,
                               const std::string& range) {
    // Built before anything is checked, so repr() runs on good values as well.
    const std::string problem = std::string(name) + " must be an integer " + range + ", not " + reprText(value);
    const py::int_ number = integerArgument(value, problem);
    // Compared as Python ints, before the cast: -1 or 2**70 then gets the message with the range,
    // where a cast to 64 bits would fail first.
    if (number < py::int_(low) || number > py::int_(high)) throw py::value_error(problem);
    return number.cast<std::uint64_t>();
}

// True or False (a Python or NumPy bool), or TypeError naming the argument.
inline bool flagArgument(const py::handle& value, const char* name) {
    // NumPy's bool is no subclass of Python's, hence the second test; numpy is looked up just when
    // the first one fails. The integers 0 and 1 are refused.
    if (!PyBool_Check(value.ptr()) && !py::isinstance(value, py::module_::import("numpy").attr("bool_"))) {
        throw py::type_error(std::string(name) + " must be True or False, not " + reprText(value));
    }
    return PyObject_IsTrue(value.ptr()) == 1;
}

// The options of one call, from its Python arguments.
inline srm::SegmentOptions optionsFor(const py::array& image, const PythonArguments& arguments) {
    srm::SegmentOptions options;
    // What the caller leaves out keeps the default of SegmentOptions. Q=None is not such a case:
    // it reaches scaleArgument() and raises TypeError, whereas None for either level count means
    // the default.
    if (const auto Q = arguments.given("Q")) options.Q = scaleArgument(*Q);
    const auto pixelBytes = static_cast<std::size_t>(image.dtype().itemsize());
    const std::uint64_t pixelLevels = srm::pixelLevels(pixelBytes);
    if (const auto levels = arguments.given("levels"); levels && !levels->is_none()) {
        options.levels = integerIn(*levels, "levels", 2, pixelLevels,
                                   "from 2 to " + std::to_string(pixelLevels) + " for " + dtypeName(image) + " images");
    }
    // Taken after `levels` is stored, because the resolved count is the upper limit of
    // statistical_levels: with levels=4096 on a uint16 image, statistical_levels=5000 is refused
    // although the dtype has 65536 levels.
    const std::uint64_t levels = options.resolvedFor(pixelBytes).levels;
    if (const auto statistical = arguments.given("statistical_levels"); statistical && !statistical->is_none()) {
        options.statisticalLevels = integerIn(*statistical, "statistical_levels", 2, levels,
                                              "from 2 to levels (" + std::to_string(levels) + ")");
    }
    // None is no default here: it fails the integer check and raises ValueError.
    if (const auto minSize = arguments.given("min_size")) {
        const std::string problem = "min_size must be an integer of at least 1, not " + reprText(*minSize);
        const py::int_ size = integerArgument(*minSize, problem);
        if (size < py::int_(1)) throw py::value_error(problem);
        // Every size above the pixel count means one region for the whole
        // image, so sizes beyond 64 bits need not be told apart.
        constexpr std::uint64_t kAnySize = std::numeric_limits<std::uint64_t>::max();
        // The comparison is made on Python ints first, since casting something like 2**70 to 64
        // bits would raise an error.
        options.minSize = size > py::int_(kAnySize) ? kAnySize : size.cast<std::uint64_t>();
    }
    return options;
}

// channel_axis=None given explicitly: the image has no channel axis.
inline bool noChannelAxis(const PythonArguments& arguments) {
    const auto channelAxis = arguments.given("channel_axis");
    // Left out and given as None mean different things: only the explicit None lifts
    // checkImage()'s refusal of a last axis of 3 or 4.
    if (!channelAxis) return false;
    if (!channelAxis->is_none()) {
        throw py::value_error("channel_axis must be None (an image without channels), not " + reprText(*channelAxis) +
                              ": segment() takes grey levels");
    }
    return true;
}

// A check, for the pacer, that lets Ctrl-C end the call. Python runs signal
// handlers in the main thread only, so elsewhere there is nothing to check
// (and taking the lock would only slow the work).
inline srm::Pacer interruptiblePacer() {
    // Needs the interpreter lock, for the import and the attribute reads, so the pacer has to be
    // made before the lock is released.
    const py::object mainIdent = py::module_::import("threading").attr("main_thread")().attr("ident");
    if (mainIdent.cast<unsigned long>() != PyThread_get_thread_ident()) return srm::Pacer();
    return srm::Pacer([] {
        // The segmenter calls this from its unlocked stretch, so the lock must be taken back
        // before Python is touched. If a signal handler raised, as the usual one for Ctrl-C does
        // with KeyboardInterrupt, the exception unwinds through segmentWith() and reaches the
        // caller as that Python error.
        py::gil_scoped_acquire lock;
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    });
}

// Runs one segmenter and builds the NumPy results. Segmenting and filling the results work on
// plain memory and run unlocked; creating NumPy arrays needs the lock, which is why it happens
// between the two stretches. `pixels` has to live through both, as the exact means are summed from
// it at the end.
template <class Segmenter, typename T>
py::object segmentAs(const py::array& image, const srm::SegmentOptions& options, bool returnMeans) {
    const ImageArray<T> pixels = ImageArray<T>::ensure(image);  // a copy only for another layout
    if (!pixels) throw py::error_already_set();
    auto segmenter = std::make_unique<Segmenter>(pixels, options);
    srm::Pacer pacer = interruptiblePacer();
    std::vector<py::ssize_t> shape(image.shape(), image.shape() + image.ndim());
    {
        py::gil_scoped_release unlocked;
        segmenter->segmentWith(pacer);
        // Done before the result arrays are allocated, so that the pair order and the results do
        // not have to fit in memory together.
        segmenter->releasePairOrder();
    }
    py::array_t<std::int32_t> labels(shape);
    py::array_t<T> means;
    // Without return_means, `means` stays an empty array and no image-sized one is allocated for
    // it.
    if (returnMeans) means = py::array_t<T>(shape);
    {
        // The raw pointers are fetched while the lock is still held; the unlocked code below then
        // works through them and touches no Python object's reference count.
        std::int32_t* labelData = labels.mutable_data();
        T* meanData = returnMeans ? means.mutable_data() : nullptr;
        py::gil_scoped_release unlocked;
        // Has to come before writeExactMeans(), which reads the labels just written and needs the
        // number of regions.
        const std::int32_t regionCount = segmenter->writeLabels(labelData);
        if (meanData != nullptr) {
            srm::writeExactMeans(pixels.data(), labelData, static_cast<std::size_t>(pixels.size()), regionCount,
                                 meanData);
        }
    }
    if (returnMeans) return py::make_tuple(std::move(labels), std::move(means));
    return std::move(labels);
}

// checkImage() has refused all but 2 and 3 dimensions, so whatever is not 2-D here is a volume.
template <typename T>
py::object segmentPixels(const py::array& image, const srm::SegmentOptions& options, bool returnMeans) {
    if (image.ndim() == 2) return segmentAs<SRM2D<T>, T>(image, options, returnMeans);
    return segmentAs<SRM3D<T>, T>(image, options, returnMeans);
}

// Takes the raw arguments and matches them by name itself, which keeps an argument left out
// distinct from one given as None, as channel_axis requires.
inline py::object segment(const py::args& args, const py::kwargs& kwargs) {
    const PythonArguments arguments("segment",
                                    {"image", "Q", "levels", "statistical_levels", "min_size", "return_means",
                                     "channel_axis"},
                                    2, 1, args, kwargs);
    const py::object imageLike = arguments("image", py::none());
    // Caught before the conversion, which would wrap None in an array of Python objects and lead
    // to a less direct message.
    if (imageLike.is_none()) throw py::type_error("image must be an array of grey levels, not None");
    refuseDaskCollection(imageLike);
    // As numpy.asarray() would, keeping the dtype; nested lists become int64
    // and are refused below with the others.
    const py::array image = py::array::ensure(imageLike);
    // ensure() reports failure with an empty array instead of an exception; clearing any leftover
    // Python error lets the TypeError below stand alone.
    if (!image) {
        PyErr_Clear();
        throw py::type_error("image must be a NumPy array of grey levels, not " + reprText(py::type::handle_of(imageLike)));
    }
    // channel_axis is evaluated before checkImage() runs, so a bad value for it is reported ahead
    // of any fault in the image. The image check in turn precedes optionsFor(), whose ranges
    // depend on the item size.
    checkImage(image, noChannelAxis(arguments));
    const srm::SegmentOptions options = optionsFor(image, arguments);
    const auto returnMeansGiven = arguments.given("return_means");
    const bool returnMeans = returnMeansGiven && flagArgument(*returnMeansGiven, "return_means");
    // The item size alone is enough to pick the type, because checkImage() let only unsigned
    // integers through; the default case is therefore uint32.
    switch (image.dtype().itemsize()) {
        case 1: return segmentPixels<std::uint8_t>(image, options, returnMeans);
        case 2: return segmentPixels<std::uint16_t>(image, options, returnMeans);
        default: return segmentPixels<std::uint32_t>(image, options, returnMeans);
    }
}

// The py::options object must exist before def() is called, and its destructor restores the
// previous settings, so functions registered elsewhere keep their generated signatures.
inline void registerSegment(py::module_& module) {
    py::options options;
    options.disable_function_signatures();  // the docstring starts with its own
    module.def("segment", &segment, kSegmentDoc);
    module.attr("MAX_PIXELS") = srm::kMaxPixels;
}

}  // namespace zub
