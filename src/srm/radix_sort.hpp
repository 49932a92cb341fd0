#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace srm {

// Stable LSD radix sort of `count` 64-bit items by their upper 32 bits.
//
// The items start in `items`; `scratch` must hold `count` entries too. Each
// pass moves the items from one buffer to the other, and the function returns
// whichever of the two holds the sorted sequence. Items with equal keys keep
// their relative order, so items packed as (key << 32 | tiebreak) and given
// in ascending tiebreak order come out ordered by key, then by tiebreak.
// A digit that is the same for every item costs no pass, so keys that use
// few bits (smooth images) are sorted in one or two passes.
inline std::uint64_t* radixSortByUpperHalf(std::uint64_t* items, std::uint64_t* scratch,
                                           std::size_t count) {
    constexpr int kDigitBits = 11;
    constexpr int kDigits = 3;  // 3 * 11 bits cover the 32-bit key
    constexpr std::size_t kRadix = std::size_t{1} << kDigitBits;
    constexpr std::uint64_t kDigitMask = kRadix - 1;
    if (count < 2) return items;

    std::array<std::array<std::size_t, kRadix>, kDigits> histograms{};
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t key = items[i] >> 32;
        for (int d = 0; d < kDigits; ++d) ++histograms[d][(key >> (d * kDigitBits)) & kDigitMask];
    }

    std::uint64_t* from = items;
    std::uint64_t* to = scratch;
    for (int d = 0; d < kDigits; ++d) {
        auto& offsets = histograms[d];
        const int shift = 32 + d * kDigitBits;
        if (offsets[(from[0] >> shift) & kDigitMask] == count) continue;

        std::size_t start = 0;
        for (std::size_t& slot : offsets) {
            const std::size_t size = slot;
            slot = start;
            start += size;
        }
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint64_t item = from[i];
            to[offsets[(item >> shift) & kDigitMask]++] = item;
        }
        std::swap(from, to);
    }
    return from;
}

}  // namespace srm
