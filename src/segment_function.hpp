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

#include "srm/srm2d.hpp"
#include "srm/srm3d.hpp"

namespace zub {

namespace py = pybind11;

inline const char* const kSegmentDoc = R"doc(segment(image, Q=32.0, *, levels=None, statistical_levels=None, min_size=1, return_means=False)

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
    lock is released: do not write to it from another thread meanwhile.
Q : float, optional
    The scale, a finite positive number: larger values keep more, smaller
    regions; smaller values merge more.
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

Returns
-------
labels : numpy.ndarray of int32
    The image's shape; the regions are numbered 1 to k in the order of each
    region's first pixel in C order. There is no label 0.
means : numpy.ndarray
    Only with ``return_means=True``: the image's shape and dtype, every pixel
    its region's mean grey level truncated toward zero; with the default
    `levels`, `statistical_levels` and `min_size`, exactly what the matching
    class (``SRM2D_u8`` and so on) returns from ``get_result()``.

Raises
------
TypeError
    For a dtype other than uint8, uint16 or uint32.
ValueError
    For an array that is not 2-D or 3-D, a colour image, or an argument out
    of its range.
RuntimeError
    "Error: Image too large" for more than 1431655765 pixels.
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

inline std::string shapeText(const py::array& image) {
    std::string text = "(";
    for (py::ssize_t axis = 0; axis < image.ndim(); ++axis) {
        if (axis > 0) text += ", ";
        text += std::to_string(image.shape(axis));
    }
    return text + (image.ndim() == 1 ? ",)" : ")");
}

// Refuses what no segmenter takes, saying what to do instead.
inline void checkImage(const py::array& image) {
    const char kind = image.dtype().kind();
    const py::ssize_t itemSize = image.dtype().itemsize();
    if (!(kind == 'u' && (itemSize == 1 || itemSize == 2 || itemSize == 4))) {
        std::string advice;
        if (kind == 'b' || kind == 'f') {
            advice = "convert it first, e.g. with skimage.util.img_as_ubyte (values in [0, 1]) or "
                     "skimage.util.img_as_uint";
        } else if (kind == 'i') {
            advice = "convert it first, e.g. with skimage.util.img_as_uint, or shift its values to start at 0 "
                     "and cast";
        } else if (kind == 'u') {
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
    if (ndim == 3 && (image.shape(2) == 3 || image.shape(2) == 4)) {
        throw py::value_error("image has shape " + shapeText(image) +
                              ", a colour image with its channels last; segment() takes grey levels: convert "
                              "it first, e.g. with skimage.color.rgb2gray (a volume only 3 or 4 pixels wide "
                              "can go to the SRM3D classes)");
    }
}

inline std::string reprText(const py::handle& value) { return py::repr(value).cast<std::string>(); }

// An integer argument, or ValueError with `problem`. Bools are refused:
// True is no level count.
inline py::int_ integerArgument(const py::handle& value, const std::string& problem) {
    if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr())) throw py::value_error(problem);
    auto number = py::reinterpret_steal<py::int_>(PyNumber_Index(value.ptr()));
    if (!number) throw py::error_already_set();
    return number;
}

// An integer argument in [low, high], or ValueError naming it and its range.
inline std::uint64_t integerIn(const py::handle& value, const char* name, std::uint64_t low, std::uint64_t high,
                               const std::string& range) {
    const std::string problem = std::string(name) + " must be an integer " + range + ", not " + reprText(value);
    const py::int_ number = integerArgument(value, problem);
    if (number < py::int_(low) || number > py::int_(high)) throw py::value_error(problem);
    return number.cast<std::uint64_t>();
}

// The options of one call, from its Python arguments.
inline srm::SegmentOptions optionsFor(const py::array& image, double Q, const py::object& levels,
                                      const py::object& statisticalLevels, const py::object& minSize) {
    if (!(std::isfinite(Q) && Q > 0)) {
        throw py::value_error("Q must be a finite positive number, not " + reprText(py::float_(Q)));
    }
    const std::uint64_t pixelLevels = std::uint64_t{1} << (8 * image.dtype().itemsize());
    srm::SegmentOptions options;
    options.Q = Q;
    options.levels = levels.is_none()
                         ? pixelLevels
                         : integerIn(levels, "levels", 2, pixelLevels,
                                     "from 2 to " + std::to_string(pixelLevels) + " for " + dtypeName(image) +
                                         " images");
    options.statisticalLevels =
        statisticalLevels.is_none()
            ? options.levels
            : integerIn(statisticalLevels, "statistical_levels", 2, options.levels,
                        "from 2 to levels (" + std::to_string(options.levels) + ")");
    // Every size above the pixel count means one region for the whole
    // image, so sizes beyond 64 bits need not be told apart.
    constexpr std::uint64_t kAnySize = std::numeric_limits<std::uint64_t>::max();
    const py::int_ size = integerArgument(minSize, "min_size must be an integer of at least 1, not " + reprText(minSize));
    if (size < py::int_(1)) throw py::value_error("min_size must be an integer of at least 1, not " + reprText(minSize));
    options.minSize = size > py::int_(kAnySize) ? kAnySize : size.cast<std::uint64_t>();
    return options;
}

// A check, for the pacer, that lets Ctrl-C end the call. Python runs signal
// handlers in the main thread only, so elsewhere there is nothing to check
// (and taking the lock would only slow the work).
inline srm::Pacer interruptiblePacer() {
    const py::object mainIdent = py::module_::import("threading").attr("main_thread")().attr("ident");
    if (mainIdent.cast<unsigned long>() != PyThread_get_thread_ident()) return srm::Pacer();
    return srm::Pacer([] {
        py::gil_scoped_acquire lock;
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    });
}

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
        segmenter->releasePairOrder();
    }
    py::array_t<std::int32_t> labels(shape);
    py::array_t<T> means;
    if (returnMeans) means = py::array_t<T>(shape);
    {
        std::int32_t* labelData = labels.mutable_data();
        T* meanData = returnMeans ? means.mutable_data() : nullptr;
        py::gil_scoped_release unlocked;
        segmenter->writeLabels(labelData);
        if (meanData != nullptr) segmenter->writeMeans(meanData);
    }
    if (returnMeans) return py::make_tuple(std::move(labels), std::move(means));
    return std::move(labels);
}

template <typename T>
py::object segmentPixels(const py::array& image, const srm::SegmentOptions& options, bool returnMeans) {
    if (image.ndim() == 2) return segmentAs<SRM2D<T>, T>(image, options, returnMeans);
    return segmentAs<SRM3D<T>, T>(image, options, returnMeans);
}

inline py::object segment(const py::object& imageLike, double Q, const py::object& levels,
                          const py::object& statisticalLevels, const py::object& minSize, bool returnMeans) {
    if (imageLike.is_none()) throw py::type_error("image must be an array of grey levels, not None");
    // As numpy.asarray() would, keeping the dtype; nested lists become int64
    // and are refused below with the others.
    const py::array image = py::array::ensure(imageLike);
    if (!image) {
        PyErr_Clear();
        throw py::type_error("image must be a NumPy array of grey levels, not " + reprText(py::type::handle_of(imageLike)));
    }
    checkImage(image);
    const srm::SegmentOptions options = optionsFor(image, Q, levels, statisticalLevels, minSize);
    switch (image.dtype().itemsize()) {
        case 1: return segmentPixels<std::uint8_t>(image, options, returnMeans);
        case 2: return segmentPixels<std::uint16_t>(image, options, returnMeans);
        default: return segmentPixels<std::uint32_t>(image, options, returnMeans);
    }
}

inline void registerSegment(py::module_& module) {
    py::options options;
    options.disable_function_signatures();  // the docstring starts with its own
    module.def("segment", &segment, kSegmentDoc, py::arg("image"), py::arg("Q") = 32.0, py::kw_only(),
               py::arg("levels") = py::none(), py::arg("statistical_levels") = py::none(),
               py::arg("min_size") = 1, py::arg("return_means") = false);
}

}  // namespace zub
