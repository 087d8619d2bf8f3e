#ifndef TAVIREL_TRACKER_BEARING_VIEW_HPP
#define TAVIREL_TRACKER_BEARING_VIEW_HPP

// What the cameras see, as the tracker control judges visual stationarity: per
// tracker camera, the unit ray of each track's first observation by track id.
// Two views are the same when enough tracks are common to both and nearly all
// of those kept their bearing.

#include <cstdint>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>

#include "parameters/parameters.hpp"
#include "tracker/frames/feature.hpp"

namespace tracker {

class Frame;

using BearingMap = std::unordered_map<std::int32_t, Eigen::Vector3f>;
using BearingView = std::vector<BearingMap>;

// Rebuilds `view` from the tracks (its maps cleared, not freed; sized to the
// frame count when empty): valid first observations of present cameras whose
// pixel unprojects.
void buildBearingView(const std::vector<Feature>& tracks, const std::vector<Frame*>& frames,
                      BearingView& view);

// True when `current` matches `reference`: at least maxTracks x the common
// share of tracks common to both, and at least the unchanged share of those
// within the angle tolerance. An empty view never matches.
bool sameBearingView(const BearingView& reference, const BearingView& current,
                     const odometry::ParametersTracker& parameters);

}  // namespace tracker

#endif
