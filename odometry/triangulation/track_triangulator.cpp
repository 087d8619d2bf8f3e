/*
 * Sizes two of the scratch matrices once and sends each track to one of three methods, with
 * enabled stereo data taking precedence over the linear option and inverse depth as the fallback.
 */
#include "odometry/triangulation/track_triangulator.hpp"

#include <algorithm>

#include "odometry/triangulation/linear_triangulation.hpp"
#include "parameters/parameters.hpp"

namespace odometry {

TrackTriangulator::TrackTriangulator(const Parameters& parameters)
    : parameters(parameters.odometry),
      maxEntryCount(
          2 * static_cast<std::size_t>(std::max(parameters.odometry.cameraTrailLength, 0)) + 2) {
    const Eigen::Index n = static_cast<Eigen::Index>(maxEntryCount - 2) / 2;
    // One column per derivative component: 7 for each of the 2n + 2 entries plus the time shift,
    // so 14n + 15; the normal matrix needs three columns for each. A trail length of 20 gives 42
    // entries and 295 and 885 columns.
    gradientDerivatives.setZero(3, 14 * n + 15);
    normalMatrixDerivatives.setZero(3, 42 * n + 45);
}

TriangulationStatus TrackTriangulator::triangulate(const TriangulationTrack& track,
                                                   TriangulatedPoint& result, DebugAPI* debug) {
    if (track.hasStereo && parameters.useStereoTrackTriangulation)
        return triangulateStereoPoints(track, result, debug);
    if (!parameters.useLinearTrackTriangulation)
        return triangulateInverseDepth(track, result, debug);
    const TriangulationStatus status = triangulateLinear(track, result);
    // A refused system leaves no point to report.
    if (debug && status != kTriangulationPoorlyDetermined) {
        const Eigen::Vector3f p = result.point.cast<float>();
        debug->addTriangulatedPoint(p(0), p(1), p(2));
    }
    return status;
}

}  // namespace odometry
