// tavirel_calibration_bench: makes the calibration benchmark's datasets,
// runs the calibration entry on each (visual only, or both phases on the
// camera–IMU recordings) and prints its tables, then the side by side with
// OpenCV on the opencv-doc chessboards.
//
//   flock /tmp/bench-core7.lock taskset -c 7
//   build/tools/calibration_bench/tavirel_calibration_bench
//
// The long camera-IMU runs (60 s recordings of a device-like rig, five
// seeds, each several minutes):
//   taskset -c 7 build/tools/calibration_bench/tavirel_calibration_bench --long 1,2,3,4,5

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "tools/calibration_bench/bench_datasets.hpp"
#include "tools/calibration_bench/bench_runs.hpp"
#include "tools/calibration_bench/opencv_reference.hpp"
#include "tools/calibration_samples/chessboard_recording.hpp"
#include "tools/tool_arguments.hpp"

namespace {

// Turns the command line into a list of benchmark rows and long-run seeds, makes a dataset for
// each, calibrates it and prints the results as tables. Row names are checked against one list,
// built from the same camera-IMU table that main later walks, so both agree on those names. Main
// works in a fixed order: simulated stereo and video rows, camera-IMU rows, chessboards with their
// OpenCV comparison, and last the long runs. The short rows share one result vector and the long
// runs keep their own. The OpenCV comparison and the long-run targets together decide the exit
// status.
const char* const kUsage =
    "usage: tavirel_calibration_bench [options]\n"
    "Makes the calibration datasets, calibrates each (visual only, or with the IMU on the\n"
    "camera-IMU recordings) and prints the tables.\n"
    "  --work FOLDER     datasets, caches and run logs (/tmp/tavirel-calibration-bench);\n"
    "                    datasets made by the same settings are used again\n"
    "  --only NAMES      comma-separated rows: sim-kb4-stereo, sim-ds-stereo,\n"
    "                    sim-radtan8-stereo, sim-pinhole-video, sim-radtan8-imu (camera\n"
    "                    clock on the IMU's), sim-kb4-imu (camera clock 5 ms ahead),\n"
    "                    sim-radtan8-imu-5ms, sim-kb4-imu-0ms, sim-ds-imu-0ms,\n"
    "                    sim-ds-imu-5ms, each camera-IMU row also with -real (realistic\n"
    "                    camera effects: sim-kb4-imu-5ms-real, ...), chessboard (all)\n"
    "  --long SEEDS      instead (unless --only is given too): the long camera-IMU runs,\n"
    "                    one per seed (comma-separated), of a device-like rig (consumer\n"
    "                    IMU at 200 Hz with its noise, biases and scale errors, cameras\n"
    "                    about 10 cm and 90 deg from it, camera clock 5 ms ahead), then\n"
    "                    the first seed again from rotations 10, 20 and 30 deg off\n"
    "  --long-duration S seconds of motion of the long runs (60)\n"
    "  --long-fps F      their frame rate (20)\n"
    "  --no-imu-scale    the long runs keep the IMU's scale fixed\n"
    "  --long-starts DEG the rotations off the truth the first seed starts from again\n"
    "                    (10,20,30; none: no such runs)\n"
    "  --accel-noise D   the calibration's accelerometer noise density in the long runs\n"
    "                    (the tool's default 0.016 m/s^2/sqrt(Hz))\n"
    "  --gyro-noise D    its gyroscope noise density (0.000282 rad/s/sqrt(Hz))\n"
    "  --duration S      seconds of motion of the rendered recordings (6)\n"
    "  --fps F           their frame rate (8)\n"
    "  --threads N       render threads (2)\n"
    "  --pixel-noise G   image noise of the renderings, grey levels (1)\n"
    "Exit status 0 when every run calibrated and the OpenCV targets (and with --long its\n"
    "targets) were met, 1 otherwise.\n";

// What parse hands to main and runLong. An empty `only` selects no short row and an empty
// `longSeeds` no long run; when both are empty after reading, parse fills `only` with every row.
struct Options {
    std::string work = "/tmp/tavirel-calibration-bench";
    std::vector<std::string> only;
    calibration_bench::RenderSettings render;
    std::vector<int> longSeeds;
    double longDuration = 60.0;
    double longFrameRate = 20.0;
    bool longImuScale = true;
    std::vector<double> longStarts = {10.0, 20.0, 30.0};
    // NaN marks a density that was not given on the command line; runLong passes it on unchanged.
    double accelNoise = std::numeric_limits<double>::quiet_NaN();
    double gyroNoise = std::numeric_limits<double>::quiet_NaN();
};

// Cuts at each comma and keeps empty parts: `a,,b` gives three parts, `a,` gives `a` and an empty
// one, and an empty text gives one empty part, so the result has at least one entry.
std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // The `<=` matters for a trailing comma: with `a,` the start moves to 2, equal to the size,
    // and one more pass adds the empty last part. substr accepts a start equal to the size, so
    // that pass stays in range.
    while (start <= text.size()) {
        const std::size_t comma = text.find(',', start);
        parts.push_back(text.substr(start, comma == std::string::npos ? comma : comma - start));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return parts;
}

// The camera-IMU rows: every simulated lens with the camera clock on the
// IMU's and 5 ms ahead, each clean and with realistic camera effects.
struct CamImuRow {
    // `row` is both the name for --only and the dataset's name. `kind` goes to the dataset maker
    // and `model` to the calibration; for radtan8 the two are spelled differently.
    std::string row, kind, model;
    double cameraClockAhead;  // seconds
    bool effects;
};

// Gives twelve rows: two effect settings, three lenses, two clock offsets. allRows calls it for
// the names and main again for the work, so a row added here is at once accepted by --only and
// run. The names must stay distinct, since they select rows and name datasets and caches.
std::vector<CamImuRow> camImuRows() {
    struct Lens {
        const char* kind;
        const char* model;
    };
    std::vector<CamImuRow> rows;
    for (const bool effects : {false, true}) {
        // No extended unified lens: the device calibration file has no such model.
        for (const Lens& lens :
             {Lens{"radtan8", "pinhole-radtan8"}, Lens{"kb4", "kb4"}, Lens{"ds", "ds"}}) {
            for (const int ms : {0, 5}) {
                std::string row = std::string("sim-") + lens.kind + "-imu";
                // The first two rows keep the names they had before the table grew.
                const bool older = !effects && ((ms == 0 && row == "sim-radtan8-imu") ||
                                                (ms == 5 && row == "sim-kb4-imu"));
                // Without effects, kb4 gives sim-kb4-imu-0ms at 0 ms but plain sim-kb4-imu at 5
                // ms; radtan8 is the other way round, plain at 0 ms and sim-radtan8-imu-5ms at 5
                // ms. With effects the offset is always written, followed by `-real`.
                if (!older)
                    row += "-" + std::to_string(ms) + "ms" + (effects ? "-real" : "");
                rows.push_back({row, lens.kind, lens.model, 1e-3 * ms, effects});
            }
        }
    }
    return rows;
}

// The names --only accepts, in the order main runs them. The four simulated names and `chessboard`
// are spelled again in main, so they must be changed in both places: a name known only here would
// pass parse and run nothing.
std::vector<std::string> allRows() {
    std::vector<std::string> rows = {"sim-kb4-stereo", "sim-ds-stereo", "sim-radtan8-stereo",
                                     "sim-pinhole-video"};
    for (const CamImuRow& r : camImuRows())
        rows.push_back(r.row);
    rows.push_back("chessboard");
    return rows;
}

const std::vector<std::string> kRows = allRows();

// Reads the options in order and throws UsageError on the first bad one. Repeating --only or
// --long-starts replaces the earlier list, while repeating --long adds its seeds to those already
// read. --help only sets the flag, and reading goes on.
Options parse(int argc, char** argv, bool& help) {
    Options o;
    for (tools::ArgumentReader arguments(argc, argv); arguments.next();) {
        const std::string& option = arguments.option();
        if (option == "--help" || option == "-h") {
            help = true;
        } else if (option == "--work") {
            o.work = arguments.value();
        } else if (option == "--only") {
            o.only = split(arguments.value());
            // A misspelt row is refused here, before any dataset is made; later code would merely
            // match nothing.
            for (const std::string& name : o.only)
                if (std::find(kRows.begin(), kRows.end(), name) == kRows.end())
                    throw tools::UsageError("--only: unknown row `" + name + "`");
        } else if (option == "--duration") {
            o.render.duration = arguments.number();
        } else if (option == "--fps") {
            o.render.frameRate = arguments.number();
        } else if (option == "--threads") {
            o.render.threads = arguments.integer();
        } else if (option == "--pixel-noise") {
            o.render.pixelNoise = arguments.number();
        } else if (option == "--long") {
            for (const std::string& seed : split(arguments.value())) {
                // stoi stops quietly at the first character it cannot use, so `used` is compared
                // with the length: `12x` reads 12 with `used` at 2 of 3 characters and is refused.
                // Text such as `abc`, or a number too large for int, throws, and `used` at 0 then
                // fails the same comparison.
                std::size_t used = 0;
                int value = 0;
                try {
                    value = std::stoi(seed, &used);
                } catch (const std::exception&) {
                    used = 0;
                }
                if (used != seed.size() || value < 0)
                    throw tools::UsageError("--long: not a seed `" + seed + "`");
                o.longSeeds.push_back(value);
            }
        } else if (option == "--long-duration") {
            o.longDuration = arguments.number();
        } else if (option == "--long-fps") {
            o.longFrameRate = arguments.number();
        } else if (option == "--no-imu-scale") {
            o.longImuScale = false;
        } else if (option == "--long-starts") {
            const std::string value = arguments.value();
            // The defaults go first, so `none` leaves no starts at all and `15` leaves just that
            // one instead of adding to 10, 20 and 30.
            o.longStarts.clear();
            if (value != "none") {
                for (const std::string& angle : split(value)) {
                    std::size_t used = 0;
                    double degrees = 0.0;
                    try {
                        degrees = std::stod(angle, &used);
                    } catch (const std::exception&) {
                        used = 0;
                    }
                    // Written as a negated `>` so that NaN, which stod accepts as text, is refused
                    // along with zero and negative angles. An empty part is refused too, as its
                    // angle stays 0.
                    if (used != angle.size() || !(degrees > 0.0))
                        throw tools::UsageError("--long-starts: not an angle `" + angle + "`");
                    o.longStarts.push_back(degrees);
                }
            }
        } else if (option == "--accel-noise") {
            o.accelNoise = arguments.number();
        } else if (option == "--gyro-noise") {
            o.gyroNoise = arguments.number();
        } else {
            throw tools::UsageError("unknown option " + option);
        }
    }
    // Checked once after the loop, whatever the order of the options. The negated comparisons also
    // catch NaN, which a plain `<= 0.0` would let through.
    if (!(o.render.duration > 0.0) || !(o.render.frameRate > 0.0) || o.render.threads < 1 ||
        !(o.longDuration > 0.0) || !(o.longFrameRate > 0.0))
        throw tools::UsageError(
            "--duration, --fps, --threads, --long-duration and --long-fps must be positive");
    // With --long alone `only` stays empty, which makes wanted() false for every short row; giving
    // both options runs both groups.
    if (o.only.empty() && o.longSeeds.empty())
        o.only = kRows;
    return o;
}

bool wanted(const Options& o, const std::string& name) {
    return std::find(o.only.begin(), o.only.end(), name) != o.only.end();
}

// The cores this process may run on and the machine's load, for the timings.
void printLoad(const char* when) {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Process id 0 asks about the caller itself, so a taskset mask shows up in the count: under
    // `taskset -c 7` it is 1. A failed call prints -1 rather than stopping the benchmark.
    const int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : -1;
    std::string load;
    // If the file cannot be read, getline leaves `load` empty and the line is printed without
    // figures.
    std::ifstream in("/proc/loadavg");
    std::getline(in, load);
    std::printf("%s: %d core(s) allowed, load average %s\n", when, cores, load.c_str());
    std::fflush(stdout);
}

// The long runs, then their table and the targets against the worst seed.
bool runLong(const Options& o, const std::string& caches) {
    using namespace calibration_bench;
    // A copy, so the long duration and frame rate leave the settings of the short rows alone,
    // while threads and pixel noise carry over from them.
    RenderSettings render = o.render;
    render.duration = o.longDuration;
    render.frameRate = o.longFrameRate;
    // `runs` and `labels` grow together in the lambda below; entry i of one belongs to entry i of
    // the other, which the final printLongTable relies on.
    std::vector<RunResult> runs;
    std::vector<std::string> labels;
    RunOptions options;
    options.optImuScale = o.longImuScale;
    options.accelNoiseStd = o.accelNoise;
    options.gyroNoiseStd = o.gyroNoise;
    const auto run = [&](const BenchDataset& d, const std::string& cache, const RunOptions& ro,
                         const std::string& label) {
        std::fprintf(stderr, "tavirel_calibration_bench: calibrating %s (%s)\n", d.name.c_str(),
                     label.c_str());
        runs.push_back(runCalibration(d, "kb4", cache, ro));
        labels.push_back(label);
        // Each result is printed and flushed as soon as it is there, so a long session that is
        // stopped early still leaves the finished rows. Progress goes to stderr, apart from the
        // tables.
        printLongTable({runs.back()}, {label});
        std::fflush(stdout);
    };
    // The datasets are kept beyond the loop because the first is calibrated again from other
    // starts.
    std::vector<BenchDataset> datasets;
    for (const int seed : o.longSeeds) {
        CamImuSettings imu;
        imu.cameraClockAhead = 0.005;
        imu.device = true;
        imu.seed = static_cast<std::uint64_t>(seed);
        char name[64];
        // The name serves the dataset and the cache folder alike: a duration of 60 with seed 1
        // gives long-kb4-60s-seed1.
        std::snprintf(name, sizeof name, "long-kb4-%gs-seed%d", o.longDuration, seed);
        datasets.push_back(camImuDataset(o.work, name, "kb4", render, imu));
        run(datasets.back(), caches + "/" + name, options, "seed " + std::to_string(seed));
    }
    // Taken before the runs with shifted starts are added. With five seeds and three starts `runs`
    // ends at eight entries, and the targets below judge the first five.
    const std::size_t seeds = runs.size();
    if (!datasets.empty()) {
        // The first seed again, its detected corners kept, from starts off the truth.
        for (const double degrees : o.longStarts) {
            RunOptions off = options;
            // These runs use the same cache folder as the first seed's run, which must come before
            // them to have filled it.
            off.keepCache = true;
            off.startOffDegrees = degrees;
            char label[64];
            std::snprintf(label, sizeof label, "seed %d, %g° off", o.longSeeds[0], degrees);
            run(datasets[0], caches + "/" + datasets[0].name, off, label);
        }
    }
    printTable(runs);
    printLongTable(runs, labels);

    double rotation = 0.0, translation = 0.0, offset = 0.0, gravity = 0.0, guess = 0.0;
    // Keeps the largest error of each kind on its own, so the five figures may come from different
    // seeds.
    for (std::size_t i = 0; i < seeds; ++i) {
        rotation = std::max(rotation, runs[i].ticDegrees);
        translation = std::max(translation, runs[i].ticMillimetres);
        offset = std::max(offset, runs[i].timeOffsetErrorMs);
        gravity = std::max(gravity, runs[i].gravityError);
        guess = std::max(guess, runs[i].guessDegrees);
    }
    // Prints one line and returns its verdict. The limit itself counts as met: 0.05 against 0.05
    // passes.
    const auto target = [](const char* what, double worst, double limit, const char* unit) {
        std::printf("%-34s worst %.4f %s, target %g %s  %s\n", what, worst, unit, limit, unit,
                    worst <= limit ? "met" : "MISSED");
        return worst <= limit;
    };
    std::printf("\nTargets over the %zu seed(s):\n", seeds);
    bool met = target("T_i_c rotation within 0.05 deg", rotation, 0.05, "deg");
    // The call stands before `&& met` on purpose: the other way round, one miss would skip the
    // remaining calls and their lines would not be printed.
    met = target("T_i_c translation within 1 mm", translation, 1.0, "mm") && met;
    met = target("time offset within 0.1 ms", offset, 0.1, "ms") && met;
    met = target("|g| within 0.01 m/s^2", gravity, 0.01, "m/s^2") && met;
    met = target("gyroscope rotation guess within 2 deg", guess, 2.0, "deg") && met;
    return met;
}

}  // namespace

int main(int argc, char** argv) {
    return tools::runTool(
        "tavirel_calibration_bench", kUsage, argc, argv, parse, [](const Options& o) {
            using namespace calibration_bench;
            std::filesystem::create_directories(o.work);
            const std::string caches = o.work + "/runs";
            std::filesystem::create_directories(caches);
            printLoad("start");
            std::vector<RunResult> runs;
            // Adds the result to `runs` for the table and also returns a copy. The copy matters
            // for the chessboards, whose three results are used after later calls have grown the
            // vector; references into it could dangle by then.
            const auto calibrate = [&](const BenchDataset& d, const std::string& model) {
                std::fprintf(stderr, "tavirel_calibration_bench: calibrating %s with %s\n",
                             d.name.c_str(), model.c_str());
                // The model is part of the cache folder's name because the left chessboard video
                // is calibrated with two models, which keeps their folders apart.
                runs.push_back(runCalibration(d, model, caches + "/" + d.name + "-" + model));
                return runs.back();
            };
            struct Simulated {
                const char* row;
                const char* kind;
                const char* model;
                bool video;
            };
            for (const Simulated& s :
                 {Simulated{"sim-kb4-stereo", "kb4", "kb4", false},
                  Simulated{"sim-ds-stereo", "ds", "ds", false},
                  Simulated{"sim-radtan8-stereo", "radtan8", "pinhole-radtan8", false},
                  Simulated{"sim-pinhole-video", "pinhole", "pinhole", true}}) {
                if (wanted(o, s.row))
                    calibrate(simulatedDataset(o.work, s.row, s.kind, s.video, o.render), s.model);
            }
            for (const CamImuRow& s : camImuRows()) {
                if (!wanted(o, s.row))
                    continue;
                CamImuSettings imu;
                imu.cameraClockAhead = s.cameraClockAhead;
                imu.cameraEffects = s.effects;
                calibrate(camImuDataset(o.work, s.row, s.kind, o.render, imu), s.model);
            }
            // The simulated rows fill the table but set no target here; only the OpenCV comparison
            // and the long runs can turn this false.
            bool passed = true;
            if (wanted(o, "chessboard")) {
                const BenchDataset left = chessboardDataset(o.work, true);
                const BenchDataset pair = chessboardDataset(o.work, false);
                const RunResult four = calibrate(left, "pinhole-radtan4");
                const RunResult eight = calibrate(left, "pinhole-radtan8");
                const RunResult both = calibrate(pair, "pinhole-radtan4");
                // The table comes before the comparison and holds the simulated rows as well.
                // Without the chessboards the branch below prints it, and with no short row at all
                // no empty table appears.
                printTable(runs);
                passed = compareWithOpenCv(four, eight, both,
                                           std::string(calibration_samples::kOpencvDocData) +
                                               "/left_intrinsics.yml")
                             .passed;
            } else if (!runs.empty()) {
                printTable(runs);
            }
            if (!o.longSeeds.empty())
                passed = runLong(o, caches) && passed;
            printLoad("end");
            return passed ? 0 : 1;
        });
}
