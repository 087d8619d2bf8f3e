#ifndef TAVIREL_ODOMETRY_TRACKER_FEATURE_HPP
#define TAVIREL_ODOMETRY_TRACKER_FEATURE_HPP

// The tracker's record of one feature track as the odometry reads it: the
// front end's track record (id, the two views' cameras, statuses and pixels,
// and the stereo distance). The trail intake may rewrite the stereo distance
// and drop the second view.

#include "tracker/frames/feature.hpp"

namespace odometry {

using TrackerFeature = tracker::Feature;

// A view of a feature is present when its status is tracked or valid.
inline bool hasView(const TrackerFeature& feature, int view) {
    return TrackerFeature::isTracked(feature.status[static_cast<std::size_t>(view)]);
}

}  // namespace odometry

#endif
