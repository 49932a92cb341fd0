#pragma once

// A visiting order that follows edges: the pairs in order of the length of
// the gradient of the image smoothed by a Gaussian, so that two regions
// meeting at a weak edge grow up to the edge instead of into each other
// through the noise. The merge test still compares the means of the pixels
// as they are.
//
// The smoothing is fixed-point, so that every platform orders alike: integer
// taps summing to 2^16, one pass per axis, each rounding its weighted sum to
// the nearest level (halves up) and renormalising where the window leaves the
// image or the pixels kept. The first pass also scales the levels up to 2^16
// (smoothingGain): rounded to whole levels, a smooth area of an image of few
// levels (8-bit data in uint16) gives runs of equal differences, visited in
// code order, and its regions grow row by row into lines and rectangles along
// the axes.
//
// A pair's key is the whole gradient's length, not its own difference: a
// pair along x sees only the x part of the gradient, so that a region growing
// on a smooth bump would take the pairs within a square, not a disc, and its
// boundaries would run along the axes (benchmarks/quality/order_geometry.py).

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#if defined(__SSE2__) || defined(_M_X64) || defined(_M_AMD64)
#include <emmintrin.h>
#endif

#include "srm/pacer.hpp"
#include "srm/pair_order.hpp"
#include "srm/pixel_grid.hpp"
#include "srm/prefetch.hpp"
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

// ---- The visiting key: the length of the smoothed gradient at a pair ----
//
// For the pair of p and q = p + e_d, of smoothed levels s: its own
// difference a = s(q) - s(p) and, across each other axis b, the mean of the
// central differences at its two pixels, (c_b(p) + c_b(q)) / 2, where
// c_b(x) = (s(x + e_b) - s(x - e_b)) / 2, or the one-sided difference where
// only one of those two neighbours lies in the image and inside the mask, and
// 0 where neither does: a pixel left out is never read. The length is
// sqrt(a^2 + sum_b ((c_b(p) + c_b(q)) / 2)^2).
//
// In integers: with X_b = 2 c_b(p) + 2 c_b(q), sixteen times the squared
// length is K = (4 a)^2 + sum_b X_b^2, and the key round(sqrt(K) / 4), halves
// up, is floor((floor(sqrt(K)) + 2) / 4), with floor(sqrt(K)) exact. Of C
// channels, the largest channel's key.

// 16-bit levels' keys lie below 65535 sqrt(3) + 1 < 2^17: the counting sort's
// slots.
inline constexpr std::uint32_t kGradientKeySlots = std::uint32_t{1} << 17;

// An unsigned 128-bit number, for the squared lengths of 32-bit levels.
struct WideSquare {
    std::uint64_t high = 0;
    std::uint64_t low = 0;

    WideSquare& operator+=(const WideSquare& other) {
        const std::uint64_t low0 = low;
        low += other.low;
        high += other.high + (low < low0 ? 1 : 0);
        return *this;
    }
    bool operator>(const WideSquare& other) const { return high != other.high ? high > other.high : low > other.low; }
};

// v^2 for v < 2^63, as a WideSquare: by 32-bit halves.
inline WideSquare wideSquare(std::uint64_t v) {
    const std::uint64_t top = v >> 32;
    const std::uint64_t bottom = v & 0xFFFFFFFFu;
    const std::uint64_t cross = top * bottom;  // below 2^63: counted twice
    WideSquare square{top * top, bottom * bottom};
    for (int twice = 0; twice < 2; ++twice) square += WideSquare{cross >> 32, cross << 32};
    return square;
}

// round(sqrt(K) / 4), halves up, from K = sum of squares (below 2^64 - 2^33
// in 64 bits, below 2^72 in 128). The double square root is only a guess,
// within one of the true root (the double nearest K holds 53 of its bits,
// and its root needs at most 36), made exact by one integer step each way,
// so that every platform finds the same key. Keys past 32 bits (32-bit
// levels only) share the last.
inline std::uint32_t quarterRoot(std::uint64_t squared) {
    auto root = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(squared)));
    if (root * root > squared) --root;
    if ((root + 1) * (root + 1) <= squared) ++root;
    return static_cast<std::uint32_t>((root + 2) / 4);
}

inline std::uint32_t quarterRoot(const WideSquare& squared) {
    const double guess = std::ldexp(static_cast<double>(squared.high), 64) + static_cast<double>(squared.low);
    auto root = static_cast<std::uint64_t>(std::sqrt(guess));
    if (wideSquare(root) > squared) --root;
    if (!(wideSquare(root + 1) > squared)) ++root;
    const std::uint64_t key = (root + 2) / 4;
    return key > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(key);
}

// quarterRoot() of a K below 2^52 held exactly by a double: the same steps
// with the root in 32 bits and the squares in doubles, which hold every
// integer involved exactly, so that a loop of them vectorises.
inline std::uint32_t quarterRootOf(double squared) {
    const auto guess = static_cast<std::int32_t>(std::sqrt(squared));
    const auto below = static_cast<double>(guess);
    const std::int32_t root =
        guess - (below * below > squared ? 1 : 0) + ((below + 1.0) * (below + 1.0) <= squared ? 1 : 0);
    return static_cast<std::uint32_t>((root + 2) >> 2);
}

// out[i] = quarterRootOf(squared[i]) for i < n: with SSE2, two roots an
// instruction and the steps in its registers (the same exact keys).
inline void quarterRootsOf(const double* squared, std::size_t n, std::uint32_t* out) {
    std::size_t i = 0;
#if defined(__SSE2__) || defined(_M_X64) || defined(_M_AMD64)
    const __m128d one = _mm_set1_pd(1.0);
    const __m128i two = _mm_set1_epi32(2);
    for (; i + 2 <= n; i += 2) {
        const __m128d square = _mm_loadu_pd(squared + i);
        const __m128i guess = _mm_cvttpd_epi32(_mm_sqrt_pd(square));  // in the low two lanes
        const __m128d below = _mm_cvtepi32_pd(guess);
        const __m128d above = _mm_add_pd(below, one);
        // All ones (-1) in a lane where the step applies; the lanes' low halves.
        const __m128i over = _mm_shuffle_epi32(_mm_castpd_si128(_mm_cmpgt_pd(_mm_mul_pd(below, below), square)),
                                               _MM_SHUFFLE(3, 3, 2, 0));
        const __m128i under = _mm_shuffle_epi32(_mm_castpd_si128(_mm_cmple_pd(_mm_mul_pd(above, above), square)),
                                                _MM_SHUFFLE(3, 3, 2, 0));
        const __m128i root = _mm_sub_epi32(_mm_add_epi32(guess, over), under);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_srli_epi32(_mm_add_epi32(root, two), 2));
    }
#endif
    for (; i < n; ++i) out[i] = quarterRootOf(squared[i]);
}

// The gradient keys of the pairs of a smoothed image of C interleaved
// channels over the pixels `inside` keeps.
template <typename S, int N, int C, class Inside>
class GradientKeys {
public:
    GradientKeys(const S* levels, const PixelGrid<N>& grid, const Inside& inside)
        : levels_(levels),
          offsets_{1, grid.width, grid.width * grid.height},
          extents_{grid.width, grid.height, grid.depth},
          inside_(inside) {}

    const S* levels() const { return levels_; }

    // x, y and z of pixel p.
    std::array<std::int64_t, 3> coordinatesOf(std::int64_t p) const {
        const std::int64_t row = p / extents_[0];
        return {p - row * extents_[0], row % extents_[1], row / extents_[1]};
    }

    // The key of channel c of the pair of p (at `at`) and p + e_d: K in 64
    // bits while every term lies below 2^31 (always for 16-bit levels), in
    // 128 otherwise.
    std::uint32_t channelKey(std::int64_t p, const std::array<std::int64_t, 3>& at, int d, int c) const {
        const std::array<std::uint64_t, N> terms = termsOf(p, at, d, c);
        if constexpr (sizeof(S) > 2) {
            bool narrow = true;
            for (const std::uint64_t term : terms) narrow = narrow && term < (std::uint64_t{1} << 31);
            if (!narrow) {
                WideSquare sum;
                for (const std::uint64_t term : terms) sum += wideSquare(term);
                return quarterRoot(sum);
            }
        }
        std::uint64_t sum = 0;
        for (const std::uint64_t term : terms) sum += term * term;
        return quarterRoot(sum);
    }

    // The key of the pair of p (at `at`) and p + e_d: its largest channel's.
    std::uint32_t key(std::int64_t p, const std::array<std::int64_t, 3>& at, int d) const {
        std::uint32_t largest = channelKey(p, at, d, 0);
        for (int c = 1; c < C; ++c) largest = std::max(largest, channelKey(p, at, d, c));
        return largest;
    }

    // keys[d * width + x] = key(p, {x, y, z}, d) for the pairs of the row
    // (y, z) that exist (the others' entries are left as they are).
    void rowKeys(std::int64_t y, std::int64_t z, std::uint32_t* keys) const {
        const std::int64_t width = extents_[0];
        const std::int64_t start = (z * extents_[1] + y) * width;
        const std::array<bool, 3> rowInterior{true, y > 0 && y + 1 < extents_[1], z > 0 && z + 1 < extents_[2]};
        for (int d = 0; d < N; ++d) {
            if (d == 1 && y + 1 >= extents_[1]) continue;
            if (d == 2 && z + 1 >= extents_[2]) continue;
            std::uint32_t* out = keys + d * width;
            const std::int64_t pairEnd = d == 0 ? width - 1 : width;
            // The pixels x in [low, high) whose pairs' neighbours across
            // the pair all lie in the image: no checks.
            std::int64_t low = 0;
            std::int64_t high = 0;
            if constexpr (C == 1 && !Inside::kMasked) {
                bool interior = true;
                for (int b = 1; b < N; ++b) interior = interior && (b == d || rowInterior[static_cast<std::size_t>(b)]);
                if (interior) {
                    // Along x the last pixel has no pair; across, the first
                    // and the last have no neighbour on one side along x.
                    low = d == 0 ? 0 : 1;
                    high = std::max(low, width - 1);
                    if constexpr (sizeof(S) <= 2) {
                        interiorKeys(start, d, low, high, out);
                    } else {
                        interiorWideKeys(start, {y, z}, d, low, high, out);
                    }
                }
            }
            for (std::int64_t x = 0; x < pairEnd; ++x) {
                if (x == low && high > low) x = high;
                if (x >= pairEnd) break;
                const std::int64_t p = start + x;
                if constexpr (Inside::kMasked) {
                    if (!inside_(p) || !inside_(p + offsets_[d])) continue;
                }
                out[x] = key(p, {x, y, z}, d);
            }
        }
    }

private:
    std::int64_t level(std::int64_t p, int c) const { return static_cast<std::int64_t>(levels_[p * C + c]); }

    // The steps to the neighbours across a pair along d, along the other
    // axes (the second 0 in 2-D).
    std::array<std::int64_t, 2> acrossOffsets(int d) const {
        std::array<std::int64_t, 2> across{0, 0};
        int count = 0;
        for (int b = 0; b < N; ++b) {
            if (b != d) across[static_cast<std::size_t>(count++)] = offsets_[b];
        }
        return across;
    }

    // rowKeys() for x in [low, high) of the row from `start` along d, every
    // neighbour across the pair in the image: 16-bit grey levels, K below
    // 2^39, in doubles.
    void interiorKeys(std::int64_t start, int d, std::int64_t low, std::int64_t high, std::uint32_t* out) const {
        const S* p = levels_ + start;
        const S* q = p + offsets_[d];
        const auto [first, second] = acrossOffsets(d);
        auto difference = [](S a, S b) { return static_cast<double>(static_cast<std::int32_t>(a) - b); };
        // The squares by batches, then their roots.
        constexpr std::int64_t kBatch = 256;
        double squares[kBatch];
        for (std::int64_t from = low; from < high; from += kBatch) {
            const std::int64_t to = std::min(high, from + kBatch);
            for (std::int64_t x = from; x < to; ++x) {
                const double along = difference(q[x], p[x]);
                const double cross = difference(p[x + first], p[x - first]) + difference(q[x + first], q[x - first]);
                double square = 16.0 * along * along + cross * cross;
                if constexpr (N == 3) {
                    const double other =
                        difference(p[x + second], p[x - second]) + difference(q[x + second], q[x - second]);
                    square += other * other;
                }
                squares[x - from] = square;
            }
            quarterRootsOf(squares, static_cast<std::size_t>(to - from), out + from);
        }
    }

    // interiorKeys() for 32-bit grey levels: the terms in 64 bits without
    // checks, K and its root as channelKey() takes them while every term lies
    // below 2^31, and channelKey() itself for a pair with a larger one.
    void interiorWideKeys(std::int64_t start, const std::array<std::int64_t, 2>& row, int d, std::int64_t low,
                          std::int64_t high, std::uint32_t* out) const {
        const S* p = levels_ + start;
        const S* q = p + offsets_[d];
        const auto [first, second] = acrossOffsets(d);
        auto difference = [](S a, S b) { return static_cast<std::int64_t>(a) - static_cast<std::int64_t>(b); };
        auto magnitude = [](std::int64_t v) { return static_cast<std::uint64_t>(v < 0 ? -v : v); };
        constexpr std::uint64_t kNarrow = std::uint64_t{1} << 31;
        for (std::int64_t x = low; x < high; ++x) {
            const std::uint64_t along = magnitude(4 * difference(q[x], p[x]));
            const std::uint64_t cross =
                magnitude(difference(p[x + first], p[x - first]) + difference(q[x + first], q[x - first]));
            std::uint64_t other = 0;
            if constexpr (N == 3) {
                other = magnitude(difference(p[x + second], p[x - second]) + difference(q[x + second], q[x - second]));
            }
            if ((along | cross | other) < kNarrow) {
                out[x] = quarterRoot(along * along + cross * cross + other * other);
            } else {
                out[x] = channelKey(start + x, {x, row[0], row[1]}, d, 0);
            }
        }
    }

    // 2 c_b(x), x at `at` along b.
    std::int64_t doubledCentral(std::int64_t x, std::int64_t at, int b, int c) const {
        const std::int64_t step = offsets_[b];
        const bool low = at > 0 && inside_(x - step);
        const bool high = at + 1 < extents_[b] && inside_(x + step);
        if (low && high) return level(x + step, c) - level(x - step, c);
        if (high) return 2 * (level(x + step, c) - level(x, c));
        if (low) return 2 * (level(x, c) - level(x - step, c));
        return 0;
    }

    // The magnitudes whose squares K of channel c of the pair of p and
    // q = p + e_d sums: |4 a| and each |X_b| (q has p's coordinates across d).
    std::array<std::uint64_t, N> termsOf(std::int64_t p, const std::array<std::int64_t, 3>& at, int d, int c) const {
        const std::int64_t q = p + offsets_[d];
        auto magnitude = [](std::int64_t v) { return static_cast<std::uint64_t>(v < 0 ? -v : v); };
        std::array<std::uint64_t, N> terms{};
        terms[0] = magnitude(4 * (level(q, c) - level(p, c)));
        std::size_t next = 1;
        for (int b = 0; b < N; ++b) {
            if (b != d) terms[next++] = magnitude(doubledCentral(p, at[b], b, c) + doubledCentral(q, at[b], b, c));
        }
        return terms;
    }

    const S* levels_;
    std::array<std::int64_t, 3> offsets_;
    std::array<std::int64_t, 3> extents_;
    Inside inside_;
};

// The pairs of PixelPairs keyed by their gradient keys, for the sorts of
// srm/pair_order.hpp.
template <typename S, int N, int C, class Inside>
struct GradientKeyedPairs {
    GradientKeys<S, N, C, Inside> keys;
    PixelGrid<N> grid;
    Inside inside{};
    std::size_t count = 0;  // the number of pairs

    // Calls visit(code, key) for the pairs whose lower pixel lies in the
    // rows [rowBegin, rowEnd), in code order, as forEachPairInRows() does:
    // the keys of a row first, then its pairs.
    template <class Visit>
    void forEachInRows(std::int64_t rowBegin, std::int64_t rowEnd, Pacer& pacer, Visit&& visit) const {
        const std::int64_t width = grid.width;
        const auto offsets = grid.offsets();
        std::vector<std::uint32_t> rowKeys(static_cast<std::size_t>(N * width));
        for (std::int64_t rowIndex = rowBegin; rowIndex < rowEnd; ++rowIndex) {
            const std::int64_t z = rowIndex / grid.height;
            const std::int64_t y = rowIndex % grid.height;
            keys.rowKeys(y, z, rowKeys.data());
            const std::array<bool, 3> hasNext{true, y + 1 < grid.height, N == 3 && z + 1 < grid.depth};
            const std::int64_t start = rowIndex * width;
            for (std::int64_t x = 0; x < width; ++x) {
                const std::int64_t p = start + x;
                if constexpr (Inside::kMasked) {
                    if (!inside(p)) continue;
                }
                const auto code = static_cast<PairCode>(N * p);
                for (int d = 0; d < N; ++d) {
                    if (!(d == 0 ? x + 1 < width : hasNext[static_cast<std::size_t>(d)])) continue;
                    if constexpr (Inside::kMasked) {
                        if (!inside(p + offsets[static_cast<std::size_t>(d)])) continue;
                    }
                    visit(code + static_cast<PairCode>(d), rowKeys[static_cast<std::size_t>(d * width + x)]);
                }
            }
            pacer.advance(width);
        }
    }

    std::uint32_t keyOf(PairCode code, std::uint32_t first, std::uint32_t) const {
        return keys.key(first, keys.coordinatesOf(first), static_cast<int>(code % N));
    }

    // The pair's pixels and their neighbours across the rows and slices.
    void prefetchPair(std::uint32_t first, std::uint32_t second) const {
        const auto offsets = grid.offsets();
        for (const std::int64_t pixel : {std::int64_t{first}, std::int64_t{second}}) {
            prefetch(keys.levels() + pixel * C);
            for (int b = 1; b < N; ++b) {
                const std::int64_t step = offsets[static_cast<std::size_t>(b)];
                if (pixel >= step) prefetch(keys.levels() + (pixel - step) * C);
                if (pixel + step < grid.pixelCount()) prefetch(keys.levels() + (pixel + step) * C);
            }
        }
    }
};

// orderPairs() by the gradient keys of the image of `levels` grey levels
// smoothed by a Gaussian of deviation `sigma`: ascending key, ties by
// ascending code.
template <typename T, int N, int C, class Inside>
void orderPairsSmoothed(const PixelPairs<T, N, C, Inside>& pairs, double sigma, std::uint64_t levels, PairCode* codes,
                        Pacer& pacer, std::size_t threads = 1) {
    using S = SmoothedLevel<T>;
    const Table<S> smoothed = smoothedLevels(pairs, sigma, levels, pacer, threads);
    const GradientKeyedPairs<S, N, C, Inside> keyed{
        GradientKeys<S, N, C, Inside>(smoothed.data(), pairs.grid, pairs.inside), pairs.grid, pairs.inside,
        pairs.count};
    bool complete = false;
    if constexpr (sizeof(S) <= 2) {
        complete = countingOrderPairs<kGradientKeySlots>(keyed, codes, pacer, threads);
    } else {
        Table<PairCode> scratch(pairs.count);
        complete = radixOrderPairs<N>(keyed, codes, scratch.data(), pacer, threads);
    }
    if (!complete) listPairsInCodeOrder(pairs, codes, pacer);
}

}  // namespace srm
