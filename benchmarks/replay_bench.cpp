// Decoding speed of replayed videos: frame sets per second of a 640 × 480
// stereo recording (two videos made with the recorder's default codec, its
// VideoSettings::colorCodec in yuv420p), read the way the replay reads them
// (one video input per camera, opened side by side, decoding ahead on its
// worker). Reading must
// stay well above the engine's frame rate so that it is never what limits a
// replay. Also the data.jsonl reader's lines per second.
//
//   taskset -c 0,1 build/benchmarks/replay_bench --benchmark_filter=Stereo
//
// Three pairs of 900 frames (30 s at 30 fps): "camera grey" and "camera
// colour", crops 12 pixels apart of opencv-doc's street video vtest.avi (real
// camera images, about 1.7 Mbit/s per video), recorded grey as the recorder
// writes grey cameras and in colour; "synthetic", ffmpeg's testsrc2 and
// mandelbrot patterns (the mandelbrot's fine detail makes it 7 Mbit/s, four
// times the camera pair). Counters:
// - "sets/s wall": frame sets per wall second of the whole 30 s recording,
//   opening the inputs (ffprobe and ffmpeg start-up) included, on whatever
//   the cores given have free; "steady sets/s wall": the same past the first
//   100 sets;
// - "CPU ms/set": all reading CPU (decoders included) per set over the whole
//   recording; "steady CPU ms/set": the same past the first 100 sets;
//   "start-up CPU s": what opening and closing the two inputs costs;
//   "own CPU ms/set": the part of the steady cost spent in this process
//   (pipe reads, grey stretch, queue), the rest being ffmpeg's; "own
//   faults/set": this process's page faults per set past the first 100 (pages
//   of new frame buffers); "open CPU s" and "open wall s": opening the two
//   inputs, reading one set and closing them, measured on their own;
// - "sets/s on 2 cores": the rate two idle cores sustain at the whole-
//   recording cost, "steady sets/s on 2 cores" at the steady cost;
// - "load": the machine's one-minute load average when the case ended.
//
// Repeated playback (BM_StereoVideoRepeat): the camera grey and synthetic RGB
// pairs played twice with a reset between, giving "restart CPU s", what
// starting both videos again costs.
//
// Pacing of a whole replay (BM_ReplayPacing/SPEED×10, SPEED 0 meaning as fast
// as possible): the first 2 s of the bundled sample recording (stereo videos
// and IMU) read, decoded and paced in dry-run mode. Counters: "real-time
// factor" (data seconds per wall second; the speed itself when pacing works,
// far above it when playing as fast as possible) and "max late ms" (how late
// the latest frame came out against its due time).
//
// Every frame when playing as fast as possible (BM_ReplayEveryFrame): the
// bundled sample recording played into the engine with its default settings
// (its own processing thread), as fast as it goes, then again with processing
// on the replay's thread, and once as a dry run (reading and decoding only).
// Counters: "frames" in the recording, "processed" by the engine's odometry in
// the threaded run (all of them, or frames were thinned or lost), "threaded s"
// (its wall time), "serial s" (wall time with processing on the replay's
// thread), "decoding s" (the dry run) and "engine s" (serial minus decoding:
// the engine's own processing time). On free cores the threaded run takes
// about the larger of decoding and the engine's own time, since the two
// overlap; on a loaded machine the threads compete and it nears the serial
// run. "unblocked processed" counts the frames processed when the engine is
// told not to wait for room in its frame queue (`blockingReplay: False`),
// which thins the queue whenever the replay runs ahead of it. "threaded cpu
// s", "serial cpu s" and "decoding cpu s" are the CPU seconds of each run,
// the video decoders' included: the threaded run cannot beat that sum shared
// out over the cores it has.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include "parameters/parameters.hpp"
#include "recorder/video/video_recorder.hpp"
#include "replay/input/input_jsonl.hpp"
#include "replay/player/internal_replay.hpp"
#include "replay/video/video_input.hpp"
#include "tavirel/replay.hpp"
#include "util/child_process.hpp"
#include "util/error.hpp"
#include "util/file_utils.hpp"
#include "util/string_utils.hpp"
#include "util/timer_stats.hpp"

namespace {

constexpr int kFrames = 900;     // 30 s at 30 fps
constexpr int kStartSets = 100;  // sets read to measure the start-up cost

const char* const kCameraVideo = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";

// The recorder's default encoder and its options, as separate arguments.
std::vector<std::string> recorderCodecArguments() {
    std::vector<std::string> arguments = {"-c:v"};
    const std::string codec = recorder::VideoSettings().colorCodec;
    std::size_t start = 0;
    while (start < codec.size()) {
        std::size_t end = codec.find(' ', start);
        if (end == std::string::npos)
            end = codec.size();
        if (end > start)
            arguments.push_back(codec.substr(start, end - start));
        start = end + 1;
    }
    return arguments;
}

// Encodes `kFrames` frames of `input` (a lavfi source or a file) to `path`
// as the recorder encodes colour and grey cameras, through `filter` when one
// is given.
void encode(const std::string& path, const std::vector<std::string>& input,
            const std::string& filter) {
    std::vector<std::string> arguments = {"ffmpeg", "-nostdin", "-loglevel", "error", "-y"};
    arguments.insert(arguments.end(), input.begin(), input.end());
    if (!filter.empty())
        arguments.insert(arguments.end(), {"-vf", filter});
    arguments.insert(arguments.end(),
                     {"-frames:v", std::to_string(kFrames), "-pix_fmt", "yuv420p"});
    const std::vector<std::string> codec = recorderCodecArguments();
    arguments.insert(arguments.end(), codec.begin(), codec.end());
    arguments.push_back(path);
    util::runCommand(arguments, true);
}

// The stereo pairs, each as NAME.mkv and NAME2.mkv.
struct Pair {
    const char* name;
    const char* label;
    bool camera;
};
const Pair kPairs[] = {
    {"grey", "camera grey", true},
    {"colour", "camera colour", true},
    {"data", "synthetic", false},
};

// A folder with the stereo pairs and a data.jsonl of IMU and frames lines,
// made once per run.
class Recording {
public:
    Recording() {
        char pattern[] = "/tmp/tavirel-replay-bench-XXXXXX";
        folder = mkdtemp(pattern);
        encode(folder + "/data.mkv", {"-f", "lavfi", "-i", "testsrc2=size=640x480:rate=30"}, "");
        encode(folder + "/data2.mkv", {"-f", "lavfi", "-i", "mandelbrot=size=640x480:rate=30"}, "");
        if (util::fileExists(kCameraVideo)) {
            // vtest.avi has 795 frames of 768 × 576 at 10 fps: played twice,
            // taken as 30 fps (every frame new).
            for (const char* kind : {"grey", "colour"}) {
                const bool grey = std::string(kind) == "grey";
                for (int side = 0; side < 2; ++side) {
                    encode(folder + "/" + kind + (side == 0 ? ".mkv" : "2.mkv"),
                           {"-stream_loop", "1", "-r", "30", "-i", kCameraVideo},
                           "crop=640:480:" + std::to_string(12 * side) + ":48" +
                               (grey ? ",format=gray" : ""));
                }
            }
        }
        std::ofstream jsonl(folder + "/data.jsonl");
        jsonl << "{\"version\":2}\n";
        for (int n = 0; n < kFrames; ++n) {
            const double t = n / 30.0;
            for (int k = 0; k < 10; ++k) {
                jsonl << util::stringFormat(
                    "{\"time\":%.6f,\"sensor\":{\"type\":\"gyroscope\",\"values\":[0.01,-0.02,0.03]"
                    "}}\n"
                    "{\"time\":%.6f,\"sensor\":{\"type\":\"accelerometer\",\"values\":[0.1,9.8,0.2]"
                    "}}\n",
                    t + k / 300.0, t + k / 300.0);
            }
            jsonl << util::stringFormat(
                "{\"time\":%.6f,\"number\":%d,\"frames\":[{\"cameraInd\":0,\"width\":640,"
                "\"height\":"
                "480,\"colorFormat\":\"gray\",\"cameraParameters\":{\"focalLengthX\":400,"
                "\"focalLengthY\":400,\"principalPointX\":320,\"principalPointY\":240}},{"
                "\"cameraInd\":1,\"width\":640,\"height\":480,\"colorFormat\":\"gray\"}]}\n",
                t, n);
        }
    }
    ~Recording() { util::runCommand({"rm", "-rf", folder}); }

    std::string folder;
};

double seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
}

// CPU seconds of this process, and of this process and its ended children
// (the decoders) together.
struct CpuTimes {
    double own = 0.0;
    double total = 0.0;
    double ownPageFaults = 0.0;  // minor faults of this process: pages touched anew
};

CpuTimes cpuTimes() {
    CpuTimes times;
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage usage{};
        getrusage(who, &usage);
        const double cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
        times.total += cpu;
        if (who == RUSAGE_SELF) {
            times.own = cpu;
            times.ownPageFaults = static_cast<double>(usage.ru_minflt);
        }
    }
    return times;
}

Recording& recording() {
    static Recording r;
    return r;
}

// What reading a number of sets cost.
struct ReadCost {
    CpuTimes cpu;
    double wall = 0.0;
};

// Opens the pair `name`, reads its first `count` frame sets `plays` times
// (resetting both inputs between plays, as repeated playback does) and closes
// the inputs: the CPU seconds (decoders included) and wall seconds this took.
ReadCost readSets(const std::string& name, bool grey, int count, int plays = 1) {
    const CpuTimes before = cpuTimes();
    const auto start = std::chrono::steady_clock::now();
    // Opened as the replay opens its cameras: side by side.
    replay::VideoInputConfig config;
    config.grey = grey;
    config.path = recording().folder + "/" + name + ".mkv";
    std::vector<replay::VideoInputConfig> configs = {config, config};
    configs[1].path = recording().folder + "/" + name + "2.mkv";
    std::vector<std::unique_ptr<replay::VideoInput>> inputs =
        replay::VideoInput::createAll(configs);
    std::unique_ptr<replay::VideoInput>& left = inputs[0];
    std::unique_ptr<replay::VideoInput>& right = inputs[1];
    for (int play = 0; play < plays; ++play) {
        if (play > 0) {
            left->reset();
            right->reset();
        }
        for (int n = 0; n < count; ++n) {
            std::shared_ptr<util::Bitmap> a = left->readFrame(n);
            std::shared_ptr<util::Bitmap> b = right->readFrame(n);
            if (a->empty() || b->empty())
                util::throwError("video ended early");
            benchmark::DoNotOptimize(a->getMat().data);
            benchmark::DoNotOptimize(b->getMat().data);
        }
    }
    left.reset();  // waits for the decoders, whose CPU time then counts
    right.reset();
    ReadCost cost;
    cost.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const CpuTimes after = cpuTimes();
    cost.cpu.own = after.own - before.own;
    cost.cpu.total = after.total - before.total;
    cost.cpu.ownPageFaults = after.ownPageFaults - before.ownPageFaults;
    return cost;
}

// Whether the pair can be read: the camera pairs need opencv-doc's video. Makes
// the recording on first use.
bool pairReady(benchmark::State& state, const Pair& pair) {
    if (pair.camera && !util::fileExists(kCameraVideo)) {
        state.SkipWithError("opencv-doc's vtest.avi is not installed");
        return false;
    }
    recording();
    return true;
}

void BM_StereoVideoDecoding(benchmark::State& state) {
    const Pair& pair = kPairs[state.range(0)];
    const bool grey = state.range(1) != 0;
    if (!pairReady(state, pair))
        return;
    ReadCost open;
    ReadCost start;
    ReadCost whole;
    for (auto _ : state) {
        const ReadCost o = readSets(pair.name, grey, 1);
        const ReadCost s = readSets(pair.name, grey, kStartSets);
        const ReadCost w = readSets(pair.name, grey, kFrames);
        state.SetIterationTime(w.wall);
        open.cpu.total += o.cpu.total;
        open.wall += o.wall;
        start.cpu.own += s.cpu.own;
        start.cpu.total += s.cpu.total;
        start.cpu.ownPageFaults += s.cpu.ownPageFaults;
        start.wall += s.wall;
        whole.cpu.own += w.cpu.own;
        whole.cpu.total += w.cpu.total;
        whole.cpu.ownPageFaults += w.cpu.ownPageFaults;
        whole.wall += w.wall;
    }
    const double iterations = static_cast<double>(state.iterations());
    const double sets = iterations * kFrames;
    const double steadySets = iterations * (kFrames - kStartSets);
    const double steadyCpu = (whole.cpu.total - start.cpu.total) / steadySets;
    const double wholeCpu = whole.cpu.total / sets;
    state.SetItemsProcessed(static_cast<std::int64_t>(sets));
    state.counters["sets/s wall"] = sets / whole.wall;
    state.counters["steady sets/s wall"] = steadySets / (whole.wall - start.wall);
    state.counters["CPU ms/set"] = 1000.0 * wholeCpu;
    state.counters["steady CPU ms/set"] = 1000.0 * steadyCpu;
    state.counters["start-up CPU s"] =
        (whole.cpu.total - kFrames * steadyCpu * iterations) / iterations;
    state.counters["own CPU ms/set"] = 1000.0 * (whole.cpu.own - start.cpu.own) / steadySets;
    state.counters["own faults/set"] =
        (whole.cpu.ownPageFaults - start.cpu.ownPageFaults) / steadySets;
    state.counters["open CPU s"] = open.cpu.total / iterations;
    state.counters["open wall s"] = open.wall / iterations;
    state.counters["sets/s on 2 cores"] = 2.0 / wholeCpu;
    state.counters["steady sets/s on 2 cores"] = 2.0 / steadyCpu;
    double load[1] = {0.0};
    if (getloadavg(load, 1) == 1)
        state.counters["load"] = load[0];
    state.SetLabel(std::string(pair.label) + (grey ? ", read grey" : ", read RGB"));
}
BENCHMARK(BM_StereoVideoDecoding)
    ->Args({0, 1})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({2, 1})
    ->Args({2, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseManualTime();

// Repeated playback: what starting both videos of a pair again costs, from
// one play of 900 sets and two plays with a reset between them. Counters:
// "restart CPU s" (the second play's cost beyond its steady decoding: both
// inputs reset, their decoders started again), "start-up CPU s" (opening and
// closing, as in BM_StereoVideoDecoding) and "steady CPU ms/set".
void BM_StereoVideoRepeat(benchmark::State& state) {
    const Pair& pair = kPairs[state.range(0)];
    const bool grey = state.range(1) != 0;
    if (!pairReady(state, pair))
        return;
    double start = 0.0;
    double once = 0.0;
    double twice = 0.0;
    for (auto _ : state) {
        start += readSets(pair.name, grey, kStartSets).cpu.total;
        const ReadCost w = readSets(pair.name, grey, kFrames);
        const ReadCost r = readSets(pair.name, grey, kFrames, 2);
        state.SetIterationTime(r.wall);
        once += w.cpu.total;
        twice += r.cpu.total;
    }
    const double iterations = static_cast<double>(state.iterations());
    const double steady = (once - start) / (iterations * (kFrames - kStartSets));
    state.counters["steady CPU ms/set"] = 1000.0 * steady;
    state.counters["start-up CPU s"] = (once - kFrames * steady * iterations) / iterations;
    state.counters["restart CPU s"] = (twice - once - kFrames * steady * iterations) / iterations;
    double load[1] = {0.0};
    if (getloadavg(load, 1) == 1)
        state.counters["load"] = load[0];
    state.SetLabel(std::string(pair.label) + (grey ? ", read grey" : ", read RGB"));
}
BENCHMARK(BM_StereoVideoRepeat)
    ->Args({0, 1})
    ->Args({2, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseManualTime();

void BM_JsonlReading(benchmark::State& state) {
    Recording& r = recording();
    odometry::Parameters parameters;
    std::int64_t lines = 0;
    for (auto _ : state) {
        auto reader = odometry::createInputJSONL(r.folder, parameters);
        odometry::InputSample sample;
        while (reader->read(sample))
            ++lines;
    }
    state.SetItemsProcessed(lines);
}
BENCHMARK(BM_JsonlReading)->Unit(benchmark::kMillisecond);

void BM_ReplayPacing(benchmark::State& state) {
    const double speed = static_cast<double>(state.range(0)) / 10.0;
    const std::string folder = std::string(TAVIREL_SOURCE_ROOT) + "/data/sample/recording";
    constexpr double kDataSeconds = 2.0;
    double realTimeFactor = 0.0;
    double maxLate = 0.0;
    for (auto _ : state) {
        tavirel::Vio::Builder vio = tavirel::Vio::builder().setRecordingOnly(true);
        std::unique_ptr<tavirel::Replay> r = tavirel::Replay::builder(folder, vio)
                                                 .setIgnoreFolderConfiguration(true)
                                                 .setStopTime(kDataSeconds)
                                                 .build();
        auto* replay = dynamic_cast<replay::InternalReplay*>(r.get());
        replay->setDryRun(true);
        replay->setPlaybackSpeed(speed > 0 ? speed : -1.0);
        // Measured from the first frame, after the decoders have started.
        double firstTime = -1.0;
        double lastTime = 0.0;
        std::chrono::steady_clock::time_point first;
        std::chrono::steady_clock::time_point last;
        double late = 0.0;
        replay->setInputTimeCallback([&](const odometry::InputSample& s, double) {
            if (!s.hasFrames)
                return;
            const auto now = std::chrono::steady_clock::now();
            if (firstTime < 0) {
                firstTime = s.time;
                first = now;
            }
            lastTime = s.time;
            last = now;
            const double wall = std::chrono::duration<double>(now - first).count();
            if (speed > 0)
                late = std::max(late, wall - (s.time - firstTime) / speed);
        });
        replay->runReplay();
        realTimeFactor =
            (lastTime - firstTime) / std::chrono::duration<double>(last - first).count();
        maxLate = late;
    }
    state.counters["real-time factor"] = realTimeFactor;
    state.counters["max late ms"] = maxLate * 1000.0;
}
BENCHMARK(BM_ReplayPacing)->Arg(10)->Arg(20)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);

// One run of the sample recording as fast as possible: wall seconds, the
// frames the engine's odometry processed, and the CPU seconds of the run
// (engine, replay and the video decoders, which count once the replay has
// ended them; the probing of the videos at construction is left out).
double playSample(const std::string& configuration, bool dryRun, double& processed, double& cpu) {
    const std::string folder = std::string(TAVIREL_SOURCE_ROOT) + "/data/sample/recording";
    tavirel::Vio::Builder vio = tavirel::Vio::builder().setConfigurationYAML(configuration);
    std::unique_ptr<tavirel::Replay> r =
        tavirel::Replay::builder(folder, vio).setIgnoreFolderConfiguration(true).build();
    auto* replay = dynamic_cast<replay::InternalReplay*>(r.get());
    replay->setDryRun(dryRun);
    replay->setPlaybackSpeed(-1.0);
    const CpuTimes before = cpuTimes();
    const auto start = std::chrono::steady_clock::now();
    replay->runReplay();
    replay->close();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto stats = util::globalTimerStats(util::TimerArea::VioTotal);
    processed = stats ? stats->snapshot().frameCount : 0.0;
    r.reset();
    cpu = cpuTimes().total - before.total;
    return seconds;
}

void BM_ReplayEveryFrame(benchmark::State& state) {
    // Timing statistics on only to count the processed frames.
    const std::string counted = "timingStatistics: True\n";
    double frames = 0;
    for (const std::string& line : util::split(
             util::readFile(std::string(TAVIREL_SOURCE_ROOT) + "/data/sample/recording/data.jsonl"),
             '\n'))
        frames += line.find("\"frames\"") != std::string::npos ? 1 : 0;
    for (auto _ : state) {
        double processed = 0;
        double unused = 0;
        double threadedCpu = 0, serialCpu = 0, decodingCpu = 0;
        const double threaded = playSample(counted, false, processed, threadedCpu);
        const double serial = playSample(counted + "vioThread: False\n", false, unused, serialCpu);
        const double decoding = playSample(counted, true, unused, decodingCpu);
        double unblocked = 0;
        playSample(counted + "blockingReplay: False\n", false, unblocked, unused);
        state.counters["frames"] = frames;
        state.counters["processed"] = processed;
        state.counters["threaded s"] = threaded;
        state.counters["serial s"] = serial;
        state.counters["decoding s"] = decoding;
        state.counters["engine s"] = serial - decoding;
        state.counters["unblocked processed"] = unblocked;
        state.counters["threaded cpu s"] = threadedCpu;
        state.counters["serial cpu s"] = serialCpu;
        state.counters["decoding cpu s"] = decodingCpu;
    }
}
BENCHMARK(BM_ReplayEveryFrame)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
