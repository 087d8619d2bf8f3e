#ifndef TAVIREL_ODOMETRY_FILTER_TRACKER_OUTPUT_INTAKE_HPP
#define TAVIREL_ODOMETRY_FILTER_TRACKER_OUTPUT_INTAKE_HPP

// The tracker's output of one frame set into the camera trail: every feature
// becomes an observation of the newest trail frame (normalised coordinates,
// rolling-shutter readout position, and for two-camera features the two-view
// stereo point with its Jacobian and covariance), and the index of every
// feature that produced one becomes a candidate of the visual update. Lost
// tracks are pruned from the trail and the frame's debug data is filled.
//
// Stateless; runs on the odometry thread once per processed frame, after the
// session added the trail frame and before the visual update.

#include <cstdint>
#include <vector>

#include "odometry/camera_trail.hpp"
#include "odometry/frame_debug_data.hpp"
#include "odometry/output.hpp"
#include "odometry/tracker_feature.hpp"
#include "parameters/parameters.hpp"

namespace tracker {
class Frame;
}

namespace odometry {

// `frames` holds the frame set's frames by camera index (null: no frame). The
// output's focal length is set from the first frame's camera. `features` is
// read and partly rewritten (a missing stereo distance is filled in; a stereo
// view beyond the distance limit is dropped). `candidates` is cleared and
// receives the feature indices that gave an observation. A feature whose
// present views cannot all be unprojected (a null frame among them), or whose
// stereo pair does not triangulate, is skipped. A pair without a baseline (the
// depth view of an aligned RGB-D pair) has nothing to triangulate: its point
// is the feature's distance along the first view's ray, with the depth error
// scaled by the tracker's depth error scale; without a distance the feature
// keeps its first view only. An empty frame list throws std::out_of_range
// "invalid vector subscript".
void addTrackerOutputToTrail(CameraTrail& trail, std::vector<TrackerFeature>& features,
                             Output& output, std::vector<std::uint64_t>& candidates,
                             const std::vector<tracker::Frame*>& frames,
                             const Parameters& parameters, FrameDebugData* debug);

// The stereo covariance rescale of the intake: the standard deviation of the
// point along the unit bearing `bearing` of its first view is multiplied by
// `scale`, the rest of its Cartesian covariance kept; the covariance is that of
// `point` (inverse-depth form) and is replaced in place.
void rescaleStereoCovariance(const Eigen::Vector3d& point, const Eigen::Vector3d& bearing,
                             float scale, Eigen::Matrix3d& covariance);

}  // namespace odometry

#endif
