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
#include "srm/thread_blocks.hpp"

namespace zub {

namespace py = pybind11;

// The most channels an image may have along its channel axis.
inline constexpr std::size_t kMaxChannels = 4;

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

// How segment() takes a dtype it does not segment as it is.
enum class PixelConversion {
    none,
    // bool as uint8 0 and 255, as skimage.util.img_as_ubyte takes it
    boolToLevels,
    // int8, int16, int32 shifted by 2^(bits - 1) onto the unsigned type of
    // their width: exact and order-keeping, where img_as_float's x / 127
    // clips -128 onto -127 and img_as_ubyte clips every negative value to 0
    signedShift,
    // float16 as float64, which holds each of its values exactly
    halfToDouble,
};

// The conversion of the image's dtype, or TypeError for a dtype segment()
// cannot take exactly, saying what to do instead.
inline PixelConversion conversionOf(const py::array& image) {
    const char kind = image.dtype().kind();
    const py::ssize_t itemSize = image.dtype().itemsize();
    if (kind == 'u' && (itemSize == 1 || itemSize == 2 || itemSize == 4)) return PixelConversion::none;
    if (kind == 'f' && (itemSize == 4 || itemSize == 8)) return PixelConversion::none;
    if (kind == 'b') return PixelConversion::boolToLevels;
    if (kind == 'i' && (itemSize == 1 || itemSize == 2 || itemSize == 4)) return PixelConversion::signedShift;
    if (kind == 'f' && itemSize == 2) return PixelConversion::halfToDouble;
    std::string advice;
    if (kind == 'f') {
        advice = "cast it to float64 first";
    } else if (kind == 'i') {
        advice =
            "cast it to int32 first if its values fit, or convert it to floats with their range, e.g. "
            "segment(image.astype(float), data_range=(image.min(), image.max()))";
    } else if (kind == 'u') {
        advice = "cast it to uint32 first if its values fit";
    } else if (kind == 'O') {
        throw py::type_error("image must be an array of grey levels, not an array of Python objects");
    } else {
        advice = "convert it to unsigned integer grey levels first";
    }
    throw py::type_error("image has dtype " + dtypeName(image) +
                         "; segment() takes uint8, uint16 or uint32 grey levels, float32 or float64 values, and "
                         "bool, int8, int16, int32 and float16 images, which it converts: " +
                         advice);
}

// Refuses, for the chunk kernels, which convert nothing, a dtype segment()
// takes only converted; other dtypes as segment() refuses them.
inline void checkDtype(const py::array& image) {
    if (conversionOf(image) == PixelConversion::none) return;
    throw py::type_error("image has dtype " + dtypeName(image) +
                         "; chunked segmentation takes uint8, uint16 or uint32 grey levels and converts no other "
                         "dtype: convert it first as zub_srm.segment() would (see its image parameter)");
}

// The dtype a conversion gives, with the image's byte order made native.
inline py::dtype segmentedDtype(const py::array& image, PixelConversion conversion) {
    const auto itemSize = static_cast<int>(image.dtype().itemsize());
    switch (conversion) {
        case PixelConversion::boolToLevels:
            return py::dtype("uint8");
        case PixelConversion::signedShift:
            return py::dtype("uint" + std::to_string(8 * itemSize));
        case PixelConversion::halfToDouble:
            return py::dtype("float64");
        default:
            return py::dtype(std::string(1, image.dtype().kind()) + std::to_string(itemSize));
    }
}

// The top bit of an unsigned type: what signedShift adds, modulo 2^bits, to
// the bits of each signed value of that width.
inline py::object signBit(const py::dtype& unsignedType) {
    const std::uint64_t bit = std::uint64_t{1} << (8 * unsignedType.itemsize() - 1);
    return unsignedType.attr("type")(bit);
}

// The image as segment() segments it (see PixelConversion): the image itself
// when it needs none, else a converted copy.
inline py::array segmentedPixels(const py::array& image, PixelConversion conversion) {
    const py::module_ numpy = py::module_::import("numpy");
    const py::dtype target = segmentedDtype(image, conversion);
    switch (conversion) {
        case PixelConversion::boolToLevels:
            return numpy.attr("where")(image, target.attr("type")(255), target.attr("type")(0));
        case PixelConversion::signedShift: {
            const py::object native =
                image.attr("astype")(image.dtype().attr("newbyteorder")("="), py::arg("copy") = false);
            return numpy.attr("bitwise_xor")(native.attr("view")(target), signBit(target));
        }
        case PixelConversion::halfToDouble:
            return image.attr("astype")(target);
        default:
            return image;
    }
}

// The means of the converted image in the image's own dtype (in native byte
// order, as every other image's): shifted back for signed integers, rounded
// to float16 from float64; bool images keep their uint8 means.
inline py::array meansInImageDtype(const py::array& means, const py::dtype& imageDtype, PixelConversion conversion) {
    const py::module_ numpy = py::module_::import("numpy");
    const py::object nativeDtype = imageDtype.attr("newbyteorder")("=");
    switch (conversion) {
        case PixelConversion::signedShift:
            return numpy.attr("bitwise_xor")(means, signBit(means.dtype())).attr("view")(nativeDtype);
        case PixelConversion::halfToDouble:
            return means.attr("astype")(nativeDtype);
        default:
            return means;
    }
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
    if (channels < 1 || static_cast<std::size_t>(channels) > kMaxChannels) {
        throw py::value_error("image has shape " + shapeText(shape) + ", " + std::to_string(channels) +
                              " channels along channel_axis " + std::to_string(axis) + "; segment() takes 1 to " +
                              std::to_string(kMaxChannels) + " channels");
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

// The mask's flags (1 inside: True, or a number other than 0), in C order, as a copy of our own: another
// thread may write the caller's array meanwhile. None or left out: no mask.
inline std::optional<std::vector<std::uint8_t>> maskArgument(const PythonArguments& arguments,
                                                             const std::vector<py::ssize_t>& spatialShape) {
    const auto given = arguments.given("mask");
    if (!given || given->is_none()) return std::nullopt;
    const py::array givenMask = py::array::ensure(*given);
    if (!givenMask) {
        PyErr_Clear();
        throw py::type_error("mask must be an array of bool or numbers, not " + typeName(*given));
    }
    const char kind = givenMask.dtype().kind();
    if (kind != 'b' && kind != 'u' && kind != 'i' && kind != 'f' && kind != 'c') {
        throw py::type_error(
            "mask must be an array of bool or numbers (a pixel is inside where it is not 0), "
            "not one of dtype " +
            dtypeName(givenMask));
    }
    // Numbers as NumPy takes them for truth: inside where not 0 (NaN too).
    const py::array mask = kind == 'b' ? givenMask : py::array(givenMask.attr("astype")(py::dtype("bool")));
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

// The largest Q: Q + Q stays finite.
inline constexpr double kLargestScale = std::numeric_limits<double>::max() / 2;

// Q as a double: a real number, not a bool, from above 0 to kLargestScale.
// An integer too large for a double is too large for Q, not of a wrong type.
inline double scaleArgument(const py::handle& value) {
    const std::string problem = "Q must be a finite positive number";
    // Formed only for a refusal: the repr of a 309-digit float costs more than the rest of the checks.
    auto bound = [] { return " of at most " + reprText(py::float_(kLargestScale)); };
    if (PyBool_Check(value.ptr()) || !(PyFloat_Check(value.ptr()) || PyNumber_Check(value.ptr())) ||
        PyComplex_Check(value.ptr())) {
        throw py::type_error(problem + ", not " + (PyBool_Check(value.ptr()) ? reprText(value) : typeName(value)));
    }
    const double Q = PyFloat_AsDouble(value.ptr());
    if (Q == -1.0 && PyErr_Occurred()) {
        const bool overflow = PyErr_ExceptionMatches(PyExc_OverflowError);
        PyErr_Clear();
        if (!overflow) throw py::type_error(problem + ", not " + typeName(value));
        const bool negative = py::reinterpret_borrow<py::object>(value) < py::int_(0);
        if (negative) throw py::value_error(problem + ", not a negative number beyond the range of floats");
        throw py::value_error(problem + bound() + ", not " + (PyLong_Check(value.ptr()) ? "an integer" : "a number") +
                              " too large for a float");
    }
    if (!(std::isfinite(Q) && Q > 0)) throw py::value_error(problem + ", not " + reprText(py::float_(Q)));
    if (Q > kLargestScale) throw py::value_error(problem + bound() + ", not " + reprText(py::float_(Q)));
    return Q;
}

// Q="auto": the scale is chosen from the image (srm/automatic_scale.hpp).
// Other strings are refused as Q always refused them.
inline constexpr const char* kAutomaticScale = "auto";

inline bool automaticScaleAsked(const PythonArguments& arguments) {
    const auto Q = arguments.given("Q");
    return Q && PyUnicode_Check(Q->ptr()) && Q->cast<std::string>() == kAutomaticScale;
}

// order_sigma: None, left out or 0 for the order of the pixels' own
// differences (scikit-image's sigma=0: no smoothing), else the Gaussian's
// deviation, at most 32.
inline double orderSigmaArgument(const PythonArguments& arguments) {
    const auto given = arguments.given("order_sigma");
    if (!given || given->is_none()) return 0.0;
    const std::string problem = "order_sigma must be None or a number from 0 (no smoothing) to " +
                                reprText(py::float_(srm::kLargestOrderSigma)) + ", not " + reprText(*given);
    if (PyBool_Check(given->ptr()) || PyComplex_Check(given->ptr()) || !PyNumber_Check(given->ptr())) {
        throw py::type_error(problem);
    }
    const double sigma = PyFloat_AsDouble(given->ptr());
    if (sigma == -1.0 && PyErr_Occurred()) {
        const bool overflow = PyErr_ExceptionMatches(PyExc_OverflowError);
        PyErr_Clear();
        if (overflow) throw py::value_error(problem);
        throw py::type_error(problem);
    }
    if (!(sigma >= 0.0 && sigma <= srm::kLargestOrderSigma)) throw py::value_error(problem);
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
// `dtype` names the image's dtype as the caller gave it.
inline srm::SegmentOptions optionsFor(const py::array& image, const std::string& dtype,
                                      const PythonArguments& arguments, bool scaleFromImage = false) {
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
            options.levels = integerIn(*levelsGiven, "levels", 2, pixelLevels,
                                       "from 2 to " + std::to_string(pixelLevels) + " for " + dtype + " images");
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

inline srm::SegmentOptions optionsFor(const py::array& image, const PythonArguments& arguments,
                                      bool scaleFromImage = false) {
    return optionsFor(image, dtypeName(image), arguments, scaleFromImage);
}

// threads=: an integer of at least 0, 0 for every core; 1 left out.
inline std::size_t threadsArgument(const PythonArguments& arguments) {
    const auto threads = arguments.given("threads");
    if (!threads) return 1;
    const std::string problem = "threads must be an integer of at least 0 (0: every core), not " + reprText(*threads);
    const py::int_ count = integerArgument(*threads, problem);
    if (count < py::int_(0)) throw py::value_error(problem);
    // More threads than the blocks the work splits into would only wait.
    constexpr std::size_t kMostThreads = srm::EvenBlocks::kMaxBlocks;
    return count > py::int_(kMostThreads) ? kMostThreads : srm::resolvedThreads(count.cast<std::size_t>());
}

}  // namespace zub
