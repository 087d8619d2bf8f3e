#ifndef TAVIREL_SLAM_MAP_POINTS_EPIPOLAR_SEARCH_HPP
#define TAVIREL_SLAM_MAP_POINTS_EPIPOLAR_SEARCH_HPP

// Candidate pairs of key points between two views of one camera, for the
// temporal triangulation: each key point of the other view is placed at five
// depths along its ray (evenly spaced in inverse depth between the nearest
// and farthest triangulation distances), those points are projected into the
// key frame and matched by descriptor within a 10-degree cone (a coarse
// epipolar band), and every (other key point, key-frame key point) pair is
// kept once, best distance first.
//
// Owned by the triangulator; it works in a private scratch map, cleared at
// every call, so one thread at a time.

#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "parameters/parameters.hpp"
#include "slam/camera.hpp"
#include "slam/descriptors/descriptor_source.hpp"
#include "slam/map.hpp"
#include "util/se3.hpp"

namespace slam {

class MonoEpipolarReprojectionErrorSearch {
public:
    virtual ~MonoEpipolarReprojectionErrorSearch();
    // Key frame `keyFrameId` (the candidate included) of `map` sees
    // `keyFrameKeyPoints` with `camera`; the other view sees `otherKeyPoints`
    // with the same camera, its body frame mapped into the key frame's by
    // `relativePose`. Returns {queryIdx = key-frame key point, trainIdx =
    // other key point, imgIdx = −1, distance} in ascending distance, each pair
    // once; the list stays valid until the next call. `map` is only read.
    virtual const std::vector<cv::DMatch>& computeMatches(
        Map& map, int keyFrameId, const SingleCameraDescriptorSource& otherKeyPoints,
        const SingleCameraDescriptorSource& keyFrameKeyPoints, const Camera& camera,
        float focalLength, const util::SE3& relativePose) = 0;
};

std::unique_ptr<MonoEpipolarReprojectionErrorSearch> createMonoEpipolarReprojectionErrorSearch(
    const odometry::Parameters& parameters);

}  // namespace slam

#endif
