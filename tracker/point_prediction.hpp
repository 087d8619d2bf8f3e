#ifndef TAVIREL_TRACKER_POINT_PREDICTION_HPP
#define TAVIREL_TRACKER_POINT_PREDICTION_HPP

// Where the points of one frame appear in another, from the odometry's camera
// poses and track points when it has a pose, else from the fixed rig geometry
// between two cameras of one frame set with the scene at an assumed distance.
// The tracker control builds its predictor from this for each call.

#include <cstdint>
#include <vector>

#include "parameters/parameters.hpp"
#include "tracker/frames/feature.hpp"

namespace odometry {
class VioAdapter;
}

namespace tracker {

// One output point per input point, in order; a point that cannot be carried
// over is copied unchanged. `a` (`b`) is 1 when frame A (B) belongs to the
// previous frame set, 0 for the current one. Without a pose, points between
// frame sets are returned unchanged.
void predictPoints(const odometry::VioAdapter& adapter, const odometry::Parameters& parameters,
                   const std::vector<Feature::Point>& points, const std::vector<std::int32_t>& ids,
                   const Frame& frameA, const Frame& frameB, int a, int b,
                   std::vector<Feature::Point>& out);

}  // namespace tracker

#endif
