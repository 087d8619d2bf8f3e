#ifndef TAVIREL_ODOMETRY_PIPELINE_AFT_SESSION_HPP
#define TAVIREL_ODOMETRY_PIPELINE_AFT_SESSION_HPP

// The optimisation-path back end: every synchronised sample goes to the
// optimisation-based VIO driver (slam/slam_aft.hpp), and the session keeps
// only the odometry-side work: feature tracking, depth attachment and lidar
// clouds, pose priors from external poses and GNSS, the tracking-quality
// estimate and the status line. Built instead of the filter session when
// `aftVio` is set. The state block (start pose, ENU origin, the frame input,
// the last output, the lidar sweeps) survives every rebuild; the driver, the
// tracker control, the adapter and the estimators are made again.
//
// Owned by Control and called under its mutex on the processing thread,
// like the filter session; it takes no lock of its own.

#include <memory>

#include "odometry/pipeline/back_end.hpp"
#include "odometry/pipeline/session.hpp"

namespace odometry {

// The parameter record must outlive every session built from it. The driver
// comes from `options.aftDriverFactory` (aft::createSyncVio when empty) at
// the first step; none is the runtime error "unsupported in the build".
std::unique_ptr<BackEnd> createAftSession(const Parameters& parameters,
                                          api::OutputProcessor* outputProcessor,
                                          TrackerControlFactory trackerControlFactory,
                                          const SessionOptions& options = {});

// The replacement of an optimisation-path session around its state block;
// null when `previous` is not one (it is then left as it was).
std::unique_ptr<BackEnd> createAftSessionFrom(std::unique_ptr<BackEnd>& previous);

}  // namespace odometry

#endif
