#ifndef TAVIREL_REPLAY_PLAYER_REPLAY_BUILDER_DATA_HPP
#define TAVIREL_REPLAY_PLAYER_REPLAY_BUILDER_DATA_HPP

// The settings behind tavirel::Replay::Builder, shared by every copy of one
// builder and handed whole to the replay's construction. The fields without a
// public setter are written by the system's own code (tools, tests).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "parameters/command_line_parameters.hpp"
#include "replay/player/replay_engine.hpp"
#include "tavirel/replay.hpp"

namespace replay {

// The monotonic clock of pacing and latency statistics, in nanoseconds.
struct ReplayClock {
    std::function<std::int64_t()> now;
    std::function<void(std::int64_t)> sleepUntil;  // an absolute time of `now`

    // The system's steady clock.
    static ReplayClock steady();
};

struct ReplayBuilderData : public tavirel::Replay::Builder::Data {
    std::string folder;
    std::string parametersPath;
    tavirel::Vio::Builder vioBuilder;
    bool ffmpeg = true;
    bool ignoreFolderConfiguration = false;
    std::shared_ptr<CommandLineParameters> commandLineParameters;
    int argumentCount = 0;
    const char* const* arguments = nullptr;
    double videoFpsOverride = -1.0;
    std::vector<int> frameWidthOverride;
    double startTime = 0.0;
    double stopTime = 0.0;
    bool hasStartTime = false;
    bool hasStopTime = false;

    // Builds the engine from the completed engine builder; empty: the
    // builder's own build. Tests put an engine stand-in here.
    std::function<std::unique_ptr<ReplayEngine>(const tavirel::Vio::Builder&)> engineFactory;
    // Empty members: the steady clock.
    ReplayClock clock;
};

// The settings of `builder`; internal error for a builder without settings.
ReplayBuilderData& replayBuilderData(const tavirel::Replay::Builder& builder);

}  // namespace replay

#endif
