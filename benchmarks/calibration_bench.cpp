// Corner detection of the calibration targets:
// - speed of one rendered 752x480 view per kind, and of making the AprilGrid
//   detector, which every AprilGrid image makes anew;
// - images per second of the whole-dataset detection with 1 and with 10
//   workers, on 1000 images of a rendered 752x480 AprilGrid sequence (the
//   tool's target: 1000 images in under 60 s). Pin the 1-worker run to one
//   core (taskset); the 10-worker run prints the machine's load beside it;
// - accuracy on rendered 6x6 AprilGrids (tags of 0.088 m, spacing 0.3)
//   through four lens models, tilted 0 to 50 degrees, blurred by 0.5 and 1 px
//   with noise of 2 grey levels: share of the visible corners found, RMS and
//   worst error against the truth, rejected corners and corners whose id or
//   order is wrong, more than half a tag side from their truth (printed as
//   a table, one iteration).

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include <opencv2/imgproc.hpp>

#include "tests/calibration/board_views.hpp"
#include "tests/support/simulated_board_dataset.hpp"
#include "wrappers/calibration/rigcal/src/calibration/aprilgrid_detector.hpp"
#include "wrappers/calibration/rigcal/src/calibration/calibration_pattern.hpp"
#include "wrappers/calibration/rigcal/src/calibration/corner_detection_workers.hpp"

namespace {

constexpr double kDegree = M_PI / 180.0;

sim::BoardConfig board(int kind) {
    sim::BoardConfig b;
    if (kind == 0) {
        b.kind = sim::BoardKind::Checkerboard;
        b.cols = 9;
        b.rows = 6;
        b.squareSize = 0.04;
    } else if (kind == 1) {
        b.kind = sim::BoardKind::CircleGrid;
        b.rows = 4;
        b.cols = 11;
        b.pointDistance = 0.05;
    } else if (kind == 2) {
        b.kind = sim::BoardKind::AprilGrid;
        b.tagRows = 4;
        b.tagCols = 5;
        b.tagSize = 0.05;
        b.gapSquares = true;
    } else {
        b.kind = sim::BoardKind::AprilGrid;
        b.tagRows = 6;
        b.tagCols = 6;
        b.tagSize = 0.088;
        b.tagSpacing = 0.3;
        b.gapSquares = true;
    }
    return b;
}

rigcal::ManagedImage<std::uint16_t> sixteenBit(const cv::Mat& grey) {
    rigcal::ManagedImage<std::uint16_t> image(grey.cols, grey.rows);
    for (int y = 0; y < grey.rows; ++y)
        for (int x = 0; x < grey.cols; ++x)
            image(x, y) = static_cast<std::uint16_t>(grey.at<std::uint8_t>(y, x) * 256);
    return image;
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    double one = 0.0;
    in >> one;
    char text[32];
    std::snprintf(text, sizeof text, "load %.1f", one);
    return text;
}

// Arg: 0 checkerboard 9x6, 1 circle grid 4x11, 2 AprilGrid 5x4, 3 AprilGrid 6x6.
void BM_DetectCorners(benchmark::State& state) {
    const sim::BoardConfig b = board(static_cast<int>(state.range(0)));
    const auto view =
        calibration_test::renderBoard(b, 20.0 * kDegree, state.range(0) == 3 ? 1.3 : 0.6, 0.5);
    const auto image = sixteenBit(view.image);
    rigcal::CalibrationPattern pattern(sim::boardDefinitionJson(b));
    const auto target = pattern.makeTarget();
    rigcal::CornerObservations corners, rejected;
    for (auto _ : state) {
        target->detectCorners(image, corners, rejected, 0, 0);
        benchmark::DoNotOptimize(corners.corners.data());
    }
    state.SetLabel(std::string(sim::boardKindName(b.kind)) + ", " +
                   std::to_string(corners.corners.size()) + " of " +
                   std::to_string(view.corners.size()) + " corners");
}
BENCHMARK(BM_DetectCorners)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);

void BM_MakeAprilGridDetector(benchmark::State& state) {
    for (auto _ : state) {
        rigcal::AprilGridTagDetector detector(36);
        benchmark::DoNotOptimize(detector.tagDetector.get());
    }
}
BENCHMARK(BM_MakeAprilGridDetector)->Unit(benchmark::kMillisecond);

// A dataset of `count` frames that hands out the rendered frames of another
// over and over: 1000 images without rendering 1000.
class RepeatingDataset : public test_support::SimulatedBoardDataset {
public:
    RepeatingDataset(std::unique_ptr<sim::Sequence> sequence,
                     const test_support::SimulatedBoardDatasetOptions& options, std::size_t count)
        : SimulatedBoardDataset(std::move(sequence), options) {
        rendered = SimulatedBoardDataset::imageTimestamps();
        for (std::size_t i = 0; i < count; ++i) {
            times.push_back(static_cast<std::int64_t>(i) * 50'000'000);
            sources.push_back(times.back());
        }
    }
    std::vector<std::int64_t>& imageTimestamps() override { return times; }
    std::vector<std::int64_t>& recordedTimestamps() override { return sources; }
    std::vector<rigcal::CameraImage> imagesAt(std::int64_t t) override {
        const std::size_t i = static_cast<std::size_t>(t / 50'000'000);
        return SimulatedBoardDataset::imagesAt(rendered[i % rendered.size()]);
    }

private:
    std::vector<std::int64_t> rendered, times, sources;
};

std::shared_ptr<RepeatingDataset> thousandImages() {
    static const std::shared_ptr<RepeatingDataset> dataset = [] {
        test_support::SimulatedBoardDatasetOptions options;
        options.frames = 25;
        options.noiseStd = 2.0;
        options.blurSigma = 0.5;
        options.renderThreads = 4;
        const sim::SequenceConfig config = test_support::boardSequenceConfig(
            board(3),
            sim::monoRig(sim::defaultCameraModel(sim::CameraModelKind::Pinhole, 752, 480)), 3.0,
            8.0, 1.2);
        return std::make_shared<RepeatingDataset>(sim::createSequence(config), options, 1000);
    }();
    return dataset;
}

// Arg: workers.
void BM_DetectCornersParallel(benchmark::State& state) {
    const auto dataset = thousandImages();
    rigcal::CalibrationPattern pattern(sim::boardDefinitionJson(board(3)));
    rigcal::CornerMap corners, rejected;
    const std::string load = loadAverage();
    for (auto _ : state) {
        rigcal::detectCornersParallel(dataset, pattern, corners, rejected,
                                      static_cast<std::size_t>(state.range(0)));
    }
    std::size_t found = 0;
    for (const auto& entry : corners)
        found += entry.second.corners.size();
    state.counters["images/s"] = benchmark::Counter(
        static_cast<double>(dataset->imageTimestamps().size()), benchmark::Counter::kIsRate);
    state.SetLabel(std::to_string(dataset->imageTimestamps().size()) + " images 752x480, " +
                   std::to_string(found / std::max<std::size_t>(1, corners.size())) +
                   " corners each, " + load + " at start");
}
BENCHMARK(BM_DetectCornersParallel)
    ->Arg(1)
    ->Arg(10)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

rigcal::ManagedImage<std::uint16_t> degraded(const cv::Mat& rendered, double blur, double noise,
                                             std::uint64_t seed) {
    cv::Mat f;
    rendered.convertTo(f, CV_32F);
    cv::GaussianBlur(f, f, cv::Size(0, 0), blur);
    cv::Mat n(f.size(), CV_32F);
    cv::RNG(seed).fill(n, cv::RNG::NORMAL, 0.0, noise);
    f += n;
    cv::Mat grey;
    f.convertTo(grey, CV_8U);
    return sixteenBit(grey);
}

struct Tally {
    int visible = 0, found = 0, rejected = 0, wrong = 0;
    double squared = 0.0, worst = 0.0;
};

void BM_AprilGridAccuracy(benchmark::State& state) {
    const sim::BoardConfig grid = board(3);
    rigcal::CalibrationPattern pattern(sim::boardDefinitionJson(grid));
    const auto target = pattern.makeTarget();
    struct Lens {
        const char* name;
        sim::CameraModelKind kind;
        double distance;
    };
    const Lens lenses[] = {{"brown-conrady", sim::CameraModelKind::BrownConrady, 1.3},
                           {"kb4", sim::CameraModelKind::KannalaBrandt4, 0.9},
                           {"ds", sim::CameraModelKind::DoubleSphere, 1.0},
                           {"eucm", sim::CameraModelKind::ExtendedUnified, 1.0}};
    const double blurs[] = {0.5, 1.0};
    for (auto _ : state) {
        std::printf(
            "AprilGrid 6x6, 0.088 m tags, 752x480, noise 2 grey levels, 2 views per row: found "
            "share of the visible corners, RMS and worst error (px), rejected, wrong id or "
            "order\n");
        std::printf("  %-14s %5s %5s %8s %8s %8s %9s %6s\n", "camera", "tilt", "blur", "found",
                    "RMS", "worst", "rejected", "wrong");
        for (const Lens& lens : lenses) {
            for (int tilt = 0; tilt <= 50; tilt += 10) {
                Tally tally[2];
                for (int v = 0; v < 2; ++v) {
                    const auto view = calibration_test::renderBoard(
                        grid, tilt * kDegree, lens.distance + 0.1 * v, (0.4 + 1.7 * v),
                        sim::defaultCameraModel(lens.kind, 752, 480));
                    for (int b = 0; b < 2; ++b) {
                        Tally& t = tally[b];
                        rigcal::CornerObservations corners, rejected;
                        target->detectCorners(degraded(view.image, blurs[b], 2.0, 11 + v), corners,
                                              rejected, 0, 0);
                        for (const auto& c : view.corners)
                            t.visible += c.visible ? 1 : 0;
                        t.rejected += static_cast<int>(rejected.corners.size());
                        for (std::size_t i = 0; i < corners.corner_ids.size(); ++i) {
                            const int id = corners.corner_ids[i];
                            const double e =
                                (corners.corners[i] - view.corners.at(id).pixel).norm();
                            const int first = id - id % 4;
                            const double side =
                                (view.corners.at(first + 1).pixel - view.corners.at(first).pixel)
                                    .norm();
                            // A wrong id or corner order lands a tag side away.
                            if (e > 0.5 * side) {
                                ++t.wrong;
                                continue;
                            }
                            ++t.found;
                            t.squared += e * e;
                            t.worst = std::max(t.worst, e);
                        }
                    }
                }
                for (int b = 0; b < 2; ++b) {
                    const Tally& t = tally[b];
                    std::printf("  %-14s %5d %5.1f %7.1f%% %8.4f %8.4f %9d %6d\n", lens.name, tilt,
                                blurs[b], 100.0 * t.found / std::max(1, t.visible),
                                t.found ? std::sqrt(t.squared / t.found) : NAN, t.worst, t.rejected,
                                t.wrong);
                }
            }
        }
    }
}
BENCHMARK(BM_AprilGridAccuracy)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
