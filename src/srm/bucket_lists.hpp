#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

// Tuning knobs; tests build with tiny values so that every path is taken on
// small images.
#ifndef ZUB_SRM_LIST_SEGMENT_LENGTH
#define ZUB_SRM_LIST_SEGMENT_LENGTH 1024
#endif

namespace srm {

// Entry points into linked bucket lists that are built by pushing entries to
// their front. Every kSpacing-th push to a list is remembered, which cuts the
// finished list into segments of kSpacing entries (the first one shorter),
// each with a known first entry and a known place in the list. Segments can
// be followed independently of one another.
class BucketListSegments {
public:
    static constexpr std::int64_t kSpacing = ZUB_SRM_LIST_SEGMENT_LENGTH;

    void reset(std::size_t bucketCount) {
        bucketLengths_.assign(bucketCount, 0);
        marks_.clear();
    }

    // Call after `entry` was pushed to the front of list `bucket`.
    void pushed(std::size_t bucket, std::int64_t entry) {
        const std::int64_t length = ++bucketLengths_[bucket];
        if (length % kSpacing == 0) marks_.push_back({entry, bucket, length / kSpacing});
    }

    // Lists the segments of all lists, bucket 0's first, each list's in order
    // from its head; `heads` holds each list's first entry.
    void finish(const std::int64_t* heads) {
        const std::size_t bucketCount = bucketLengths_.size();
        std::vector<std::size_t> firstSegment(bucketCount);
        std::size_t count = 0;
        for (std::size_t b = 0; b < bucketCount; ++b) {
            firstSegment[b] = count;
            count += static_cast<std::size_t>(segmentsOf(bucketLengths_[b]));
        }
        starts_.resize(count);
        lengths_.assign(count, kSpacing);
        for (std::size_t b = 0; b < bucketCount; ++b) {
            const std::int64_t length = bucketLengths_[b];
            if (length == 0) continue;
            starts_[firstSegment[b]] = heads[b];
            lengths_[firstSegment[b]] = length - kSpacing * (segmentsOf(length) - 1);
        }
        // The entry pushed as the list's (j * kSpacing)-th lies j * kSpacing
        // places before the list's end; the one that became the head starts
        // the first segment already.
        for (const Mark& mark : marks_) {
            const std::int64_t length = bucketLengths_[mark.bucket];
            const std::int64_t segment = segmentsOf(length) - mark.ordinal;
            if (segment > 0) starts_[firstSegment[mark.bucket] + static_cast<std::size_t>(segment)] = mark.entry;
        }
    }

    const std::vector<std::int64_t>& starts() const { return starts_; }
    const std::vector<std::int64_t>& lengths() const { return lengths_; }

private:
    struct Mark {
        std::int64_t entry;
        std::size_t bucket;
        std::int64_t ordinal;  // the mark is the list's (ordinal * kSpacing)-th push
    };

    static std::int64_t segmentsOf(std::int64_t length) { return (length + kSpacing - 1) / kSpacing; }

    std::vector<std::int64_t> bucketLengths_;
    std::vector<Mark> marks_;
    std::vector<std::int64_t> starts_;
    std::vector<std::int64_t> lengths_;
};

// Reads runs of a linked list structure in order, a chunk at a time. Run r
// starts at starts[r] and has lengths[r] entries, linked through next[]
// (the entry after `code` is next[code]), which holds `entryCount` entries.
//
// Following a list is a chain of dependent loads, and in a large image the
// entries of a list often lie far apart: each step waits for memory. The
// places of the runs in a chunk are known from their lengths, so all runs
// that a chunk holds are followed side by side and their waits overlap.
class ListRunReader {
public:
    ListRunReader(const std::int64_t* starts, const std::int64_t* lengths, std::size_t runCount,
                  const std::int64_t* next, std::size_t entryCount)
        : starts_(starts),
          lengths_(lengths),
          runCount_(runCount),
          next_(next),
          lastEntry_(static_cast<std::int64_t>(entryCount) - 1) {}

    // Writes the next entries, at most `capacity`, to `out`; returns how many
    // it wrote, 0 once every run has been read.
    std::size_t read(std::int64_t* out, std::size_t capacity) {
        std::size_t planned = 0;
        while (planned < capacity && startNextRun()) {
            const std::size_t take = std::min(static_cast<std::size_t>(left_), capacity - planned);
            left_ -= static_cast<std::int64_t>(take);
            steps_.push_back({out + planned, cursor_, take, left_ > 0});
            planned += take;
            if (left_ == 0) ++run_;
        }
        followSideBySide();
        return planned;
    }

private:
    // The part of one run that goes into the chunk being read.
    struct Steps {
        std::int64_t* out;
        std::int64_t cursor;  // the next entry to write
        std::size_t count;    // entries still to write
        bool continues;       // the run goes on in the next chunk
    };

    // Makes run_ the run to read from; false when none is left.
    bool startNextRun() {
        if (left_ > 0) return true;  // the run the last chunk stopped in
        while (run_ < runCount_ && lengths_[run_] == 0) ++run_;
        if (run_ == runCount_) return false;
        cursor_ = starts_[run_];
        left_ = lengths_[run_];
        return true;
    }

    // One step along every planned part per round; the last part left,
    // often the only one, alone.
    void followSideBySide() {
        while (steps_.size() > 1) {
            std::size_t kept = 0;
            for (std::size_t i = 0; i < steps_.size(); ++i) {
                Steps part = steps_[i];
                step(part);
                if (part.count > 0) {
                    steps_[kept++] = part;
                } else if (part.continues) {
                    cursor_ = part.cursor;
                }
            }
            steps_.resize(kept);
        }
        if (steps_.empty()) return;
        Steps part = steps_.front();
        while (part.count > 0) step(part);
        if (part.continues) cursor_ = part.cursor;
        steps_.clear();
    }

    void step(Steps& part) const {
        *part.out++ = part.cursor;
        // A list's entries ascend: the entries a little further on are often
        // among its next ones. Ask for them before they are needed.
        prefetch(next_ + std::min(part.cursor + kLookahead, lastEntry_));
        part.cursor = next_[part.cursor];
        --part.count;
    }

    static void prefetch(const std::int64_t* address) {
#if defined(__GNUC__)
        __builtin_prefetch(address);
#else
        (void)address;
#endif
    }

    static constexpr std::int64_t kLookahead = 128;

    const std::int64_t* starts_;
    const std::int64_t* lengths_;
    std::size_t runCount_;
    const std::int64_t* next_;
    std::int64_t lastEntry_;

    std::size_t run_ = 0;      // the first run not read to its end
    std::int64_t cursor_ = 0;  // its next entry, when partly read
    std::int64_t left_ = 0;    // its entries not yet read
    std::vector<Steps> steps_;
};

}  // namespace srm
