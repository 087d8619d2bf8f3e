// Speed of the calibration targets' corner detection on one rendered 752x480
// view per kind (the tool runs it on every image of a dataset, ten images at
// a time), and of making the interim AprilGrid detector, which every AprilGrid
// image makes anew.

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <string>

#include "tests/calibration/board_views.hpp"
#include "wrappers/calibration/rigcal/src/calibration/aprilgrid_detector.hpp"
#include "wrappers/calibration/rigcal/src/calibration/calibration_pattern.hpp"

namespace {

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
    } else {
        b.kind = sim::BoardKind::AprilGrid;
        b.tagRows = 4;
        b.tagCols = 5;
        b.tagSize = 0.05;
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

// Arg: 0 checkerboard 9x6, 1 circle grid 4x11, 2 AprilGrid 5x4.
void BM_DetectCorners(benchmark::State& state) {
    const sim::BoardConfig b = board(static_cast<int>(state.range(0)));
    const auto view = calibration_test::renderBoard(b, 20.0 * M_PI / 180.0, 0.6, 0.5);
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
BENCHMARK(BM_DetectCorners)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_MakeAprilGridDetector(benchmark::State& state) {
    for (auto _ : state) {
        rigcal::AprilGridTagDetector detector(36);
        benchmark::DoNotOptimize(detector.tagDetector.get());
    }
}
BENCHMARK(BM_MakeAprilGridDetector)->Unit(benchmark::kMillisecond);

}  // namespace
