#ifndef TAVIREL_ODOMETRY_FILTER_VISUAL_UPDATE_DEBUG_HPP
#define TAVIREL_ODOMETRY_FILTER_VISUAL_UPDATE_DEBUG_HPP

// The pixels of a visual-update debug record: the predicted and measured
// normalised coordinates of a track's entries projected into their cameras.

#include <vector>

#include <Eigen/Core>

#include "odometry/camera_trail.hpp"
#include "odometry/frame_debug_data.hpp"

namespace tracker {
class Frame;
}

namespace odometry {

// Fills the four pixel vectors of `record` (sized 2 × (largest frame index + 1),
// zero where nothing is stored; entry u at 2 × its frame index): entries of
// camera `firstCamera` go to the first pair, the others to the second. A failed
// projection leaves zeros; a null frame of an entry's camera fails the internal
// check util::kCheckVisualUpdateDebugFrame.
void fillDebugPixels(VisualUpdateDebugRecord& record, const std::vector<tracker::Frame*>& frames,
                     const std::vector<TrackFrameRef>& entries, const Eigen::VectorXd& predicted,
                     const Eigen::VectorXd& measured, std::int32_t firstCamera);

}  // namespace odometry

#endif
