#ifndef TAVIREL_REPLAY_PLAYER_INTERNAL_REPLAY_HPP
#define TAVIREL_REPLAY_PLAYER_INTERNAL_REPLAY_HPP

// The replay as the system's own code sees it (the command-line tools, the
// Python module, tests): the public operations plus the input callbacks,
// run-time filters and access to the engine and parameters.
//
// The input-callback and filter setters take no lock: call them while no
// line is being played. The output setters, setVisualizationEnabled,
// connectDebugAPI and getVio may be called while the replay plays.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "parameters/command_line_parameters.hpp"
#include "replay/input/input_sample.hpp"
#include "tavirel/replay.hpp"

namespace odometry {
class DebugAPI;
}

namespace api {
class InternalAPI;
}

namespace util {
class TimerStats;
}

namespace replay {

class InternalReplay : public tavirel::Replay {
public:
    using InputCallback = std::function<void(const odometry::InputSample&)>;
    // With the pacing wait of the sample in seconds (0 when not paced).
    using InputTimeCallback = std::function<void(const odometry::InputSample&, double)>;

    // Called on the replay queue's worker with every sample before the engine gets it.
    virtual void setInputCallback(const InputCallback& callback) = 0;
    // Called on the worker after the engine got the sample.
    virtual void setInputTimeCallback(const InputTimeCallback& callback) = 0;
    // Forwarded to the engine; ignored once the replay has ended.
    virtual void setVisualizationEnabled(bool enabled) = 0;
    virtual void connectDebugAPI(odometry::DebugAPI& debugApi) = 0;
    // Kind 0: GNSS pause, kind 1: simulated occlusion. The first call inserts
    // the filter (switched on) as the outermost stage, later calls toggle it;
    // other kinds do nothing.
    virtual void addInputFilter(int kind) = 0;
    virtual CommandLineParameters* getCommandLineParameters() = 0;
    // Null after the end of the replay (and for an engine stand-in).
    virtual api::InternalAPI* getVio() = 0;
    // Names of the input chain's stages, from the reader outwards.
    virtual std::vector<std::string> inputChain() const = 0;
    // The "Latency" timing statistics; null unless timing statistics are on.
    virtual const util::TimerStats* latencyStatistics() const = 0;

    // What the replay skipped so far, each with a (rate-limited) warning,
    // while it went on: data.jsonl lines that could not be used, and samples
    // the engine refused or frame sets that lacked an image of a replayed
    // camera. Safe to call from any thread.
    struct SkippedInput {
        std::size_t lines = 0;
        std::size_t samples = 0;
    };
    virtual SkippedInput skippedInput() const = 0;
};

}  // namespace replay

#endif
