/*
 * tavirel_replay: plays a recording folder (data.jsonl, the cameras' videos,
 * calibration.json, an optional vio_config.yaml here or in the parent folder)
 * through the engine as fast as it goes and prints how it did:
 *
 *   build/tools/replay/tavirel_replay data/sample/recording
 *
 * Frames processed, the share of TRACKING outputs, the data time of the first
 * one, the time per frame set and the real-time factor; when data.jsonl holds
 * groundTruth lines, also the trajectory error after yaw and translation
 * alignment and the final drift. --output writes the trajectory as JSON lines.
 */

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tools/tool_arguments.hpp"
#include "tools/trajectory_bench/recording.hpp"
#include "tools/trajectory_bench/trajectory_metrics.hpp"
#include "tools/trajectory_bench/trajectory_runner.hpp"
#include "util/error.hpp"

namespace {

// Turns a command line into one replay of a recording and a printed report. main hands parse and
// run to tools::runTool; parse fills an Options value and throws UsageError for input it rejects,
// and run takes that value, reads the recording, replays it and derives the figures from the
// outputs. The list of outputs is split into all poses and TRACKING poses, which feed both the
// shares and the error lines. The trajectory file is written last, so a failure there comes after
// the report has been printed.
const char* const kUsage =
    "usage: tavirel_replay [options] RECORDING_FOLDER\n"
    "Replays a recording folder through the engine and prints frames processed, the share\n"
    "of TRACKING outputs, timing and, with ground truth in data.jsonl, the trajectory error.\n"
    "  --output FILE            write the trajectory as JSON lines\n"
    "  --speed X                playback speed, 1 = real time (as fast as possible)\n"
    "  --stop SECONDS           stop at this data time\n"
    "  --ignore-configuration   do not read the folder's vio_config.yaml\n";

// The negative defaults of speed and stop mean "not given". parse accepts only positive values for
// both, so a user cannot enter the marker by hand.
struct Options {
    std::string folder;
    std::string output;
    double speed = -1.0;
    double stop = -1.0;
    bool ignoreConfiguration = false;
};

using tools::UsageError;

// Sets help and keeps reading, so a bad argument after --help still throws. A repeated option
// overwrites the earlier value, while a second folder is an error.
Options parse(int argc, char** argv, bool& help) {
    Options o;
    help = false;
    for (tools::ArgumentReader arguments(argc, argv); arguments.next();) {
        const std::string& option = arguments.option();
        if (option == "--help" || option == "-h") {
            help = true;
        } else if (option == "--output") {
            o.output = arguments.value();
            if (o.output.empty())
                throw UsageError("--output needs a file name");
        } else if (option == "--speed") {
            o.speed = arguments.number();
            // The negated range test also rejects NaN, because every comparison with NaN is false;
            // writing it as speed <= 0 || speed > 1000 would let NaN through.
            if (!(o.speed > 0.0 && o.speed <= 1000.0))
                throw UsageError("--speed expects a number above 0, at most 1000");
        } else if (option == "--stop") {
            o.stop = arguments.number();
            // Zero is refused along with negatives, which lets run use stop > 0.0 as the test for
            // a given limit. NaN fails here too.
            if (!(o.stop > 0.0 && o.stop < 1e9))
                throw UsageError("--stop expects a positive number of seconds");
        } else if (option == "--ignore-configuration") {
            o.ignoreConfiguration = true;
        } else if (!option.empty() && option[0] == '-') {
            // A lone "-" ends up here as well. An empty argument does not: it is stored as the
            // folder, which stays empty, and so leads to the "no recording folder" error below.
            throw UsageError("unknown option " + option);
        } else if (!o.folder.empty()) {
            throw UsageError("one recording folder only");
        } else {
            o.folder = option;
        }
    }
    // With help requested the folder may be missing, so "--help" alone returns normally.
    if (o.folder.empty() && !help)
        throw UsageError("no recording folder");
    return o;
}

const char* statusName(tavirel::TrackingStatus status) {
    switch (status) {
        case tavirel::TrackingStatus::INIT:
            return "INIT";
        case tavirel::TrackingStatus::TRACKING:
            return "TRACKING";
        case tavirel::TrackingStatus::LOST_TRACKING:
            return "LOST_TRACKING";
    }
    // Reached only by a value outside the three enumerators; it keeps the function from running
    // off its end without a return value.
    return "UNKNOWN";
}

// Writes one JSON object per output, whatever its status, and replaces an existing file. Throws if
// the file cannot be opened or the stream has failed by the end of the loop.
void writeTrajectory(const std::string& path, const std::vector<bench::RunOutput>& outputs) {
    std::ofstream out(path, std::ios::trunc);
    if (!out)
        util::throwError("cannot write %s", path.c_str());
    for (const bench::RunOutput& o : outputs) {
        const bench::TimedPose& p = o.pose;
        // Each %.9g number takes at most 16 characters, so eight of them with the fixed text and
        // the longest status stay well below 400. Adding fields means checking this again, since
        // snprintf would cut the line and lose its newline.
        char line[400];
        std::snprintf(line, sizeof(line),
                      "{\"orientation\":{\"w\":%.9g,\"x\":%.9g,\"y\":%.9g,\"z\":%.9g},"
                      "\"position\":{\"x\":%.9g,\"y\":%.9g,\"z\":%.9g},\"status\":\"%s\","
                      "\"time\":%.9g}\n",
                      p.orientation.w(), p.orientation.x(), p.orientation.y(), p.orientation.z(),
                      p.position.x(), p.position.y(), p.position.z(), statusName(o.status), p.time);
        out << line;
    }
    // A stream's failure state persists, so one test after the loop catches a failed insertion at
    // any earlier line.
    if (!out)
        util::throwError("could not write %s", path.c_str());
}

// The trajectory error of the given outputs against the truth, or why there is none.
void printErrors(const char* label, const std::vector<bench::TimedPose>& estimate,
                 const std::vector<bench::TimedPose>& truth) {
    if (estimate.size() < 2) {
        std::printf("%-22s no trajectory error: fewer than two such outputs\n", label);
        return;
    }
    // An evaluation that throws becomes a printed reason, so the other error line and the
    // trajectory file still follow.
    try {
        const bench::TrajectoryErrors e = bench::evaluateTrajectory(estimate, truth);
        std::printf(
            "%-22s ATE RMSE %.3f m after yaw and translation alignment (%d poses, "
            "%.2f m of path, %.1f %%); final drift %.3f m (%.1f %%), yaw %.2f deg\n",
            label, e.ateYawTranslation.rmse, e.count, e.pathLength, e.ateYawTranslationPercent,
            e.drift.position, e.drift.percent, e.drift.yawDegrees);
    } catch (const std::exception& error) {
        std::printf("%-22s no trajectory error: %s\n", label, error.what());
    }
}

int run(const Options& options) {
    bench::Recording recording = bench::readRecording(options.folder, false);
    bench::ReplayRunnerOptions replayOptions;
    replayOptions.speed = options.speed;
    replayOptions.ignoreFolderConfiguration = options.ignoreConfiguration;
    replayOptions.stopTime = options.stop;
    // With a stop time only the frame sets before it count, so the shares and the time per set
    // below are not diluted by frames that were never due for replay.
    const std::size_t frameSets =
        options.stop > 0.0 ? recording.frameSetsBefore(options.stop) : recording.frameTimes.size();
    std::printf("replaying %s (%zu frame sets, %d cameras) through the engine\n",
                options.folder.c_str(), frameSets, recording.cameraCount);
    // Pushes the line out before the long replay; otherwise it could sit in the buffer when stdout
    // is a pipe or file.
    std::fflush(stdout);
    const bench::RunResult result = bench::createReplayRunner(replayOptions)->run(recording);

    const std::vector<bench::RunOutput>& outputs = result.outputs;
    std::vector<bench::TimedPose> all, tracking;
    for (const bench::RunOutput& o : outputs) {
        all.push_back(o.pose);
        if (o.status == tavirel::TrackingStatus::TRACKING)
            tracking.push_back(o.pose);
    }
    const double firstFrame = recording.frameTimes.empty() ? 0.0 : recording.frameTimes.front();
    // The zero case must be caught first: frameSets is unsigned, so 0 - 1 would wrap to a huge
    // index. With 100 sets before the stop time, the last one is index 99.
    const double lastFrame = frameSets == 0 ? firstFrame : recording.frameTimes[frameSets - 1];
    std::printf("%-22s %zu outputs for %zu frame sets\n", "frames processed", outputs.size(),
                frameSets);
    // The engine delivers no INIT outputs by default: the share of frame sets
    // says how much of the recording was tracked.
    std::printf("%-22s %.1f %% of the outputs, %.1f %% of the frame sets\n", "TRACKING",
                outputs.empty() ? 0.0 : 100.0 * tracking.size() / outputs.size(),
                frameSets == 0 ? 0.0 : 100.0 * tracking.size() / frameSets);
    // front() on an empty vector is undefined, hence the separate branch.
    if (tracking.empty())
        std::printf("%-22s never\n", "first TRACKING");
    else
        std::printf("%-22s %.3f s after the first frame\n", "first TRACKING",
                    tracking.front().time - firstFrame);
    const double seconds = result.processingSeconds;
    std::printf("%-22s %.2f ms (%.2f s in all)\n", "time per frame set",
                frameSets == 0 ? 0.0 : 1000.0 * seconds / frameSets, seconds);
    // Data time divided by processing time, so above 1 is faster than real time: 25 s of data
    // processed in 2.5 s gives 10.00. A zero processing time prints 0 instead of dividing.
    std::printf("%-22s %.2f (%.2f s of data)\n", "real-time factor",
                seconds > 0.0 ? (lastFrame - firstFrame) / seconds : 0.0, lastFrame - firstFrame);
    if (recording.groundTruth.size() >= 2) {
        printErrors("all outputs", all, recording.groundTruth);
        printErrors("TRACKING outputs", tracking, recording.groundTruth);
    } else {
        std::printf("no groundTruth lines: no trajectory error\n");
    }
    if (!options.output.empty()) {
        writeTrajectory(options.output, outputs);
        std::printf("trajectory written to %s\n", options.output.c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return tools::runTool("tavirel_replay", kUsage, argc, argv, parse, run);
}
