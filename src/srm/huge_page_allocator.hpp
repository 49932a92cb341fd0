#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "srm/table_cache.hpp"

namespace srm {

// Allocator for the large per-pixel tables: blocks of TableBlocks (large ones
// on huge pages), drawn from the thread's TableCache while the thread holds a
// TableCache::Use and given back to it when freed.
template <typename T>
struct HugePageAllocator {
    using value_type = T;

    HugePageAllocator() = default;
    template <typename U>
    HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

    T* allocate(std::size_t count) {
        if (count > std::size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
        const std::size_t bytes = count * sizeof(T);
        if (TableCache::Use::active()) return static_cast<T*>(TableCache::shared().take(bytes));
        void* block = TableBlocks::allocate(bytes);
        if (block == nullptr) throw std::bad_alloc();
        return static_cast<T*>(block);
    }

    void deallocate(T* block, std::size_t) noexcept {
        if (!TableCache::shared().giveBack(block)) TableBlocks::release(block);
    }

    // Elements made without a value are left uninitialised: the tables are
    // filled by the step that sizes them, and zeroing them first would cost
    // a pass over memory.
    template <typename U>
    void construct(U* place) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(place)) U;
    }
    template <typename U, typename... Args>
    void construct(U* place, Args&&... args) {
        ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
    }

    template <typename U>
    bool operator==(const HugePageAllocator<U>&) const noexcept {
        return true;
    }
    template <typename U>
    bool operator!=(const HugePageAllocator<U>&) const noexcept {
        return false;
    }
};

// A table of one entry per pixel (or per slot of a sort), in such blocks.
template <typename V>
using Table = std::vector<V, HugePageAllocator<V>>;

}  // namespace srm
