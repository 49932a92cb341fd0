#pragma once

#include <array>
#include <cstdint>

namespace srm {

// The pixel grid of an N-dimensional image: `depth` slices (1 in 2-D) of
// `height` rows of `width` pixels, row-major, last axis fastest.
//
// Each pair of neighbouring pixels is named once, from its lower pixel p
// towards the forward neighbour along direction d (0: the next pixel in the
// row, 1: the next row, 2: the next slice), by its pair code N * p + d.
template <int N>
struct PixelGrid {
    static_assert(N == 2 || N == 3, "images are 2-D or 3-D");

    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t depth = 1;

    std::int64_t pixelCount() const { return width * height * depth; }

    // Index distance from a pixel to its forward neighbour, by direction.
    std::array<std::int64_t, N> offsets() const {
        if constexpr (N == 2) {
            return {1, width};
        } else {
            return {1, width, width * height};
        }
    }

    // Number of neighbouring pairs.
    std::int64_t pairCount() const {
        if (pixelCount() == 0) return 0;
        std::int64_t count = (width - 1) * height * depth + width * (height - 1) * depth;
        if constexpr (N == 3) count += width * height * (depth - 1);
        return count;
    }
};

}  // namespace srm
