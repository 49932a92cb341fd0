#pragma once

#include "srm/srm.hpp"

// Segmenter of a 3-D image: slices of rows of pixels, 6-neighbourhood.
template <typename T>
class SRM3D : public SRM<T, 3> {
public:
    SRM3D(const ImageArray<T>& image, double Q) : SRM3D(image, SRM<T, 3>::defaultOptions(Q)) {}

    SRM3D(const ImageArray<T>& image, const srm::SegmentOptions& options) : SRM<T, 3>(options), imageArray(image) {
        // The last axis is looked up first, so an array with fewer than three
        // axes raises IndexError here.
        const py::ssize_t columns = image.shape(2);
        const py::ssize_t rows = image.shape(1);
        const py::ssize_t slices = image.shape(0);
        img_ptr = this->checkedPixels(image.request());
        const auto extents = this->sizeTablesFor(img_ptr, {columns, rows, slices});
        width = extents[0];
        height = extents[1];
        depth = extents[2];
    }

    py::array_t<T> getSegmentation() const override { return this->meansAsArray({depth, height, width}); }

private:
    ImageArray<T> imageArray;  // keeps the pixels alive for the segmenter's life
    const T* img_ptr = nullptr;
    std::int32_t width = 0;    // extent of the last axis
    std::int32_t height = 0;   // extent of the middle axis
    std::int32_t depth = 0;    // extent of the first axis
};
