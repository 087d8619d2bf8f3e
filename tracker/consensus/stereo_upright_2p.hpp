#ifndef TAVIREL_TRACKER_CONSENSUS_STEREO_UPRIGHT_2P_HPP
#define TAVIREL_TRACKER_CONSENSUS_STEREO_UPRIGHT_2P_HPP

// Verification of the tracks of an overlapping camera pair with the camera
// orientations that the odometry predicts. Each track seen in both reference
// cameras is triangulated; the point and the current viewing ray are turned
// into the world orientation with the predicted poses, which leaves a
// rotation about the vertical (the yaw error) and a translation between the
// two frame sets: two tracks fix them, and a sample-consensus run over all
// tracks gives the inliers. The RANSAC pipeline owns one when pose prediction
// is on and calls it on its tracker's thread.

#include <array>
#include <memory>
#include <vector>

#include <Eigen/Geometry>

#include "tracker/consensus/ransac_result.hpp"
#include "tracker/frames/feature.hpp"
#include "util/consensus/estimator.hpp"

namespace odometry {
struct Parameters;
}

namespace tracker {

class Frame;

// One datum of the upright estimation.
struct UprightCorrespondence {
    Eigen::Vector3d point = Eigen::Vector3d::Zero();  // reference point, world orientation
    Eigen::Vector3d ray = Eigen::Vector3d::Zero();    // current unit ray, world orientation
};

// One model: R·point + translation is parallel to the ray, R a turn about the
// estimator's axis.
struct UprightPose {
    Eigen::Quaterniond rotation = Eigen::Quaterniond::Identity();
    Eigen::Vector3d translation = Eigen::Vector3d::Zero();
};

// Two-point samples (up to two models each, none when both rays are
// perpendicular to the axis); the error of a datum is 1 − cos of the angle
// between R·point + translation and the ray.
using UprightEstimator = util::consensus::Estimator<UprightCorrespondence, UprightPose>;
std::unique_ptr<UprightEstimator> createUprightEstimator(const Eigen::Vector3d& axis);

// A pair of point lists: the reference and current pixels of a group's
// tracks in one camera, in candidate order.
struct PointListPair {
    const std::vector<Feature::Point>* reference = nullptr;
    const std::vector<Feature::Point>* current = nullptr;
};

class StereoUpright2p {
public:
    virtual ~StereoUpright2p();

    // Frames are (camera a, camera b) of each side; the point lists are those
    // of cameras a and b. On success (at least two usable tracks and a model)
    // sets `record`'s kind and inlier count and the mask bit of every inlier
    // candidate; otherwise leaves both alone. Tracks that cannot be
    // unprojected or triangulated, or lie behind camera a, never count as
    // inliers.
    virtual bool estimate(const std::array<const Frame*, 2>& referenceFrames,
                          const std::array<const Frame*, 2>& currentFrames,
                          const PointListPair& cameraA, const PointListPair& cameraB,
                          const PoseHints& poseHints, RansacResult& record,
                          std::vector<bool>& mask) = 0;

    static std::unique_ptr<StereoUpright2p> create(const odometry::Parameters& parameters);
};

}  // namespace tracker

#endif
