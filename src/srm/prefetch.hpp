#pragma once

#include <cstddef>
#include <cstdint>

namespace srm {

// How many pairs ahead the walks over the visiting order ask for the memory
// a pair will need: far enough for it to arrive, near enough to stay cached.
inline constexpr std::size_t kPrefetchDistance = 16;

// The merge walk's sparse stretches of the visiting order: runs of
// kSparseRun pairs whose first pixels advance by more than kSparseGap pixels
// a pair on average (the pairs of one difference level of a 16-bit or float
// image, a few to a row). There the hardware finds nothing to read ahead,
// and the walk asks for the pixels' parents and grandparents as well (for
// pixels of more than 8 bits: SparseReadAhead). Dense runs, where that would
// only cost time, ask for the pixels alone.
inline constexpr std::size_t kSparseRun = 256;
inline constexpr std::int64_t kSparseGap = 16;

inline void prefetch(const void* address) {
#if defined(__GNUC__)
    __builtin_prefetch(address);
#else
    (void)address;
#endif
}

}  // namespace srm
