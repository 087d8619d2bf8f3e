#ifndef TAVIREL_ODOMETRY_PIPELINE_DEFAULT_BACK_END_HPP
#define TAVIREL_ODOMETRY_PIPELINE_DEFAULT_BACK_END_HPP

// The back ends that Control runs in an engine built by the API, chosen by
// the parameters: the filter session, or the optimisation-path session.

#include "odometry/pipeline/back_end.hpp"

namespace odometry {

// Both functions of the factory are set. Until a session exists in this
// build, `create` fails with the engine error "No odometry back end is
// available in this build; only recording-only engines can be made.".
BackEndFactory defaultBackEndFactory();

}  // namespace odometry

#endif
