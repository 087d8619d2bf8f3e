#ifndef TAVIREL_AFT_KEY_FRAME_CREATOR_HPP
#define TAVIREL_AFT_KEY_FRAME_CREATOR_HPP

// Builds the key frames of the optimisation path's maps. On the VIO side
// every camera frame becomes a key frame of the short VIO map: each odometry
// sample is offered (addVioSample); the IMU samples between two frames are
// pre-integrated into the IMU factor that links consecutive key frames, and a
// sample that carries a frame opens the next candidate key frame at the
// predicted pose. Once the frame has been tracked, completeKeyFrame attaches
// the cameras, the map points made from the feature tracks and, every few key
// frames, newly triangulated map points. The SLAM side's creator only makes
// map points for the newest key frame of its map (createSlamMapPoints).
//
// One creator per map, owned by that map's driver and used on its thread. It
// writes map points under ids taken from the driver's counter, which must
// outlive it.

#include <memory>

#include <Eigen/Core>

#include "slam/debug_publisher.hpp"
#include "slam/map.hpp"
#include "slam/slam_aft.hpp"

namespace odometry {
struct Parameters;
}
namespace tracker {
class FrameSet;
}

namespace aft {

// One odometry sample as the VIO driver stores it (IMU values less the
// initial biases).
struct VioSample {
    double time = 0;
    // This sample carries a camera frame and closes a key-frame interval.
    bool hasFrame = false;
    Eigen::Vector3f angularVelocity = Eigen::Vector3f::Zero();  // rad/s
    Eigen::Vector3f acceleration = Eigen::Vector3f::Zero();     // m/s², specific force
    // The odometry's pose: device to world, quaternion x, y, z, w.
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Vector4f orientation = Eigen::Vector4f(0, 0, 0, 1);
};

class KeyFrameCreator {
public:
    virtual ~KeyFrameCreator();
    // True when the sample opened a candidate key frame (the map's
    // candidate). A sample without a frame, or one before anything has been
    // integrated since the last key frame, only integrates.
    virtual bool addVioSample(slam::Map& map, const VioSample& sample) = 0;
    // Completes the candidate from its tracked frame set; true when the
    // periodic triangulation ran and made or linked map points.
    virtual bool completeKeyFrame(slam::Map& map, const slam::SlamAft::FrameInput& input) = 0;
    // SLAM side: refreshes the cameras from the frame set and triangulates
    // map points for the newest key frame of the map.
    virtual bool createSlamMapPoints(slam::Map& map, const tracker::FrameSet& frameSet) = 0;
    // The feature track recorded for the map point, −1 for none.
    virtual int trackIdOfMapPoint(int mapPointId) const = 0;
    // The map point was made by the last completeKeyFrame or
    // createSlamMapPoints.
    virtual bool isNewMapPoint(int mapPointId) const = 0;
};

// `parameters` and `nextMapPointId` must outlive the creator; `vioSide`
// tells the VIO driver's creator from the SLAM side's; `debugPublisher` may
// be null.
std::unique_ptr<KeyFrameCreator> createKeyFrameCreator(int* nextMapPointId,
                                                       const odometry::Parameters& parameters,
                                                       bool vioSide,
                                                       slam::DebugPublisher* debugPublisher);

// The first key frame's orientation (device to world, x, y, z, w): the tilt
// that turns the measured specific force `acceleration` (at rest (0, 0, +g)
// in a level device) upright, with the heading of the odometry orientation
// `odometryOrientation` (x, y, z, w).
Eigen::Quaterniond initialOrientation(const Eigen::Vector3f& acceleration,
                                      const Eigen::Vector4f& odometryOrientation);

}  // namespace aft

#endif
