#pragma once

#include <cstddef>

namespace srm {

// How many pairs ahead the walks over the visiting order ask for the memory
// a pair will need: far enough for it to arrive, near enough to stay cached.
inline constexpr std::size_t kPrefetchDistance = 16;

inline void prefetch(const void* address) {
#if defined(__GNUC__)
    __builtin_prefetch(address);
#else
    (void)address;
#endif
}

}  // namespace srm
