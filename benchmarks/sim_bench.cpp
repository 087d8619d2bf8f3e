// Speed of the simulator: rendering at 640x480 per camera model, IMU
// generation and per-frame feature truth.

#include <benchmark/benchmark.h>

#include <memory>

#include "tools/sim/renderer.hpp"
#include "tools/sim/sequence.hpp"

namespace {

using sim::CameraModelKind;

struct RenderFixture {
    explicit RenderFixture(CameraModelKind kind, double readout = 0.0) {
        trajectory = sim::createTrajectory(sim::TrajectoryConfig{});
        scene = sim::createScene(sim::SceneConfig{});
        sim::CameraConfig camera = sim::monoRig(sim::defaultCameraModel(kind, 640, 480))[0];
        camera.readoutTime = readout;
        renderer = sim::createRenderer(*scene, camera);
    }
    std::unique_ptr<sim::Trajectory> trajectory;
    std::unique_ptr<sim::Scene> scene;
    std::unique_ptr<sim::Renderer> renderer;
};

// Args: camera model, render threads (0: all), colour, rolling shutter.
void BM_Render640x480(benchmark::State& state) {
    const auto kind = static_cast<CameraModelKind>(state.range(0));
    const RenderFixture fixture(kind, state.range(3) ? 0.02 : 0.0);
    sim::RenderOptions options;
    options.threads = static_cast<int>(state.range(1));
    options.color = state.range(2) != 0;
    double t = 3.0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            fixture.renderer->render(*fixture.trajectory, t, options).image.data);
        t += 1.0 / 30.0;
    }
    state.SetLabel(std::string(sim::calibrationModelName(kind)) +
                   (options.color ? " rgb" : " grey") + (state.range(3) ? " rolling shutter" : ""));
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Render640x480)
    ->Args({0, 0, 0, 0})
    ->Args({1, 0, 0, 0})
    ->Args({2, 0, 0, 0})
    ->Args({0, 1, 0, 0})
    ->Args({0, 0, 1, 0})
    ->Args({0, 0, 0, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A benchmark-sequence frame: walking in the textured room with the realistic
// camera effects (8 ms exposure, so several sub-exposures for the motion
// blur, noise, vignetting, flicker), all render threads.
void BM_Render640x480WithCameraEffects(benchmark::State& state) {
    sim::SequenceConfig config = sim::benchmarkConfig(sim::TrajectoryKind::Walking, 30.0);
    config.features.landmarkCount = 0;
    config.effects = sim::realisticCameraEffects(1);
    const auto sequence = sim::createSequence(config);
    int frame = 100;
    for (auto _ : state) {
        sim::RenderOptions options = sequence->renderOptions(frame, 0);
        options.depth = false;
        benchmark::DoNotOptimize(sequence->render(frame, 0, options).image.data);
        frame = 100 + (frame - 99) % 600;
    }
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Render640x480WithCameraEffects)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ImuOneMinuteAt500Hz(benchmark::State& state) {
    sim::TrajectoryConfig tc;
    tc.duration = 60.0;
    const auto trajectory = sim::createTrajectory(tc);
    sim::ImuConfig ic;
    for (auto _ : state)
        benchmark::DoNotOptimize(sim::simulateImu(*trajectory, ic).size());
}
BENCHMARK(BM_ImuOneMinuteAt500Hz)->Unit(benchmark::kMillisecond);

void BM_StereoFrameTruth(benchmark::State& state) {
    const auto sequence =
        sim::createSequence(sim::benchmarkConfig(sim::TrajectoryKind::Walking, 60.0));
    int frame = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(sequence->frameTruth(frame).cameras.size());
        frame = (frame + 1) % sequence->frameCount();
    }
    state.SetLabel("4000 landmarks");
}
BENCHMARK(BM_StereoFrameTruth)->Unit(benchmark::kMillisecond);

}  // namespace
