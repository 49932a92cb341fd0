#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "srm/huge_page_allocator.hpp"
#include "srm/pacer.hpp"
#include "srm/pixel_grid.hpp"
#include "srm/pixel_mask.hpp"
#include "srm/prefetch.hpp"
#include "srm/thread_blocks.hpp"

namespace srm {

// The visiting order of pairs: ascending difference, pairs of equal
// difference by ascending code. Every walk over pairs follows this rule (the
// sorts below realise it by placing pairs in code order).
template <typename Code>
constexpr bool visitedBefore(std::uint32_t difference1, Code code1, std::uint32_t difference2, Code code2) {
    return difference1 != difference2 ? difference1 < difference2 : code1 < code2;
}

// Exact absolute difference of two grey levels; it fits the pixel type.
template <typename T>
inline std::uint32_t absoluteDifference(T a, T b) {
    return a < b ? static_cast<std::uint32_t>(b - a) : static_cast<std::uint32_t>(a - b);
}

// The largest of the channels' absolute differences of two pixels of C
// interleaved channels; it fits the pixel type.
template <int C, typename T>
inline std::uint32_t channelDifference(const T* a, const T* b) {
    std::uint32_t largest = absoluteDifference(a[0], b[0]);
    for (int c = 1; c < C; ++c) {
        const std::uint32_t difference = absoluteDifference(a[c], b[c]);
        largest = difference > largest ? difference : largest;
    }
    return largest;
}

// Calls visit(code, difference) for every pair of neighbouring pixels that
// `inside` keeps whose lower pixel lies in the rows [rowBegin, rowEnd) (rows
// counted over all slices: row z * height + y), in ascending code order, and
// reports each row to the pacer. A pixel holds C interleaved channels; a
// pair's difference is the largest of its channels'.
template <int C, class Inside, typename T, int N, class Visit>
void forEachPairInRows(const T* pixels, const PixelGrid<N>& grid, const Inside& inside, std::int64_t rowBegin,
                       std::int64_t rowEnd, Pacer& pacer, Visit&& visit) {
    const std::int64_t width = grid.width;
    const std::int64_t sliceSize = grid.width * grid.height;
    if (grid.pixelCount() == 0) return;
    for (std::int64_t rowIndex = rowBegin; rowIndex < rowEnd; ++rowIndex) {
        const std::int64_t z = rowIndex / grid.height;
        const std::int64_t y = rowIndex % grid.height;
        const bool hasNextSlice = N == 3 && z + 1 < grid.depth;
        const bool hasNextRow = y + 1 < grid.height;
        const std::int64_t start = z * sliceSize + y * width;
        const T* row = pixels + start * C;
        PairCode code = static_cast<PairCode>(N * start);
        for (std::int64_t x = 0; x < width; ++x, code += N) {
            if constexpr (Inside::kMasked) {
                if (!inside(start + x)) continue;
            }
            // Pairs towards a pixel left out are skipped.
            auto keeps = [&](std::int64_t offset) {
                if constexpr (Inside::kMasked) {
                    return inside(start + x + offset);
                } else {
                    (void)offset;
                    return true;
                }
            };
            if constexpr (C == 1) {
                const T value = row[x];
                if (x + 1 < width && keeps(1)) visit(code, absoluteDifference(value, row[x + 1]));
                if (hasNextRow && keeps(width)) visit(code + 1, absoluteDifference(value, row[x + width]));
                if constexpr (N == 3) {
                    if (hasNextSlice && keeps(sliceSize)) {
                        visit(code + 2, absoluteDifference(value, row[x + sliceSize]));
                    }
                }
            } else {
                const T* value = row + x * C;
                if (x + 1 < width && keeps(1)) visit(code, channelDifference<C>(value, value + C));
                if (hasNextRow && keeps(width)) visit(code + 1, channelDifference<C>(value, value + width * C));
                if constexpr (N == 3) {
                    if (hasNextSlice && keeps(sliceSize)) {
                        visit(code + 2, channelDifference<C>(value, value + sliceSize * C));
                    }
                }
            }
        }
        pacer.advance(width);
    }
}

// The number of rows of a grid, over all its slices.
template <int N>
std::int64_t rowCount(const PixelGrid<N>& grid) {
    return grid.height * grid.depth;
}

// forEachPairInRows() over every row.
template <int C, class Inside, typename T, int N, class Visit>
void forEachPairOf(const T* pixels, const PixelGrid<N>& grid, const Inside& inside, Pacer& pacer, Visit&& visit) {
    forEachPairInRows<C>(pixels, grid, inside, 0, rowCount(grid), pacer, std::forward<Visit>(visit));
}

// forEachPairOf() for grey pixels, every one inside.
template <typename T, int N, class Visit>
void forEachPair(const T* pixels, const PixelGrid<N>& grid, Pacer& pacer, Visit&& visit) {
    forEachPairOf<1>(pixels, grid, EveryPixel{}, pacer, std::forward<Visit>(visit));
}

// A block's counts by slot. Tables, like the pixels' own: within a call of
// segment() they come from the thread's table cache (srm/table_cache.hpp),
// and a 16-bit image's 2^16 slots a block, counted and placed, no longer
// come as fresh pages at each call (about 0.4 ms a call of any size).
using SlotCounts = Table<std::uint32_t>;

// The placing half of a counting sort: from the number of pairs counted for
// each slot, puts each pair at the next free place of its slot.
//
// The pixels are read once to count and again to place, and another thread
// or process may change them in between. So a pair beyond the places
// counted for its slot is dropped, and complete() tells whether each slot
// received exactly the pairs counted for it, that is, whether the output is
// a permutation of the pairs.
//
// The pairs may be counted and placed in consecutive blocks of codes, one
// placement a block: a block's pairs of a slot then go after those of the
// blocks before it, and each block writes to places of its own alone.
class SlotPlacement {
public:
    SlotPlacement(const SlotCounts& counts, PairCode* out) : places_(counts.size()), out_(out) {
        std::uint32_t start = 0;
        for (std::size_t slot = 0; slot < counts.size(); ++slot) {
            places_[slot] = {start, start + counts[slot]};
            start += counts[slot];
        }
    }

    // One placement for each block's counts, the blocks in code order.
    static std::vector<SlotPlacement> ofBlocks(const std::vector<SlotCounts>& counts, PairCode* out) {
        std::vector<SlotPlacement> placements(counts.size(), SlotPlacement(out, counts.front().size()));
        std::uint32_t start = 0;
        for (std::size_t slot = 0; slot < counts.front().size(); ++slot) {
            for (std::size_t block = 0; block < counts.size(); ++block) {
                const std::uint32_t count = counts[block][slot];
                placements[block].places_[slot] = {start, start + count};
                start += count;
            }
        }
        return placements;
    }

    void place(std::uint32_t slot, PairCode code) {
        Places& places = places_[slot];
        const std::uint32_t at = places.next++;
        // A branch, not a clamp: always taken, it costs next to nothing.
        if (at < places.end) out_[at] = code;
    }

    bool complete() const {
        for (const Places& places : places_) {
            if (places.next != places.end) return false;
        }
        return true;
    }

private:
    struct Places {
        std::uint32_t next;
        std::uint32_t end;
    };

    SlotPlacement(PairCode* out, std::size_t slots) : places_(slots), out_(out) {}

    Table<Places> places_;
    PairCode* out_;
};

// The element-wise sum of blocks' counts.
inline SlotCounts summedCounts(const std::vector<SlotCounts>& counts) {
    SlotCounts sum(counts.front());
    for (std::size_t block = 1; block < counts.size(); ++block) {
        for (std::size_t slot = 0; slot < sum.size(); ++slot) sum[slot] += counts[block][slot];
    }
    return sum;
}

// The pairs a segmentation visits: those of an image of C interleaved
// channels both of whose pixels `inside` keeps.
template <typename T, int N, int C = 1, class Inside = EveryPixel>
struct PixelPairs {
    const T* pixels = nullptr;
    PixelGrid<N> grid;
    Inside inside{};
    std::size_t count = 0;  // the number of these pairs

    template <class Visit>
    void forEach(Pacer& pacer, Visit&& visit) const {
        forEachPairOf<C>(pixels, grid, inside, pacer, std::forward<Visit>(visit));
    }

    // forEach() over the pairs whose lower pixel lies in the given rows.
    template <class Visit>
    void forEachInRows(std::int64_t rowBegin, std::int64_t rowEnd, Pacer& pacer, Visit&& visit) const {
        forEachPairInRows<C>(pixels, grid, inside, rowBegin, rowEnd, pacer, std::forward<Visit>(visit));
    }

    std::uint32_t difference(std::uint32_t first, std::uint32_t second) const {
        if constexpr (C == 1) {
            return absoluteDifference(pixels[first], pixels[second]);
        } else {
            return channelDifference<C>(pixels + std::size_t{first} * C, pixels + std::size_t{second} * C);
        }
    }

    // The sorts' view of a pair met out of code order: its key, and the
    // fetch of what the key reads.
    std::uint32_t keyOf(PairCode, std::uint32_t first, std::uint32_t second) const { return difference(first, second); }
    void prefetchPair(std::uint32_t first, std::uint32_t second) const {
        prefetch(pixels + std::size_t{first} * C);
        prefetch(pixels + std::size_t{second} * C);
    }
};

// The codes of all pairs in ascending order: a permutation of the pairs
// whatever the pixels hold, for when the image changed while it was sorted.
template <typename T, int N, int C, class Inside>
void listPairsInCodeOrder(const PixelPairs<T, N, C, Inside>& pairs, PairCode* codes, Pacer& pacer) {
    std::size_t next = 0;
    pairs.forEach(pacer, [&](PairCode code, std::uint32_t) { codes[next++] = code; });
}

// The counting sort of orderPairs() for 8- and 16-bit pixels, over blocks of
// rows counted and then placed on threads of their own, for keys below
// kSlots (a power of two). `pairs` is a PixelPairs or another source of
// keyed pairs with its forEachInRows(). Returns whether the result is a
// permutation of the pairs.
template <std::uint32_t kSlots, class Pairs>
bool countingOrderPairs(const Pairs& pairs, PairCode* codes, Pacer& pacer, std::size_t threads) {
    constexpr std::uint32_t kLastSlot = kSlots - 1;
    const EvenBlocks rows(rowCount(pairs.grid), threads);
    std::vector<SlotCounts> counts(static_cast<std::size_t>(rows.count()), SlotCounts(kLastSlot + 1, 0));
    runBlocks(rows.count(), pacer, [&](std::size_t block, Pacer& blockPacer) {
        SlotCounts& own = counts[block];
        pairs.forEachInRows(rows.begin(block), rows.end(block), blockPacer,
                            [&](PairCode, std::uint32_t difference) { ++own[difference & kLastSlot]; });
    });
    std::vector<SlotPlacement> placements = SlotPlacement::ofBlocks(counts, codes);
    runBlocks(rows.count(), pacer, [&](std::size_t block, Pacer& blockPacer) {
        SlotPlacement& placement = placements[block];
        pairs.forEachInRows(
            rows.begin(block), rows.end(block), blockPacer,
            [&](PairCode code, std::uint32_t difference) { placement.place(difference & kLastSlot, code); });
    });
    for (const SlotPlacement& placement : placements) {
        if (!placement.complete()) return false;
    }
    return true;
}

// The radix sort of orderPairs() for 32-bit pixels: two stable passes, on
// the low and then the high 16 bits of the difference. The first pass places
// the pairs straight from the scan of the image; the second reads the
// image again for each pair, in the first pass's order. A half that is the
// same for every pair needs no pass. Returns whether the result is a
// permutation of the pairs.
//
// The scans of the image go by blocks of rows, on threads of their own. So
// does the second pass, by blocks of the first pass's order, when three
// threads or more share it: it then counts its blocks' high halves first, a
// second read of the image that two threads would not gain back.
//
// `pairs` is a PixelPairs of 32-bit pixels or another source of 32-bit keys
// with its forEachInRows(), keyOf() and prefetchPair().
template <int N, class Pairs>
bool radixOrderPairs(const Pairs& pairs, PairCode* codes, PairCode* scratch, Pacer& pacer, std::size_t threads) {
    constexpr std::uint32_t kHalf = 16;
    constexpr std::size_t kSlots = std::size_t{1} << kHalf;
    const std::size_t pairCount = pairs.count;
    const EvenBlocks rows(rowCount(pairs.grid), threads);
    std::vector<SlotCounts> low(static_cast<std::size_t>(rows.count()), SlotCounts(kSlots, 0));
    std::vector<SlotCounts> high(static_cast<std::size_t>(rows.count()), SlotCounts(kSlots, 0));
    runBlocks(rows.count(), pacer, [&](std::size_t block, Pacer& blockPacer) {
        SlotCounts& ownLow = low[block];
        SlotCounts& ownHigh = high[block];
        pairs.forEachInRows(rows.begin(block), rows.end(block), blockPacer, [&](PairCode, std::uint32_t difference) {
            ++ownLow[difference & (kSlots - 1)];
            ++ownHigh[difference >> kHalf];
        });
    });
    const SlotCounts highTotal = summedCounts(high);
    auto needsPass = [&](const SlotCounts& counts) {
        for (const std::uint32_t count : counts) {
            if (count != 0) return count != pairCount;
        }
        return false;
    };
    const bool sortLow = needsPass(summedCounts(low));
    const bool sortHigh = needsPass(highTotal);

    // The scan places the pairs by their low half, or, when that is the
    // same for all, by their high half (when both are, in code order).
    PairCode* scanned = sortLow && sortHigh ? scratch : codes;
    const std::uint32_t shift = sortLow ? 0 : kHalf;
    std::vector<SlotPlacement> first = SlotPlacement::ofBlocks(sortLow ? low : high, scanned);
    runBlocks(rows.count(), pacer, [&](std::size_t block, Pacer& blockPacer) {
        SlotPlacement& placement = first[block];
        pairs.forEachInRows(rows.begin(block), rows.end(block), blockPacer,
                            [&](PairCode code, std::uint32_t difference) {
                                placement.place((difference >> shift) & (kSlots - 1), code);
                            });
    });
    for (const SlotPlacement& placement : first) {
        if (!placement.complete()) return false;
    }
    if (!(sortLow && sortHigh)) return true;

    const PairDecoder<N> decode(pairs.grid);
    // Calls visit(code, high half) for the codes scratch[from, to). In this
    // order the codes no longer follow the image: the pixels of a pair some
    // places on are fetched meanwhile.
    auto forEachScratchPair = [&](std::size_t from, std::size_t to, Pacer& rangePacer, auto&& visit) {
        for (std::size_t i = from; i < to; ++i) {
            if (i + kPrefetchDistance < to) {
                const auto [aheadFirst, aheadSecond] = decode(scratch[i + kPrefetchDistance]);
                pairs.prefetchPair(aheadFirst, aheadSecond);
            }
            const PairCode code = scratch[i];
            const auto [firstPixel, secondPixel] = decode(code);
            visit(code, pairs.keyOf(code, firstPixel, secondPixel) >> kHalf);
            if ((i - from) % kPacedPairs == 0) rangePacer.advance(static_cast<std::int64_t>(kPacedPairs));
        }
    };
    if (rows.count() < 3) {
        SlotPlacement second(highTotal, codes);
        forEachScratchPair(0, pairCount, pacer, [&](PairCode code, std::uint32_t half) { second.place(half, code); });
        return second.complete();
    }
    const EvenBlocks ranges(static_cast<std::int64_t>(pairCount), threads);
    std::vector<SlotCounts> rangeCounts(static_cast<std::size_t>(ranges.count()), SlotCounts(kSlots, 0));
    runBlocks(ranges.count(), pacer, [&](std::size_t range, Pacer& rangePacer) {
        SlotCounts& own = rangeCounts[range];
        forEachScratchPair(static_cast<std::size_t>(ranges.begin(range)), static_cast<std::size_t>(ranges.end(range)),
                           rangePacer, [&](PairCode, std::uint32_t half) { ++own[half]; });
    });
    std::vector<SlotPlacement> second = SlotPlacement::ofBlocks(rangeCounts, codes);
    runBlocks(ranges.count(), pacer, [&](std::size_t range, Pacer& rangePacer) {
        SlotPlacement& placement = second[range];
        forEachScratchPair(static_cast<std::size_t>(ranges.begin(range)), static_cast<std::size_t>(ranges.end(range)),
                           rangePacer, [&](PairCode code, std::uint32_t half) { placement.place(half, code); });
    });
    for (const SlotPlacement& placement : second) {
        if (!placement.complete()) return false;
    }
    return true;
}

// Writes the codes of all pairs to codes[], in visiting order: ascending
// difference, pairs of equal difference by ascending code.
//
// For 8- and 16-bit pixels this is a counting sort on the difference: count
// the pairs of each difference, then place each pair, visited in ascending
// code order, at the next free place of its difference. For 32-bit pixels it
// is a radix sort of the codes in two such passes, which recomputes a pair's
// difference from the image rather than storing it; `scratch` holds as many
// codes as there are pairs, and is only used for 32-bit pixels. Up to
// `threads` threads share the passes; the order is the same for any count.
//
// Should the pixels change while they are sorted, codes[] still ends up
// holding every pair once (in code order), so the walk stays within the
// image; the segmentation of such an image means nothing. (The slot of a
// difference is masked to the slots there are for the same reason: the
// compiler may read a pixel twice, once per use, and find it changed.)
template <typename T, int N, int C, class Inside>
void orderPairs(const PixelPairs<T, N, C, Inside>& pairs, PairCode* codes, PairCode* scratch, Pacer& pacer,
                std::size_t threads = 1) {
    bool complete = false;
    if constexpr (sizeof(T) < 4) {
        (void)scratch;
        complete = countingOrderPairs<(std::uint32_t{1} << (8 * sizeof(T)))>(pairs, codes, pacer, threads);
    } else {
        complete = radixOrderPairs<N>(pairs, codes, scratch, pacer, threads);
    }
    if (!complete) listPairsInCodeOrder(pairs, codes, pacer);
}

// orderPairs() of a grey image, every pixel inside.
template <typename T, int N>
void orderPairs(const T* pixels, const PixelGrid<N>& grid, PairCode* codes, PairCode* scratch, Pacer& pacer,
                std::size_t threads = 1) {
    orderPairs(PixelPairs<T, N>{pixels, grid, EveryPixel{}, static_cast<std::size_t>(grid.pairCount())}, codes, scratch,
               pacer, threads);
}

}  // namespace srm
