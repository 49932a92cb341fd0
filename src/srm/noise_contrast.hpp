#pragma once

// Q="auto"'s size walk: a small region joins a neighbour unless it is an
// object, a region that stands out from all its neighbours by more than the
// noise, on one side.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "srm/merge_walk.hpp"
#include "srm/pacer.hpp"
#include "srm/prefetch.hpp"
#include "srm/region_forest.hpp"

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
        : squaredLimits_(squaredTailPoints(minSize, pixelCount, neighbours)) {
        for (double& limit : squaredLimits_) limit = limit * noise * noise;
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

    // z(s)² for each size s below the minimum (0 at size 0). The same for
    // every image of a size, and costly (2 ms for 3-D's 1000 sizes): the
    // thread keeps its last table for its next image.
    static std::vector<double> squaredTailPoints(std::uint64_t minSize, std::int64_t pixelCount, int neighbours) {
        struct Kept {
            std::uint64_t minSize = 0;
            std::int64_t pixelCount = 0;
            int neighbours = 0;
            std::vector<double> points;
        };
        thread_local Kept kept;
        const std::size_t sizes = static_cast<std::size_t>(std::max<std::uint64_t>(minSize, 1));
        if (kept.points.size() == sizes && kept.minSize == minSize && kept.pixelCount == pixelCount &&
            kept.neighbours == neighbours) {
            return kept.points;
        }
        std::vector<double> points(sizes, 0.0);
        const double logCount = std::log(static_cast<double>(std::max<std::int64_t>(1, pixelCount)));
        const double logGrowth = std::log(static_cast<double>(neighbours));
        for (std::size_t size = 1; size < sizes; ++size) {
            const double s = static_cast<double>(size);
            const double z = tailPoint(std::log(s) - logCount - (s - 1.0) * logGrowth);
            points[size] = z * z;
        }
        kept = {minSize, pixelCount, neighbours, points};
        return points;
    }

    // z(s)² σ² for each size s below the minimum.
    std::vector<double> squaredLimits_;
};

namespace contrast_detail {

// Where a small region's neighbours lie, a byte by its root: for each
// channel c, whether a neighbour it differs from by more than the noise lies
// below it (bit c) and whether one lies above (bit C + c), as the regions
// were when the walk began. The region stands out when, in some channel,
// exactly one of the two is set: the same as its mean lying outside the
// range of those neighbours' means, without keeping the range.
template <int C>
struct Sides {
    static_assert(2 * C <= 8, "two bits a channel in a byte");
    static constexpr std::uint8_t kChannelBits = (1u << C) - 1;
    static constexpr std::uint8_t below(int c) { return static_cast<std::uint8_t>(1u << c); }
    static constexpr std::uint8_t above(int c) { return static_cast<std::uint8_t>(1u << (C + c)); }
    static bool standsOut(std::uint8_t sides) { return ((sides ^ (sides >> C)) & kChannelBits) != 0; }
};

// Whether the pairs given are already the walk's own list: pairs of
// distinct regions' roots, each touching a small region, in order (a
// chunk's interior pairs). The walk then reads them again rather than
// keeping a copy of as many.
template <class Pairs, class = void>
struct TouchingRootsGiven : std::false_type {};
template <class Pairs>
struct TouchingRootsGiven<Pairs, std::void_t<decltype(Pairs::kTouchingRoots)>>
    : std::bool_constant<Pairs::kTouchingRoots> {};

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
    using Sides = contrast_detail::Sides<C>;
    if (minSize <= 1) return;
    std::vector<std::uint8_t> inSmallRegion;
    if (walked == WalkedPairs::every) {
        inSmallRegion = smallRegionPixels(regions, minSize);
        if (inSmallRegion.empty()) {
            pacer.advance(static_cast<std::int64_t>(pairs.size()));
            return;
        }
    }
    // Each small region's sides, by root, and the roots whose sides were
    // set: the few small regions a neighbour differs from. Most pairs join
    // a speck to a neighbour within the noise and set nothing: the walk
    // reads only the tables the plain size walk reads, and the means.
    Table<std::uint8_t> sides(regions.size(), 0);
    std::vector<Index> sided;
    // The pairs of distinct regions that touch a small one, in order, by the
    // roots they had (a region's root at the start leads to its root later
    // on).
    constexpr bool kTouchingGiven = contrast_detail::TouchingRootsGiven<Pairs>::value;
    Table<std::array<Index, 2>> touching;
    if constexpr (!kTouchingGiven) touching.reserve(walked == WalkedPairs::refused ? pairs.size() : pairs.size() / 8);
    auto addSides = [&](Index root, std::uint8_t seen) {
        std::uint8_t& known = sides[static_cast<std::size_t>(root)];
        if (known == 0) sided.push_back(root);
        known |= seen;
    };
    walkSmallRegionPairs(pairs, regions, inSmallRegion.empty() ? nullptr : inSmallRegion.data(), pacer,
                         [&](Index root1, Index root2) {
                             const std::uint64_t size1 = regions.sizeOf(root1);
                             const std::uint64_t size2 = regions.sizeOf(root2);
                             const bool small1 = size1 < minSize;
                             const bool small2 = size2 < minSize;
                             if (!small1 && !small2) return;
                             if constexpr (!kTouchingGiven) touching.push_back({root1, root2});
                             const double limit = contrast.squaredLimit(size1, size2);
                             const double* means1 = regions.meansOf(root1);
                             const double* means2 = regions.meansOf(root2);
                             std::uint8_t sides1 = 0, sides2 = 0;  // of root1's neighbour root2, and back
                             for (int c = 0; c < C; ++c) {
                                 const double difference = means1[c] - means2[c];
                                 if (!(difference * difference > limit)) continue;
                                 const bool secondBelow = difference > 0.0;
                                 sides1 |= secondBelow ? Sides::below(c) : Sides::above(c);
                                 sides2 |= secondBelow ? Sides::above(c) : Sides::below(c);
                             }
                             if (sides1 == 0) return;  // then sides2 too: the two were within the noise
                             if (small1) addSides(root1, sides1);
                             if (small2) addSides(root2, sides2);
                         });
    // The regions that stand out, a bit by root: a table an eighth of the
    // sides', which the walk below reads at every pair.
    Table<std::uint64_t> standing((regions.size() + 63) / 64, 0);
    auto stands = [&](Index root) {
        const auto at = static_cast<std::size_t>(root);
        return ((standing[at / 64] >> (at % 64)) & 1u) != 0;
    };
    auto mark = [&](Index root, bool value) {
        const auto at = static_cast<std::size_t>(root);
        const std::uint64_t bit = std::uint64_t{1} << (at % 64);
        standing[at / 64] = value ? standing[at / 64] | bit : standing[at / 64] & ~bit;
    };
    for (const Index root : sided) {
        if (Sides::standsOut(sides[static_cast<std::size_t>(root)])) mark(root, true);
    }
    auto differs = [&](Index root1, Index root2) {
        const double limit = contrast.squaredLimit(regions.sizeOf(root1), regions.sizeOf(root2));
        const double* means1 = regions.meansOf(root1);
        const double* means2 = regions.meansOf(root2);
        for (int c = 0; c < C; ++c) {
            const double difference = means1[c] - means2[c];
            if (difference * difference > limit) return true;
        }
        return false;
    };
    // The walk over those pairs; a region that joins another within the
    // noise hands its standing to the survivor (the smaller root).
    const auto& walkedAgain = [&]() -> const auto& {
        if constexpr (kTouchingGiven) {
            return pairs;
        } else {
            return touching;
        }
    }();
    for (std::size_t i = 0; i < walkedAgain.size(); ++i) {
        if (i + kPrefetchDistance < walkedAgain.size()) {
            const auto [ahead1, ahead2] = walkedAgain[i + kPrefetchDistance];
            regions.prefetch(ahead1);
            regions.prefetch(ahead2);
        }
        const auto [start1, start2] = walkedAgain[i];
        const Index root1 = regions.find(start1);
        const Index root2 = regions.find(start2);
        if (root1 == root2) continue;
        const bool small1 = regions.sizeOf(root1) < minSize;
        const bool small2 = regions.sizeOf(root2) < minSize;
        if (!small1 && !small2) continue;
        const bool stands1 = stands(root1);
        const bool stands2 = stands(root2);
        if (((small1 && stands1) || (small2 && stands2)) && differs(root1, root2)) continue;
        regions.merge(root1, root2);
        mark(std::max(root1, root2), false);
        mark(std::min(root1, root2), stands1 || stands2);
    }
}

}  // namespace srm
