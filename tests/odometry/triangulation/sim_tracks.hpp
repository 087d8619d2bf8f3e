#ifndef TAVIREL_TESTS_ODOMETRY_TRIANGULATION_SIM_TRACKS_HPP
#define TAVIREL_TESTS_ODOMETRY_TRIANGULATION_SIM_TRACKS_HPP

// Feature tracks from the simulator: a device on a simulated trajectory with a
// stereo rig sees the room's landmarks over a few trail frames; each landmark
// seen by both cameras in every frame gives one track, with exact camera poses
// and Gaussian pixel noise on the observations. The monocular and stereo forms
// of a track share the same noisy observations.

#include <cstdint>
#include <vector>

#include "odometry/triangulation/two_view_triangulation.hpp"
#include "tests/odometry/triangulation/triangulation_fixtures.hpp"
#include "tools/sim/camera_rig.hpp"
#include "tools/sim/landmarks.hpp"
#include "tools/sim/random.hpp"
#include "tools/sim/scene.hpp"
#include "tools/sim/trajectory.hpp"

namespace test_support {

struct SimTrackConfig {
    int frames = 6;              // trail frames per track
    double frameInterval = 0.1;  // seconds between trail frames
    double newestTime = 4.0;     // time of trail frame 0
    double pixelNoise = 1.0;     // standard deviation, pixels
    int landmarks = 300;         // sampled over the room
    double stereoBaseline = 0.075;
    std::uint64_t seed = 1;
    sim::TrajectoryKind trajectory = sim::TrajectoryKind::Walking;
};

struct SimTrack {
    Eigen::Vector3d truth = Eigen::Vector3d::Zero();
    // Depth of the point in the newest first camera.
    double depth = 0;
    // Distance of the newest and oldest first-camera centres.
    double baseline = 0;
    // First camera over the frames, newest first.
    TrackData mono;
    // Both cameras (all first-camera entries, then all second-camera ones); the
    // first-camera records carry the two-view stereo point of their frame.
    TrackData stereo;
    // Every first-camera record has its stereo point.
    bool hasStereo = false;
};

struct SimTracks {
    double focalLength = 0;  // pixels
    std::vector<SimTrack> tracks;
};

inline SimTracks simulateTracks(const SimTrackConfig& config) {
    sim::SceneConfig sceneConfig;
    sceneConfig.flatTextures = true;
    const auto scene = sim::createScene(sceneConfig);
    sim::TrajectoryConfig trajectoryConfig;
    trajectoryConfig.kind = config.trajectory;
    trajectoryConfig.duration = config.newestTime + 1;
    trajectoryConfig.stationaryPeriods = {};
    trajectoryConfig.seed = config.seed;
    const auto trajectory = sim::createTrajectory(trajectoryConfig);
    const sim::CameraModel model = sim::defaultCameraModel(sim::CameraModelKind::Pinhole, 640, 480);
    const std::vector<sim::CameraConfig> rig = sim::stereoRig(model, config.stereoBaseline);
    const std::vector<sim::Landmark> landmarks =
        sim::sampleLandmarks(*scene, config.landmarks, sim::deriveSeed(config.seed, 1));
    sim::Random random(sim::deriveSeed(config.seed, 2));

    SimTracks out;
    out.focalLength = model.fx;
    const double noise = config.pixelNoise / model.fx;
    const int frameCount = config.frames;
    std::vector<double> times;
    // Trail frame f is filter pose f − 1, at trail.poses[f].
    FakeTrailPoses trail;
    for (int f = 0; f < frameCount; ++f) {
        times.push_back(config.newestTime - f * config.frameInterval);
        const sim::TrajectorySample sample = trajectory->evaluate(times.back());
        trail.poses.push_back({sample.position, sim::engineQuaternion(sample)});
    }
    const std::vector<Eigen::Matrix4d> mounts = {rig[0].imuToCamera.matrix(),
                                                 rig[1].imuToCamera.matrix()};
    const Eigen::Matrix4d secondToFirst = mounts[0] * mounts[1].inverse();

    // Landmarks seen by both cameras in every frame.
    std::vector<int> seenCount(landmarks.size(), 0);
    for (int f = 0; f < frameCount; ++f) {
        for (int c = 0; c < 2; ++c) {
            for (const sim::LandmarkObservation& o :
                 sim::observeLandmarks(*scene, landmarks, rig[c], *trajectory, times[f], 10.0))
                ++seenCount[static_cast<std::size_t>(o.id)];
        }
    }

    FakeRig frames(mounts);
    for (std::size_t id = 0; id < landmarks.size(); ++id) {
        if (seenCount[id] != 2 * frameCount)
            continue;
        SimTrack track;
        track.truth = landmarks[id].position;
        std::vector<odometry::TrackFrameRef> monoFrames, stereoFrames;
        for (int c = 0; c < 2; ++c) {
            for (int f = 0; f < frameCount; ++f) {
                stereoFrames.push_back({f, static_cast<std::uint64_t>(c)});
                if (c == 0)
                    monoFrames.push_back({f, 0});
            }
        }
        std::vector<Eigen::Vector2d> coordinates(2 * frameCount);
        for (int c = 0; c < 2; ++c) {
            for (int f = 0; f < frameCount; ++f) {
                const Eigen::Isometry3d cameraToWorld =
                    sim::worldFromCamera(*trajectory, rig[c], times[f]);
                const Eigen::Vector3d p = cameraToWorld.inverse() * track.truth;
                coordinates[c * frameCount + f] =
                    p.head<2>() / p(2) + noise * Eigen::Vector2d(random.normal(), random.normal());
                if (c == 0 && f == 0)
                    track.depth = p(2);
            }
        }

        track.mono.frames = monoFrames;
        track.mono.frameLayout = odometry::kTrackFramesSingle;
        computeCameraPoses(trail, frames.frames(), monoFrames, track.mono.poses);
        track.mono.coordinates.assign(coordinates.begin(), coordinates.begin() + frameCount);
        track.mono.velocities.assign(frameCount, Eigen::Vector2d::Zero());
        track.baseline =
            (track.mono.poses.front().position - track.mono.poses.back().position).norm();

        track.stereo.frames = stereoFrames;
        track.stereo.frameLayout = odometry::kTrackFramesStereo;
        computeCameraPoses(trail, frames.frames(), stereoFrames, track.stereo.poses);
        track.stereo.coordinates = coordinates;
        track.stereo.velocities.assign(2 * frameCount, Eigen::Vector2d::Zero());
        track.hasStereo = true;
        for (int f = 0; f < frameCount; ++f) {
            odometry::TrackCameraPose& record = track.stereo.poses[f];
            record.hasStereo = odometry::triangulateTwoView(
                coordinates[f], coordinates[frameCount + f], secondToFirst, record.stereoPoint,
                &record.stereoPointCovariance, &record.stereoPointJacobian);
            track.hasStereo = track.hasStereo && record.hasStereo;
        }
        out.tracks.push_back(std::move(track));
    }
    return out;
}

}  // namespace test_support

#endif
