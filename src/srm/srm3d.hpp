#pragma once

#include "srm/srm.hpp"

// Segmenter of a 3-D image: slices of rows of pixels, 6-neighbourhood.
template <typename T>
class SRM3D final : public SRM<T, 3> {
public:
    SRM3D(const ImageArray<T>& image, double Q) : SRM<T, 3>(srm::SegmentOptions{Q}), imageArray(image) {
        const srm::PixelGrid<3> grid = this->gridOf(image);
        img_ptr = this->checkedPixels(image.request());
        this->setUpEngine(img_ptr, grid);
        width = static_cast<std::int32_t>(grid.width);
        height = static_cast<std::int32_t>(grid.height);
        depth = static_cast<std::int32_t>(grid.depth);
    }

    pybind11::array_t<T> getSegmentation() const override { return this->meansAsArray({depth, height, width}); }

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
    std::int32_t height = 0;  // extent of the middle axis
    std::int32_t depth = 0;   // extent of the first axis
};
