#pragma once

// One chunk of a larger array, segmented on its own: the ordinary walk over
// the chunk and a halo around it, with the merge test of the whole array,
// and what the stitch needs to join the chunk's regions to its neighbours'.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "srm/merge_walk.hpp"
#include "srm/noise_contrast.hpp"
#include "srm/pacer.hpp"
#include "srm/pair_order.hpp"
#include "srm/pixel_grid.hpp"
#include "srm/region_forest.hpp"
#include "srm/segment_options.hpp"
#include "srm/segmentation_engine.hpp"
#include "srm/smoothed_order.hpp"

namespace srm {

// Coordinates by direction: 0 along the last array axis (x), 1 the middle
// (y), 2 the first (z); a 2-D block has extent 1 along z.
using Extents = std::array<std::int64_t, 3>;

// Where a block lies. The block is the chunk (its core) and a halo of the
// neighbouring chunks' pixels on each side where there is one.
struct BlockGeometry {
    Extents blockExtent{1, 1, 1};
    Extents coreStart{0, 0, 0};  // within the block
    Extents coreExtent{1, 1, 1};
    Extents blockOrigin{0, 0, 0};  // the array coordinates of the block's first pixel
    Extents arrayExtent{1, 1, 1};
    // Whether another chunk lies beyond the core's low and high face.
    std::array<bool, 3> lowNeighbour{};
    std::array<bool, 3> highNeighbour{};

    std::int64_t coreEnd(int d) const { return coreStart[d] + coreExtent[d]; }
    std::int64_t corePixels() const { return coreExtent[0] * coreExtent[1] * coreExtent[2]; }
    bool hasNeighbour(int d, bool high) const { return high ? highNeighbour[d] : lowNeighbour[d]; }
    // Whether the block holds the pixels beyond that face: the walk saw them.
    bool seesBeyond(int d, bool high) const { return high ? coreEnd(d) < blockExtent[d] : coreStart[d] > 0; }
};

// The pairs across one face of the core, one entry per core pixel on the face,
// the face's pixels in C order (which orders the pairs by code).
struct FaceRecord {
    int direction = 0;
    bool high = false;
    // The core pixel's grey level, or with order_sigma the pair's key on a
    // high face and 0 on a low face: what the pair's difference, its place
    // in the visiting order, is of (its C channels' in turn: the difference
    // is their largest).
    std::vector<std::uint32_t> values;
    std::vector<std::int32_t> labels;  // the core pixel's label
    // Whether the block's walk ended with the two pixels of the pair in one
    // region; empty when the block does not see beyond the face.
    std::vector<std::uint8_t> joined;
    // The region, in the block's walk, of the pixel across the face (an
    // identifier of that walk's regions); empty like `joined`.
    std::vector<std::int32_t> across;
    // The pairs' codes in the whole array, N * p + d; high faces only (the
    // chunk beyond a low face records the same pairs as its high face).
    std::vector<std::uint64_t> codes;
};

// The lowest pair between a small region that touches a face and a
// neighbouring region of the same chunk.
struct SmallRegionEdge {
    std::int32_t label = 0;
    std::int32_t neighbour = 0;
    std::uint32_t difference = 0;
    std::uint64_t code = 0;
};

struct BlockSegmentation {
    std::int32_t regionCount = 0;
    std::vector<FaceRecord> faces;
    // The labels that faces and small-region edges name, ascending, with
    // each one's pixel count and exact sum of grey levels (C sums, by
    // channel, for C channels).
    std::vector<std::int32_t> nodeLabels;
    std::vector<std::uint64_t> nodeSums;
    std::vector<std::uint64_t> nodeSizes;
    std::vector<SmallRegionEdge> smallRegionEdges;
};

// Q="auto"'s size walk for the regions of a chunk that touch no face: all
// their neighbours lie in the chunk, so the walk reads each one's contrast
// as the whole array's does (srm/noise_contrast.hpp), with the whole
// array's minimum size and noise. Off while `noise` is 0.
struct InteriorSizeWalk {
    std::uint64_t minSize = 1;
    double noise = 0.0;

    bool readsContrast() const { return noise > 0.0 && minSize > 1; }
};

namespace block_detail {

// Calls visit(blockIndex, coreIndex) for the pixels of the box [low, high)
// (block coordinates by direction) in C order.
template <class Visit>
void forEachInBox(const BlockGeometry& g, const Extents& low, const Extents& high, Visit&& visit) {
    const std::int64_t width = g.blockExtent[0];
    const std::int64_t slice = g.blockExtent[0] * g.blockExtent[1];
    for (std::int64_t z = low[2]; z < high[2]; ++z) {
        for (std::int64_t y = low[1]; y < high[1]; ++y) {
            const std::int64_t rowStart = z * slice + y * width;
            const std::int64_t coreRow =
                ((z - g.coreStart[2]) * g.coreExtent[1] + (y - g.coreStart[1])) * g.coreExtent[0] - g.coreStart[0];
            for (std::int64_t x = low[0]; x < high[0]; ++x) visit(rowStart + x, coreRow + x);
        }
    }
}

inline Extents coreHigh(const BlockGeometry& g) { return {g.coreEnd(0), g.coreEnd(1), g.coreEnd(2)}; }

// The face's pixels: the core's box flattened to its outermost layer on that side.
template <class Visit>
void forEachFacePixel(const BlockGeometry& g, int d, bool high, Visit&& visit) {
    Extents low = g.coreStart;
    Extents upper = coreHigh(g);
    if (high) {
        low[d] = upper[d] - 1;
    } else {
        upper[d] = low[d] + 1;
    }
    forEachInBox(g, low, upper, visit);
}

inline std::array<std::int64_t, 3> blockCoordinates(const BlockGeometry& g, std::int64_t index) {
    const std::int64_t x = index % g.blockExtent[0];
    const std::int64_t rest = index / g.blockExtent[0];
    return {x, rest % g.blockExtent[1], rest / g.blockExtent[1]};
}

inline bool inCore(const BlockGeometry& g, std::int64_t index) {
    const auto c = blockCoordinates(g, index);
    for (int d = 0; d < 3; ++d) {
        if (c[d] < g.coreStart[d] || c[d] >= g.coreEnd(d)) return false;
    }
    return true;
}

inline std::uint64_t arrayIndex(const BlockGeometry& g, std::int64_t blockIndex) {
    const auto c = blockCoordinates(g, blockIndex);
    const std::int64_t x = g.blockOrigin[0] + c[0];
    const std::int64_t y = g.blockOrigin[1] + c[1];
    const std::int64_t z = g.blockOrigin[2] + c[2];
    return static_cast<std::uint64_t>((z * g.arrayExtent[1] + y) * g.arrayExtent[0] + x);
}

// The core's pieces of the block's regions (`regionOf`, 0 for the pixels
// left out): each set of a region's core pixels connected by the core's own
// pairs gets a label, 1 to the returned count in the order of its first
// pixel; the pixels left out get 0. One scan in C order gives each pixel the
// provisional label of a lower neighbour of its region (or a new one) and
// records where two of them meet; a second numbers the sets. Both read the
// block's and the core's tables in order, where a union-find over the block's
// forest would jump across it.
inline std::int32_t labelCorePieces(const BlockGeometry& g, const std::int32_t* regionOf, std::int32_t* coreLabels) {
    const std::int64_t width = g.blockExtent[0];
    const std::int64_t slice = g.blockExtent[0] * g.blockExtent[1];
    const std::int64_t coreWidth = g.coreExtent[0];
    const std::int64_t coreSlice = g.coreExtent[0] * g.coreExtent[1];
    // Each provisional label's parent, a smaller label of the same set (itself at the set's root).
    std::vector<std::int32_t> parent{0};
    const auto root = [&](std::int32_t label) {
        while (parent[label] != label) {
            parent[label] = parent[parent[label]];
            label = parent[label];
        }
        return label;
    };
    const auto join = [&](std::int32_t label, std::int32_t other) {
        if (label == 0 || label == other) return other;
        const std::int32_t a = root(label);
        const std::int32_t b = root(other);
        if (a != b) parent[std::max(a, b)] = std::min(a, b);
        return label;
    };
    std::int64_t core = 0;
    for (std::int64_t z = 0; z < g.coreExtent[2]; ++z) {
        for (std::int64_t y = 0; y < g.coreExtent[1]; ++y) {
            const std::int64_t rowStart = (g.coreStart[2] + z) * slice + (g.coreStart[1] + y) * width + g.coreStart[0];
            for (std::int64_t x = 0; x < coreWidth; ++x, ++core) {
                const std::int64_t i = rowStart + x;
                const std::int32_t region = regionOf[i];
                std::int32_t label = 0;
                if (region != 0) {
                    if (x > 0 && regionOf[i - 1] == region) label = coreLabels[core - 1];
                    if (y > 0 && regionOf[i - width] == region) label = join(label, coreLabels[core - coreWidth]);
                    if (z > 0 && regionOf[i - slice] == region) label = join(label, coreLabels[core - coreSlice]);
                    if (label == 0) {
                        label = static_cast<std::int32_t>(parent.size());
                        parent.push_back(label);
                    }
                }
                coreLabels[core] = label;
            }
        }
    }
    // A set's root is its first label, given at its first pixel: numbering
    // the roots in order numbers the sets by first pixel.
    std::vector<std::int32_t> number(parent.size(), 0);
    std::int32_t count = 0;
    for (std::size_t label = 1; label < parent.size(); ++label) {
        const auto found = static_cast<std::size_t>(root(static_cast<std::int32_t>(label)));
        number[label] = found == label ? ++count : number[found];
    }
    const std::int64_t corePixels = g.corePixels();
    for (std::int64_t at = 0; at < corePixels; ++at) coreLabels[at] = number[coreLabels[at]];
    return count;
}

// The pairs of the core that touch a region small when the walk begins, in
// visiting order, by the ends' roots then.
template <class Index>
struct RootPairs {
    std::vector<std::array<Index, 2>> roots;

    std::size_t size() const { return roots.size(); }
    std::array<Index, 2> operator[](std::size_t i) const { return roots[i]; }
    static constexpr bool kReadsAhead = false;    // few, and in no order of the tables
    static constexpr bool kTouchingRoots = true;  // the contrast walk's own list (srm/noise_contrast.hpp)
};

// The block's forest as the contrast walk sees it in a chunk: a region that
// touches a face counts as at least the minimum size (its size is only known
// once the faces are stitched, and the stitch's plain rule judges it), and a
// region that joins one becomes one.
template <class Forest>
class InteriorRegions {
public:
    using Index = typename Forest::Index;
    static constexpr int kChannels = Forest::kChannels;

    InteriorRegions(Forest& regions, std::vector<std::uint8_t>& touchesFace, std::uint64_t minSize)
        : regions_(regions), touchesFace_(touchesFace), minSize_(minSize) {}

    std::size_t size() const { return regions_.size(); }
    Index find(Index p) { return regions_.find(p); }
    std::uint64_t sizeOf(Index root) const {
        const std::uint64_t size = regions_.sizeOf(root);
        return touchesFace_[static_cast<std::size_t>(root)] ? std::max(size, minSize_) : size;
    }
    const double* meansOf(Index root) const { return regions_.meansOf(root); }
    void merge(Index root1, Index root2) {
        touchesFace_[static_cast<std::size_t>(std::min(root1, root2))] |=
            touchesFace_[static_cast<std::size_t>(std::max(root1, root2))];
        regions_.merge(root1, root2);
    }
    void prefetch(Index p) const { regions_.prefetch(p); }

private:
    Forest& regions_;
    std::vector<std::uint8_t>& touchesFace_;
    std::uint64_t minSize_;
};

}  // namespace block_detail

// Segments the block as segment() would an image, but with `options`
// (resolved, its assumedPixelCount the whole array's), and describes the
// result within the core:
//
// - coreLabels[] (the core's pixels in C order) gets each pixel's label,
//   1 to regionCount by first pixel: the connected pieces, within the core,
//   of the block's regions;
// - with a minimum size, the second walk runs over the core's pairs in
//   visiting order, and counts a region that touches a face with a
//   neighbour as large (its size is only known once the faces are stitched);
//   with an `interior` walk that reads contrast, the regions that touch no
//   face take that walk instead, and the small regions on a face keep the
//   plain rule of `options.minSize`, in the stitch, where they join no
//   region the contrast walk kept below its minimum;
// - a record for each face with a neighbour, and for each small region that
//   touches a face its lowest pair to each neighbouring region.
//
// With an order_sigma, the pairs' places in the visiting order are the keys
// of the block smoothed (srm/smoothed_order.hpp): the whole array's wherever
// the block holds the key's reach, the smoothing's window (ceil(3 sigma)
// pixels each way) and one pixel more, or to the array's edge, as it does
// for the core's pairs with a halo at least that wide. A face record then
// carries each pair's key, by channel, on the high face and 0 on the low
// face, so that the two sides' difference is the key.
//
// With a mask (`inside`), the pixels left out take part in no pair and get
// label 0, in the core and in the faces' records, and belong to no region.
//
// `pixels` hold C interleaved channels: the pairs' differences are their
// channels' largest, and the merge test asks every channel.
template <typename T, int N, int C = 1, class Inside = EveryPixel>
BlockSegmentation segmentBlock(const T* pixels, const BlockGeometry& geometry, const SegmentOptions& options,
                               std::int32_t* coreLabels, Pacer& pacer, const Inside& inside = Inside{},
                               const InteriorSizeWalk& interior = InteriorSizeWalk{}) {
    using Engine = SegmentationEngine<T, N, C, Inside>;
    using Index = typename Engine::Index;
    using namespace block_detail;
    const BlockGeometry& g = geometry;
    const PixelGrid<N> grid{g.blockExtent[0], g.blockExtent[1], N == 3 ? g.blockExtent[2] : 1};
    const std::int64_t n = grid.pixelCount();
    const auto offsets = grid.offsets();

    // The ordinary merge walk over the whole block.
    Engine engine(pixels, grid, inside, options);
    engine.resetRegions();
    engine.orderPairs(pacer);
    engine.mergeWalk(pacer);
    auto& regions = engine.regions();
    Table<std::int32_t> regionOf(static_cast<std::size_t>(n));  // every entry written next
    engine.writeLabels(regionOf.data());

    // The pairs' places in the visiting order: by the pixels' differences, or
    // with order_sigma by the smoothed gradient's keys.
    using S = SmoothedLevel<T>;
    const bool smoothedOrder = options.orderSigma > 0.0;
    Table<S> smoothed;
    if (smoothedOrder) {
        const PixelPairs<T, N, C, Inside> pairs{pixels, grid, inside,
                                                static_cast<std::size_t>(insidePairCount(grid, inside))};
        smoothed =
            smoothedLevels(pairs, options.orderSigma, options.resolvedFor(sizeof(T)).levels, pacer, options.threads);
    }
    const GradientKeys<S, N, C, Inside> gradientKeys(smoothed.data(), grid, inside);
    // The key of the pair of i and i + e_d.
    const auto pairKey = [&](std::int64_t i, int d) -> std::uint32_t {
        if (smoothedOrder) return gradientKeys.key(i, gradientKeys.coordinatesOf(i), d);
        return channelDifference<C>(pixels + i * C, pixels + (i + offsets[d]) * C);
    };

    BlockSegmentation result;
    for (int d = 0; d < N; ++d) {
        for (const bool high : {false, true}) {
            if (!g.hasNeighbour(d, high)) continue;
            FaceRecord face;
            face.direction = d;
            face.high = high;
            const bool sees = g.seesBeyond(d, high);
            if (smoothedOrder && high && !sees) {
                throw std::invalid_argument(
                    "with order_sigma, a block must hold the pixels beyond each high face with a neighbour");
            }
            const std::int64_t step = high ? offsets[d] : -offsets[d];
            forEachFacePixel(g, d, high, [&](std::int64_t i, std::int64_t) {
                if (!smoothedOrder) {
                    for (int c = 0; c < C; ++c) face.values.push_back(static_cast<std::uint32_t>(pixels[i * C + c]));
                } else if (high && inside(i) && inside(i + step)) {
                    const auto at = gradientKeys.coordinatesOf(i);
                    for (int c = 0; c < C; ++c) face.values.push_back(gradientKeys.channelKey(i, at, d, c));
                } else {
                    face.values.insert(face.values.end(), C, 0);
                }
                if (sees) {
                    face.joined.push_back(regionOf[i] != 0 && regionOf[i] == regionOf[i + step] ? 1 : 0);
                    face.across.push_back(regionOf[i + step]);
                }
                if (high) face.codes.push_back(arrayIndex(g, i) * N + static_cast<std::uint64_t>(d));
            });
            result.faces.push_back(std::move(face));
        }
    }

    // The core's pieces of the block's regions, labelled by first pixel.
    std::int32_t count = labelCorePieces(g, regionOf.data(), coreLabels);

    const std::uint64_t minSize = options.minSize;
    if (minSize > 1 || interior.readsContrast()) {
        // The pieces as regions of the forest, each rooted at its first
        // pixel, its mean formed pixel by pixel in C order; pixels outside
        // the core stay regions of their own, never merged: a pair whose
        // roots both lie in the core is a pair of the core. A block that is
        // its core keeps the walk's regions, which are its pieces, with the
        // walk's means: one chunk is the whole call.
        if (g.coreExtent != g.blockExtent) {
            regions.reset(pixels);
            std::vector<Index> firstPixel(static_cast<std::size_t>(count) + 1, -1);
            forEachInBox(g, g.coreStart, coreHigh(g), [&](std::int64_t i, std::int64_t core) {
                const auto label = static_cast<std::size_t>(coreLabels[core]);
                if (label == 0) return;
                if (firstPixel[label] < 0) {
                    firstPixel[label] = static_cast<Index>(i);
                } else {
                    regions.merge(firstPixel[label], static_cast<Index>(i));
                }
            });
        }
        std::vector<std::uint8_t> touchesFace(static_cast<std::size_t>(n), 0);
        for (const FaceRecord& face : result.faces) {
            forEachFacePixel(g, face.direction, face.high, [&](std::int64_t i, std::int64_t) {
                touchesFace[regions.find(static_cast<Index>(i))] = 1;
            });
        }
        if (interior.readsContrast()) {
            // The core's pairs that touch a small region, gathered in one
            // walk that joins nothing; regions only grow, so no other pair
            // touches one later.
            const std::uint64_t interiorMin = interior.minSize;
            RootPairs<Index> touching;
            engine.walk(pacer, [&](Index root1, Index root2, std::size_t) {
                const bool small1 = !touchesFace[root1] && regions.sizeOf(root1) < interiorMin;
                const bool small2 = !touchesFace[root2] && regions.sizeOf(root2) < interiorMin;
                if ((small1 || small2) && inCore(g, root1) && inCore(g, root2))
                    touching.roots.push_back({root1, root2});
                return false;
            });
            InteriorRegions<std::decay_t<decltype(regions)>> interiorRegions(regions, touchesFace, interiorMin);
            const std::int64_t counted = options.assumedPixelCount > 0 ? options.assumedPixelCount : n;
            contrastSizeWalk(touching, interiorRegions, pacer, interiorMin,
                             NoiseContrast(interior.noise, interiorMin, counted, 2 * N), WalkedPairs::refused);
        } else {
            engine.walk(pacer, [&](Index root1, Index root2, std::size_t) {
                const bool small1 = !touchesFace[root1] && regions.sizeOf(root1) < minSize;
                const bool small2 = !touchesFace[root2] && regions.sizeOf(root2) < minSize;
                if (!(small1 || small2) || !inCore(g, root1) || !inCore(g, root2)) return false;
                touchesFace[std::min(root1, root2)] |= touchesFace[std::max(root1, root2)];
                return true;
            });
        }
        // Labels by first pixel again: a root comes before the rest of its
        // region, and regionOf[] then holds the labels of the core pixels
        // already passed.
        count = 0;
        forEachInBox(g, g.coreStart, coreHigh(g), [&](std::int64_t i, std::int64_t core) {
            if (coreLabels[core] == 0) return;
            const Index root = regions.find(static_cast<Index>(i));
            const std::int32_t label = root == i ? ++count : regionOf[root];
            regionOf[i] = label;
            coreLabels[core] = label;
        });
    }
    engine.releasePairOrder();
    Table<std::int32_t>().swap(regionOf);
    result.regionCount = count;
    const Extents coreEnd = coreHigh(g);

    std::vector<std::uint64_t> sums((static_cast<std::size_t>(count) + 1) * C, 0);
    std::vector<std::uint64_t> sizes(static_cast<std::size_t>(count) + 1, 0);
    std::vector<std::uint8_t> isNode(static_cast<std::size_t>(count) + 1, 0);
    forEachInBox(g, g.coreStart, coreEnd, [&](std::int64_t i, std::int64_t core) {
        const auto label = static_cast<std::size_t>(coreLabels[core]);
        for (int c = 0; c < C; ++c) sums[label * C + c] += pixels[i * C + c];
        ++sizes[label];
    });
    for (FaceRecord& face : result.faces) {
        face.labels.reserve(face.values.size());
        forEachFacePixel(g, face.direction, face.high, [&](std::int64_t, std::int64_t core) {
            face.labels.push_back(coreLabels[core]);
            isNode[coreLabels[core]] = 1;
        });
    }

    if (minSize > 1) {
        std::vector<std::uint8_t> smallOnFace(isNode.size(), 0);
        // The regions the contrast walk kept below its minimum touch no face
        // and stand out: as in the whole call's walk, no small region joins
        // them, and the stitch, which reads no contrast, never sees them.
        std::vector<std::uint8_t> keptInterior(isNode.size(), 0);
        for (std::size_t label = 1; label < isNode.size(); ++label) {
            smallOnFace[label] = isNode[label] && sizes[label] < minSize;
            keptInterior[label] = interior.readsContrast() && !isNode[label] && sizes[label] < interior.minSize;
        }
        std::unordered_map<std::uint64_t, SmallRegionEdge> lowest;
        const std::int64_t coreWidth = g.coreExtent[0];
        const std::int64_t coreSlice = g.coreExtent[0] * g.coreExtent[1];
        const std::array<std::int64_t, 3> coreOffsets{1, coreWidth, coreSlice};
        forEachInBox(g, g.coreStart, coreEnd, [&](std::int64_t i, std::int64_t core) {
            const auto c = blockCoordinates(g, i);
            for (int d = 0; d < N; ++d) {
                if (c[d] + 1 >= coreEnd[d]) continue;
                const std::int32_t a = coreLabels[core];
                const std::int32_t b = coreLabels[core + coreOffsets[d]];
                if (a == b || a == 0 || b == 0 || !(smallOnFace[a] || smallOnFace[b])) continue;
                if (keptInterior[a] || keptInterior[b]) continue;
                const SmallRegionEdge edge{std::min(a, b), std::max(a, b), pairKey(i, d),
                                           arrayIndex(g, i) * N + static_cast<std::uint64_t>(d)};
                const std::uint64_t key =
                    (static_cast<std::uint64_t>(edge.label) << 32) | static_cast<std::uint32_t>(edge.neighbour);
                const auto [at, inserted] = lowest.emplace(key, edge);
                if (!inserted && visitedBefore(edge.difference, edge.code, at->second.difference, at->second.code)) {
                    at->second = edge;
                }
            }
        });
        for (const auto& entry : lowest) {
            result.smallRegionEdges.push_back(entry.second);
            isNode[entry.second.label] = 1;
            isNode[entry.second.neighbour] = 1;
        }
        std::sort(result.smallRegionEdges.begin(), result.smallRegionEdges.end(),
                  [](const SmallRegionEdge& x, const SmallRegionEdge& y) {
                      return x.label != y.label ? x.label < y.label : x.neighbour < y.neighbour;
                  });
    }
    for (std::size_t label = 1; label < isNode.size(); ++label) {
        if (!isNode[label]) continue;
        result.nodeLabels.push_back(static_cast<std::int32_t>(label));
        for (int c = 0; c < C; ++c) result.nodeSums.push_back(sums[label * C + c]);
        result.nodeSizes.push_back(sizes[label]);
    }
    return result;
}

}  // namespace srm
