// Image primitives of the front end on a 640 x 480 photograph: pyramid
// building, optical flow of 200 points, FAST and GFTT detection, remapping,
// and deriving the configuration of a steady stream of stereo frame sets.
// Times are per call.

#include <cmath>
#include <vector>

#include <benchmark/benchmark.h>

#include "tests/tracker/frame_set_fixtures.hpp"
#include "tests/tracker/sample_images.hpp"
#include "tracker/frames/frame_set_config_history.hpp"
#include "tracker/primitives/feature_detector.hpp"
#include "tracker/primitives/image_pyramid.hpp"
#include "tracker/primitives/optical_flow.hpp"
#include "util/image_remap.hpp"

namespace {

using tracker::Feature;

// Loaded on the first call and shared by all benchmarks after that. Callers get a reference to the
// one image and must not write to its pixels.
const cv::Mat& photo() {
    static const cv::Mat image = test_support::samplePhoto640x480();
    return image;
}

// The factory lives outside the loop while each pyramid is destroyed at the end of its iteration,
// so releasing it is part of the measured time.
void PyramidBuild(benchmark::State& state) {
    auto factory = tracker::ImagePyramid::Factory::create({});
    for (auto _ : state) {
        auto pyramid = factory->createFromMat(photo());
        benchmark::DoNotOptimize(pyramid->levels().data());
    }
}
BENCHMARK(PyramidBuild)->Unit(benchmark::kMicrosecond);

// Tracks detected points from the photograph to a copy shifted by a fraction of a pixel, so the
// flow has to refine below whole pixels. Both pyramids are built beforehand and only the tracking
// is timed.
void OpticalFlow200Points(benchmark::State& state) {
    auto factory = tracker::ImagePyramid::Factory::create({});
    const auto source = factory->createFromMat(photo());
    const auto target = factory->createFromMat(test_support::translated(photo(), 3.3, -2.1));
    auto detector = tracker::FeatureDetector::createFast(640, 480, {}, nullptr, 0);
    std::vector<Feature::Point> points;
    detector->detectInMat(photo(), points, {}, 20, nullptr);
    // Caps the number of points at 200 but never pads it; the counter below reports how many were
    // really tracked.
    points.resize(std::min<std::size_t>(points.size(), 200));
    // Argument: highest level of the forward-backward check, -1 for none.
    tracker::OpticalFlow::Settings settings;
    // With -1 the backward settings keep their defaults. Otherwise the argument becomes the
    // highest pyramid level of the backward pass, 0 being the lowest.
    if (state.range(0) >= 0) {
        settings.backwardThreshold = 1.0f;
        settings.backwardMaxLevel = static_cast<int>(state.range(0));
    }
    auto flow = tracker::OpticalFlow::create(settings);
    std::vector<Feature::Point> tracked;
    std::vector<std::int32_t> statuses;
    for (auto _ : state) {
        flow->track(*source, *target, points, tracked, statuses, false);
        benchmark::DoNotOptimize(tracked.data());
    }
    state.counters["points"] = static_cast<double>(points.size());
}
BENCHMARK(OpticalFlow200Points)
    ->Arg(-1)
    ->Arg(0)
    ->Arg(1)
    ->Arg(3)
    ->ArgName("backwardLevel")
    ->Unit(benchmark::kMicrosecond);

void Detection(benchmark::State& state, const char* kind) {
    tracker::FeatureDetector::Settings settings;
    settings.kind = kind;
    auto detector = tracker::FeatureDetector::create(640, 480, settings, nullptr, 0);
    // Existing tracks on a coarse grid, as a tracker would pass them.
    std::vector<Feature::Point> existing;
    // Gives 8 columns (40 to 600) by 6 rows (40 to 440), so 48 points, each at the centre of an
    // 80-pixel cell.
    for (int y = 40; y < 480; y += 80)
        for (int x = 40; x < 640; x += 80)
            existing.push_back({static_cast<float>(x), static_cast<float>(y)});
    std::vector<Feature::Point> points;
    for (auto _ : state) {
        detector->detectInMat(photo(), points, existing, 20, nullptr);
        benchmark::DoNotOptimize(points.data());
    }
    // The count comes from the last iteration; the input is the same in each one.
    state.counters["points"] = static_cast<double>(points.size());
}
// The second argument only names the benchmark; the string after it is what reaches the kind
// parameter.
BENCHMARK_CAPTURE(Detection, FAST, "FAST")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Detection, GFTT, "GFTT")->Unit(benchmark::kMicrosecond);

// A radial undistortion-like mapping.
util::ImageRemap::Point radial(int x, int y) {
    // Pixels are centred on (320, 240) and scaled by 500, then pulled inwards by a factor that
    // falls with the squared radius. The corner (0, 0) gives u = -0.64, v = -0.48 and k = 0.872,
    // so it maps to about (41, 30.7). The centre maps to itself, and no point leaves the 640 x 480
    // image.
    const float u = (x - 320.0f) / 500.0f, v = (y - 240.0f) / 500.0f;
    const float k = 1.0f - 0.2f * (u * u + v * v);
    return {320.0f + 500.0f * u * k, 240.0f + 500.0f * v * k};
}

void Remap(benchmark::State& state) {
    const int channels = static_cast<int>(state.range(0));
    const bool bilinear = state.range(1) != 0;
    const auto remap = util::ImageRemap::create(640, 480, 640, 480, radial);
    cv::Mat source;
    cv::Mat channelsOf[] = {photo(), photo(), photo(), photo()};
    // Merges only the first channels entries of the array, so the same photograph fills each
    // channel of an interleaved image.
    cv::merge(channelsOf, channels, source);
    // One byte per channel and pixel, for example 921600 bytes with three channels. The buffer is
    // allocated once and overwritten in each iteration.
    std::vector<std::uint8_t> out(640 * 480 * channels);
    for (auto _ : state) {
        remap->apply(source.data, channels, 1, bilinear, out.data(), nullptr);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(Remap)
    ->ArgNames({"channels", "bilinear"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({3, 1})
    ->Args({4, 1})
    ->Unit(benchmark::kMicrosecond);

// Times the construction of the mapping that Remap creates once outside its loop, which is the
// cost of a changed geometry rather than of a frame.
void RemapBuild(benchmark::State& state) {
    for (auto _ : state) {
        const auto remap = util::ImageRemap::create(640, 480, 640, 480, radial);
        benchmark::DoNotOptimize(remap->table().data());
    }
}
BENCHMARK(RemapBuild)->Unit(benchmark::kMillisecond);

// The history, the set and the calibration persist across iterations, so after the first call the
// history keeps seeing unchanged input.
void StereoConfiguration(benchmark::State& state) {
    tracker::FrameSetConfigHistory history;
    tracker::FrameSet set;
    const auto calibration = test_support::rigTransforms(2);
    tracker::FrameSetConfig::Settings settings;
    settings.overlapMode = 2;
    test_support::fill(set, {test_support::colour(), test_support::colour()});
    for (auto _ : state) {
        history.apply(set, calibration, {}, settings);
        benchmark::DoNotOptimize(set.config.get());
    }
}
BENCHMARK(StereoConfiguration);

}  // namespace
