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

// The radix sort of orderPairs() for 32-bit pixels.
template <int N>
void radixOrderPairs(const std::uint32_t* pixels, const PixelGrid<N>& grid, PairCode* codes, PairCode* scratch,
                     Pacer& pacer) {
    constexpr int kDigits = 3;
    constexpr std::array<int, kDigits> kShift{0, 11, 22};
    constexpr std::uint32_t kDigitMask = (1u << 11) - 1;
    constexpr std::size_t kRadix = std::size_t{1} << 11;
    const std::size_t pairCount = static_cast<std::size_t>(grid.pairCount());
    auto digitOf = [&](std::uint32_t difference, int d) { return (difference >> kShift[d]) & kDigitMask; };

    std::array<std::vector<std::uint32_t>, kDigits> next;
    for (auto& histogram : next) histogram.assign(kRadix, 0);
    forEachPair(pixels, grid, pacer, [&](PairCode, std::uint32_t difference) {
        for (int d = 0; d < kDigits; ++d) ++next[d][digitOf(difference, d)];
    });

    // A digit that is the same for every pair needs no pass.
    std::vector<int> passes;
    for (int d = 0; d < kDigits; ++d) {
        bool constant = false;
        for (const std::uint32_t count : next[d]) constant = constant || count == pairCount;
        if (!constant) passes.push_back(d);
        std::uint32_t start = 0;
        for (std::uint32_t& slot : next[d]) {
            const std::uint32_t count = slot;
            slot = start;
            start += count;
        }
    }
    if (passes.empty()) {  // all pairs have one difference: ascending codes
        std::size_t i = 0;
        forEachPair(pixels, grid, pacer, [&](PairCode code, std::uint32_t) { codes[i++] = code; });
        return;
    }

    // Pass j writes to codes when the passes left after it are even in
    // number, so that the last one ends there.
    auto target = [&](std::size_t pass) { return (passes.size() - 1 - pass) % 2 == 0 ? codes : scratch; };
    {
        std::uint32_t* slots = next[passes[0]].data();
        PairCode* out = target(0);
        const int digit = passes[0];
        forEachPair(pixels, grid, pacer,
                    [&](PairCode code, std::uint32_t difference) { out[slots[digitOf(difference, digit)]++] = code; });
    }
    const auto offsets = grid.offsets();
    auto differenceOf = [&](PairCode code) {
        const std::int64_t first = code / N;
        return absoluteDifference(pixels[first], pixels[first + offsets[code % N]]);
    };
    constexpr std::size_t kPrefetchDistance = 16;
    for (std::size_t pass = 1; pass < passes.size(); ++pass) {
        const PairCode* in = target(pass - 1);
        PairCode* out = target(pass);
        std::uint32_t* slots = next[passes[pass]].data();
        const int digit = passes[pass];
        for (std::size_t i = 0; i < pairCount; ++i) {
            // The pixels of a pair some places on are fetched meanwhile: after
            // the first pass the codes no longer follow the image.
            if (i + kPrefetchDistance < pairCount) {
                const PairCode ahead = in[i + kPrefetchDistance];
#if defined(__GNUC__)
                __builtin_prefetch(pixels + ahead / N);
                __builtin_prefetch(pixels + ahead / N + offsets[ahead % N]);
#endif
            }
            const PairCode code = in[i];
            out[slots[digitOf(differenceOf(code), digit)]++] = code;
            if (i % kPacedPairs == 0) pacer.advance(kPacedPairs);
        }
    }
}

// Writes the codes of all pairs to codes[], in visiting order: ascending
// grey-level difference, pairs of equal difference by ascending code.
//
// For 8- and 16-bit pixels this is a counting sort on the difference: count
// the pairs of each difference, then place each pair, visited in ascending
// code order, at the next free place of its difference. For 32-bit pixels it
// is a least-significant-digit radix sort of the codes, each pass stable,
// which recomputes a pair's difference from the image rather than storing
// it; `scratch` holds as many codes as there are pairs, and is only used
// for 32-bit pixels.
template <typename T, int N>
void orderPairs(const T* pixels, const PixelGrid<N>& grid, PairCode* codes, PairCode* scratch, Pacer& pacer) {
    if constexpr (sizeof(T) < 4) {
        (void)scratch;
        std::vector<std::uint32_t> next(std::size_t{1} << (8 * sizeof(T)), 0);
        forEachPair(pixels, grid, pacer, [&](PairCode, std::uint32_t difference) { ++next[difference]; });
        std::uint32_t start = 0;
        for (std::uint32_t& slot : next) {
            const std::uint32_t count = slot;
            slot = start;
            start += count;
        }
        forEachPair(pixels, grid, pacer,
                    [&](PairCode code, std::uint32_t difference) { codes[next[difference]++] = code; });
    } else {
        radixOrderPairs(pixels, grid, codes, scratch, pacer);
    }
}

}  // namespace srm
