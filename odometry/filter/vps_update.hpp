#ifndef TAVIREL_ODOMETRY_FILTER_VPS_UPDATE_HPP
#define TAVIREL_ODOMETRY_FILTER_VPS_UPDATE_HPP

// The VPS update of the visual update (visual_update.hpp). Internal to the
// filter library; runs on the filter thread.

#include <cstdint>
#include <vector>

#include "odometry/camera_trail.hpp"
#include "odometry/filter/ekf.hpp"
#include "odometry/filter/fixed_point_rows.hpp"
#include "odometry/frame_debug_data.hpp"
#include "odometry/pipeline/synced_sample.hpp"

namespace tracker {
class Frame;
}

namespace odometry {

// Samples farther than this from every trail frame are discarded (seconds).
constexpr double kVpsMaxFrameTimeDifference = 0.2;

std::int32_t updateWithVpsSample(const ExternalUpdateContext& context, EKF& ekf, CameraTrail& trail,
                                 const std::vector<tracker::Frame*>& frames,
                                 const VpsSample& sample, FrameDebugData* debug);

}  // namespace odometry

#endif
