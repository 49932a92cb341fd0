#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "srm/huge_page_allocator.hpp"
#include "srm/prefetch.hpp"

namespace srm {

template <typename V>
using Table = std::vector<V, HugePageAllocator<V>>;

// Regions as a forest over the pixels, in two tables of one entry per pixel:
// the mean grey level (valid at a region's root) and one 32-bit link. A
// root's link holds its region's size, negated; any other pixel's link holds
// its parent, a smaller pixel index of the same region. A region's root is
// therefore the smallest pixel index of the region, which also identifies
// the region.
//
// Twelve bytes per pixel in all.
class RegionForest {
public:
    using Index = std::int32_t;

    // Sizes the tables for n pixels, every mean 0, before any segmentation.
    void resize(std::size_t n) {
        means_.assign(n, 0.0);
        links_.assign(n, -1);
    }

    std::size_t size() const { return means_.size(); }

    // One region per pixel, holding that pixel's grey level.
    template <typename T>
    void reset(const T* pixels) {
        const std::size_t n = size();
        for (std::size_t i = 0; i < n; ++i) {
            means_[i] = static_cast<double>(pixels[i]);
            links_[i] = -1;
        }
    }

    // Root of pixel p. Halves the path on the way: each pixel passed is
    // relinked to its grandparent, which keeps every chain short. Links
    // still point to smaller indices of the same region.
    Index find(Index p) {
        Index link = links_[p];
        while (link >= 0) {
            const Index grandLink = links_[link];
            if (grandLink < 0) return link;
            links_[p] = grandLink;
            p = grandLink;
            link = links_[p];
        }
        return p;
    }

    std::uint64_t sizeOf(Index root) const { return static_cast<std::uint64_t>(-static_cast<std::int64_t>(links_[root])); }
    double meanOf(Index root) const { return means_[root]; }

    // Joins two distinct regions. The mean is the size-weighted mean of the
    // two, each product rounded, and the smaller root survives.
    void merge(Index root1, Index root2) {
        const std::uint64_t size1 = sizeOf(root1);
        const std::uint64_t size2 = sizeOf(root2);
        const double mean = (static_cast<double>(size1) * means_[root1] + static_cast<double>(size2) * means_[root2]) /
                            static_cast<double>(size1 + size2);
        const Index survivor = root1 < root2 ? root1 : root2;
        const Index absorbed = root1 < root2 ? root2 : root1;
        means_[survivor] = mean;
        links_[survivor] = static_cast<Index>(-static_cast<std::int64_t>(size1 + size2));
        links_[absorbed] = survivor;
    }

    // Asks for pixel p's entries, which a merge test reads when p is a root.
    void prefetch(Index p) const {
        srm::prefetch(&links_[p]);
        srm::prefetch(&means_[p]);
    }

    // Gives every pixel its region's mean. A pixel's parent always has a
    // smaller index, so in ascending order the parent already holds the
    // mean of the root.
    void spreadRootMeans() {
        const std::size_t n = size();
        for (std::size_t i = 0; i < n; ++i) {
            const Index link = links_[i];
            if (link >= 0) means_[i] = means_[link];
        }
    }

    // Numbers the regions 1, 2, ... in the order of their roots and writes
    // each pixel's number to labels[]; returns the count. Parents come before
    // their children, so one ascending pass suffices.
    template <typename Label>
    Label writeLabels(Label* labels) const {
        const std::size_t n = size();
        Label count = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const Index link = links_[i];
            labels[i] = link < 0 ? ++count : labels[link];
        }
        return count;
    }

    // Each pixel's mean truncated toward zero, as pixels of type T.
    template <typename T>
    void writeMeans(T* out) const {
        const std::size_t n = size();
        for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<T>(means_[i]);
    }

private:
    Table<double> means_;
    Table<Index> links_;
};

}  // namespace srm
