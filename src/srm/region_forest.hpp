#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "srm/huge_page_allocator.hpp"
#include "srm/pixel_mask.hpp"
#include "srm/prefetch.hpp"
#include "srm/thread_blocks.hpp"

namespace srm {

// Regions as a forest over the pixels, in two tables of one entry per pixel:
// the C channels' mean levels (valid at a region's root) and one 32-bit
// link. A root's link holds its region's size, negated; any other pixel's
// link holds its parent, a smaller pixel index of the same region. A region's
// root is therefore the smallest pixel index of the region, which also
// identifies the region.
//
// 8 C + 4 bytes per pixel in all: twelve for grey levels.
template <int C>
class ChannelRegionForest {
    static_assert(C >= 1 && C <= 4, "one to four channels");

public:
    using Index = std::int32_t;
    static constexpr int kChannels = C;
    // The bytes of the two tables a pixel.
    static constexpr std::size_t kBytesPerPixel = 8 * C + sizeof(Index);

    // Sizes the tables for n pixels, every mean 0, before any segmentation.
    void resize(std::size_t n) {
        means_.assign(n * C, 0.0);
        links_.assign(n, -1);
    }

    // Sizes the tables for n pixels without setting an entry: reset() sets
    // them all, and a fill before it would only cost a pass over memory.
    void sizeFor(std::size_t n) {
        means_.resize(n * C);
        links_.resize(n);
    }

    std::size_t size() const { return links_.size(); }

    // One region per pixel, holding that pixel's levels (C interleaved
    // channels a pixel); up to `threads` threads share the pixels.
    template <typename T>
    void reset(const T* pixels, std::size_t threads = 1) {
        const EvenBlocks blocks(static_cast<std::int64_t>(size()), threads, kSmallestBlock);
        Pacer unpaced;
        runBlocks(blocks.count(), unpaced, [&](std::size_t block, Pacer&) {
            const auto end = static_cast<std::size_t>(blocks.end(block));
            for (auto i = static_cast<std::size_t>(blocks.begin(block)); i < end; ++i) {
                for (int c = 0; c < C; ++c) means_[i * C + c] = static_cast<double>(pixels[i * C + c]);
                links_[i] = -1;
            }
        });
    }

    // Root of pixel p. Halves the path on the way: each pixel passed is
    // relinked to its grandparent, which keeps every chain short. Links
    // still point to smaller indices of the same region.
    //
    // A root or a root's child, most pixels, is found without a branch on
    // which of the two it is: the parent, or p itself at a root, by a
    // conditional move, then one test of that one's link (the two loop
    // tests mispredicted most of the walk's branches).
    Index find(Index p) {
        const Index firstLink = links_[p];
        const Index parent = firstLink < 0 ? p : firstLink;
        Index link = links_[parent];
        if (link < 0) return parent;
        links_[p] = link;
        p = link;
        link = links_[p];
        while (link >= 0) {
            const Index grandLink = links_[link];
            if (grandLink < 0) return link;
            links_[p] = grandLink;
            p = grandLink;
            link = links_[p];
        }
        return p;
    }

    std::uint64_t sizeOf(Index root) const {
        return static_cast<std::uint64_t>(-static_cast<std::int64_t>(links_[root]));
    }
    double meanOf(Index root) const { return means_[static_cast<std::size_t>(root) * C]; }
    // The C channels' means of a region.
    const double* meansOf(Index root) const { return &means_[static_cast<std::size_t>(root) * C]; }

    // Joins two distinct regions. Each channel's mean is the size-weighted
    // mean of the two, each product rounded, and the smaller root survives.
    void merge(Index root1, Index root2) {
        const std::uint64_t size1 = sizeOf(root1);
        const std::uint64_t size2 = sizeOf(root2);
        const Index survivor = root1 < root2 ? root1 : root2;
        const Index absorbed = root1 < root2 ? root2 : root1;
        double* means1 = &means_[static_cast<std::size_t>(root1) * C];
        double* means2 = &means_[static_cast<std::size_t>(root2) * C];
        double* survivorMeans = &means_[static_cast<std::size_t>(survivor) * C];
        for (int c = 0; c < C; ++c) {
            survivorMeans[c] = (static_cast<double>(size1) * means1[c] + static_cast<double>(size2) * means2[c]) /
                               static_cast<double>(size1 + size2);
        }
        links_[survivor] = static_cast<Index>(-static_cast<std::int64_t>(size1 + size2));
        links_[absorbed] = survivor;
    }

    // Asks for pixel p's entries, which a merge test reads when p is a root.
    void prefetch(Index p) const {
        srm::prefetch(&links_[p]);
        srm::prefetch(&means_[static_cast<std::size_t>(p) * C]);
    }

    // Asks for the entries of the pixel `steps` links up from p (or of the
    // root, if nearer), reading the links on the way: the walk calls it when
    // it asked for those some pairs earlier, so they should have arrived.
    template <int steps>
    void prefetchAncestor(Index p) const {
        for (int step = 0; step < steps; ++step) {
            const Index link = links_[p];
            p = link < 0 ? p : link;  // a conditional move: no branch to mispredict
        }
        prefetch(p);
    }

    // Gives every pixel its region's means. A pixel's parent always has a
    // smaller index, so in ascending order the parent already holds the
    // means of the root.
    void spreadRootMeans() {
        const std::size_t n = size();
        for (std::size_t i = 0; i < n; ++i) {
            const Index link = links_[i];
            if (link >= 0) {
                for (int c = 0; c < C; ++c) means_[i * C + c] = means_[static_cast<std::size_t>(link) * C + c];
            }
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

    // writeLabels() with the pixels `inside` leaves out labelled 0: they are
    // regions of their own that nothing joined, and get no number.
    template <typename Label, class Inside>
    Label writeLabels(Label* labels, const Inside& inside) const {
        const std::size_t n = size();
        Label count = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const Index link = links_[i];
            labels[i] = !inside(static_cast<std::int64_t>(i)) ? 0 : link < 0 ? ++count : labels[link];
        }
        return count;
    }

    // writeLabels() into the links' own table, which it returns (see
    // writeLabels() for the numbering): a pixel's link is read before its
    // label overwrites it, and the labels of smaller indices are final. The
    // forest is then fit only to be destroyed.
    template <class Inside = EveryPixel>
    Table<Index> takeLabels(Index& regionCount, const Inside& inside = Inside{}) {
        static_assert(sizeof(Index) == sizeof(std::int32_t), "labels are 32-bit");
        const std::size_t n = size();
        Index* entries = links_.data();
        Index count = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const Index link = entries[i];
            if constexpr (Inside::kMasked) {
                if (!inside(static_cast<std::int64_t>(i))) {
                    entries[i] = 0;
                    continue;
                }
            }
            entries[i] = link < 0 ? ++count : entries[link];
        }
        regionCount = count;
        Table<Index> labels;
        labels.swap(links_);
        return labels;
    }

    // Each pixel's means truncated toward zero, as pixels of type T.
    template <typename T>
    void writeMeans(T* out) const {
        const std::size_t values = means_.size();
        for (std::size_t i = 0; i < values; ++i) out[i] = static_cast<T>(means_[i]);
    }

private:
    Table<double> means_;
    Table<Index> links_;
};

// The forest of grey-level images.
using RegionForest = ChannelRegionForest<1>;

}  // namespace srm
