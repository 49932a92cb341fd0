#pragma once

#include <cstddef>
#include <cstdint>

namespace srm {

// The number of grey levels of a pixel type of this many bytes.
constexpr std::uint64_t pixelLevels(std::size_t pixelBytes) { return std::uint64_t{1} << (8 * pixelBytes); }

// What a segmentation is asked to do.
struct SegmentOptions {
    // The scale: larger keeps more, smaller regions.
    double Q = 32.0;
    // The grey levels the merge test assumes the pixels span: g in its
    // factor g^2 / (2 Q). 0 stands for the pixel type's whole range.
    std::uint64_t levels = 0;
    // The g in the test's size factor min(g, |R|); 0 stands for `levels`.
    // Fewer than `levels` runs the test at a coarser statistical resolution.
    std::uint64_t statisticalLevels = 0;
    // After the merge pass, regions smaller than this join a neighbour.
    std::uint64_t minSize = 1;
    // Above 0 (Q="auto"'s noise deviation, in grey levels), a region below
    // the minimum size joins a neighbour only where their means differ by no
    // more than noise of this deviation would make them (NoiseContrast).
    double minSizeNoise = 0.0;
    // The pixel count n of the test's 2 ln(6 n); 0 stands for the image's
    // own. A chunk of a larger array passes the array's count, so that it
    // judges two regions as a segmentation of the whole array would.
    std::int64_t assumedPixelCount = 0;
    // Above 0, the pairs are visited in the order of their difference in the
    // image smoothed by a Gaussian of this deviation (srm/smoothed_order.hpp).
    double orderSigma = 0.0;
    // The threads that may share the steps that split without changing a
    // result (the pair ordering, the regions' reset); the merge pass stays on
    // the calling thread.
    std::size_t threads = 1;

    // These options with every default spelt out, for pixels of
    // `pixelBytes` bytes.
    SegmentOptions resolvedFor(std::size_t pixelBytes) const {
        SegmentOptions resolved = *this;
        if (resolved.levels == 0) resolved.levels = pixelLevels(pixelBytes);
        if (resolved.statisticalLevels == 0) resolved.statisticalLevels = resolved.levels;
        return resolved;
    }
};

}  // namespace srm
