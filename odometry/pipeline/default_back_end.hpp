#ifndef TAVIREL_ODOMETRY_PIPELINE_DEFAULT_BACK_END_HPP
#define TAVIREL_ODOMETRY_PIPELINE_DEFAULT_BACK_END_HPP

// The back ends that Control runs in an engine built by the API, chosen by
// the parameters: the filter session, or the optimisation-path session.

#include "odometry/pipeline/back_end.hpp"
#include "odometry/pipeline/slam_handler.hpp"

namespace odometry {

// Both functions of the factory are set: the filter session with the
// engine's tracker control (BackEnd::factory), or with `aftVio` the
// optimisation-path session, whose first step fails with "unsupported in the
// build" while the build holds no VIO driver. `slamFactory` is the SLAM
// runner the filter session runs behind `useSlam` (the engine layer hands
// down slam::createSlam); empty: none.
BackEndFactory defaultBackEndFactory(SlamFactory slamFactory = {});

}  // namespace odometry

#endif
