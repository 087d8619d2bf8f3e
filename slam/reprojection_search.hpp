#ifndef TAVIREL_SLAM_REPROJECTION_SEARCH_HPP
#define TAVIREL_SLAM_REPROJECTION_SEARCH_HPP

// Matches image key points that carry descriptors against map points seen
// from one camera of one key frame. Map points and key points become unit
// bearings in that camera; the map points within a small cone around a key
// point's bearing (found through a grid over the stereographic projection of
// the bearings) are compared by descriptor, with gates on scale and viewing
// direction, and the best distance within the kind's threshold proposes a
// match. A one-to-one filter can then keep the best match per key point and
// per map point.
//
// Owned by the map-point creator, the triangulator's epipolar search and
// re-recognition, each its own; scratch state is kept between calls, so one
// thread at a time.

#include <functional>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "parameters/parameters.hpp"
#include "slam/camera.hpp"
#include "slam/map.hpp"
#include "slam/map_records.hpp"

namespace slam {

// One descriptor of an image point. Consecutive elements with the same group
// id are one image point with several descriptors.
struct KeyPointWithDescriptorObservation {
    KeyPointWithDescriptorObservation(float x, float y, int groupId,
                                      const DescriptorObservationView& observation)
        : x(x), y(y), groupId(groupId), observation(observation) {}

    float x;  // image pixels of the camera
    float y;
    int groupId;
    DescriptorObservationView observation;
};

class ReprojectionSearch {
public:
    virtual ~ReprojectionSearch();
    // Replaces `matches` with {queryIdx = the first element of the key-point
    // group, trainIdx = map-point id, imgIdx = −1, distance}, in ascending
    // distance, equal distances by group and then in the order of
    // `mapPointIds`; with `unique` each key point and
    // each map point at most once. Map points that are missing, lack
    // descriptors, fail `filter` (an empty filter passes all), sit at the
    // camera centre or behind the projection plane are skipped, as are key
    // points whose pixel does not convert.
    virtual void searchByReprojection(
        const Map& map, const KeyFrame& keyFrame, const Camera& camera,
        const std::vector<int>& mapPointIds,
        const std::vector<KeyPointWithDescriptorObservation>& keyPoints,
        const std::function<bool(const MapPoint&)>& filter, bool unique,
        std::vector<cv::DMatch>& matches) = 0;
    // A new cone half-angle for later calls; returns its cosine.
    virtual double setMaxAngle(float degrees) = 0;
    virtual bool isDebugEnabled() const = 0;
    // A copy of the image: nothing is drawn.
    virtual cv::Mat debugImage(const cv::Mat& image) const = 0;
};

// With the cone `slam.reprojectionSearchAngle` and the ratio
// `slam.maxDescriptorDistanceRatio`, and the properties of
// `slam.descriptorType` (whose unknown kinds fail there).
std::unique_ptr<ReprojectionSearch> createReprojectionSearch(
    const odometry::ParametersSlam& parameters);

}  // namespace slam

#endif
