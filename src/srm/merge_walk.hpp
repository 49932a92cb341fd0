#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "srm/pacer.hpp"
#include "srm/pair_order.hpp"
#include "srm/region_forest.hpp"

namespace srm {

// Walks the pairs in the order given and joins the regions of each pair
// whose two pixels lie in different regions and that accept(root1, root2)
// lets merge; root1 is the region of the pair's lower pixel. offsets[d] is
// the index distance from a pixel to its forward neighbour along direction
// d, as in the pair codes.
template <int N, class Accept>
void mergeAlong(const PairCode* codes, std::size_t count, const std::array<std::int64_t, N>& offsets,
                RegionForest& regions, Pacer& pacer, Accept&& accept) {
    using Index = RegionForest::Index;
    const std::array<Index, N> step = [&] {
        std::array<Index, N> narrow{};
        std::copy(offsets.begin(), offsets.end(), narrow.begin());
        return narrow;
    }();
    auto pixelsOf = [&](PairCode code) {
        const Index first = static_cast<Index>(code / N);
        return std::array<Index, 2>{first, first + step[code % N]};
    };
    // While a pair is tested, the entries of a pair some places further on
    // are fetched from memory, so that they have arrived when its turn comes.
    constexpr std::size_t kPrefetchDistance = 16;
    for (std::size_t start = 0; start < count; start += kPacedPairs) {
        const std::size_t end = std::min(count, start + kPacedPairs);
        for (std::size_t i = start; i < end; ++i) {
            if (i + kPrefetchDistance < count) {
                const auto [first, second] = pixelsOf(codes[i + kPrefetchDistance]);
                regions.prefetch(first);
                regions.prefetch(second);
            }
            const auto [first, second] = pixelsOf(codes[i]);
            const Index root1 = regions.find(first);
            const Index root2 = regions.find(second);
            if (root1 != root2 && accept(root1, root2)) regions.merge(root1, root2);
        }
        pacer.advance(static_cast<std::int64_t>(end - start));
    }
}

}  // namespace srm
