#pragma once

// Q="auto" of zub_srm.segment() and zub_srm.estimate_q(): the image's noise
// and slope measured in its layout, and the options they choose.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

#include "segment_arguments.hpp"
#include "srm/automatic_scale.hpp"
#include "srm/noise_estimate.hpp"
#include "srm/pixel_grid.hpp"
#include "srm/pixel_mask.hpp"
#include "srm/segment_options.hpp"

namespace zub {

// What Q="auto" leaves to the caller: the options the caller gave.
struct ScaleChoice {
    bool fromImage = false;
    bool statisticalLevelsGiven = false;
    bool minSizeGiven = false;
};

template <typename T, int N, int C, class Inside>
srm::ImageVariation variationIn(const T* pixels, const std::vector<py::ssize_t>& spatialShape, const Inside& inside) {
    srm::PixelGrid<N> grid;
    if constexpr (N == 2) {
        grid = {spatialShape[1], spatialShape[0]};
    } else {
        grid = {spatialShape[2], spatialShape[1], spatialShape[0]};
    }
    return srm::measureVariation<C>(pixels, grid, inside);
}

template <typename T, int N, class Inside>
srm::ImageVariation variationOfChannels(const T* pixels, const ChannelLayout& layout, const Inside& inside) {
    switch (layout.channels) {
        case 1:
            return variationIn<T, N, 1>(pixels, layout.spatialShape, inside);
        case 2:
            return variationIn<T, N, 2>(pixels, layout.spatialShape, inside);
        case 3:
            return variationIn<T, N, 3>(pixels, layout.spatialShape, inside);
        default:
            return variationIn<T, N, 4>(pixels, layout.spatialShape, inside);
    }
}

// Which size walk a minimum size that auto chooses is for: the whole image's, which reads each
// small region's contrast against the noise, or the stitch's of the small regions on a chunk
// face, which cannot (their neighbours' means lie partly in other chunks) and so gets the
// smallest size that noise alone rarely reaches.
enum class AutomaticSizeWalk { readsContrast, plain };

// Sets Q (and, unless given, the statistical levels and minimum size) of an
// image of `pixelCount` pixels (those segmented), 2-D if `flat`, whose
// pixels are `itemSize` bytes, from its noise and slope; warns when the noise
// floor, not the image, set Q.
inline void chooseScaleOf(const srm::ImageVariation& variation, bool flat, std::int64_t pixelCount,
                          std::size_t itemSize, const ScaleChoice& choice, srm::SegmentOptions& options,
                          AutomaticSizeWalk sizeWalk) {
    const srm::SegmentOptions resolved = options.resolvedFor(itemSize);
    if (!choice.statisticalLevelsGiven) {
        options.statisticalLevels = std::min(srm::kAutomaticStatisticalLevels, resolved.levels);
    }
    const std::uint64_t statistical = options.resolvedFor(itemSize).statisticalLevels;
    options.Q = flat ? srm::automaticScale<2>(variation, resolved.levels, statistical, pixelCount)
                     : srm::automaticScale<3>(variation, resolved.levels, statistical, pixelCount);
    if (srm::scaleFromNoiseFloor(variation, options.Q, resolved.levels)) {
        char message[192];
        std::snprintf(message, sizeof message,
                      "Q=\"auto\" measured less than half a grey level of noise (a clean or synthetic image) and "
                      "assumed half a level, Q = %.6g; give Q to choose the scale yourself",
                      options.Q);
        if (PyErr_WarnEx(PyExc_UserWarning, message, 1) != 0) throw py::error_already_set();
    }
    if (!choice.minSizeGiven && sizeWalk == AutomaticSizeWalk::readsContrast) {
        options.minSize = flat ? srm::automaticMinSize<2>(pixelCount) : srm::automaticMinSize<3>(pixelCount);
        options.minSizeNoise = variation.noise;
    } else if (!choice.minSizeGiven) {
        options.minSize =
            flat ? srm::plainAutomaticMinSize<2>(options.Q, variation.noise, resolved.levels, statistical, pixelCount)
                 : srm::plainAutomaticMinSize<3>(options.Q, variation.noise, resolved.levels, statistical, pixelCount);
    }
}

// Sets Q (and, unless given, the statistical levels and minimum size) from
// the pixels (channels last, C-contiguous), measured without the interpreter
// lock (see chooseScaleOf).
template <typename T>
void chooseScale(const T* pixels, const ChannelLayout& layout, const std::optional<std::vector<std::uint8_t>>& mask,
                 const ScaleChoice& choice, srm::SegmentOptions& options) {
    const bool flat = layout.spatialShape.size() == 2;
    std::int64_t pixelCount = 1;
    for (const py::ssize_t extent : layout.spatialShape) pixelCount *= extent;
    srm::ImageVariation variation;
    {
        py::gil_scoped_release unlocked;
        if (mask) {
            const srm::MaskedPixels inside{mask->data()};
            variation = flat ? variationOfChannels<T, 2>(pixels, layout, inside)
                             : variationOfChannels<T, 3>(pixels, layout, inside);
            pixelCount = 0;
            for (const std::uint8_t flag : *mask) pixelCount += flag != 0 ? 1 : 0;
        } else {
            variation = flat ? variationOfChannels<T, 2>(pixels, layout, srm::EveryPixel{})
                             : variationOfChannels<T, 3>(pixels, layout, srm::EveryPixel{});
        }
    }
    chooseScaleOf(variation, flat, pixelCount, sizeof(T), choice, options, AutomaticSizeWalk::readsContrast);
}

}  // namespace zub
