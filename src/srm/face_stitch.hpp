#pragma once

// Joins the regions of segmented chunks across the faces between them and
// numbers the stitched regions over the whole array. Its input is what the
// chunks recorded at their faces, never their pixels.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "srm/block_segmentation.hpp"
#include "srm/merge_test.hpp"
#include "srm/segment_options.hpp"

namespace srm {

// How a pair across a face decides whether its two regions merge. A view is
// the walk of the chunk on either side, which saw the pair in its halo.
enum class FaceRule {
    Test,        // the merge test on the two stitched regions' exact statistics
    EitherView,  // joined in either chunk's walk
    BothViews,   // joined in both chunks' walks
    // Joined where both walks joined the pair and agree on it: each side's
    // pixel lies in the region of the other walk that most of its region's
    // face pixels face. Kept apart where neither walk joined it. The test
    // decides the rest: pairs the walks dispute, or where one walk merged
    // what the other kept apart.
    ConsistentViews,
};

struct StitchOptions {
    SegmentOptions segment;  // resolved, its assumedPixelCount the array's pixel count
    FaceRule rule = FaceRule::BothViews;
};

// What one chunk recorded, as views of its arrays.
struct ChunkNodes {
    std::int32_t regionCount = 0;
    std::size_t nodeCount = 0;
    const std::int32_t* labels = nullptr;  // ascending
    const std::uint64_t* sums = nullptr;
    const std::uint64_t* sizes = nullptr;
    std::vector<SmallRegionEdge> smallRegionEdges;
};

// The pairs of one face: the high face of chunk `low` against the low face
// of chunk `high`, both in the face's C order. A side's joined is null when
// its walk did not see beyond the face.
struct FacePairs {
    std::size_t low = 0;
    std::size_t high = 0;
    std::size_t count = 0;
    const std::uint64_t* codes = nullptr;
    const std::uint32_t* lowValues = nullptr;
    const std::int32_t* lowLabels = nullptr;
    const std::uint8_t* lowJoined = nullptr;
    const std::uint32_t* highValues = nullptr;
    const std::int32_t* highLabels = nullptr;
    const std::uint8_t* highJoined = nullptr;
    // Each side's region of the pixel across the face, in its own walk;
    // null with `joined`.
    const std::int32_t* lowAcross = nullptr;
    const std::int32_t* highAcross = nullptr;
};

// Where a chunk's labels go: a label L becomes offset + L - (the number of
// `unowned` labels below L), except the labels listed in `labels`, which
// become `numbers`. The regions are numbered 1 to regionCount over the array:
// each chunk numbers, by first pixel, its regions that no earlier chunk (in C
// order) shares, after those of the earlier chunks.
struct ChunkNumbering {
    std::int64_t offset = 0;
    std::vector<std::int32_t> labels;
    std::vector<std::int64_t> numbers;
    std::vector<std::int32_t> unowned;
};

struct Stitch {
    std::int64_t regionCount = 0;
    std::vector<ChunkNumbering> chunks;
};

namespace stitch_detail {

// Union-find over the (chunk, label) nodes with each region's exact
// statistics; the smallest node of a region is its root.
class NodeForest {
public:
    explicit NodeForest(const std::vector<ChunkNodes>& chunks) {
        for (const ChunkNodes& chunk : chunks) {
            for (std::size_t i = 0; i < chunk.nodeCount; ++i) {
                parent_.push_back(static_cast<std::int64_t>(parent_.size()));
                sums_.push_back(chunk.sums[i]);
                sizes_.push_back(chunk.sizes[i]);
            }
        }
    }

    std::int64_t find(std::int64_t node) {
        while (parent_[node] != node) {
            parent_[node] = parent_[parent_[node]];
            node = parent_[node];
        }
        return node;
    }

    void merge(std::int64_t root1, std::int64_t root2) {
        const std::int64_t survivor = std::min(root1, root2);
        const std::int64_t absorbed = std::max(root1, root2);
        parent_[absorbed] = survivor;
        sums_[survivor] += sums_[absorbed];
        sizes_[survivor] += sizes_[absorbed];
    }

    std::uint64_t sizeOf(std::int64_t root) const { return sizes_[root]; }
    double meanOf(std::int64_t root) const {
        return static_cast<double>(sums_[root]) / static_cast<double>(sizes_[root]);
    }

private:
    std::vector<std::int64_t> parent_;
    // 128 bits: a stitched region of 32-bit pixels can sum past 2^64.
    std::vector<unsigned __int128> sums_;
    std::vector<std::uint64_t> sizes_;
};

struct Edge {
    std::uint32_t difference;
    std::uint64_t code;
    std::int64_t node1;  // of the pair's lower pixel
    std::int64_t node2;
    std::uint8_t views;  // how many walks saw the pair
    std::uint8_t joins;  // how many of them joined it
    bool consistent;     // each pixel lies in the main region its side's region faces

    bool operator<(const Edge& other) const {
        return difference != other.difference ? difference < other.difference : code < other.code;
    }
};

// For each label, the region (of the other chunk's walk) that most of its
// pixels face, ties to the smaller region.
inline std::unordered_map<std::int32_t, std::int32_t> mainRegions(const std::int32_t* labels,
                                                                  const std::int32_t* regions, std::size_t count) {
    std::unordered_map<std::uint64_t, std::size_t> counts;
    for (std::size_t i = 0; i < count; ++i) {
        ++counts[(static_cast<std::uint64_t>(static_cast<std::uint32_t>(labels[i])) << 32) |
                 static_cast<std::uint32_t>(regions[i])];
    }
    std::unordered_map<std::int32_t, std::pair<std::size_t, std::int32_t>> best;
    for (const auto& [key, n] : counts) {
        const auto label = static_cast<std::int32_t>(key >> 32);
        const auto region = static_cast<std::int32_t>(key & 0xffffffffu);
        const auto [at, inserted] = best.emplace(label, std::make_pair(n, region));
        if (!inserted && (n > at->second.first || (n == at->second.first && region < at->second.second))) {
            at->second = {n, region};
        }
    }
    std::unordered_map<std::int32_t, std::int32_t> main;
    for (const auto& [label, entry] : best) main.emplace(label, entry.second);
    return main;
}

inline bool decide(FaceRule rule, const Edge& edge, bool accepted) {
    if (edge.views == 0) return accepted;
    switch (rule) {
        case FaceRule::Test:
            return accepted;
        case FaceRule::EitherView:
            return edge.joins > 0;
        case FaceRule::BothViews:
            return edge.joins == edge.views;
        case FaceRule::ConsistentViews:
            if (edge.views == 2 && edge.joins == 0) return false;
            return edge.views == 2 && edge.joins == 2 && edge.consistent ? true : accepted;
    }
    return false;
}

inline bool needsTest(FaceRule rule, const Edge& edge) {
    if (edge.views == 0) return true;
    if (rule != FaceRule::ConsistentViews) return rule == FaceRule::Test;
    return !(edge.views == 2 && (edge.joins == 0 || (edge.joins == 2 && edge.consistent)));
}

}  // namespace stitch_detail

inline Stitch stitchFaces(const std::vector<ChunkNodes>& chunks, const std::vector<FacePairs>& faces,
                          const StitchOptions& options) {
    using namespace stitch_detail;
    std::vector<std::int64_t> firstNode(chunks.size() + 1, 0);
    for (std::size_t c = 0; c < chunks.size(); ++c)
        firstNode[c + 1] = firstNode[c] + static_cast<std::int64_t>(chunks[c].nodeCount);
    auto nodeOf = [&](std::size_t chunk, std::int32_t label) {
        const ChunkNodes& nodes = chunks.at(chunk);
        const std::int32_t* at = std::lower_bound(nodes.labels, nodes.labels + nodes.nodeCount, label);
        if (at == nodes.labels + nodes.nodeCount || *at != label) {
            throw std::invalid_argument("a face names a label its chunk did not list");
        }
        return firstNode[chunk] + (at - nodes.labels);
    };

    std::vector<Edge> edges;
    for (const FacePairs& face : faces) {
        // Per label of each side, the region of the other chunk's walk that
        // holds most of the label's face pixels.
        const bool viewed = face.lowAcross != nullptr && face.highAcross != nullptr;
        std::unordered_map<std::int32_t, std::int32_t> lowMain, highMain;
        if (viewed) {
            lowMain = mainRegions(face.lowLabels, face.highAcross, face.count);
            highMain = mainRegions(face.highLabels, face.lowAcross, face.count);
        }
        for (std::size_t i = 0; i < face.count; ++i) {
            const std::uint32_t a = face.lowValues[i];
            const std::uint32_t b = face.highValues[i];
            Edge edge{a < b ? b - a : a - b,
                      face.codes[i],
                      nodeOf(face.low, face.lowLabels[i]),
                      nodeOf(face.high, face.highLabels[i]),
                      0,
                      0,
                      viewed && lowMain[face.lowLabels[i]] == face.highAcross[i] &&
                          highMain[face.highLabels[i]] == face.lowAcross[i]};
            if (face.lowJoined != nullptr) {
                ++edge.views;
                edge.joins += face.lowJoined[i];
            }
            if (face.highJoined != nullptr) {
                ++edge.views;
                edge.joins += face.highJoined[i];
            }
            edges.push_back(edge);
        }
    }
    std::sort(edges.begin(), edges.end());

    const SegmentOptions& segment = options.segment;
    const MergeTest test(segment.Q, segment.levels, segment.statisticalLevels, segment.assumedPixelCount);
    NodeForest forest(chunks);
    for (const Edge& edge : edges) {
        const std::int64_t root1 = forest.find(edge.node1);
        const std::int64_t root2 = forest.find(edge.node2);
        if (root1 == root2) continue;
        const bool accepted = needsTest(options.rule, edge) && test.accepts(forest.meanOf(root1), forest.sizeOf(root1),
                                                                            forest.meanOf(root2), forest.sizeOf(root2));
        if (decide(options.rule, edge, accepted)) forest.merge(root1, root2);
    }

    // A stitched region still below the minimum size joins a neighbour, the
    // face pairs and the chunks' lowest small-region pairs walked in order.
    if (segment.minSize > 1) {
        for (std::size_t c = 0; c < chunks.size(); ++c) {
            for (const SmallRegionEdge& small : chunks[c].smallRegionEdges) {
                edges.push_back(
                    {small.difference, small.code, nodeOf(c, small.label), nodeOf(c, small.neighbour), 0, 0, false});
            }
        }
        std::sort(edges.begin(), edges.end());
        for (const Edge& edge : edges) {
            const std::int64_t root1 = forest.find(edge.node1);
            const std::int64_t root2 = forest.find(edge.node2);
            if (root1 != root2 && (forest.sizeOf(root1) < segment.minSize || forest.sizeOf(root2) < segment.minSize)) {
                forest.merge(root1, root2);
            }
        }
    }

    // A region belongs to the chunk of its root, its first node in chunk
    // order and, within the chunk, by first pixel.
    Stitch stitch;
    stitch.chunks.resize(chunks.size());
    std::vector<std::int64_t> owned(chunks.size(), 0);
    for (std::size_t c = 0; c < chunks.size(); ++c) {
        owned[c] = chunks[c].regionCount;
        for (std::int64_t node = firstNode[c]; node < firstNode[c + 1]; ++node) {
            if (forest.find(node) != node) --owned[c];
        }
    }
    std::int64_t offset = 0;
    for (std::size_t c = 0; c < chunks.size(); ++c) {
        stitch.chunks[c].offset = offset;
        offset += owned[c];
    }
    stitch.regionCount = offset;
    std::vector<std::int64_t> numberOf(static_cast<std::size_t>(firstNode.back()), 0);
    for (std::size_t c = 0; c < chunks.size(); ++c) {
        ChunkNumbering& numbering = stitch.chunks[c];
        for (std::int64_t node = firstNode[c]; node < firstNode[c + 1]; ++node) {
            const std::int32_t label = chunks[c].labels[node - firstNode[c]];
            const std::int64_t root = forest.find(node);
            if (root == node) {
                numberOf[node] = numbering.offset + label - static_cast<std::int64_t>(numbering.unowned.size());
            } else {
                numberOf[node] = numberOf[root];  // the root is an earlier node
                numbering.unowned.push_back(label);
            }
            numbering.labels.push_back(label);
            numbering.numbers.push_back(numberOf[node]);
        }
    }
    return stitch;
}

}  // namespace srm
