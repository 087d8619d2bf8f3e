#ifndef TAVIREL_ODOMETRY_PIPELINE_DEFAULT_BACK_END_HPP
#define TAVIREL_ODOMETRY_PIPELINE_DEFAULT_BACK_END_HPP

// The back ends that Control runs in an engine built by the API, chosen by
// the parameters: the filter session, or the optimisation-path session.

#include "odometry/pipeline/back_end.hpp"

namespace odometry {

// Both functions of the factory are set: the filter session with the
// engine's tracker control (BackEnd::factory). The optimisation path is not
// in this build; asking for it is an engine error of the session.
BackEndFactory defaultBackEndFactory();

}  // namespace odometry

#endif
