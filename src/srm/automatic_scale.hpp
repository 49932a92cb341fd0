#pragma once

// The merge test's scale chosen from the image: Q="auto".

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "srm/noise_estimate.hpp"

namespace srm {

// The statistical levels and minimum region size that go with the chosen
// scale unless the caller gives them.
inline constexpr std::uint64_t kAutomaticStatisticalLevels = 16;

// The regions smaller than this join a neighbour after the merge pass,
// unless they stand out by more than the noise (srm/noise_contrast.hpp):
// 200 pixels in 2-D and 1000 voxels in 3-D, at most the pixel count. With
// the noise deciding which small regions are specks, the size need not
// shrink to spare small objects.
template <int N>
std::uint64_t automaticMinSize(std::int64_t pixelCount) {
    const std::int64_t cap = N == 2 ? 200 : 1000;
    return static_cast<std::uint64_t>(std::max<std::int64_t>(1, std::min(cap, pixelCount)));
}

// The minimum size for the small regions on a chunk's faces, which the
// stitch joins without reading contrast (a chunk sees only part of their
// neighbours; those inside a chunk take automaticMinSize's walk): the size from which the test, at scale Q, is not
// expected to leave even one region of noise standing apart. A region of s pixels whose mean is off by the test's bound
// b(s) against a large neighbour stands sqrt(s) b(s) / σ deviations of its mean off; n pixels hold about n / s such
// regions, each off that far with the normal tail's chance. The first size at which their expected number falls below
// one: noise specks go, an object of clear contrast stays whatever its size above it (16 pixels at a quarter megapixel
// under Q from the noise, fewer where a slope lowers Q). At most 200 pixels in 2-D and 1000 voxels in 3-D, and one
// 1024th (2048th in 3-D) of the pixels.
template <int N>
std::uint64_t plainAutomaticMinSize(double Q, double noise, std::uint64_t levels, std::uint64_t statisticalLevels,
                                    std::int64_t pixelCount) {
    const std::int64_t cap = N == 2 ? 200 : 1000;
    const std::int64_t largest = std::max<std::int64_t>(1, std::min(cap, pixelCount / (N == 2 ? 1024 : 2048)));
    const double range = static_cast<double>(levels);
    const double count = static_cast<double>(std::max<std::int64_t>(1, pixelCount));
    // The test's factor g² / 2Q, with its 0.1, over the noise's variance.
    const double factor = range * range / (2.0 * Q) * 0.1 / (noise * noise);
    const double logDelta = 2.0 * std::log(6.0 * count);
    for (std::int64_t size = 1; size < largest; ++size) {
        const double s = static_cast<double>(size);
        const double term = std::log(s + 1.0) * std::min(static_cast<double>(statisticalLevels), s) + logDelta;
        const double deviations = std::sqrt(factor * term);  // sqrt(s) b(s) / σ
        if (count / s * std::erfc(deviations / std::sqrt(2.0)) < 1.0) return static_cast<std::uint64_t>(size);
    }
    return static_cast<std::uint64_t>(largest);
}

// The scale for an image of `pixelCount` pixels (those segmented) whose
// merge test spans `levels` grey levels, counts `statisticalLevels` and sees
// `variation`. The smaller of two:
//
// - from the noise σ, Q = (levels / 2σ)²: the bound of the test is then a
//   fixed multiple of σ whatever the storage;
// - from the slope G of the flat parts: the largest Q at which the test still
//   lets the two halves of a region merge whose extent is that over which
//   the slope rises kSlopeRise of the levels, at most a quarter of the
//   image's side, though their means differ by half that rise. Without it a
//   background gradient under low noise breaks into bands. Where the slope's
//   content is smaller than a quarter of the image, the extent follows the
//   content, not the image: the same picture tiled gets the same Q, and
//   enlarged k times a Q about k^N times smaller, which cuts it as before.
inline constexpr double kSlopeRise = 1.0 / 16.0;

// Whether Q is the one the noise floor gives: the image showed less noise
// than that, and no slope lowered Q.
inline bool scaleFromNoiseFloor(const ImageVariation& variation, double Q, std::uint64_t levels) {
    return variation.noiseAtFloor && Q == std::pow(static_cast<double>(levels) / (2.0 * variation.noise), 2.0);
}

template <int N>
double automaticScale(const ImageVariation& variation, std::uint64_t levels, std::uint64_t statisticalLevels,
                      std::int64_t pixelCount) {
    const double range = static_cast<double>(levels);
    const double fromNoise = std::pow(range / (2.0 * variation.noise), 2.0);
    double scale = fromNoise;
    if (variation.slope > 0.0 && pixelCount > 1) {
        const double side = std::pow(static_cast<double>(pixelCount), 1.0 / N);
        const double extent = std::clamp(kSlopeRise * range / variation.slope, 1.0, std::max(1.0, side / 4.0));
        const double half = std::max(1.0, std::pow(extent, N) / 2.0);
        const double term = (std::log(half + 1.0) * std::min(static_cast<double>(statisticalLevels), half) +
                             2.0 * std::log(6.0 * static_cast<double>(pixelCount))) /
                            half;
        const double step = variation.slope * extent / 2.0;
        scale = std::min(fromNoise, range * range * 0.1 * term / (step * step));
    }
    // Q + Q stays finite, and Q stays positive.
    constexpr double kLargest = std::numeric_limits<double>::max() / 2;
    return std::clamp(scale, std::numeric_limits<double>::min(), kLargest);
}

}  // namespace srm
