#pragma once

// A visiting order that follows edges: the pairs in order of their difference
// in the image smoothed by a Gaussian, so that two regions meeting at a weak
// edge grow up to the edge instead of into each other through the noise. The
// merge test still compares the means of the pixels as they are.
//
// The smoothing is fixed-point, so that every platform orders alike: integer
// taps summing to 2^16, one pass per axis, each rounding its weighted sum to
// the nearest level (halves up) and renormalising where the window leaves the
// image or the pixels kept. The first pass also scales the levels up to 2^16
// (smoothingGain): rounded to whole levels, a smooth area of an image of few
// levels (8-bit data in uint16) gives runs of equal differences, visited in
// code order, and its regions grow row by row into lines and rectangles along
// the axes.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "srm/pacer.hpp"
#include "srm/pair_order.hpp"
#include "srm/pixel_grid.hpp"
#include "srm/region_forest.hpp"
#include "srm/thread_blocks.hpp"

namespace srm {

// The levels of a smoothed image: 8-bit pixels are smoothed into 16 bits,
// wider ones keep their own type.
template <typename T>
using SmoothedLevel = std::conditional_t<sizeof(T) == 1, std::uint16_t, T>;

inline constexpr std::uint64_t kTapTotal = std::uint64_t{1} << 16;

// The factor the first pass scales the levels by: the largest that keeps
// `levels` levels within 2^16, and 1 for more. 256 for 8-bit pixels of 256
// levels; one picture told its levels is smoothed to the same values in any
// pixel type.
inline std::uint64_t smoothingGain(std::uint64_t levels) { return levels >= kTapTotal ? 1 : kTapTotal / levels; }

// Refuses pixels that the gain would carry past the smoothed type: any at or
// above `levels` when the gain is above 1.
template <typename T, int N, int C, class Inside>
void checkSmoothedRange(const PixelPairs<T, N, C, Inside>& pairs, std::uint64_t levels, std::uint64_t gain) {
    if (gain == 1) return;
    const std::int64_t n = pairs.grid.pixelCount();
    std::uint64_t top = 0;
    for (std::int64_t p = 0; p < n; ++p) {
        if (!pairs.inside(p)) continue;
        for (int c = 0; c < C; ++c) top = std::max<std::uint64_t>(top, pairs.pixels[p * C + c]);
    }
    if (top >= levels) {
        throw std::invalid_argument("with order_sigma, every pixel must lie below levels (" + std::to_string(levels) +
                                    "): found " + std::to_string(top));
    }
}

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

// The integer type that holds a window's weighted sum, times the gain, plus
// half its weight: 32 bits when the pixels times the gain stay below 2^16
// (taps sum to 2^16), so that the loops vectorise; 64 bits otherwise.
template <typename V>
using WindowSum = std::conditional_t<sizeof(V) <= 2, std::uint32_t, std::uint64_t>;

// out = round(gain * sum w v / sum w) for one pixel, from the window's sum
// and weight (a full window divides by 2^16: a shift).
template <typename S, typename Sum>
S roundedLevel(Sum sum, std::uint64_t gain, std::uint64_t weight) {
    const Sum scaled = static_cast<Sum>(sum * static_cast<Sum>(gain) + static_cast<Sum>(weight / 2));
    return static_cast<S>(weight == kTapTotal ? scaled >> 16 : scaled / static_cast<Sum>(weight));
}

// One pass along `axis` over the rows [begin, end) (row r: y = r mod
// height, z = r / height) of an image whose every pixel is kept. Along the
// rows, the pixels whose window lies wholly in the row take a loop without
// bounds; across them, each row of the output sums whole rows of the input,
// tap by tap, into a row of sums. Integer sums: the same levels as pixel by
// pixel.
template <int C, typename S, typename V, int N>
void smoothRowsAlong(const V* in, S* out, const PixelGrid<N>& grid, int axis, const std::vector<std::uint64_t>& taps,
                     std::uint64_t gain, std::int64_t begin, std::int64_t end, Pacer& pacer) {
    using Sum = WindowSum<V>;
    const auto radius = static_cast<std::int64_t>(taps.size()) - 1;
    const std::int64_t width = grid.width;
    const std::int64_t rowLength = width * C;
    const std::int64_t slice = width * grid.height;
    const std::vector<Sum> narrowTaps(taps.begin(), taps.end());
    if (axis == 0) {
        for (std::int64_t row = begin; row < end; ++row) {
            const V* source = in + row * rowLength;
            S* target = out + row * rowLength;
            for (std::int64_t x = 0; x < width; ++x) {
                if (x - radius >= 0 && x + radius < width) {
                    // The run of pixels whose windows lie in the row.
                    const std::int64_t runEnd = width - radius;
                    for (std::int64_t i = x * C; i < runEnd * C; ++i) {
                        Sum sum = narrowTaps[0] * static_cast<Sum>(source[i]);
                        for (std::int64_t k = 1; k <= radius; ++k) {
                            sum += narrowTaps[static_cast<std::size_t>(k)] *
                                   (static_cast<Sum>(source[i - k * C]) + static_cast<Sum>(source[i + k * C]));
                        }
                        target[i] = roundedLevel<S>(sum, gain, kTapTotal);
                    }
                    x = runEnd - 1;
                    continue;
                }
                const std::int64_t first = x - radius < 0 ? -x : -radius;
                const std::int64_t last = x + radius >= width ? width - 1 - x : radius;
                std::uint64_t weight = 0;
                for (std::int64_t k = first; k <= last; ++k) weight += taps[static_cast<std::size_t>(k < 0 ? -k : k)];
                for (int c = 0; c < C; ++c) {
                    std::uint64_t sum = 0;
                    for (std::int64_t k = first; k <= last; ++k) {
                        sum += taps[static_cast<std::size_t>(k < 0 ? -k : k)] *
                               static_cast<std::uint64_t>(source[(x + k) * C + c]);
                    }
                    target[x * C + c] = roundedLevel<S>(sum, gain, weight);
                }
            }
            pacer.advance(width);
        }
        return;
    }
    // Across the rows: along y within each slice, or along z.
    const std::int64_t extent = axis == 1 ? grid.height : grid.depth;
    const std::int64_t step = (axis == 1 ? width : slice) * C;
    std::vector<Sum> sums(static_cast<std::size_t>(rowLength));
    for (std::int64_t row = begin; row < end; ++row) {
        const std::int64_t at = axis == 1 ? row % grid.height : row / grid.height;
        const std::int64_t first = at - radius < 0 ? -at : -radius;
        const std::int64_t last = at + radius >= extent ? extent - 1 - at : radius;
        const std::int64_t origin = row * rowLength;
        std::uint64_t weight = 0;
        std::fill(sums.begin(), sums.end(), Sum{0});
        for (std::int64_t k = first; k <= last; ++k) {
            const std::uint64_t tap = taps[static_cast<std::size_t>(k < 0 ? -k : k)];
            weight += tap;
            const Sum narrow = static_cast<Sum>(tap);
            const V* source = in + origin + k * step;
            for (std::size_t i = 0; i < sums.size(); ++i) sums[i] += narrow * static_cast<Sum>(source[i]);
        }
        S* target = out + origin;
        for (std::size_t i = 0; i < sums.size(); ++i) target[i] = roundedLevel<S>(sums[i], gain, weight);
        pacer.advance(width);
    }
}

// One pass along `axis` over an image whose every pixel is kept, its rows
// shared by `threads` threads.
template <int C, typename S, typename V, int N>
void smoothEveryPixelAlong(const V* in, S* out, const PixelGrid<N>& grid, int axis,
                           const std::vector<std::uint64_t>& taps, std::uint64_t gain, Pacer& pacer,
                           std::size_t threads) {
    const EvenBlocks rows(grid.height * grid.depth, threads);
    runBlocks(rows.count(), pacer, [&](std::size_t block, Pacer& own) {
        smoothRowsAlong<C>(in, out, grid, axis, taps, gain, rows.begin(block), rows.end(block), own);
    });
}

// One pass of the smoothing along `axis`: out = round(gain * sum w v / sum w)
// over the window's pixels that lie in the image and inside; 0 at the pixels
// left out.
template <int C, typename S, typename V, int N, class Inside>
void smoothAlong(const V* in, S* out, const PixelGrid<N>& grid, int axis, const std::vector<std::uint64_t>& taps,
                 std::uint64_t gain, const Inside& inside, Pacer& pacer, std::size_t threads) {
    if constexpr (!Inside::kMasked) {
        smoothEveryPixelAlong<C>(in, out, grid, axis, taps, gain, pacer, threads);
        return;
    }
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

// The pixels of `pairs`, of `levels` grey levels, smoothed by a Gaussian of
// deviation `sigma`, as SmoothedLevel<T> of the pixels' layout, scaled by
// smoothingGain(levels).
template <typename T, int N, int C, class Inside>
Table<SmoothedLevel<T>> smoothedLevels(const PixelPairs<T, N, C, Inside>& pairs, double sigma, std::uint64_t levels,
                                       Pacer& pacer, std::size_t threads = 1) {
    using S = SmoothedLevel<T>;
    const std::uint64_t gain = smoothingGain(levels);
    checkSmoothedRange(pairs, levels, gain);
    const std::vector<std::uint64_t> taps = gaussianTaps(sigma);
    const auto size = static_cast<std::size_t>(pairs.grid.pixelCount()) * C;
    Table<S> smoothed(size);
    smoothAlong<C>(pairs.pixels, smoothed.data(), pairs.grid, 0, taps, gain, pairs.inside, pacer, threads);
    Table<S> other(size);
    for (int axis = 1; axis < N; ++axis) {
        smoothAlong<C>(smoothed.data(), other.data(), pairs.grid, axis, taps, 1, pairs.inside, pacer, threads);
        smoothed.swap(other);
    }
    return smoothed;
}

// orderPairs() by the differences of the image of `levels` grey levels
// smoothed by a Gaussian of deviation `sigma`: ascending smoothed difference,
// ties by ascending code.
template <typename T, int N, int C, class Inside>
void orderPairsSmoothed(const PixelPairs<T, N, C, Inside>& pairs, double sigma, std::uint64_t levels, PairCode* codes,
                        Pacer& pacer, std::size_t threads = 1) {
    using S = SmoothedLevel<T>;
    const Table<S> smoothed = smoothedLevels(pairs, sigma, levels, pacer, threads);
    const PixelPairs<S, N, C, Inside> smoothedPairs{smoothed.data(), pairs.grid, pairs.inside, pairs.count};
    Table<PairCode> scratch;
    if constexpr (sizeof(S) == 4) scratch.resize(pairs.count);
    orderPairs(smoothedPairs, codes, scratch.data(), pacer, threads);
}

}  // namespace srm
