#ifndef TAVIREL_TESTS_SLAM_MAPPER_FIXTURES_HPP
#define TAVIREL_TESTS_SLAM_MAPPER_FIXTURES_HPP

// Camera rigs, frame sets, maps and an output sink for the mapper tests and
// benchmark: a rig of pinhole cameras with IMU-to-camera transforms (rotated
// when asked), frame sets with fresh images and an optional colour image or
// depth frame, map key frames with observations, and a sink that stands in
// for the engine's output processor.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <Eigen/Geometry>

#include "api/types/mapper_output_sink.hpp"
#include "parameters/parameters.hpp"
#include "slam/map.hpp"
#include "tavirel/mapping.hpp"
#include "tracker/cameras/camera.hpp"
#include "tracker/frames/frame_set.hpp"
#include "tracker/frames/frame_set_config.hpp"
#include "tracker/images/depth_frame.hpp"
#include "util/bitmap.hpp"

namespace mapper_test {

using tavirel::mapping::MapperOutput;

// Stands in for the output processor: no mapper callback, a callback that
// receives every output at once (the task is let go right after), or one that
// holds the tasks until the test lets them go.
class RecordingSink : public api::MapperOutputSink {
public:
    enum class Mode { kNoCallback, kDeliver, kHold };

    explicit RecordingSink(Mode mode = Mode::kDeliver) : mode(mode) {}

    void addMapperOutput(std::shared_ptr<api::MapperOutputTask> task) override {
        if (mode == Mode::kHold) {
            held.push_back(std::move(task));
            return;
        }
        if (keepOutputs)
            outputs.push_back(task->output);
        ++delivered;
    }
    bool hasMapperCallback() const override { return mode != Mode::kNoCallback; }

    const MapperOutput& last() const { return *outputs.back(); }

    Mode mode;
    bool keepOutputs = true;
    std::size_t delivered = 0;
    std::vector<std::shared_ptr<const MapperOutput>> outputs;
    std::vector<std::shared_ptr<api::MapperOutputTask>> held;
};

inline Eigen::Matrix4d isometry(const Eigen::Vector3d& translation,
                                const Eigen::Vector3d& axisAngle) {
    Eigen::Isometry3d t = Eigen::Isometry3d::Identity();
    if (axisAngle.norm() > 0)
        t.linear() = Eigen::AngleAxisd(axisAngle.norm(), axisAngle.normalized()).toRotationMatrix();
    t.translation() = translation;
    return t.matrix();
}

inline std::shared_ptr<const tracker::Camera> pinhole(double f, int width, int height) {
    tracker::CameraDefinition d;
    d.focalLengthX = f;
    d.focalLengthY = f;
    d.principalPointX = width / 2.0;
    d.principalPointY = height / 2.0;
    d.model = tracker::kPinholeCameraModel;
    return tracker::buildCamera(d, width, height);
}

enum class DepthKind { kNone, kRegistered, kOwnCamera };

struct RigOptions {
    int cameras = 2;
    int width = 64;
    int height = 48;
    // A stereo pair whose second camera is turned and shifted (IMU-to-camera).
    Eigen::Matrix4d imuToCamera0 = isometry({0.01, -0.02, 0.03}, {0.1, -0.2, 0.05});
    Eigen::Matrix4d imuToCamera1 = isometry({-0.09, 0.01, 0.02}, {-0.15, 0.3, 0.2});
    bool colourImage = false;
    DepthKind depth = DepthKind::kNone;
    int depthWidth = 64;
    int depthHeight = 48;
    double depthScale = 0.001;
};

// Frame sets of one rig; every frame set has new image objects.
class TestRig {
public:
    explicit TestRig(const RigOptions& options = RigOptions()) : options(options) {
        for (int i = 0; i < options.cameras; ++i) {
            cameras.push_back(pinhole(50.0 + 10.0 * i, options.width, options.height));
            imuToCamera.push_back(i == 0 ? options.imuToCamera0 : options.imuToCamera1);
        }
        depthCamera = pinhole(40.0, options.depthWidth, options.depthHeight);
    }

    std::unique_ptr<tracker::FrameSet> frameSet(int number) {
        auto set = std::make_unique<tracker::FrameSet>();
        set->reset(0.1 * number, number, nullptr);
        set->resize(static_cast<std::size_t>(options.cameras));
        for (int i = 0; i < options.cameras; ++i) {
            tracker::Frame& f = *set->frames[static_cast<std::size_t>(i)];
            f.reset();
            f.camera = cameras[static_cast<std::size_t>(i)];
            f.image =
                util::Bitmap::createZeros(options.width, options.height, 1, util::DataType::UINT8);
            f.hasImage = true;
        }
        tracker::Frame& first = *set->frames[0];
        if (options.colourImage)
            first.colourImage =
                util::Bitmap::createZeros(options.width, options.height, 3, util::DataType::UINT8);
        if (options.depth != DepthKind::kNone) {
            std::shared_ptr<tracker::DepthFrame> depth =
                tracker::DepthFrame::create(odometry::Parameters());
            const bool registered = options.depth == DepthKind::kRegistered;
            depth->setup(options.width, options.height, options.depthScale, registered, cameras[0],
                         registered ? nullptr : depthCamera, std::nullopt, std::nullopt);
            if (withDepthImage)
                depth->setDepthBitmap(
                    util::Bitmap::createZeros(options.depthWidth, options.depthHeight, 1,
                                              util::DataType::UINT16),
                    nullptr);
            first.depthFrame = depth;
        }
        if (!config) {
            auto made = tracker::FrameSetConfig::create();
            tracker::FrameSetConfig::Settings settings;
            settings.overlapMode = 1;
            made->update(*set, imuToCamera, {}, settings);
            config = std::move(made);
        }
        config->bindFrames(*set);
        set->config = config;
        return set;
    }

    RigOptions options;
    bool withDepthImage = true;
    std::vector<std::shared_ptr<const tracker::Camera>> cameras;
    std::vector<Eigen::Matrix4d> imuToCamera;
    std::shared_ptr<const tracker::Camera> depthCamera;
    std::shared_ptr<const tracker::FrameSetConfig> config;
};

// Key-point coordinates of map point `id` in a camera of the test maps: a
// pinhole model whose pixels are the image's.
inline Eigen::Vector2f keyPointOf(int id, int camera) {
    return Eigen::Vector2f(5.0f + static_cast<float>(id % 50), 7.0f + static_cast<float>(camera));
}

// Cameras 0 and 1 as plain pinhole models.
inline void addMapCameras(slam::Map& map) {
    for (int id : {0, 1}) {
        const double parameters[4] = {50.0, 50.0, 32.0, 24.0};
        map.addCamera(id).model =
            slam::Camera::Model::create(slam::Camera::Model::kPinhole, parameters, 4);
    }
}

// A key frame at `pose` observing the listed map points (created when missing,
// at a position made from the id) in camera 0, and in camera 1 too when
// `stereo`.
inline slam::KeyFrame& addKeyFrame(slam::Map& map, int id, const util::SE3& pose,
                                   const std::vector<int>& mapPoints, bool stereo = true) {
    slam::KeyFrame& keyFrame = map.addKeyFrame(id);
    keyFrame.time = 0.5 * id;
    keyFrame.pose = pose;
    for (int point : mapPoints) {
        if (!map.hasMapPoint(point))
            map.addMapPoint(point).position = Eigen::Vector3d(0.1 * point, -0.2 * point, 3.0);
        slam::MapPointObservation& observation = map.addObservation(id, point);
        for (int camera = 0; camera < (stereo ? 2 : 1); ++camera) {
            const Eigen::Vector2f kp = keyPointOf(point, camera);
            observation.keyPoints.push_back({camera, kp.x(), kp.y()});
        }
    }
    return keyFrame;
}

inline util::SE3 poseOf(double x, double angle) {
    return util::SE3(
        Eigen::Vector3d(x, 0.5 * x, -0.25),
        Eigen::Quaterniond(Eigen::AngleAxisd(angle, Eigen::Vector3d(0.3, 1.0, -0.2).normalized())));
}

}  // namespace mapper_test

#endif
