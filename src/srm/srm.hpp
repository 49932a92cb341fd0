#pragma once

#include <pybind11/numpy.h>

#include <array>
#include <cstdint>
#include <iostream>
#include <limits>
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

namespace py = pybind11;

// The image as a segmenter takes it: a C-contiguous array of T, converted by
// the binding layer from whatever Python passes. An array whose buffer is not
// aligned for T is copied too: its pixels cannot be read in place.
template <typename T>
using ImageArray =
    py::array_t<T, py::array::c_style | py::array::forcecast | py::detail::npy_api::NPY_ARRAY_ALIGNED_>;

// Statistical Region Merging over an N-dimensional image of pixel type T.
//
// Starts from one region per pixel, visits every pair of neighbouring pixels
// once in order of increasing grey-level difference, and merges the two
// regions a pair joins whenever the merge test accepts that they share one
// mean. The concrete SRM2D and SRM3D hold the image, check it and give the
// result its shape; the steps are the same for both.
template <typename T, int N>
class SRM {
    static_assert(std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t> ||
                      std::is_same_v<T, std::uint32_t>,
                  "pixels are unsigned 8-, 16- or 32-bit integers");

public:
    // The number of grey levels of T.
    static constexpr std::uint64_t kPixelLevels = std::uint64_t{1} << (8 * sizeof(T));

    // Largest pixel count: three pair codes per pixel must fit 32 bits.
    static constexpr std::int64_t kMaxPixels = std::numeric_limits<std::uint32_t>::max() / 3;

    // The options of the six classes: the pixel type's whole range, no
    // minimum region size.
    static srm::SegmentOptions defaultOptions(double Q) {
        srm::SegmentOptions options;
        options.Q = Q;
        options.levels = kPixelLevels;
        options.statisticalLevels = kPixelLevels;
        return options;
    }

    virtual ~SRM() = default;

    // Runs the whole segmentation from the current pixel values.
    virtual void segment() {
        srm::Pacer unpaced;
        segmentWith(unpaced);
    }

    // The same, reporting its progress to `pacer`, whose check may end it by
    // throwing; the segmenter is then fit only to be destroyed.
    void segmentWith(srm::Pacer& pacer) {
        initializeRegions();
        initializeNeighbors(pacer);
        mergeAllNeighbors(pacer);
        if (options_.minSize > 1) mergeSmallRegions(pacer);
        updateAverages();
    }

    // A new array of the image's shape, each pixel its region's mean
    // truncated toward zero.
    virtual py::array_t<T> getSegmentation() const = 0;

    // After segment(): each pixel's region number, 1 for the region of pixel
    // 0 and so on in the order of each region's first pixel. Returns the
    // number of regions.
    std::int32_t writeLabels(std::int32_t* labels) const { return regions_.writeLabels(labels); }

    // Each pixel's region mean truncated toward zero.
    void writeMeans(T* out) const { regions_.writeMeans(out); }

    // Frees the visiting order, which only segment() needs.
    void releasePairOrder() { Table<srm::PairCode>().swap(order_); }

    std::int64_t pixelCount() const { return grid_.pixelCount(); }

protected:
    template <typename V>
    using Table = srm::Table<V>;

    explicit SRM(const srm::SegmentOptions& options) : options_(options) {}

    // Construction: checks the array's dimension count, item size and data
    // pointer, in this order, and returns the pixels.
    static const T* checkedPixels(const py::buffer_info& info) {
        if (info.ndim != N) {
            std::cerr << "Expected " << N << "D array, but got " << info.ndim << std::endl;
            throw std::runtime_error(N == 2 ? "Error: Expected 2D array" : "Error: Expected 3D array");
        }
        if (info.itemsize != static_cast<py::ssize_t>(sizeof(T))) {
            std::cerr << "Expected int data type, but got item size: " << info.itemsize << std::endl;
            throw std::runtime_error("Error: Incorrect data type");
        }
        if (info.ptr == nullptr) {
            std::cerr << "img_ptr is null!" << std::endl;
            throw std::runtime_error("Error: img_ptr is null!");
        }
        return static_cast<const T*>(info.ptr);
    }

    // Refuses images whose extents or pixel count the segmenter cannot
    // index, then sizes the region tables and sets up the merge test.
    // `extents` lists the axes last first; returns them as the segmenter
    // stores them.
    std::array<std::int32_t, N> sizeTablesFor(const T* pixels, const std::array<py::ssize_t, N>& extents) {
        std::int64_t n = 1;
        for (const py::ssize_t extent : extents) {
            if (extent > std::numeric_limits<std::int32_t>::max()) {
                std::cerr << "Image extent too large: " << extent << ", at most "
                          << std::numeric_limits<std::int32_t>::max() << std::endl;
                throw std::runtime_error("Error: Image too large");
            }
            // No overflow: NumPy keeps an array's element count within
            // ssize_t, and a zero extent ends the product at 0.
            n *= extent;
        }
        if (n > kMaxPixels) {
            std::cerr << "Image too large: " << n << " pixels, at most " << kMaxPixels << std::endl;
            throw std::runtime_error("Error: Image too large");
        }

        pixels_ = pixels;
        grid_.width = extents[0];
        grid_.height = extents[1];
        if constexpr (N == 3) grid_.depth = extents[2];
        regions_.resize(static_cast<std::size_t>(n));
        test_.emplace(options_.Q, options_.levels, options_.statisticalLevels, n);

        std::array<std::int32_t, N> stored{};
        std::copy(extents.begin(), extents.end(), stored.begin());
        return stored;
    }

    // A new C-contiguous array of the given shape holding each pixel's mean,
    // truncated toward zero.
    py::array_t<T> meansAsArray(const std::vector<py::ssize_t>& shape) const {
        py::array_t<T> result(shape);
        writeMeans(result.mutable_data());
        return result;
    }

private:
    // One region per pixel. Runs first, so that a segmentation that fails
    // for memory leaves each pixel its own grey level.
    void initializeRegions() { regions_.reset(pixels_); }

    // The visiting order of the pairs (see orderPairs).
    void initializeNeighbors(srm::Pacer& pacer) {
        const auto pairCount = static_cast<std::size_t>(grid_.pairCount());
        order_.resize(pairCount);
        Table<srm::PairCode> scratch;
        if constexpr (sizeof(T) == 4) scratch.resize(pairCount);
        srm::orderPairs(pixels_, grid_, order_.data(), scratch.data(), pacer);
    }

    void mergeAllNeighbors(srm::Pacer& pacer) {
        const srm::MergeTest& test = *test_;
        srm::mergeAlong<N>(order_.data(), order_.size(), grid_.offsets(), regions_, pacer,
                           [&](std::int32_t root1, std::int32_t root2) {
                               return test.accepts(regions_.meanOf(root1), regions_.sizeOf(root1),
                                                   regions_.meanOf(root2), regions_.sizeOf(root2));
                           });
    }

    // A second walk in the same order joins every pair of regions of which
    // one is smaller than the minimum size. Once the walk is past all pairs
    // on a region's border, the region has reached the minimum or is the
    // whole image.
    void mergeSmallRegions(srm::Pacer& pacer) {
        const std::uint64_t minSize = options_.minSize;
        srm::mergeAlong<N>(order_.data(), order_.size(), grid_.offsets(), regions_, pacer,
                           [&](std::int32_t root1, std::int32_t root2) {
                               return regions_.sizeOf(root1) < minSize || regions_.sizeOf(root2) < minSize;
                           });
    }

    void updateAverages() { regions_.spreadRootMeans(); }

    srm::SegmentOptions options_;
    const T* pixels_ = nullptr;
    srm::PixelGrid<N> grid_;
    srm::RegionForest regions_;
    std::optional<srm::MergeTest> test_;
    // The pair codes in visiting order, built afresh by every segment().
    Table<srm::PairCode> order_;
};
