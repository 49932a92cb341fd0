#pragma once

#include "srm/srm.hpp"

// Segmenter of a 2-D image: rows of pixels, 4-neighbourhood.
template <typename T>
class SRM2D final : public SRM<T, 2> {
public:
    SRM2D(const ImageArray<T>& image, double Q) : SRM<T, 2>(srm::SegmentOptions{Q}), imageArray(image) {
        const srm::PixelGrid<2> grid = this->gridOf(image);
        img_ptr = this->checkedPixels(image.request());
        this->setUpEngine(img_ptr, grid);
        width = static_cast<std::int32_t>(grid.width);
        height = static_cast<std::int32_t>(grid.height);
    }

    pybind11::array_t<T> getSegmentation() const override { return this->meansAsArray({height, width}); }

private:
    void initializeRegions() override { this->resetRegions(); }
    void initializeNeighbors() override { this->orderPairs(); }
    void mergeAllNeighbors() override {
        this->mergePairs([this](long long root1, long long root2) { return this->predicate(root1, root2); });
    }
    void updateAverages() override { this->spreadMeans(); }

    ImageArray<T> imageArray;  // keeps the pixels alive for the segmenter's life
    const T* img_ptr = nullptr;
    std::int32_t width = 0;   // extent of the last axis
    std::int32_t height = 0;  // extent of the first axis
};
