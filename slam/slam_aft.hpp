#ifndef TAVIREL_SLAM_SLAM_AFT_HPP
#define TAVIREL_SLAM_SLAM_AFT_HPP

// The optimisation-based VIO driver as the optimisation-path session sees it:
// it integrates every IMU sample, decides which frames become key-frame
// candidates, and runs the optimisation step for an accepted candidate,
// filling the odometry output (tracking label, pose, pose trail, map
// points). The driver may run its SLAM side on a thread of its own; the
// session does not see it.
//
// Owned by the optimisation-path session; called on its processing thread.

#include <array>
#include <memory>

#include <Eigen/Core>

#include "odometry/output.hpp"
#include "tracker/tracker_control.hpp"
#include "util/point_cloud.hpp"

namespace tracker {
class FrameSet;
}

namespace slam {

class SlamAft {
public:
    struct VioSample {
        double time = 0;
        bool hasFrame = false;
        // Gyroscope then accelerometer.
        std::array<float, 6> imu{};
        Eigen::Vector3d startPosition = Eigen::Vector3d::Zero();
        // x, y, z, w: the conjugate of the session's w-first start orientation.
        Eigen::Vector4f startOrientation = Eigen::Vector4f(0, 0, 0, 1);
    };

    // An absolute pose (or, from GNSS, position) measurement for a frame.
    struct PosePrior {
        double time = 0;
        Eigen::Vector3d position = Eigen::Vector3d::Zero();
        // w first; all zero for a position-only prior.
        Eigen::Vector4d orientation = Eigen::Vector4d::Zero();
        Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
        double orientationVariance = 0;
        bool fromGnss = false;
    };

    struct FrameInput {
        std::shared_ptr<tracker::FrameSet> frameSet;
        odometry::TrackerControl::Output trackerOutput;
        util::PointCloud pointCloud;
        // The frame set's index number (its running count).
        int frameSetIndex = -1;
        bool hasPosePrior = false;
        PosePrior posePrior;
        // The frame carries a marker: its key frame gets a marker pose
        // sample (and with it a velocity prior). The session never sets it.
        bool marker = false;
    };

    virtual ~SlamAft() = default;
    // Stores the sample and asks for a key-frame candidate; false when the
    // candidate is refused, and always for a sample without a frame. Fills
    // the driver's predicted position and (w-first) orientation.
    virtual bool addVioSample(const VioSample& sample, Eigen::Vector3d& predictedPosition,
                              Eigen::Vector4d& predictedOrientation) = 0;
    // Runs the optimisation step of the accepted candidate and fills `output`;
    // false when no candidate is pending.
    virtual bool processFrame(const FrameInput& input, odometry::Output& output) = 0;
};

}  // namespace slam

#endif
