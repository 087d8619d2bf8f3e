/*
 * Constructs a replay by merging its configuration, opening the recording, loading the
 * calibration, building the engine and stacking filters on the recorded input. The order matters:
 * the merged parameters steer the later steps, video setup supplies the image scales that go with
 * the calibration, and the engine is built only once its builder holds both texts. The engine
 * builder inside the shared settings is changed on the way. The input chain comes last and takes
 * over the opened videos.
 */
#include <cmath>
#include <sstream>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "api/builder_data.hpp"
#include "api/types/camera_impl.hpp"
#include "replay/input/frame_rate_scan.hpp"
#include "replay/input/input_jsonl.hpp"
#include "replay/player/internal_replay_impl.hpp"
#include "replay/player/video_setup.hpp"
#include "util/check_ids.hpp"
#include "util/error.hpp"
#include "util/file_utils.hpp"
#include "util/threads.hpp"
#include "util/timer_stats.hpp"

namespace replay {

namespace {

// Fixed by the texts that reports of replay failures carry.
constexpr int kCheckRgbToPrimaryRows = util::kCheckReplayRgbToPrimaryRows;
constexpr int kCheckRgbToPrimaryRowLength = util::kCheckReplayRgbToPrimaryRowLength;

// Callers read an empty result as "no such file" and decide themselves whether that is an error.
std::string folderFile(const std::string& folder, const char* name) {
    return util::findFileInParentFolders(util::joinPath(folder, name), 1);
}

// The auxiliary colour camera of the calibration: its transform to the
// primary camera and its camera model. Nothing without "auxiliary".
void parseAuxiliaryCamera(const nlohmann::json& calibration, tavirel::Matrix4x4& rgbToPrimary,
                          std::shared_ptr<const tavirel::Camera>& rgbCamera,
                          std::shared_ptr<const tracker::Camera>& rgbModel) {
    if (!calibration.is_object() || !calibration.contains("auxiliary"))
        return;
    // A copy that outlives the reference into it (the type check of an array).
    const auto auxiliary = calibration.at("auxiliary").get<nlohmann::json::array_t>();
    // Only the first entry is used. at() throws on an empty array, and likewise for an absent
    // required key below.
    const nlohmann::json& camera = auxiliary.at(0);
    const nlohmann::json& rows = camera.at("rgbToPrimary");
    const std::size_t n = rows.size();
    // The matrix must be square, 3x3 or 4x4: the row count also serves as the required length of
    // each row.
    util::check(n == 3 || n == 4, kCheckRgbToPrimaryRows);
    for (std::size_t r = 0; r < n; ++r) {
        util::check(rows[r].size() == n, kCheckRgbToPrimaryRowLength);
        for (std::size_t c = 0; c < n; ++c)
            rgbToPrimary[r][c] = rows[r][c].get<double>();
    }
    // A 3x3 input fills only the upper left block, so the corner is set here to complete the
    // homogeneous matrix. The other cells of the fourth row and column keep the values they came
    // in with. A 4x4 input brings its own corner.
    if (n == 3)
        rgbToPrimary[3][3] = 1.0;
    tracker::CameraDefinition definition;
    definition.focalLengthX = camera.at("focalLengthX").get<double>();
    definition.focalLengthY = camera.at("focalLengthY").get<double>();
    definition.principalPointX = camera.at("principalPointX").get<double>();
    definition.principalPointY = camera.at("principalPointY").get<double>();
    definition.model = 0;
    // The key's presence alone switches the model number from 0 to 2, even when its list is empty.
    if (camera.contains("distortionCoefficients")) {
        definition.model = 2;
        definition.distortionCoefficients =
            camera.at("distortionCoefficients").get<std::vector<double>>();
    }
    const int width = camera.at("imageWidth").get<int>();
    const int height = camera.at("imageHeight").get<int>();
    rgbModel = tracker::buildCamera(definition, width, height);
    // Wraps the model built just above, so both outputs describe the same camera.
    rgbCamera = std::make_shared<api::InternalAPI::CameraImpl>(rgbModel);
}

void requireImu(const std::string& jsonlPath) {
    const ImuLines imu = scanImuLines(jsonlPath);
    if (imu.gyroscope && imu.accelerometer)
        return;
    // One kind at least is absent here, so the last branch can only mean that gyroscope lines
    // exist and accelerometer lines do not.
    const char* missing = !imu.gyroscope && !imu.accelerometer
                              ? "no IMU data (no gyroscope and no accelerometer lines)"
                          : !imu.gyroscope ? "no gyroscope lines"
                                           : "no accelerometer lines";
    util::throwError("The recording %s has %s; the odometry needs both.", jsonlPath.c_str(),
                     missing);
}

}  // namespace

// The clock is chosen by `now` alone: if it is empty the steady clock replaces both members,
// otherwise the given clock is taken whole. cameraIndices starts as an empty shared list, passed
// to the video setup and later shared with the image reading filter.
InternalReplayImpl::InternalReplayImpl(ReplayBuilderData& data)
    : cameraIndices(std::make_shared<std::vector<int>>()),
      clock(data.clock.now ? data.clock : ReplayClock::steady()) {
    // Has to come first: it creates `parameters`, which the next line dereferences.
    assembleConfiguration(data);
    const odometry::Parameters& p = parameters->parameters;

    // A negative size is raised to 0 before the cast; unsigned conversion would turn -1 into
    // 18446744073709551615.
    queue = std::make_unique<util::BoundedProcessingQueue>(
        static_cast<std::uint64_t>(std::max(0, p.odometry.replayQueueSize)), "replayQueue");

    // The timer and the latency statistics are created only when timing is on, so their users must
    // allow for null.
    if (p.odometry.timingStatistics) {
        const bool history = p.odometry.timingStatisticsHistory;
        util::enableGlobalTimerStats(history);
        replayTimer = std::make_unique<util::TimerStats>("Replay", history);
        latency = std::make_unique<ReplayLatencyStats>(history);
    }

    reader = odometry::createInputJSONL(data.folder, parameters->parameters);
    // The odometry cannot run without inertial data: say so at once rather
    // than drop every frame set. (Engine stand-ins replay anything.)
    if (!data.engineFactory)
        requireImu(reader->dataFolder());
    VideoSetup setup =
        setupVideoInputs(data.folder, data.ffmpeg, *parameters, *reader, *cameraIndices);
    // Must precede loadCalibration, which reads the auxiliary colour camera only if rgbVideo is
    // set. The video set itself is only lent to that call and is moved away later, into the input
    // chain.
    rgbVideo = std::move(setup.rgbVideo);
    loadCalibration(data, setup.videos);

    // Either way the engine builder already carries the merged configuration, the calibration and
    // the image scales, so neither branch may move above loadCalibration.
    if (data.engineFactory)
        vio = data.engineFactory(data.vioBuilder);
    else
        vio = createReplayEngine(data.vioBuilder.build());
    // The bare reader is the innermost link; the filters wrap it one after another.
    input = reader;
    chainNames.push_back("InputJSONL");
    assembleInputChain(data.folder, std::move(setup.videos));

    if (parameters->options.openvx)
        util::throwError("Compiled without OpenVX support.");
    const std::string cores = p.odometry.replayCpuCores;
    // Runs as a queue task so that the affinity applies to the thread working the queue, not to
    // the one constructing the replay. The string is captured by value because the task may run
    // after this local is gone.
    if (!cores.empty())
        queue->enqueue([cores] { util::setCpuAffinity(cores); }, true);
}

// Merges the settings in layers, where a later layer replaces what an earlier one set: builder
// fields, YAML text, JSON text, then the arguments. With a start time of 5 from the builder, a
// skipUntilSeconds in the configuration therefore decides. Command line parameters given by the
// caller are used in place, not copied, so the caller's object changes too.
void InternalReplayImpl::assembleConfiguration(ReplayBuilderData& data) {
    parameters = data.commandLineParameters ? data.commandLineParameters
                                            : std::make_shared<CommandLineParameters>(0, nullptr);
    playbackSpeed = 1.0;
    odometry::Parameters& p = parameters->parameters;
    if (data.hasStopTime)
        parameters->options.runUntilSeconds = data.stopTime;
    if (data.hasStartTime)
        p.odometry.skipUntilSeconds = data.startTime;
    // The default of -1 means no override, and 0 is treated the same way.
    if (data.videoFpsOverride > 0)
        p.tracker.targetFrameRate = data.videoFpsOverride;
    if (!data.frameWidthOverride.empty())
        p.tracker.targetFrameWidth = data.frameWidthOverride;

    std::string candidate;
    if (!data.ignoreFolderConfiguration)
        candidate = folderFile(data.folder, "vio_config.yaml");
    // An explicit path beats the folder's file and applies even when the folder configuration is
    // ignored. It must exist, whereas a folder without vio_config.yaml is accepted.
    if (!data.parametersPath.empty()) {
        if (!util::fileExists(data.parametersPath))
            util::throwError("Custom parameters not found at %s.", data.parametersPath.c_str());
        candidate = data.parametersPath;
    }

    api::BuilderData& engine = api::builderData(data.vioBuilder);
    std::string text = candidate.empty() ? std::string() : util::readFile(candidate);
    // The newline keeps the last line of the file apart from the first appended one: "a: 1" and
    // "b: 2" would otherwise join into "a: 1b: 2". The joined text goes back into the engine
    // builder, so engine and replay read the same configuration.
    if (!engine.configurationYaml.empty())
        text += "\n" + engine.configurationYaml;
    engine.configurationYaml = text;

    // Recorded data is played whole: a frame input waits for room in the
    // engine's frame queue instead of thinning it, so a replay faster than
    // the engine processes every frame. The configuration may still say no.
    p.odometry.blockingReplay = true;
    if (!text.empty()) {
        std::istringstream stream(text);
        odometry::parseParametersYaml(p, stream);
    }
    // Assigned after the YAML was parsed, so the option replaces a value from there; the JSON
    // below can still change it.
    p.slam.nonBlockingResponses = parameters->options.noWaitingForResultsReplay;
    if (!engine.configurationJson.empty()) {
        std::istringstream stream(engine.configurationJson);
        odometry::parseParametersJson(p, stream);
    }
    // Parsed after both configuration texts so that an explicit argument has the last word.
    if (data.argumentCount > 0)
        parameters->parse(data.argumentCount, data.arguments, true);
    // The display options ask the trackers for what a visualisation draws. An
    // option left at its default keeps what the configuration chose (a
    // parameter set may ask for the detection masks itself).
    const CommandLineOptions& options = parameters->options;
    if (options.displayOpticalFlow != CommandLineOptions::DisplayOpticalFlow::NONE)
        p.tracker.trackerVisualizationMode = options.displayOpticalFlow;
    if (options.displayStereoEpipolarCurves !=
        CommandLineOptions::DisplayStereoEpipolarCurves::NONE)
        p.tracker.stereoDebugMode = options.displayStereoEpipolarCurves;
    if (options.displayFeatureDetectionMask)
        p.tracker.copyDetectionMasks = true;
    const int logLevel = parameters->options.logLevel;
    // Levels above 3 are capped, so 5 gives verbosity 3. Levels below 2 leave the configured
    // verbosity alone.
    if (logLevel == 2)
        p.verbosity = 2;
    else if (logLevel >= 3)
        p.verbosity = 3;

    // Gives the engine builder the very object merged here, rather than leaving it with the texts
    // alone.
    engine.presetParameters = parameters;
}

// Picks the calibration text, checks it and stores it in the engine builder with the image scales.
// JSON already set on the engine builder wins over both files, yet a custom path is still checked
// for existence.
void InternalReplayImpl::loadCalibration(ReplayBuilderData& data,
                                         const std::unique_ptr<VideoInputSet>& videos) {
    std::string path;
    const std::string& custom = parameters->options.calibrationPath;
    if (!custom.empty()) {
        if (!util::fileExists(custom))
            util::throwError("Custom calibration not found at %s.", custom.c_str());
        path = custom;
    } else {
        path = folderFile(data.folder, "calibration.json");
    }

    api::BuilderData& engine = api::builderData(data.vioBuilder);
    std::string text = engine.calibrationJson;
    const bool fromFile = text.empty() && !path.empty();
    if (fromFile)
        text = util::readFile(path);
    if (text.empty())
        util::throwError("No calibration found. Place `calibration.json` in the data folder.");
    // With exceptions switched off, bad input yields a discarded value instead of a throw, which
    // lets the error name the file if the text came from one.
    nlohmann::json calibration = nlohmann::json::parse(text, nullptr, false);
    if (calibration.is_discarded()) {
        if (fromFile)
            util::throwError("The calibration %s is not valid JSON.", path.c_str());
        util::throwError("The calibration is not valid JSON.");
    }
    engine.calibrationJson = text;

    // With a stereo calibration a missing video of camera 1 would make every
    // frame set monocular, which the engine refuses; name the file instead.
    const nlohmann::json* cameras = calibration.is_object() && calibration.contains("cameras")
                                        ? &calibration.at("cameras")
                                        : nullptr;
    if (parameters->parameters.tracker.useStereo && reader->videoCount() == 1 && cameras &&
        cameras->is_array() && cameras->size() >= 2) {
        const std::string base = util::joinPath(data.folder, "data2");
        util::throwError(
            "No video of camera 1 (%s.mkv, .mp4, .avi, .mov or frames2/), though the "
            "calibration has %zu cameras; set `useStereo: False` to replay camera 0 alone.",
            base.c_str(), cameras->size());
    }

    // The settings are shared between builder copies and outlive one build, so entries from an
    // earlier build must go before new ones are appended.
    engine.cameraScaleOverrides.clear();
    engine.cameraTargetWidths.clear();
    for (const auto& entry : videos->sizes) {
        engine.cameraScaleOverrides.push_back(entry.second.scale);
        // An unscaled camera gets -1 in place of a width. Scale 0.5 with target width 640 adds 0.5
        // and 640; scale 1.0 adds 1.0 and -1.
        engine.cameraTargetWidths.push_back(entry.second.scale == 1.0 ? -1
                                                                      : entry.second.targetWidth);
    }
    if (rgbVideo)
        parseAuxiliaryCamera(calibration, rgbToPrimary, rgbCamera, rgbModel);
}

// The filter must have been created around the current `input`, because this assignment replaces
// it and a link left out would be lost. chainNames grows in step, innermost name first.
void InternalReplayImpl::wrapInput(std::shared_ptr<odometry::InputFilter> filter,
                                   const std::string& name) {
    input = std::move(filter);
    chainNames.push_back(name);
}

// Builds the chain from the inside out: each filter receives what the ones added before it let
// through, so the order of these blocks is part of the behaviour.
void InternalReplayImpl::assembleInputChain(const std::string& folder,
                                            std::unique_ptr<VideoInputSet> videos) {
    const odometry::Parameters& p = parameters->parameters;
    const CommandLineOptions& o = parameters->options;
    const int repeat = p.odometry.replayRepeatCount;
    // Read before `videos` is moved into the image filter; afterwards the pointer is null.
    const int frameSubsampling = videos->frameSubsampling;
    if (repeat != 1)
        wrapInput(odometry::createFilterRepeatInput(input, repeat), "FilterRepeatInput");
    wrapInput(
        odometry::createFilterReadImages(input, cameraIndices, std::move(videos),
                                         p.odometry.decodeVideo, p.tracker.cameraImageRotations),
        "FilterReadImages");
    if (repeat == 1)
        wrapInput(odometry::createFilterConsecutiveCheck(input, p.odometry.consecutiveCheck),
                  "FilterConsecutiveCheck");
    if (frameSubsampling > 1)
        wrapInput(odometry::createFilterFrameSub(input, frameSubsampling), "FilterFrameSub");
    if (p.tracker.imuSubsampling > 1)
        wrapInput(odometry::createFilterImuSub(input, p.tracker.imuSubsampling), "FilterImuSub");
    if (!p.odometry.pauseData.empty())
        wrapInput(odometry::createFilterPauseData(input, p.odometry.pauseData, p.tracker),
                  "FilterPauseData");
    if (!o.poseOffset.empty())
        wrapInput(odometry::createFilterPoseOffset(input, o.poseOffset), "FilterPoseOffset");
    // Only a positive limit counts, so a stop time of 0 leaves the replay unlimited.
    if (o.runUntilSeconds > 0)
        wrapInput(odometry::createFilterRunUntil(input, o.runUntilSeconds), "FilterRunUntil");
    if (p.odometry.skipUntilSeconds > 0)
        wrapInput(odometry::createFilterSkipUntil(input, p.odometry.skipUntilSeconds),
                  "FilterSkipUntil");
    // Here 0 is a real limit and only a negative value means none. The filter sits outside the
    // skip filter and so works on what that one passes on.
    if (o.maxFrames >= 0)
        wrapInput(odometry::createFilterMaxFrames(input, static_cast<std::size_t>(o.maxFrames)),
                  "FilterMaxFrames");
    if (p.tracker.intensityMatchingWeight > 0)
        wrapInput(odometry::createFilterMatchIntensities(input, 0, p.tracker),
                  "FilterMatchIntensities");
    // A second filter of the same kind, this time with index 1. It needs two camera indices, and
    // with both filters active the name appears twice in chainNames.
    if (p.tracker.useStereo && cameraIndices->size() >= 2 && p.tracker.intensityMatchingStereo)
        wrapInput(odometry::createFilterMatchIntensities(input, 1, p.tracker),
                  "FilterMatchIntensities");
    // The descriptor filters come last, so they work on the output of the intensity matching.
    if (p.tracker.useOrbDescriptors)
        wrapInput(odometry::createFilterOrbDetector(input, p), "FilterOrbDetector");
    if (p.tracker.readFreakDescriptors)
        wrapInput(odometry::createFilterFreakParser(input, folder), "FilterFreakParser");
    if (p.tracker.detectFreakDescriptors)
        wrapInput(odometry::createFilterFreakDetector(input, folder, p.tracker),
                  "FilterFreakDetector");
}

}  // namespace replay
