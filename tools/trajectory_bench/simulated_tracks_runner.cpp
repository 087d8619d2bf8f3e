/*
 * Runs the odometry in memory on the benchmark sequences, either on simulated feature tracks or on
 * rendered images, and returns the outputs in the benchmark's form. One class serves both modes,
 * told apart by its images flag. run() finds the sequence by the recording's name, layers the
 * configuration, installs the hooks and the SLAM probe, runs, and then converts the times and
 * collects the SLAM records. simulatedRecording makes the matching recording, which carries truth
 * but no files, and whose last truth time limits the run.
 */
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "parameters/parameters.hpp"
#include "tools/sim_tracks/simulated_run.hpp"
#include "tools/trajectory_bench/benchmark_sequences.hpp"
#include "tools/trajectory_bench/render_cache.hpp"
#include "tools/trajectory_bench/slam_probe.hpp"
#include "tools/trajectory_bench/trajectory_runner.hpp"
#include "util/error.hpp"

namespace bench {

namespace {

constexpr int kLabelTracking = 2;
constexpr double kTruthRate = 200.0;

// The reference points into `set`, so the caller must keep that vector alive while it uses the
// result; an unknown name throws.
const BenchmarkSequence& findSequence(const std::string& name,
                                      const std::vector<BenchmarkSequence>& set) {
    for (const BenchmarkSequence& s : set) {
        if (s.name == name)
            return s;
    }
    util::throwError("the simulated-tracks runner knows only the benchmark sequences, not `%s`",
                     name.c_str());
}

// The q-quantile (0..1) of the values, in milliseconds: the nearest order statistic.
double quantileMs(std::vector<double> values, double q) {
    if (values.empty())
        return 0.0;
    // Adding 0.5 before the cast rounds to the nearest index: four values at q = 0.5 give 2, the
    // third smallest, and ten values at q = 0.95 give 9.05, cut to 9, the largest.
    const std::size_t at = static_cast<std::size_t>(q * (values.size() - 1) + 0.5);
    // Only the element at `at` has to reach its sorted place, so a full sort is not needed;
    // `values` is a copy, so the caller's order is kept.
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at),
                     values.end());
    return 1e3 * values[at];
}

// "image tracker M / P ms, the rest M / P ms" (median / 95th percentile per
// frame set), or nothing when the run did not time the tracker apart.
std::string trackerSplit(const sim_tracks::RunResult& run) {
    // The two lists are subtracted entry by entry below, so they must be equally long.
    if (run.trackerSeconds.size() != run.frameSetSeconds.size() || run.trackerSeconds.empty())
        return "";
    std::vector<double> rest;
    for (std::size_t i = 0; i < run.frameSetSeconds.size(); ++i)
        rest.push_back(run.frameSetSeconds[i] - run.trackerSeconds[i]);
    char text[160];
    std::snprintf(text, sizeof(text),
                  "; per frame set (median / p95): image tracker %.3f / %.3f ms, the rest "
                  "%.3f / %.3f ms",
                  quantileMs(run.trackerSeconds, 0.5), quantileMs(run.trackerSeconds, 0.95),
                  quantileMs(rest, 0.5), quantileMs(rest, 0.95));
    return text;
}

// A file of its own for each run's debug map, in the temporary folder.
std::string debugMapScratchPath() {
    // The counter keeps the runs of one process apart and the process id keeps simultaneous
    // benchmarks apart; being atomic, it gives no two threads the same number.
    static std::atomic<int> runs{0};
    const std::string name =
        "tavirel-bench-map-" + std::to_string(getpid()) + "-" + std::to_string(runs++) + ".jsonl";
    return (std::filesystem::temp_directory_path() / name).string();
}

// Turns the run's integer label into the public status; a label other than 2 or 3 counts as INIT.
tavirel::TrackingStatus status(int label) {
    switch (label) {
        case 2:
            return tavirel::TrackingStatus::TRACKING;
        case 3:
            return tavirel::TrackingStatus::LOST_TRACKING;
        default:
            return tavirel::TrackingStatus::INIT;
    }
}

class SimulatedTracksRunnerImpl : public TrajectoryRunner {
public:
    SimulatedTracksRunnerImpl(const SimulatedTracksOptions& options, bool images,
                              const ImageRunnerOptions& imageOptions = {})
        : options(options), images(images), imageOptions(imageOptions) {}

    std::string name() const override { return images ? "images" : "simulated-tracks"; }

    RunResult run(const Recording& recording) override {
        const std::vector<BenchmarkSequence> set = benchmarkSequences();
        const BenchmarkSequence& definition = findSequence(recording.name, set);
        // Image mode keeps the config as defined, because the cached renderings used below are
        // made from that same definition.
        sim::SequenceConfig config = images ? definition.config : withFeatures(definition.config);
        if (!images && options.seedOffset != 0) {
            // Shifts the noise draws together and leaves the trajectory settings alone;
            // tracker.seed below is derived from config.seed, so the tracks change as well.
            config.seed += options.seedOffset;
            config.imu.seed += options.seedOffset;
            config.effects.seed += options.seedOffset;
        }
        const bool defaultNoise = images ? imageOptions.defaultNoise : options.defaultNoise;
        const auto sequence = sim::createSequence(config);

        odometry::Parameters parameters;
        std::istringstream yaml(engineConfiguration(
            config, defaultNoise ? NoiseConfiguration::Defaults : NoiseConfiguration::Datasheet));
        // Order matters: the sequence's settings are parsed first, the extra ones over them, and
        // the fields assigned below come last, so that an extra configuration cannot undo them.
        odometry::parseParametersYaml(parameters, yaml);
        const std::string& extra =
            images ? imageOptions.extraConfiguration : options.extraConfiguration;
        // An empty text is replaced by an empty YAML map, so the parser gets a document in either
        // case.
        std::istringstream extraYaml(extra.empty() ? std::string("{}") : extra);
        odometry::parseParametersYaml(parameters, extraYaml);
        parameters.odometry.vioThread = false;
        // Delivery only: every output is kept, so that the share of TRACKING
        // ones can be counted.
        parameters.odometry.emitInitOutputs = true;
        parameters.odometry.emitLostTrackingOutputs = true;

        // SLAM, when the configuration switches it on, is the engine's runner
        // with its steps watched; its final map comes from the debug map
        // file, which the run writes where the configuration names none.
        const std::unique_ptr<SlamProbe> slamProbe = createSlamProbe();
        std::string debugMap = parameters.slam.debugMapJsonPath;
        // Remembers that the path was made up here: only such a file is deleted after the run,
        // while one named by the configuration stays.
        const bool scratchMap = parameters.slam.useSlam && debugMap.empty();
        if (scratchMap) {
            debugMap = debugMapScratchPath();
            parameters.slam.debugMapJsonPath = debugMap;
        }

        sim_tracks::TrackerConfig tracker;
        tracker.stereo = config.cameras.size() > 1;
        tracker.seed = config.seed + 11;
        tracker.maxTracks = options.maxTracks;
        tracker.pixelNoise = options.pixelNoise;
        sim_tracks::RunHooks hooks;
        hooks.dropFrame = [&](int frame) { return sequence->isDropped(frame); };
        hooks.session.weightTracksByTexture = imageOptions.textureWeighting;
        hooks.session.imuRestCheck = images ? imageOptions.imuRestCheck : options.imuRestCheck;
        hooks.session.slamFactory = slamProbe->factory(config.timeOffset);
        // A recording cut short by simulatedRecording passes its limit on through its last truth
        // time; the added nanosecond keeps rounding from excluding a frame at that very time.
        if (!recording.groundTruth.empty())
            hooks.endTime = recording.groundTruth.back().time + 1e-9;
        std::unique_ptr<CachedImages> cached;
        if (images && !imageOptions.renderCache.empty()) {
            // `cached` must live until the run ends, because the hook refers to it, and it accepts
            // frames only in increasing order.
            cached = openRenderCache(*sequence,
                                     ensureRenderedSequence(definition, imageOptions.renderCache,
                                                            imageOptions.renderThreads));
            hooks.frameImages = [&cached](int frame) { return cached->images(frame); };
        }
        const sim_tracks::RunResult run =
            images ? sim_tracks::runImageSequence(*sequence, parameters, hooks)
                   : sim_tracks::runSequence(*sequence, parameters, tracker, hooks);

        RunResult result;
        result.slam = slamProbe->record();
        // A loaded map's key frames are another recording's: not this one's
        // to be compared with its truth.
        const bool loadedMap = !parameters.slam.mapLoadPath.empty();
        if (parameters.slam.useSlam) {
            if (!loadedMap)
                result.slam.keyFrames = readDebugMapJson(debugMap, config.timeOffset);
            if (scratchMap) {
                // With an error code given, a scratch file that cannot be deleted does not throw
                // away a finished run.
                std::error_code ignored;
                std::filesystem::remove(debugMap, ignored);
            }
        }
        for (const sim_tracks::RunOutput& o : run.outputs) {
            RunOutput out;
            // The run's times are on the camera clock; subtracting the offset puts them on the
            // truth's clock, so with an offset of 0.01 s an output at 2.51 becomes 2.50.
            out.pose.time = o.time - config.timeOffset;
            out.pose.position = o.position;
            out.pose.orientation = o.orientation;
            out.status = status(o.label);
            out.positionCovariance = o.positionCovariance;
            result.outputs.push_back(out);
        }
        // Squared because a covariance goes with the square of the noise: a noise scale of 2 gives
        // a covariance scale of 4.
        result.covarianceScale = parameters.odometry.noiseScale * parameters.odometry.noiseScale;
        result.frameSetSeconds = run.frameSetSeconds;
        result.processingSeconds = run.processingSeconds;
        result.note = describe(run, *sequence, recording) + trackerSplit(run) +
                      (defaultNoise ? "; the engine's default IMU noise"
                                    : "; the IMU noise from the datasheet") +
                      (extra.empty() ? "" : "; with the extra configuration") +
                      ((images ? imageOptions.imuRestCheck : options.imuRestCheck)
                           ? "; with the IMU rest check"
                           : "");
        return result;
    }

private:
    sim::SequenceConfig withFeatures(sim::SequenceConfig c) const {
        c.features.landmarkCount = options.landmarks;
        c.features.pixelNoiseStd = 0.0;  // the tracker double adds its own
        c.features.outlierTracks = options.outlierTracks;
        c.features.border = 2;
        return c;
    }

    // The figures the table has no column for.
    std::string describe(const sim_tracks::RunResult& run, const sim::Sequence& sequence,
                         const Recording& recording) const {
        const double firstFrame = sequence.captureTime(0);
        // Stays -1 when no output reached TRACKING, and the note then prints -1.00.
        double firstTracking = -1;
        std::vector<PosePair> pairs;
        for (const sim_tracks::RunOutput& o : run.outputs) {
            if (o.label != kLabelTracking)
                continue;
            if (firstTracking < 0)
                firstTracking = o.time - firstFrame;
            TimedPose estimate{o.time, o.position, o.orientation};
            TimedPose truth;
            // An output without a truth pose at its time is left out of the alignment and the
            // worst error, though it still counts for the first TRACKING time.
            if (!interpolatePose(recording.groundTruth, o.time, 0.5, truth))
                continue;
            pairs.push_back({estimate, truth});
        }
        double worst = 0;
        // With fewer than two pairs nothing is aligned and the worst error stays 0, so 0.000 m in
        // the note can also mean too little to compare.
        if (pairs.size() >= 2) {
            const Eigen::Isometry3d a = alignTrajectories(pairs, Alignment::YawTranslation);
            for (const PosePair& p : pairs)
                worst = std::max(worst, (a * p.estimate.position - p.truth.position).norm());
        }
        char text[512];
        // `n` is the length written so far; the second part is appended there with the room that
        // is left.
        const int n = std::snprintf(
            text, sizeof(text),
            "first TRACKING %.2f s after the first frame, worst TRACKING error %.3f m, "
            "%d back end(s); ",
            firstTracking, worst, run.sessions);
        if (images)
            std::snprintf(
                text + n, sizeof(text) - n,
                "rendered images through the image tracker (%s, not timed)",
                imageOptions.renderCache.empty() ? "rendered live" : "read from the render cache");
        else
            std::snprintf(text + n, sizeof(text) - n,
                          "simulated tracks (%d landmarks, %.2f px noise, %d outlier "
                          "tracks, %d tracks, drops and wrong matches): no image tracker",
                          options.landmarks, options.pixelNoise, options.outlierTracks,
                          options.maxTracks);
        return text;
    }

    SimulatedTracksOptions options;
    bool images;
    ImageRunnerOptions imageOptions;
};

}  // namespace

Recording simulatedRecording(const BenchmarkSequence& sequence, double seconds) {
    Recording r;
    r.name = sequence.name;
    r.folder = "(simulated in memory)";
    r.simulated = true;
    r.gravity = sequence.config.imu.gravity;
    r.cameraCount = static_cast<int>(sequence.config.cameras.size());
    const auto trajectory = sim::createTrajectory(sequence.config.trajectory);
    const double duration = std::min(seconds, sequence.config.trajectory.duration);
    // Each time is computed from the counter instead of being summed, so rounding does not pile
    // up. Both ends count: a duration of one second gives 201 samples, from 0 to 1.
    for (int k = 0; k / kTruthRate <= duration; ++k) {
        const double t = k / kTruthRate;
        const sim::TrajectorySample s = trajectory->evaluate(t);
        r.groundTruth.push_back({t, s.position, s.orientation});
        ImuReading reading;
        // Only the time is filled in: the readings give the recording its IMU time stamps, not
        // measured rates.
        reading.time = t;
        r.gyroscope.push_back(reading);
    }
    return r;
}

std::unique_ptr<TrajectoryRunner> createSimulatedTracksRunner(
    const SimulatedTracksOptions& options) {
    return std::make_unique<SimulatedTracksRunnerImpl>(options, false);
}

std::unique_ptr<TrajectoryRunner> createImageRunner(const ImageRunnerOptions& options) {
    return std::make_unique<SimulatedTracksRunnerImpl>(SimulatedTracksOptions(), true, options);
}

}  // namespace bench
