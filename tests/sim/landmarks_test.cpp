/*
 * Checks landmark sampling and observation against geometry worked out separately. Sampled points
 * must lie within their face's rectangle and border on free space, hand-placed points around a
 * pillar test occlusion, and under a rolling shutter each observed pixel is recomputed from the
 * pose at the time stored with it.
 */
#include "tools/sim/landmarks.hpp"

#include <cmath>
#include <map>

#include <gtest/gtest.h>

#include "tools/sim/camera_rig.hpp"

namespace {

TEST(Landmarks, LieOnVisibleSurfaces) {
    sim::SceneConfig sc;
    sc.flatTextures = true;
    const auto scene = sim::createScene(sc);
    // The last argument is the first id, so these ids run from 100 to 599.
    const std::vector<sim::Landmark> landmarks = sim::sampleLandmarks(*scene, 500, 3, 100);
    ASSERT_EQ(landmarks.size(), 500u);
    for (std::size_t i = 0; i < landmarks.size(); ++i) {
        const sim::Landmark& l = landmarks[i];
        EXPECT_EQ(l.id, 100 + static_cast<int>(i));
        const sim::SceneFace& f = scene->faces().at(l.face);
        // Splits the offset from the face's corner into three parts: along the normal it must
        // vanish, and along each axis it must stay between zero and that side's length.
        const Eigen::Vector3d rel = l.position - f.origin;
        EXPECT_LT(std::abs(rel.dot(f.normal)), 1e-12);
        EXPECT_GE(rel.dot(f.uAxis), -1e-12);
        EXPECT_LE(rel.dot(f.uAxis), f.uLength + 1e-12);
        EXPECT_GE(rel.dot(f.vAxis), -1e-12);
        EXPECT_LE(rel.dot(f.vAxis), f.vLength + 1e-12);
        // One micrometre along the normal must be free space. This fails if the normal points into
        // the solid, or if a box covers the point, as it does the floor beneath it.
        EXPECT_FALSE(scene->isInsideSolid(l.position + 1e-6 * f.normal));
    }
    const std::vector<sim::Landmark> again = sim::sampleLandmarks(*scene, 500, 3, 100);
    EXPECT_EQ(again.back().position, landmarks.back().position);
}

TEST(Landmarks, OccludedPointsAreNotObserved) {
    sim::SceneConfig sc;
    sc.flatTextures = true;
    sc.boxes = {{{2.0, -0.5, 0.0}, {3.0, 0.5, 3.0}}};  // a pillar between camera and wall
    const auto scene = sim::createScene(sc);
    sim::TrajectoryConfig tc;
    tc.kind = sim::TrajectoryKind::Static;
    tc.staticPose = Eigen::Isometry3d(Eigen::Translation3d(0.0, 0.0, 1.5));
    const auto trajectory = sim::createTrajectory(tc);
    sim::CameraConfig camera;
    camera.model = sim::defaultCameraModel(sim::CameraModelKind::Pinhole, 320, 240);
    camera.imuToCamera.linear() = sim::forwardCameraRotation();

    // The line to landmark 1 clears the pillar: it has y = 0.8 at x = 2 and 1.2 at x = 3, outside
    // the pillar's 0.5.
    const std::vector<sim::Landmark> landmarks = {
        {0, {5.0, 0.0, 1.5}, -1},   // on the wall behind the pillar
        {1, {5.0, 2.0, 1.5}, -1},   // on the wall beside it
        {2, {2.0, 0.2, 1.4}, -1},   // on the pillar's front face
        {3, {3.0, 0.0, 1.0}, -1},   // on its back face
        {4, {-5.0, 0.0, 1.5}, -1},  // behind the camera
    };
    std::map<int, sim::LandmarkObservation> seen;
    for (const auto& o : sim::observeLandmarks(*scene, landmarks, camera, *trajectory, 0.0))
        seen[o.id] = o;
    EXPECT_EQ(seen.count(0), 0u);
    EXPECT_EQ(seen.count(1), 1u);
    ASSERT_EQ(seen.count(2), 1u);
    EXPECT_EQ(seen.count(3), 0u);
    EXPECT_EQ(seen.count(4), 0u);
    // Depth is measured along the viewing axis, here world x, and is not the range: landmark 1 is
    // about 5.39 away but has depth 5.
    EXPECT_NEAR(seen[2].depth, 2.0, 1e-12);
    EXPECT_NEAR(seen[1].depth, 5.0, 1e-12);
}

// Under a rolling shutter each observation is the projection from the pose at
// its own line's exposure time.
TEST(Landmarks, RollingShutterObservationsUseTheirLineTime) {
    sim::SceneConfig sc;
    sc.flatTextures = true;
    const auto scene = sim::createScene(sc);
    sim::TrajectoryConfig tc;
    tc.kind = sim::TrajectoryKind::FastRotation;
    const auto trajectory = sim::createTrajectory(tc);
    for (bool leftToRight : {false, true}) {
        sim::CameraConfig camera =
            sim::monoRig(sim::defaultCameraModel(sim::CameraModelKind::Pinhole, 320, 240))[0];
        camera.readoutTime = 0.02;
        camera.leftToRight = leftToRight;
        const double capture = 4.0;
        const auto observations = sim::observeLandmarks(
            *scene, sim::sampleLandmarks(*scene, 800, 1), camera, *trajectory, capture);
        ASSERT_GT(observations.size(), 20u);
        double spread = 0.0;
        for (const auto& o : observations) {
            EXPECT_NEAR(o.lineTime, sim::lineTime(camera, o.pixel, capture), 1e-15);
            spread = std::max(spread, std::abs(o.lineTime - capture));
        }
        // Without this the test could pass with every line time equal to the capture time.
        EXPECT_GT(spread, 0.005);
        // Repeats the sampling above, which gives the same points for the same arguments. Ids must
        // start at 0 here because they index this vector.
        const std::vector<sim::Landmark> all = sim::sampleLandmarks(*scene, 800, 1);
        for (const auto& o : observations) {
            const Eigen::Vector3d inCamera =
                sim::worldFromCamera(*trajectory, camera, o.lineTime).inverse() *
                all[o.id].position;
            Eigen::Vector2d pixel;
            ASSERT_TRUE(camera.model.project(inCamera, pixel));
            EXPECT_LT((pixel - o.pixel).norm(), 1e-8);
        }
    }
}

}  // namespace
