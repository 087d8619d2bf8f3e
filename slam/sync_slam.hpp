#ifndef TAVIREL_SLAM_SYNC_SLAM_HPP
#define TAVIREL_SLAM_SYNC_SLAM_HPP

// The filter path's synchronous SLAM step: it owns the SLAM map and every
// SLAM component, runs one step per key-frame candidate that the runner hands
// in, reports the step in a Slam::Result, drives the mapper and the dense
// reconstruction, and at destruction finishes, saves and reports the map.
//
// Owned by the SLAM runner and used by one thread at a time (the SLAM thread,
// or the runner's caller when SLAM runs inline).

#include <memory>

#include "slam/slam.hpp"

namespace api {
class OutputProcessor;
}
namespace odometry {
struct Parameters;
}

namespace slam {

class DebugPublisher;

class SyncSlam {
public:
    // Where the last step spent its time, in seconds of wall clock.
    struct StepTimings {
        // Candidate key frame, point cloud, ICP odometry refinement.
        double candidate = 0;
        // Local-map tracking or relocalisation.
        double tracking = 0;
        // Loop-closure search and closure.
        double loopSearch = 0;
        // Bundle adjustment and gravity alignment.
        double optimization = 0;
        double total = 0;
    };

    virtual ~SyncSlam();
    // One step for `input`; fills `result` from scratch. Always true; errors
    // are thrown.
    virtual bool process(const Slam::Input& input, Slam::Result& result) = 0;
    virtual const StepTimings& lastStepTimings() const = 0;
};

// Built at the runner's first input, whose frame set names the cameras.
// `outputProcessor` and `debugPublisher` may be null; both outlive the step.
std::unique_ptr<SyncSlam> createSyncSlam(const odometry::Parameters& parameters,
                                         const Slam::Input& firstInput,
                                         api::OutputProcessor* outputProcessor,
                                         DebugPublisher* debugPublisher);

}  // namespace slam

#endif
