#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "srm/pacer.hpp"
#include "srm/pixel_grid.hpp"
#include "srm/pixel_mask.hpp"
#include "srm/prefetch.hpp"

namespace srm {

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
// `inside` keeps, in ascending code order, and reports each row to the
// pacer. A pixel holds C interleaved channels; a pair's difference is the
// largest of its channels'.
template <int C, class Inside, typename T, int N, class Visit>
void forEachPairOf(const T* pixels, const PixelGrid<N>& grid, const Inside& inside, Pacer& pacer, Visit&& visit) {
    const std::int64_t width = grid.width;
    const std::int64_t sliceSize = grid.width * grid.height;
    if (grid.pixelCount() == 0) return;
    for (std::int64_t z = 0; z < grid.depth; ++z) {
        const bool hasNextSlice = N == 3 && z + 1 < grid.depth;
        for (std::int64_t y = 0; y < grid.height; ++y) {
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
}

// forEachPairOf() for grey pixels, every one inside.
template <typename T, int N, class Visit>
void forEachPair(const T* pixels, const PixelGrid<N>& grid, Pacer& pacer, Visit&& visit) {
    forEachPairOf<1>(pixels, grid, EveryPixel{}, pacer, std::forward<Visit>(visit));
}

// The placing half of a counting sort: from the number of pairs counted for
// each slot, puts each pair at the next free place of its slot.
//
// The pixels are read once to count and again to place, and another thread
// or process may change them in between. So a pair that would land past the
// output is dropped, and complete() tells whether each slot received
// exactly the pairs counted for it, that is, whether the output is a
// permutation of the pairs.
class SlotPlacement {
public:
    SlotPlacement(std::vector<std::uint32_t> counts, PairCode* out, std::size_t pairCount)
        : next_(std::move(counts)), ends_(next_.size()), out_(out), limit_(pairCount) {
        std::uint32_t start = 0;
        for (std::size_t slot = 0; slot < next_.size(); ++slot) {
            const std::uint32_t count = next_[slot];
            next_[slot] = start;
            start += count;
            ends_[slot] = start;
        }
    }

    void place(std::uint32_t slot, PairCode code) {
        const std::size_t at = next_[slot]++;
        // A branch, not a clamp: always taken, it costs next to nothing.
        if (at < limit_) out_[at] = code;
    }

    bool complete() const { return next_ == ends_; }

private:
    std::vector<std::uint32_t> next_;
    std::vector<std::uint32_t> ends_;
    PairCode* out_;
    std::size_t limit_;
};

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

    std::uint32_t difference(std::uint32_t first, std::uint32_t second) const {
        if constexpr (C == 1) {
            return absoluteDifference(pixels[first], pixels[second]);
        } else {
            return channelDifference<C>(pixels + std::size_t{first} * C, pixels + std::size_t{second} * C);
        }
    }
};

// The codes of all pairs in ascending order: a permutation of the pairs
// whatever the pixels hold, for when the image changed while it was sorted.
template <typename T, int N, int C, class Inside>
void listPairsInCodeOrder(const PixelPairs<T, N, C, Inside>& pairs, PairCode* codes, Pacer& pacer) {
    std::size_t next = 0;
    pairs.forEach(pacer, [&](PairCode code, std::uint32_t) { codes[next++] = code; });
}

// The radix sort of orderPairs() for 32-bit pixels: two stable passes, on
// the low and then the high 16 bits of the difference. The first pass places
// the pairs straight from the scan of the image; the second reads the
// image again for each pair, in the first pass's order. A half that is the
// same for every pair needs no pass. Returns whether the result is a
// permutation of the pairs.
template <int N, int C, class Inside>
bool radixOrderPairs(const PixelPairs<std::uint32_t, N, C, Inside>& pairs, PairCode* codes, PairCode* scratch,
                     Pacer& pacer) {
    constexpr std::uint32_t kHalf = 16;
    constexpr std::size_t kSlots = std::size_t{1} << kHalf;
    const std::size_t pairCount = pairs.count;
    std::vector<std::uint32_t> low(kSlots, 0);
    std::vector<std::uint32_t> high(kSlots, 0);
    pairs.forEach(pacer, [&](PairCode, std::uint32_t difference) {
        ++low[difference & (kSlots - 1)];
        ++high[difference >> kHalf];
    });
    auto needsPass = [&](const std::vector<std::uint32_t>& counts) {
        for (const std::uint32_t count : counts) {
            if (count != 0) return count != pairCount;
        }
        return false;
    };
    const bool sortLow = needsPass(low);
    const bool sortHigh = needsPass(high);

    // The scan places the pairs by their low half, or, when that is the
    // same for all, by their high half (when both are, in code order).
    PairCode* scanned = sortLow && sortHigh ? scratch : codes;
    const std::uint32_t shift = sortLow ? 0 : kHalf;
    SlotPlacement first(sortLow ? std::move(low) : std::move(high), scanned, pairCount);
    pairs.forEach(pacer, [&](PairCode code, std::uint32_t difference) {
        first.place((difference >> shift) & (kSlots - 1), code);
    });
    if (!first.complete()) return false;
    if (!(sortLow && sortHigh)) return true;

    const PairDecoder<N> decode(pairs.grid);
    SlotPlacement second(std::move(high), codes, pairCount);
    const std::uint32_t* pixels = pairs.pixels;
    // In this order the codes no longer follow the image: the pixels of a
    // pair some places on are fetched meanwhile.
    for (std::size_t i = 0; i < pairCount; ++i) {
        if (i + kPrefetchDistance < pairCount) {
            const auto [aheadFirst, aheadSecond] = decode(scratch[i + kPrefetchDistance]);
            prefetch(pixels + std::size_t{aheadFirst} * C);
            prefetch(pixels + std::size_t{aheadSecond} * C);
        }
        const PairCode code = scratch[i];
        const auto [firstPixel, secondPixel] = decode(code);
        const std::uint32_t difference =
            C == 1 ? absoluteDifference(pixels[firstPixel], pixels[secondPixel])
                   : channelDifference<C>(pixels + std::size_t{firstPixel} * C, pixels + std::size_t{secondPixel} * C);
        second.place(difference >> kHalf, code);
        if (i % kPacedPairs == 0) pacer.advance(static_cast<std::int64_t>(kPacedPairs));
    }
    return second.complete();
}

// Writes the codes of all pairs to codes[], in visiting order: ascending
// difference, pairs of equal difference by ascending code.
//
// For 8- and 16-bit pixels this is a counting sort on the difference: count
// the pairs of each difference, then place each pair, visited in ascending
// code order, at the next free place of its difference. For 32-bit pixels it
// is a radix sort of the codes in two such passes, which recomputes a pair's
// difference from the image rather than storing it; `scratch` holds as many
// codes as there are pairs, and is only used for 32-bit pixels.
//
// Should the pixels change while they are sorted, codes[] still ends up
// holding every pair once (in code order), so the walk stays within the
// image; the segmentation of such an image means nothing. (The slot of a
// difference is masked to the slots there are for the same reason: the
// compiler may read a pixel twice, once per use, and find it changed.)
template <typename T, int N, int C, class Inside>
void orderPairs(const PixelPairs<T, N, C, Inside>& pairs, PairCode* codes, PairCode* scratch, Pacer& pacer) {
    bool complete = false;
    if constexpr (sizeof(T) < 4) {
        (void)scratch;
        constexpr std::uint32_t kLastSlot = (std::uint32_t{1} << (8 * sizeof(T))) - 1;
        std::vector<std::uint32_t> counts(std::size_t{kLastSlot} + 1, 0);
        pairs.forEach(pacer, [&](PairCode, std::uint32_t difference) { ++counts[difference & kLastSlot]; });
        SlotPlacement placement(std::move(counts), codes, pairs.count);
        pairs.forEach(pacer,
                      [&](PairCode code, std::uint32_t difference) { placement.place(difference & kLastSlot, code); });
        complete = placement.complete();
    } else {
        complete = radixOrderPairs(pairs, codes, scratch, pacer);
    }
    if (!complete) listPairsInCodeOrder(pairs, codes, pacer);
}

// orderPairs() of a grey image, every pixel inside.
template <typename T, int N>
void orderPairs(const T* pixels, const PixelGrid<N>& grid, PairCode* codes, PairCode* scratch, Pacer& pacer) {
    orderPairs(PixelPairs<T, N>{pixels, grid, EveryPixel{}, static_cast<std::size_t>(grid.pairCount())}, codes, scratch,
               pacer);
}

}  // namespace srm
