// The VIO map-point creator fed with what the filter odometry hands to SLAM:
// short simulated sequences through Control with simulated tracks, a scripted
// SLAM runner that turns every key frame's tracks into map points (key frames
// posed by the odometry's pose trail), and the points measured against the
// scene along the ray of their first key point from the true camera pose.

#include <algorithm>
#include <cstdio>

#include <gtest/gtest.h>

#include "slam/map_points/vio_map_point_creator.hpp"
#include "tests/odometry/pipeline/simulated_session.hpp"
#include "tests/support/scripted_slam.hpp"

namespace {

struct Built {
    std::unique_ptr<slam::Map> map = slam::createMap();
    std::map<int, int> frameOf;  // key frame id → simulator frame
    int inputs = 0;
    std::size_t largestPending = 0;
};

Built buildFromInputs(bool stereo) {
    const sim::SequenceConfig c =
        session_test::shortSequence(stereo, sim::TrajectoryKind::Walking, 5);
    const auto sequence = sim::createSequence(c);
    odometry::Parameters p = session_test::sessionParameters(c);
    p.slam.useSlam = true;
    Built built;
    int counter = 1;
    auto creator = slam::createVioMapPointCreator(&counter, p);
    absl::flat_hash_map<int, int> trackToMapPoint, mapPointToTrack;
    std::vector<slam::TrackerFeatureRef> refs;
    tracker::FrameSet::FrameList frames;
    auto record = std::make_shared<scripted::SlamRecord>();
    sim_tracks::RunHooks hooks;
    hooks.session.slamFactory = scripted::scriptedSlamFactory(
        record, scripted::Delivery::kInline, [&](const slam::Slam::Input& input) {
            input.frameSet->getTrackerFrames(frames);
            slam::Map& map = *built.map;
            if (map.cameraCount() == 0)
                for (std::size_t i = 0; i < frames.size(); ++i) {
                    slam::Camera& camera = map.addCamera(static_cast<int>(i));
                    camera.pose = util::SE3::fromMatrix(frames[i]->getImuToCamera());
                    camera.model =
                        slam::Camera::Model::fromTrackerCamera(p.slam, frames[i]->camera);
                }
            const int id = ++built.inputs;
            built.frameOf[id] = input.frameNumber;
            slam::KeyFrame& keyFrame = map.addKeyFrame(id);
            keyFrame.pose = util::SE3::compose(
                util::SE3::fromMatrix(input.poseTrail.at(0).cameraPose.inverse()),
                util::SE3::fromMatrix(frames[0]->getImuToCamera()));
            const std::vector<const tracker::Frame*> constFrames(frames.begin(), frames.end());
            slam::VioFeatures features;
            features.tracks = &input.trackerOutput.tracks;
            creator->create(map, keyFrame, trackToMapPoint, mapPointToTrack, refs, constFrames,
                            features);
            built.largestPending =
                std::max(built.largestPending, creator->pendingObservationCount());
            return std::make_shared<const slam::Slam::Result>();
        });
    sim_tracks::runSequence(*sequence, p, session_test::trackerConfig(c), hooks);

    // Relative errors against the scene.
    std::vector<double> errors;
    for (const auto& entry : built.map->mapPoints()) {
        const int k = *built.map->getObservingKeyFrameIds(entry.first).begin();
        const slam::MapPointObservation& o = built.map->getObservation(k, entry.first);
        const slam::Camera& camera = built.map->getCamera(o.keyPoints[0].cameraId);
        Eigen::Vector3d ray;
        EXPECT_TRUE(camera.model->pixelToRay({o.keyPoints[0].x, o.keyPoints[0].y}, ray));
        const Eigen::Isometry3d truth = sequence->frameTruth(built.frameOf.at(k))
                                            .cameras[static_cast<std::size_t>(camera.id)]
                                            .worldFromCamera;
        sim::SurfaceHit hit;
        if (!sequence->geometry().intersect(truth.translation(), truth.linear() * ray, hit))
            continue;
        const Eigen::Vector3d estimate = util::SE3::transformPoint(
            util::SE3::compose(camera.pose,
                               util::SE3::inverse(built.map->getKeyFrame(k, false).pose)),
            entry.second.position);
        errors.push_back((estimate - ray * hit.distance).norm() / hit.distance);
    }
    std::sort(errors.begin(), errors.end());
    const double median = errors.empty() ? 1.0 : errors[errors.size() / 2];
    std::printf(
        "%s: %d key frames, %zu map points, median error %.2f %% of the distance, "
        "largest pending store %zu views\n",
        stereo ? "stereo" : "mono", built.inputs, built.map->mapPointCount(), 100 * median,
        built.largestPending);
    // The tracks' distances are the odometry's own estimates (a 7.5 cm
    // baseline at 320 × 240 with noisy tracks) and monocular points hang on
    // its poses: a few percent, where a mistaken frame or ray would be off by
    // tens of percent.
    EXPECT_LT(median, stereo ? 0.10 : 0.25);
    return built;
}

TEST(VioMapPointsFromOdometryInputs, StereoTracksBecomePointsOnTheScene) {
    const Built built = buildFromInputs(true);
    EXPECT_GT(built.inputs, 5);
    EXPECT_GT(built.map->mapPointCount(), 100u);
}

TEST(VioMapPointsFromOdometryInputs, MonocularTracksArePlacedFromTheirEarlierKeyFrames) {
    const Built built = buildFromInputs(false);
    EXPECT_GT(built.inputs, 5);
    EXPECT_GT(built.map->mapPointCount(), 50u);
    // Points placed by two views are seen by more than one key frame.
    int multi = 0;
    for (const auto& entry : built.map->mapPoints())
        multi += built.map->mapPointObservationCount(entry.first) > 1;
    EXPECT_GT(multi, 50);
}

}  // namespace
