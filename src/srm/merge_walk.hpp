#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "srm/pacer.hpp"
#include "srm/pixel_grid.hpp"
#include "srm/prefetch.hpp"
#include "srm/region_forest.hpp"

namespace srm {

// Walks the pairs in the order given and joins the regions of each pair
// whose two pixels lie in different regions and that accept(root1, root2)
// lets merge; root1 is the region of the pair's lower pixel.
template <int N, class Forest, class Accept>
void mergeAlong(const PairCode* codes, std::size_t count, const PixelGrid<N>& grid, Forest& regions, Pacer& pacer,
                Accept&& accept) {
    using Index = typename Forest::Index;
    const PairDecoder<N> decode(grid);
    for (std::size_t start = 0; start < count; start += kPacedPairs) {
        const std::size_t end = std::min(count, start + kPacedPairs);
        for (std::size_t i = start; i < end; ++i) {
            // The entries a merge test reads, for a pair some places on.
            if (i + kPrefetchDistance < count) {
                const auto [aheadFirst, aheadSecond] = decode(codes[i + kPrefetchDistance]);
                regions.prefetch(static_cast<Index>(aheadFirst));
                regions.prefetch(static_cast<Index>(aheadSecond));
            }
            const auto [first, second] = decode(codes[i]);
            const Index root1 = regions.find(static_cast<Index>(first));
            const Index root2 = regions.find(static_cast<Index>(second));
            if (root1 != root2 && accept(root1, root2)) regions.merge(root1, root2);
        }
        pacer.advance(static_cast<std::int64_t>(end - start));
    }
}

}  // namespace srm
