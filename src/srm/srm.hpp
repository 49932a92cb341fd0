#pragma once

#include <pybind11/numpy.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "srm/merge_test.hpp"
#include "srm/merge_walk.hpp"
#include "srm/pacer.hpp"
#include "srm/pair_order.hpp"
#include "srm/pixel_grid.hpp"
#include "srm/region_forest.hpp"
#include "srm/segment_options.hpp"

// The image as a segmenter takes it: a C-contiguous array of T, converted by
// the binding layer from whatever Python passes. An array whose buffer is not
// aligned for T is copied too: its pixels cannot be read in place.
template <typename T>
using ImageArray = pybind11::array_t<T, pybind11::array::c_style | pybind11::array::forcecast |
                                            pybind11::detail::npy_api::NPY_ARRAY_ALIGNED_>;

// Statistical Region Merging over an N-dimensional image of pixel type T.
//
// Starts from one region per pixel, visits every pair of neighbouring pixels
// once in order of increasing grey-level difference, and merges the two
// regions a pair joins whenever the merge test accepts that they share one
// mean. This base runs the steps and holds the test; SRM2D and SRM3D hold
// the image, check it, do each step on their own grid and give the result
// its shape.
template <typename T, int N>
class SRM {
    static_assert(std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t> ||
                      std::is_same_v<T, std::uint32_t>,
                  "pixels are unsigned 8-, 16- or 32-bit integers");

public:
    virtual ~SRM() = default;

    // Runs the whole segmentation from the current pixel values.
    virtual void segment() {
        initializeRegions();
        initializeNeighbors();
        mergeAllNeighbors();
        updateAverages();
    }

    // A new array of the image's shape, each pixel its region's mean
    // truncated toward zero.
    virtual pybind11::array_t<T> getSegmentation() const = 0;

    // segment(), reporting its progress to `pacer`, whose check may end it
    // by throwing; the segmenter is then fit only to be destroyed.
    void segmentWith(srm::Pacer& pacer) {
        struct Restore {
            SRM& self;
            ~Restore() { self.pacer_ = &self.unpaced_; }
        } restore{*this};
        pacer_ = &pacer;
        segment();
    }

    // segmentWith() for labels alone: the steps of segment() but the last,
    // which gives every pixel its region's mean.
    void segmentForLabelsWith(srm::Pacer& pacer) {
        struct Restore {
            SRM& self;
            ~Restore() { self.pacer_ = &self.unpaced_; }
        } restore{*this};
        pacer_ = &pacer;
        initializeRegions();
        initializeNeighbors();
        mergeAllNeighbors();
    }

    // After segment(): each pixel's region number, 1 for the region of pixel
    // 0 and so on in the order of each region's first pixel. Returns the
    // number of regions.
    std::int32_t writeLabels(std::int32_t* labels) const { return regions_.writeLabels(labels); }

    // writeLabels() into a table of the segmenter's own, handed over; the
    // segmenter is then fit only to be destroyed.
    srm::Table<std::int32_t> takeLabels(std::int32_t& regionCount) { return regions_.takeLabels(regionCount); }

    // Frees the visiting order, which only segment() needs.
    void releasePairOrder() { Table<srm::PairCode>().swap(order_); }

protected:
    template <typename V>
    using Table = srm::Table<V>;

    explicit SRM(const srm::SegmentOptions& options) : options_(options.resolvedFor(sizeof(T))) {}

    // The steps of segment(), done by SRM2D and SRM3D on their grids.
    virtual void initializeRegions() = 0;
    virtual void initializeNeighbors() = 0;

    // The merge test, on two region roots.
    virtual bool predicate(long long root1, long long root2) const {
        return test_->accepts(regions_.meanOf(static_cast<Index>(root1)), regions_.sizeOf(static_cast<Index>(root1)),
                              regions_.meanOf(static_cast<Index>(root2)), regions_.sizeOf(static_cast<Index>(root2)));
    }

    virtual void mergeAllNeighbors() = 0;
    virtual void updateAverages() = 0;

    // Construction: checks the array's dimension count, item size and data
    // pointer, in this order, and returns the pixels.
    static const T* checkedPixels(const pybind11::buffer_info& info) {
        if (info.ndim != N) {
            std::cerr << "Expected " << N << "D array, but got " << info.ndim << std::endl;
            throw std::runtime_error(N == 2 ? "Error: Expected 2D array" : "Error: Expected 3D array");
        }
        if (info.itemsize != static_cast<pybind11::ssize_t>(sizeof(T))) {
            std::cerr << "Expected int data type, but got item size: " << info.itemsize << std::endl;
            throw std::runtime_error("Error: Incorrect data type");
        }
        if (info.ptr == nullptr) {
            std::cerr << "img_ptr is null!" << std::endl;
            throw std::runtime_error("Error: img_ptr is null!");
        }
        return static_cast<const T*>(info.ptr);
    }

    // Refuses a grid the pair codes cannot index, then sizes the region
    // tables and sets up the merge test for it.
    void sizeTablesFor(const srm::PixelGrid<N>& grid) {
        std::array<std::int64_t, N> extents{grid.width, grid.height};
        if constexpr (N == 3) extents[2] = grid.depth;
        const std::int64_t n = srm::checkedPixelCount(extents);
        regions_.sizeFor(static_cast<std::size_t>(n));
        test_.emplace(options_.Q, options_.levels, options_.statisticalLevels,
                      options_.assumedPixelCount > 0 ? options_.assumedPixelCount : n);
    }

    // The shared work of the steps, on the grid of the concrete class.

    void resetRegions(const T* pixels) {
        regions_.reset(pixels, options_.threads);
        regionsSet_ = true;
    }

    void orderPairs(const T* pixels, const srm::PixelGrid<N>& grid) {
        const auto pairCount = static_cast<std::size_t>(grid.pairCount());
        order_.resize(pairCount);
        Table<srm::PairCode> scratch;
        if constexpr (sizeof(T) == 4) scratch.resize(pairCount);
        srm::orderPairs(pixels, grid, order_.data(), scratch.data(), *pacer_, options_.threads);
    }

    // The merge pass in visiting order, asking `predicate` of each pair of
    // distinct regions; then, for a minimum region size, a second walk in
    // the same order joins every pair of regions of which one is smaller.
    // Once that walk is past all pairs on a region's border, the region has
    // reached the minimum or is the whole image.
    template <class Predicate>
    void mergePairs(const srm::PixelGrid<N>& grid, Predicate&& predicate) {
        srm::mergeAlong<N>(order_.data(), order_.size(), grid, regions_, *pacer_, predicate);
        const std::uint64_t minSize = options_.minSize;
        if (minSize <= 1) return;
        srm::mergeAlong<N>(order_.data(), order_.size(), grid, regions_, *pacer_, [&](Index root1, Index root2) {
            return regions_.sizeOf(root1) < minSize || regions_.sizeOf(root2) < minSize;
        });
    }

    void spreadMeans() { regions_.spreadRootMeans(); }

    // A new C-contiguous array of the given shape holding each pixel's mean,
    // truncated toward zero: 0 before the regions were first set.
    pybind11::array_t<T> meansAsArray(const std::vector<pybind11::ssize_t>& shape) const {
        pybind11::array_t<T> result(shape);
        if (regionsSet_) {
            regions_.writeMeans(result.mutable_data());
        } else {
            std::fill_n(result.mutable_data(), result.size(), T{0});
        }
        return result;
    }

private:
    using Index = srm::RegionForest::Index;

    srm::SegmentOptions options_;
    srm::RegionForest regions_;
    std::optional<srm::MergeTest> test_;
    bool regionsSet_ = false;  // whether the region tables hold regions yet
    // The pair codes in visiting order, built afresh by every segment().
    Table<srm::PairCode> order_;
    srm::Pacer unpaced_;
    srm::Pacer* pacer_ = &unpaced_;
};
