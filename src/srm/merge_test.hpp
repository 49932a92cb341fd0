#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "srm/table_cache.hpp"

namespace srm {

// The statistical test of region merging: may two regions share one mean?
//
// Accepts when (m1 - m2)^2 < g^2 / (2 Q) * 0.1f * (B(s1) + B(s2)), with
// B(s) = (ln(s + 1) min(g', s) + logDelta) / s and logDelta = 2 ln(6 n),
// n the number of pixels segmented. The logarithm and its product are
// single precision, the rest double, in a fixed order: a test
// whose two sides lie within rounding of each other is decided by exactly
// these steps.
class MergeTest {
public:
    MergeTest(double Q, std::uint64_t rangeLevels, std::uint64_t statisticalLevels, std::int64_t pixelCount)
        : rangeFactor_(static_cast<double>(rangeLevels) * static_cast<double>(rangeLevels) / (Q + Q)),
          boundFactor_(rangeFactor_ * kScale),
          statisticalLevels_(statisticalLevels),
          // 6 n is formed in 64 bits: the same value as in 32 bits for every
          // image small enough for that, and no wrap for larger ones.
          logDelta_(static_cast<float>(2.0 * std::log(static_cast<double>(6 * pixelCount)))) {
        // Regions are mostly small when they meet: their terms come from a
        // table filled by the very same steps.
        const auto entries = static_cast<std::size_t>(std::min<std::int64_t>(pixelCount, kTableSize - 1) + 1);
        table_ = termTable(entries);
        smallTerms_ = table_.get();
        termCount_ = entries;
    }

    bool accepts(double mean1, std::uint64_t size1, double mean2, std::uint64_t size2) const {
        const double difference = mean1 - mean2;
        const double squared = difference * difference;
        const double bound = (termOf(size1) + termOf(size2)) * boundFactor_;
        return squared < bound;  // false when either side is NaN
    }

    // The test of regions of C channels: each channel's squared mean
    // difference against the one bound the two sizes give, every channel
    // by the steps of accepts().
    template <int C>
    bool acceptsEvery(const double* means1, std::uint64_t size1, const double* means2, std::uint64_t size2) const {
        const double bound = (termOf(size1) + termOf(size2)) * boundFactor_;
        for (int c = 0; c < C; ++c) {
            const double difference = means1[c] - means2[c];
            const double squared = difference * difference;
            if (!(squared < bound)) return false;
        }
        return true;
    }

private:
    // The single-precision number nearest to 0.1, at double precision.
    static constexpr double kScale = static_cast<double>(0.1f);
    static constexpr std::int64_t kTableSize = 65536;

    // The terms of the sizes below `entries`. Tests alive at once on one
    // thread share their table; once none holds it, it waits in the table
    // cache for the thread's next test of the same image size, and goes
    // as the cache's idle tables do (release_memory() among them).
    std::shared_ptr<const double> termTable(std::size_t entries) const {
        std::uint32_t logDeltaBits = 0;
        std::memcpy(&logDeltaBits, &logDelta_, sizeof(logDeltaBits));
        const TableCache::Content content{statisticalLevels_, std::uint64_t{logDeltaBits} << 32 | entries};
        thread_local std::weak_ptr<const double> lastTable;
        thread_local TableCache::Content lastContent{};
        if (std::shared_ptr<const double> shared = lastTable.lock(); shared && lastContent == content) return shared;
        bool filled = false;
        auto* terms = static_cast<double*>(TableCache::shared().takeFilled(entries * sizeof(double), content, filled));
        // Given back even if the shared pointer cannot be made.
        std::shared_ptr<const double> table(terms, [](const double* block) {
            void* data = const_cast<double*>(block);
            if (!TableCache::shared().giveBack(data)) std::free(data);
        });
        if (!filled) {
            terms[0] = 0.0;  // no region has size 0
            for (std::size_t size = 1; size < entries; ++size) terms[size] = regionTerm(size);
        }
        lastTable = table;
        lastContent = content;
        return table;
    }

    double termOf(std::uint64_t size) const { return size < termCount_ ? smallTerms_[size] : regionTerm(size); }

    // (ln(s + 1) min(g', s) + logDelta) / s, the logarithm and the product
    // in single precision.
    double regionTerm(std::uint64_t size) const {
        const float sizeF = static_cast<float>(size);
        const float logSize = ::logf(sizeF + 1.0f);
        const float factor = static_cast<float>(std::min(statisticalLevels_, size));
        const float product = logSize * factor;
        return (static_cast<double>(product) + static_cast<double>(logDelta_)) / static_cast<double>(size);
    }

    double rangeFactor_;  // g^2 / (2 Q)
    double boundFactor_;  // rangeFactor * 0.1f, formed before it meets the terms
    std::uint64_t statisticalLevels_;
    float logDelta_;  // 2 ln(6 n)
    std::shared_ptr<const double> table_;
    const double* smallTerms_ = nullptr;
    std::size_t termCount_ = 0;
};

}  // namespace srm
