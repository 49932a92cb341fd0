#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

// Work between two checks (tests build with a tiny value, so that checks
// happen everywhere).
#ifndef ZUB_SRM_PACER_INTERVAL
#define ZUB_SRM_PACER_INTERVAL (1 << 20)
#endif
// Pairs that the walks over all pairs handle between two reports.
#ifndef ZUB_SRM_PACED_PAIRS
#define ZUB_SRM_PACED_PAIRS (1 << 16)
#endif

namespace srm {

constexpr std::size_t kPacedPairs = ZUB_SRM_PACED_PAIRS;

// Lets a long computation be abandoned: the loops report the work they
// have done, and about every kInterval units the check runs. The check may
// throw to end the computation; without one, reporting costs a test.
class Pacer {
public:
    // Units between two checks: a few milliseconds of work.
    static constexpr std::int64_t kInterval = ZUB_SRM_PACER_INTERVAL;

    Pacer() = default;
    explicit Pacer(std::function<void()> check) : check_(std::move(check)) {}

    void advance(std::int64_t work) {
        if (!check_) return;
        budget_ -= work;
        if (budget_ <= 0) {
            budget_ = kInterval;
            check_();
        }
    }

private:
    std::function<void()> check_;
    std::int64_t budget_ = kInterval;
};

}  // namespace srm
