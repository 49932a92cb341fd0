#pragma once

#include <cstddef>
#include <cstdint>

#include "srm/pixel_grid.hpp"

namespace srm {

// Which pixels take part in a segmentation. The walks ask `inside(p)` of
// both pixels of a pair and skip the pair unless both are in; a pixel left
// out belongs to no region.

// Every pixel: the checks vanish at compile time.
struct EveryPixel {
    static constexpr bool kMasked = false;
    bool operator()(std::int64_t) const { return true; }
};

// The pixels whose flag is not 0. The flags must not change during the call
// (the caller keeps a copy of its own): they fix how many pairs there are.
struct MaskedPixels {
    static constexpr bool kMasked = true;
    const std::uint8_t* flags = nullptr;
    bool operator()(std::int64_t p) const { return flags[p] != 0; }
};

// The number of pixels `inside` keeps.
template <int N, class Inside>
std::int64_t insidePixelCount(const PixelGrid<N>& grid, const Inside& inside) {
    if constexpr (!Inside::kMasked) return grid.pixelCount();
    std::int64_t count = 0;
    for (std::int64_t p = 0; p < grid.pixelCount(); ++p) count += inside(p) ? 1 : 0;
    return count;
}

// The number of pairs of neighbouring pixels both of which `inside` keeps.
template <int N, class Inside>
std::int64_t insidePairCount(const PixelGrid<N>& grid, const Inside& inside) {
    if constexpr (!Inside::kMasked) return grid.pairCount();
    const auto offsets = grid.offsets();
    std::int64_t count = 0;
    std::int64_t p = 0;
    for (std::int64_t z = 0; z < grid.depth; ++z) {
        for (std::int64_t y = 0; y < grid.height; ++y) {
            for (std::int64_t x = 0; x < grid.width; ++x, ++p) {
                if (!inside(p)) continue;
                if (x + 1 < grid.width && inside(p + offsets[0])) ++count;
                if (y + 1 < grid.height && inside(p + offsets[1])) ++count;
                if constexpr (N == 3) {
                    if (z + 1 < grid.depth && inside(p + offsets[2])) ++count;
                }
            }
        }
    }
    return count;
}

}  // namespace srm
