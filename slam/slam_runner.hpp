#ifndef TAVIREL_SLAM_SLAM_RUNNER_HPP
#define TAVIREL_SLAM_SLAM_RUNNER_HPP

// The engine's SLAM runner: the filter path's door into SLAM. The engine layer
// hands this factory down to the odometry (SessionOptions::slamFactory), which
// sits below the runner and cannot call it itself.

#include <memory>

#include "slam/slam.hpp"

namespace api {
class OutputProcessor;
}
namespace odometry {
struct Parameters;
}

namespace slam {

// `parameters` outlive the runner. `outputProcessor` may be null: the step
// then builds no mapper unless dense reconstruction needs one. With
// slam.asyncChannel the steps run on a SLAM thread of the runner's own
// (pinned to odometry.slamCpuCores when that is set), else inside addInput.
std::unique_ptr<Slam> createSlam(const odometry::Parameters& parameters,
                                 api::OutputProcessor* outputProcessor);

}  // namespace slam

#endif
