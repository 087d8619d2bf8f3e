// tavirel_calibration_bench: makes the calibration benchmark's datasets,
// runs the calibration entry on each (visual only, or both phases on the
// camera–IMU recordings) and prints its tables, then the side by side with
// OpenCV on the opencv-doc chessboards.
//
//   flock /tmp/bench-core7.lock taskset -c 7
//   build/tools/calibration_bench/tavirel_calibration_bench

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/calibration_bench/bench_datasets.hpp"
#include "tools/calibration_bench/bench_runs.hpp"
#include "tools/calibration_bench/opencv_reference.hpp"
#include "tools/calibration_samples/chessboard_recording.hpp"
#include "tools/tool_arguments.hpp"

namespace {

const char* const kUsage =
    "usage: tavirel_calibration_bench [options]\n"
    "Makes the calibration datasets, calibrates each (visual only, or with the IMU on the\n"
    "camera-IMU recordings) and prints the tables.\n"
    "  --work FOLDER     datasets, caches and run logs (/tmp/tavirel-calibration-bench);\n"
    "                    datasets made by the same settings are used again\n"
    "  --only NAMES      comma-separated rows: sim-kb4-stereo, sim-ds-stereo,\n"
    "                    sim-radtan8-stereo, sim-pinhole-video, sim-radtan8-imu (camera\n"
    "                    clock on the IMU's), sim-kb4-imu (camera clock 5 ms ahead),\n"
    "                    chessboard (all)\n"
    "  --duration S      seconds of motion of the rendered recordings (6)\n"
    "  --fps F           their frame rate (8)\n"
    "  --threads N       render threads (2)\n"
    "  --pixel-noise G   image noise of the renderings, grey levels (1)\n"
    "Exit status 0 when every run calibrated and the OpenCV targets were met, 1 otherwise.\n";

struct Options {
    std::string work = "/tmp/tavirel-calibration-bench";
    std::vector<std::string> only;
    calibration_bench::RenderSettings render;
};

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t comma = text.find(',', start);
        parts.push_back(text.substr(start, comma == std::string::npos ? comma : comma - start));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return parts;
}

const std::vector<std::string> kRows = {
    "sim-kb4-stereo",  "sim-ds-stereo", "sim-radtan8-stereo", "sim-pinhole-video",
    "sim-radtan8-imu", "sim-kb4-imu",   "chessboard"};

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
        } else {
            throw tools::UsageError("unknown option " + option);
        }
    }
    if (!(o.render.duration > 0.0) || !(o.render.frameRate > 0.0) || o.render.threads < 1)
        throw tools::UsageError("--duration, --fps and --threads must be positive");
    if (o.only.empty())
        o.only = kRows;
    return o;
}

bool wanted(const Options& o, const std::string& name) {
    return std::find(o.only.begin(), o.only.end(), name) != o.only.end();
}

}  // namespace

int main(int argc, char** argv) {
    return tools::runTool(
        "tavirel_calibration_bench", kUsage, argc, argv, parse, [](const Options& o) {
            using namespace calibration_bench;
            std::filesystem::create_directories(o.work);
            const std::string caches = o.work + "/runs";
            std::filesystem::create_directories(caches);
            std::vector<RunResult> runs;
            const auto calibrate = [&](const BenchDataset& d, const std::string& model) {
                std::fprintf(stderr, "tavirel_calibration_bench: calibrating %s with %s\n",
                             d.name.c_str(), model.c_str());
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
            struct CamImu {
                const char* row;
                const char* kind;
                const char* model;
                double cameraClockAhead;  // seconds
            };
            for (const CamImu& s : {CamImu{"sim-radtan8-imu", "radtan8", "pinhole-radtan8", 0.0},
                                    CamImu{"sim-kb4-imu", "kb4", "kb4", 0.005}}) {
                if (wanted(o, s.row))
                    calibrate(simulatedDataset(o.work, s.row, s.kind, false, o.render,
                                               s.cameraClockAhead),
                              s.model);
            }
            bool passed = true;
            if (wanted(o, "chessboard")) {
                const BenchDataset left = chessboardDataset(o.work, true);
                const BenchDataset pair = chessboardDataset(o.work, false);
                const RunResult four = calibrate(left, "pinhole-radtan4");
                const RunResult eight = calibrate(left, "pinhole-radtan8");
                const RunResult both = calibrate(pair, "pinhole-radtan4");
                printTable(runs);
                passed = compareWithOpenCv(four, eight, both,
                                           std::string(calibration_samples::kOpencvDocData) +
                                               "/left_intrinsics.yml")
                             .passed;
            } else {
                printTable(runs);
            }
            return passed ? 0 : 1;
        });
}
