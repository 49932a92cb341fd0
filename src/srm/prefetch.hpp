#pragma once

#include <cstddef>
#include <cstdint>

namespace srm {

// How many pairs ahead the walks over the visiting order ask for the memory
// a pair will need: far enough for it to arrive, near enough to stay cached.
inline constexpr std::size_t kPrefetchDistance = 16;
// The distance of the 2-D merge walk where it asks for the pixels' entries
// alone throughout (SparseReadAhead::PixelsOnly: 8-bit images, and tables
// the cache holds). There 16 pairs ahead is too near: 32 made a call on a
// 2048² or 4096² uint8 image 3 to 9 % faster, 48 gained less and 64
// nothing. In 3-D, 32 cost a 256³ uint8 image 16 %, and the walk that also
// asks for ancestors loses up to 5 % with 32 in its dense runs: both keep
// kPrefetchDistance.
inline constexpr std::size_t kPixelsOnlyPrefetchDistance2D = 32;

// The merge walk's sparse stretches of the visiting order: runs of
// kSparseRun pairs whose first pixels advance by more than kSparseGap pixels
// a pair on average (the pairs of one difference level of a 16-bit or float
// image, a few to a row). There the hardware finds nothing to read ahead,
// and the walk asks for the pixels' parents and grandparents as well (for
// pixels of more than 8 bits in large tables: SparseReadAhead). Dense runs,
// where that would only cost time, ask for the pixels alone.
inline constexpr std::size_t kSparseRun = 256;
inline constexpr std::int64_t kSparseGap = 16;
// Region tables up to this size are taken to stay in the last-level cache
// (32 MiB on the machine measured; 2048² and 160³ uint16 images gained from
// the deeper requests, 1448² and 128³ did not). The sanitizer build sets 0,
// so that its tests take the deeper requests on images of any size.
#ifndef ZUB_SRM_CACHED_FOREST_BYTES
#define ZUB_SRM_CACHED_FOREST_BYTES (std::size_t{32} << 20)
#endif
inline constexpr std::size_t kCachedForestBytes = ZUB_SRM_CACHED_FOREST_BYTES;

inline void prefetch(const void* address) {
#if defined(__GNUC__)
    __builtin_prefetch(address);
#else
    (void)address;
#endif
}

}  // namespace srm
