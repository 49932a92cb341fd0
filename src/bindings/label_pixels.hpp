#pragma once

// How the pixels of a call of segment() become labels: the engine for the
// request's channels and mask, run without the interpreter lock. Its
// instances for the three pixel types (a float image is labelled by its
// uint16 levels) are compiled in files of their own, label_pixels_u8.cpp and
// the like, which a build compiles in parallel.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <pythread.h>

#include "scale_choice.hpp"
#include "segment_arguments.hpp"
#include "srm/pixel_grid.hpp"
#include "srm/pixel_mask.hpp"
#include "srm/segmentation_engine.hpp"
#include "srm/srm.hpp"
#include "srm/table_cache.hpp"

namespace zub {

namespace py = pybind11;

// The dtype's levels and options as they reach a segmenter.
struct SegmentRequest {
    ChannelLayout layout;
    srm::SegmentOptions options;
    std::optional<std::vector<std::uint8_t>> mask;
    ScaleChoice scale;
};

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

// The label image of a segmentation and its number of regions.
struct Labelled {
    py::array_t<std::int32_t> labels;
    std::int32_t regionCount = 0;
};

// An array of the given shape over a table of labels, which it keeps and
// frees when it goes (giving the table's memory back to the table cache).
inline py::array_t<std::int32_t> labelArray(std::unique_ptr<srm::Table<std::int32_t>> table,
                                            const std::vector<py::ssize_t>& shape) {
    if (table->empty()) return py::array_t<std::int32_t>(shape);
    const py::capsule owner(table.get(), [](void* held) { delete static_cast<srm::Table<std::int32_t>*>(held); });
    std::int32_t* labels = table.release()->data();
    return py::array_t<std::int32_t>(shape, labels, owner);
}

// Runs the engine without the interpreter lock, then labels the pixels in
// the table of their region links: the labels take no memory of their own.
template <typename T, int N, int C, class Inside>
Labelled segmentChannels(const ImageArray<T>& pixels, const SegmentRequest& request, const Inside& inside) {
    srm::SegmentationEngine<T, N, C, Inside> engine(pixels.data(), srm::gridOfShape<N>(request.layout.spatialShape),
                                                    inside, request.options);
    srm::Pacer pacer = interruptiblePacer();
    auto labels = std::make_unique<srm::Table<std::int32_t>>();
    std::int32_t regionCount = 0;
    {
        py::gil_scoped_release unlocked;
        engine.segment(pacer);
        engine.releasePairOrder();
        *labels = engine.takeLabels(regionCount);
    }
    return {labelArray(std::move(labels), request.layout.spatialShape), regionCount};
}

template <typename T, int N, class Inside>
Labelled segmentAnyChannels(const ImageArray<T>& pixels, const SegmentRequest& request, const Inside& inside) {
    switch (request.layout.channels) {
        case 1:
            return segmentChannels<T, N, 1>(pixels, request, inside);
        case 2:
            return segmentChannels<T, N, 2>(pixels, request, inside);
        case 3:
            return segmentChannels<T, N, 3>(pixels, request, inside);
        default:
            return segmentChannels<T, N, 4>(pixels, request, inside);
    }
}

// Labels the pixels (channels last, C-contiguous), every pixel or those the
// mask keeps.
template <typename T, int N>
Labelled labelPixels(const ImageArray<T>& pixels, const SegmentRequest& request) {
    if (request.mask) return segmentAnyChannels<T, N>(pixels, request, srm::MaskedPixels{request.mask->data()});
    return segmentAnyChannels<T, N>(pixels, request, srm::EveryPixel{});
}

template <typename T>
Labelled labelPixelsOfAnyDimension(const ImageArray<T>& pixels, const SegmentRequest& request) {
    if (request.layout.spatialShape.size() == 2) return labelPixels<T, 2>(pixels, request);
    return labelPixels<T, 3>(pixels, request);
}

extern template Labelled labelPixelsOfAnyDimension<std::uint8_t>(const ImageArray<std::uint8_t>&,
                                                                 const SegmentRequest&);
extern template Labelled labelPixelsOfAnyDimension<std::uint16_t>(const ImageArray<std::uint16_t>&,
                                                                  const SegmentRequest&);
extern template Labelled labelPixelsOfAnyDimension<std::uint32_t>(const ImageArray<std::uint32_t>&,
                                                                  const SegmentRequest&);

}  // namespace zub
