// The filter session's point clouds: without SLAM the depth cloud of every
// frame set and the lidar cloud of the newest sweep go to the debug hook (the
// depth frame keeps its colours for the mapper).

#include "odometry/pipeline/session_impl.hpp"
#include "tracker/frames/frame_set.hpp"
#include "util/pose_math.hpp"

namespace odometry {

void Session::pointCloudStep(const SyncedSample& sample) {
    lidar.add(sample.lidar);
    const int trailLength = adapter->getTrailLength();
    if (trailLength > 0)
        lidar.prune(adapter->getTrailPoseTime(trailLength - 1));
    if (trackerFrames.empty() || !trackerFrames[0])
        return;
    pointClouds->process(pointFeatures, *adapter, *sample.frames, trackerFrames);
    if (lidar.samples().empty())
        return;
    const Eigen::Matrix4d cameraPose = util::inversePoseToMatrixTimes(
        ekf->getPosition(), ekf->getOrientation(), frameImuToCamera(*trackerFrames[0]));
    pointClouds->computeLidarCloud(*adapter, lidar.samples(), lidarCloud,
                                   sample.frames->frameNumber, -1.0, cameraPose);
}

}  // namespace odometry
