#ifndef TAVIREL_SLAM_DEBUG_PUBLISHER_HPP
#define TAVIREL_SLAM_DEBUG_PUBLISHER_HPP

// The optional debug sink of the SLAM components: the host provides it (the
// engine has no implementation), the components only call it, and every
// holder accepts a null publisher. Calls come from the thread of the component
// that holds it; nothing is returned to the caller but isEnabled's answer.
//
// A map publication is framed by beginMap and endMap; in between the driver
// shows its whole map (key frames, links, map points, clouds, samples,
// landmarks) and what its step found (ICP and loop-closure results). The
// operations are declared in the order hosts bind them: keep new ones after
// endMap.

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core.hpp>

// ICP::Result and MapOptimizer::DebugObservation are nested records: they
// cannot be declared ahead.
#include "slam/icp.hpp"
#include "slam/map_optimizer.hpp"

namespace odometry {
struct FrameDebugData;
}
namespace tracker {
class Frame;
}
namespace util {
struct PointCloud;
}

namespace slam {

class Map;
struct AbsolutePoseSample;

// Key-frame flags of publishKeyFrame.
constexpr std::uint32_t kDebugKeyFrameInSlice = 0x1;  // of the last adjustment's slice
constexpr std::uint32_t kDebugKeyFrameFixed = 0x2;    // fixed in that slice
constexpr std::uint32_t kDebugKeyFrameCandidate = 0x4;
// A pseudo key frame at the odometry pose of a key frame marked to be
// anchored there.
constexpr std::uint32_t kDebugKeyFrameOdometryPose = 0x10;
constexpr std::uint32_t kDebugKeyFrameWithoutFrame = 0x20;
constexpr std::uint32_t kDebugKeyFrameShared = 0x40;  // with the other side of the path
constexpr std::uint32_t kDebugKeyFrameInPrior = 0x80;
constexpr std::uint32_t kDebugKeyFrameMarker = 0x200;
constexpr std::uint32_t kDebugKeyFrameAnchor = 0x400;
// A pseudo key frame where re-recognition placed the step's key frame.
constexpr std::uint32_t kDebugKeyFrameRecognizedPose = 0x7FF;
// Map-point flags of publishMapPoint.
constexpr std::uint32_t kDebugMapPointFewObservers = 0x1;
constexpr std::uint32_t kDebugMapPointInSlice = 0x2;
constexpr std::uint32_t kDebugMapPointFixed = 0x4;
constexpr std::uint32_t kDebugMapPointDescribed = 0x8;
constexpr std::uint32_t kDebugMapPointSeen = 0x10;  // by the published key frame
constexpr std::uint32_t kDebugMapPointSecondNeighbour = 0x20;
constexpr std::uint32_t kDebugMapPointNew = 0x40;
constexpr std::uint32_t kDebugMapPointRecognitionCandidate = 0x80;
constexpr std::uint32_t kDebugMapPointPoseOptimized = 0x200;
// The id under which poses that belong to no key frame are shown.
constexpr int kDebugPseudoKeyFrameId = -2;

class DebugPublisher {
public:
    // Filled by re-recognition and the loop-closure optimiser, only when a
    // publisher is set.
    struct CurrentLoopClosureStats {
        // Re-recognition.
        int keyFrameMapPointsWithDescriptors = 0;
        int candidateMapPoints = 0;
        int descriptorMatches = 0;
        int firstRansacMatches = 0;
        int reprojectionMatches = 0;
        int secondRansacMatches = 0;
        int winningKeyFrameVotes = 0;
        double winningKeyFrameDistance = 0;
        bool firstRansacFlags[2] = {false, false};
        // Loop-closure optimiser.
        bool attempted = false;
        int pathLength = 0;
        bool solveFailed = false;
        bool odometryLinksInvalid = false;
        double largestTiltChangeDegrees = 0;
        // The step found a loop (set by the map publication).
        bool found = false;
    };

    // Kinds of publishKeyFrameLink.
    enum LinkKind : int { kOdometryLink = 0, kNeighbourLink = 1, kReRecognitionLink = 2 };

    // Whether debug images of this channel are wanted.
    virtual bool isEnabled(int channel) const = 0;
    virtual void beginMap() = 0;
    virtual void publishMapPoint(int mapPointId, const Eigen::Vector3d& position,
                                 std::uint32_t flags) = 0;
    // `pose`: key-frame coordinates to the map's world.
    virtual void publishKeyFrame(int keyFrameId, double time, const Eigen::Matrix4d& pose,
                                 std::uint32_t flags) = 0;
    virtual void publishKeyFrameLink(int keyFrameIdA, int keyFrameIdB, int kind) = 0;
    virtual void publishPointCloud(int keyFrameId,
                                   const std::shared_ptr<util::PointCloud>& cloud) = 0;
    virtual void publishVelocityBias(int keyFrameId, const Eigen::Vector3d& velocity,
                                     const Eigen::Vector3d& gyroscopeBias,
                                     const Eigen::Vector3d& accelerometerBias) = 0;
    virtual void publishOdometryIcp(const ICP::Result& result) = 0;
    virtual void publishLoopClosureIcp(const ICP::Result& result) = 0;
    virtual void publishProximityIcp(const ICP::Result& result) = 0;
    virtual void publishDebugObservation(const MapOptimizer::DebugObservation& observation) = 0;
    // The positions of the link's two key frames in the map's world.
    virtual void publishLoopClosureLink(const Eigen::Vector3d& from, const Eigen::Vector3d& to,
                                        double weight) = 0;
    virtual void publishLoopClosureStats(const CurrentLoopClosureStats& stats) = 0;
    // The stage at which a loop-closure search stopped: 0 started,
    // re-recognition 1 to 5, 6 the closure failed, 7 it succeeded.
    virtual void setLoopClosureStage(int stage) = 0;
    // `keyFramePose`: the sample's key frame, coordinates to the map's world.
    virtual void publishPoseSample(const AbsolutePoseSample& sample,
                                   const Eigen::Matrix4d& keyFramePose) = 0;
    virtual void publishLandmark(const Eigen::Matrix4d& pose) = 0;
    // `valid`: the detection passed the marker component's checks.
    virtual void publishLandmarkObservation(const Eigen::Matrix4d& landmarkPose,
                                            const Eigen::Matrix4d& observedPose, bool valid) = 0;
    virtual void publishImage(int channel, const cv::Mat& image) = 0;
    virtual void publishFrameSetInfo(const odometry::FrameDebugData& data, int frameNumber) = 0;
    // The tracker frames of the step's frame set (entries may be null).
    virtual void publishFrames(const std::vector<tracker::Frame*>& frames, int keyFrameId) = 0;
    // The map being published; valid until endMap.
    virtual void setMap(const Map& map) = 0;
    virtual void endMap() = 0;

    virtual ~DebugPublisher() = default;
};

}  // namespace slam

#endif
