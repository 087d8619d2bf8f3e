#ifndef TAVIREL_ODOMETRY_PIPELINE_EKF_VIO_ADAPTER_HPP
#define TAVIREL_ODOMETRY_PIPELINE_EKF_VIO_ADAPTER_HPP

// The odometry view of the filter back end: answers from the filter and the
// camera trail, with per-camera world poses of every trail frame rebuilt by
// `updateTrackData` before the tracker runs and before the frame's records are
// attached.
//
// Owned by the filter session; used on its processing thread only. The filter,
// the trail and the parameters must outlive it.

#include <memory>
#include <vector>

#include "odometry/vio_adapter.hpp"

namespace odometry {

class CameraTrail;
class EKF;

class EKFVioAdapter : public VioAdapter {
public:
    static std::unique_ptr<EKFVioAdapter> create(const EKF& ekf, const CameraTrail& trail,
                                                 const Parameters& parameters);

    // `frames` holds the frame set's tracker frames by camera index (null: none).
    virtual void updateTrackData(const std::vector<tracker::Frame*>& frames) = 0;
};

}  // namespace odometry

#endif
