#pragma once

// Q="auto"'s size walk: a small region joins a neighbour unless it is an
// object, a region that stands out from all its neighbours by more than the
// noise, on one side.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "srm/merge_walk.hpp"
#include "srm/pacer.hpp"
#include "srm/prefetch.hpp"

namespace srm {

// How far the means of two regions, one of them small, may differ by noise
// alone. A region of s pixels under noise σ has a mean off by σ / sqrt(s);
// against a neighbour of t pixels their difference has deviation
// σ sqrt(1/s + 1/t). But the merge walk picks its regions among all the
// connected sets of s pixels, about n k^(s - 1) / s of them in n pixels
// with k neighbours each (2 N; fewer in fact, but as many to within a
// factor that grows no faster), and leaves apart those that differ most:
// the largest difference of noise lies z(s) deviations off, z(s) the normal
// tail's point that so many draws pass once. A spot whose contrast is
// clearer than that is no work of the noise, whatever its size; a mean off
// by more than about sqrt(2 ln k) σ per pixel (1.7 σ in 2-D, 1.9 σ in 3-D)
// is clearer than that at any size.
class NoiseContrast {
public:
    NoiseContrast(double noise, std::uint64_t minSize, std::int64_t pixelCount, int neighbours)
        : squaredLimits_(static_cast<std::size_t>(std::max<std::uint64_t>(minSize, 1))) {
        const double logCount = std::log(static_cast<double>(std::max<std::int64_t>(1, pixelCount)));
        const double logGrowth = std::log(static_cast<double>(neighbours));
        for (std::size_t size = 1; size < squaredLimits_.size(); ++size) {
            const double s = static_cast<double>(size);
            const double z = tailPoint(std::log(s) - logCount - (s - 1.0) * logGrowth);
            squaredLimits_[size] = z * z * noise * noise;
        }
    }

    // The largest squared difference noise gives regions of these sizes, the
    // smaller below the minimum size.
    double squaredLimit(std::uint64_t size1, std::uint64_t size2) const {
        const std::uint64_t smaller = std::min(size1, size2);
        return squaredLimits_[static_cast<std::size_t>(smaller)] *
               (1.0 / static_cast<double>(size1) + 1.0 / static_cast<double>(size2));
    }

private:
    static constexpr double kSquareRootOfPi = 1.7724538509055160;

    // ln erfc(x), by its asymptotic series where erfc underflows.
    static double logErfc(double x) {
        if (x < 25.0) return std::log(std::erfc(x));
        const double inverse = 1.0 / (2.0 * x * x);
        return -x * x - std::log(x * kSquareRootOfPi) + std::log1p(-inverse + 3.0 * inverse * inverse);
    }

    // The z at which a normal variable's two tails hold the share whose
    // logarithm is given.
    static double tailPoint(double logShare) {
        if (logShare >= 0.0) return 0.0;
        double low = 0.0, high = 1.0;
        while (logErfc(high / std::sqrt(2.0)) > logShare) high *= 2.0;
        for (int step = 0; step < 60; ++step) {
            const double middle = 0.5 * (low + high);
            (logErfc(middle / std::sqrt(2.0)) > logShare ? low : high) = middle;
        }
        return high;
    }

    // z(s)² σ² for each size s below the minimum.
    std::vector<double> squaredLimits_;
};

namespace contrast_detail {

// Of one small region, per channel, the lowest and highest means of the
// neighbours it stands apart from by more than the noise.
template <int C>
struct NeighbourRange {
    std::array<double, C> lowest;
    std::array<double, C> highest;
    NeighbourRange() {
        lowest.fill(HUGE_VAL);
        highest.fill(-HUGE_VAL);
    }
    // In some channel, every neighbour apart from it lies on one side.
    bool standsOut(const double* means) const {
        for (int c = 0; c < C; ++c) {
            if (lowest[c] > highest[c]) continue;  // none apart in this channel
            if (means[c] < lowest[c] || means[c] > highest[c]) return true;
        }
        return false;
    }
};

}  // namespace contrast_detail

// The size walk of sizeWalk() (srm/merge_walk.hpp) for a forest of C
// channels, except that a small region that stands out joins no neighbour
// it differs from by more than the noise. A region stands out when, in some
// channel, it is brighter or darker than every neighbour it differs from by
// more than the noise, as the regions were when the walk began: a spot
// stands out; a speck of noise differs from no neighbour; a sliver along a
// blurred edge lies between the two regions it parts, and joins the one
// the walk reaches first.
template <class Pairs, class Forest>
void contrastSizeWalk(const Pairs& pairs, Forest& regions, Pacer& pacer, std::uint64_t minSize,
                      const NoiseContrast& contrast, WalkedPairs walked = WalkedPairs::every) {
    using Index = typename Forest::Index;
    constexpr int C = Forest::kChannels;
    if (minSize <= 1) return;
    std::vector<std::uint8_t> inSmallRegion;
    if (walked == WalkedPairs::every) {
        inSmallRegion = smallRegionPixels(regions, minSize);
        if (inSmallRegion.empty()) {
            pacer.advance(static_cast<std::int64_t>(pairs.size()));
            return;
        }
    }
    auto differs = [&](Index root1, Index root2, int c) {
        const double difference = regions.meansOf(root1)[c] - regions.meansOf(root2)[c];
        return difference * difference > contrast.squaredLimit(regions.sizeOf(root1), regions.sizeOf(root2));
    };
    // One pass over the pairs: each small region's range of neighbours, and
    // the pairs of distinct regions that touch a small one, in order, by the
    // roots they had (a region's root at the start leads to its root later
    // on). A small region's range is found from its root through `slotOf`,
    // whose entries are trusted only where the range's own root agrees: the
    // table of one entry a pixel starts as the system's zeroed pages, not
    // filled.
    const std::size_t pixels = regions.size();
    std::unique_ptr<std::uint32_t[], void (*)(void*)> slotOf(
        static_cast<std::uint32_t*>(std::calloc(std::max<std::size_t>(pixels, 1), sizeof(std::uint32_t))), std::free);
    if (!slotOf) throw std::bad_alloc();
    std::vector<Index> rangeRoots;
    std::vector<contrast_detail::NeighbourRange<C>> ranges;
    auto slotFor = [&](Index root) -> std::uint32_t {
        const std::uint32_t slot = slotOf[static_cast<std::size_t>(root)];
        return slot < rangeRoots.size() && rangeRoots[slot] == root ? slot : UINT32_MAX;
    };
    std::vector<std::array<Index, 2>> touching;
    touching.reserve(walked == WalkedPairs::refused ? pairs.size() : pairs.size() / 8);
    walkSmallRegionPairs(pairs, regions, inSmallRegion.empty() ? nullptr : inSmallRegion.data(), pacer,
                         [&](Index root1, Index root2) {
                             const bool small1 = regions.sizeOf(root1) < minSize;
                             const bool small2 = regions.sizeOf(root2) < minSize;
                             if (!small1 && !small2) return;
                             touching.push_back({root1, root2});
                             bool apart[C];
                             for (int c = 0; c < C; ++c) apart[c] = differs(root1, root2, c);
                             for (const auto& [small, other] :
                                  {std::array<Index, 2>{root1, root2}, std::array<Index, 2>{root2, root1}}) {
                                 if (regions.sizeOf(small) >= minSize) continue;
                                 std::uint32_t slot = slotFor(small);
                                 if (slot == UINT32_MAX) {
                                     slot = static_cast<std::uint32_t>(ranges.size());
                                     slotOf[static_cast<std::size_t>(small)] = slot;
                                     rangeRoots.push_back(small);
                                     ranges.emplace_back();
                                 }
                                 auto& range = ranges[slot];
                                 const double* means = regions.meansOf(other);
                                 for (int c = 0; c < C; ++c) {
                                     if (!apart[c]) continue;
                                     range.lowest[c] = std::min(range.lowest[c], means[c]);
                                     range.highest[c] = std::max(range.highest[c], means[c]);
                                 }
                             }
                         });
    // The regions that stand out, by root; a region that joins another
    // within the noise hands its mark to the survivor (the smaller root).
    std::vector<std::uint8_t> standing(ranges.size(), 0);
    for (std::size_t slot = 0; slot < ranges.size(); ++slot)
        standing[slot] = ranges[slot].standsOut(regions.meansOf(rangeRoots[slot])) ? 1 : 0;
    auto stands = [&](Index root) {
        const std::uint32_t slot = slotFor(root);
        return slot != UINT32_MAX && standing[slot] != 0;
    };
    auto mark = [&](Index root, bool value) {
        std::uint32_t slot = slotFor(root);
        if (slot == UINT32_MAX) {
            if (!value) return;
            slot = static_cast<std::uint32_t>(ranges.size());
            slotOf[static_cast<std::size_t>(root)] = slot;
            rangeRoots.push_back(root);
            ranges.emplace_back();
            standing.push_back(0);
        }
        standing[slot] = value ? 1 : 0;
    };
    for (std::size_t i = 0; i < touching.size(); ++i) {
        if (i + kPrefetchDistance < touching.size()) {
            regions.prefetch(touching[i + kPrefetchDistance][0]);
            regions.prefetch(touching[i + kPrefetchDistance][1]);
        }
        const auto [start1, start2] = touching[i];
        const Index root1 = regions.find(start1);
        const Index root2 = regions.find(start2);
        if (root1 == root2) continue;
        const bool small1 = regions.sizeOf(root1) < minSize;
        const bool small2 = regions.sizeOf(root2) < minSize;
        if (!small1 && !small2) continue;
        const bool stands1 = stands(root1);
        const bool stands2 = stands(root2);
        if ((small1 && stands1) || (small2 && stands2)) {
            bool apart = false;
            for (int c = 0; c < C && !apart; ++c) apart = differs(root1, root2, c);
            if (apart) continue;
        }
        mark(root1, false);
        mark(root2, false);
        regions.merge(root1, root2);
        if (stands1 || stands2) mark(std::min(root1, root2), true);
    }
}

}  // namespace srm
