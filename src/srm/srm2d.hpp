#pragma once

#include "srm/srm.hpp"

// Segmenter of a 2-D image: rows of pixels, 4-neighbourhood.
template <typename T>
class SRM2D : public SRM<T, 2> {
public:
    SRM2D(const ImageArray<T>& image, double Q) : SRM<T, 2>(Q), imageArray(image) {
        // The last axis is looked up first, so an array with fewer than two
        // axes raises IndexError here.
        const py::ssize_t columns = image.shape(1);
        const py::ssize_t rows = image.shape(0);
        img_ptr = this->checkedPixels(image.request());
        const auto extents = this->sizeTablesFor({columns, rows});
        width = extents[0];
        height = extents[1];
    }

    py::array_t<T> getSegmentation() const override { return this->meansAsArray({height, width}); }

protected:
    void initializeRegions() override { this->resetRegions(img_ptr); }
    void initializeNeighbors() override { this->buildPairOrder(img_ptr, width, height, 1); }
    void mergeAllNeighbors() override { this->mergeAlongPairs({1, width}); }
    void updateAverages() override { this->spreadRootMeans(); }

private:
    ImageArray<T> imageArray;  // keeps the pixels alive for the segmenter's life
    const T* img_ptr = nullptr;
    std::int32_t width = 0;    // extent of the last axis
    std::int32_t height = 0;   // extent of the first axis
};
