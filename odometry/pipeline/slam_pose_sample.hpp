#ifndef TAVIREL_ODOMETRY_PIPELINE_SLAM_POSE_SAMPLE_HPP
#define TAVIREL_ODOMETRY_PIPELINE_SLAM_POSE_SAMPLE_HPP

// An absolute measurement (an external pose, or a GNSS position) as the pose
// sample that goes to SLAM with a key frame: referenced to an odometry pose
// of the back end's trail, in the first camera's frame. Free functions, used
// by the SLAM hand-over on the processing thread.

#include <vector>

#include "odometry/pipeline/external_measurements.hpp"
#include "slam/slam.hpp"
#include "util/se3.hpp"

namespace tracker {
class Frame;
}

namespace odometry {

class VioAdapter;
struct Parameters;

// Finds the two odometry poses around `time` (the current pose counts as the
// newest) and gives the reference pose's time in `referenceTime` and, when
// `relative` is given, the pose interpolated at `time` relative to the
// reference pose. The reference pose is the newer of the two; with
// `useTrailTimes` clear the current pose's time is reported until the
// measurement lies between two trail poses. False when `time` is after the
// current pose or before every trail pose.
bool interpolateTrailPose(const VioAdapter& adapter, bool useTrailTimes, double time,
                          double& referenceTime, util::SE3* relative);

// The measurement as a SLAM pose sample: invalid when the trail does not
// cover its time; with orientation (external poses with the SLAM orientation
// switch) the camera pose at the reference time, else the position with an
// unknown (infinite-variance) orientation.
slam::SlamPoseSample toSlamPoseSample(const ExternalPoseMeasurement& measurement,
                                      const VioAdapter& adapter, bool isGnss,
                                      const std::vector<tracker::Frame*>& trackerFrames,
                                      const Parameters& parameters);

}  // namespace odometry

#endif
