#pragma once

#include "srm/srm.hpp"

// Segmenter of a 2-D image: rows of pixels, 4-neighbourhood.
template <typename T>
class SRM2D final : public SRM<T, 2> {
public:
    SRM2D(const ImageArray<T>& image, double Q) : SRM2D(image, srm::SegmentOptions{Q}) {}

    SRM2D(const ImageArray<T>& image, const srm::SegmentOptions& options) : SRM<T, 2>(options), imageArray(image) {
        // The last axis is looked up first, so an array with fewer than two
        // axes raises IndexError here.
        const pybind11::ssize_t columns = image.shape(1);
        const pybind11::ssize_t rows = image.shape(0);
        img_ptr = this->checkedPixels(image.request());
        this->sizeTablesFor({columns, rows});
        width = static_cast<std::int32_t>(columns);
        height = static_cast<std::int32_t>(rows);
    }

    pybind11::array_t<T> getSegmentation() const override { return this->meansAsArray({height, width}); }

private:
    void initializeRegions() override { this->resetRegions(img_ptr); }
    void initializeNeighbors() override { this->orderPairs(img_ptr, grid()); }
    void mergeAllNeighbors() override {
        this->mergePairs(grid(), [this](long long root1, long long root2) { return this->predicate(root1, root2); });
    }
    void updateAverages() override { this->spreadMeans(); }

    srm::PixelGrid<2> grid() const { return {width, height}; }

    ImageArray<T> imageArray;  // keeps the pixels alive for the segmenter's life
    const T* img_ptr = nullptr;
    std::int32_t width = 0;   // extent of the last axis
    std::int32_t height = 0;  // extent of the first axis
};
