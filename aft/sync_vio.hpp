#ifndef TAVIREL_AFT_SYNC_VIO_HPP
#define TAVIREL_AFT_SYNC_VIO_HPP

// The factory of the optimisation-path VIO driver.

#include <memory>

#include "slam/slam_aft.hpp"

namespace api {
class OutputProcessor;
}
namespace odometry {
class DebugAPI;
struct Parameters;
}  // namespace odometry

namespace aft {

// The engine's optimisation VIO driver; empty when the build holds none (as
// this one does), which the optimisation-path session reports as
// "unsupported in the build".
std::unique_ptr<slam::SlamAft> createSyncVio(const odometry::Parameters& parameters,
                                             api::OutputProcessor* outputProcessor,
                                             odometry::DebugAPI* debugAPI);

}  // namespace aft

#endif
