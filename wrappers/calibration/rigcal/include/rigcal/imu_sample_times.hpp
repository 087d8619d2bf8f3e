#ifndef TAVIREL_RIGCAL_IMU_SAMPLE_TIMES_HPP
#define TAVIREL_RIGCAL_IMU_SAMPLE_TIMES_HPP

// Two readings of the camera–IMU phase from the times of a dataset's IMU
// samples: the IMU rate its weights are scaled by, and the gyroscope sample
// matched to a camera time when the extrinsic rotation is first guessed.
// `Samples` is any indexable list of records with an int64 `timestamp_ns`,
// in time order. Pure functions; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "util/error.hpp"

namespace rigcal {

// Gyroscope gaps the IMU rate is measured over.
constexpr std::size_t kImuRateGaps = 100;

// 1 / (mean of the first 100 gaps, in seconds): each integer gap converted to
// double, times 1e-9, summed, divided by 100. Fewer than 101 samples, or
// gaps that do not add up to a positive time, give no rate: an error
// (calibration tool convention).
template <class Samples>
double imuRateFromGaps(const Samples& samples) {
    if (samples.size() < kImuRateGaps + 1)
        util::throwHostError(
            "The IMU rate is measured over %zu gyroscope gaps, but there are only %zu samples.",
            kImuRateGaps, static_cast<std::size_t>(samples.size()));
    double total = 0.0;
    for (std::size_t i = 0; i < kImuRateGaps; ++i)
        total += static_cast<double>(samples[i + 1].timestamp_ns - samples[i].timestamp_ns) * 1e-9;
    if (!(total > 0.0))
        util::throwHostError(
            "The first %zu gyroscope gaps add up to %g s: the samples are not in time order.",
            kImuRateGaps, total);
    return 1.0 / (total / static_cast<double>(kImuRateGaps));
}

// The index of the sample nearest to t, from the second sample on (the first
// is never chosen); on equal distance the earlier one. None with fewer than
// two samples.
template <class Samples>
std::optional<std::size_t> nearestGyroSample(const Samples& samples, std::int64_t t) {
    if (samples.size() < 2)
        return std::nullopt;
    // Unsigned distances: a difference of two int64 times may not fit one.
    const auto distance = [t](std::int64_t s) {
        return s >= t ? static_cast<std::uint64_t>(s) - static_cast<std::uint64_t>(t)
                      : static_cast<std::uint64_t>(t) - static_cast<std::uint64_t>(s);
    };
    std::size_t best = 1;
    std::uint64_t best_distance = distance(samples[1].timestamp_ns);
    for (std::size_t i = 2; i < samples.size(); ++i) {
        const std::uint64_t d = distance(samples[i].timestamp_ns);
        if (d < best_distance) {
            best = i;
            best_distance = d;
        }
    }
    return best;
}

}  // namespace rigcal

#endif
