#ifndef TAVIREL_SLAM_MAP_POINTS_VIO_MAP_POINT_MATCHER_HPP
#define TAVIREL_SLAM_MAP_POINTS_VIO_MAP_POINT_MATCHER_HPP

// Links a key frame's SLAM key points to the map points the odometry's
// tracks made (through the VIO map-point creator), so that those points get
// descriptors: each track with a measured depth in camera 0 takes the nearest
// unused level-0 key point within slam.vioMatchMaxPixelDistance. With stereo
// input the stereo map point that the same key point produced is merged into
// the track's point (its descriptors move over, the stereo point goes);
// otherwise the key point's descriptors are added with the track point's own
// viewing direction and scale.
//
// Owned by the map-point creator and used on its thread.

#include <cstddef>
#include <memory>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "parameters/parameters.hpp"
#include "slam/descriptors/descriptor_source.hpp"
#include "slam/map.hpp"
#include "tracker/frames/feature.hpp"
#include "tracker/frames/frame_set.hpp"

namespace slam {

class VioMapPointMatcher {
public:
    virtual ~VioMapPointMatcher();
    // `features` are the key frame's tracks (their stereoDistance is the
    // measured depth), `featureToMapPoint` maps track ids to map points, and
    // `stereoMapPointIds` with `stereoKeyPoints` beside it are the stereo
    // points of this key frame and the key point each came from. Returns the
    // number of key points matched; 0 with the distance limit negative.
    virtual std::size_t match(Map& map, const tracker::FrameSet& frameSet,
                              const std::vector<tracker::Feature>& features,
                              const SingleCameraDescriptorSource& keyFrameKeyPoints,
                              const std::vector<int>& stereoMapPointIds,
                              const std::vector<int>& stereoKeyPoints, const KeyFrame& keyFrame,
                              const absl::flat_hash_map<int, int>& featureToMapPoint) = 0;
};

std::unique_ptr<VioMapPointMatcher> createVioMapPointMatcher(
    bool useStereo, const odometry::ParametersSlam& parameters);

}  // namespace slam

#endif
