#pragma once

#include "srm/srm.hpp"

// Segmenter of a 2-D image: rows of pixels, 4-neighbourhood.
template <typename T>
class SRM2D : public SRM<T, 2> {
public:
    SRM2D(const ImageArray<T>& image, double Q) : SRM2D(image, SRM<T, 2>::defaultOptions(Q)) {}

    SRM2D(const ImageArray<T>& image, const srm::SegmentOptions& options) : SRM<T, 2>(options), imageArray(image) {
        // The last axis is looked up first, so an array with fewer than two
        // axes raises IndexError here.
        const py::ssize_t columns = image.shape(1);
        const py::ssize_t rows = image.shape(0);
        img_ptr = this->checkedPixels(image.request());
        const auto extents = this->sizeTablesFor(img_ptr, {columns, rows});
        width = extents[0];
        height = extents[1];
    }

    py::array_t<T> getSegmentation() const override { return this->meansAsArray({height, width}); }

private:
    ImageArray<T> imageArray;  // keeps the pixels alive for the segmenter's life
    const T* img_ptr = nullptr;
    std::int32_t width = 0;    // extent of the last axis
    std::int32_t height = 0;   // extent of the first axis
};
