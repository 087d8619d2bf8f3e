// The landmark mode end to end on rendered views: the marker component
// detects the library's own tags in each key-frame candidate and records them
// as landmarks; the landmark localizer then moves the map from the odometry's
// frame into the markers' world and re-optimises it with the corners.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <Eigen/Geometry>

#include "parameters/parameters.hpp"
#include "slam/apriltag.hpp"
#include "slam/map.hpp"
#include "slam/map_points/deduplicator.hpp"
#include "slam/mapping/localizers.hpp"
#include "slam/mapping/loop_closure_optimizer.hpp"
#include "tests/support/apriltag_views.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/tracker/camera_cases.hpp"
#include "tracker/frames/frame_set.hpp"
#include "tracker/frames/frame_set_config.hpp"
#include "util/bitmap.hpp"

namespace {

// Camera and marker frames that look along world +y: x along world x, y down.
const Eigen::Quaterniond kAlongY = [] {
    Eigen::Matrix3d r;
    r.col(0) = Eigen::Vector3d(1, 0, 0);
    r.col(1) = Eigen::Vector3d(0, 0, -1);
    r.col(2) = Eigen::Vector3d(0, 1, 0);
    return Eigen::Quaterniond(r);
}();

struct Marker {
    int id;
    Eigen::Vector3d position;
};

const Marker kMarkers[] = {{1, {-0.6, 3, 1.6}}, {2, {0.5, 3, 1.5}}, {3, {0, 3, 0.9}}};

std::string definitions() {
    std::string text = "[";
    for (const Marker& m : kMarkers) {
        if (text.size() > 1)
            text += ",";
        char entry[256];
        std::snprintf(entry, sizeof entry,
                      R"({"id": %d, "size": 0.2, "family": "tag36h11", "tagToWorld":
                      [[1,0,0,%g],[0,0,1,%g],[0,-1,0,%g],[0,0,0,1]]})",
                      m.id, m.position.x(), m.position.y(), m.position.z());
        text += entry;
    }
    return text + "]";
}

TEST(LandmarkMode, AlignsTheMapWithTheMarkers) {
    test_support::TempDir dir;
    odometry::Parameters p;
    p.slam.useAprilTags = true;
    p.slam.useLandmarks = true;
    p.slam.aprilTagPath = dir.write("tags.json", definitions());
    p.tracker.useStereo = false;
    auto tags = slam::createAprilTag(p, nullptr);
    auto deduplicator = slam::createDeduplicator(p.slam);
    auto loopClosure = slam::createLoopClosureOptimizer(*deduplicator, p, nullptr);
    auto localizer = slam::createLandmarkLocalizer(p.slam, *loopClosure);

    test_support::PinholeView view;
    view.width = 960;
    view.height = 720;
    view.fx = view.fy = 700;
    view.cx = 479.5;
    view.cy = 359.5;
    auto map = slam::createMap();
    // The map camera wraps the front end's, as in a run: its model pixels are
    // normalised image coordinates.
    const std::shared_ptr<const tracker::Camera> trackerCamera = tracker::buildCamera(
        test_support::cameraDefinition(0, view.fx, view.fy, view.cx, view.cy, {}), view.width,
        view.height);
    map->addCamera(0).model = slam::Camera::Model::fromTrackerCamera(p.slam, trackerCamera);

    // The odometry's frame: the world turned by 25° about the vertical and shifted.
    const util::SE3 odometryFromWorld(
        Eigen::Vector3d(0.7, -0.4, 0.1),
        Eigen::Quaterniond(Eigen::AngleAxisd(25 * M_PI / 180, Eigen::Vector3d::UnitZ())));
    std::vector<util::SE3> truth;
    slam::LinkStatistics statistics{};
    for (int i = 0; i < 3; ++i)
        statistics[std::size_t(i * 4)] = statistics[std::size_t(9 + i * 4)] = 100.0f;
    int firstLocalized = -1;
    double before = 0;
    for (int i = 1; i <= 6; ++i) {
        const util::SE3 pose(Eigen::Vector3d(-0.4 + 0.15 * i, 0.1 * std::sin(i), 1.3 + 0.03 * i),
                             kAlongY * Eigen::AngleAxisd(0.05 * (i - 3), Eigen::Vector3d::UnitY()));
        truth.push_back(pose);
        std::vector<test_support::TagPlacement> placements;
        for (const Marker& m : kMarkers)
            placements.push_back(
                {"tag36h11", m.id, 0.2,
                 util::SE3::compose(util::SE3::inverse(pose), util::SE3(m.position, kAlongY))});
        cv::Mat image = test_support::renderTags(placements, view);
        tracker::FrameSet frameSet;
        frameSet.resize(1);
        tracker::Frame& frame = *frameSet.frames[0];
        frame.hasImage = true;
        frame.image = util::Bitmap::createReference(image);
        frame.camera = trackerCamera;
        std::shared_ptr<tracker::FrameSetConfig> config = tracker::FrameSetConfig::create();
        config->setAllFrames({0}, tracker::FrameDescriptorKind::ORB);
        frameSet.config = config;

        slam::KeyFrame& candidate = *map->createCandidateKeyFrame(i);
        candidate.time = i;
        candidate.pose = candidate.vioPose = util::SE3::compose(odometryFromWorld, pose);
        if (i > 1) {
            map->setPreviousKeyFrame(i, i - 1);
            map->addOdometryLink(i - 1, i).setRelativePose(
                util::SE3::compose(util::SE3::inverse(truth[i - 1]), truth[i - 2]), statistics);
        }
        tags->process(frameSet, *map);
        ASSERT_EQ(map->keyFrameLandmarkObservations(i).size(), 3u) << i;
        // How far the odometry's frame puts the key frame before the map is
        // aligned.
        if (firstLocalized < 0)
            before = std::max(before, (candidate.pose.translation - pose.translation).norm());
        slam::ReRecognition::Result result;
        const bool ok = localizer->localize(*map, result);
        if (ok && firstLocalized < 0)
            firstLocalized = i;
        map->commitCandidateKeyFrame();
    }
    // Three flagged observations of key frame 1 are enough for the second.
    EXPECT_EQ(firstLocalized, 2);
    double worstMetres = 0, worstDegrees = 0;
    for (int i = 1; i <= 6; ++i) {
        const util::SE3& estimate = map->getKeyFrame(i, false).pose;
        const util::SE3 d = util::SE3::compose(util::SE3::inverse(truth[i - 1]), estimate);
        worstMetres =
            std::max(worstMetres, (estimate.translation - truth[i - 1].translation).norm());
        worstDegrees =
            std::max(worstDegrees, Eigen::AngleAxisd(d.rotation.normalized()).angle() * 180 / M_PI);
    }
    std::fprintf(stderr,
                 "landmark mode: key frames %.3f m off before alignment, after: worst %.2f mm, "
                 "%.3f degrees\n",
                 before, worstMetres * 1e3, worstDegrees);
    EXPECT_LT(worstMetres, 0.01);
    EXPECT_LT(worstDegrees, 0.3);
}

}  // namespace
