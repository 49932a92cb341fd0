#pragma once

#include <cstddef>
#include <cstdint>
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

// Each pixel's region means, channel by channel, of pixels of `channels`
// interleaved values; pixels labelled 0 (left out of the segmentation) get
// 0. Integer values: the exact integer mean, truncated toward zero, as in
// writeExactMeans(). Floating-point values: the double sum in pixel order
// over the count, rounded to V.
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
    for (std::size_t i = 0; i < pixelCount; ++i) {
        V* pixel = out + i * channels;
        if (labels[i] == 0) {
            for (std::size_t c = 0; c < channels; ++c) pixel[c] = V{0};
            continue;
        }
        const std::size_t region = static_cast<std::size_t>(labels[i]) - 1;
        for (std::size_t c = 0; c < channels; ++c) {
            pixel[c] = static_cast<V>(sums[region * channels + c] / static_cast<Sum>(counts[region]));
        }
    }
}

}  // namespace srm
