#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

namespace srm {

// Each pixel's region mean, exact: the integer sum of the region's grey
// levels over its pixel count, truncated toward zero. labels[] numbers the
// regions 1 to regionCount. (The merge test's running means are doubles,
// formed merge by merge, and can fall a hair short of an integer mean.)
template <typename T, typename Label>
void writeExactMeans(const T* pixels, const Label* labels, std::size_t pixelCount, Label regionCount, T* out) {
    // At most 2^32 - 1 times fewer than 2^31 pixels: the sums fit 64 bits.
    std::vector<std::uint64_t> sums(static_cast<std::size_t>(regionCount), 0);
    std::vector<std::uint32_t> counts(static_cast<std::size_t>(regionCount), 0);
    for (std::size_t i = 0; i < pixelCount; ++i) {
        const std::size_t region = static_cast<std::size_t>(labels[i]) - 1;
        sums[region] += pixels[i];
        ++counts[region];
    }
    for (std::size_t i = 0; i < pixelCount; ++i) {
        const std::size_t region = static_cast<std::size_t>(labels[i]) - 1;
        out[i] = static_cast<T>(sums[region] / counts[region]);
    }
}

// The sums of writeRegionMeans() for floating-point values, scaled by
// 2^-kOverflowScale: fewer than 2^31 pixels of finite doubles then sum to a
// finite double, where the plain sums of values near the double's limit
// overflow.
inline constexpr int kOverflowScale = 32;

// The means of the regions whose double sum overflowed (sums[] not finite),
// from sums scaled by 2^-kOverflowScale (exact but for subnormal values, far
// below such sums' rounding), kept within the region's values: rounding
// must not carry a mean of values at the double's limit beyond it.
template <typename V, typename Label>
void rescueOverflowedMeans(const V* values, const Label* labels, std::size_t pixelCount, std::size_t channels,
                           const std::vector<double>& sums, const std::vector<std::uint32_t>& counts,
                           std::vector<double>& means) {
    constexpr double kInfinity = std::numeric_limits<double>::infinity();
    std::vector<double> scaled(sums.size(), 0.0), smallest(sums.size(), kInfinity), largest(sums.size(), -kInfinity);
    for (std::size_t i = 0; i < pixelCount; ++i) {
        if (labels[i] == 0) continue;
        const std::size_t region = static_cast<std::size_t>(labels[i]) - 1;
        for (std::size_t c = 0; c < channels; ++c) {
            const std::size_t s = region * channels + c;
            if (std::isfinite(sums[s])) continue;
            const double value = static_cast<double>(values[i * channels + c]);
            scaled[s] += std::ldexp(value, -kOverflowScale);
            smallest[s] = std::min(smallest[s], value);
            largest[s] = std::max(largest[s], value);
        }
    }
    for (std::size_t s = 0; s < sums.size(); ++s) {
        if (std::isfinite(sums[s])) continue;
        const double mean = std::ldexp(scaled[s] / static_cast<double>(counts[s / channels]), kOverflowScale);
        means[s] = mean > largest[s] ? largest[s] : mean < smallest[s] ? smallest[s] : mean;
    }
}

// Each pixel's region means, channel by channel, of pixels of `channels`
// interleaved values; pixels labelled 0 (left out of the segmentation) get
// 0. Integer values: the exact integer mean, truncated toward zero, as in
// writeExactMeans(). Floating-point values: the double sum in pixel order
// over the count, rounded to V. A region whose sum overflows a double is
// summed again, scaled by 2^-kOverflowScale, and its mean kept between the
// region's smallest and largest value, so that no mean leaves the values'
// range; every other mean is the plain quotient.
template <typename V, typename Label>
void writeRegionMeans(const V* values, const Label* labels, std::size_t pixelCount, std::size_t channels,
                      Label regionCount, V* out) {
    using Sum = std::conditional_t<std::is_floating_point_v<V>, double, std::uint64_t>;
    std::vector<Sum> sums(static_cast<std::size_t>(regionCount) * channels, Sum{0});
    std::vector<std::uint32_t> counts(static_cast<std::size_t>(regionCount), 0);
    for (std::size_t i = 0; i < pixelCount; ++i) {
        if (labels[i] == 0) continue;
        const std::size_t region = static_cast<std::size_t>(labels[i]) - 1;
        for (std::size_t c = 0; c < channels; ++c)
            sums[region * channels + c] += static_cast<Sum>(values[i * channels + c]);
        ++counts[region];
    }
    std::vector<double> means;
    if constexpr (std::is_floating_point_v<V>) {
        means.resize(sums.size());
        for (std::size_t s = 0; s < sums.size(); ++s) means[s] = sums[s] / static_cast<double>(counts[s / channels]);
        if (std::any_of(sums.begin(), sums.end(), [](double sum) { return !std::isfinite(sum); })) {
            rescueOverflowedMeans(values, labels, pixelCount, channels, sums, counts, means);
        }
    }
    for (std::size_t i = 0; i < pixelCount; ++i) {
        V* pixel = out + i * channels;
        if (labels[i] == 0) {
            for (std::size_t c = 0; c < channels; ++c) pixel[c] = V{0};
            continue;
        }
        const std::size_t region = static_cast<std::size_t>(labels[i]) - 1;
        for (std::size_t c = 0; c < channels; ++c) {
            if constexpr (std::is_floating_point_v<V>) {
                pixel[c] = static_cast<V>(means[region * channels + c]);
            } else {
                pixel[c] = static_cast<V>(sums[region * channels + c] / counts[region]);
            }
        }
    }
}

}  // namespace srm
