#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "srm/merge_test.hpp"
#include "srm/merge_walk.hpp"
#include "srm/pacer.hpp"
#include "srm/pair_order.hpp"
#include "srm/pixel_grid.hpp"
#include "srm/pixel_mask.hpp"
#include "srm/region_forest.hpp"
#include "srm/segment_options.hpp"
#include "srm/smoothed_order.hpp"

namespace srm {

// Statistical Region Merging of an N-dimensional image of C interleaved
// channels, over the pixels `inside` keeps: the segmentation of
// zub_srm.segment() for colour images and masks (grey images without a mask
// go through the classes' SRM2D and SRM3D, the same steps with C = 1).
//
// A pair's difference is its largest channel difference; two regions merge
// when every channel passes the merge test, whose pixel count is that of the
// pixels inside. Pixels left out stay regions of one pixel that no pair
// reaches.
template <typename T, int N, int C, class Inside>
class ChannelSegmentation {
public:
    using Index = typename ChannelRegionForest<C>::Index;

    // `pixels` (and the flags `inside` reads) must outlive the segmentation.
    ChannelSegmentation(const T* pixels, const PixelGrid<N>& grid, const Inside& inside, const SegmentOptions& options)
        : options_(options.resolvedFor(sizeof(T))) {
        std::array<std::int64_t, N> extents{grid.width, grid.height};
        if constexpr (N == 3) extents[2] = grid.depth;
        const std::int64_t n = checkedPixelCount(extents);
        pairs_ = {pixels, grid, inside, static_cast<std::size_t>(insidePairCount(grid, inside))};
        regions_.sizeFor(static_cast<std::size_t>(n));
        test_.emplace(options_.Q, options_.levels, options_.statisticalLevels, insidePixelCount(grid, inside));
    }

    // The merge pass in visiting order; then, for a minimum region size, a
    // second walk over the same pairs joins every pair of regions of which
    // one is smaller (never across a pixel left out: no pair reaches it).
    void segment(Pacer& pacer) {
        regions_.reset(pairs_.pixels, options_.threads);
        order_.resize(pairs_.count);
        if (options_.orderSigma > 0.0) {
            orderPairsSmoothed(pairs_, options_.orderSigma, order_.data(), pacer, options_.threads);
        } else {
            Table<PairCode> scratch;
            if constexpr (sizeof(T) == 4) scratch.resize(pairs_.count);
            orderPairs(pairs_, order_.data(), scratch.data(), pacer, options_.threads);
        }
        mergeAlong<N>(order_.data(), order_.size(), pairs_.grid, regions_, pacer, [this](Index root1, Index root2) {
            return test_->template acceptsEvery<C>(regions_.meansOf(root1), regions_.sizeOf(root1),
                                                   regions_.meansOf(root2), regions_.sizeOf(root2));
        });
        const std::uint64_t minSize = options_.minSize;
        if (minSize <= 1) return;
        mergeAlong<N>(order_.data(), order_.size(), pairs_.grid, regions_, pacer, [&](Index root1, Index root2) {
            return regions_.sizeOf(root1) < minSize || regions_.sizeOf(root2) < minSize;
        });
    }

    // Frees the visiting order, which only segment() needs.
    void releasePairOrder() { Table<PairCode>().swap(order_); }

    // After segment(): each pixel inside its region's number, 1, 2, ... in
    // the order of each region's first pixel; 0 for the pixels left out.
    // Returns the number of regions.
    std::int32_t writeLabels(std::int32_t* labels) const {
        if constexpr (Inside::kMasked) {
            return regions_.writeLabels(labels, pairs_.inside);
        } else {
            return regions_.writeLabels(labels);
        }
    }

    // writeLabels() into a table of the segmentation's own, handed over; the
    // segmentation is then fit only to be destroyed.
    Table<std::int32_t> takeLabels(std::int32_t& regionCount) {
        return regions_.takeLabels(regionCount, pairs_.inside);
    }

private:
    SegmentOptions options_;
    PixelPairs<T, N, C, Inside> pairs_;
    ChannelRegionForest<C> regions_;
    std::optional<MergeTest> test_;
    Table<PairCode> order_;
};

}  // namespace srm
