// Simulated sweeps of every lidar model over the room, filtered and moved into
// camera coordinates, checked against the room's known faces.

#include <gtest/gtest.h>

#include "tests/support/simulated_lidar.hpp"

namespace {

TEST(SimulatedLidar, SweepsOfEveryModelLieOnTheRoomAfterCompensation) {
    for (int model = 0; model <= 4; ++model) {
        sim::LidarSweepConfig config;
        config.model = model;
        config.startTime = 5.0;
        config.seed = 3 + model;
        config.dropout = 0.02;
        const test_support::LidarSweepFigures f =
            test_support::simulatedLidarFigures(config, 30.0, odometry::Parameters{});
        SCOPED_TRACE(model);
        EXPECT_GT(f.atRest.points, 500u);
        EXPECT_GT(f.compensated.points, 500u);
        // Exact ranges: only single-precision rounding is left at rest.
        EXPECT_LT(f.atRest.p95, 1e-3);
        // Moving, the poses interpolated between 30 Hz trail poses stay within a centimetre.
        EXPECT_LT(f.compensated.p95, 1e-2);
        EXPECT_GT(f.uncompensated.mean, 5 * f.compensated.mean);
    }
}

}  // namespace
