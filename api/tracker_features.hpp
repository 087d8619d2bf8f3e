#ifndef TAVIREL_API_TRACKER_FEATURES_HPP
#define TAVIREL_API_TRACKER_FEATURES_HPP

// Features tracked by the host or the camera device, converted into the
// front end's track records. The engine keeps one list and reuses it for every
// frame: after warm-up a conversion allocates only when a frame brings more
// features than any before. Called on the thread that delivers the frame.

#include <cstddef>
#include <vector>

#include "tavirel/input_frame.hpp"
#include "tavirel/types.hpp"
#include "tracker/frames/feature.hpp"

namespace api {

// Empties `out` (keeping its capacity), then appends one record per input
// feature in input order: the id and first-camera point from the input, every
// other field at the value of a record about which nothing is known (second
// point −1, −1). A count above the list's maximum size is a length error.
void toTrackerFeatures(const tavirel::MonocularFeature* features, std::size_t count,
                       std::vector<tracker::Feature>& out);

// The same with the second-camera point filled.
void toTrackerStereoFeatures(const tavirel::StereoFeature* features, std::size_t count,
                             std::vector<tracker::Feature>& out);

}  // namespace api

#endif
