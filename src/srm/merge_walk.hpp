#pragma once

// The walk over pairs in visiting order, which every segmentation runs: the
// merge walk, asking a rule of each pair whose two ends lie in different
// regions, and the size walk, which joins every pair of which one region is
// below the minimum size. Pacing and read-ahead live here alone.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "srm/pacer.hpp"
#include "srm/pixel_grid.hpp"
#include "srm/prefetch.hpp"

// The walk is built into each caller, as a loop of its own would be: there
// the compiler sees which tables the rule reads and keeps their addresses at
// hand (out of line, a call of segment() took 3 to 5 % more instructions).
#if defined(__GNUC__)
#define ZUB_SRM_WALK_INLINE __attribute__((always_inline)) inline
#else
#define ZUB_SRM_WALK_INLINE inline
#endif

namespace srm {

// Whether the merge walk, in the sparse runs of a visiting order (see
// kSparseRun), also asks for the entries of the pixels' parents and
// grandparents. It pays for pixels of more than 8 bits, whose levels are
// all sparse, once the region tables outgrow the last-level cache
// (kCachedForestBytes). Below that the lines are at hand anyway and the
// requests slowed the walk of a 512² uint16 image by 70 %; the sparse runs
// of 8-bit images, the few pairs of their highest levels, mostly find their
// lines cached too, and the requests cost about 4 % of the walk.
enum class SparseReadAhead { PixelsOnly, Ancestors };

// The read-ahead that suits pixels of type T with region tables of
// `forestBytes` bytes.
template <typename T>
constexpr SparseReadAhead sparseReadAheadFor(std::size_t forestBytes) {
    return sizeof(T) > 1 && forestBytes > kCachedForestBytes ? SparseReadAhead::Ancestors : SparseReadAhead::PixelsOnly;
}

// The pixel pairs of a visiting order, named by their codes.
template <int N>
class CodedPairs {
public:
    CodedPairs(const PairCode* codes, std::size_t count, const PixelGrid<N>& grid,
               SparseReadAhead sparseReadAhead = SparseReadAhead::PixelsOnly)
        : codes_(codes), count_(count), decode_(grid), sparseReadAhead_(sparseReadAhead) {}

    std::size_t size() const { return count_; }

    // The pair's two pixels, the lower index first.
    std::array<std::uint32_t, 2> operator[](std::size_t i) const { return decode_(codes_[i]); }

    // The walk asks for the entries a merge test will read.
    static constexpr bool kReadsAhead = true;
    // In sparse runs, the links up from each pixel it asks for: its parent
    // and, in 2-D, its grandparent (in 3-D, where a slice's pair reaches a
    // line of its own, that third request cost more than it saved).
    static constexpr int kSparseAncestors = N == 2 ? 2 : 1;
    // How many pairs ahead the walk asks for the pixels' entries where it
    // asks for nothing more (SparseReadAhead::PixelsOnly).
    static constexpr std::size_t kPixelsOnlyDistance = N == 2 ? kPixelsOnlyPrefetchDistance2D : kPrefetchDistance;
    SparseReadAhead sparseReadAhead() const { return sparseReadAhead_; }

private:
    const PairCode* codes_;
    std::size_t count_;
    PairDecoder<N> decode_;
    SparseReadAhead sparseReadAhead_;
};

// Walks `pairs` in their order and joins the two regions of each pair whose
// ends lie in different regions and that accept(root1, root2, i) lets merge,
// i the pair's place in the order and root1 the region of its first end.
// Reports every kPacedPairs pairs to the pacer.
//
// `Pairs` gives size(), operator[](i) (the two ends, forest indices) and
// kReadsAhead (whether the walk prefetches a few pairs on, with the Forest's
// prefetch() and prefetchAncestor(); then also kSparseAncestors,
// kPixelsOnlyDistance and sparseReadAhead(), see kSparseRun); `Forest` gives find(), merge() and its
// Index.
template <class Pairs, class Forest, class Accept>
ZUB_SRM_WALK_INLINE void walkPairs(const Pairs& pairs, Forest& regions, Pacer& pacer, Accept&& accept) {
    using Index = typename Forest::Index;
    const std::size_t count = pairs.size();
    const auto visit = [&](std::size_t i) {
        const auto [first, second] = pairs[i];
        const Index root1 = regions.find(static_cast<Index>(first));
        const Index root2 = regions.find(static_cast<Index>(second));
        if (root1 != root2 && accept(root1, root2, i)) regions.merge(root1, root2);
    };
    for (std::size_t start = 0; start < count; start += kPacedPairs) {
        const std::size_t end = std::min(count, start + kPacedPairs);
        if constexpr (!Pairs::kReadsAhead) {
            for (std::size_t i = start; i < end; ++i) visit(i);
        } else {
            // The prefetches are in the loops' own bodies: GCC judges a
            // function whose only work is a prefetch free of effects, and
            // drops the calls to it.
            //
            // The pairs [from, to), each asking for the entries of the pair
            // `distance` places on.
            const auto walkDense = [&](std::size_t from, std::size_t to, auto distance) {
                for (std::size_t i = from; i < to; ++i) {
                    if (i + distance < count) {
                        const auto [aheadFirst, aheadSecond] = pairs[i + distance];
                        regions.prefetch(static_cast<Index>(aheadFirst));
                        regions.prefetch(static_cast<Index>(aheadSecond));
                    }
                    visit(i);
                }
            };
            const bool readsAncestors = pairs.sparseReadAhead() == SparseReadAhead::Ancestors;
            for (std::size_t run = start; run < end; run += kSparseRun) {
                const std::size_t runEnd = std::min(end, run + kSparseRun);
                const auto runFirst = static_cast<std::int64_t>(pairs[run][0]);
                const auto runLast = static_cast<std::int64_t>(pairs[runEnd - 1][0]);
                // A run into the next difference level starts over: sparse.
                const bool sparse =
                    readsAncestors &&
                    (runLast < runFirst || runLast - runFirst > kSparseGap * static_cast<std::int64_t>(runEnd - run));
                if (sparse) {
                    // The pixels' entries, then (as those arrive) their
                    // parents', then their grandparents', each stage
                    // kPrefetchDistance pairs after the one before.
                    constexpr int kAncestors = Pairs::kSparseAncestors;
                    constexpr std::size_t kFarthest = kPrefetchDistance * (kAncestors + 1);
                    for (std::size_t i = run; i < runEnd; ++i) {
                        if (i + kFarthest < count) {
                            const auto [aheadFirst, aheadSecond] = pairs[i + kFarthest];
                            regions.prefetch(static_cast<Index>(aheadFirst));
                            regions.prefetch(static_cast<Index>(aheadSecond));
                            const auto [parentFirst, parentSecond] = pairs[i + kFarthest - kPrefetchDistance];
                            regions.template prefetchAncestor<1>(static_cast<Index>(parentFirst));
                            regions.template prefetchAncestor<1>(static_cast<Index>(parentSecond));
                            if constexpr (kAncestors >= 2) {
                                const auto [grandFirst, grandSecond] = pairs[i + kPrefetchDistance];
                                regions.template prefetchAncestor<2>(static_cast<Index>(grandFirst));
                                regions.template prefetchAncestor<2>(static_cast<Index>(grandSecond));
                            }
                        }
                        visit(i);
                    }
                } else if (readsAncestors) {
                    walkDense(run, runEnd, std::integral_constant<std::size_t, kPrefetchDistance>{});
                } else {
                    walkDense(run, runEnd, std::integral_constant<std::size_t, Pairs::kPixelsOnlyDistance>{});
                }
            }
        }
        pacer.advance(static_cast<std::int64_t>(end - start));
    }
}

#undef ZUB_SRM_WALK_INLINE

// The pixels whose regions are smaller than `minSize`, one flag a pixel (a
// root precedes its region's other pixels: in ascending order its flag is
// set before theirs read it); empty when no region is that small.
template <class Forest>
std::vector<std::uint8_t> smallRegionPixels(Forest& regions, std::uint64_t minSize) {
    using Index = typename Forest::Index;
    const std::size_t pixels = regions.size();
    std::vector<std::uint8_t> inSmallRegion(pixels);
    bool anySmall = false;
    for (std::size_t p = 0; p < pixels; ++p) {
        const Index root = regions.find(static_cast<Index>(p));
        const bool small = static_cast<std::size_t>(root) == p ? regions.sizeOf(root) < minSize
                                                               : inSmallRegion[static_cast<std::size_t>(root)] != 0;
        inSmallRegion[p] = small ? 1 : 0;
        anySmall = anySmall || small;
    }
    if (!anySmall) inSmallRegion.clear();
    return inSmallRegion;
}

// Walks `pairs` in their order as walkPairs() does and hands visit(root1,
// root2) those whose ends lie in different regions; with `inSmallRegion`
// (a flag a pixel, smallRegionPixels()), only the pairs with a flagged end.
// Regions only grow, so a pair both of whose ends lay in regions of the
// minimum size when the flags were set touches no small region since.
template <class Pairs, class Forest, class Visit>
void walkSmallRegionPairs(const Pairs& pairs, Forest& regions, const std::uint8_t* inSmallRegion, Pacer& pacer,
                          Visit&& visit) {
    using Index = typename Forest::Index;
    const std::size_t count = pairs.size();
    // The pairs a size walk is given are sparse at any pixel type (those the
    // merge test refused, a tenth or so): once the region tables are well
    // past the last-level cache, it asks for the pixels' parents too, as the
    // merge walk does in sparse runs (4096² uint8: the plain walk 29 ms, then
    // 22, auto's contrast walk 57, then 45; 256³, 82 and 195 ms, then 70 and
    // 147). Near the cache's size it gained nothing (2048²), below it lost
    // (1024²: auto's walk 2.4 ms, then 2.9).
    bool readsAncestors = false;
    if constexpr (Pairs::kReadsAhead) {
        readsAncestors = regions.size() * Forest::kBytesPerPixel > 2 * kCachedForestBytes;
    }
    for (std::size_t start = 0; start < count; start += kPacedPairs) {
        const std::size_t end = std::min(count, start + kPacedPairs);
        for (std::size_t i = start; i < end; ++i) {
            // As in walkPairs(); where a table of small regions' pixels
            // passes over most pairs, the entries are seldom read.
            if constexpr (Pairs::kReadsAhead) {
                if (inSmallRegion == nullptr) {
                    if (readsAncestors && i + 2 * kPrefetchDistance < count) {
                        const auto [aheadFirst, aheadSecond] = pairs[i + 2 * kPrefetchDistance];
                        regions.prefetch(static_cast<Index>(aheadFirst));
                        regions.prefetch(static_cast<Index>(aheadSecond));
                        const auto [parentFirst, parentSecond] = pairs[i + kPrefetchDistance];
                        regions.template prefetchAncestor<1>(static_cast<Index>(parentFirst));
                        regions.template prefetchAncestor<1>(static_cast<Index>(parentSecond));
                    } else if (!readsAncestors && i + kPrefetchDistance < count) {
                        const auto [aheadFirst, aheadSecond] = pairs[i + kPrefetchDistance];
                        regions.prefetch(static_cast<Index>(aheadFirst));
                        regions.prefetch(static_cast<Index>(aheadSecond));
                    }
                }
            }
            const auto [first, second] = pairs[i];
            if (inSmallRegion != nullptr && (inSmallRegion[first] | inSmallRegion[second]) == 0) continue;
            const Index root1 = regions.find(static_cast<Index>(first));
            const Index root2 = regions.find(static_cast<Index>(second));
            if (root1 != root2) visit(root1, root2);
        }
        pacer.advance(static_cast<std::int64_t>(end - start));
    }
}

namespace walk_detail {

// Whether a forest counts its pixels (size()), as smallRegionPixels() needs.
template <class Forest, class = void>
struct CountsPixels : std::false_type {};
template <class Forest>
struct CountsPixels<Forest, std::void_t<decltype(std::declval<const Forest&>().size())>> : std::true_type {};

}  // namespace walk_detail

// Which pairs a size walk is given: every pair of the visiting order, or
// only those the merge walk's test refused (the others joined or lay in one
// region, and cannot join two regions since), a share small enough that a
// table of small regions' pixels would cost more than it saves.
enum class WalkedPairs { every, refused };

// The size walk: after the merge walk, a second walk over the same pairs
// joins every pair of regions of which one is smaller than `minSize`. Once
// it is past all pairs on a region's border, the region has reached the
// minimum or is all its ends can reach. Nothing to do for a minimum of 1.
// Over every pair, where the forest counts its pixels, only the pairs that
// touch a region small when the walk begins are looked up.
template <class Pairs, class Forest>
void sizeWalk(const Pairs& pairs, Forest& regions, Pacer& pacer, std::uint64_t minSize,
              WalkedPairs walked = WalkedPairs::every) {
    using Index = typename Forest::Index;
    if (minSize <= 1) return;
    auto join = [&](Index root1, Index root2) {
        if (regions.sizeOf(root1) < minSize || regions.sizeOf(root2) < minSize) regions.merge(root1, root2);
    };
    if constexpr (walk_detail::CountsPixels<Forest>::value) {
        if (walked == WalkedPairs::every) {
            const std::vector<std::uint8_t> inSmallRegion = smallRegionPixels(regions, minSize);
            if (inSmallRegion.empty()) {
                pacer.advance(static_cast<std::int64_t>(pairs.size()));
                return;
            }
            walkSmallRegionPairs(pairs, regions, inSmallRegion.data(), pacer, join);
            return;
        }
    }
    walkSmallRegionPairs(pairs, regions, nullptr, pacer, join);
}

}  // namespace srm
