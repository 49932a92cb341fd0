#pragma once

// The arguments of zub_srm.segment(), checked: the image's dtype and axes,
// its channel axis, mask and data range, and the options of the merge test.
// Every refusal names the argument and what it takes, and prints no array.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "python_arguments.hpp"
#include "srm/float_quantisation.hpp"
#include "srm/pixel_grid.hpp"
#include "srm/segment_options.hpp"
#include "srm/smoothed_order.hpp"

namespace zub {

namespace py = pybind11;

// The dtype's name, as NumPy prints it.
inline std::string dtypeName(const py::array& image) { return py::str(image.dtype()).cast<std::string>(); }

inline std::string shapeText(const std::vector<py::ssize_t>& shape) {
    std::string text = "(";
    for (std::size_t axis = 0; axis < shape.size(); ++axis) {
        if (axis > 0) text += ", ";
        text += std::to_string(shape[axis]);
    }
    return text + (shape.size() == 1 ? ",)" : ")");
}

inline std::vector<py::ssize_t> shapeOf(const py::array& array) {
    return std::vector<py::ssize_t>(array.shape(), array.shape() + array.ndim());
}

inline std::string reprText(const py::handle& value) { return py::repr(value).cast<std::string>(); }

inline std::string typeName(const py::handle& value) {
    return py::type::handle_of(value).attr("__name__").cast<std::string>();
}

// A Dask collection converted to an array would be computed whole, in this
// process: refused, pointing to the chunked path. Only the type is asked,
// so Dask is never imported here.
inline void refuseDaskCollection(const py::handle& imageLike) {
    const py::handle type = py::type::handle_of(imageLike);
    if (!py::hasattr(type, "__dask_graph__")) return;
    if (imageLike.attr("__dask_graph__")().is_none()) return;  // e.g. an xarray object holding NumPy data
    throw py::type_error("image is a Dask " + typeName(imageLike) +
                         ", which segment() would compute whole in this process: use zub_srm_dask.segment(image, "
                         "...) to segment it chunk by chunk, or compute it first if it fits in memory");
}

inline bool isFloatImage(const py::array& image) { return image.dtype().kind() == 'f'; }

// Refuses a dtype no segmenter takes, saying what to do instead.
inline void checkDtype(const py::array& image) {
    const char kind = image.dtype().kind();
    const py::ssize_t itemSize = image.dtype().itemsize();
    if (kind == 'u' && (itemSize == 1 || itemSize == 2 || itemSize == 4)) return;
    if (kind == 'f' && (itemSize == 4 || itemSize == 8)) return;
    std::string advice;
    if (kind == 'b') {
        advice = "convert it first, e.g. with skimage.util.img_as_ubyte (a mask goes to mask=)";
    } else if (kind == 'f') {
        advice = "cast it to float32 first";
    } else if (kind == 'i') {
        advice = "convert it first, e.g. with skimage.util.img_as_uint, or shift its values to start at 0 and cast";
    } else if (kind == 'u') {
        advice = "cast it to uint32 first if its values fit";
    } else if (kind == 'O') {
        throw py::type_error("image must be an array of grey levels, not an array of Python objects");
    } else {
        advice = "convert it to unsigned integer grey levels first";
    }
    throw py::type_error(
        "image has dtype " + dtypeName(image) +
        "; segment() takes uint8, uint16 or uint32 grey levels or float32 or float64 values: " + advice);
}

// Where an image's channels are, if it has any.
struct ChannelLayout {
    int axis = -1;  // the channel axis of the image; -1: none
    std::size_t channels = 1;
    std::vector<py::ssize_t> spatialShape;  // the image's shape without the channel axis
};

// The image's channel axis from channel_axis: left out (grey; a 3-D array
// whose last axis holds 3 or 4 values is refused as likely colour), None
// (grey, whatever the shape) or an axis (negative counts from the end).
inline ChannelLayout channelLayoutOf(const py::array& image, const PythonArguments& arguments) {
    const std::vector<py::ssize_t> shape = shapeOf(image);
    const auto ndim = static_cast<py::ssize_t>(shape.size());
    ChannelLayout layout;
    const auto given = arguments.given("channel_axis");
    if (!given || given->is_none()) {
        if (ndim != 2 && ndim != 3) {
            throw py::value_error("image has shape " + shapeText(shape) +
                                  "; segment() takes 2-D images and 3-D volumes" +
                                  (ndim == 4  ? " (with channel_axis=, also their colour images; or segment each "
                                                "image or volume of a series on its own)"
                                   : ndim > 4 ? " (segment each image or volume of a series on its own)"
                                              : ""));
        }
        if (!given && ndim == 3 && (shape[2] == 3 || shape[2] == 4)) {
            throw py::value_error("image has shape " + shapeText(shape) +
                                  ", likely a colour image with its channels last: pass channel_axis=-1 to segment "
                                  "it in colour, or channel_axis=None to segment it as a volume " +
                                  std::to_string(shape[2]) + " pixels wide");
        }
        layout.spatialShape = shape;
        return layout;
    }
    if (PyBool_Check(given->ptr()) || !PyIndex_Check(given->ptr())) {
        throw py::type_error("channel_axis must be None or an integer axis, not " + reprText(*given));
    }
    const auto axis = given->cast<py::ssize_t>();
    if (ndim != 3 && ndim != 4) {
        throw py::value_error("image has shape " + shapeText(shape) + "; with channel_axis=" + std::to_string(axis) +
                              " segment() takes 3-D and 4-D arrays: images of 2 or 3 axes and a channel axis");
    }
    if (axis < -ndim || axis >= ndim) {
        throw py::value_error("channel_axis " + std::to_string(axis) + " is out of range for an image of " +
                              std::to_string(ndim) + " axes");
    }
    layout.axis = static_cast<int>(axis < 0 ? axis + ndim : axis);
    const py::ssize_t channels = shape[static_cast<std::size_t>(layout.axis)];
    if (channels < 1 || channels > 4) {
        throw py::value_error("image has shape " + shapeText(shape) + ", " + std::to_string(channels) +
                              " channels along channel_axis " + std::to_string(axis) +
                              "; segment() takes 1 to 4 channels");
    }
    layout.channels = static_cast<std::size_t>(channels);
    for (py::ssize_t a = 0; a < ndim; ++a) {
        if (a != layout.axis) layout.spatialShape.push_back(shape[static_cast<std::size_t>(a)]);
    }
    return layout;
}

// Refuses an image the pair codes cannot index, from its shape alone: before
// any copy.
inline void checkPixelCount(const std::vector<py::ssize_t>& spatialShape) {
    if (spatialShape.size() == 2) {
        srm::checkedPixelCount<2>({spatialShape[1], spatialShape[0]});
    } else {
        srm::checkedPixelCount<3>({spatialShape[2], spatialShape[1], spatialShape[0]});
    }
}

// The mask's flags (1 inside), in C order, as a copy of our own: another
// thread may write the caller's array meanwhile. None or left out: no mask.
inline std::optional<std::vector<std::uint8_t>> maskArgument(const PythonArguments& arguments,
                                                             const std::vector<py::ssize_t>& spatialShape) {
    const auto given = arguments.given("mask");
    if (!given || given->is_none()) return std::nullopt;
    const py::array mask = py::array::ensure(*given);
    if (!mask) {
        PyErr_Clear();
        throw py::type_error("mask must be a boolean array, not " + typeName(*given));
    }
    if (mask.dtype().kind() != 'b') {
        throw py::type_error("mask must be a boolean array, not one of dtype " + dtypeName(mask) +
                             " (for one from numbers, pass e.g. mask=values > 0)");
    }
    if (shapeOf(mask) != spatialShape) {
        throw py::value_error("mask has shape " + shapeText(shapeOf(mask)) + "; it must have the image's shape " +
                              shapeText(spatialShape) + " (without the channel axis)");
    }
    const auto flags = py::array_t < bool, py::array::c_style | py::array::forcecast > ::ensure(mask);
    if (!flags) throw py::error_already_set();
    std::vector<std::uint8_t> copy(static_cast<std::size_t>(flags.size()));
    if (!copy.empty()) std::memcpy(copy.data(), flags.data(), copy.size());
    return copy;
}

// data_range=(low, high) of a float image: two finite numbers, low below
// high, high - low finite. Refused for integer images.
inline srm::DataRange dataRangeArgument(const py::array& image, const PythonArguments& arguments) {
    const auto given = arguments.given("data_range");
    if (!isFloatImage(image)) {
        if (given && !given->is_none()) {
            throw py::value_error(
                "data_range applies to float images; an integer image spans its dtype's range, "
                "or levels= grey levels");
        }
        return {};
    }
    if (!given || given->is_none()) return {};
    const std::string problem = "data_range must be a pair (low, high) of finite numbers, low below high, not ";
    if (!PySequence_Check(given->ptr()) || PyUnicode_Check(given->ptr()) || py::len(*given) != 2) {
        throw py::value_error(problem + reprText(*given));
    }
    const py::sequence pair = py::reinterpret_borrow<py::sequence>(*given);
    double ends[2];
    for (int i = 0; i < 2; ++i) {
        const py::object end = pair[static_cast<std::size_t>(i)];
        if (PyBool_Check(end.ptr()) || PyComplex_Check(end.ptr()) || !PyNumber_Check(end.ptr())) {
            throw py::value_error(problem + reprText(*given));
        }
        ends[i] = PyFloat_AsDouble(end.ptr());
        if (ends[i] == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            throw py::value_error(problem + reprText(*given));
        }
    }
    if (!(std::isfinite(ends[0]) && std::isfinite(ends[1]) && ends[0] < ends[1] && std::isfinite(ends[1] - ends[0]))) {
        throw py::value_error(problem + reprText(*given));
    }
    return {ends[0], ends[1]};
}

// Q as a double: a real number, not a bool, whose double Q + Q is finite.
inline double scaleArgument(const py::handle& value) {
    const std::string problem = "Q must be a finite positive number";
    if (PyBool_Check(value.ptr()) || !(PyFloat_Check(value.ptr()) || PyNumber_Check(value.ptr())) ||
        PyComplex_Check(value.ptr())) {
        throw py::type_error(problem + ", not " + (PyBool_Check(value.ptr()) ? reprText(value) : typeName(value)));
    }
    const double Q = PyFloat_AsDouble(value.ptr());
    if (Q == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        throw py::type_error(problem + ", not " + typeName(value));
    }
    if (!(std::isfinite(Q) && Q > 0)) throw py::value_error(problem + ", not " + reprText(py::float_(Q)));
    constexpr double kLargest = std::numeric_limits<double>::max() / 2;  // Q + Q stays finite
    if (Q > kLargest) {
        throw py::value_error(problem + " of at most " + reprText(py::float_(kLargest)) + ", not " +
                              reprText(py::float_(Q)));
    }
    return Q;
}

// Q="auto": the scale is chosen from the image (srm/automatic_scale.hpp).
// Other strings are refused as Q always refused them.
inline bool automaticScaleAsked(const PythonArguments& arguments) {
    const auto Q = arguments.given("Q");
    return Q && PyUnicode_Check(Q->ptr()) && Q->cast<std::string>() == "auto";
}

// order_sigma: None or left out for the order of the pixels' own
// differences, else the Gaussian's deviation, above 0 and at most 32.
inline double orderSigmaArgument(const PythonArguments& arguments) {
    const auto given = arguments.given("order_sigma");
    if (!given || given->is_none()) return 0.0;
    const std::string problem = "order_sigma must be None or a number above 0 and at most " +
                                reprText(py::float_(srm::kLargestOrderSigma)) + ", not " + reprText(*given);
    if (PyBool_Check(given->ptr()) || PyComplex_Check(given->ptr()) || !PyNumber_Check(given->ptr())) {
        throw py::type_error(problem);
    }
    const double sigma = PyFloat_AsDouble(given->ptr());
    if (sigma == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        throw py::type_error(problem);
    }
    if (!(sigma > 0.0 && sigma <= srm::kLargestOrderSigma)) throw py::value_error(problem);
    return sigma;
}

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

// True or False (a Python or NumPy bool), or TypeError naming the argument.
inline bool flagArgument(const py::handle& value, const char* name) {
    if (!PyBool_Check(value.ptr()) && !py::isinstance(value, py::module_::import("numpy").attr("bool_"))) {
        throw py::type_error(std::string(name) + " must be True or False, not " + reprText(value));
    }
    return PyObject_IsTrue(value.ptr()) == 1;
}

// The options of one call, from its Python arguments. A float image is
// segmented as its 16-bit quantisation: levels are those of the
// quantisation, the statistical levels 256 unless given.
// With `scaleFromImage` (Q="auto"), Q is left for the image to choose.
inline srm::SegmentOptions optionsFor(const py::array& image, const PythonArguments& arguments,
                                      bool scaleFromImage = false) {
    srm::SegmentOptions options;
    if (const auto Q = arguments.given("Q"); Q && !scaleFromImage) options.Q = scaleArgument(*Q);
    const bool floats = isFloatImage(image);
    const auto levelsGiven = arguments.given("levels");
    std::uint64_t levels = 0;
    if (floats) {
        if (levelsGiven && !levelsGiven->is_none()) {
            throw py::value_error(
                "levels applies to integer images; a float image is quantised to 65281 levels "
                "over its data_range: give data_range=(low, high) instead");
        }
        options.levels = levels = srm::kFloatLevels;
        options.statisticalLevels = srm::kFloatStatisticalLevels;
    } else {
        const auto pixelBytes = static_cast<std::size_t>(image.dtype().itemsize());
        const std::uint64_t pixelLevels = srm::pixelLevels(pixelBytes);
        if (levelsGiven && !levelsGiven->is_none()) {
            options.levels =
                integerIn(*levelsGiven, "levels", 2, pixelLevels,
                          "from 2 to " + std::to_string(pixelLevels) + " for " + dtypeName(image) + " images");
        }
        levels = options.resolvedFor(pixelBytes).levels;
    }
    if (const auto statistical = arguments.given("statistical_levels"); statistical && !statistical->is_none()) {
        options.statisticalLevels = integerIn(*statistical, "statistical_levels", 2, levels,
                                              "from 2 to levels (" + std::to_string(levels) + ")");
    }
    if (const auto minSize = arguments.given("min_size")) {
        const std::string problem = "min_size must be an integer of at least 1, not " + reprText(*minSize);
        const py::int_ size = integerArgument(*minSize, problem);
        if (size < py::int_(1)) throw py::value_error(problem);
        // Every size above the pixel count means one region for the whole
        // image, so sizes beyond 64 bits need not be told apart.
        constexpr std::uint64_t kAnySize = std::numeric_limits<std::uint64_t>::max();
        options.minSize = size > py::int_(kAnySize) ? kAnySize : size.cast<std::uint64_t>();
    }
    return options;
}

}  // namespace zub
