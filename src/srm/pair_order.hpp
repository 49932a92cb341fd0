#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "srm/pacer.hpp"
#include "srm/pixel_grid.hpp"

namespace srm {

// Images hold fewer than 2^32 / 3 pixels, so every pair code fits 32 bits.
using PairCode = std::uint32_t;

// Exact absolute difference of two grey levels; it fits the pixel type.
template <typename T>
inline std::uint32_t absoluteDifference(T a, T b) {
    return a < b ? static_cast<std::uint32_t>(b - a) : static_cast<std::uint32_t>(a - b);
}

// Calls visit(code, difference) for every pair of neighbouring pixels, in
// ascending code order, and reports each row to the pacer.
template <typename T, int N, class Visit>
void forEachPair(const T* pixels, const PixelGrid<N>& grid, Pacer& pacer, Visit&& visit) {
    const std::int64_t width = grid.width;
    const std::int64_t sliceSize = grid.width * grid.height;
    if (grid.pixelCount() == 0) return;
    for (std::int64_t z = 0; z < grid.depth; ++z) {
        const bool hasNextSlice = N == 3 && z + 1 < grid.depth;
        for (std::int64_t y = 0; y < grid.height; ++y) {
            const bool hasNextRow = y + 1 < grid.height;
            const std::int64_t start = z * sliceSize + y * width;
            const T* row = pixels + start;
            PairCode code = static_cast<PairCode>(N * start);
            for (std::int64_t x = 0; x < width; ++x, code += N) {
                const T value = row[x];
                if (x + 1 < width) visit(code, absoluteDifference(value, row[x + 1]));
                if (hasNextRow) visit(code + 1, absoluteDifference(value, row[x + width]));
                if constexpr (N == 3) {
                    if (hasNextSlice) visit(code + 2, absoluteDifference(value, row[x + sliceSize]));
                }
            }
            pacer.advance(width);
        }
    }
}

// Counting sort positions: each slot's count becomes the place where the
// first item of that slot goes.
inline void countsToStarts(std::vector<std::uint32_t>& slots) {
    std::uint32_t start = 0;
    for (std::uint32_t& slot : slots) {
        const std::uint32_t count = slot;
        slot = start;
        start += count;
    }
}

// The radix sort of orderPairs() for 32-bit pixels: two stable passes, on
// the low and then the high 16 bits of the difference. The first pass places
// the pairs straight from the scan of the image; the second reads the
// image again for each pair, in the first pass's order. A half that is the
// same for every pair needs no pass.
template <int N>
void radixOrderPairs(const std::uint32_t* pixels, const PixelGrid<N>& grid, PairCode* codes, PairCode* scratch,
                     Pacer& pacer) {
    constexpr std::uint32_t kHalf = 16;
    constexpr std::size_t kSlots = std::size_t{1} << kHalf;
    const std::size_t pairCount = static_cast<std::size_t>(grid.pairCount());
    std::vector<std::uint32_t> low(kSlots, 0);
    std::vector<std::uint32_t> high(kSlots, 0);
    forEachPair(pixels, grid, pacer, [&](PairCode, std::uint32_t difference) {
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
    countsToStarts(low);
    countsToStarts(high);

    // The scan places the pairs by their low half, or, when that is the
    // same for all, by their high half (when both are, in code order).
    PairCode* scanned = sortLow && sortHigh ? scratch : codes;
    std::uint32_t* slots = sortLow ? low.data() : high.data();
    const std::uint32_t shift = sortLow ? 0 : kHalf;
    forEachPair(pixels, grid, pacer, [&](PairCode code, std::uint32_t difference) {
        scanned[slots[(difference >> shift) & (kSlots - 1)]++] = code;
    });
    if (!(sortLow && sortHigh)) return;

    const auto offsets = grid.offsets();
    // The pixels of a pair some places on are fetched meanwhile: in this
    // order the codes no longer follow the image.
    constexpr std::size_t kPrefetchDistance = 16;
    for (std::size_t i = 0; i < pairCount; ++i) {
        if (i + kPrefetchDistance < pairCount) {
            const PairCode ahead = scratch[i + kPrefetchDistance];
#if defined(__GNUC__)
            __builtin_prefetch(pixels + ahead / N);
            __builtin_prefetch(pixels + ahead / N + offsets[ahead % N]);
#endif
        }
        const PairCode code = scratch[i];
        const std::int64_t first = code / N;
        const std::uint32_t difference = absoluteDifference(pixels[first], pixels[first + offsets[code % N]]);
        codes[high[difference >> kHalf]++] = code;
        if (i % kPacedPairs == 0) pacer.advance(static_cast<std::int64_t>(kPacedPairs));
    }
}

// Writes the codes of all pairs to codes[], in visiting order: ascending
// grey-level difference, pairs of equal difference by ascending code.
//
// For 8- and 16-bit pixels this is a counting sort on the difference: count
// the pairs of each difference, then place each pair, visited in ascending
// code order, at the next free place of its difference. For 32-bit pixels it
// is a radix sort of the codes in two such passes, which recomputes a pair's
// difference from the image rather than storing it; `scratch` holds as many
// codes as there are pairs, and is only used for 32-bit pixels.
template <typename T, int N>
void orderPairs(const T* pixels, const PixelGrid<N>& grid, PairCode* codes, PairCode* scratch, Pacer& pacer) {
    if constexpr (sizeof(T) < 4) {
        (void)scratch;
        std::vector<std::uint32_t> next(std::size_t{1} << (8 * sizeof(T)), 0);
        forEachPair(pixels, grid, pacer, [&](PairCode, std::uint32_t difference) { ++next[difference]; });
        countsToStarts(next);
        forEachPair(pixels, grid, pacer,
                    [&](PairCode code, std::uint32_t difference) { codes[next[difference]++] = code; });
    } else {
        radixOrderPairs(pixels, grid, codes, scratch, pacer);
    }
}

}  // namespace srm
