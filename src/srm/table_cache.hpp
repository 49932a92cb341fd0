#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#if defined(__linux__)
#include <pthread.h>
#include <sys/mman.h>
#endif
#if defined(_MSC_VER)
#include <malloc.h>
#endif

namespace srm {

// Memory blocks for the per-pixel tables. The merge pass reads its tables in
// an order that jumps across the whole image: with 4 KiB pages most reads
// would also miss the address translation cache, and every fresh 4 KiB page
// costs a page fault of its own. So a block that fills at least one 2 MiB
// huge page is aligned to one, and the huge pages it fills whole are offered
// to the kernel for transparent huge pages. Its last, partial huge page is
// taken whole only when that adds at most a sixteenth to the block: a huge
// page is resident as a whole once touched, so a larger rounding would cost
// resident memory that the table never uses. The rest stays on 4 KiB pages.
// Every block, large or small, is released by TableBlocks::release.
struct TableBlocks {
    static constexpr std::size_t kHugePage = std::size_t{2} << 20;

    // The bytes a block for `bytes` bytes takes.
    static std::size_t capacityFor(std::size_t bytes) {
        const std::size_t whole = roundedToHugePages(bytes);
        return whole - bytes <= bytes / 16 ? whole : bytes;
    }

    // A new block of capacityFor(bytes) bytes, or null.
    static void* allocate(std::size_t bytes) {
        const std::size_t capacity = capacityFor(bytes);
        const std::size_t hugeBytes = capacity / kHugePage * kHugePage;
        if (hugeBytes == 0) return aligned(alignof(std::max_align_t), bytes == 0 ? 1 : bytes);
        // Whole alignments, as aligned_alloc wants; the bytes past the capacity are never touched.
        void* block = aligned(kHugePage, roundedToHugePages(capacity));
#if defined(__linux__) && defined(MADV_HUGEPAGE)
        if (block != nullptr) madvise(block, hugeBytes, MADV_HUGEPAGE);  // a hint: failure changes nothing
#endif
        return block;
    }

    // Frees a block that allocate() gave.
    static void release(void* block) noexcept {
#if defined(_MSC_VER)
        _aligned_free(block);
#else
        std::free(block);
#endif
    }

private:
    // MSVC has no aligned_alloc: its aligned blocks come from _aligned_malloc
    // and go back to _aligned_free, the small ones too.
    static void* aligned(std::size_t alignment, std::size_t bytes) {
#if defined(_MSC_VER)
        return _aligned_malloc(bytes, alignment);
#else
        return alignment <= alignof(std::max_align_t) ? std::malloc(bytes) : std::aligned_alloc(alignment, bytes);
#endif
    }

    static std::size_t roundedToHugePages(std::size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }
};

// Keeps the tables of finished segmentations for the next ones, so that
// repeated calls pay neither for the allocation nor for the kernel zeroing
// fresh pages.
//
// A thread draws on the cache while it holds a TableCache::Use; its tables
// are then lent out of the blocks it left idle before (a block at least as
// large as asked and at most a quarter larger, so that a table never holds
// much more than it needs), or allocated afresh. A lent block comes back when
// its table is freed, whichever thread frees it, and waits, idle, for its
// thread's next segmentation. Idle blocks are never shared between threads:
// a block is lent again only to the thread that last used it.
//
// Idle blocks are bounded (kIdleLimit bytes in all; the oldest go first),
// freed when their thread ends, when they have been idle for kIdleSeconds
// (checked whenever the cache is used), when an allocation would otherwise
// fail, and on request (release()). Tables freed while an exception unwinds
// the stack are not kept.
//
// A table whose content is worth more than its memory (one computed rather
// than filled from the image) is taken with a Content that names what it
// holds: given back, it is lent again with that content intact to the next
// take of the same Content on its thread, whatever the size. Such tables are
// kept whether or not a Use is active, and however small, and their blocks
// are lent to no table taken without a Content.
class TableCache {
public:
    // What a kept table holds, in the terms of the code that fills it; all
    // zeros for no content worth keeping.
    using Content = std::array<std::uint64_t, 2>;

    static constexpr std::size_t kIdleLimit = std::size_t{512} << 20;
    static constexpr int kIdleSeconds = 10;
    // Smaller tables come from malloc, which recycles small blocks itself.
    static constexpr std::size_t kSmallest = std::size_t{64} << 10;

    // While one lives on a thread, that thread's tables come from the cache.
    class Use {
    public:
        Use() { ++depth(); }
        ~Use() { --depth(); }
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

        static bool active() { return depth() > 0; }

    private:
        static int& depth() {
            thread_local int count = 0;
            return count;
        }
    };

    // The one cache of the process. It is never destroyed: threads may free
    // their tables during the process's exit.
    static TableCache& shared() {
        static TableCache* const cache = [] {
            auto* made = new TableCache();
#if defined(__linux__)
            // A fork copies the mutex in whatever state it is: hold it across.
            pthread_atfork([] { shared().mutex_.lock(); }, [] { shared().mutex_.unlock(); },
                           [] { shared().mutex_.unlock(); });
#endif
            return made;
        }();
        return *cache;
    }

    // A block of at least `bytes` bytes for this thread, or std::bad_alloc.
    void* take(std::size_t bytes) {
        if (bytes < kSmallest) return allocateOrThrow(bytes);
        bool filled = false;
        return lend(bytes, Content{}, filled);
    }

    // A block of at least `bytes` bytes for this thread that is to hold
    // `content`, or std::bad_alloc; `filled` tells whether it holds it
    // already (a block this thread gave back with that content).
    void* takeFilled(std::size_t bytes, const Content& content, bool& filled) { return lend(bytes, content, filled); }

    // Takes back a block that take() lent, and keeps or frees it; false for
    // any other block, which the caller frees.
    bool giveBack(void* data) noexcept {
        std::lock_guard<std::mutex> lock(mutex_);
        if (lent_.empty()) return false;
        const auto found = lent_.find(data);
        if (found == lent_.end()) return false;
        const Lent lent = found->second;
        lent_.erase(found);
        if (lent.owner == 0 || std::uncaught_exceptions() > 0 || lent.bytes > kIdleLimit) {
            TableBlocks::release(data);
            return true;
        }
        while (idleBytes_ + lent.bytes > kIdleLimit) freeIdle(idle_.begin());  // the oldest first
        try {
            idle_.push_back({data, lent.bytes, lent.owner, lent.content, Clock::now()});
            idleBytes_ += lent.bytes;
        } catch (...) {
            TableBlocks::release(data);
        }
        releaseExpired();
        return true;
    }

    // Frees every idle block; returns their bytes.
    std::size_t release() noexcept {
        std::lock_guard<std::mutex> lock(mutex_);
        return releaseIdleIf([](const Idle&) { return true; });
    }

    // The bytes of the idle blocks.
    std::size_t idleBytes() {
        std::lock_guard<std::mutex> lock(mutex_);
        releaseExpired();
        return idleBytes_;
    }

private:
    using Clock = std::chrono::steady_clock;

    struct Lent {
        std::size_t bytes;
        std::uint64_t owner;  // 0: its thread has ended
        Content content;
    };
    struct Idle {
        void* data;
        std::size_t bytes;
        std::uint64_t owner;
        Content content;
        Clock::time_point since;
    };

    // Names each thread that uses the cache, and frees its idle blocks when
    // the thread ends.
    class ThreadMark {
    public:
        static std::uint64_t ofThisThread() {
            thread_local ThreadMark mark;
            return mark.id_;
        }

        ~ThreadMark() { shared().forget(id_); }

    private:
        ThreadMark() {
            static std::uint64_t next = 0;
            std::lock_guard<std::mutex> lock(shared().mutex_);
            id_ = ++next;
        }
        std::uint64_t id_ = 0;
    };

    TableCache() = default;

    // An idle block of this thread that holds `content` (when it names one),
    // else the smallest idle block of this thread that fits `bytes` closely
    // enough, else a new one; lent, to hold `content`.
    void* lend(std::size_t bytes, const Content& content, bool& filled) {
        const std::uint64_t owner = ThreadMark::ofThisThread();
        const bool named = content != Content{};
        filled = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            releaseExpired();
            const std::size_t wanted = TableBlocks::capacityFor(bytes);
            const std::size_t largest = wanted + wanted / 4;
            auto best = idle_.end();
            for (auto block = idle_.begin(); block != idle_.end(); ++block) {
                if (block->owner != owner || block->bytes < wanted) continue;
                if (named && block->content == content) {
                    best = block;
                    filled = true;
                    break;
                }
                // A computed table is worth more than its memory: only another
                // computed table may take its block (the term table of a 256 x
                // 256 image and the pair order of one fit one another's blocks).
                if (!named && block->content != Content{}) continue;
                if (block->bytes > largest) continue;
                if (best == idle_.end() || block->bytes < best->bytes) best = block;
            }
            if (best != idle_.end()) {
                void* data = best->data;
                lent_[data] = {best->bytes, owner, content};
                idleBytes_ -= best->bytes;
                idle_.erase(best);
                return data;
            }
        }
        void* data = allocateOrThrow(bytes);
        std::lock_guard<std::mutex> lock(mutex_);
        try {
            lent_[data] = {TableBlocks::capacityFor(bytes), owner, content};
        } catch (...) {
            TableBlocks::release(data);
            throw;
        }
        return data;
    }

    void* allocateOrThrow(std::size_t bytes) {
        void* data = TableBlocks::allocate(bytes);
        if (data == nullptr && release() > 0) data = TableBlocks::allocate(bytes);
        if (data == nullptr) throw std::bad_alloc();
        return data;
    }

    void forget(std::uint64_t owner) noexcept {
        std::lock_guard<std::mutex> lock(mutex_);
        releaseIdleIf([owner](const Idle& block) { return block.owner == owner; });
        for (auto& entry : lent_) {
            if (entry.second.owner == owner) entry.second.owner = 0;
        }
    }

    // With the mutex held.
    void freeIdle(std::vector<Idle>::iterator block) noexcept {
        TableBlocks::release(block->data);
        idleBytes_ -= block->bytes;
        idle_.erase(block);
    }

    template <class Condition>
    std::size_t releaseIdleIf(const Condition& condition) noexcept {
        std::size_t freed = 0;
        for (auto block = idle_.begin(); block != idle_.end();) {
            if (condition(*block)) {
                freed += block->bytes;
                TableBlocks::release(block->data);
                idleBytes_ -= block->bytes;
                block = idle_.erase(block);
            } else {
                ++block;
            }
        }
        return freed;
    }

    void releaseExpired() noexcept {
        if (idle_.empty()) return;
        const Clock::time_point oldest = Clock::now() - std::chrono::seconds(kIdleSeconds);
        releaseIdleIf([oldest](const Idle& block) { return block.since < oldest; });
    }

    std::mutex mutex_;
    std::vector<Idle> idle_;  // in the order they went idle
    std::size_t idleBytes_ = 0;
    std::unordered_map<void*, Lent> lent_;
};

}  // namespace srm
