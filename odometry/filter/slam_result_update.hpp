#ifndef TAVIREL_ODOMETRY_FILTER_SLAM_RESULT_UPDATE_HPP
#define TAVIREL_ODOMETRY_FILTER_SLAM_RESULT_UPDATE_HPP

// The SLAM-result update of the visual update (visual_update.hpp gives what
// each mode does). Internal to the filter library; runs on the filter thread.

#include <vector>

#include "odometry/camera_trail.hpp"
#include "odometry/filter/ekf.hpp"
#include "odometry/filter/fixed_point_rows.hpp"
#include "odometry/filter/visual_update.hpp"
#include "parameters/parameters.hpp"
#include "slam/slam.hpp"

namespace tracker {
class Frame;
}

namespace odometry {

// Modes of slamOdometryUpdateMode.
enum SlamUpdateMode : int {
    kSlamUpdateNone = 0,
    kSlamUpdateMapPointsInKeyFrames = 1,
    kSlamUpdateMapPoints = 2,
    kSlamUpdateTrackPoints = 3,
    kSlamUpdateStatePoints = 4,
    kSlamUpdatePoses = 5,
    kSlamUpdatePosePair = 6,
};

// Internal check kCheckSlamMapPointUpdateLimit for a configuration with SLAM
// updates and a map-point limit below 1.
void checkSlamUpdateParameters(const Parameters& parameters);

void updateWithSlamResult(const ExternalUpdateContext& context, EKF& ekf, CameraTrail& trail,
                          const std::vector<tracker::Frame*>& frames,
                          const slam::Slam::Result& result,
                          const std::vector<SlamMatchedFrame>& matched);

}  // namespace odometry

#endif
