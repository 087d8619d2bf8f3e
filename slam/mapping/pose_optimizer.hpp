#ifndef TAVIREL_SLAM_MAPPING_POSE_OPTIMIZER_HPP
#define TAVIREL_SLAM_MAPPING_POSE_OPTIMIZER_HPP

// Refines one key frame's pose (normally the candidate's) against the map:
// the key frame, its fixed predecessor and the fixed, well-observed map
// points with descriptors that it sees are copied into a scratch map and
// solved there, the key frame's outlier observations are removed from the
// real map, and the pose is written back only when enough support is left.
// A key frame that carries an absolute pose sample instead re-optimises the
// poses of all key frames and merges them back, moving the points of the
// key frames that moved.
//
// One per SLAM runner, used on its thread. Not thread-safe.

#include <memory>

#include <opencv2/core.hpp>

#include "parameters/parameters.hpp"
#include "slam/map.hpp"

namespace slam {

class PoseOptimizer {
public:
    virtual ~PoseOptimizer();
    // `linkOnly`: only the odometry link and the key frame's own pose samples
    // constrain it (no map points, no outlier removal). False when the solve
    // fails or too few map points or inliers support the pose; the pose is
    // then unchanged (outlier observations removed stay removed).
    virtual bool optimizePose(Map& map, KeyFrame& keyFrame, bool linkOnly) = 0;
    // A copy of the image: nothing is drawn.
    virtual cv::Mat debugImage(const Map& map, const cv::Mat& image,
                               const KeyFrame& keyFrame) const = 0;
    virtual bool isDebugEnabled() const = 0;
    // Found to be an outlier by the last pass that looked for outliers.
    virtual bool isOutlier(int mapPointId) const = 0;
    // The map point took part in the last pose optimisation.
    virtual bool containsMapPoint(int mapPointId) const = 0;
};

std::unique_ptr<PoseOptimizer> createPoseOptimizer(const odometry::Parameters& parameters);
// Kept by reference: a temporary would be gone before the first call.
std::unique_ptr<PoseOptimizer> createPoseOptimizer(const odometry::Parameters&& parameters) =
    delete;

}  // namespace slam

#endif
