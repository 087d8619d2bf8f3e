/*
 * Turns the configured distance limits and the stereo setting into the arguments of the back end's
 * own getTrackPoint.
 */
#include "odometry/vio_adapter.hpp"

#include "parameters/parameters.hpp"

namespace odometry {

bool VioAdapter::getTrackPointWithLimits(int trackId, const Parameters& parameters,
                                         bool noTriangulation, Eigen::Vector3d& out) const {
    const double minDistance = parameters.odometry.minTrackPointDistance;
    // The minimum goes in twice: as the nearest distance accepted from a triangulation and as the
    // lower bound for a point from either source.
    return getTrackPoint(trackId, !parameters.tracker.useStereo && !noTriangulation, minDistance,
                         minDistance, parameters.odometry.maxTrackPointDistance, out);
}

}  // namespace odometry
