#pragma once

// Robust measures of an image, for choosing the merge test's scale from the
// image itself: the pixels' noise, and the slope of the smooth variation that
// the flat parts of the image carry (uneven lighting, a background gradient).

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include "srm/pixel_grid.hpp"

namespace srm {

struct ImageVariation {
    // The noise's standard deviation, in grey levels.
    double noise = 0.0;
    // The noise measured below kNoiseFloor and counts as that.
    bool noiseAtFloor = false;
    // The median gradient of the tiles that hold nothing but a plane and the
    // noise, in grey levels per pixel; 0 when no tile is that flat.
    double slope = 0.0;
};

namespace variation_detail {

// Φ⁻¹(3/4): a normal variable's median absolute value over its deviation.
constexpr double kMedianOfAbsoluteNormal = 0.6744897501960817;
// The residual kernel, the outer product of (1, -2, 1) with itself, vanishes
// on planes (and on x y); on white noise of deviation σ its residual has
// deviation 6 σ.
constexpr double kResidualGain = 6.0;
// About this many residuals are drawn: enough for a median within 1 %.
constexpr std::int64_t kResidualSamples = 1 << 17;
// A tile is flat when its plane fit leaves no more than this multiple of the
// noise's variance.
constexpr double kFlatVarianceRatio = 1.25;
// Tiles this many apart along an axis are compared: a smooth variation
// continues that far, the edge of one region seldom does (1, neighbouring
// tiles, let 3-D blobs and cells under strong noise pass for slopes).
constexpr std::int64_t kTileGap = 2;
// The median cosine between the compared gradients above which they make a
// slope.
constexpr double kAgreeingCosine = 0.5;

inline double medianOf(std::vector<double>& values) {
    if (values.empty()) return 0.0;
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// The stride per axis that draws about kResidualSamples of the pixels.
template <int N>
std::int64_t samplingStride(const PixelGrid<N>& grid) {
    const double share = static_cast<double>(grid.pixelCount()) / static_cast<double>(kResidualSamples);
    return share <= 1.0 ? 1 : static_cast<std::int64_t>(std::ceil(std::pow(share, 1.0 / N)));
}

// Where the noise grows with the signal (photon counts), the pooled median
// follows the typical pixel and leaves the brighter regions' noise beyond the
// merge test: they fall apart. The residuals are therefore also split into
// kNoiseBands bands of about equal count by the 3 × 3 sum around them, and
// the band three quarters up the order of the bands' deviations (the 6th of
// 8) is compared with the pooled value. Under noise of one deviation the
// bands differ only by their sampling error and by clipping at the ends of
// the range, a few per cent: kBandMargin of the pooled value is taken off the
// band's, so that such noise keeps the pooled value exactly.
constexpr int kNoiseBands = 8;
constexpr double kBandMargin = 0.05;
// Bands of fewer residuals than this (or than a 32nd of them) are not
// trusted; their bounds come from every kBoundarySampleStep-th key.
constexpr std::size_t kMinBandResiduals = 256;
constexpr std::size_t kBoundarySampleStep = 16;

// The median of residual magnitudes, read as a continuous quantity: the
// magnitudes are whole multiples of a step (1 for 8- and 16-bit images, 256
// for the quantised floats), each standing for the magnitudes that round to
// it, so the median is interpolated within the step around its element.
// Taking the element alone would give the noise only the values m / 4.05 and
// land unrelated images on one of them. The element is counted where the
// steps' range is no wider than a few times their number, selected in place
// otherwise; either way the same.
inline double medianMagnitude(double* first, double* last) {
    const auto count = static_cast<std::size_t>(last - first);
    std::int64_t step = 0;
    for (const double* value = first; value != last && step != 1; ++value)
        step = std::gcd(step, static_cast<std::int64_t>(*value));
    if (step == 0) return 0.0;
    const double unit = static_cast<double>(step);
    const std::size_t middle = count / 2;
    std::size_t below = 0, equal = 0;
    double median = 0.0;
    const double largest = *std::max_element(first, last) / unit;
    if (largest < 4.0 * static_cast<double>(count)) {
        std::vector<std::uint32_t> counts(static_cast<std::size_t>(largest) + 1, 0);
        if (step == 1) {  // no division in the common case
            for (const double* value = first; value != last; ++value) ++counts[static_cast<std::size_t>(*value)];
        } else {
            for (const double* value = first; value != last; ++value) ++counts[static_cast<std::size_t>(*value / unit)];
        }
        for (std::size_t steps = 0;; ++steps) {
            if (below + counts[steps] > middle) {
                median = static_cast<double>(steps);
                equal = counts[steps];
                break;
            }
            below += counts[steps];
        }
    } else {
        std::nth_element(first, first + middle, last);
        median = first[middle] / unit;
        for (const double* value = first; value != last; ++value) {
            below += *value / unit < median ? 1 : 0;
            equal += *value / unit == median ? 1 : 0;
        }
    }
    // The share of the element's own count that lies below the half.
    const double share = (0.5 * static_cast<double>(count) - static_cast<double>(below)) / static_cast<double>(equal);
    // Magnitude 0 stands for [0, 1/2) of a step, m > 0 for [m - 1/2, m + 1/2).
    const double interpolated = median == 0.0 ? 0.5 * share : median - 0.5 + share;
    return interpolated * unit;
}

inline double deviationOf(double* first, double* last) {
    if (first == last) return 0.0;
    return medianMagnitude(first, last) / (kMedianOfAbsoluteNormal * kResidualGain);
}

// The deviation of the band kNoiseBands × 3/4 up the order of the trusted
// bands' deviations, from the residuals' magnitudes and the 3 × 3 sums
// around them; 0 when no band is trusted.
inline double upperBandDeviation(const std::vector<double>& magnitudes, const std::vector<std::int64_t>& sums) {
    std::vector<std::int64_t> keys;
    keys.reserve(sums.size() / kBoundarySampleStep + 1);
    for (std::size_t i = 0; i < sums.size(); i += kBoundarySampleStep) keys.push_back(sums[i]);
    if (keys.empty()) return 0.0;
    std::sort(keys.begin(), keys.end());
    std::int64_t bounds[kNoiseBands - 1];
    for (int b = 1; b < kNoiseBands; ++b) bounds[b - 1] = keys[keys.size() * static_cast<std::size_t>(b) / kNoiseBands];
    std::vector<std::uint8_t> bandOf(sums.size());
    std::size_t starts[kNoiseBands + 1] = {};
    for (std::size_t i = 0; i < sums.size(); ++i) {
        // The number of bounds at or below the sum: a count without branches
        // where a binary search over seven bounds would mispredict.
        int band = 0;
        for (int b = 0; b < kNoiseBands - 1; ++b) band += bounds[b] <= sums[i];
        bandOf[i] = static_cast<std::uint8_t>(band);
        ++starts[band + 1];
    }
    for (int b = 0; b < kNoiseBands; ++b) starts[b + 1] += starts[b];
    std::vector<double> grouped(magnitudes.size());
    std::size_t next[kNoiseBands];
    std::copy(starts, starts + kNoiseBands, next);
    for (std::size_t i = 0; i < magnitudes.size(); ++i) grouped[next[bandOf[i]]++] = magnitudes[i];
    const std::size_t trusted = std::max(kMinBandResiduals, magnitudes.size() / 32);
    std::vector<double> deviations;
    for (int b = 0; b < kNoiseBands; ++b) {
        if (starts[b + 1] - starts[b] >= trusted)
            deviations.push_back(deviationOf(grouped.data() + starts[b], grouped.data() + starts[b + 1]));
    }
    if (deviations.empty()) return 0.0;
    std::sort(deviations.begin(), deviations.end());
    return deviations[(3 * (deviations.size() - 1) + 2) / 4];
}

// The part of an array that one call measures: a block of the array (the
// pixels given, `block` its grid, its first pixel at `origin` of the array),
// and within it the box [low, high) of array coordinates whose residual
// centres and tile origins it measures (x first). The block must hold one
// pixel around the box where the array does, and every tile it measures.
// The whole array is one window over itself.
template <int N>
struct MeasuredWindow {
    PixelGrid<N> array;
    PixelGrid<N> block;
    std::int64_t origin[3] = {0, 0, 0};
    std::int64_t low[3] = {0, 0, 0};
    std::int64_t high[3] = {0, 0, 0};

    static MeasuredWindow whole(const PixelGrid<N>& grid) {
        MeasuredWindow window;
        window.array = window.block = grid;
        window.high[0] = grid.width;
        window.high[1] = grid.height;
        window.high[2] = grid.depth;
        return window;
    }
};

// The sampled residuals of a window, in the array's order: each one's key
// (the array index of its centre, times the channels, plus its channel), its
// magnitude and the 3 × 3 sum around it. The residuals of the windows of a
// partition of the array, put together in the order of their keys, are the
// whole array's.
struct ResidualSamples {
    std::vector<std::uint64_t> keys;
    std::vector<double> magnitudes;
    std::vector<std::int64_t> sums;
};

// The first coordinate from `from` on that lies `offset` past a multiple of
// `by`.
inline std::int64_t firstOnLattice(std::int64_t from, std::int64_t offset, std::int64_t by) {
    if (from <= offset) return offset;
    return offset + (from - offset + by - 1) / by * by;
}

// The residuals of the kernel over each slice's rows and columns, at the
// sampled pixels (the array's sampling stride) whose 3 × 3 neighbourhood lies
// inside.
template <int C, typename T, int N, class Inside>
ResidualSamples sampledResiduals(const T* pixels, const MeasuredWindow<N>& window, const Inside& inside) {
    const PixelGrid<N>& grid = window.array;
    const std::int64_t width = window.block.width;
    const std::int64_t slice = window.block.width * window.block.height;
    const std::int64_t stride = samplingStride(grid);
    const std::int64_t zStride = N == 3 ? stride : 1;
    ResidualSamples samples;
    auto steps = [](std::int64_t first, std::int64_t end, std::int64_t by) {
        return end > first ? (end - first + by - 1) / by : 0;
    };
    const std::int64_t zFirst = firstOnLattice(window.low[2], 0, zStride);
    const std::int64_t yFirst = firstOnLattice(window.low[1], 1, stride);
    const std::int64_t xFirst = firstOnLattice(window.low[0], 1, stride);
    const std::int64_t zEnd = window.high[2];
    const std::int64_t yEnd = std::min(window.high[1], grid.height - 1);
    const std::int64_t xEnd = std::min(window.high[0], grid.width - 1);
    // The residuals of a window without a mask.
    const std::int64_t most =
        C * steps(zFirst, zEnd, zStride) * steps(yFirst, yEnd, stride) * steps(xFirst, xEnd, stride);
    samples.keys.reserve(static_cast<std::size_t>(most));
    samples.magnitudes.reserve(static_cast<std::size_t>(most));
    samples.sums.reserve(static_cast<std::size_t>(most));
    for (std::int64_t z = zFirst; z < zEnd; z += zStride) {
        for (std::int64_t y = yFirst; y < yEnd; y += stride) {
            for (std::int64_t x = xFirst; x < xEnd; x += stride) {
                const std::int64_t centre =
                    (z - window.origin[2]) * slice + (y - window.origin[1]) * width + (x - window.origin[0]);
                if constexpr (Inside::kMasked) {
                    bool whole = true;
                    for (std::int64_t dy = -1; dy <= 1 && whole; ++dy) {
                        for (std::int64_t dx = -1; dx <= 1; ++dx) whole = whole && inside(centre + dy * width + dx);
                    }
                    if (!whole) continue;
                }
                const auto key = static_cast<std::uint64_t>(((z * grid.height + y) * grid.width + x) * C);
                for (int c = 0; c < C; ++c) {
                    auto at = [&](std::int64_t dy, std::int64_t dx) {
                        return static_cast<std::int64_t>(pixels[(centre + dy * width + dx) * C + c]);
                    };
                    const std::int64_t corners = at(-1, -1) + at(-1, 1) + at(1, -1) + at(1, 1);
                    const std::int64_t sides = at(-1, 0) + at(1, 0) + at(0, -1) + at(0, 1);
                    const std::int64_t residual = corners - 2 * sides + 4 * at(0, 0);
                    samples.keys.push_back(key + static_cast<std::uint64_t>(c));
                    samples.magnitudes.push_back(std::abs(static_cast<double>(residual)));
                    samples.sums.push_back(corners + sides + at(0, 0));
                }
            }
        }
    }
    return samples;
}

// The noise from the array's residuals (in the order of their keys), pooled
// over the channels: the larger of their median absolute value (over the
// kernel's gain) and the upper band's, less the margin.
inline double noiseOfResiduals(ResidualSamples& samples) {
    const double band = upperBandDeviation(samples.magnitudes, samples.sums);
    const double pooled = deviationOf(samples.magnitudes.data(), samples.magnitudes.data() + samples.magnitudes.size());
    return std::max(pooled, band - kBandMargin * pooled);
}

// The slope seen by tiles of one side.
struct TileSlope {
    double slope = 0.0;
    // The pairs of flat tiles compared.
    std::size_t pairs = 0;
};

// The plane fitted to each channel of each tile of `side` pixels a side
// (tiles from the array's origin) whose origin lies in the window's box and
// which lies wholly in its block and inside, from every `step`-th pixel
// along each axis: the tiles' flat indices over the array's tiles, and per
// tile and channel the variance the fit leaves and its gradient (N axes, x
// first). Fitted tile by tile, the fits of a partition of the array into
// windows are the whole array's, less the tiles that no block holds whole.
struct TileFits {
    std::vector<std::int64_t> tiles;
    std::vector<double> variances;
    std::vector<double> gradients;
};

template <int N>
std::array<std::int64_t, 3> tileCounts(const PixelGrid<N>& grid, std::int64_t side) {
    return {grid.width / side, grid.height / side, N == 3 ? grid.depth / side : 1};
}

template <int C, typename T, int N, class Inside>
TileFits fitTiles(const T* pixels, const MeasuredWindow<N>& window, const Inside& inside, std::int64_t side,
                  std::int64_t step) {
    const std::array<std::int64_t, 3> tiles = tileCounts(window.array, side);
    const std::int64_t tileSides[3] = {side, side, N == 3 ? side : 1};
    const std::int64_t blockExtents[3] = {window.block.width, window.block.height, window.block.depth};
    const std::int64_t width = window.block.width;
    const std::int64_t slice = window.block.width * window.block.height;
    // The samples along an axis of a tile, and across its depth.
    const std::int64_t samples = side / step;
    const std::int64_t depthSamples = N == 3 ? samples : 1;
    const std::int64_t sampleCounts[3] = {samples, samples, depthSamples};
    const double count = static_cast<double>(samples * samples * depthSamples);
    // Each centred coordinate's sum of squares over a tile, in samples.
    const double moment = count * static_cast<double>(samples * samples - 1) / 12.0;
    const double centre = static_cast<double>(samples - 1) / 2.0;
    // The tiles whose origin lies in the box, along each axis.
    std::int64_t first[3], end[3];
    for (int a = 0; a < 3; ++a) {
        first[a] = (window.low[a] + tileSides[a] - 1) / tileSides[a];
        end[a] = std::min(tiles[a], (window.high[a] + tileSides[a] - 1) / tileSides[a]);
        // Those whose last sample lies in the block.
        while (end[a] > first[a] &&
               (end[a] - 1) * tileSides[a] + (sampleCounts[a] - 1) * step - window.origin[a] >= blockExtents[a])
            --end[a];
    }
    TileFits fits;
    for (std::int64_t tz = first[2]; tz < end[2]; ++tz) {
        for (std::int64_t ty = first[1]; ty < end[1]; ++ty) {
            for (std::int64_t tx = first[0]; tx < end[0]; ++tx) {
                const std::int64_t origin = (tz * tileSides[2] - window.origin[2]) * slice +
                                            (ty * side - window.origin[1]) * width + (tx * side - window.origin[0]);
                if constexpr (Inside::kMasked) {
                    bool whole = true;
                    for (std::int64_t z = 0; z < depthSamples && whole; ++z) {
                        for (std::int64_t y = 0; y < samples && whole; ++y) {
                            for (std::int64_t x = 0; x < samples; ++x)
                                whole = whole && inside(origin + (z * slice + y * width + x) * step);
                        }
                    }
                    if (!whole) continue;
                }
                fits.tiles.push_back((tz * tiles[1] + ty) * tiles[0] + tx);
                for (int c = 0; c < C; ++c) {
                    // Sums of the values less the tile's first, so that they
                    // stay small next to their squares.
                    const double base = static_cast<double>(pixels[origin * C + c]);
                    double sum = 0.0, squares = 0.0, along[3] = {0.0, 0.0, 0.0};
                    for (std::int64_t z = 0; z < depthSamples; ++z) {
                        for (std::int64_t y = 0; y < samples; ++y) {
                            const T* row = pixels + (origin + (z * slice + y * width) * step) * C + c;
                            double rowSum = 0.0, rowSquares = 0.0, rowAlong = 0.0;
                            for (std::int64_t x = 0; x < samples; ++x) {
                                const double value = static_cast<double>(row[x * step * C]) - base;
                                rowSum += value;
                                rowSquares += value * value;
                                rowAlong += (static_cast<double>(x) - centre) * value;
                            }
                            sum += rowSum;
                            squares += rowSquares;
                            along[0] += rowAlong;
                            along[1] += (static_cast<double>(y) - centre) * rowSum;
                            along[2] += (static_cast<double>(z) - centre) * rowSum;
                        }
                    }
                    double fitted = sum * sum / count;
                    for (int axis = 0; axis < N; ++axis) fitted += along[axis] * along[axis] / moment;
                    fits.variances.push_back((squares - fitted) / (count - 1.0 - N));
                    for (int axis = 0; axis < N; ++axis)
                        fits.gradients.push_back(along[axis] / moment / static_cast<double>(step));
                }
            }
        }
    }
    return fits;
}

// The slope from the fits of every tile of the array (`channels` each):
// over the pairs of tiles kTileGap apart along an axis whose fits leave only
// about the noise, the square root of the median product of their
// gradients, if their directions mostly agree.
template <int N>
TileSlope slopeOfFits(const TileFits& fits, const std::array<std::int64_t, 3>& tiles, int channels, double noise) {
    const double noiseVariance = noise * noise;
    const auto C = static_cast<std::size_t>(channels);
    // Each flat tile's gradient per channel, NaN for the others.
    const std::size_t tileCount = static_cast<std::size_t>(tiles[0] * tiles[1] * tiles[2]);
    std::vector<double> gradients(tileCount * C * N, std::numeric_limits<double>::quiet_NaN());
    for (std::size_t i = 0; i < fits.tiles.size(); ++i) {
        const auto tile = static_cast<std::size_t>(fits.tiles[i]);
        for (std::size_t c = 0; c < C; ++c) {
            if (fits.variances[i * C + c] > kFlatVarianceRatio * noiseVariance) continue;
            for (int axis = 0; axis < N; ++axis)
                gradients[(tile * C + c) * N + axis] = fits.gradients[(i * C + c) * N + axis];
        }
    }
    // The products of the gradients of neighbouring flat tiles: a smooth
    // variation gives the square of its slope, the noise and the edges of
    // regions smaller than the tiles nothing on average.
    std::vector<double> products;
    std::vector<double> cosines;
    const std::int64_t tileSteps[3] = {1, tiles[0], tiles[0] * tiles[1]};
    for (std::int64_t tz = 0; tz < tiles[2]; ++tz) {
        for (std::int64_t ty = 0; ty < tiles[1]; ++ty) {
            for (std::int64_t tx = 0; tx < tiles[0]; ++tx) {
                const std::int64_t at[3] = {tx, ty, tz};
                const std::int64_t tile = (tz * tiles[1] + ty) * tiles[0] + tx;
                for (int axis = 0; axis < N; ++axis) {
                    if (at[axis] + kTileGap >= tiles[axis]) continue;
                    const std::int64_t next = tile + kTileGap * tileSteps[axis];
                    for (std::size_t c = 0; c < C; ++c) {
                        const double* a = &gradients[(static_cast<std::size_t>(tile) * C + c) * N];
                        const double* b = &gradients[(static_cast<std::size_t>(next) * C + c) * N];
                        if (std::isnan(a[0]) || std::isnan(b[0])) continue;
                        double product = 0.0, lengthA = 0.0, lengthB = 0.0;
                        for (int d = 0; d < N; ++d) {
                            product += a[d] * b[d];
                            lengthA += a[d] * a[d];
                            lengthB += b[d] * b[d];
                        }
                        products.push_back(product);
                        const double lengths = std::sqrt(lengthA * lengthB);
                        cosines.push_back(lengths > 0.0 ? product / lengths : 0.0);
                    }
                }
            }
        }
    }
    TileSlope seen;
    seen.pairs = products.size();
    // Only a slope whose direction the tiles agree on is one: edges that
    // pass for flat give gradients of any direction.
    if (medianOf(cosines) >= kAgreeingCosine) seen.slope = std::sqrt(std::max(0.0, medianOf(products)));
    return seen;
}

}  // namespace variation_detail

// Tiles of this many pixels a side measure the slope first: 32 in 2-D, 16
// in 3-D. Where they see no slope, tiles twice as large look again while
// the image holds 2 (kTileGap + 1) of them along its shortest axis, and a
// slope they see counts from kLargerTilePairs pairs on. Tiles of a fixed side
// span less content the more a picture is enlarged: at 16 times, 32 pixels
// rise less than a grey level on a sky, and the rounding, not the slope,
// sets the directions of their fits.
template <int N>
constexpr std::int64_t kSlopeTileSide = N == 2 ? 32 : 16;
inline constexpr std::size_t kLargerTilePairs = 16;

// A noise below half a grey level (a clean or a constant image) counts as
// half a level: the rounding to levels leaves about that.
inline constexpr double kNoiseFloor = 0.5;

// The tile sides the slope may be measured with, for an array of that
// grid: from kSlopeTileSide on, doubling while the array holds
// 2 (kTileGap + 1) tiles of the side before along its shortest axis.
template <int N>
std::vector<std::int64_t> slopeTileSides(const PixelGrid<N>& grid) {
    std::int64_t shortest = std::min(grid.width, grid.height);
    if constexpr (N == 3) shortest = std::min(shortest, grid.depth);
    std::vector<std::int64_t> sides;
    for (std::int64_t side = kSlopeTileSide<N>;; side *= 2) {
        sides.push_back(side);
        if (4 * side * (variation_detail::kTileGap + 1) > shortest) break;
    }
    return sides;
}

// What a window contributes to its array's noise and slope: its residuals,
// and its tiles' fits for each of slopeTileSides(array).
struct VariationStatistics {
    variation_detail::ResidualSamples residuals;
    std::vector<variation_detail::TileFits> fits;
};

template <int C, typename T, int N, class Inside>
VariationStatistics measureWindow(const T* pixels, const variation_detail::MeasuredWindow<N>& window,
                                  const Inside& inside) {
    VariationStatistics statistics;
    statistics.residuals = variation_detail::sampledResiduals<C>(pixels, window, inside);
    for (const std::int64_t side : slopeTileSides(window.array)) {
        // Larger tiles sample as many pixels as the first: the cost of
        // every further side falls by 2^N.
        statistics.fits.push_back(
            variation_detail::fitTiles<C>(pixels, window, inside, side, side / kSlopeTileSide<N>));
    }
    return statistics;
}

// The noise and slope of an array of `grid` and `channels` channels from its
// statistics: the residuals in the order of their keys, and every tile's
// fits. `fitsOf(k)` gives the fits of slopeTileSides(grid)[k], asked for in
// increasing side, only as far as the slope needs.
template <int N, class FitsOf>
ImageVariation variationOfStatistics(variation_detail::ResidualSamples& residuals, const FitsOf& fitsOf,
                                     const PixelGrid<N>& grid, int channels) {
    ImageVariation variation;
    const double measured = variation_detail::noiseOfResiduals(residuals);
    variation.noiseAtFloor = measured < kNoiseFloor;
    variation.noise = std::max(kNoiseFloor, measured);
    const std::vector<std::int64_t> sides = slopeTileSides(grid);
    for (std::size_t k = 0; k < sides.size(); ++k) {
        const auto seen = variation_detail::slopeOfFits<N>(fitsOf(k), variation_detail::tileCounts(grid, sides[k]),
                                                           channels, variation.noise);
        if (k == 0 || seen.pairs >= kLargerTilePairs) variation.slope = seen.slope;
        if (variation.slope > 0.0) break;
    }
    return variation;
}

// The noise and slope of an image of C interleaved channels, over the pixels
// `inside` keeps.
template <int C, typename T, int N, class Inside>
ImageVariation measureVariation(const T* pixels, const PixelGrid<N>& grid, const Inside& inside) {
    const auto window = variation_detail::MeasuredWindow<N>::whole(grid);
    variation_detail::ResidualSamples residuals = variation_detail::sampledResiduals<C>(pixels, window, inside);
    const std::vector<std::int64_t> sides = slopeTileSides(grid);
    variation_detail::TileFits fits;
    auto fitsOf = [&](std::size_t k) -> const variation_detail::TileFits& {
        fits = variation_detail::fitTiles<C>(pixels, window, inside, sides[k], sides[k] / kSlopeTileSide<N>);
        return fits;
    };
    return variationOfStatistics<N>(residuals, fitsOf, grid, C);
}

}  // namespace srm
