// The descriptor-tracker map-point creator on frame sets that carry ORB
// features: synthetic points 3 m ahead of a monocular rig moving sideways,
// each with its own descriptor in every frame.

#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "map_points_fixture.hpp"
#include "rendered_stereo.hpp"
#include "slam/map_points/descriptor_tracker_map_point_creator.hpp"
#include "tracker/tracker_settings.hpp"

namespace {

using namespace map_points_test;

struct DescriptorRig {
    DescriptorRig() {
        tracker::FrameSetConfig::Settings settings =
            tracker::frameSetConfigSettings(parameters.tracker);
        settings.orbDescriptors = true;
        sets = std::make_unique<sim_tracks::SimulatedFrameSets>(roomRig(false).cameras, settings);
        std::mt19937 random(4);
        std::uniform_real_distribution<double> u(-1.2, 1.2), v(-0.8, 0.8), depth(2.8, 3.2);
        for (int i = 0; i < 120; ++i) {
            // The rig looks along the IMU's x axis.
            world.push_back(Eigen::Vector3d(depth(random), u(random), v(random)));
            bytes.push_back(randomDescriptor(random));
        }
    }

    std::shared_ptr<tracker::FrameSet> frameSetAt(int number, const util::SE3& bodyPose) {
        std::shared_ptr<tracker::FrameSet> set = sets->make(number, 0.1 * number);
        tracker::Frame& frame = *set->frames[0];
        if (!map->hasCamera(0))
            addTrackerCameras(*map, *set, parameters);
        const util::SE3 worldToCamera = util::SE3::compose(
            util::SE3::fromMatrix(frame.getImuToCamera()), util::SE3::inverse(bodyPose));
        for (std::size_t i = 0; i < world.size(); ++i) {
            Eigen::Vector2d pixel;
            if (!frame.camera->rayToPixel(util::SE3::transformPoint(worldToCamera, world[i]),
                                          pixel) ||
                pixel.x() < 20 || pixel.y() < 20 || pixel.x() > 620 || pixel.y() > 460)
                continue;
            tracker::OrbDescriptorFeature f;
            f.x = static_cast<float>(pixel.x());
            f.y = static_cast<float>(pixel.y());
            std::copy(bytes[i].begin(), bytes[i].end(), f.descriptor);
            frame.extraFeatures.push_back(f);
        }
        return set;
    }

    // Key frame `id` at `bodyPose` after key frame id − 1.
    slam::KeyFrame& step(int id, const util::SE3& bodyPose,
                         const std::function<void()>& beforeCreation = {}) {
        auto set = frameSetAt(id, bodyPose);
        sets_.push_back(set);
        slam::KeyFrame& keyFrame = map->addKeyFrame(id);
        keyFrame.pose = bodyPose;
        if (beforeCreation)
            beforeCreation();
        if (!creator)
            creator = slam::createDescriptorTrackerMapPointCreator(&counter, parameters);
        const bool hasPrevious = id > 1;
        const util::SE3 relative = hasPrevious
                                       ? util::SE3::compose(util::SE3::inverse(bodyPose),
                                                            map->getKeyFrame(id - 1, false).pose)
                                       : util::SE3();
        EXPECT_EQ(creator->processSlamDescriptorTracker(*map, keyFrame, hasPrevious, relative,
                                                        trackToMapPoint, mapPointToTrack, *set),
                  1u);
        return keyFrame;
    }

    odometry::Parameters parameters;
    std::unique_ptr<sim_tracks::SimulatedFrameSets> sets;
    std::vector<std::shared_ptr<tracker::FrameSet>> sets_;
    std::vector<Eigen::Vector3d> world;
    std::vector<Descriptor> bytes;
    std::unique_ptr<slam::Map> map = slam::createMap();
    int counter = 1;
    std::unique_ptr<slam::DescriptorTrackerMapPointCreator> creator;
    absl::flat_hash_map<int, int> trackToMapPoint, mapPointToTrack;
};

class DescriptorTrackerCreatorTest : public ::testing::Test, public DescriptorRig {};

TEST_F(DescriptorTrackerCreatorTest, TracksFromTheSecondKeyFrameOnGiveMapPoints) {
    step(1, pose({0, 0, 0}));
    // Without a previous key frame the tracker does not run.
    EXPECT_EQ(map->mapPointCount(), 0u);
    EXPECT_TRUE(trackToMapPoint.empty());
    step(2, pose({0, 0.1, 0}));
    step(3, pose({0, 0.2, 0}));
    std::printf("descriptor tracks: %zu map points after three key frames\n", map->mapPointCount());
    ASSERT_GT(map->mapPointCount(), 50u);
    int close = 0;
    for (const auto& entry : map->mapPoints()) {
        double best = 1e9;
        for (const Eigen::Vector3d& w : world)
            best = std::min(best, (w - entry.second.position).norm());
        close += best < 0.05;
        EXPECT_TRUE(map->hasObservation(3, entry.first));
    }
    EXPECT_GE(close, static_cast<int>(map->mapPointCount()) * 9 / 10);
}

TEST_F(DescriptorTrackerCreatorTest, ATrackWithAMapPointIsPredictedFromThePoint) {
    auto set = frameSetAt(1, pose({0, 0, 0}));
    const tracker::Frame& frame = *set->frames[0];
    const util::SE3 current = pose({0, 0.3, 0});
    const util::SE3 relative = util::SE3::compose(util::SE3::inverse(current), pose({0, 0, 0}));
    // Track 7's map point lies at 12 m, track 8 has none (the assumed 3 m).
    const Eigen::Vector3d far(12.0, 0.5, 0.2);
    map->addMapPoint(40).position = far;
    trackToMapPoint[7] = 40;
    const tracker::PointPredictor predictor =
        slam::descriptorTrackPredictor(*map, current, relative, trackToMapPoint, 3.0);
    const util::SE3 cameraFromBody = util::SE3::fromMatrix(frame.getImuToCamera());
    Eigen::Vector2d seen;
    ASSERT_TRUE(frame.camera->rayToPixel(util::SE3::transformPoint(cameraFromBody, far), seen));
    const std::vector<tracker::Feature::Point> points(
        2, {static_cast<float>(seen.x()), static_cast<float>(seen.y())});
    std::vector<tracker::Feature::Point> predicted;
    // From the previous key frame (1) into the new one (0).
    predictor(points, {7, 8}, frame, frame, 1, 0, predicted);
    ASSERT_EQ(predicted.size(), 2u);
    Eigen::Vector2d expected;
    ASSERT_TRUE(frame.camera->rayToPixel(
        util::SE3::transformPoint(util::SE3::compose(cameraFromBody, util::SE3::inverse(current)),
                                  far),
        expected));
    EXPECT_NEAR(predicted[0].x, expected.x(), 1e-3);
    EXPECT_NEAR(predicted[0].y, expected.y(), 1e-3);
    // At the assumed depth the same pixel moves much farther.
    EXPECT_GT(std::abs(predicted[1].x - predicted[0].x), 20.0f);
}

// The position in key frame 3's feature list of a feature whose track got a
// map point there: the world point nearest to one of its map points.
int trackedFeatureOfKeyFrame3(const slam::Map& map, const std::vector<Eigen::Vector3d>& world,
                              const tracker::Frame& frame3, const util::SE3& pose3) {
    const util::SE3 worldToCamera = util::SE3::compose(
        util::SE3::fromMatrix(frame3.getImuToCamera()), util::SE3::inverse(pose3));
    for (const slam::MapPointObservation& o : map.keyFrameObservations(3)) {
        const Eigen::Vector3d p = map.getMapPoint(o.mapPointId).position;
        for (const Eigen::Vector3d& w : world) {
            if ((w - p).norm() > 0.05)
                continue;
            Eigen::Vector2d pixel;
            if (!frame3.camera->rayToPixel(util::SE3::transformPoint(worldToCamera, w), pixel))
                continue;
            for (std::size_t k = 0; k < frame3.extraFeatures.size(); ++k)
                if (std::abs(frame3.extraFeatures[k].x - pixel.x()) < 1e-3 &&
                    std::abs(frame3.extraFeatures[k].y - pixel.y()) < 1e-3)
                    return static_cast<int>(k);
        }
    }
    return -1;
}

TEST_F(DescriptorTrackerCreatorTest, PointsOfKeyPointsTheKeyFrameAlreadyReferencesAreMerged) {
    parameters.slam.storeVioDescriptorRefs = true;
    // A first run finds a key point of key frame 3 whose track gets a map
    // point; the runs repeat exactly.
    int feature = -1;
    {
        DescriptorRig first;
        first.parameters.slam.storeVioDescriptorRefs = true;
        first.step(1, pose({0, 0, 0}));
        first.step(2, pose({0, 0.1, 0}));
        first.step(3, pose({0, 0.2, 0}));
        feature = trackedFeatureOfKeyFrame3(*first.map, first.world, *first.sets_[2]->frames[0],
                                            pose({0, 0.2, 0}));
        ASSERT_GE(feature, 0);
    }
    step(1, pose({0, 0, 0}));
    step(2, pose({0, 0.1, 0}));
    // Key frame 3 already names map point 5000 for that key point (camera 0),
    // as the odometry's key frame would.
    map->addMapPoint(5000).position = Eigen::Vector3d(3, 0, 0);
    map->addObservation(2, 5000).keyPoints.push_back({0, 0.f, 0.f});
    const std::size_t before = map->mapPointCount();
    step(3, pose({0, 0.2, 0}), [&] {
        map->addKeyFrameDescriptors(3).useTrackerFeatures().push_back({0, feature, 5000});
    });
    // The point made for that key point lives on as 5000: the key frame's
    // observation moved over, the new point is gone, and its track no longer
    // names it.
    ASSERT_TRUE(map->hasMapPoint(5000));
    EXPECT_TRUE(map->hasObservation(3, 5000));
    EXPECT_EQ(map->mapPointObservationCount(5000), 2u);
    EXPECT_EQ(map->getMapPoint(5000).position, Eigen::Vector3d(3, 0, 0));
    const std::size_t made = map->mapPointCount() - before;
    EXPECT_EQ(map->keyFrameObservations(3).size(), made + 1);
    for (const auto& entry : trackToMapPoint)
        EXPECT_TRUE(map->hasMapPoint(entry.second));
    for (const auto& entry : mapPointToTrack)
        EXPECT_TRUE(map->hasMapPoint(entry.first));
}

}  // namespace
