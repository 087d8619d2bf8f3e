/*
 * Checks that the calibration motion in front of a board is strong enough on each axis, stays
 * within its distance and tilt limits, and keeps the board in view of a stereo pair. A board pose
 * is turned into a trajectory configuration, and the trajectory is then sampled directly or
 * through a sequence that supplies the true corner visibility of each frame. The last test covers
 * the still views drawn around the same board. The printed figures are for the reader; only the
 * expectations decide the result.
 */
#include "tools/sim/excitation.hpp"

#include <cmath>
#include <cstdio>

#include <gtest/gtest.h>

#include "tools/sim/sequence.hpp"

namespace {

constexpr double kDegree = M_PI / 180.0;

sim::BoardConfig standingBoard() {
    sim::BoardConfig board;  // AprilGrid 6 x 6, 0.088 m tags
    board.worldFromBoard =
        sim::boardFacing(board, Eigen::Vector3d(0.0, 2.0, 1.3), Eigen::Vector3d(0.0, -1.0, 0.0));
    return board;
}

// Starts with one second of rest, which the time arithmetic in the first test depends on. The
// default seed gives the reference motion; another seed gives another path in front of the same
// board.
sim::TrajectoryConfig excitation(const sim::BoardConfig& board, double duration,
                                 std::uint64_t seed = 1) {
    sim::TrajectoryConfig c;
    c.kind = sim::TrajectoryKind::Excitation;
    c.duration = duration;
    c.stationaryPeriods = {{0.0, 1.0}};
    c.seed = seed;
    c.excitation = sim::excitationFacing(board);
    return c;
}

// Rates, accelerations, distances and tilts over a minute; the derivatives
// are exact (velocity against the position's finite difference).
TEST(Excitation, ExcitesEveryAxisInFrontOfTheBoard) {
    const sim::BoardConfig board = standingBoard();
    const sim::ExcitationConfig target = sim::excitationFacing(board);
    const auto trajectory = sim::createTrajectory(excitation(board, 60.0));
    Eigen::Vector3d rateSquares = Eigen::Vector3d::Zero(), ratePeaks = Eigen::Vector3d::Zero();
    Eigen::Vector3d accelerationSquares = Eigen::Vector3d::Zero(),
                    accelerationPeaks = Eigen::Vector3d::Zero();
    double nearest = 1e9, farthest = 0.0, largestTilt = 0.0;
    int samples = 0;
    // Sampling starts at 2 s, after the rest (1 s) and the ramp (0.8 s), so that the quiet start
    // does not lower the RMS values.
    for (double t = 2.0; t < 60.0; t += 0.01, ++samples) {
        const sim::TrajectorySample s = trajectory->evaluate(t);
        const Eigen::Matrix3d r = s.orientation.toRotationMatrix();
        // The trajectory gives acceleration in world axes, while its angular velocity is already
        // in IMU axes. The transpose turns world into IMU axes, so both are judged per sensor
        // axis. Gravity is not included.
        const Eigen::Vector3d acceleration = r.transpose() * s.acceleration;  // IMU axes
        rateSquares += s.angularVelocity.cwiseAbs2();
        accelerationSquares += acceleration.cwiseAbs2();
        ratePeaks = ratePeaks.cwiseMax(s.angularVelocity.cwiseAbs());
        accelerationPeaks = accelerationPeaks.cwiseMax(acceleration.cwiseAbs());
        const Eigen::Vector3d toTarget = target.target - s.position;
        nearest = std::min(nearest, toTarget.norm());
        farthest = std::max(farthest, toTarget.norm());
        // Tilt: the viewing direction (IMU forward) against the board normal.
        const Eigen::Vector3d forward = r.col(0);
        // Forward points at the board and the normal points out of it, so their dot product is
        // negative and a head-on view gives an angle of 0. Rounding can lift the value just above
        // 1, where acos returns NaN, hence the min.
        largestTilt = std::max(largestTilt, std::acos(std::min(1.0, -forward.dot(target.normal))));
        if (samples % 500 == 0) {
            // A central difference has an error of order h squared, about 1e-10 here, and so stays
            // far below the 1e-6 tolerance. Every 500th sample means one check per 5 s of motion.
            const double h = 1e-5;
            const Eigen::Vector3d difference =
                (trajectory->evaluate(t + h).position - trajectory->evaluate(t - h).position) /
                (2 * h);
            EXPECT_LT((difference - s.velocity).norm(), 1e-6);
        }
    }
    const Eigen::Vector3d rateRms = (rateSquares / samples).cwiseSqrt();
    const Eigen::Vector3d accelerationRms = (accelerationSquares / samples).cwiseSqrt();
    std::printf("excitation, 60 s (IMU axes x y z):\n");
    std::printf("  angular rate  RMS %.2f %.2f %.2f rad/s, peak %.2f %.2f %.2f rad/s\n",
                rateRms.x(), rateRms.y(), rateRms.z(), ratePeaks.x(), ratePeaks.y(), ratePeaks.z());
    std::printf("  acceleration  RMS %.2f %.2f %.2f m/s^2, peak %.2f %.2f %.2f m/s^2\n",
                accelerationRms.x(), accelerationRms.y(), accelerationRms.z(),
                accelerationPeaks.x(), accelerationPeaks.y(), accelerationPeaks.z());
    std::printf("  distance to the board centre %.2f to %.2f m, largest tilt %.1f deg\n", nearest,
                farthest, largestTilt / kDegree);
    // The lower bounds demand excitation about each axis, so one strong axis cannot hide a weak
    // one. The upper bounds keep the motion moderate.
    for (int a = 0; a < 3; ++a) {
        EXPECT_GT(ratePeaks[a], 0.7);
        EXPECT_LT(ratePeaks[a], 2.0);
        EXPECT_GT(accelerationPeaks[a], 2.0);
        EXPECT_LT(accelerationPeaks[a], 6.0);
    }
    EXPECT_GE(nearest, 0.6);
    EXPECT_LE(farthest, 1.5);
    EXPECT_GT(largestTilt, 40.0 * kDegree);
    EXPECT_LT(largestTilt, 55.0 * kDegree);

    // The seed changes the motion; motionRate slows the same path.
    const auto other = sim::createTrajectory(excitation(board, 60.0, 2));
    EXPECT_GT((other->evaluate(10.0).position - trajectory->evaluate(10.0).position).norm(), 1e-3);
    sim::TrajectoryConfig slow = excitation(board, 60.0);
    slow.motionRate = 0.5;
    const auto slowed = sim::createTrajectory(slow);
    // After the rest and its 0.8 s ramp, motion time runs as t - 1.4 s.
    const sim::TrajectorySample a = trajectory->evaluate(1.4 + 5.0);
    // The ramp lets motion time advance by only half its length, 0.4 s, which with the 1 s of rest
    // makes the 1.4 s offset. At half rate, 10 s past the offset is motion time 5 s, the same
    // point the full-rate path reaches after 5 s.
    const sim::TrajectorySample b = slowed->evaluate(1.4 + 10.0);
    EXPECT_LT((a.position - b.position).norm(), 1e-9);
    // Position depends on motion time alone, but a rate is a derivative with respect to real time,
    // so halving the motion rate halves the angular velocity.
    EXPECT_NEAR((0.5 * a.angularVelocity - b.angularVelocity).norm(), 0.0, 1e-9);
}

// In a minute of a stereo rig moving in front of an AprilGrid, at least half
// the board's corners are visible in 95 % of each camera's frames.
TEST(Excitation, KeepsTheBoardInViewOfBothCameras) {
    sim::SequenceConfig c;
    const sim::BoardConfig board = standingBoard();
    c.trajectory = excitation(board, 60.0);
    c.cameras =
        sim::stereoRig(sim::defaultCameraModel(sim::CameraModelKind::Pinhole, 752, 480), 0.11);
    c.frameRate = 20.0;
    c.imu.rate = 200.0;
    c.scene.boards = {board};
    c.features.landmarkCount = 0;
    const auto sequence = sim::createSequence(c);
    int half[2] = {0, 0};
    double shareSum[2] = {0.0, 0.0};
    for (int f = 0; f < sequence->frameCount(); ++f) {
        // The truth gives the visibility without rendering an image, which keeps a minute of
        // stereo frames cheap.
        const sim::FrameTruth truth = sequence->frameTruth(f);
        for (int k = 0; k < 2; ++k) {
            const double share = sim::visibleShare(truth.cameras[k].boards.at(0));
            half[k] += share >= 0.5 ? 1 : 0;
            shareSum[k] += share;
        }
    }
    const int frames = sequence->frameCount();
    for (int k = 0; k < 2; ++k) {
        std::printf(
            "excitation, 60 s, camera %d: %.1f %% of %d frames see at least half the "
            "corners; mean visible share %.2f\n",
            k, 100.0 * half[k] / frames, frames, shareSum[k] / frames);
        // Each camera is held to the limit by itself, so a good left view cannot make up for a
        // poor right one. With 1200 frames, at least 1140 must show half the corners.
        EXPECT_GE(half[k], 0.95 * frames);
    }
}

TEST(Excitation, StaticViewsSpanTheTiltsAndDistances) {
    const sim::BoardConfig board = standingBoard();
    // A view must not depend on how many are requested: the end of the test asks for only 3 with
    // the same seed and expects the third to equal the third of these 200.
    const std::vector<Eigen::Isometry3d> views = sim::staticBoardViews(board, 200, 5);
    ASSERT_EQ(views.size(), 200u);
    const Eigen::Vector3d normal = board.worldFromBoard.linear().col(2);
    double smallest = 1e9, largest = 0.0;
    for (const Eigen::Isometry3d& view : views) {
        // These are camera poses, whose viewing direction is the z axis (column 2), unlike the IMU
        // poses above, which look along x (column 0).
        const Eigen::Vector3d forward = view.linear().col(2);
        // The optical axis meets the board's printed side 0.4 to 1.5 m ahead.
        const Eigen::Vector3d inBoard = board.worldFromBoard.inverse() * view.translation();
        EXPECT_GT(inBoard.z(), 0.0);
        // Distance along the optical axis to the board plane z = 0: the height above the plane
        // divided by the descent per metre. A camera 1 m in front and tilted by 45 degrees
        // descends 0.707 m per metre, which gives 1.41 m.
        const double along =
            -inBoard.z() / (board.worldFromBoard.linear().transpose() * forward).z();
        EXPECT_GE(along, 0.4 - 1e-9);
        EXPECT_LE(along, 1.5 + 1e-9);
        const double tilt = std::acos(-forward.dot(normal));
        smallest = std::min(smallest, tilt);
        largest = std::max(largest, tilt);
        // A determinant of +1 rules out a mirrored set of axes, which could still pass the
        // distance and tilt checks.
        EXPECT_NEAR(view.linear().determinant(), 1.0, 1e-12);
    }
    // The extremes of 200 draws must come near both ends of the tilt range, so views bunched
    // around one tilt fail.
    EXPECT_LT(smallest, 5.0 * kDegree);
    EXPECT_GT(largest, 45.0 * kDegree);
    EXPECT_LE(largest, 50.0 * kDegree + 1e-9);
    // Seeded: the same seed gives the same views.
    EXPECT_TRUE(sim::staticBoardViews(board, 3, 5)[2].isApprox(views[2]));
    EXPECT_FALSE(sim::staticBoardViews(board, 3, 6)[2].isApprox(views[2]));
}

}  // namespace
