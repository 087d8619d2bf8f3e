#ifndef TAVIREL_SLAM_MAP_POINTS_DEDUPLICATOR_HPP
#define TAVIREL_SLAM_MAP_POINTS_DEDUPLICATOR_HPP

// Merges map points recognised as the same physical point: for each pair the
// first point (queryIdx) is kept, every key frame that observed only the
// second one (trainIdx) now observes the first one with the same record, and
// the second point goes. The kept point keeps its position and descriptors.
//
// Owned by the component that finds the pairs (loop closure, relocalisation,
// the descriptor-tracker map-point creator); used on its thread.

#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "parameters/parameters.hpp"
#include "slam/map.hpp"

namespace slam {

class Deduplicator {
public:
    // A kept id missing from the map is the map's lookup error, raised before
    // anything of that pair changes. A pair whose removed point is already
    // gone (or equals its kept point) changes nothing.
    virtual void deduplicate(Map& map, const std::vector<cv::DMatch>& pairs) = 0;
    virtual ~Deduplicator();
};

// The parameters are not read.
std::unique_ptr<Deduplicator> createDeduplicator(const odometry::ParametersSlam& parameters);

}  // namespace slam

#endif
