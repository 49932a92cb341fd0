#pragma once

#include <cstddef>
#include <cstdint>

namespace srm {

// The bit depth that an integer image whose largest value is `top` most
// likely has, when it uses less than 1/16 of its type's range: the smallest
// of the common camera depths that holds `top`. 0 when it uses more, when
// every value is 0 (nothing to tell), and for 8-bit pixels (4 bits is no
// camera's depth: such an image is a dark picture or labels).
inline int likelyBitDepth(std::uint64_t top, std::size_t pixelBytes) {
    if (pixelBytes < 2 || top == 0) return 0;
    const int typeBits = static_cast<int>(8 * pixelBytes);
    if (top >= (std::uint64_t{1} << (typeBits - 4))) return 0;
    static constexpr int kDepths16[] = {10, 12, 14};
    static constexpr int kDepths32[] = {16, 20, 24, 28};
    if (pixelBytes == 2) {
        for (const int bits : kDepths16) {
            if (top < (std::uint64_t{1} << bits)) return bits;
        }
    } else {
        for (const int bits : kDepths32) {
            if (top < (std::uint64_t{1} << bits)) return bits;
        }
    }
    return typeBits - 4;
}

// The largest of the values of the pixels `inside` keeps (pixels of
// `channels` interleaved values); 0 when it keeps none.
template <typename T, class Inside>
std::uint64_t largestValue(const T* values, std::size_t pixelCount, std::size_t channels, const Inside& inside) {
    T top = 0;
    if constexpr (!Inside::kMasked) {
        // One flat pass the compiler vectorises: the check costs next to nothing.
        const std::size_t count = pixelCount * channels;
        for (std::size_t i = 0; i < count; ++i) top = values[i] > top ? values[i] : top;
        return top;
    }
    for (std::size_t i = 0; i < pixelCount; ++i) {
        if (!inside(static_cast<std::int64_t>(i))) continue;
        for (std::size_t c = 0; c < channels; ++c) {
            const T value = values[i * channels + c];
            top = value > top ? value : top;
        }
    }
    return top;
}

}  // namespace srm
