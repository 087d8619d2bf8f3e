/*
 * Exercises the stereo motion solver that takes tilt from orientation hints and finds a yaw about
 * the vertical and a translation. A simulated two-camera rig supplies reference and current
 * tracks; the model must bring points triangulated from the reference pair onto the current rays,
 * once the hints have rotated both. Two tests drive the estimator directly, two run the whole
 * estimate and check its record and inlier mask.
 */
#include "tracker/consensus/stereo_upright_2p.hpp"

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <Eigen/Geometry>

#include "parameters/parameters.hpp"
#include "tests/tracker/camera_cases.hpp"
#include "tests/tracker/ransac_rig.hpp"
#include "tracker/consensus/consensus_settings.hpp"
#include "tracker/consensus/stereo_point.hpp"

namespace {

using test_support::RansacRig;
using test_support::rigidTransform;
using tracker::Feature;

// A stereo rig that tilts, turns and moves between the frame sets, with
// tracks seen by both cameras.
RansacRig stereoRig(int tracks, std::uint32_t seed) {
    RansacRig rig;
    rig.addCamera(test_support::plainPinhole(), test_support::forwardCamera(0.0));
    rig.addCamera(test_support::plainPinhole(), test_support::forwardCamera(0.1));
    // The two orientations differ in yaw by 0.04 rad and also in tilt, so a yaw alone cannot
    // explain the motion until the hints have removed the tilt.
    const Eigen::Matrix3d tilt = (Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()) *
                                  Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitY()) *
                                  Eigen::AngleAxisd(-0.05, Eigen::Vector3d::UnitX()))
                                     .toRotationMatrix();
    const Eigen::Matrix3d turned = (Eigen::AngleAxisd(0.34, Eigen::Vector3d::UnitZ()) *
                                    Eigen::AngleAxisd(0.08, Eigen::Vector3d::UnitY()))
                                       .toRotationMatrix();
    rig.setMotion(rigidTransform(tilt, Eigen::Vector3d(1, 2, 1.5)),
                  rigidTransform(turned, Eigen::Vector3d(1.15, 2.1, 1.45)));
    std::mt19937 engine(seed);
    const Eigen::Matrix4d referencePose = rig.imuToWorld[0];
    // Counts tracks and not draws, so a point that yields no track only costs another draw. The
    // second argument of pointAhead runs from 2 to 5.96 in steps of 0.04.
    while (static_cast<int>(rig.referenceTracks.size()) < tracks) {
        const Eigen::Vector3d local =
            test_support::pointAhead(engine, 2.0 + 4.0 * (engine() % 100) / 100.0, 0.4);
        rig.addTrack((referencePose * local.homogeneous()).head<3>(), 0, 1);
    }
    return rig;
}

// Entry i is the same track in all four lists; A is camera 0 and B is camera 1.
struct Lists {
    std::vector<Feature::Point> refA, curA, refB, curB;
};

Lists lists(const RansacRig& rig) {
    Lists l;
    for (std::size_t i = 0; i < rig.referenceTracks.size(); ++i) {
        l.refA.push_back(rig.referenceTracks[i].point[0]);
        l.curA.push_back(rig.currentTracks[i].point[0]);
        l.refB.push_back(rig.referenceTracks[i].point[1]);
        l.curB.push_back(rig.currentTracks[i].point[1]);
    }
    return l;
}

// With exact orientation hints every track fits the model of zero yaw whose
// translation is the reference camera position minus the current one.
TEST(StereoUpright2p, ExactHintsGiveZeroYaw) {
    const RansacRig rig = stereoRig(30, 3);
    const auto estimator = tracker::createUprightEstimator(Eigen::Vector3d::UnitZ());
    tracker::UprightPose model;
    // A world point is R_ref * x + t_ref and the current ray starts at t_cur, so the ray is
    // parallel to R_ref * x + (t_ref − t_cur). The rotation stays at its default, the zero yaw.
    model.translation = rig.hints[0].topRightCorner<3, 1>() - rig.hints[1].topRightCorner<3, 1>();
    const Eigen::Matrix4d bToA =
        tracker::cameraBToCameraA(*rig.referenceFrames[0], *rig.referenceFrames[1]);
    for (std::size_t i = 0; i < rig.referenceTracks.size(); ++i) {
        Eigen::Vector3d x, ray;
        ASSERT_TRUE(tracker::triangulatePairPoint(*rig.cameras[0], *rig.cameras[1], bToA,
                                                  rig.referenceTracks[i].point[0],
                                                  rig.referenceTracks[i].point[1], x));
        const Feature::Point& p = rig.currentTracks[i].point[0];
        ASSERT_TRUE(rig.cameras[0]->pixelToRay({p.x, p.y}, ray));
        // The hints only rotate here: x from camera 0 at the reference time, the ray from camera 0
        // at the current time. Their translations are already in the model.
        const tracker::UprightCorrespondence c{rig.hints[0].topLeftCorner<3, 3>() * x,
                                               rig.hints[1].topLeftCorner<3, 3>() * ray};
        EXPECT_LT(estimator->error(c, model), 1e-10) << i;
    }
}

TEST(StereoUpright2p, InlierAngle) {
    const odometry::Parameters parameters;
    // 1 − cos 0.2° is 6.09e-6, so read that way the default threshold is an angle of 0.2 degrees,
    // between the 0.1 and 0.3 tried below.
    const double threshold = tracker::uprightConsensusParameters(parameters.tracker).errorThreshold;
    EXPECT_NEAR(threshold, 6.09e-6, 0.01e-6);
    const auto estimator = tracker::createUprightEstimator(Eigen::Vector3d::UnitZ());
    const tracker::UprightPose model{
        Eigen::Quaterniond(Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitZ())),
        Eigen::Vector3d(0.1, 0.2, 0.0)};
    const Eigen::Vector3d point(1.0, 3.0, 0.5);
    const Eigen::Vector3d direction = (model.rotation * point + model.translation).normalized();
    // Perpendicular to the direction, so that turning about it moves the ray by the full angle;
    // about a slanted axis the ray would move by less.
    const Eigen::Vector3d side = direction.cross(Eigen::Vector3d::UnitZ()).normalized();
    for (double degrees : {0.1, 0.3}) {
        const Eigen::Vector3d ray = Eigen::AngleAxisd(degrees * M_PI / 180, side) * direction;
        EXPECT_EQ(estimator->error({point, ray}, model) < threshold, degrees < 0.2) << degrees;
    }
    // Two horizontal rays give no model.
    std::vector<tracker::UprightPose> models;
    // A horizontal ray needs the height of its point plus the z translation to be zero, and yaw
    // leaves heights alone. The heights 1 and −1 would ask for −1 and 1 at once.
    const std::vector<tracker::UprightCorrespondence> horizontal = {
        {Eigen::Vector3d(2, 0, 1), Eigen::Vector3d(1, 0, 0)},
        {Eigen::Vector3d(0, 2, -1), Eigen::Vector3d(0, 1, 0)}};
    auto mutableEstimator = tracker::createUprightEstimator(Eigen::Vector3d::UnitZ());
    EXPECT_FALSE(mutableEstimator->estimateModel(horizontal, models));
    EXPECT_TRUE(models.empty());
}

TEST(StereoUpright2p, FindsOutliersWithYawErrorInTheHints) {
    struct Case {
        std::string name;
        double yawError;  // radians added to the current hint
        std::vector<std::size_t> outliers;
    };
    const std::vector<Case> cases = {
        {"exactHints", 0.0, {2, 9, 17, 30}},
        {"yawError", 0.05, {0, 1, 22}},
        {"noOutliers", -0.02, {}},
    };
    odometry::Parameters parameters;
    parameters.tracker.usePosePrediction = true;
    auto upright = tracker::StereoUpright2p::create(parameters);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RansacRig rig = stereoRig(40, 5);
        for (std::size_t i : c.outliers)
            ASSERT_TRUE(rig.corrupt(i, 20.0));
        tracker::PoseHints hints = rig.hints;
        // Multiplied from the left, the error is a turn about the world vertical: the tilt in the
        // hint stays exact, and the solver has to absorb the yaw.
        hints[1].topLeftCorner<3, 3>() =
            Eigen::AngleAxisd(c.yawError, Eigen::Vector3d::UnitZ()).toRotationMatrix() *
            hints[1].topLeftCorner<3, 3>();
        // Copies the points, so it has to follow the corrupt calls.
        const Lists l = lists(rig);
        tracker::RansacResult record;
        record.status = {7};
        std::vector<bool> mask(40, false);
        ASSERT_TRUE(upright->estimate({rig.referenceFrames[0], rig.referenceFrames[1]},
                                      {rig.currentFrames[0], rig.currentFrames[1]},
                                      {&l.refA, &l.curA}, {&l.refB, &l.curB}, hints, record, mask));
        EXPECT_EQ(record.kind, tracker::kRansacModelUpright);
        // 36, 37 and 40 for the three cases; the mask below is true for inliers, by track index.
        EXPECT_EQ(record.inlierCount, 40 - c.outliers.size());
        EXPECT_EQ(record.status, std::vector<std::int32_t>{7});  // left alone
        for (std::size_t i = 0; i < 40; ++i)
            EXPECT_EQ(mask[i], !rig.outlier[i]) << i;
    }
}

TEST(StereoUpright2p, NeedsTwoUsableTracks) {
    odometry::Parameters parameters;
    auto upright = tracker::StereoUpright2p::create(parameters);
    RansacRig rig = stereoRig(3, 8);
    Lists l = lists(rig);
    // Track 0 cannot be triangulated: the same pixel in both cameras puts it at infinity.
    l.refB[0] = l.refA[0];
    tracker::RansacResult record;
    std::vector<bool> mask(3, false);
    const std::array<const tracker::Frame*, 2> reference{rig.referenceFrames[0],
                                                         rig.referenceFrames[1]};
    const std::array<const tracker::Frame*, 2> current{rig.currentFrames[0], rig.currentFrames[1]};
    // Two tracks are left, which is enough. The mask keeps the indices of the input lists, with
    // false for the unusable track, and is not shortened to the usable ones.
    ASSERT_TRUE(upright->estimate(reference, current, {&l.refA, &l.curA}, {&l.refB, &l.curB},
                                  rig.hints, record, mask));
    EXPECT_EQ(record.inlierCount, 2u);
    EXPECT_EQ(mask, (std::vector<bool>{false, true, true}));

    // Now one usable track is left. The call must return false and leave the count as it was,
    // which the 99 makes visible.
    l.refB[1] = l.refA[1];
    tracker::RansacResult untouched;
    untouched.inlierCount = 99;
    std::vector<bool> clear(3, false);
    EXPECT_FALSE(upright->estimate(reference, current, {&l.refA, &l.curA}, {&l.refB, &l.curB},
                                   rig.hints, untouched, clear));
    EXPECT_EQ(untouched.inlierCount, 99u);
    EXPECT_EQ(clear, std::vector<bool>(3, false));
}

}  // namespace
