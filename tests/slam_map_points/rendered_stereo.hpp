#ifndef TAVIREL_TESTS_SLAM_MAP_POINTS_RENDERED_STEREO_HPP
#define TAVIREL_TESTS_SLAM_MAP_POINTS_RENDERED_STEREO_HPP

// One rendered instant of a simulated rig in the textured room, as the engine
// sees it: the frame set with the rendered images (and the given frame-set
// settings, which decide the overlap rectangles), the map cameras made from
// its tracker cameras, and the true depth of the first image.

#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "parameters/parameters.hpp"
#include "slam/map.hpp"
#include "tools/sim/sequence.hpp"
#include "tools/sim_tracks/simulated_frame_sets.hpp"
#include "tracker/frames/frame_set.hpp"
#include "util/se3.hpp"

namespace map_points_test {

inline sim::SequenceConfig roomRig(bool stereo, int width = 640, int height = 480) {
    sim::SequenceConfig c;
    c.trajectory.kind = sim::TrajectoryKind::Walking;
    c.trajectory.duration = 4.0;
    c.trajectory.seed = 3;
    c.imu = sim::consumerImuConfig(200.0, 3);
    const sim::CameraModel camera =
        sim::defaultCameraModel(sim::CameraModelKind::Pinhole, width, height);
    c.cameras = stereo ? sim::stereoRig(camera, 0.1) : sim::monoRig(camera);
    c.frameRate = 20.0;
    c.scene.seed = 3;
    c.seed = 3;
    return c;
}

struct RenderedInstant {
    std::vector<cv::Mat> images;
    cv::Mat depth0;  // z of camera 0, metres; 0 where nothing is seen
    std::unique_ptr<sim_tracks::SimulatedFrameSets> sets;
    std::shared_ptr<tracker::FrameSet> frameSet;
    util::SE3 worldFromImu;
};

inline RenderedInstant renderInstant(const sim::Sequence& sequence, int frame,
                                     const tracker::FrameSetConfig::Settings& settings) {
    RenderedInstant r;
    sim::RenderOptions options = sequence.renderOptions(frame, 0);
    options.threads = 2;
    for (std::size_t c = 0; c < sequence.config().cameras.size(); ++c) {
        options.depth = c == 0;
        sim::RenderedImage image = sequence.render(frame, static_cast<int>(c), options);
        r.images.push_back(image.image);
        if (c == 0)
            r.depth0 = image.depth;
    }
    r.sets = std::make_unique<sim_tracks::SimulatedFrameSets>(sequence.config().cameras, settings);
    r.frameSet = r.sets->make(frame, sequence.captureTime(frame), r.images);
    const sim::FrameTruth truth = sequence.frameTruth(frame);
    const Eigen::Isometry3d w =
        truth.cameras[0].worldFromCamera * sequence.config().cameras[0].imuToCamera;
    r.worldFromImu = util::SE3::fromMatrix(w.matrix());
    return r;
}

// Map cameras 0, 1, … of the frame set's tracker frames, keyed to the IMU.
inline void addTrackerCameras(slam::Map& map, const tracker::FrameSet& frameSet,
                              const odometry::Parameters& parameters) {
    tracker::FrameSet::FrameList frames;
    frameSet.getTrackerFrames(frames);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        slam::Camera& camera = map.addCamera(static_cast<int>(i));
        camera.pose = util::SE3::fromMatrix(frames[i]->getImuToCamera());
        camera.model = slam::Camera::Model::fromTrackerCamera(parameters.slam, frames[i]->camera);
    }
}

}  // namespace map_points_test

#endif
