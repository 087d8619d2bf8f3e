#ifndef TAVIREL_RIGCAL_SE3_SPLINE_INIT_HPP
#define TAVIREL_RIGCAL_SE3_SPLINE_INIT_HPP

// The first knots of the camera–IMU phase's trajectory, from its pose
// measurements: the poses are held piecewise constant on a coarse spline
// with knots 0.5 s apart, and the fine trajectory's knots sample that
// spline, which smooths the steps between poses into a motion the fine
// spline can follow. Called by the spline optimisation's initialisation, on
// its thread.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>

#include "rigcal/se3_spline.hpp"
#include "rigcal/spline_measurements.hpp"
#include "util/error.hpp"

namespace rigcal {

// Spacing of the coarse spline.
constexpr std::int64_t kCoarseKnotSpacingNs = 500000000;

// When `spline` has no knots yet: starts it at t_min and gives it
// (t_max − t_min)/dt + 6 knots, so that it covers [t_min, t_min + (K − 4)·dt),
// at least one spacing beyond t_max. Knot j is the coarse spline at
// t_min + j·dt, whose knot k holds the latest pose at or before
// t_min + k·0.5 s (the first pose when none is). A spline that already has
// knots is left as it is. Without a pose, or with t_max < t_min, there is
// nothing to start from: that throws (calibration tool error convention).
template <int N>
void initSplineKnots(Se3Spline<N, double>& spline, std::int64_t t_min, std::int64_t t_max,
                     const std::deque<PoseData>& poses) {
    if (spline.numKnots() > 0)
        return;
    if (poses.empty())
        util::throwHostError("Cannot initialise the trajectory: there is no pose measurement.");
    if (t_max < t_min)
        util::throwHostError("Cannot initialise the trajectory: its time range is empty.");

    const std::int64_t dt_ns = spline.getDtNs();
    spline.setStartTimeNs(t_min);
    const std::size_t knot_count = std::size_t((t_max - t_min) / dt_ns + N + 1);
    spline.setKnots(poses.front().data, knot_count);

    // The coarse spline must hold the last sampling time, t_min + (K − 1)·dt,
    // which for spacings of 0.1 s and more lies past (t_max − t_min)/0.5 s + 6
    // coarse knots.
    const std::int64_t last_sample_offset = std::int64_t(knot_count - 1) * dt_ns;
    const std::size_t coarse_count = std::max<std::size_t>(
        std::size_t(double(t_max - t_min) / double(kCoarseKnotSpacingNs) + N + 1),
        std::size_t(last_sample_offset / kCoarseKnotSpacingNs + N));
    Se3Spline<N, double> coarse(kCoarseKnotSpacingNs, t_min);
    coarse.setKnots(poses.front().data, coarse_count);
    std::size_t i = 0;
    for (std::size_t j = 0; j < coarse_count; ++j) {
        // In integers: through a double, times since the epoch would round
        // by hundreds of nanoseconds and could pick the pose beside the one
        // at t_j.
        const std::int64_t t_j = t_min + std::int64_t(j) * kCoarseKnotSpacingNs;
        while (i + 1 < poses.size() && poses[i + 1].timestamp_ns <= t_j)
            ++i;
        coarse.setKnot(poses[i].data, j);
    }

    for (std::size_t j = 0; j < knot_count; ++j) {
        const std::int64_t t = t_min + std::int64_t(j) * dt_ns;
        spline.setKnot(
            SE3(coarse.getSo3Spline().evaluate(t), coarse.getPosSpline().template evaluate<0>(t)),
            j);
    }
}

}  // namespace rigcal

#endif
