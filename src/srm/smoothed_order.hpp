#pragma once

// A visiting order that follows edges: the pairs in order of their difference
// in the image smoothed by a Gaussian, so that two regions meeting at a weak
// edge grow up to the edge instead of into each other through the noise. The
// merge test still compares the means of the pixels as they are.
//
// The smoothing is fixed-point, so that every platform orders alike: integer
// taps summing to 2^16, one pass per axis, each rounding its weighted sum to
// the nearest level (halves up) and renormalising where the window leaves the
// image or the pixels kept.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "srm/pacer.hpp"
#include "srm/pair_order.hpp"
#include "srm/pixel_grid.hpp"
#include "srm/region_forest.hpp"

namespace srm {

// The levels of a smoothed image: 8-bit pixels gain 8 bits of fraction, wider
// ones keep their own type.
template <typename T>
using SmoothedLevel = std::conditional_t<sizeof(T) == 1, std::uint16_t, T>;

template <typename T>
constexpr std::uint64_t kSmoothingGain = sizeof(T) == 1 ? 256 : 1;

inline constexpr std::uint64_t kTapTotal = std::uint64_t{1} << 16;

// The largest deviation taken: its window is 193 pixels across.
inline constexpr double kLargestOrderSigma = 32.0;

// The taps w_0 .. w_r of a Gaussian of deviation `sigma`, r = ceil(3 sigma):
// w_k = round(2^16 g_k / (g_0 + 2 (g_1 + ... + g_r))), g_k = exp(-k^2 / (2
// sigma^2)), and w_0 what brings w_0 + 2 (w_1 + ... + w_r) to 2^16.
inline std::vector<std::uint64_t> gaussianTaps(double sigma) {
    const auto radius = static_cast<std::size_t>(std::ceil(3.0 * sigma));
    std::vector<double> shape(radius + 1, 1.0);
    double wings = 0.0;
    for (std::size_t k = 1; k <= radius; ++k) {
        const double distance = static_cast<double>(k);
        shape[k] = std::exp(-(distance * distance) / (2.0 * sigma * sigma));
        wings += shape[k];
    }
    const double total = 1.0 + 2.0 * wings;
    std::vector<std::uint64_t> taps(radius + 1, 0);
    std::uint64_t outer = 0;
    for (std::size_t k = 1; k <= radius; ++k) {
        taps[k] = static_cast<std::uint64_t>(std::floor(static_cast<double>(kTapTotal) * shape[k] / total + 0.5));
        outer += taps[k];
    }
    taps[0] = kTapTotal - 2 * outer;
    return taps;
}

// One pass of the smoothing along `axis`: out = round(gain * sum w v / sum w)
// over the window's pixels that lie in the image and inside; 0 at the pixels
// left out.
template <int C, typename S, typename V, int N, class Inside>
void smoothAlong(const V* in, S* out, const PixelGrid<N>& grid, int axis, const std::vector<std::uint64_t>& taps,
                 std::uint64_t gain, const Inside& inside, Pacer& pacer) {
    const auto offsets = grid.offsets();
    const std::int64_t step = offsets[static_cast<std::size_t>(axis)];
    const std::int64_t extents[3] = {grid.width, grid.height, grid.depth};
    const std::int64_t extent = extents[axis];
    const auto radius = static_cast<std::int64_t>(taps.size()) - 1;
    std::int64_t p = 0;
    for (std::int64_t z = 0; z < grid.depth; ++z) {
        for (std::int64_t y = 0; y < grid.height; ++y) {
            for (std::int64_t x = 0; x < grid.width; ++x, ++p) {
                if (!inside(p)) {
                    for (int c = 0; c < C; ++c) out[p * C + c] = 0;
                    continue;
                }
                const std::int64_t at = axis == 0 ? x : axis == 1 ? y : z;
                const std::int64_t first = at - radius < 0 ? -at : -radius;
                const std::int64_t last = at + radius >= extent ? extent - 1 - at : radius;
                std::uint64_t sums[C] = {};
                std::uint64_t weight = 0;
                for (std::int64_t k = first; k <= last; ++k) {
                    const std::int64_t q = p + k * step;
                    if constexpr (Inside::kMasked) {
                        if (!inside(q)) continue;
                    }
                    const std::uint64_t tap = taps[static_cast<std::size_t>(k < 0 ? -k : k)];
                    weight += tap;
                    for (int c = 0; c < C; ++c) sums[c] += tap * static_cast<std::uint64_t>(in[q * C + c]);
                }
                for (int c = 0; c < C; ++c) {
                    const std::uint64_t scaled = sums[c] * gain + weight / 2;
                    // A full window divides by 2^16: a shift.
                    out[p * C + c] = static_cast<S>(weight == kTapTotal ? scaled >> 16 : scaled / weight);
                }
            }
            pacer.advance(grid.width);
        }
    }
}

// The pixels of `pairs` smoothed by a Gaussian of deviation `sigma`, as
// SmoothedLevel<T> of the pixels' layout.
template <typename T, int N, int C, class Inside>
Table<SmoothedLevel<T>> smoothedLevels(const PixelPairs<T, N, C, Inside>& pairs, double sigma, Pacer& pacer) {
    using S = SmoothedLevel<T>;
    const std::vector<std::uint64_t> taps = gaussianTaps(sigma);
    const auto size = static_cast<std::size_t>(pairs.grid.pixelCount()) * C;
    Table<S> smoothed(size);
    smoothAlong<C>(pairs.pixels, smoothed.data(), pairs.grid, 0, taps, kSmoothingGain<T>, pairs.inside, pacer);
    Table<S> other(size);
    for (int axis = 1; axis < N; ++axis) {
        smoothAlong<C>(smoothed.data(), other.data(), pairs.grid, axis, taps, 1, pairs.inside, pacer);
        smoothed.swap(other);
    }
    return smoothed;
}

// orderPairs() by the differences of the image smoothed by a Gaussian of
// deviation `sigma`: ascending smoothed difference, ties by ascending code.
template <typename T, int N, int C, class Inside>
void orderPairsSmoothed(const PixelPairs<T, N, C, Inside>& pairs, double sigma, PairCode* codes, Pacer& pacer) {
    using S = SmoothedLevel<T>;
    const Table<S> smoothed = smoothedLevels(pairs, sigma, pacer);
    const PixelPairs<S, N, C, Inside> smoothedPairs{smoothed.data(), pairs.grid, pairs.inside, pairs.count};
    Table<PairCode> scratch;
    if constexpr (sizeof(S) == 4) scratch.resize(pairs.count);
    orderPairs(smoothedPairs, codes, scratch.data(), pacer);
}

}  // namespace srm
