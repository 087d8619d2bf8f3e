#ifndef TAVIREL_SLAM_MAPPING_LOOP_CLOSURE_RANSAC_HPP
#define TAVIREL_SLAM_MAPPING_LOOP_CLOSURE_RANSAC_HPP

// Checks map-point correspondences geometrically: each pairs a map point the
// query key frame observes (its own point) with an old map point believed to
// be the same. The key frame's observations of its own points give image
// rays, the old points world positions; a robust absolute-pose estimate
// finds the camera pose that explains the most pairs, and the pairs are
// reduced to its inliers, one per map point.
//
// Owned by re-recognition; used on its thread.

#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "parameters/parameters.hpp"
#include "slam/camera.hpp"
#include "slam/debug_publisher.hpp"
#include "slam/map.hpp"
#include "util/se3.hpp"

namespace slam {

class LoopClosureRansac {
public:
    struct Result {
        // World to the searched camera, in the old points' frame.
        util::SE3 pose;
        bool solutionFound = false;
        // Filled only with a debug publisher.
        bool finderFlags[2] = {false, false};
    };

    virtual ~LoopClosureRansac();
    // `matches`: queryIdx own map point, trainIdx old map point. On return
    // the verified correspondences (at least slam.reRecognitionMinMatches),
    // sorted by distance, or nothing.
    virtual void estimatePose(const Map& map, const KeyFrame& keyFrame, const Camera& camera,
                              std::vector<cv::DMatch>& matches, Result& result) = 0;
};

std::unique_ptr<LoopClosureRansac> createLoopClosureRansac(const odometry::Parameters& parameters,
                                                           DebugPublisher* debugPublisher);
// Kept by reference: a temporary would be gone before the first call.
std::unique_ptr<LoopClosureRansac> createLoopClosureRansac(const odometry::Parameters&& parameters,
                                                           DebugPublisher* debugPublisher) = delete;

}  // namespace slam

#endif
