#ifndef TAVIREL_SLAM_MAP_RECORDS_HPP
#define TAVIREL_SLAM_MAP_RECORDS_HPP

// The plain records of the SLAM map: key frames, map points, observations,
// AprilTag landmarks and their observations, odometry and loop-closure links,
// pose samples, velocity/bias states and the identifiers of optimisation
// variables. The map owns every record it stores; the rest of the system holds
// references into its tables (valid until that record is removed) or copies.
// Poses map the record's own coordinates to the coordinates named beside them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "slam/camera.hpp"
#include "slam/optimization/imu_sample.hpp"
#include "slam/optimization/recovered_imu_factor.hpp"
#include "slam/optimization/vio_factor.hpp"
#include "util/point_cloud.hpp"
#include "util/se3.hpp"

namespace slam {

class Map;

struct KeyFrame {
    std::int32_t id = 0;
    // Of the frame set the key frame was made from; −1 on the optimisation
    // path until the frame arrives.
    std::int32_t frameNumber = 0;
    double time = 0;  // seconds
    // Key-frame coordinates to the odometry's world, as the odometry delivered it.
    util::SE3 vioPose;
    // Key-frame coordinates to the map's world; what the optimisers change.
    util::SE3 pose;
    // The preceding key frame of the odometry chain, not owned; a copy keeps
    // pointing at the source's predecessor until its new owner re-points it.
    KeyFrame* previous = nullptr;
    // Primary-camera coordinates; shared, not duplicated by copies.
    std::shared_ptr<util::PointCloud> pointCloud;
};

struct MapPoint {
    std::int32_t id = 0;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();  // map world coordinates
};

// A key point in the pixel coordinates of that camera's model.
struct KeyPointReference {
    std::int32_t cameraId = 0;
    float x = 0;
    float y = 0;
};

// One key frame observing one map point.
struct MapPointObservation {
    std::int32_t mapPointId = 0;
    // Distance from the camera centre along the first key point's ray; any
    // negative value means no depth.
    float depth = -1.0f;
    // The depth is a measurement (set by the creating component).
    bool useDepth = false;
    // The first entry is the primary observation; another camera's may follow.
    std::vector<KeyPointReference> keyPoints;

    // The observed point in the world, from the depth along the first key
    // point's ray and the key-frame pose `keyFramePose`. False without depth or
    // when the key point has no ray; `point` is then untouched. Internal check
    // kCheckObservationWithoutKeyPoint without key point; the map's lookup
    // error for a camera it does not hold.
    bool pointFromDepth(const util::SE3& keyFramePose, const Map& map,
                        Eigen::Vector3d& point) const;
};

// An AprilTag marker.
struct Landmark {
    std::int32_t id = 0;  // the tag id
    util::SE3 pose;       // marker coordinates to map world
    std::vector<Eigen::Vector3d> corners;
};

// One key frame seeing one landmark in one camera; the marker component fills
// every field, the map stores and copies them.
struct LandmarkObservation {
    std::int32_t landmarkId = -1;
    std::int32_t cameraId = -1;
    util::SE3 pose;  // the marker pose estimated from this detection
    std::vector<Eigen::Vector2f> cornerPixels;
    bool hasDepth = false;
    std::vector<float> cornerDepths;  // one per corner, only with hasDepth
    bool valid = false;
    float markerSize = 0;
    bool hasDefinition = false;
    Eigen::Vector2f centre = Eigen::Vector2f::Zero();
};

// Weight values of a pose constraint: floats 0–8 the rotation block, 9–17 the
// position block (3 × 3 each).
using LinkStatistics = std::array<float, 18>;

// The constraint between two key frames of the odometry chain, stored under
// (from, to). Every link carries all payloads; only its kind's is meaningful.
class OdometryLink {
public:
    enum Kind : std::int32_t {
        kNone = 0,
        kRelativePose = 1,
        kImuSample = 2,
        kRecoveredImuFactor = 3,
        kVioFactor = 4
    };

    void setRelativePose(const util::SE3& pose, const LinkStatistics& statistics);
    void setImuSample(const aft::ImuSample& sample);
    void setRecoveredImuFactor(const aft::NonLinearRecoveredImuFactor& factor);
    void setVioFactor(const optimization::VioFactor& factor);

    std::int32_t kind() const { return kind_; }
    // inverse(pose of `to`) ∘ pose of `from`.
    util::SE3 relativePose() const { return relativePose_; }
    LinkStatistics statistics() const { return statistics_; }
    const aft::ImuSample& imuSample() const { return imuSample_; }
    const aft::NonLinearRecoveredImuFactor& recoveredImuFactor() const {
        return recoveredImuFactor_;
    }
    const optimization::VioFactor& vioFactor() const { return vioFactor_; }

private:
    std::int32_t kind_ = kNone;
    util::SE3 relativePose_;
    LinkStatistics statistics_{};
    aft::ImuSample imuSample_;
    aft::NonLinearRecoveredImuFactor recoveredImuFactor_;
    optimization::VioFactor vioFactor_;
};

// Merges the links (a, b) and (b, c) around key frame b into one kind-1 link
// (a, c): relative pose Q ∘ P for P of (a, b) and Q of (b, c), statistics
// summed, payloads dropped. Removes both links and key frame b. The map's
// lookup error, with nothing changed, when either link is missing.
OdometryLink& mergeOdometryLinks(int a, int b, int c, Map& map);

struct LoopClosureLink {
    std::int32_t from = 0;
    std::int32_t to = 0;
    util::SE3 relativePose{Eigen::Vector3d::Zero(), Eigen::Quaterniond(0, 0, 0, 0)};
    LinkStatistics statistics{};
    double weight = 1.0;
};

struct AbsolutePoseSample {
    double time = 0;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Zero();
    bool hasOrientation = false;
    Eigen::Vector4d orientation{0, 0, 0, 1};  // x, y, z, w
    // Infinite diagonal without orientation.
    Eigen::Matrix3d orientationCovariance =
        Eigen::Vector3d::Constant(std::numeric_limits<double>::infinity()).asDiagonal();
};

struct KeyFramePoseSample {
    enum Kind : std::int32_t {
        kAbsolutePose = 1,    // an absolute pose measurement: the only kind with values
        kFrameMarker = 2,     // the input frame carried the marker flag
        kSlamSideMarker = 3,  // the key frame may be anchored at its odometry pose
        kVioSideMarker = 4    // the key frame gets a velocity/bias prior
    };

    static KeyFramePoseSample fromAbsolutePoseSample(const AbsolutePoseSample& sample);
    // Markers set only the kind and clear hasOrientation; their other values
    // are not read.
    void initKind2();
    void initKind3();
    void initKind4();

    std::int32_t kind = 0;
    AbsolutePoseSample sample;
};

// Velocity, gyroscope bias and accelerometer bias of a key frame, in the
// order of the IMU factor's state; registered with the optimisers by address.
struct VelocityBias {
    static constexpr int kVelocity = 0;
    static constexpr int kGyroscopeBias = 3;
    static constexpr int kAccelerometerBias = 6;

    Eigen::Matrix<double, 9, 1> values = Eigen::Matrix<double, 9, 1>::Zero();
};

// An optimisation variable: a map point, a key frame or a camera.
struct VariableId {
    enum Kind : std::int32_t { kMapPoint = 0, kKeyFrame = 1, kCamera = 2 };

    std::int32_t kind = kMapPoint;
    std::int32_t id = 0;

    bool operator==(const VariableId& other) const { return kind == other.kind && id == other.id; }
    bool operator!=(const VariableId& other) const { return !(*this == other); }
};

// The key-point part of a stored map-point descriptor.
struct DescriptorObservationBase {
    Eigen::Vector3f direction = Eigen::Vector3f::Zero();
    float scaleFactor = 0;
    float logScale = 0;
};

// One descriptor with its key point.
class DescriptorObservation {
public:
    virtual ~DescriptorObservation() = default;
    virtual const std::uint8_t* descriptor() const = 0;
    virtual const DescriptorObservationBase& keyPoint() const = 0;
};

// A descriptor inside a map's store: valid until the store changes.
class DescriptorObservationView : public DescriptorObservation {
public:
    DescriptorObservationView(const DescriptorObservationBase& keyPoint, const std::uint8_t* bytes)
        : base(keyPoint), bytes(bytes) {}
    const std::uint8_t* descriptor() const override { return bytes; }
    const DescriptorObservationBase& keyPoint() const override { return base; }

private:
    DescriptorObservationBase base;
    const std::uint8_t* bytes;
};

// The descriptors of one map point: descriptor i at byte i × descriptorSize;
// position j of the store's view shows descriptor order[j].
struct MapPointDescriptorStore {
    std::uint64_t descriptorSize = 0;
    std::vector<DescriptorObservationBase> keyPoints;
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint64_t> order;
};

}  // namespace slam

namespace std {

template <>
struct hash<slam::VariableId> {
    std::size_t operator()(const slam::VariableId& v) const {
        return std::hash<std::uint32_t>()((static_cast<std::uint32_t>(v.kind) << 25) +
                                          static_cast<std::uint32_t>(v.id));
    }
};

}  // namespace std

#endif
