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
 * together; slam, slam-lba and optim-slam add SLAM to a path, and the table's
 * last columns give the final SLAM map's key frames, their ATE and the SLAM
 * step's processor time (its own thread, on the same core).
 *
 * With --relocalise the images runner saves room-walk's SLAM map and then
 * localises room-revisit, a second walk through the same room, in it, and
 * prints how soon, how often and how well, and what one relocalisation cost.
 */

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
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
#include "tools/trajectory_bench/relocalisation_report.hpp"
#include "tools/trajectory_bench/trajectory_runner.hpp"
#include "util/error.hpp"
#include "util/file_utils.hpp"
#include "util/threads.hpp"

namespace {

// The values in parentheses at the ends of the entries repeat the defaults in Options, so a change
// to one has to be made in both places.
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
    "  --imu-rest-check  in-memory runners: zero-velocity updates only while the IMU\n"
    "                    reads as at rest (off in the engine as built)\n"
    "  --paths A,B       odometry paths, each sequence through each in turn: filter,\n"
    "                    slam (the filter with SLAM at its defaults), slam-lba (and local\n"
    "                    bundle adjustment), optim-slam (the optimisation path with SLAM),\n"
    "                    optim (the optimisation path; on stereo-walk and mono-walk\n"
    "                    also with full marginalisation, thinning and stationary\n"
    "                    key-frame removal) (filter); not the inertial runner\n"
    "  --no-settings     --paths optim: skip those extra settings\n"
    "  --seed-offset N   simulated-tracks runner: another draw of the IMU noise, tracks\n"
    "                    and camera effects of each sequence (same path)\n"
    "  --seconds S       only the first S seconds of each benchmark sequence (in-memory\n"
    "                    runners: simulated-tracks, images)\n"
    "  --cpu N           the core to time on (the last one this process may use)\n"
    "  --no-pin          do not pin the run to one core\n"
    "  --relocalise      images runner: save the SLAM map of the first of --only's two\n"
    "                    sequences (room-walk), then localise the second (room-revisit)\n"
    "                    in it as a fixed map and print the relocalisation figures\n";

// Everything the command line decides. The initial values are those of a run without arguments;
// parse() fills in the rest and checks the combination, and the functions below only read it.
struct Options {
    std::string sequences = "build/bench-sequences";
    // Empty means the whole benchmark set.
    std::vector<std::string> only;
    bool list = false;
    bool generateOnly = false;
    bool regenerate = false;
    // Zero leaves the choice to the renderer, which then uses all hardware threads.
    int threads = 0;
    std::string output = "build/bench-results";
    // parse() does not check this name against the known runners; an unknown one surfaces when the
    // first runner is made.
    std::string runner = "inertial";
    std::string renderCache = "build/bench-render-cache";
    bool liveRender = false;
    bool textureWeighting = false;
    bool defaultNoise = false;
    bool imuRestCheck = false;
    int seedOffset = 0;
    std::string extraConfiguration;
    // Never empty after parse(), which refuses an empty list; run() relies on that when it takes
    // the front element.
    std::vector<std::string> paths = {"filter"};
    bool settings = true;
    // Infinity means no limit: simulatedRecording takes the smaller of this and the trajectory's
    // own duration, so the whole sequence is used.
    double seconds = std::numeric_limits<double>::infinity();
    // Negative means not chosen, and defaultCpu() decides; --cpu itself cannot give a negative
    // number, because toCount refuses it.
    int cpu = -1;
    bool pin = true;
    bool relocalise = false;
    // Recording folders named on the command line; when there are none, the benchmark sequences
    // are run.
    std::vector<std::string> folders;
};

using tools::UsageError;

// Reads an integer and accepts 0 to 4096 inclusive, so -1 and 4097 are both usage errors that name
// the option.
int toCount(const std::string& option, const char* text) {
    const int value = tools::toInteger(option, text);
    if (value < 0 || value > 4096)
        throw UsageError(option + " expects a small non-negative integer, got `" + text + "`");
    return value;
}

// Splits at commas and drops empty parts, so "a,,b," gives a and b, and an empty text gives an
// empty list. Spaces are kept: "a, b" has " b" as its second part.
std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, ',');) {
        if (!part.empty())
            parts.push_back(part);
    }
    return parts;
}

// Reads the options one by one and then checks how they combine. Those checks come after the loop
// so that the order of the options on the command line makes no difference to them.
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
        } else if (option == "--imu-rest-check") {
            o.imuRestCheck = true;
        } else if (option == "--extra-config") {
            // The file is read here, not when a runner is made, so an unreadable one ends the
            // program before any sequence is rendered or run.
            std::ifstream in(arguments.value());
            if (!in)
                throw UsageError(std::string("cannot read ") + arguments.value());
            std::stringstream text;
            text << in.rdbuf();
            o.extraConfiguration = text.str();
        } else if (option == "--paths") {
            o.paths = splitList(arguments.value());
            if (o.paths.empty())
                throw UsageError("--paths expects filter, slam, slam-lba, optim or optim-slam");
            for (const std::string& name : o.paths) {
                // The lookup's result is not used: it is made only because it throws for an
                // unknown path, and that is turned into a usage error here, before any work
                // starts.
                try {
                    bench::odometryPath(name);
                } catch (const std::exception& e) {
                    throw UsageError(e.what());
                }
            }
        } else if (option == "--no-settings") {
            o.settings = false;
        } else if (option == "--seed-offset") {
            o.seedOffset = toCount(option, arguments.value());
        } else if (option == "--seconds") {
            o.seconds = tools::toNumber(option, arguments.value());
            // Written as a negation so that NaN, which compares false with everything, is refused
            // along with zero and negative numbers.
            if (!(o.seconds > 0))
                throw UsageError("--seconds expects a positive duration");
        } else if (option == "--cpu") {
            o.cpu = toCount(option, arguments.value());
        } else if (option == "--no-pin") {
            o.pin = false;
        } else if (option == "--relocalise") {
            o.relocalise = true;
        } else if (!option.empty() && option[0] == '-') {
            // This comes after the known options, so whatever still begins with a dash is a
            // mistake; a folder with such a name has to be written as ./-name.
            throw UsageError("unknown option " + option);
        } else {
            o.folders.push_back(option);
        }
    }
    // These options choose or make benchmark sequences, which are not used at all once folders are
    // given, so the mixture is refused instead of being partly ignored.
    if (!o.folders.empty() && (!o.only.empty() || o.generateOnly || o.regenerate))
        throw UsageError(
            "--only, --generate-only and --regenerate are for the benchmark sequences");
    if (o.relocalise) {
        if (!o.folders.empty())
            throw UsageError("--relocalise runs benchmark sequences, not folders");
        // The inertial runner is the default and cannot do this job, so it is replaced by the
        // images runner; another runner chosen by name is refused below.
        if (o.runner == "inertial")
            o.runner = "images";
        // SLAM finds its place by the images' descriptors.
        if (o.runner != "images")
            throw UsageError("--relocalise needs the images runner");
        if (o.only.empty())
            o.only = {"room-walk", "room-revisit"};
        // The order of the two names counts: the first sequence provides the map and the second is
        // localised in it.
        if (o.only.size() != 2)
            throw UsageError("--relocalise expects --only with two sequences: map, then revisit");
    }
    // Has to follow the relocalisation block, which may have replaced the inertial runner by the
    // images one.
    if (o.runner == "inertial" && o.paths != std::vector<std::string>{"filter"})
        throw UsageError("the inertial runner has no odometry path to choose");
    return o;
}

// The last CPU this process may run on.
int defaultCpu() {
    // Asks which CPUs the process is allowed to use and searches from the highest number down:
    // with 0 to 3 and 6 allowed the answer is 6. If the question fails, or the set is empty, it is
    // CPU 0.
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
    // All names are checked before the first sequence is made, so a misspelt one fails at once and
    // not after minutes of rendering.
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
    // Goes through the set and not through --only, so the folders come in the set's order and a
    // name given twice yields one folder.
    for (const auto& s : set) {
        if (!o.only.empty() && std::find(o.only.begin(), o.only.end(), s.name) == o.only.end())
            continue;
        folders.push_back(bench::ensureSequence(s, o.sequences, generate));
    }
    return folders;
}

// Standard error written to a scratch file for the length of a run, then
// passed on: the runs' warnings are shown as always and can be looked at.
class StderrCapture {
public:
    StderrCapture() {
        // Text buffered before the capture is flushed first; otherwise it would end up in the
        // scratch file and count as part of the run.
        std::fflush(stderr);
        // A writable array, because mkstemp puts the final name in place of the X characters.
        char name[] = "/tmp/tavirel-bench-stderr-XXXXXX";
        file = mkstemp(name);
        if (file < 0)
            return;
        // The file loses its name at once but stays usable through its descriptor, so nothing is
        // left in /tmp even when the program is killed.
        unlink(name);
        // Keeps a second descriptor for the real standard error, to be put back by finish().
        // Redirecting the descriptor itself also catches what other threads and libraries write to
        // it.
        saved = dup(STDERR_FILENO);
        if (saved >= 0 && dup2(file, STDERR_FILENO) >= 0)
            return;
        // The redirection failed: both descriptors are given back and `file` is marked unused, so
        // the run goes on with standard error as it was and finish() returns an empty text.
        if (saved >= 0)
            close(saved);
        close(file);
        file = -1;
    }
    // A copy would own the same descriptors and close them a second time.
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    // Puts standard error back when the run throws before finish() is called; after an ordinary
    // finish() this does nothing more.
    ~StderrCapture() { finish(); }

    // Restores standard error, writes what was captured to it and returns it.
    std::string finish() {
        // Either the capture never started or it has already finished; the text gathered so far is
        // returned and not printed again.
        if (file < 0)
            return text;
        // What the run left in the stream's buffer must reach the scratch file before the
        // descriptor is switched back, or it would be absent from the returned text.
        std::fflush(stderr);
        dup2(saved, STDERR_FILENO);
        close(saved);
        // The writes left the file position at the end, so it has to go back to the start before
        // reading.
        lseek(file, 0, SEEK_SET);
        char buffer[4096];
        for (ssize_t n; (n = read(file, buffer, sizeof(buffer))) > 0;)
            text.append(buffer, static_cast<std::size_t>(n));
        close(file);
        file = -1;
        // Standard error is the real one again by now, so the warnings appear in one piece after
        // the run instead of during it.
        std::fputs(text.c_str(), stderr);
        return text;
    }

private:
    int file = -1;
    int saved = -1;
    std::string text;
};

// The optimisation path says so when it cannot run SLAM beside it.
constexpr const char* kOdometryAlone = "runs the odometry alone";

std::unique_ptr<bench::TrajectoryRunner> makeRunner(const Options& options,
                                                    const bench::OdometryVariant& variant) {
    // The variant's settings are appended after the user's extra configuration; the line break
    // keeps them apart when the user's file does not end with one.
    std::string extra = options.extraConfiguration;
    if (!variant.configuration.empty())
        extra += "\n" + variant.configuration;
    if (options.runner == "images") {
        // An empty cache folder is how the image runner is told to render live. The values are
        // matched by position, so their order must follow the members of ImageRunnerOptions.
        return bench::createImageRunner({options.liveRender ? std::string() : options.renderCache,
                                         options.threads, options.textureWeighting,
                                         options.defaultNoise, extra, options.imuRestCheck});
    }
    if (options.runner == "simulated-tracks") {
        bench::SimulatedTracksOptions tracks;
        tracks.defaultNoise = options.defaultNoise;
        // toCount has already refused negative numbers, so the conversion to unsigned cannot wrap
        // round.
        tracks.seedOffset = static_cast<std::uint64_t>(options.seedOffset);
        tracks.extraConfiguration = extra;
        tracks.imuRestCheck = options.imuRestCheck;
        return bench::createSimulatedTracksRunner(tracks);
    }
    if (options.runner == "replay") {
        bench::ReplayRunnerOptions replay;
        replay.extraConfiguration = extra;
        return bench::createReplayRunner(replay);
    }
    // The remaining names, inertial among them, are resolved by createRunner.
    return bench::createRunner(options.runner);
}

// One run of a variant with its warnings watched; the row notes when the
// optimisation path ran without the SLAM it was asked for.
bench::SequenceResult runAndReport(bench::TrajectoryRunner& runner,
                                   const bench::OdometryVariant& variant,
                                   const bench::Recording& recording, const std::string& folder,
                                   const std::string& resultFolder, bench::RunResult* kept) {
    std::printf("running %s (%zu frames, %.1f s) through the %s runner, %s odometry\n",
                recording.name.c_str(), recording.frameTimes.size(), recording.imuDuration(),
                runner.name().c_str(), variant.name.c_str());
    // Shows the line before a run that may take long, and keeps it ahead of the warnings that are
    // printed when the run ends.
    std::fflush(stdout);
    // Only the run itself lies between here and finish(), so messages from writing the report are
    // not mistaken for the engine's warnings.
    StderrCapture capture;
    bench::RunResult outcome = runner.run(recording);
    const std::string warnings = capture.finish();
    // A recording made in memory has an empty folder and therefore no preview pictures to list.
    bench::SequenceResult result = bench::reportRun(
        recording, outcome, runner.name(), resultFolder,
        folder.empty() ? std::vector<std::string>{} : bench::previewFrames(folder));
    result.path = variant.name;
    // A plain text search: a variant that switches SLAM on has to spell it exactly like this for
    // its row to be starred when the engine ran without it.
    if (variant.configuration.find("useSlam: true") != std::string::npos &&
        warnings.find(kOdometryAlone) != std::string::npos) {
        result.path += "*";
        result.note += "; * SLAM was asked for but the optimisation path ran the odometry alone";
    } else if (outcome.slam.runners > 1) {
        result.note += "; " + std::to_string(outcome.slam.runners) +
                       " SLAM runners (one per back end): the map is the last one's";
    }
    // Done last because it empties `outcome`: the report and the notes above still read it.
    // Callers that do not need the raw run pass null.
    if (kept != nullptr)
        *kept = std::move(outcome);
    return result;
}

const bench::BenchmarkSequence& sequenceNamed(const std::string& name) {
    // Static, so the set is built on the first call and the returned references stay valid until
    // the program ends.
    static const std::vector<bench::BenchmarkSequence> set = bench::benchmarkSequences();
    for (const bench::BenchmarkSequence& s : set) {
        if (s.name == name)
            return s;
    }
    throw UsageError("no benchmark sequence `" + name + "` (see --list)");
}

// Pass 1 saves the first sequence's map, pass 2 localises the second in it.
int relocalise(const Options& options) {
    const bench::BenchmarkSequence& mapped = sequenceNamed(options.only[0]);
    const bench::BenchmarkSequence& revisit = sequenceNamed(options.only[1]);
    // Both sequences are rendered before the process is pinned below, so rendering can use every
    // core and is not part of the timing.
    if (!options.liveRender) {
        bench::ensureRenderedSequence(mapped, options.renderCache, options.threads);
        bench::ensureRenderedSequence(revisit, options.renderCache, options.threads);
    }
    if (options.generateOnly)
        return 0;
    if (options.pin) {
        const int cpu = options.cpu >= 0 ? options.cpu : defaultCpu();
        util::setCpuAffinity(std::to_string(cpu));
        std::printf("timing on CPU %d\n", cpu);
    }
    const std::string folder = util::joinPath(options.output, "relocalise");
    std::filesystem::create_directories(folder);
    const std::string map = util::joinPath(folder, mapped.name + "-map.bin");
    // A map left by an earlier run is deleted first, so that the check after the first pass proves
    // that this run saved one.
    std::filesystem::remove(map);
    // The two passes differ only in this configuration text: the first writes the map file and the
    // second loads the same path as a fixed map.
    const bench::OdometryVariant save{"slam-save", "useSlam: true\nmapSavePath: " + map + "\n"};
    const bench::OdometryVariant load{"slam-fixed",
                                      "useSlam: true\nfixedMap: true\nmapLoadPath: " + map + "\n"};

    const bench::Recording first = bench::simulatedRecording(mapped, options.seconds);
    const bench::Recording second = bench::simulatedRecording(revisit, options.seconds);
    std::vector<bench::SequenceResult> results;
    // The first pass must be complete before the second starts, because the map file it saves is
    // the input of the second.
    const std::unique_ptr<bench::TrajectoryRunner> saving = makeRunner(options, save);
    results.push_back(
        runAndReport(*saving, save, first, "", util::joinPath(folder, first.name), nullptr));
    if (!std::filesystem::exists(map))
        util::throwError("the first pass saved no map at %s", map.c_str());
    // Kept from the second pass because the relocalisation figures need the raw run, not just the
    // summarised row.
    bench::RunResult secondRun;
    const std::unique_ptr<bench::TrajectoryRunner> loading = makeRunner(options, load);
    results.push_back(
        runAndReport(*loading, load, second, "", util::joinPath(folder, second.name), &secondRun));
    // Added after the row is made, so it follows the notes of the run itself.
    results.back().note +=
        "; its outputs move into the map's world once SLAM has localised, so its ATE over the "
        "whole run mixes two worlds (the relocalisation figures give the errors after it)";

    // The alignment found for the first pass's key frames takes the map's world to the truth, and
    // the second pass is judged with it since it localises in that map. An alignment of its own
    // would hide an error of the localisation.
    const bench::RelocalisationFigures figures =
        bench::relocalisationFigures(secondRun, second, results.front().keyFrameAlignment,
                                     revisit.config.cameras.front().imuToCamera);
    const std::string table = bench::formatTable(results);
    const std::string report =
        bench::formatRelocalisation(figures, results.front().keyFrameAte.count);
    std::printf("\n%s\n%s", table.c_str(), report.c_str());
    std::printf(
        "\nslam-save: %s with SLAM saving its map; slam-fixed: %s localised in that map "
        "(fixedMap); pose errors use the alignment of the first pass's map key frames to the "
        "truth (kfATE of its row); times are recording time; a relocalisation step runs on the "
        "SLAM thread, which shares the core with the odometry.\n",
        first.name.c_str(), second.name.c_str());
    for (const bench::SequenceResult& r : results)
        std::printf("%s, %s: %s\n", r.sequence.c_str(), r.path.c_str(), r.note.c_str());
    // The folder exists already: it was created before the first pass.
    std::ofstream(util::joinPath(folder, "relocalisation.txt")) << table << "\n" << report;
    return 0;
}

int run(const Options& options) {
    // --list wins over --relocalise, so listing never starts a run.
    if (options.relocalise && !options.list)
        return relocalise(options);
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
    // The in-memory runners take no folders here. Otherwise the benchmark sequences are generated
    // where needed, which includes simulated-tracks with --generate-only, or the user's folders
    // are taken as given.
    const std::vector<std::string> folders =
        inMemory ? std::vector<std::string>{}
                 : (benchmark ? benchmarkFolders(options) : options.folders);
    // The images runner's renderings are made before the run is pinned to
    // one core, with every render thread.
    const bool cachedImages = benchmark && options.runner == "images" && !options.liveRender;
    // Filling the cache here means the images runner later finds its renderings ready instead of
    // making them on the one core used for timing.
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
        // Looking up a new name inserts an empty pointer, which is then filled. The name is the
        // key, so a variant keeps its runner across sequences, and two variants with different
        // settings must not share a name.
        std::unique_ptr<bench::TrajectoryRunner>& runner = runners[variant.name];
        if (!runner)
            runner = makeRunner(options, variant);
        return *runner;
    };
    // Unknown runner names fail before anything runs.
    runnerFor(bench::odometryPath(options.paths.front()));
    // Pinning comes after all rendering and before the first run, so only the timed work is held
    // to one core.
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
    // A single path other than filter also gets its own folder level, so its results do not
    // overwrite those of a plain filter run.
    const bool severalPaths = options.paths.size() > 1 || options.paths.front() != "filter";
    // One loop over folders and then in-memory recordings; one of the two lists is empty, as
    // inMemory decides which is filled. Folders are read one at a time, so only the current
    // recording is held.
    for (std::size_t i = 0; i < folders.size() + recordings.size(); ++i) {
        bench::Recording recording =
            i < folders.size() ? bench::readRecording(folders[i]) : recordings[i - folders.size()];
        // The original name is kept because odometryVariants chooses extra settings by it; the
        // line below may change recording.name to keep two recordings' results apart.
        const std::string sequenceName = recording.name;
        recording.name = bench::uniqueResultName(recording.name, resultNames);
        const std::string folder = i < folders.size() ? folders[i] : std::string();
        for (const bench::OdometryVariant& variant :
             bench::odometryVariants(options.paths, sequenceName, options.settings)) {
            bench::TrajectoryRunner& runner = runnerFor(variant);
            // Without --paths the result folders stay as they were.
            std::string resultFolder = util::joinPath(options.output, runner.name());
            if (severalPaths)
                resultFolder = util::joinPath(resultFolder, variant.name);
            // With the replay runner and the default output, stereo-walk goes to
            // build/bench-results/replay/stereo-walk, or to
            // build/bench-results/replay/optim/stereo-walk when --paths optim is given.
            resultFolder = util::joinPath(resultFolder, recording.name);
            results.push_back(
                runAndReport(runner, variant, recording, folder, resultFolder, nullptr));
        }
    }
    const std::string table = bench::formatTable(results);
    std::printf("\n%s", table.c_str());
    // The map holds at least the runner made before the loop, and all of them come from the same
    // --runner, so the first one's name serves for the whole table.
    const std::string base = util::joinPath(options.output, runners.begin()->second->name());
    std::ofstream(util::joinPath(base, "table.txt")) << table;
    std::ofstream(util::joinPath(base, "summary.json")) << bench::summaryJson(results) << "\n";
    // The legend is itself the format string, so a percent sign meant for the reader has to be
    // doubled.
    std::printf(
        "\nATE4: RMSE after yaw and translation alignment, ATE6: after SE(3) alignment; "
        "RE1m/RE5m/RE10m: relative error RMSE and mean %% per 1, 5 and 10 m of path; drift: "
        "end-point error with the start aligned; jit mm: median norm of the second "
        "difference of consecutive output positions, tru mm: the same of the truth at those "
        "times; scale: of the Sim(3) alignment (above 1: estimate too small); NEES: mean "
        "normalised position error squared of the TRACKING outputs with the first put on the "
        "truth (3 when consistent; - without covariances); TRACK%%: outputs with TRACKING "
        "status; med/p95 ms: processing per frame set on one core; RTF: recording "
        "time over processing time; odometry: filter, slam (with SLAM at its defaults), slam-lba "
        "(and local bundle adjustment), optim (the optimisation path), optim-slam (with "
        "SLAM; * when it ran the odometry alone), opt-fullm (with full marginalisation), "
        "opt-thin (thinning window 4, stride 2), opt-stat (stationary key frames removed); "
        "KF: key frames of the final SLAM map, kfATE m: their RMSE after their own yaw and "
        "translation alignment; slam ms / slam p95: median and 95th percentile of the SLAM "
        "step's processor time on its own thread (not in med/p95 ms).\n");
    for (const bench::SequenceResult& r : results)
        std::printf("%s, %s: %s\n", r.sequence.c_str(), r.path.c_str(), r.note.c_str());
    // Lists where to look for pictures: the plot of each row, followed on the same line by its
    // preview frames if there are any.
    for (const bench::SequenceResult& r : results) {
        std::printf("%s, %s: %s", r.sequence.c_str(), r.path.c_str(), r.plot.c_str());
        for (const std::string& p : r.previews)
            std::printf(" %s", p.c_str());
        std::printf("\n");
    }
    return 0;
}

}  // namespace

// parse and run are handed over as functions, and what runTool returns becomes the exit status of
// the process.
int main(int argc, char** argv) {
    return tools::runTool("tavirel_trajectory_bench", kUsage, argc, argv, parse, run);
}
