#ifndef TAVIREL_SLAM_MAP_POINTS_MAP_POINT_CHECKS_HPP
#define TAVIREL_SLAM_MAP_POINTS_MAP_POINT_CHECKS_HPP

// Internal-check numbers of the map-point components (SLAM block). They sit
// here rather than in util/check_ids.hpp so that adding one does not rebuild
// the whole tree; tests name the constants.

namespace slam {

// A map-point creator made for a frame set without tracker frames.
constexpr int kCheckMapPointCreatorNoFrames = 6830;

}  // namespace slam

#endif
