#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

#include "srm/pacer.hpp"

namespace srm {

// The cores this process may run on.
inline std::size_t availableCores() {
#if defined(__linux__)
    cpu_set_t cores;
    if (sched_getaffinity(0, sizeof(cores), &cores) == 0) {
        const int count = CPU_COUNT(&cores);
        if (count > 0) return static_cast<std::size_t>(count);
    }
#endif
    const unsigned count = std::thread::hardware_concurrency();
    return count > 0 ? count : 1;
}

// The number of threads a call asks for, 0 for every core the process may
// run on, as a count.
inline std::size_t resolvedThreads(std::size_t requested) { return requested == 0 ? availableCores() : requested; }

// Blocks of a step's pixels smaller than this are not worth a thread of
// their own: starting and joining one costs about what a thread spends on
// that many pixels in the quickest steps.
constexpr std::int64_t kSmallestBlock = std::int64_t{1} << 16;

// `count` consecutive blocks of `items` items, as even as they come: as many
// as wanted, but no more than give each block `smallest` items.
class EvenBlocks {
public:
    // At most kMaxBlocks: far more threads than cores only costs.
    static constexpr std::size_t kMaxBlocks = 256;

    EvenBlocks(std::int64_t items, std::size_t wanted, std::int64_t smallest = 1)
        : items_(items),
          count_(std::max<std::size_t>(1, std::min({wanted, kMaxBlocks,
                                                    static_cast<std::size_t>(std::max<std::int64_t>(items, 0) /
                                                                             std::max<std::int64_t>(smallest, 1))}))) {}

    std::size_t count() const { return count_; }
    std::int64_t begin(std::size_t block) const {
        // No overflow: fewer than 2^33 items times at most kMaxBlocks.
        return items_ * static_cast<std::int64_t>(block) / static_cast<std::int64_t>(count_);
    }
    std::int64_t end(std::size_t block) const { return begin(block + 1); }

private:
    std::int64_t items_;
    std::size_t count_;
};

// Runs work(block, pacer) for every block from 0 to count - 1: block 0 on
// the calling thread with `pacer`, each other block on a thread of its own
// (or, if no thread can be started, after block 0 on the calling thread).
// The other threads' pacers end their work once any block has thrown; the
// first exception is rethrown when every thread has finished. Only the
// calling thread reports to `pacer`.
template <class Work>
void runBlocks(std::size_t count, Pacer& pacer, const Work& work) {
    if (count <= 1) {
        work(std::size_t{0}, pacer);
        return;
    }
    struct Stopped {};
    std::atomic<bool> stop{false};
    std::vector<std::exception_ptr> errors(count);
    auto runOnThread = [&](std::size_t block) {
        Pacer own([&stop] {
            if (stop.load(std::memory_order_relaxed)) throw Stopped{};
        });
        try {
            work(block, own);
        } catch (const Stopped&) {
        } catch (...) {
            errors[block] = std::current_exception();
            stop = true;
        }
    };
    std::vector<std::thread> threads;
    std::vector<std::size_t> leftOver;
    threads.reserve(count - 1);
    leftOver.reserve(count - 1);
    for (std::size_t block = 1; block < count; ++block) {
        try {
            threads.emplace_back(runOnThread, block);
        } catch (const std::system_error&) {
            leftOver.push_back(block);
        }
    }
    try {
        work(std::size_t{0}, pacer);
        for (const std::size_t block : leftOver) work(block, pacer);
    } catch (...) {
        errors[0] = std::current_exception();
        stop = true;
    }
    for (std::thread& thread : threads) thread.join();
    for (const std::exception_ptr& error : errors) {
        if (error) std::rethrow_exception(error);
    }
}

}  // namespace srm
