/*
 * Fills an odometry output from a map and one of its key frames, and moves whole maps rigidly.
 * Conversion writes time, pose and a status label first, and adds velocity, biases, trail and map
 * points only while tracking; it reads the map without changing it. Gravity alignment does change
 * the map: it estimates a tilt from the gap between odometry and map orientations and passes it to
 * the rigid transform, which leaves the odometry poses alone.
 */
#include "aft/output_converter.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <Eigen/Geometry>

#include "parameters/parameters.hpp"
#include "slam/camera.hpp"
#include "util/allocator.hpp"

namespace aft {

OutputConverter::~OutputConverter() = default;

namespace {

constexpr int kLabelInitializing = 0;
constexpr int kLabelTracking = 2;
constexpr int kLabelLost = 3;
// Feature-point status: the point belongs to a feature track, or not.
constexpr int kStatusTrack = 1;
constexpr int kStatusMapPointOnly = 3;

// Device-to-world x, y, z, w to the output's world-to-device w, x, y, z.
Eigen::Vector4d outputOrientation(const Eigen::Quaterniond& q) {
    // Negating the vector part inverts a unit quaternion: x, y, z, w = (0, 0, 0.6, 0.8) becomes w,
    // x, y, z = (0.8, 0, 0, -0.6). Nothing is normalised here, so the input must already have unit
    // length.
    return Eigen::Vector4d(q.w(), -q.x(), -q.y(), -q.z());
}

class OutputConverterImpl : public OutputConverter {
public:
    OutputConverterImpl(const odometry::Parameters&, const KeyFrameCreator& keyFrameCreator)
        : keyFrameCreator(keyFrameCreator),
          trails("AFT SLAM pose trail store"),
          points("AFT SLAM point cloud store") {}

    void clearOutput(odometry::Output& output) override { output.clear(); }

    void convert(const slam::Map& map, const slam::KeyFrame& keyFrame, const VioSample& sample,
                 bool initialized, bool failed, odometry::Output& output) override {
        output.time = keyFrame.time;
        output.pose.time = keyFrame.time;
        output.pose.frameNumber = keyFrame.frameNumber;
        output.setPosition(keyFrame.pose.translation);
        output.setOrientation(outputOrientation(keyFrame.pose.rotation));
        // Both early returns leave the remaining fields as they were, so an output that is reused
        // has to go through clearOutput first.
        if (failed) {
            output.statusLabel = kLabelLost;
            return;
        }
        if (!initialized) {
            output.statusLabel = kLabelInitializing;
            return;
        }
        output.statusLabel = kLabelTracking;
        if (map.hasVelocityBias(keyFrame.id)) {
            const Eigen::Matrix<double, 9, 1>& values = map.getVelocityBias(keyFrame.id).values;
            const Eigen::Vector3d gyroscopeBias =
                values.segment<3>(slam::VelocityBias::kGyroscopeBias);
            const Eigen::Vector3d accelerometerBias =
                values.segment<3>(slam::VelocityBias::kAccelerometerBias);
            output.setVelocity(values.segment<3>(slam::VelocityBias::kVelocity));
            output.setVelocityCovariance(Eigen::Matrix3d::Zero());
            output.setAccelerometerBias(accelerometerBias, Eigen::Vector3d::Zero());
            output.setGyroscopeBias(gyroscopeBias, Eigen::Vector3d::Zero());
            output.setAccelerometerTransform(Eigen::Vector3d::Ones(), Eigen::Vector3d::Zero());
            output.acceleration = sample.acceleration - accelerometerBias.cast<float>();
            // The bias is in the sample's own axes, so it is subtracted before the rotation to
            // world axes. The acceleration above stays in the sample's axes.
            output.angularVelocity = (keyFrame.pose.rotation.normalized() *
                                      (sample.angularVelocity.cast<double>() - gyroscopeBias))
                                         .cast<float>();
        }

        std::shared_ptr<odometry::Output::PoseTrail> trail = trails.nextOrUnpooled();
        trail->clear();
        for (const auto& entry : map.keyFramesReversed()) {
            const slam::KeyFrame& k = entry.second;
            if (k.id == keyFrame.id)
                continue;
            trail->push_back(
                {k.time, k.frameNumber, k.pose.translation, outputOrientation(k.pose.rotation)});
        }
        output.setPoseTrail(std::move(trail));

        std::shared_ptr<std::vector<odometry::Output::MapPoint>> list = points.nextOrUnpooled();
        list->clear();
        for (const slam::MapPointObservation& observation : map.keyFrameObservations(keyFrame.id)) {
            if (observation.keyPoints.empty())
                continue;
            const int mapPointId = observation.mapPointId;
            const int trackId = keyFrameCreator.trackIdOfMapPoint(mapPointId);
            const slam::KeyPointReference& keyPoint = observation.keyPoints.front();
            if (!map.hasCamera(keyPoint.cameraId))
                continue;
            const slam::Camera& camera = map.getCamera(keyPoint.cameraId);
            Eigen::Vector2f image(-1, -1);
            // The conversion acts as a filter: a point is listed only if the camera model accepts
            // the pixel of its first key point.
            if (!camera.model ||
                !camera.model->pixelToImage(Eigen::Vector2f(keyPoint.x, keyPoint.y), image))
                continue;
            odometry::Output::MapPoint point;
            // A point without a track gets its negated map point id, which keeps it apart from
            // track ids, which start at 1. Map point 42 on track 7 is listed as 7 with status 1,
            // without a track as -42 with status 3.
            point.trackId = trackId >= 1 ? trackId : -mapPointId;
            point.mapPointId = mapPointId;
            point.observationCount = static_cast<int>(map.mapPointObservationCount(mapPointId));
            point.status = trackId >= 1 ? kStatusTrack : kStatusMapPointOnly;
            point.position = map.getMapPoint(mapPointId).position;
            list->push_back(point);
        }
        output.mapPoints = std::move(list);
    }

    void keyFramePose(const slam::KeyFrame& keyFrame, Eigen::Vector3d& position,
                      Eigen::Vector4d& orientation) const override {
        position = keyFrame.pose.translation;
        orientation = outputOrientation(keyFrame.pose.rotation);
    }

private:
    const KeyFrameCreator& keyFrameCreator;
    util::Allocator<odometry::Output::PoseTrail> trails;
    util::Allocator<std::vector<odometry::Output::MapPoint>> points;
};

}  // namespace

std::unique_ptr<OutputConverter> createOutputConverter(const odometry::Parameters& parameters,
                                                       const KeyFrameCreator& keyFrameCreator) {
    return std::make_unique<OutputConverterImpl>(parameters, keyFrameCreator);
}

void transformMap(slam::Map& map, const util::SE3& transform) {
    const Eigen::Quaterniond q = transform.rotation.normalized();
    for (auto& entry : map.keyFrames()) {
        slam::KeyFrame& k = entry.second;
        // Composing on the left moves the pose in the world frame; normalising keeps rounding
        // errors from building up over repeated transforms.
        k.pose = util::SE3::normalized(util::SE3::compose(transform, k.pose));
        if (map.hasVelocityBias(k.id)) {
            auto& values = map.getVelocityBias(k.id).values;
            // Velocity is a world-frame direction, so it turns but takes no translation. The
            // biases are in device axes and stay as they are.
            values.segment<3>(slam::VelocityBias::kVelocity) =
                q * Eigen::Vector3d(values.segment<3>(slam::VelocityBias::kVelocity));
        }
    }
    for (auto& entry : map.mapPoints())
        entry.second.position = q * entry.second.position + transform.translation;
}

bool alignMapGravity(slam::Map& map, bool fromNewestKeyFrame, double minimumAngleDegrees) {
    if (map.keyFrameCount() == 0)
        return false;
    Eigen::Quaterniond r;
    if (fromNewestKeyFrame) {
        const slam::KeyFrame& newest = map.keyFramesReversed().begin()->second;
        // Map orientation undone, then odometry orientation applied: the result takes map-world
        // directions to odometry-world ones.
        const Eigen::Matrix3d rotation =
            newest.vioPose.rotation.normalized().toRotationMatrix() *
            newest.pose.rotation.normalized().toRotationMatrix().transpose();
        r = Eigen::Quaterniond(rotation);
    } else {
        Eigen::Vector3d sum = Eigen::Vector3d::Zero();
        const Eigen::Vector3d down(0, 0, -1);
        for (const auto& entry : map.keyFrames()) {
            const slam::KeyFrame& k = entry.second;
            // Odometry's down is expressed in device axes, then carried into the map's world by
            // the map pose. Where the two orientations agree the term is (0, 0, -1); a tilted map
            // gives a tilted vector, and the sum averages them.
            sum +=
                k.pose.rotation.normalized() * (k.vioPose.rotation.normalized().conjugate() * down);
        }
        // Directions that cancel out leave no usable mean, and the division below needs a non-zero
        // component.
        if (sum.squaredNorm() < 1e-6)
            return false;
        sum /= sum.cwiseAbs().maxCoeff();
        sum.normalize();
        // The shortest turn onto the vertical has a horizontal axis, so clearing z below matters
        // mainly for the newest-key-frame branch.
        r = Eigen::Quaterniond::FromTwoVectors(sum, down);
    }
    // A pure tilt: the part of the rotation about the vertical is dropped.
    r.z() = 0;
    // A half turn about the vertical is (0, 0, 1, 0) in x, y, z, w; without z nothing is left to
    // normalise.
    if (r.x() * r.x() + r.y() * r.y() + r.w() * r.w() < 1e-6)
        return false;
    r.normalize();
    // The trace of a rotation by θ is 1 + 2·cos θ, so 2.97 gives a cosine of 0.985 and about 10
    // degrees. Rounding can push the value just past 1, where acos would return NaN, hence the
    // clamp.
    const double cosine = std::clamp((r.toRotationMatrix().trace() - 1.0) / 2.0, -1.0, 1.0);
    const double angle = std::acos(cosine) * 180.0 / M_PI;
    // A purely vertical rotation has become the identity by now, with angle 0; the second test
    // refuses it even if the minimum is zero or negative.
    if (angle < minimumAngleDegrees || angle <= 0.0)
        return false;
    // With zero translation the map turns about the world origin.
    transformMap(map, util::SE3(Eigen::Vector3d::Zero(), r));
    return true;
}

}  // namespace aft
