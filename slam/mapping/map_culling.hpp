#ifndef TAVIREL_SLAM_MAPPING_MAP_CULLING_HPP
#define TAVIREL_SLAM_MAPPING_MAP_CULLING_HPP

// Keeps the SLAM map lean after each committed key frame: drops the map
// points only the just-superseded key frame supports (unless they carry
// descriptors, which re-recognition needs), thins the weakly observed
// described points of a key frame a few places back, once no new key frame
// can observe them any more, and bounds the number of key frames by removing
// the oldest.
//
// One per SLAM runner, used on its thread.

#include <memory>

#include "parameters/parameters.hpp"
#include "slam/map.hpp"

namespace slam {

class MapCulling {
public:
    virtual ~MapCulling();
    virtual void cullPreviousKeyFrame(Map& map, const KeyFrame& keyFrame) = 0;
    // True when it removed the oldest key frame.
    virtual bool cullOldKeyFrame(Map& map) = 0;
};

std::unique_ptr<MapCulling> createMapCulling(const odometry::ParametersSlam& parameters);
// Kept by reference: a temporary would be gone before the first culling.
std::unique_ptr<MapCulling> createMapCulling(const odometry::ParametersSlam&& parameters) = delete;

}  // namespace slam

#endif
