/*
 * tavirel_trajectory_bench: accuracy and speed of the engine on recordings
 * with ground truth.
 *
 * Without folders it runs the fixed set of benchmark sequences, generating the
 * ones missing from the cache folder first (minutes of rendering, once):
 *
 *   build/tools/trajectory_bench/tavirel_trajectory_bench
 *
 * and writes, per sequence, metrics.json and trajectory.png under the output
 * folder, then prints one table. Each generated sequence keeps a few rendered
 * frames in its previews/ folder. Timing runs on one CPU core (the thread is
 * pinned before the run; threads the engine starts inherit it).
 *
 * With --paths filter,optim every sequence runs through both odometry paths,
 * one after the other on the same core, and the table gives their rows
 * together.
 */

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tools/tool_arguments.hpp"
#include "tools/trajectory_bench/benchmark_report.hpp"
#include "tools/trajectory_bench/benchmark_sequences.hpp"
#include "tools/trajectory_bench/odometry_variants.hpp"
#include "tools/trajectory_bench/recording.hpp"
#include "tools/trajectory_bench/trajectory_runner.hpp"
#include "util/file_utils.hpp"
#include "util/threads.hpp"

namespace {

const char* const kUsage =
    "usage: tavirel_trajectory_bench [options] [RECORDING_FOLDER ...]\n"
    "Runs recordings with ground truth through the engine and prints their trajectory errors\n"
    "and timing. Without folders: the benchmark sequences (generated when missing).\n"
    "  --sequences DIR   cache of the benchmark sequences (build/bench-sequences)\n"
    "  --only A,B        only these benchmark sequences\n"
    "  --list            list the benchmark sequences and stop\n"
    "  --generate-only   make the benchmark sequences (with --runner images: their\n"
    "                    renderings in the render cache), run nothing\n"
    "  --regenerate      make them again even when cached\n"
    "  --threads N       render threads for generating (all)\n"
    "  --output DIR      result folder (build/bench-results)\n"
    "  --runner NAME     how the engine is run: inertial, simulated-tracks (the filter\n"
    "                    odometry on simulated feature tracks, no images), images (the\n"
    "                    whole odometry on images the simulator renders as they go in),\n"
    "                    or replay (the folder replayed through the engine a user builds)\n"
    "                    (inertial)\n"
    "  --render-cache DIR  lossless renderings of the benchmark sequences for the images\n"
    "                    runner, rendered once (build/bench-render-cache)\n"
    "  --live-render     images runner: render every frame set as it goes in, no cache\n"
    "  --texture-weighting  images runner: widen the visual noise of tracks on weak\n"
    "                    texture (off in the engine's default configuration)\n"
    "  --default-noise   in-memory runners: the engine's default IMU noise instead of\n"
    "                    the sequence's datasheet figures\n"
    "  --extra-config F  configuration file applied after the sequence's (or the\n"
    "                    folder's) own\n"
    "  --paths A,B       odometry paths, each sequence through each in turn: filter,\n"
    "                    optim (the optimisation path; on stereo-walk and mono-walk\n"
    "                    also with full marginalisation, thinning and stationary\n"
    "                    key-frame removal) (filter); not the inertial runner\n"
    "  --no-settings     --paths optim: skip those extra settings\n"
    "  --seed-offset N   simulated-tracks runner: another draw of the IMU noise, tracks\n"
    "                    and camera effects of each sequence (same path)\n"
    "  --seconds S       only the first S seconds of each benchmark sequence (in-memory\n"
    "                    runners: simulated-tracks, images)\n"
    "  --cpu N           the core to time on (the last one this process may use)\n"
    "  --no-pin          do not pin the run to one core\n";

struct Options {
    std::string sequences = "build/bench-sequences";
    std::vector<std::string> only;
    bool list = false;
    bool generateOnly = false;
    bool regenerate = false;
    int threads = 0;
    std::string output = "build/bench-results";
    std::string runner = "inertial";
    std::string renderCache = "build/bench-render-cache";
    bool liveRender = false;
    bool textureWeighting = false;
    bool defaultNoise = false;
    int seedOffset = 0;
    std::string extraConfiguration;
    std::vector<std::string> paths = {"filter"};
    bool settings = true;
    double seconds = std::numeric_limits<double>::infinity();
    int cpu = -1;
    bool pin = true;
    std::vector<std::string> folders;
};

using tools::UsageError;

int toCount(const std::string& option, const char* text) {
    const int value = tools::toInteger(option, text);
    if (value < 0 || value > 4096)
        throw UsageError(option + " expects a small non-negative integer, got `" + text + "`");
    return value;
}

std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, ',');) {
        if (!part.empty())
            parts.push_back(part);
    }
    return parts;
}

Options parse(int argc, char** argv, bool& help) {
    Options o;
    help = false;
    for (tools::ArgumentReader arguments(argc, argv); arguments.next();) {
        const std::string& option = arguments.option();
        if (option == "--help" || option == "-h") {
            help = true;
        } else if (option == "--sequences") {
            o.sequences = arguments.value();
        } else if (option == "--only") {
            o.only = splitList(arguments.value());
        } else if (option == "--list") {
            o.list = true;
        } else if (option == "--generate-only") {
            o.generateOnly = true;
        } else if (option == "--regenerate") {
            o.regenerate = true;
        } else if (option == "--threads") {
            o.threads = toCount(option, arguments.value());
        } else if (option == "--output") {
            o.output = arguments.value();
        } else if (option == "--runner") {
            o.runner = arguments.value();
        } else if (option == "--render-cache") {
            o.renderCache = arguments.value();
        } else if (option == "--live-render") {
            o.liveRender = true;
        } else if (option == "--texture-weighting") {
            o.textureWeighting = true;
        } else if (option == "--default-noise") {
            o.defaultNoise = true;
        } else if (option == "--extra-config") {
            std::ifstream in(arguments.value());
            if (!in)
                throw UsageError(std::string("cannot read ") + arguments.value());
            std::stringstream text;
            text << in.rdbuf();
            o.extraConfiguration = text.str();
        } else if (option == "--paths") {
            o.paths = splitList(arguments.value());
            if (o.paths.empty())
                throw UsageError("--paths expects filter, optim or both");
            for (const std::string& name : o.paths) {
                if (name != "filter" && name != "optim")
                    throw UsageError("no odometry path `" + name + "` (filter or optim)");
            }
        } else if (option == "--no-settings") {
            o.settings = false;
        } else if (option == "--seed-offset") {
            o.seedOffset = toCount(option, arguments.value());
        } else if (option == "--seconds") {
            o.seconds = tools::toNumber(option, arguments.value());
            if (!(o.seconds > 0))
                throw UsageError("--seconds expects a positive duration");
        } else if (option == "--cpu") {
            o.cpu = toCount(option, arguments.value());
        } else if (option == "--no-pin") {
            o.pin = false;
        } else if (!option.empty() && option[0] == '-') {
            throw UsageError("unknown option " + option);
        } else {
            o.folders.push_back(option);
        }
    }
    if (!o.folders.empty() && (!o.only.empty() || o.generateOnly || o.regenerate))
        throw UsageError(
            "--only, --generate-only and --regenerate are for the benchmark sequences");
    if (o.runner == "inertial" && o.paths != std::vector<std::string>{"filter"})
        throw UsageError("the inertial runner has no odometry path to choose");
    return o;
}

// The last CPU this process may run on.
int defaultCpu() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0)
        return 0;
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
        if (CPU_ISSET(cpu, &set))
            return cpu;
    }
    return 0;
}

// The benchmark sequences asked for, generated where needed; their folders.
std::vector<std::string> benchmarkFolders(const Options& o) {
    const std::vector<bench::BenchmarkSequence> set = bench::benchmarkSequences();
    for (const std::string& name : o.only) {
        bool known = false;
        for (const auto& s : set)
            known = known || s.name == name;
        if (!known)
            throw UsageError("no benchmark sequence `" + name + "` (see --list)");
    }
    bench::GenerateOptions generate;
    generate.regenerate = o.regenerate;
    generate.renderThreads = o.threads;
    std::vector<std::string> folders;
    for (const auto& s : set) {
        if (!o.only.empty() && std::find(o.only.begin(), o.only.end(), s.name) == o.only.end())
            continue;
        folders.push_back(bench::ensureSequence(s, o.sequences, generate));
    }
    return folders;
}

int run(const Options& options) {
    if (options.list) {
        for (const auto& s : bench::benchmarkSequences())
            std::printf("%-12s %s\n", s.name.c_str(), s.description.c_str());
        return 0;
    }
    const bool benchmark = options.folders.empty();
    // Simulated tracks need the sequences' truth, not their rendered images;
    // the image runner renders each frame set as it goes in or reads it from
    // the render cache (--generate-only then fills that cache).
    const bool inMemory =
        benchmark && ((options.runner == "simulated-tracks" && !options.generateOnly) ||
                      options.runner == "images");
    const std::vector<std::string> folders =
        inMemory ? std::vector<std::string>{}
                 : (benchmark ? benchmarkFolders(options) : options.folders);
    // The images runner's renderings are made before the run is pinned to
    // one core, with every render thread.
    const bool cachedImages = benchmark && options.runner == "images" && !options.liveRender;
    if (cachedImages) {
        for (const bench::BenchmarkSequence& s : bench::benchmarkSequences()) {
            if (options.only.empty() ||
                std::find(options.only.begin(), options.only.end(), s.name) != options.only.end())
                bench::ensureRenderedSequence(s, options.renderCache, options.threads);
        }
    }
    if (options.generateOnly)
        return 0;
    // One runner per odometry variant, made when first needed.
    std::map<std::string, std::unique_ptr<bench::TrajectoryRunner>> runners;
    const auto runnerFor = [&](const bench::OdometryVariant& variant) -> bench::TrajectoryRunner& {
        std::unique_ptr<bench::TrajectoryRunner>& runner = runners[variant.name];
        if (runner)
            return *runner;
        std::string extra = options.extraConfiguration;
        if (!variant.configuration.empty())
            extra += "\n" + variant.configuration;
        if (options.runner == "images") {
            runner = bench::createImageRunner(
                {options.liveRender ? std::string() : options.renderCache, options.threads,
                 options.textureWeighting, options.defaultNoise, extra});
        } else if (options.runner == "simulated-tracks") {
            bench::SimulatedTracksOptions tracks;
            tracks.defaultNoise = options.defaultNoise;
            tracks.seedOffset = static_cast<std::uint64_t>(options.seedOffset);
            tracks.extraConfiguration = extra;
            runner = bench::createSimulatedTracksRunner(tracks);
        } else if (options.runner == "replay") {
            bench::ReplayRunnerOptions replay;
            replay.extraConfiguration = extra;
            runner = bench::createReplayRunner(replay);
        } else {
            runner = bench::createRunner(options.runner);
        }
        return *runner;
    };
    // Unknown runner names fail before anything runs.
    runnerFor(bench::odometryPath(options.paths.front()));
    if (options.pin) {
        const int cpu = options.cpu >= 0 ? options.cpu : defaultCpu();
        util::setCpuAffinity(std::to_string(cpu));
        std::printf("timing on CPU %d\n", cpu);
    }
    std::vector<bench::Recording> recordings;
    if (inMemory) {
        for (const bench::BenchmarkSequence& s : bench::benchmarkSequences()) {
            if (options.only.empty() ||
                std::find(options.only.begin(), options.only.end(), s.name) != options.only.end())
                recordings.push_back(bench::simulatedRecording(s, options.seconds));
        }
    }
    std::vector<bench::SequenceResult> results;
    std::set<std::string> resultNames;
    const bool severalPaths = options.paths.size() > 1 || options.paths.front() != "filter";
    for (std::size_t i = 0; i < folders.size() + recordings.size(); ++i) {
        bench::Recording recording =
            i < folders.size() ? bench::readRecording(folders[i]) : recordings[i - folders.size()];
        const std::string sequenceName = recording.name;
        recording.name = bench::uniqueResultName(recording.name, resultNames);
        const std::string folder = i < folders.size() ? folders[i] : std::string();
        for (const bench::OdometryVariant& variant :
             bench::odometryVariants(options.paths, sequenceName, options.settings)) {
            bench::TrajectoryRunner& runner = runnerFor(variant);
            std::printf("running %s (%zu frames, %.1f s) through the %s runner, %s odometry\n",
                        recording.name.c_str(), recording.frameTimes.size(),
                        recording.imuDuration(), runner.name().c_str(), variant.name.c_str());
            std::fflush(stdout);
            const bench::RunResult outcome = runner.run(recording);
            // Without --paths the result folders stay as they were.
            std::string resultFolder = util::joinPath(options.output, runner.name());
            if (severalPaths)
                resultFolder = util::joinPath(resultFolder, variant.name);
            resultFolder = util::joinPath(resultFolder, recording.name);
            results.push_back(bench::reportRun(
                recording, outcome, runner.name(), resultFolder,
                folder.empty() ? std::vector<std::string>{} : bench::previewFrames(folder)));
            results.back().path = variant.name;
        }
    }
    const std::string table = bench::formatTable(results);
    std::printf("\n%s", table.c_str());
    const std::string base = util::joinPath(options.output, runners.begin()->second->name());
    std::ofstream(util::joinPath(base, "table.txt")) << table;
    std::ofstream(util::joinPath(base, "summary.json")) << bench::summaryJson(results) << "\n";
    std::printf(
        "\nATE4: RMSE after yaw and translation alignment, ATE6: after SE(3) alignment; "
        "RE1m/RE5m/RE10m: relative error RMSE and mean %% per 1, 5 and 10 m of path; drift: "
        "end-point error with the start aligned; jit mm: median norm of the second "
        "difference of consecutive output positions, tru mm: the same of the truth at those "
        "times; scale: of the Sim(3) alignment (above 1: estimate too small); NEES: mean "
        "normalised position error squared of the TRACKING outputs with the first put on the "
        "truth (3 when consistent; - without covariances); TRACK%%: outputs with TRACKING "
        "status; med/p95 ms: processing per frame set on one core; RTF: recording "
        "time over processing time; odometry: filter, or optim (the optimisation path), "
        "opt-fullm (with full marginalisation), opt-thin (thinning window 4, stride 2), "
        "opt-stat (stationary key frames removed).\n");
    for (const bench::SequenceResult& r : results)
        std::printf("%s, %s: %s\n", r.sequence.c_str(), r.path.c_str(), r.note.c_str());
    for (const bench::SequenceResult& r : results) {
        std::printf("%s, %s: %s", r.sequence.c_str(), r.path.c_str(), r.plot.c_str());
        for (const std::string& p : r.previews)
            std::printf(" %s", p.c_str());
        std::printf("\n");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return tools::runTool("tavirel_trajectory_bench", kUsage, argc, argv, parse, run);
}
