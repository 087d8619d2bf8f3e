#ifndef TAVIREL_SLAM_SLAM_RUNNER_INTERNAL_HPP
#define TAVIREL_SLAM_SLAM_RUNNER_INTERNAL_HPP

// The runner with the making of its synchronous step left to the caller, so
// that tests can drive the runner with a step they control (one that holds on
// a latch, fails on cue or records its destruction). Not for the engine.

#include <functional>
#include <memory>

#include "slam/slam.hpp"
#include "slam/sync_slam.hpp"

namespace slam {

// Called once, at the first input the runner processes, on the thread that
// runs the steps; the arguments are those createSyncSlam takes. Never empty.
using SyncSlamFactory = std::function<std::unique_ptr<SyncSlam>(
    const odometry::Parameters& parameters, const Slam::Input& firstInput,
    api::OutputProcessor* outputProcessor, DebugPublisher* debugPublisher)>;

std::unique_ptr<Slam> createSlam(const odometry::Parameters& parameters,
                                 api::OutputProcessor* outputProcessor,
                                 SyncSlamFactory syncSlamFactory);

}  // namespace slam

#endif
