#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace srm {

// Float images are segmented as 16-bit ones: x in [low, high] becomes
// q = round((x - low) / (high - low) * kFloatSteps), halves up. The steps are
// 255 * 256 so that x = v / 255, what an 8-bit picture becomes as floats in
// [0, 1], lands on q = 256 v exactly: with the merge test's statistics at 256
// levels that image segments as the 8-bit picture itself.
inline constexpr double kFloatSteps = 65280.0;
// The levels of the quantised image: those of its 16-bit type.
inline constexpr std::uint64_t kFloatLevels = 65536;
// The merge test's statistical levels for floats unless given: an 8-bit
// picture's.
inline constexpr std::uint64_t kFloatStatisticalLevels = 256;

// The values a float image is taken to span.
struct DataRange {
    double low = 0.0;
    double high = 1.0;
};

// What quantise() found among the values it was to check.
struct QuantisationReport {
    bool notANumber = false;                                    // a NaN
    bool infinite = false;                                      // an infinity
    double smallest = std::numeric_limits<double>::infinity();  // of the finite values
    double largest = -std::numeric_limits<double>::infinity();
    bool outside = false;  // a finite value outside the range

    bool clean() const { return !notANumber && !infinite && !outside; }
};

// The level of one value of the range (no NaN, within the range).
inline std::uint16_t quantisedLevel(double value, const DataRange& range) {
    const double scaled = (value - range.low) / (range.high - range.low) * kFloatSteps;
    const double level = std::round(scaled);
    // The range check already bounds it; the clamp keeps any rounding in.
    return static_cast<std::uint16_t>(level < 0.0 ? 0.0 : level > kFloatSteps ? kFloatSteps : level);
}

// Quantises pixelCount pixels of `channels` interleaved values to out[];
// the pixels `inside` leaves out are not checked and become 0. Each value is
// read once, so values that change meanwhile still give levels in range.
template <typename F, class Inside>
QuantisationReport quantise(const F* values, std::size_t pixelCount, std::size_t channels, const Inside& inside,
                            const DataRange& range, std::uint16_t* out) {
    QuantisationReport report;
    for (std::size_t i = 0; i < pixelCount; ++i) {
        const bool kept = inside(static_cast<std::int64_t>(i));
        for (std::size_t c = 0; c < channels; ++c) {
            const std::size_t at = i * channels + c;
            if (!kept) {
                out[at] = 0;
                continue;
            }
            const double value = static_cast<double>(values[at]);
            if (std::isnan(value)) {
                report.notANumber = true;
                out[at] = 0;
                continue;
            }
            if (std::isinf(value)) {
                report.infinite = true;
                out[at] = 0;
                continue;
            }
            report.smallest = value < report.smallest ? value : report.smallest;
            report.largest = value > report.largest ? value : report.largest;
            if (!(value >= range.low && value <= range.high)) {
                report.outside = true;
                out[at] = 0;
                continue;
            }
            out[at] = quantisedLevel(value, range);
        }
    }
    return report;
}

}  // namespace srm
