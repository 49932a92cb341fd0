#pragma once

#include "srm/srm.hpp"

// Segmenter of a 3-D image: slices of rows of pixels, 6-neighbourhood.
template <typename T>
class SRM3D final : public SRM<T, 3> {
public:
    SRM3D(const ImageArray<T>& image, double Q) : SRM3D(image, srm::SegmentOptions{Q}) {}

    SRM3D(const ImageArray<T>& image, const srm::SegmentOptions& options) : SRM<T, 3>(options), imageArray(image) {
        // The last axis is looked up first, so an array with fewer than three
        // axes raises IndexError here.
        const pybind11::ssize_t columns = image.shape(2);
        const pybind11::ssize_t rows = image.shape(1);
        const pybind11::ssize_t slices = image.shape(0);
        img_ptr = this->checkedPixels(image.request());
        this->sizeTablesFor({columns, rows, slices});
        width = static_cast<std::int32_t>(columns);
        height = static_cast<std::int32_t>(rows);
        depth = static_cast<std::int32_t>(slices);
    }

    pybind11::array_t<T> getSegmentation() const override { return this->meansAsArray({depth, height, width}); }

private:
    void initializeRegions() override { this->resetRegions(img_ptr); }
    void initializeNeighbors() override { this->orderPairs(img_ptr, grid()); }
    void mergeAllNeighbors() override {
        this->mergePairs(grid(), [this](long long root1, long long root2) { return this->predicate(root1, root2); });
    }
    void updateAverages() override { this->spreadMeans(); }

    srm::PixelGrid<3> grid() const { return {width, height, depth}; }

    ImageArray<T> imageArray;  // keeps the pixels alive for the segmenter's life
    const T* img_ptr = nullptr;
    std::int32_t width = 0;   // extent of the last axis
    std::int32_t height = 0;  // extent of the middle axis
    std::int32_t depth = 0;   // extent of the first axis
};
