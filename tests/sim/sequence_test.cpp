/*
 * Checks that a simulated camera and IMU sequence agrees with itself: the IMU samples, the feature
 * truth of each frame, the landmark positions, the rendered depth and the pixel transfer have to
 * describe the same motion and geometry. A test adjusts a fixture configuration, creates the
 * sequence, asks for the truth of chosen frames and compares it with values worked out here.
 * Features are paired between cameras and frames through their ids. Loops that skip unpaired or
 * unsuitable features are followed by a minimum count, so that a test cannot pass by comparing
 * nothing.
 */
#include "tools/sim/sequence.hpp"

#include <cmath>
#include <map>
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>
#include <Eigen/Dense>

namespace {

using sim::CameraModelKind;
using sim::RigKind;
using sim::TrajectoryKind;

// A repeated id would silently replace the earlier entry, so this relies on ids being unique
// within one camera's list.
std::map<int, sim::FeatureObservation> byId(const std::vector<sim::FeatureObservation>& features) {
    std::map<int, sim::FeatureObservation> m;
    for (const auto& f : features)
        m[f.id] = f;
    return m;
}

TEST(Sequence, FixturesRepeatForASeed) {
    const auto a = sim::createSequence(sim::fixtureConfig(TrajectoryKind::Walking));
    const auto b = sim::createSequence(sim::fixtureConfig(TrajectoryKind::Walking));
    const auto c = sim::createSequence(
        sim::fixtureConfig(TrajectoryKind::Walking, RigKind::Stereo, CameraModelKind::Pinhole, 2));
    // 4 x 200 intervals have 801 end points, so both the first and the last instant are sampled.
    ASSERT_EQ(a->imuSamples().size(), 801u);  // 4 s at 200 Hz
    EXPECT_EQ(a->imuSamples().back().accelerometer, b->imuSamples().back().accelerometer);
    EXPECT_NE(a->imuSamples().back().accelerometer, c->imuSamples().back().accelerometer);
    const sim::FrameTruth ta = a->frameTruth(40), tb = b->frameTruth(40);
    ASSERT_EQ(ta.cameras.size(), 2u);
    // The sizes must agree before the last features are compared, or back() would pick different
    // landmarks. Pixels are compared exactly, not within a tolerance, because a repeated seed has
    // to reproduce the same numbers.
    ASSERT_EQ(ta.cameras[0].features.size(), tb.cameras[0].features.size());
    EXPECT_GT(ta.cameras[0].features.size(), 20u);
    EXPECT_EQ(ta.cameras[0].features.back().pixel, tb.cameras[0].features.back().pixel);
}

TEST(Sequence, FrameTimesAndClocks) {
    sim::SequenceConfig config = sim::fixtureConfig(TrajectoryKind::Vehicle, RigKind::Mono);
    config.timeOffset = 0.004;
    const auto sequence = sim::createSequence(config);
    // The last frame, k = 59, is captured at 3.953 s; k = 60 would fall at 4.02 s, past the end.
    EXPECT_EQ(sequence->frameCount(), 60);  // 0.02 s + k / 15 Hz within 4 s
    const sim::FrameTruth truth = sequence->frameTruth(59);
    EXPECT_DOUBLE_EQ(truth.captureTime, 0.02 + 59.0 / 15.0);
    EXPECT_DOUBLE_EQ(truth.timestamp, truth.captureTime + 0.004);
    // The time offset moves only the reported timestamp. The IMU state belongs to the capture
    // time, 3.953 s, and not to the stamped 3.957 s.
    EXPECT_EQ(truth.imu.position, sequence->trajectory().evaluate(truth.captureTime).position);
    try {
        // 60 is the first index past the end, so this also pins the upper bound as exclusive.
        sequence->frameTruth(60);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Tavirel error: frame 60 outside 0..59");
    }
}

// Both cameras of a stereo pair see the same landmark ids; triangulating the two
// exact observations from the reported camera poses recovers the landmark.
TEST(Sequence, StereoObservationsTriangulateToTheLandmarks) {
    for (CameraModelKind model : {CameraModelKind::Pinhole, CameraModelKind::KannalaBrandt4}) {
        const auto sequence = sim::createSequence(
            sim::fixtureConfig(TrajectoryKind::FigureEight, RigKind::Stereo, model));
        const sim::FrameTruth truth = sequence->frameTruth(30);
        const auto left = byId(truth.cameras[0].features), right = byId(truth.cameras[1].features);
        int common = 0;
        for (const auto& [id, l] : left) {
            const auto it = right.find(id);
            if (it == right.end())
                continue;
            ++common;
            Eigen::Vector3d rayL, rayR;
            // The exact pixel is unprojected, not the measured one, since measurement noise would
            // swamp the tolerances below.
            ASSERT_TRUE(sequence->config().cameras[0].model.unproject(l.pixel, rayL));
            ASSERT_TRUE(sequence->config().cameras[1].model.unproject(it->second.pixel, rayR));
            const Eigen::Isometry3d& poseL = truth.cameras[0].worldFromCamera;
            const Eigen::Isometry3d& poseR = truth.cameras[1].worldFromCamera;
            // Closest point of the two viewing rays.
            const Eigen::Vector3d dL = poseL.rotation() * rayL, dR = poseR.rotation() * rayR;
            // The segment joining the closest points is perpendicular to both rays, which gives s0
            // dL.dL - s1 dL.dR = b.dL and s0 dL.dR - s1 dR.dR = b.dR. With dL = (0, 0, 1), dR =
            // (-0.1, 0, 1) and b = (0.2, 0, 0), the right side is (0, -0.02) and s0 = s1 = 2.
            // Parallel rays would make the matrix singular.
            Eigen::Matrix2d a;
            a << dL.dot(dL), -dL.dot(dR), dL.dot(dR), -dR.dot(dR);
            const Eigen::Vector3d baseline = poseR.translation() - poseL.translation();
            const Eigen::Vector2d s =
                a.inverse() * Eigen::Vector2d(baseline.dot(dL), baseline.dot(dR));
            const Eigen::Vector3d point = poseL.translation() + s[0] * dL;
            // For a fixed baseline, a small angular error shifts the triangulated point by an
            // amount that grows with depth squared, so the tolerance does too: 4e-6 at depth 2,
            // 2.5e-5 at depth 5.
            EXPECT_LT((point - sequence->landmarks().at(id).position).norm(),
                      1e-6 * l.depth * l.depth);
            // Depth is measured along the camera's z axis, not along the ray. Multiplying by
            // rayL.z() converts the ray parameter, whatever length unproject gives the ray.
            EXPECT_NEAR(s[0] * rayL.z(), l.depth, 1e-6 * l.depth * l.depth);
        }
        EXPECT_GT(common, 20);
    }
}

TEST(Sequence, OutlierTracksDriftAndNoiseStaysOnMeasurements) {
    sim::SequenceConfig config = sim::fixtureConfig(TrajectoryKind::Walking, RigKind::Stereo);
    config.features.outlierTracks = 4;
    config.features.outlierTrackLength = 6;
    config.features.pixelNoiseStd = 0.5;
    config.features.border = 2.0;
    const auto sequence = sim::createSequence(config);
    std::map<int, std::vector<std::pair<int, Eigen::Vector2d>>> outliers;
    double sumSquares = 0.0;
    int inliers = 0;
    for (int frame = 20; frame < 44; ++frame) {
        const sim::FrameTruth truth = sequence->frameTruth(frame);
        for (int c = 0; c < 2; ++c) {
            int count = 0;
            for (const auto& f : truth.cameras[c].features) {
                // Only outliers have to keep the 2 pixel border; noise may push an inlier's
                // measured position across it.
                EXPECT_TRUE(sequence->config().cameras[c].model.isInside(f.measured, 2.0) ||
                            !f.outlier);
                if (f.outlier) {
                    EXPECT_GE(f.id, sim::kOutlierIdBase);
                    // An outlier carries no noise: its exact and measured pixels are the same,
                    // which is what allows the tight drift check below.
                    EXPECT_EQ(f.pixel, f.measured);
                    // Frames are visited in rising order, so each track is already sorted by time.
                    outliers[f.id].push_back({frame, f.pixel});
                    ++count;
                } else {
                    EXPECT_LT(f.id, sim::kOutlierIdBase);
                    sumSquares += (f.measured - f.pixel).squaredNorm();
                    ++inliers;
                }
            }
            EXPECT_LE(count, 4);
        }
    }
    // The squared norm adds up two coordinates, so dividing by 2 * inliers gives the variance per
    // coordinate. Noise of 0.5 averages 0.25 + 0.25 = 0.5 per feature, and sqrt(0.5 / 2) = 0.5.
    EXPECT_NEAR(std::sqrt(sumSquares / (2 * inliers)), 0.5, 0.03);
    ASSERT_GT(outliers.size(), 10u);
    for (const auto& [id, track] : outliers) {
        EXPECT_LE(track.size(), 6u);
        // Constant drift from frame to frame.
        for (std::size_t i = 2; i < track.size(); ++i) {
            // The second difference means constant drift only over three consecutive frames;
            // across a gap, one step would span several frames. Positions 10, 12, 14 give 2 - 2 =
            // 0.
            if (track[i].first - track[i - 1].first != 1 ||
                track[i - 1].first - track[i - 2].first != 1)
                continue;
            EXPECT_LT(((track[i].second - track[i - 1].second) -
                       (track[i - 1].second - track[i - 2].second))
                          .norm(),
                      1e-9);
        }
    }
}

// Rendered depth and pixel transfer agree with the feature truth: the depth
// image at a landmark's pixel is the landmark's depth, and a pixel moved to
// another frame with its depth lands on the landmark's observation there.
TEST(Sequence, DepthAndPixelTransferAgreeWithFeatureTruth) {
    const auto sequence =
        sim::createSequence(sim::fixtureConfig(TrajectoryKind::Walking, RigKind::Stereo));
    const int from = 25, to = 28;
    const sim::FrameTruth a = sequence->frameTruth(from), b = sequence->frameTruth(to);
    const sim::RenderedImage image = sequence->render(from, 0);
    const auto later = byId(b.cameras[1].features);
    int depthChecks = 0, transfers = 0;
    // OpenCV addresses a matrix by row and then column, hence (v, u).
    auto inverseDepth = [&](int u, int v) { return 1.0 / image.depth.at<float>(v, u); };
    for (const auto& f : a.cameras[0].features) {
        const int u = static_cast<int>(std::floor(f.pixel.x())),
                  v = static_cast<int>(std::floor(f.pixel.y()));
        // The checks below read columns u - 1 to u + 2 and rows v - 1 to v + 2. A feature at
        // (100.3, 50.8) has u = 100, v = 50 and needs columns 99 to 102 and rows 49 to 52.
        if (u >= 1 && v >= 1 && u + 2 < image.depth.cols && v + 2 < image.depth.rows) {
            // Inverse depth is affine over a plane (up to the slight lens
            // distortion), so it is the quantity to interpolate; only where the
            // 4x4 neighbourhood is one plane, away from edges and creases.
            bool planar = true;
            for (int j = v - 1; j <= v + 2; ++j) {
                for (int i = u; i <= u + 1; ++i) {
                    const double c = inverseDepth(i, j);
                    // The second difference vanishes where inverse depth is affine. Values 0.50,
                    // 0.51, 0.52 give 0, while a depth edge such as 0.50, 0.50, 0.25 gives -0.25,
                    // far above the limit of 5e-5.
                    planar &= std::abs(inverseDepth(i - 1, j) - 2 * c + inverseDepth(i + 1, j)) <
                              1e-4 * c;
                }
            }
            // The same test along columns; a crease running across the rows shows up only in this
            // direction.
            for (int i = u - 1; i <= u + 2; ++i) {
                for (int j = v; j <= v + 1; ++j) {
                    const double c = inverseDepth(i, j);
                    planar &= std::abs(inverseDepth(i, j - 1) - 2 * c + inverseDepth(i, j + 1)) <
                              1e-4 * c;
                }
            }
            if (planar) {
                // Bilinear weights: at (100.3, 50.8) the right column counts 0.3 and the lower row
                // 0.8.
                const double au = f.pixel.x() - u, av = f.pixel.y() - v;
                const double inverse =
                    (1 - av) * ((1 - au) * inverseDepth(u, v) + au * inverseDepth(u + 1, v)) +
                    av * ((1 - au) * inverseDepth(u, v + 1) + au * inverseDepth(u + 1, v + 1));
                EXPECT_NEAR(1.0 / inverse, f.depth, 1e-4 * f.depth);
                ++depthChecks;
            }
        }
        // Features that the depth check left out still take part here, because the transfer uses
        // the depth from the feature truth and not the image.
        const auto it = later.find(f.id);
        if (it == later.end())
            continue;
        Eigen::Vector2d moved;
        // The move changes both the frame and the camera, so it covers the motion between frames
        // as well as the offset between the two cameras.
        ASSERT_TRUE(sequence->transferPixel(from, 0, f.pixel, f.depth, to, 1, moved));
        EXPECT_LT((moved - it->second.pixel).norm(), 1e-6);
        ++transfers;
    }
    EXPECT_GT(depthChecks, 20);
    EXPECT_GT(transfers, 10);
}

TEST(Sequence, ImuOnlyAndBenchmarkConfigurations) {
    sim::SequenceConfig imuOnly = sim::fixtureConfig(TrajectoryKind::FastRotation);
    imuOnly.cameras.clear();
    const auto sequence = sim::createSequence(imuOnly);
    // Without cameras a frame still exists and has truth, just no views; only rendering is
    // refused.
    EXPECT_TRUE(sequence->frameTruth(3).cameras.empty());
    EXPECT_THROW(sequence->render(3, 0), std::runtime_error);

    // Only the configuration is inspected; no 120 s sequence is created.
    const sim::SequenceConfig bench = sim::benchmarkConfig(TrajectoryKind::Vehicle, 120.0);
    EXPECT_EQ(bench.trajectory.stationaryPeriods.size(), 2u);
    EXPECT_EQ(bench.cameras.size(), 2u);
    EXPECT_EQ(bench.cameras[0].model.width, 640);
}

}  // namespace
