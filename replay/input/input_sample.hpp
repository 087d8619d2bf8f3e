#ifndef TAVIREL_REPLAY_INPUT_INPUT_SAMPLE_HPP
#define TAVIREL_REPLAY_INPUT_INPUT_SAMPLE_HPP

// One input event of a recording (one data.jsonl line), as the reader fills
// it and every input filter edits it. Each optional part has a present flag;
// a part whose flag is off is ignored by every consumer, whatever its storage
// still holds. A copy shares the decoded bitmaps and copies everything else.
// A sample is used by one thread at a time.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "api/camera_parameters.hpp"
#include "tavirel/bitmap.hpp"
#include "tavirel/input_frame.hpp"
#include "tavirel/types.hpp"
#include "tracker/frames/descriptor_features.hpp"
#include "util/bitmap.hpp"
#include "util/lidar_sample.hpp"

namespace odometry {

struct InputSample {
    // One camera's entry of a frames line.
    struct Frame {
        api::CameraParameters cameraParameters;  // all −1 when not recorded
        double time = 0.0;
        bool hasDepthScale = false;
        bool autoCamera = false;  // the image filter chose the camera list itself
        bool unalignedDepth = false;
        std::vector<tavirel::MonocularFeature> features;
        double depthScale = -1.0;
        tavirel::ColorFormat colorFormat = tavirel::ColorFormat::BGR;
        bool missingBitmap = false;
        int width = -1;
        int height = -1;
        int depthWidth = -1;
        int depthHeight = -1;
        std::vector<tracker::OrbDescriptorFeature> orbFeatures;
        std::vector<odometry::FreakDescriptorFeature> freakFeatures;
        std::string descriptorPath;  // relative to the recording folder
    };

    struct Gnss {
        double latitude = 0.0;  // degrees
        double longitude = 0.0;
        double altitude = 0.0;  // metres
        double time = 0.0;
        Eigen::Matrix3d enuPositionCovariance = Eigen::Matrix3d::Zero();
        bool hasOrientation = false;
        tavirel::Quaternion orientation{0.0, 0.0, 0.0, 1.0};  // x, y, z, w
        double orientationVariance = -1.0;
    };

    struct ExternalPose {
        tavirel::Pose pose;  // time, position, orientation (x, y, z, w)
        Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Identity();
        double orientationVariance = 1.0;
    };

    struct Velocity {
        Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
        Eigen::Matrix3d covariance = Eigen::Matrix3d::Identity();
    };

    // Opaque feature records of the engine's own input kind.
    using SampleFeature = std::array<std::uint8_t, 20>;

    double time = 0.0;  // seconds
    int frameNumber = -1;

    bool hasAccelerometer = false;
    Eigen::Vector3d accelerometer = Eigen::Vector3d::Zero();
    bool hasGyroscope = false;
    Eigen::Vector3d gyroscope = Eigen::Vector3d::Zero();
    bool hasMagnetometer = false;
    Eigen::Vector3d magnetometer = Eigen::Vector3d::Zero();
    bool hasWorldMagneticField = false;
    Eigen::Vector3d worldMagneticField = Eigen::Vector3d::Zero();
    bool hasAltitude = false;
    float altitude = 0.0f;
    bool hasSpeed = false;
    float speed = 0.0f;
    float speedVariance = -1.0f;

    bool hasVpsRaysTo3D = false;
    std::vector<tavirel::CameraRayTo3DMatch> vpsRaysTo3D;
    bool hasVpsRaysToWgs = false;
    std::vector<tavirel::CameraRayToWgsMatch> vpsRaysToWgs;
    int vpsCameraIndex = -1;

    bool hasFrames = false;
    std::vector<Frame> frames;  // indexed by camera
    // A frames line that could not be read: no frame set, but each video
    // still holds a frame for it, which the image filter passes over (except
    // for cameras whose entry here is marked missingBitmap). frameNumber is
    // the line's when its text still shows it, else −1.
    bool unusableFrames = false;
    bool hasImages = false;
    std::map<int, std::shared_ptr<util::Bitmap>> images;  // camera → decoded image

    bool hasGnss = false;
    Gnss gnss;
    bool hasLidar = false;
    util::LidarSample lidar;
    bool hasVelocity = false;
    Velocity velocity;
    bool hasExternalPose = false;
    ExternalPose externalPose;
    bool hasPoseLine = false;
    std::string poseLine;  // a reference-pose line's text
    bool hasSampleFeatures = false;
    std::vector<SampleFeature> sampleFeatures;

    int triggerTag = -1;
    bool shouldSkip = false;
    // The data.jsonl line the sample was read from (1 for the first), so that
    // a warning about the sample can name it; 0 when it came from no file.
    // isEmpty does not look at it.
    int lineNumber = 0;

    // Back to the defaults: time 0, no part present, numbers −1, line 0, the
    // image map emptied. Lists of absent parts keep their storage.
    void clear();

    // Whether nothing at all is present and the time is 0, as after clear().
    bool isEmpty() const;
};

}  // namespace odometry

#endif
