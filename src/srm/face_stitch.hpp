#pragma once

// Joins the regions of segmented chunks across the faces between them and
// numbers the stitched regions over the whole array. Its input is what the
// chunks recorded at their faces, never their pixels.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "srm/block_segmentation.hpp"
#include "srm/merge_test.hpp"
#include "srm/merge_walk.hpp"
#include "srm/pacer.hpp"
#include "srm/pair_order.hpp"
#include "srm/segment_options.hpp"
#include "srm/segmentation_engine.hpp"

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

// What one chunk recorded, as views of its arrays.
struct ChunkNodes {
    std::int32_t regionCount = 0;
    std::size_t nodeCount = 0;
    const std::int32_t* labels = nullptr;  // ascending
    const std::uint64_t* sums = nullptr;   // the stitch's channels a node, in turn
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
    // The values a pixel, its channels' in turn: a pair's difference is the
    // largest of theirs.
    std::size_t channels = 1;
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

// What the stitch does with a pair across a face, decided from the two walks
// alone: join its regions, keep them apart, or ask the merge test when the
// walk reaches the pair.
enum class FaceDecision : std::uint8_t { Test = 0, Join = 1, Apart = 2 };

// A face pair that can change the stitch, its two sides' labels in their own
// chunks.
struct FaceEdge {
    std::uint32_t difference = 0;
    std::uint64_t code = 0;
    std::int32_t lowLabel = 0;
    std::int32_t highLabel = 0;
    FaceDecision decision = FaceDecision::Test;

    bool operator<(const FaceEdge& other) const {
        return visitedBefore(difference, code, other.difference, other.code);
    }
};

// One face's edges as views of arrays, in increasing difference (ties by code).
struct FaceEdgeView {
    std::size_t low = 0;
    std::size_t high = 0;
    std::size_t count = 0;
    const std::uint32_t* differences = nullptr;
    const std::uint64_t* codes = nullptr;
    const std::int32_t* lowLabels = nullptr;
    const std::int32_t* highLabels = nullptr;
    const std::uint8_t* decisions = nullptr;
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

// Union-find over a stitch's regions with each region's exact statistics
// (a sum per channel and the size); the smaller index survives a merge.
class RegionSums {
public:
    using Index = std::int64_t;

    explicit RegionSums(std::size_t channels) : channels_(channels) {}

    // A region of its own, with a sum per channel.
    template <typename Sum>
    void add(const Sum* sums, std::uint64_t size) {
        parent_.push_back(static_cast<Index>(parent_.size()));
        for (std::size_t c = 0; c < channels_; ++c) sums_.push_back(sums[c]);
        sizes_.push_back(size);
    }

    Index find(Index node) {
        while (parent_[node] != node) {
            parent_[node] = parent_[parent_[node]];
            node = parent_[node];
        }
        return node;
    }

    void merge(Index root1, Index root2) {
        const Index survivor = std::min(root1, root2);
        const Index absorbed = std::max(root1, root2);
        parent_[absorbed] = survivor;
        for (std::size_t c = 0; c < channels_; ++c)
            sums_[static_cast<std::size_t>(survivor) * channels_ + c] +=
                sums_[static_cast<std::size_t>(absorbed) * channels_ + c];
        sizes_[survivor] += sizes_[absorbed];
    }

    std::uint64_t sizeOf(Index root) const { return sizes_[root]; }
    unsigned __int128 sumOf(Index root, std::size_t c = 0) const {
        return sums_[static_cast<std::size_t>(root) * channels_ + c];
    }
    // Channel c's mean.
    double meanOf(Index root, std::size_t c = 0) const {
        return static_cast<double>(sumOf(root, c)) / static_cast<double>(sizes_[root]);
    }

    // The merge test on every channel, against the one bound of the sizes.
    bool accepts(const MergeTest& test, Index root1, Index root2) const {
        for (std::size_t c = 0; c < channels_; ++c) {
            if (!test.accepts(meanOf(root1, c), sizeOf(root1), meanOf(root2, c), sizeOf(root2))) return false;
        }
        return true;
    }

private:
    std::size_t channels_ = 1;
    std::vector<Index> parent_;
    // 128 bits: a stitched region of 32-bit pixels can sum past 2^64.
    std::vector<unsigned __int128> sums_;
    std::vector<std::uint64_t> sizes_;
};

// The (chunk, label) nodes of every chunk, in turn; the smallest node of a
// region is its root.
class NodeForest : public RegionSums {
public:
    NodeForest(const std::vector<ChunkNodes>& chunks, std::size_t channels) : RegionSums(channels) {
        for (const ChunkNodes& chunk : chunks) {
            for (std::size_t i = 0; i < chunk.nodeCount; ++i) add(chunk.sums + i * channels, chunk.sizes[i]);
        }
    }
};

struct Edge {
    std::uint32_t difference;
    std::uint64_t code;
    std::int64_t node1;  // of the pair's lower pixel (in a tree node: its regions' entities)
    std::int64_t node2;
    FaceDecision decision;

    bool operator<(const Edge& other) const { return visitedBefore(difference, code, other.difference, other.code); }
};

// The edges in their order, as the walk reads pairs: two nodes each.
struct EdgePairs {
    const std::vector<Edge>& edges;

    std::size_t size() const { return edges.size(); }
    std::array<std::int64_t, 2> operator[](std::size_t i) const { return {edges[i].node1, edges[i].node2}; }
    static constexpr bool kReadsAhead = false;  // the nodes are few
};

// For each label, the region (of the other chunk's walk) that most of its
// pixels face, ties to the smaller region.
inline std::unordered_map<std::int32_t, std::int32_t> mainRegions(const std::int32_t* labels,
                                                                  const std::int32_t* regions, std::size_t count) {
    std::unordered_map<std::uint64_t, std::size_t> counts;
    for (std::size_t i = 0; i < count; ++i) {
        if (labels[i] == 0 || regions[i] == 0) continue;  // a pixel left out by a mask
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

// views: how many walks saw the pair; joins: how many of them joined it;
// consistent: each pixel lies in the main region its side's region faces.
inline FaceDecision decisionOf(FaceRule rule, int views, int joins, bool consistent) {
    if (views == 0) return FaceDecision::Test;
    switch (rule) {
        case FaceRule::Test:
            return FaceDecision::Test;
        case FaceRule::EitherView:
            return joins > 0 ? FaceDecision::Join : FaceDecision::Apart;
        case FaceRule::BothViews:
            return joins == views ? FaceDecision::Join : FaceDecision::Apart;
        case FaceRule::ConsistentViews:
            if (views == 2 && joins == 0) return FaceDecision::Apart;
            return views == 2 && joins == 2 && consistent ? FaceDecision::Join : FaceDecision::Test;
    }
    return FaceDecision::Apart;
}

}  // namespace stitch_detail

// The pairs of one face that can change the stitch, in increasing difference
// (ties by code), each with its decision. Of the pairs between the same two
// labels, those after the first that joins them are dropped (the walk finds
// the two already one region), and so is every pair kept apart but the first
// between its labels, and that one too without a minimum size: only the
// lowest pair between two regions can join them in the minimum-size pass, as
// regions there only grow. The stitch over these edges is the stitch over all
// the face's pairs; a face between large regions shrinks to a few edges.
inline std::vector<FaceEdge> faceEdges(const FacePairs& face, FaceRule rule, std::uint64_t minSize) {
    using namespace stitch_detail;
    // Per label of each side, the region of the other chunk's walk that
    // holds most of the label's face pixels.
    const bool viewed = face.lowAcross != nullptr && face.highAcross != nullptr;
    std::unordered_map<std::int32_t, std::int32_t> lowMain, highMain;
    if (viewed) {
        lowMain = mainRegions(face.lowLabels, face.highAcross, face.count);
        highMain = mainRegions(face.highLabels, face.lowAcross, face.count);
    }
    std::vector<FaceEdge> edges;
    edges.reserve(face.count);
    for (std::size_t i = 0; i < face.count; ++i) {
        // A pair with a pixel left out by a mask (label 0) joins nothing.
        if (face.lowLabels[i] == 0 || face.highLabels[i] == 0) continue;
        std::uint32_t difference = 0;
        for (std::size_t c = 0; c < face.channels; ++c) {
            const std::uint32_t a = face.lowValues[i * face.channels + c];
            const std::uint32_t b = face.highValues[i * face.channels + c];
            difference = std::max(difference, a < b ? b - a : a - b);
        }
        const bool consistent = viewed && lowMain[face.lowLabels[i]] == face.highAcross[i] &&
                                highMain[face.highLabels[i]] == face.lowAcross[i];
        int views = 0;
        int joins = 0;
        if (face.lowJoined != nullptr) {
            ++views;
            joins += face.lowJoined[i];
        }
        if (face.highJoined != nullptr) {
            ++views;
            joins += face.highJoined[i];
        }
        edges.push_back({difference, face.codes[i], face.lowLabels[i], face.highLabels[i],
                         decisionOf(rule, views, joins, consistent)});
    }
    std::sort(edges.begin(), edges.end());

    constexpr std::uint8_t kSeen = 1;
    constexpr std::uint8_t kJoined = 2;
    std::unordered_map<std::uint64_t, std::uint8_t> between;
    std::size_t kept = 0;
    for (const FaceEdge& edge : edges) {
        std::uint8_t& state = between[(static_cast<std::uint64_t>(static_cast<std::uint32_t>(edge.lowLabel)) << 32) |
                                      static_cast<std::uint32_t>(edge.highLabel)];
        if (state & kJoined) continue;
        const bool keep = edge.decision != FaceDecision::Apart || (minSize > 1 && !(state & kSeen));
        state |= kSeen;
        if (edge.decision == FaceDecision::Join) state |= kJoined;
        if (keep) edges[kept++] = edge;
    }
    edges.resize(kept);
    return edges;
}

// `segment` resolved, its assumedPixelCount the array's pixel count; the
// nodes' sums of `channels` channels each.
inline Stitch stitchFaces(const std::vector<ChunkNodes>& chunks, const std::vector<FaceEdgeView>& faces,
                          const SegmentOptions& segment, std::size_t channels = 1) {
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
    for (const FaceEdgeView& face : faces) {
        for (std::size_t i = 0; i < face.count; ++i) {
            if (face.decisions[i] > static_cast<std::uint8_t>(FaceDecision::Apart)) {
                throw std::invalid_argument("a face edge holds no known decision");
            }
            edges.push_back({face.differences[i], face.codes[i], nodeOf(face.low, face.lowLabels[i]),
                             nodeOf(face.high, face.highLabels[i]), static_cast<FaceDecision>(face.decisions[i])});
        }
    }
    std::sort(edges.begin(), edges.end());

    const MergeTest test = mergeTestFor(segment, segment.assumedPixelCount);
    NodeForest forest(chunks, channels);
    Pacer unpaced;
    walkPairs(EdgePairs{edges}, forest, unpaced, [&](std::int64_t root1, std::int64_t root2, std::size_t i) {
        const FaceDecision decision = edges[i].decision;
        return decision == FaceDecision::Join || (decision == FaceDecision::Test && forest.accepts(test, root1, root2));
    });

    // A stitched region still below the minimum size joins a neighbour, the
    // face pairs and the chunks' lowest small-region pairs walked in order.
    if (segment.minSize > 1) {
        for (std::size_t c = 0; c < chunks.size(); ++c) {
            for (const SmallRegionEdge& small : chunks[c].smallRegionEdges) {
                edges.push_back({small.difference, small.code, nodeOf(c, small.label), nodeOf(c, small.neighbour),
                                 FaceDecision::Apart});
            }
        }
        std::sort(edges.begin(), edges.end());
        sizeWalk(EdgePairs{edges}, forest, unpaced, segment.minSize);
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

// ---- one node of the stitch's tree ----
//
// The tree splits the grid of chunks into boxes; a node walks the edges inside
// its box (those on its own dividing planes and those its children could not
// decide) over the regions its children carried up, its entities. A decision
// there is the whole array's only while nothing outside the box can have
// changed either region yet: an entity's deadline is the first edge on the
// box's outer boundary that can reach it. An edge at or after the deadline of
// either region is deferred (carried up, walked again by the parent), and it
// makes both regions wait from there on, as the parent may join them.

// Where an entity's walk stops being the box's own.
enum class DeadlineKind : std::uint8_t { Never = 0, At = 1, FromStart = 2 };

struct Deadline {
    DeadlineKind kind = DeadlineKind::Never;
    std::uint32_t difference = 0;
    std::uint64_t code = 0;

    // Whether an edge at (difference, code) comes before the deadline.
    bool after(std::uint32_t edgeDifference, std::uint64_t edgeCode) const {
        switch (kind) {
            case DeadlineKind::Never:
                return true;
            case DeadlineKind::At:
                return visitedBefore(edgeDifference, edgeCode, difference, code);
            case DeadlineKind::FromStart:
                return false;
        }
        return false;
    }

    static Deadline earlier(const Deadline& a, const Deadline& b) {
        if (a.kind == DeadlineKind::FromStart || b.kind == DeadlineKind::Never) return a;
        if (b.kind == DeadlineKind::FromStart || a.kind == DeadlineKind::Never) return b;
        return visitedBefore(a.difference, a.code, b.difference, b.code) ? a : b;
    }
};

// A region a child carried up (or a chunk's node at a leaf).
struct TreeEntity {
    std::uint64_t key = 0;  // its smallest node: chunk << 32 | label
    std::uint64_t size = 0;
    Deadline deadline;
};

// A node's entities (ascending keys, distinct) and their sums: a sum per
// channel an entity, in turn, as the chunks' nodes hold them.
struct NodeEntities {
    std::size_t channels = 1;
    std::vector<TreeEntity> entities;
    std::vector<unsigned __int128> sums;
};

// An edge between two entities, by their keys.
struct TreeEdge {
    std::uint32_t difference = 0;
    std::uint64_t code = 0;
    std::uint64_t key1 = 0;
    std::uint64_t key2 = 0;
    FaceDecision decision = FaceDecision::Test;

    bool operator<(const TreeEdge& other) const {
        return visitedBefore(difference, code, other.difference, other.code);
    }
};

// What a node decided: per entity, its region's root (an entity index) and
// whether that region waits for the parent; the edges carried up.
struct NodeWalk {
    std::vector<std::size_t> roots;
    std::vector<std::uint8_t> open;
    std::vector<unsigned __int128> sums;  // per entity and channel: its region's, where it is the root
    std::vector<std::uint64_t> sizes;
    std::vector<TreeEdge> deferred;       // of the merge walk
    std::vector<TreeEdge> deferredSizes;  // of the size walk
};

namespace stitch_detail {

// A node's entities (ascending keys: the smaller index is the smaller key, and
// survives), a sum per channel each, and each region's deadline.
class EntityForest : public RegionSums {
public:
    explicit EntityForest(const NodeEntities& given) : RegionSums(given.channels) {
        for (std::size_t i = 0; i < given.entities.size(); ++i) {
            add(given.sums.data() + i * given.channels, given.entities[i].size);
            deadlines_.push_back(given.entities[i].deadline);
        }
    }

    void merge(Index root1, Index root2) {
        RegionSums::merge(root1, root2);
        deadlines_[std::min(root1, root2)] = Deadline::earlier(deadlines_[root1], deadlines_[root2]);
    }

    Deadline& deadlineOf(Index root) { return deadlines_[root]; }

private:
    std::vector<Deadline> deadlines_;
};

// Both regions wait from the deferred edge on (the parent may join them there).
inline void deferFrom(Deadline& deadline, const Edge& edge) {
    deadline = Deadline::earlier(deadline, Deadline{DeadlineKind::At, edge.difference, edge.code});
}

}  // namespace stitch_detail

// Walks a node's edges over its entities: the merge walk (the test on every
// channel, as the one-task stitch's), then, for a minimum size above 1, the size
// walk over `sizeEdges` (every edge the whole array's size walk sees inside the
// box and not seen below). A region with a deadline waits through the whole
// size walk: its merge walk is not over. `segment` resolved, its
// assumedPixelCount the array's pixel count.
inline NodeWalk walkNode(const NodeEntities& given, const std::vector<TreeEdge>& edges,
                         const std::vector<TreeEdge>& sizeEdges, const SegmentOptions& segment) {
    using namespace stitch_detail;
    const std::vector<TreeEntity>& entities = given.entities;
    if (given.channels == 0 || given.sums.size() != entities.size() * given.channels) {
        throw std::invalid_argument("a node's regions hold one sum a channel each");
    }
    auto indexOf = [&](std::uint64_t key) {
        const auto at = std::lower_bound(entities.begin(), entities.end(), key,
                                         [](const TreeEntity& entity, std::uint64_t k) { return entity.key < k; });
        if (at == entities.end() || at->key != key) {
            throw std::invalid_argument("an edge names a region the node was not given");
        }
        return static_cast<std::int64_t>(at - entities.begin());
    };
    auto indexed = [&](const std::vector<TreeEdge>& given) {
        std::vector<Edge> result;
        result.reserve(given.size());
        for (const TreeEdge& edge : given) {
            if (static_cast<std::uint8_t>(edge.decision) > static_cast<std::uint8_t>(FaceDecision::Apart)) {
                throw std::invalid_argument("a face edge holds no known decision");
            }
            result.push_back({edge.difference, edge.code, indexOf(edge.key1), indexOf(edge.key2), edge.decision});
        }
        std::sort(result.begin(), result.end());
        return result;
    };
    for (std::size_t i = 1; i < entities.size(); ++i) {
        if (entities[i - 1].key >= entities[i].key) throw std::invalid_argument("a node's regions ascend by key");
    }

    NodeWalk walk;
    EntityForest forest(given);
    Pacer unpaced;
    const std::vector<Edge> merges = indexed(edges);
    const MergeTest test = mergeTestFor(segment, segment.assumedPixelCount);
    walkPairs(EdgePairs{merges}, forest, unpaced, [&](std::int64_t root1, std::int64_t root2, std::size_t i) {
        const Edge& edge = merges[i];
        if (edge.decision == FaceDecision::Apart) return false;  // joins nothing, here or above
        Deadline& deadline1 = forest.deadlineOf(root1);
        Deadline& deadline2 = forest.deadlineOf(root2);
        if (!deadline1.after(edge.difference, edge.code) || !deadline2.after(edge.difference, edge.code)) {
            walk.deferred.push_back(
                {edge.difference, edge.code, entities[root1].key, entities[root2].key, edge.decision});
            deferFrom(deadline1, edge);
            deferFrom(deadline2, edge);
            return false;
        }
        return edge.decision == FaceDecision::Join || forest.accepts(test, root1, root2);
    });

    if (segment.minSize > 1) {
        // A region whose merge walk waits for the parent waits through the size walk.
        std::vector<Deadline> sizeDeadlines(entities.size());
        for (std::size_t i = 0; i < entities.size(); ++i) {
            const auto root = forest.find(static_cast<std::int64_t>(i));
            if (forest.deadlineOf(root).kind != DeadlineKind::Never) {
                sizeDeadlines[i] = Deadline{DeadlineKind::FromStart, 0, 0};
            }
        }
        // The size walk's deadlines, moved onto the roots.
        for (std::size_t i = 0; i < entities.size(); ++i) {
            const auto root = forest.find(static_cast<std::int64_t>(i));
            forest.deadlineOf(root) = sizeDeadlines[i];
        }
        const std::vector<Edge> sizes = indexed(sizeEdges);
        walkPairs(EdgePairs{sizes}, forest, unpaced, [&](std::int64_t root1, std::int64_t root2, std::size_t i) {
            const Edge& edge = sizes[i];
            Deadline& deadline1 = forest.deadlineOf(root1);
            Deadline& deadline2 = forest.deadlineOf(root2);
            if (!deadline1.after(edge.difference, edge.code) || !deadline2.after(edge.difference, edge.code)) {
                walk.deferredSizes.push_back(
                    {edge.difference, edge.code, entities[root1].key, entities[root2].key, FaceDecision::Apart});
                deferFrom(deadline1, edge);
                deferFrom(deadline2, edge);
                return false;
            }
            return forest.sizeOf(root1) < segment.minSize || forest.sizeOf(root2) < segment.minSize;
        });
    }

    walk.roots.resize(entities.size());
    walk.open.resize(entities.size());
    walk.sums.resize(entities.size() * given.channels);
    walk.sizes.resize(entities.size());
    for (std::size_t i = 0; i < entities.size(); ++i) {
        const auto root = forest.find(static_cast<std::int64_t>(i));
        walk.roots[i] = static_cast<std::size_t>(root);
        walk.open[i] = forest.deadlineOf(root).kind != DeadlineKind::Never;
        for (std::size_t c = 0; c < given.channels; ++c) walk.sums[i * given.channels + c] = forest.sumOf(root, c);
        walk.sizes[i] = forest.sizeOf(root);
    }
    return walk;
}

}  // namespace srm
