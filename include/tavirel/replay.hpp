#ifndef TAVIREL_REPLAY_HPP
#define TAVIREL_REPLAY_HPP

// Plays a recording folder (data.jsonl, calibration.json, an optional
// vio_config.yaml, the cameras' videos or PNG folders) through one engine as
// if the recorded device were live. The host builds a replay from the folder
// and an engine builder, installs its callbacks, and then plays the lines on
// its own thread (runReplay, replayOneLine) or on the replay's thread
// (startReplay). Outputs arrive on the engine's output thread.
//
// The replay owns its engine. Callbacks must be set before the replay starts:
// once the engine has begun processing a setter is refused with an engine
// error and the installed callback stays. A close called from inside a
// callback only requests the close (the replay ends at its next line); a
// close from any other thread waits for the end.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tavirel/frame.hpp"
#include "tavirel/vio.hpp"
#include "tavirel/vio_output.hpp"

namespace tavirel {

class Replay {
public:
    class Builder;
    using OutputCallback = std::function<void(std::shared_ptr<const VioOutput>)>;
    using ExtendedOutputCallback = std::function<void(
        std::shared_ptr<const VioOutput>, const std::vector<std::shared_ptr<const Frame>>&)>;

    // The folder to play and the engine builder whose settings the replay
    // completes (configuration text, calibration, image scales) and builds.
    static Builder builder(const std::string& folder, Vio::Builder vioBuilder);

    virtual ~Replay() = default;

    // Plays on a new replay thread; a second call only warns.
    virtual void startReplay() = 0;
    // Plays every line on the calling thread.
    virtual void runReplay() = 0;
    // Reads and posts one line; false once the replay has ended.
    virtual bool replayOneLine() = 0;
    // 1 real time, 2 twice as fast, 0.5 half speed; 0 or less as fast as the
    // engine goes. Takes effect at the next camera frame.
    virtual void setPlaybackSpeed(double speed) = 0;
    // Lines are read and paced but not given to the engine.
    virtual void setDryRun(bool dryRun) = 0;
    virtual void setOutputCallback(const OutputCallback& callback) = 0;
    // Each output with copies of the camera frames that produced it.
    virtual void setExtendedOutputCallback(const ExtendedOutputCallback& callback) = 0;
    // Waits for the posted lines, ends the replay thread and stops reading.
    virtual void close() = 0;
};

// Settings of a replay to build. Copies share one set of settings: every
// setter changes it and returns a copy.
class Replay::Builder {
public:
    class Data {
    public:
        virtual ~Data() = default;
    };

    Builder() = default;
    explicit Builder(std::shared_ptr<Data> data);

    // Read videos through ffmpeg (default on).
    Builder setFfmpeg(bool ffmpeg) const;
    // Do not read the folder's vio_config.yaml.
    Builder setIgnoreFolderConfiguration(bool ignore) const;
    // Data times (seconds) at which playing starts and stops.
    Builder setStartTime(double seconds) const;
    Builder setStopTime(double seconds) const;

    // Engine errors for an empty folder, missing or invalid calibration and
    // configuration, and the errors of the engine's build.
    std::unique_ptr<Replay> build() const;

    const std::shared_ptr<Data>& data() const { return settings; }

private:
    std::shared_ptr<Data> settings;
};

}  // namespace tavirel

#endif
