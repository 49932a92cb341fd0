#pragma once

#include <pybind11/numpy.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "srm/bucket_lists.hpp"
#include "srm/huge_page_allocator.hpp"
#include "srm/radix_sort.hpp"

// Pairs are read from the bucket lists in chunks of this many (tests build
// with a tiny value so that chunks end everywhere).
#ifndef ZUB_SRM_PAIR_CHUNK_LENGTH
#define ZUB_SRM_PAIR_CHUNK_LENGTH 4096
#endif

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
// regions a pair joins whenever predicate() accepts that they share one mean.
// The concrete SRM2D and SRM3D hold the image and implement the steps that
// depend on its shape, mostly by handing their extents to the shared steps
// below.
template <typename T, int N>
class SRM {
    static_assert(std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t> ||
                      std::is_same_v<T, std::uint32_t>,
                  "pixels are unsigned 8-, 16- or 32-bit integers");
    static_assert(N == 2 || N == 3, "images are 2-D or 3-D");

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
    virtual py::array_t<T> getSegmentation() const = 0;

    // Largest pixel count n for which 6 * n, part of the merge test, fits a
    // 32-bit signed integer.
    static constexpr std::int64_t kMaxPixels = std::numeric_limits<std::int32_t>::max() / 6;

protected:
    explicit SRM(double q)
        : Q(q),
          numLevels(std::uint64_t{1} << (8 * sizeof(T))),
          rangeFactor(static_cast<double>(numLevels) * static_cast<double>(numLevels) / (q + q)) {}

    virtual void initializeRegions() = 0;
    virtual void initializeNeighbors() = 0;

    // The merge test: may the regions rooted at r1 and r2 share one mean?
    // Every step keeps the precision and order written here; borderline
    // tests depend on them.
    virtual bool predicate(long long r1, long long r2) const {
        const double difference = averages[r1] - averages[r2];
        const double squared = difference * difference;
        const double bound = (termOf(sizes[r1]) + termOf(sizes[r2])) * boundFactor;
        return squared < bound;  // false when either side is NaN
    }

    virtual void mergeAllNeighbors() = 0;
    virtual void updateAverages() = 0;

    // ---- steps shared by the 2-D and 3-D segmenters ----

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

    // Refuses images whose extents or pixel count do not fit the 32-bit
    // arithmetic of the segmenter, then sizes the per-pixel tables and sets
    // logDelta. Returns the extents, last axis first, as the segmenter
    // stores them.
    std::array<std::int32_t, N> sizeTablesFor(const std::array<py::ssize_t, N>& extents) {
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

        averages.resize(n, 0.0);
        sizes.resize(n, 0);
        parents.resize(n, -1);
        const std::int32_t sixN = 6 * static_cast<std::int32_t>(n);
        logDelta = static_cast<float>(2.0 * std::log(static_cast<double>(sixN)));

        // Regions are mostly small when they meet: their terms come from a
        // table filled by the very same steps.
        smallRegionTerms.resize(static_cast<std::size_t>(std::min<std::int64_t>(n, kTermTableSize - 1) + 1));
        for (std::size_t size = 1; size < smallRegionTerms.size(); ++size) smallRegionTerms[size] = regionTerm(size);

        std::array<std::int32_t, N> stored{};
        std::copy(extents.begin(), extents.end(), stored.begin());
        return stored;
    }

    // One region per pixel, holding that pixel's grey level.
    void resetRegions(const T* pixels) {
        const std::int64_t n = pixelCount();
        for (std::int64_t i = 0; i < n; ++i) {
            averages[i] = static_cast<double>(pixels[i]);
            sizes[i] = 1;
            parents[i] = i;
        }
    }

    // Lists every pair of neighbouring pixels in visiting order: ascending
    // grey-level difference, ties by ascending pair code. The image has
    // `depth` slices (1 in 2-D) of `height` rows of `width` pixels. The pair
    // of pixel p and its forward neighbour along direction d (0: next pixel
    // in the row, 1: next row, 2: next slice) has the code N * p + d.
    //
    // For 8- and 16-bit pixels the order is a bucket sort: bucketHeads[b]
    // starts the list of pairs of difference b, linked through pairNext.
    // Codes are pushed to the front of their list in descending order, so
    // each list ends up ascending. There is no table of 2^32 buckets for
    // 32-bit pixels: bucketHeads holds the codes themselves in visiting order,
    // sorted by a stable radix sort on the difference, and pairNext serves as
    // the sort's buffer.
    void buildPairOrder(const T* pixels, std::int32_t width, std::int32_t height, std::int32_t depth) {
        const std::int64_t n = std::int64_t{width} * height * depth;
        pairNext.resize(N * n);
        if constexpr (kBucketLists) {
            bucketHeads.assign(numLevels, -1);
            listSegments.reset(numLevels);
            forEachPairDescending(pixels, width, height, depth, [&](std::int64_t code, std::uint64_t difference) {
                pairNext[code] = bucketHeads[difference];
                bucketHeads[difference] = code;
                listSegments.pushed(difference, code);
            });
            listSegments.finish(bucketHeads.data());
        } else {
            const std::int64_t pairCount = n == 0 ? 0 : existingPairCount(width, height, depth);
            bucketHeads.resize(pairCount);
            // Pair codes are below 3 * 357913941 < 2^32: (difference, code)
            // packs into 64 bits, filled from the back so codes ascend.
            std::int64_t unfilled = pairCount;
            forEachPairDescending(pixels, width, height, depth, [&](std::int64_t code, std::uint64_t difference) {
                pairNext[--unfilled] = static_cast<std::int64_t>(difference << 32 | static_cast<std::uint64_t>(code));
            });
            auto* packed = reinterpret_cast<std::uint64_t*>(pairNext.data());
            auto* scratch = reinterpret_cast<std::uint64_t*>(bucketHeads.data());
            const std::uint64_t* sorted = srm::radixSortByUpperHalf(packed, scratch, pairCount);
            for (std::int64_t i = 0; i < pairCount; ++i) {
                bucketHeads[i] = static_cast<std::int64_t>(sorted[i] & 0xffffffffu);
            }
        }
    }

    // Calls record(code, difference) for every pair, in descending code
    // order.
    template <class Record>
    static void forEachPairDescending(const T* pixels, std::int32_t width, std::int32_t height,
                                      std::int32_t depth, Record&& record) {
        const std::int64_t sliceSize = std::int64_t{width} * height;
        if (sliceSize * depth == 0) return;

        // In 3-D the neighbour across slices is read from a copy of the slice
        // scanned before, the one that follows in index order.
        std::vector<T> nextSlice;
        if constexpr (N == 3) nextSlice.assign(sliceSize, T{0});

        for (std::int32_t z = depth - 1; z >= 0; --z) {
            const T* slice = pixels + z * sliceSize;
            for (std::int32_t y = height - 1; y >= 0; --y) {
                for (std::int32_t x = width - 1; x >= 0; --x) {
                    const std::int64_t s = std::int64_t{y} * width + x;
                    const std::int64_t code = N * (z * sliceSize + s);
                    const T value = slice[s];
                    if constexpr (N == 3) {
                        if (z < depth - 1) record(code + 2, absoluteDifference(value, nextSlice[s]));
                    }
                    if (y < height - 1) record(code + 1, absoluteDifference(value, slice[s + width]));
                    if (x < width - 1) record(code, absoluteDifference(value, slice[s + 1]));
                }
            }
            if constexpr (N == 3) std::copy(slice, slice + sliceSize, nextSlice.begin());
        }
    }

    // Walks the pairs in visiting order and merges the regions of each pair
    // that the merge test accepts. offsets[d] is the index distance from a
    // pixel to its forward neighbour along direction d.
    void mergeAlongPairs(const std::array<std::int64_t, N>& offsets) {
        // While a pair is tested, the tables of a pair some places further
        // on are fetched from memory, so they have arrived when its turn
        // comes.
        constexpr std::size_t kPrefetchDistance = 16;
        auto pixelsOf = [&](std::int64_t code) {
            const std::int64_t first = code / N;
            return std::array<std::int64_t, 2>{first, first + offsets[code % N]};
        };
        auto mergeInOrder = [&](const std::int64_t* codes, std::size_t count) {
            for (std::size_t i = 0; i < count; ++i) {
                if (i + kPrefetchDistance < count) {
                    const auto [first, second] = pixelsOf(codes[i + kPrefetchDistance]);
                    prefetchRegionOf(first);
                    prefetchRegionOf(second);
                }
                const auto [first, second] = pixelsOf(codes[i]);
                mergeIfAccepted(first, second);
            }
        };
        if constexpr (kBucketLists) {
            srm::ListRunReader lists(listSegments.starts().data(), listSegments.lengths().data(),
                                     listSegments.starts().size(), pairNext.data(), pairNext.size());
            std::vector<std::int64_t> chunk(kChunkLength);
            while (const std::size_t count = lists.read(chunk.data(), chunk.size())) {
                mergeInOrder(chunk.data(), count);
            }
        } else {
            mergeInOrder(bucketHeads.data(), bucketHeads.size());
        }
    }

    // Gives every pixel its region's mean. A pixel's parent always has a
    // smaller index than the pixel, so in ascending order the parent already
    // holds the mean of the region's root.
    void spreadRootMeans() {
        const std::int64_t n = pixelCount();
        for (std::int64_t i = 0; i < n; ++i) {
            const std::int64_t link = parents[i];
            if (link < 0) averages[i] = averages[~link];
        }
    }

    // A new C-contiguous array of the given shape holding each pixel's mean,
    // truncated toward zero.
    py::array_t<T> meansAsArray(const std::vector<py::ssize_t>& shape) const {
        py::array_t<T> result(shape);
        T* out = result.mutable_data();
        const std::int64_t n = pixelCount();
        for (std::int64_t i = 0; i < n; ++i) out[i] = static_cast<T>(averages[i]);
        return result;
    }

    std::int64_t pixelCount() const { return static_cast<std::int64_t>(averages.size()); }

    // ---- state ----

    template <typename V>
    using Table = std::vector<V, srm::HugePageAllocator<V>>;

    double Q;
    std::uint64_t numLevels;
    double rangeFactor;        // numLevels^2 / (2 Q)
    float logDelta = 0.0f;     // 2 ln(6 n)
    Table<std::int64_t> pairNext;
    Table<std::int64_t> bucketHeads;
    Table<double> averages;       // region mean, valid at roots
    Table<std::uint64_t> sizes;   // region pixel count, valid at roots
    // A root holds its own index, the smallest of its region; any other
    // pixel holds ~parent (negative), the complement of a smaller index in
    // the same region.
    Table<std::int64_t> parents;

private:
    static constexpr bool kBucketLists = sizeof(T) < 4;

    // The single-precision number nearest to 0.1, at double precision.
    static constexpr double kScale = static_cast<double>(0.1f);
    static constexpr std::int64_t kTermTableSize = 4096;

    // rangeFactor * kScale, the factor of the merge bound, formed once.
    double boundFactor = rangeFactor * kScale;
    std::vector<double> smallRegionTerms;  // regionTerm(s) for small s
    srm::BucketListSegments listSegments;  // entry points into the bucket lists

    static constexpr std::size_t kChunkLength = ZUB_SRM_PAIR_CHUNK_LENGTH;

    double termOf(std::uint64_t size) const {
        return size < smallRegionTerms.size() ? smallRegionTerms[size] : regionTerm(size);
    }

    // Per-region term of the merge test: (ln(s + 1) min(g, s) + logDelta) / s,
    // the logarithm and the product in single precision.
    double regionTerm(std::uint64_t size) const {
        const float sizeF = static_cast<float>(size);
        const float logSize = ::logf(sizeF + 1.0f);
        const float factor = static_cast<float>(std::min(numLevels, size));
        const float product = logSize * factor;
        return (static_cast<double>(product) + static_cast<double>(logDelta)) / static_cast<double>(size);
    }

    // Root of pixel p. Halves the path on the way: each pixel passed is
    // relinked to its grandparent, which keeps every chain short. Only links
    // of non-root pixels change, and they still point to smaller indices of
    // the same region.
    std::int64_t findRoot(std::int64_t p) {
        std::int64_t link = parents[p];
        while (link < 0) {
            const std::int64_t grandLink = parents[~link];
            if (grandLink >= 0) return grandLink;
            parents[p] = grandLink;
            p = ~grandLink;
            link = parents[p];
        }
        return link;
    }

    void mergeIfAccepted(std::int64_t first, std::int64_t second) {
        const std::int64_t r1 = findRoot(first);
        const std::int64_t r2 = findRoot(second);
        if (r1 == r2 || !SRM::predicate(r1, r2)) return;

        const std::uint64_t s1 = sizes[r1];
        const std::uint64_t s2 = sizes[r2];
        const double mean = (static_cast<double>(s1) * averages[r1] + static_cast<double>(s2) * averages[r2]) /
                            static_cast<double>(s1 + s2);
        const std::int64_t survivor = std::min(r1, r2);
        averages[survivor] = mean;
        sizes[survivor] = s1 + s2;
        parents[std::max(r1, r2)] = ~survivor;
    }

    // Asks for the table entries of pixel p, which the merge test reads
    // when p is a root.
    void prefetchRegionOf(std::int64_t p) const {
#if defined(__GNUC__)
        __builtin_prefetch(&parents[p]);
        __builtin_prefetch(&averages[p]);
        __builtin_prefetch(&sizes[p]);
#else
        (void)p;
#endif
    }

    static std::uint64_t absoluteDifference(T a, T b) {
        const std::int64_t d = static_cast<std::int64_t>(a) - static_cast<std::int64_t>(b);
        return static_cast<std::uint64_t>(d < 0 ? -d : d);
    }

    // Number of pairs in an image with no zero extent.
    static std::int64_t existingPairCount(std::int64_t width, std::int64_t height, std::int64_t depth) {
        std::int64_t count = (width - 1) * height * depth + width * (height - 1) * depth;
        if constexpr (N == 3) count += width * height * (depth - 1);
        return count;
    }
};
