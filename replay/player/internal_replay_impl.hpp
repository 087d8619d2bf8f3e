#ifndef TAVIREL_REPLAY_PLAYER_INTERNAL_REPLAY_IMPL_HPP
#define TAVIREL_REPLAY_PLAYER_INTERNAL_REPLAY_IMPL_HPP

// The one implementation of the replay, private to the player. Split by
// concern: replay_construction.cpp (building from the builder's settings),
// replay_loop.cpp (playing lines, close, the small operations),
// frame_step.cpp (one sample into the engine), replay_outputs.cpp (outputs,
// their frames and the latency statistics).
//
// Threads: the reading thread (the replay thread or the host's) reads the
// input chain and posts jobs; the queue's worker runs the frame step; the
// engine's threads run the frame-set and output functions. `frameSetMutex`
// and the latency mutexes are leaf locks; the flags and the speed are atomic.

#include <atomic>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "replay/filters/input_filters.hpp"
#include "replay/player/internal_replay.hpp"
#include "replay/player/replay_builder_data.hpp"
#include "replay/player/replay_engine.hpp"
#include "replay/player/replay_latency_stats.hpp"
#include "replay/player/replay_pacer.hpp"
#include "replay/video/video_input.hpp"
#include "tavirel/input_frame.hpp"
#include "tracker/frames/frame_set.hpp"
#include "tracker/stereo/undistorter.hpp"
#include "util/allocator.hpp"
#include "util/bounded_processing_queue.hpp"
#include "util/timer_stats.hpp"
#include "util/warning.hpp"

namespace replay {

class InternalReplayImpl : public InternalReplay {
public:
    explicit InternalReplayImpl(ReplayBuilderData& data);
    ~InternalReplayImpl() override;

    void startReplay() override;
    void runReplay() override;
    bool replayOneLine() override;
    void setPlaybackSpeed(double speed) override;
    void setDryRun(bool dryRun) override;
    void setOutputCallback(const OutputCallback& callback) override;
    void setExtendedOutputCallback(const ExtendedOutputCallback& callback) override;
    void close() override;

    void setInputCallback(const InputCallback& callback) override;
    void setInputTimeCallback(const InputTimeCallback& callback) override;
    void setVisualizationEnabled(bool enabled) override;
    void connectDebugAPI(odometry::DebugAPI& debugApi) override;
    void addInputFilter(int kind) override;
    CommandLineParameters* getCommandLineParameters() override;
    api::InternalAPI* getVio() override;
    std::vector<std::string> inputChain() const override;
    const util::TimerStats* latencyStatistics() const override;
    SkippedInput skippedInput() const override;

private:
    // replay_construction.cpp
    void assembleConfiguration(ReplayBuilderData& data);
    void loadCalibration(ReplayBuilderData& data, const std::unique_ptr<VideoInputSet>& videos);
    void assembleInputChain(const std::string& folder, std::unique_ptr<VideoInputSet> videos);
    void wrapInput(std::shared_ptr<odometry::InputFilter> filter, const std::string& name);

    // frame_step.cpp
    void frameStep(const odometry::InputSample& sample);
    double pace(const odometry::InputSample& sample);
    void sensorInputs(const odometry::InputSample& sample);
    // Runs one engine input of the sample; an error skips the sample.
    template <class Input>
    void feed(const odometry::InputSample& sample, const char* kind, Input&& input);
    void skipSample(const odometry::InputSample& sample, const char* kind, const char* why);
    void framesStep(const odometry::InputSample& sample);
    void trackerFrameSetMode(const odometry::InputSample& sample, int frameNumber);
    void inputFrameSetMode(const odometry::InputSample& sample, int frameNumber);
    // A stereo pair whose images differ in size or format, one entry each.
    void stereoFrameSet(double time, const util::Bitmap& first, const util::Bitmap& second,
                        int frameNumber);

    // The host's output callbacks as the engine's output function holds them:
    // a copy made when it is installed, never written afterwards, so the
    // output threads read it without a lock.
    struct OutputCallbacks {
        OutputCallback output;
        ExtendedOutputCallback extended;
    };

    // replay_outputs.cpp
    // Installs the output function over `next`; throws, changing nothing,
    // when the engine refuses it (once it has begun processing).
    void installOutputFunction(const OutputCallbacks& next);
    void handleOutput(const std::shared_ptr<const tavirel::VioOutput>& output,
                      const OutputCallbacks& host);
    // Whether the calling thread is delivering an output of this replay (or
    // of any engine), where waiting for the replay's end would wait for the
    // calling thread itself.
    bool onDeliveryThread() const;
    void addRgbFrame(const tavirel::VioOutput& output, int tag,
                     std::vector<std::shared_ptr<const tavirel::Frame>>& frames);
    // The colour frame in the undistorted camera (made on first use).
    std::shared_ptr<util::Bitmap> undistortColour(const util::Bitmap& image);
    void addCameraFrames(const tavirel::VioOutput& output, int tag,
                         std::vector<std::shared_ptr<const tavirel::Frame>>& frames);
    std::shared_ptr<util::Bitmap> copyBitmap(const util::Bitmap& bitmap);

    // The end of the replay: waits for every job, then destroys the engine.
    // Rethrows `earlierError` (a job's error that a post already reported)
    // or else the first error of the jobs and the engine.
    void endReplay(std::exception_ptr earlierError = nullptr);
    // Waits until every job posted so far has run; the first error among
    // them is returned, later ones are warned of.
    std::exception_ptr drainQueue();

    std::shared_ptr<CommandLineParameters> parameters;
    bool feedVio = true;
    std::unique_ptr<std::thread> replayThread;
    std::unique_ptr<util::BoundedProcessingQueue> queue;
    std::atomic<double> playbackSpeed{1.0};
    std::atomic<bool> started{false};
    std::atomic<bool> closeRequested{false};
    std::atomic<bool> finished{false};
    // The engine failed for good (set by the worker, read by the reader).
    std::atomic<bool> engineFailed{false};
    InputCallback inputCallback;
    InputTimeCallback inputTimeCallback;
    // What the setters installed last (the setters' thread only).
    OutputCallbacks outputCallbacks;
    std::unique_ptr<VideoInput> rgbVideo;
    std::shared_ptr<const tavirel::Camera> rgbCamera;
    std::shared_ptr<const tracker::Camera> rgbModel;  // the model behind rgbCamera
    tavirel::Matrix4x4 rgbToPrimary{};
    // Made on the first colour frame to undistort (output thread only).
    std::unique_ptr<tracker::Undistorter> rgbUndistorter;
    std::shared_ptr<const tavirel::Camera> rgbUndistortedCamera;
    std::mutex frameSetMutex;
    // Copies handed to hosts, by colour format, width and height.
    std::map<std::tuple<tavirel::ColorFormat, int, int>,
             std::unique_ptr<util::Allocator<util::Bitmap>>>
        bitmapPools;
    std::deque<std::shared_ptr<const tracker::FrameSet>> recentFrameSets;
    std::unique_ptr<ReplayLatencyStats> latency;
    // The engine, until the end of the replay takes it (on the reading
    // thread) while the host may call the setters and getVio: `engineMutex`
    // guards the pointer; the engine itself is destroyed outside it.
    std::unique_ptr<ReplayEngine> vio;
    mutable std::mutex engineMutex;
    std::shared_ptr<odometry::InputI> reader;
    int rgbFrameNumber = 1;
    std::shared_ptr<odometry::InputFilter> input;
    std::shared_ptr<odometry::InputFilterGnssPause> gnssPause;
    std::shared_ptr<odometry::InputFilterSimulatedOcclusion> simulatedOcclusion;
    std::shared_ptr<std::vector<int>> cameraIndices;
    std::unique_ptr<util::TimerStats> replayTimer;
    ReplayClock clock;
    std::unique_ptr<ReplayPacer> pacer;
    std::vector<std::string> chainNames;
    std::atomic<std::size_t> skippedSamples{0};
    util::RepeatedWarning skippedSampleWarning;  // worker only

    // The frame step's work area, reused from line to line (worker only).
    struct WorkArea {
        tracker::FrameSet trackerFrameSet;
        std::vector<tavirel::InputFrame> inputEntries;
        std::vector<tavirel::DescriptorFeatureList> descriptorViews;
        std::vector<std::vector<tavirel::DescriptorFeature>> descriptorBuffers;
        std::atomic<bool> depthFeatures{false};
        std::atomic<bool> alignedDepth{false};
        tracker::FrameSet::FrameList frameList;  // output function only
    } work;
};

}  // namespace replay

#endif
