#pragma once

#include <array>
#include <cstdint>
#include <iostream>
#include <limits>
#include <stdexcept>

namespace srm {

// Names a pair of neighbouring pixels: N * p + d for the pair from pixel p
// towards its forward neighbour along direction d (0: the next pixel in the
// row, 1: the next row, 2: the next slice).
using PairCode = std::uint32_t;

// The largest pixel count: three pair codes per pixel must fit a PairCode.
inline constexpr std::int64_t kMaxPixels = std::numeric_limits<PairCode>::max() / 3;

// The pixel grid of an N-dimensional image: `depth` slices (1 in 2-D) of
// `height` rows of `width` pixels, row-major, last axis fastest.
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

// The grid of an image of N axes whose extents, first axis first, `shape`
// holds (as NumPy gives them: the last axis is the row).
template <int N, class Shape>
PixelGrid<N> gridOfShape(const Shape& shape) {
    if constexpr (N == 2) {
        return {static_cast<std::int64_t>(shape[1]), static_cast<std::int64_t>(shape[0])};
    } else {
        return {static_cast<std::int64_t>(shape[2]), static_cast<std::int64_t>(shape[1]),
                static_cast<std::int64_t>(shape[0])};
    }
}

// The two pixels of a pair code, the lower index first.
template <int N>
class PairDecoder {
public:
    explicit PairDecoder(const PixelGrid<N>& grid) {
        const auto offsets = grid.offsets();
        for (int d = 0; d < N; ++d) step_[d] = static_cast<std::uint32_t>(offsets[d]);
    }

    std::array<std::uint32_t, 2> operator()(PairCode code) const {
        const std::uint32_t first = code / N;
        return {first, first + step_[code % N]};
    }

private:
    std::array<std::uint32_t, N> step_{};
};

// The pixel count of an image with these extents, or, for one the pair codes
// cannot index, a line on standard error and "Error: Image too large".
template <std::size_t N>
std::int64_t checkedPixelCount(const std::array<std::int64_t, N>& extents) {
    std::int64_t n = 1;
    for (const std::int64_t extent : extents) {
        if (extent > std::numeric_limits<std::int32_t>::max()) {
            std::cerr << "Image extent too large: " << extent << ", at most "
                      << std::numeric_limits<std::int32_t>::max() << std::endl;
            throw std::runtime_error("Error: Image too large");
        }
        // No overflow: NumPy keeps an array's element count within ssize_t,
        // and a zero extent ends the product at 0.
        n *= extent;
    }
    if (n > kMaxPixels) {
        std::cerr << "Image too large: " << n << " pixels, at most " << kMaxPixels << std::endl;
        throw std::runtime_error("Error: Image too large");
    }
    return n;
}

// checkedPixelCount() of a grid's extents, the row's first.
template <int N>
std::int64_t checkedPixelCountOf(const PixelGrid<N>& grid) {
    if constexpr (N == 2) {
        return checkedPixelCount(std::array<std::int64_t, 2>{grid.width, grid.height});
    } else {
        return checkedPixelCount(std::array<std::int64_t, 3>{grid.width, grid.height, grid.depth});
    }
}

}  // namespace srm
