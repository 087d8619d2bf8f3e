/*
 * Checks the plain records a SLAM map is built from: observations that turn a depth into a world
 * point, odometry links that carry one of several payloads, loop closure links, pose samples,
 * variable ids and key frames. The observation test needs a map, because the viewing ray comes
 * from the camera model stored there; the other tests build their records on the stack. Several
 * tests also look at a freshly constructed record, which pins the default values.
 */
#include "slam/map_records.hpp"

#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "slam/map.hpp"
#include "tests/support/expect_error.hpp"
#include "util/check_ids.hpp"

namespace {

using test_support::errorOf;

// Normalises q, so a caller may pass a quaternion of any non-zero length.
util::SE3 pose(double x, double y, double z, const Eigen::Quaterniond& q) {
    return util::SE3(Eigen::Vector3d(x, y, z), q.normalized());
}

// A map with camera 0: pinhole 500, 500, 320, 240, mounted 0.1 to the right
// of the body and turned a quarter about y.
std::unique_ptr<slam::Map> mapWithCamera() {
    auto map = slam::createMap();
    slam::Camera& camera = map->addCamera(0);
    const double values[4] = {500, 500, 320, 240};
    camera.model = slam::Camera::Model::create(1, values, 4);
    camera.pose =
        pose(-0.1, 0, 0, Eigen::Quaterniond(Eigen::AngleAxisd(0.5, Eigen::Vector3d::UnitY())));
    return map;
}

TEST(MapPointObservation, PointFromDepth) {
    const auto map = mapWithCamera();
    const slam::Camera& camera = map->getCamera(0);
    const util::SE3 keyFramePose =
        pose(1, 2, 3, Eigen::Quaterniond(Eigen::AngleAxisd(-0.3, Eigen::Vector3d::UnitZ())));
    // camera.pose maps body to camera, so its inverse has to come first; keyFramePose then maps
    // body to world.
    const auto toWorld = [&](const Eigen::Vector3d& inCamera) {
        return util::SE3::transformPoint(
            keyFramePose, util::SE3::transformPoint(util::SE3::inverse(camera.pose), inCamera));
    };

    // A fresh observation lacks a key point too, yet the call returns false and does not throw.
    // The negative depth must therefore be tested before the key point is looked for.
    slam::MapPointObservation fresh;
    EXPECT_EQ(fresh.depth, -1.0f);
    EXPECT_FALSE(fresh.useDepth);
    EXPECT_TRUE(fresh.keyPoints.empty());
    Eigen::Vector3d point(9, 9, 9);
    EXPECT_FALSE(fresh.pointFromDepth(keyFramePose, *map, point));

    struct Case {
        float depth;
        float x, y;
        Eigen::Vector3d expectedInCamera;
    };
    // Pixel (420, 190) gives (420 - 320) / 500 = 0.2 and (190 - 240) / 500 = -0.1. The ray is
    // normalised because depth is a distance along the ray, not a z value, so depth 2 ends at 2 *
    // ray.
    const Eigen::Vector3d ray = Eigen::Vector3d(0.2, -0.1, 1).normalized();
    const std::vector<Case> cases = {
        {0, 420, 190, Eigen::Vector3d::Zero()},  // the camera centre
        {2, 420, 190, 2 * ray},
        {5, 320, 240, Eigen::Vector3d(0, 0, 5)},
    };
    for (const Case& c : cases) {
        slam::MapPointObservation observation;
        observation.depth = c.depth;
        observation.keyPoints.push_back({0, c.x, c.y});
        observation.keyPoints.push_back({7, 1, 1});  // a second camera's is not read
        ASSERT_TRUE(observation.pointFromDepth(keyFramePose, *map, point));
        EXPECT_TRUE(point.isApprox(toWorld(c.expectedInCamera), 1e-6)) << c.depth;
    }

    // A depth of 1 gets past the depth test, so here the missing key point is an error and not a
    // plain false.
    slam::MapPointObservation withoutKeyPoint;
    withoutKeyPoint.depth = 1;
    EXPECT_EQ(errorOf<std::runtime_error>(
                  [&] { withoutKeyPoint.pointFromDepth(keyFramePose, *map, point); }),
              "Tavirel error: x:" + std::to_string(util::kCheckObservationWithoutKeyPoint));
    // Camera 4 was not added to the map, so looking it up throws out_of_range.
    slam::MapPointObservation unknownCamera;
    unknownCamera.depth = 1;
    unknownCamera.keyPoints.push_back({4, 1, 1});
    EXPECT_EQ(errorOf<std::out_of_range>(
                  [&] { unknownCamera.pointFromDepth(keyFramePose, *map, point); }),
              "invalid map<K, T> key");

    // A key point whose ray does not exist leaves the output alone.
    const double degenerate[4] = {0, 500, 320, 240};
    // With a focal length of 0 the pixel offset cannot be divided back into a ray. This changes
    // the map's own camera, so the cases that need a working camera have to run before it.
    map->getCamera(0).model->setParameters(degenerate, 4);
    slam::MapPointObservation noRay;
    noRay.depth = 1;
    noRay.keyPoints.push_back({0, 10, 10});
    // point still holds the result of the last good case. Resetting it to a known value lets the
    // check below notice a write on failure.
    point = Eigen::Vector3d(9, 9, 9);
    EXPECT_FALSE(noRay.pointFromDepth(keyFramePose, *map, point));
    EXPECT_EQ(point, Eigen::Vector3d(9, 9, 9));
}

TEST(OdometryLink, SettersSetTheKind) {
    slam::OdometryLink link;
    EXPECT_EQ(link.kind(), slam::OdometryLink::kNone);
    slam::LinkStatistics statistics{};
    statistics[4] = 2.5f;
    const util::SE3 relative = pose(1, 0, 0, Eigen::Quaterniond(0, 0, 1, 0));
    link.setRelativePose(relative, statistics);
    EXPECT_EQ(link.kind(), 1);
    EXPECT_EQ(link.relativePose().translation, relative.translation);
    EXPECT_EQ(link.statistics()[4], 2.5f);

    aft::ImuSample sample;
    sample.angularVelocity = Eigen::Vector3f(1, 2, 3);
    link.setImuSample(sample);
    EXPECT_EQ(link.kind(), 2);
    EXPECT_EQ(link.imuSample().angularVelocity, Eigen::Vector3f(1, 2, 3));

    aft::NonLinearRecoveredImuFactor recovered;
    recovered.deltaTime = 0.25f;
    link.setRecoveredImuFactor(recovered);
    EXPECT_EQ(link.kind(), 3);
    EXPECT_EQ(link.recoveredImuFactor().deltaTime, 0.25f);

    slam::optimization::VioFactor vio;
    vio.residualOffset[25] = 4;
    link.setVioFactor(vio);
    EXPECT_EQ(link.kind(), 4);
    EXPECT_EQ(link.vioFactor().residualOffset[25], 4);
    // Every payload stays with the link.
    EXPECT_EQ(link.statistics()[4], 2.5f);
    EXPECT_EQ(link.imuSample().angularVelocity, Eigen::Vector3f(1, 2, 3));

    // kind names the current payload, but assignment must carry the others over too: the recovered
    // factor's 0.25 is still there while kind is 4.
    slam::OdometryLink copy;
    copy = link;
    EXPECT_EQ(copy.kind(), 4);
    EXPECT_EQ(copy.recoveredImuFactor().deltaTime, 0.25f);
}

TEST(LoopClosureLink, FreshLinkHasWeightOneAndZeroQuaternion) {
    const slam::LoopClosureLink link;
    EXPECT_EQ(link.from, 0);
    EXPECT_EQ(link.to, 0);
    EXPECT_EQ(link.weight, 1.0);
    // Four zeros, not the identity (0, 0, 0, 1). This is no rotation, so relativePose has to be
    // set before it can transform anything.
    EXPECT_EQ(link.relativePose.rotation.coeffs(), Eigen::Vector4d::Zero());
    EXPECT_EQ(link.relativePose.translation, Eigen::Vector3d::Zero());
    for (float s : link.statistics)
        EXPECT_EQ(s, 0.0f);
}

TEST(KeyFramePoseSample, Constructors) {
    slam::AbsolutePoseSample absolute;
    absolute.time = 3.5;
    absolute.hasOrientation = true;
    absolute.position = Eigen::Vector3d(1, 2, 3);
    const auto sample = slam::KeyFramePoseSample::fromAbsolutePoseSample(absolute);
    EXPECT_EQ(sample.kind, 1);
    EXPECT_EQ(sample.sample.time, 3.5);
    EXPECT_TRUE(sample.sample.hasOrientation);
    EXPECT_EQ(sample.sample.position, Eigen::Vector3d(1, 2, 3));

    struct Case {
        std::function<void(slam::KeyFramePoseSample&)> init;
        int kind;
    };
    const std::vector<Case> cases = {{[](slam::KeyFramePoseSample& s) { s.initKind2(); }, 2},
                                     {[](slam::KeyFramePoseSample& s) { s.initKind3(); }, 3},
                                     {[](slam::KeyFramePoseSample& s) { s.initKind4(); }, 4}};
    for (const Case& c : cases) {
        // The copy starts with hasOrientation true, so the check below proves that the init call
        // clears it.
        slam::KeyFramePoseSample marker = sample;
        c.init(marker);
        EXPECT_EQ(marker.kind, c.kind);
        EXPECT_FALSE(marker.sample.hasOrientation);
    }
    const slam::KeyFramePoseSample fresh;
    EXPECT_FALSE(fresh.sample.hasOrientation);
    // Read as x, y, z, w this is the identity rotation. Its infinite variance gives it no weight
    // as a measurement.
    EXPECT_EQ(fresh.sample.orientation, Eigen::Vector4d(0, 0, 0, 1));
    EXPECT_TRUE(std::isinf(fresh.sample.orientationCovariance(1, 1)));
}

TEST(VariableId, EqualityAndHash) {
    const slam::VariableId a{slam::VariableId::kKeyFrame, 12};
    EXPECT_EQ(a, (slam::VariableId{1, 12}));
    EXPECT_NE(a, (slam::VariableId{0, 12}));
    EXPECT_NE(a, (slam::VariableId{1, 13}));
    // The kind sits above the low 25 bits and the id is added to it: kind 1 with id 12 gives
    // 33554432 + 12 = 33554444.
    EXPECT_EQ(std::hash<slam::VariableId>()(a), std::hash<std::uint32_t>()((1u << 25) + 12));
    // Four entries, but a is listed twice; the same id under three kinds makes three members.
    std::unordered_set<slam::VariableId> set = {a, {2, 12}, {0, 12}, a};
    EXPECT_EQ(set.size(), 3u);
}

TEST(KeyFrame, CopyKeepsPreviousAndSharesTheCloud) {
    slam::KeyFrame predecessor;
    predecessor.id = 1;
    slam::KeyFrame keyFrame;
    EXPECT_EQ(keyFrame.previous, nullptr);
    EXPECT_EQ(keyFrame.pointCloud, nullptr);
    keyFrame.id = 2;
    // previous is a plain pointer, so the copy refers to the same predecessor without owning it,
    // and the predecessor must outlive both.
    keyFrame.previous = &predecessor;
    keyFrame.pointCloud = std::make_shared<util::PointCloud>();
    keyFrame.pose = pose(1, 2, 3, Eigen::Quaterniond(1, 0, 0, 0));
    slam::KeyFrame copy;
    copy = keyFrame;
    EXPECT_EQ(copy.id, 2);
    EXPECT_EQ(copy.previous, &predecessor);
    EXPECT_EQ(copy.pointCloud.get(), keyFrame.pointCloud.get());
    EXPECT_EQ(keyFrame.pointCloud.use_count(), 2);
    EXPECT_EQ(copy.pose.translation, Eigen::Vector3d(1, 2, 3));
}

}  // namespace
