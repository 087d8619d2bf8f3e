#ifndef TAVIREL_SLAM_MAP_POINTS_TRIANGULATOR_HPP
#define TAVIREL_SLAM_MAP_POINTS_TRIANGULATOR_HPP

// New map points of a key frame from its SLAM key points (key points with
// descriptors, detected on the key-frame image):
// - stereo: each key point is followed into the second image of the frame set
//   by the tracker's optical flow and triangulated from the two bearings, or,
//   on a frame set with depth, placed at the measured depth;
// - temporal: key points are paired with the previous key frame's by the
//   epipolar search and triangulated from the two views.
// Every new point takes the next id of the caller's counter, the descriptors
// of its key point and one observation per key frame that saw it.
//
// Owned by the map-point creator and used on its thread; the optical flow may
// use worker threads of its own inside a call.

#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "parameters/parameters.hpp"
#include "slam/camera.hpp"
#include "slam/descriptors/descriptor_source.hpp"
#include "slam/map.hpp"
#include "tracker/frames/frame_set.hpp"
#include "util/se3.hpp"

namespace slam {

class Triangulator {
public:
    virtual ~Triangulator();

    // Pairs `keyFrameKeyPoints` of key frame `keyFrameId` (the candidate
    // included) with `otherKeyPoints` of the other view, whose body frame
    // `relativePose` maps into the key frame's, and triangulates each key
    // point at most once (best descriptor distance first). With
    // otherKeyFrameId ≥ 0 that key frame observes the new points too. Returns
    // the number of points made; 0 without baseline.
    virtual int triangulateWithKeyFrame(Map& map, const Camera& camera, float focalLength,
                                        int otherKeyFrameId, int keyFrameId,
                                        const SingleCameraDescriptorSource& otherKeyPoints,
                                        const SingleCameraDescriptorSource& keyFrameKeyPoints,
                                        const util::SE3& relativePose) = 0;

    // Stereo or depth points of `keyFrameKeyPoints`, seen by `camera` (first
    // image) and `secondCamera`. Key points set aside for the later local-map
    // search or temporal triangulation (outside the stereo overlap, or
    // without depth) go to `leftover`. `newMapPointIds` gets the new points in
    // creation order and `newMapPointKeyPoints`, beside it, the key point each
    // was made from. Returns their number.
    virtual int triangulateStereo(Map& map, const tracker::FrameSet& frameSet, const Camera& camera,
                                  const Camera& secondCamera, float focalLength,
                                  const SingleCameraDescriptorSource& keyFrameKeyPoints,
                                  SingleCameraDescriptorSource& leftover,
                                  std::vector<int>& newMapPointIds,
                                  std::vector<int>& newMapPointKeyPoints, KeyFrame& keyFrame) = 0;

    // A copy of the image: nothing is drawn.
    virtual cv::Mat debugImage(const cv::Mat& image) const = 0;
};

// The stereo overlap rectangle comes from `frameSet`'s configuration: the
// first rectangle of the first tracker frame's image that the second one also
// sees. `mapPointIdCounter` is the caller's and must outlive the triangulator.
std::unique_ptr<Triangulator> createTriangulator(const tracker::FrameSet& frameSet,
                                                 int* mapPointIdCounter,
                                                 const odometry::Parameters& parameters);

}  // namespace slam

#endif
