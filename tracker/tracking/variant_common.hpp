#ifndef TAVIREL_TRACKER_VARIANT_COMMON_HPP
#define TAVIREL_TRACKER_VARIANT_COMMON_HPP

// Status rules shared by the variant trackers that follow one camera pair
// (an image pair, or a colour frame with its depth frame).

#include <cstdint>
#include <vector>

#include "parameters/parameters.hpp"
#include "tracker/frames/feature.hpp"
#include "util/error.hpp"

namespace tracker {

// Both second-observation switches on: a track may gain a second observation.
inline bool mayGainSecondObservation(const odometry::ParametersTracker& p) {
    return p.perCameraTrackFrames && p.allowSecondObservations;
}

// A track that had its first observation only and now has both gets both
// statuses 2 when it may gain a second observation, else its second is refused.
inline void refuseGainedSecondObservations(const std::vector<Feature>& previousTracks,
                                           std::vector<std::int32_t>& first,
                                           std::vector<std::int32_t>& second,
                                           const odometry::ParametersTracker& p) {
    const bool gain = mayGainSecondObservation(p);
    for (std::size_t u = 0; u < previousTracks.size() && u < first.size(); ++u) {
        const Feature& before = previousTracks[u];
        if (!Feature::isTracked(before.status[0]) || Feature::isTracked(before.status[1]))
            continue;
        if (first[u] != kStatusTracked || util::at(second, u) != kStatusTracked)
            continue;
        if (gain)
            first[u] = second[u] = kStatusValid;
        else
            second[u] = kStatusLost;
    }
}

// Tracks of one camera are not kept: a failed second observation fails the first.
inline void dropFirstWhereSecondFailed(std::vector<std::int32_t>& first,
                                       const std::vector<std::int32_t>& second) {
    for (std::size_t u = 0; u < first.size(); ++u)
        if (Feature::isTracked(first[u]) && !Feature::isTracked(util::at(second, u)))
            first[u] = second[u];
}

inline void setFirstObservation(Feature& track, const Feature::Point& point, std::int32_t status) {
    track.point[0] = point;
    track.status[0] = status;
    track.status[1] = kStatusNone;
    track.cameraIndex = {0, -1};
}

inline void setSecondObservation(Feature& track, const Feature::Point& point, std::int32_t status) {
    track.point[1] = point;
    track.status[1] = status;
    track.cameraIndex[1] = 1;
}

}  // namespace tracker

#endif
