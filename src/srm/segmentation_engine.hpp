#pragma once

// The one engine of Statistical Region Merging: the set-up (extents check,
// region tables, merge test) and the steps reset, order, merge walk and size
// walk, for an N-dimensional image of C interleaved channels over the pixels
// `inside` keeps. zub_srm.segment(), the SRM2D and SRM3D classes and the
// chunks of a chunked segmentation all run it.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "srm/merge_test.hpp"
#include "srm/merge_walk.hpp"
#include "srm/noise_contrast.hpp"
#include "srm/pacer.hpp"
#include "srm/pair_order.hpp"
#include "srm/pixel_grid.hpp"
#include "srm/pixel_mask.hpp"
#include "srm/region_forest.hpp"
#include "srm/segment_options.hpp"
#include "srm/smoothed_order.hpp"

namespace srm {

// The merge test of a segmentation with these (resolved) options of
// `pixelCount` pixels, or of the pixel count the options assume instead.
inline MergeTest mergeTestFor(const SegmentOptions& options, std::int64_t pixelCount) {
    return MergeTest(options.Q, options.levels, options.statisticalLevels,
                     options.assumedPixelCount > 0 ? options.assumedPixelCount : pixelCount);
}

// A pair's difference is its largest channel difference; two regions merge
// when every channel passes the merge test, whose pixel count is that of the
// pixels inside. Pixels left out stay regions of one pixel that no pair
// reaches.
template <typename T, int N, int C = 1, class Inside = EveryPixel>
class SegmentationEngine {
public:
    using Forest = ChannelRegionForest<C>;
    using Index = typename Forest::Index;

    // Refuses a grid the pair codes cannot index, then sizes the region
    // tables and sets up the merge test. `pixels` (and the flags `inside`
    // reads) must outlive the engine.
    SegmentationEngine(const T* pixels, const PixelGrid<N>& grid, const Inside& inside, const SegmentOptions& options)
        : options_(options.resolvedFor(sizeof(T))) {
        const std::int64_t n = checkedPixelCountOf(grid);
        pairs_ = {pixels, grid, inside, static_cast<std::size_t>(insidePairCount(grid, inside))};
        regions_.sizeFor(static_cast<std::size_t>(n));
        pixelCount_ = insidePixelCount(grid, inside);
        test_.emplace(mergeTestFor(options_, pixelCount_));
    }

    // All four steps: the segmentation of the pixels.
    void segment(Pacer& pacer) {
        resetRegions();
        orderPairs(pacer);
        mergeWalk(pacer);
        sizeWalk(pacer);
    }

    // One region per pixel.
    void resetRegions() {
        regions_.reset(pairs_.pixels, options_.threads);
        refusedKept_ = false;
    }

    // The pairs in visiting order: by their own differences, or by those of
    // the smoothed image when the options ask for it.
    void orderPairs(Pacer& pacer) {
        order_.resize(pairs_.count);
        if (options_.orderSigma > 0.0) {
            orderPairsSmoothed(pairs_, options_.orderSigma, options_.levels, order_.data(), pacer, options_.threads);
        } else {
            Table<PairCode> scratch;
            if constexpr (sizeof(T) == 4) scratch.resize(pairs_.count);
            srm::orderPairs(pairs_, order_.data(), scratch.data(), pacer, options_.threads);
        }
    }

    // The merge walk with the merge test. Before a size walk it keeps the
    // pairs the test refused, in order: only they can still join two
    // regions, and the size walk need not pass over the others (when they
    // grow past a quarter of all pairs, it passes over all).
    void mergeWalk(Pacer& pacer) {
        refused_.clear();
        refusedKept_ = false;
        if (options_.minSize <= 1) {
            walk(pacer, [this](Index root1, Index root2, std::size_t) { return accepts(root1, root2); });
            return;
        }
        const std::size_t most = order_.size() / 4;
        refused_.reserve(most);
        bool overflowed = false;
        walk(pacer, [&](Index root1, Index root2, std::size_t i) {
            if (accepts(root1, root2)) return true;
            if (refused_.size() < most) {
                refused_.push_back(order_[i]);
            } else {
                overflowed = true;
            }
            return false;
        });
        refusedKept_ = !overflowed;
        if (overflowed) Table<PairCode>().swap(refused_);
    }

    // The merge walk with another rule, accept(root1, root2, i).
    template <class Accept>
    void walk(Pacer& pacer, Accept&& accept) {
        walkPairs(CodedPairs<N>(order_.data(), order_.size(), pairs_.grid, sparseReadAhead()), regions_, pacer, accept);
    }

    // The size walk for the options' minimum size (never across a pixel
    // left out: no pair reaches it); with a noise for it, a small region
    // that stands out from its neighbours by more than that noise stays
    // (srm/noise_contrast.hpp).
    void sizeWalk(Pacer& pacer) {
        const CodedPairs<N> pairs =
            refusedKept_ ? CodedPairs<N>(refused_.data(), refused_.size(), pairs_.grid, sparseReadAhead())
                         : CodedPairs<N>(order_.data(), order_.size(), pairs_.grid, sparseReadAhead());
        const WalkedPairs walked = refusedKept_ ? WalkedPairs::refused : WalkedPairs::every;
        if (options_.minSizeNoise > 0.0) {
            contrastSizeWalk(pairs, regions_, pacer, options_.minSize,
                             NoiseContrast(options_.minSizeNoise, options_.minSize, pixelCount_, 2 * N), walked);
        } else {
            srm::sizeWalk(pairs, regions_, pacer, options_.minSize, walked);
        }
    }

    // The read-ahead of the walks for these pixels and tables.
    SparseReadAhead sparseReadAhead() const { return sparseReadAheadFor<T>(regions_.size() * Forest::kBytesPerPixel); }

    // The merge test on two region roots (for grey levels, the one mean
    // each: the same decision in fewer steps).
    bool accepts(Index root1, Index root2) const {
        if constexpr (C == 1) {
            return test_->accepts(regions_.meanOf(root1), regions_.sizeOf(root1), regions_.meanOf(root2),
                                  regions_.sizeOf(root2));
        } else {
            return test_->template acceptsEvery<C>(regions_.meansOf(root1), regions_.sizeOf(root1),
                                                   regions_.meansOf(root2), regions_.sizeOf(root2));
        }
    }

    // Frees the visiting order, which only the walks need.
    void releasePairOrder() {
        Table<PairCode>().swap(order_);
        Table<PairCode>().swap(refused_);
        refusedKept_ = false;
    }

    // After the walks: each pixel inside its region's number, 1, 2, ... in
    // the order of each region's first pixel; 0 for the pixels left out.
    // Returns the number of regions.
    std::int32_t writeLabels(std::int32_t* labels) const {
        if constexpr (Inside::kMasked) {
            return regions_.writeLabels(labels, pairs_.inside);
        } else {
            return regions_.writeLabels(labels);
        }
    }

    // writeLabels() into a table of the engine's own, handed over; the
    // engine is then fit only to be destroyed.
    Table<std::int32_t> takeLabels(std::int32_t& regionCount) {
        return regions_.takeLabels(regionCount, pairs_.inside);
    }

    const SegmentOptions& options() const { return options_; }
    const PixelGrid<N>& grid() const { return pairs_.grid; }
    Forest& regions() { return regions_; }
    const Forest& regions() const { return regions_; }

private:
    SegmentOptions options_;
    PixelPairs<T, N, C, Inside> pairs_;
    Forest regions_;
    std::optional<MergeTest> test_;
    std::int64_t pixelCount_ = 0;  // inside
    // The pair codes in visiting order, built afresh by every orderPairs().
    Table<PairCode> order_;
    // The pairs the last merge walk's test refused, in visiting order, if
    // it kept them for the size walk.
    Table<PairCode> refused_;
    bool refusedKept_ = false;
};

}  // namespace srm
