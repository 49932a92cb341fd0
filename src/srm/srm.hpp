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

#include "srm/pacer.hpp"
#include "srm/pixel_grid.hpp"
#include "srm/segment_options.hpp"
#include "srm/segmentation_engine.hpp"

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
// its shape. The steps are those of the one engine
// (srm/segmentation_engine.hpp), on grey pixels that are all inside.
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

protected:
    using Engine = srm::SegmentationEngine<T, N>;
    using Index = typename Engine::Index;

    explicit SRM(const srm::SegmentOptions& options) : options_(options) {}

    // The steps of segment(), done by SRM2D and SRM3D on their grids.
    virtual void initializeRegions() = 0;
    virtual void initializeNeighbors() = 0;

    // The merge test, on two region roots.
    virtual bool predicate(long long root1, long long root2) const {
        return engine_->accepts(static_cast<Index>(root1), static_cast<Index>(root2));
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

    // The grid of the image's shape, its axes looked up last first: an array
    // with fewer than N axes raises IndexError at the first lookup.
    static srm::PixelGrid<N> gridOf(const ImageArray<T>& image) {
        std::array<pybind11::ssize_t, N> shape{};
        for (int axis = N - 1; axis >= 0; --axis) shape[axis] = image.shape(axis);
        return srm::gridOfShape<N>(shape);
    }

    // Sets up the engine for the pixels on this grid, which it refuses if
    // the pair codes cannot index it.
    void setUpEngine(const T* pixels, const srm::PixelGrid<N>& grid) {
        engine_.emplace(pixels, grid, srm::EveryPixel{}, options_);
    }

    // The shared work of the steps, as calls into the engine.

    void resetRegions() {
        engine_->resetRegions();
        regionsSet_ = true;
    }

    void orderPairs() { engine_->orderPairs(unpaced_); }

    // The merge walk, asking `predicate` of each pair of distinct regions,
    // then the size walk for a minimum region size.
    template <class Predicate>
    void mergePairs(Predicate&& predicate) {
        engine_->walk(unpaced_, [&](Index root1, Index root2, std::size_t) { return predicate(root1, root2); });
        engine_->sizeWalk(unpaced_);
    }

    void spreadMeans() { engine_->regions().spreadRootMeans(); }

    // A new C-contiguous array of the given shape holding each pixel's mean,
    // truncated toward zero: 0 before the regions were first set.
    pybind11::array_t<T> meansAsArray(const std::vector<pybind11::ssize_t>& shape) const {
        pybind11::array_t<T> result(shape);
        if (regionsSet_) {
            engine_->regions().writeMeans(result.mutable_data());
        } else {
            std::fill_n(result.mutable_data(), result.size(), T{0});
        }
        return result;
    }

private:
    srm::SegmentOptions options_;
    std::optional<Engine> engine_;
    bool regionsSet_ = false;  // whether the region tables hold regions yet
    srm::Pacer unpaced_;
};
