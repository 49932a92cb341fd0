#pragma once

#include <cstddef>
#include <cstdint>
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

}  // namespace srm
