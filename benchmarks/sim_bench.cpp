// Speed of the simulator: rendering at 640x480 per camera model, a 752x480
// calibration-board frame on one core, IMU generation and per-frame feature
// and corner truth.

#include <benchmark/benchmark.h>

#include <memory>

#include "tools/sim/excitation.hpp"
#include "tools/sim/renderer.hpp"
#include "tools/sim/sequence.hpp"

namespace {

using sim::CameraModelKind;

// Members are destroyed in reverse order of declaration, so the renderer, which is created from
// *scene, goes before the scene does.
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
    // Argument 0 is cast straight to the enum, so the numbers in the Args rows below depend on the
    // order of CameraModelKind's values.
    const auto kind = static_cast<CameraModelKind>(state.range(0));
    const RenderFixture fixture(kind, state.range(3) ? 0.02 : 0.0);
    sim::RenderOptions options;
    options.threads = static_cast<int>(state.range(1));
    options.color = state.range(2) != 0;
    // Each iteration renders a time 1/30 after the last, from 3.0 on, so the result averages over
    // changing views instead of repeating one.
    double t = 3.0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            fixture.renderer->render(*fixture.trajectory, t, options).image.data);
        t += 1.0 / 30.0;
    }
    state.SetLabel(std::string(sim::calibrationModelName(kind)) +
                   (options.color ? " rgb" : " grey") + (state.range(3) ? " rolling shutter" : ""));
    // kIsRate divides the iteration count by the elapsed time, which is wall time here because of
    // UseRealTime.
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// Each row after the first changes one argument of the first: two other camera models, then one
// thread, colour and rolling shutter. Wall time is needed because the work of extra render threads
// does not show in the main thread's CPU time.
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
    // Only images are rendered here, so the sequence gets no feature landmarks.
    config.features.landmarkCount = 0;
    config.effects = sim::realisticCameraEffects(1);
    const auto sequence = sim::createSequence(config);
    int frame = 100;
    for (auto _ : state) {
        // The options are fetched per frame inside the timed loop, so their cost counts too; only
        // the depth output is switched off.
        sim::RenderOptions options = sequence->renderOptions(frame, 0);
        options.depth = false;
        benchmark::DoNotOptimize(sequence->render(frame, 0, options).image.data);
        // Cycles through frames 100 to 699: 100 gives 100 + 1 % 600 = 101, and 699 gives 100 + 600
        // % 600 = 100.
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
    // The result is a temporary, so freeing the samples is timed as well. The sample rate is
    // ImuConfig's default; a change there changes the work but not the benchmark's name.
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
        // Wraps at the end of the sequence, which must have at least one frame for the modulo to
        // be valid.
        frame = (frame + 1) % sequence->frameCount();
    }
    // Fixed text: the landmark count itself comes from benchmarkConfig, so the two have to be kept
    // in step.
    state.SetLabel("4000 landmarks");
}
BENCHMARK(BM_StereoFrameTruth)->Unit(benchmark::kMillisecond);

// One frame of the excitation motion in front of an AprilGrid (with gap
// squares) alone on a plain background, 752x480 pinhole, one render thread.
// Args: board kind.
void BM_RenderBoard752x480(benchmark::State& state) {
    sim::SequenceConfig config;
    sim::BoardConfig board;
    board.kind = static_cast<sim::BoardKind>(state.range(0));
    board.gapSquares = true;
    // The pose is computed from the board, so kind and gapSquares are set first; excitationFacing
    // below in turn needs the finished pose.
    board.worldFromBoard =
        sim::boardFacing(board, Eigen::Vector3d(0.0, 2.0, 1.3), Eigen::Vector3d(0.0, -1.0, 0.0));
    config.trajectory.kind = sim::TrajectoryKind::Excitation;
    config.trajectory.duration = 30.0;
    config.trajectory.excitation = sim::excitationFacing(board);
    config.cameras = sim::monoRig(sim::defaultCameraModel(CameraModelKind::Pinhole, 752, 480));
    config.frameRate = 20.0;
    config.scene.flatTextures = true;
    config.scene.boxes.clear();
    // The board goes in by copy, so later changes to the local variable would not reach the scene.
    config.scene.boards = {board};
    config.features.landmarkCount = 0;
    const auto sequence = sim::createSequence(config);
    sim::RenderOptions options;
    options.threads = 1;
    options.depth = false;
    int frame = 40;
    for (auto _ : state) {
        benchmark::DoNotOptimize(sequence->render(frame, 0, options).image.data);
        // Cycles through frames 40 to 539. At 20 frames per second the last is at about 27 s,
        // inside the 30 s trajectory.
        frame = 40 + (frame - 39) % 500;
    }
    state.SetLabel(sim::boardKindName(board.kind));
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// No UseRealTime here: with a single render thread the default CPU time, also used for frames/s,
// serves as the measure.
BENCHMARK(BM_RenderBoard752x480)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// Corner truth of an AprilGrid (144 corners) for two cameras.
void BM_BoardCornerTruth(benchmark::State& state) {
    sim::SequenceConfig config;
    sim::BoardConfig board;
    board.worldFromBoard =
        sim::boardFacing(board, Eigen::Vector3d(0.0, 2.0, 1.3), Eigen::Vector3d(0.0, -1.0, 0.0));
    config.trajectory.kind = sim::TrajectoryKind::Excitation;
    config.trajectory.duration = 30.0;
    config.trajectory.excitation = sim::excitationFacing(board);
    config.cameras = sim::stereoRig(sim::defaultCameraModel(CameraModelKind::Pinhole, 752, 480));
    config.scene.boards = {board};
    // Without landmarks, the truth computed per frame is left with the board's corners.
    config.features.landmarkCount = 0;
    const auto sequence = sim::createSequence(config);
    int frame = 40;
    for (auto _ : state) {
        benchmark::DoNotOptimize(sequence->frameTruth(frame).cameras.size());
        // The same 500-frame cycle as in the board rendering, 40 to 539.
        frame = 40 + (frame - 39) % 500;
    }
}
BENCHMARK(BM_BoardCornerTruth)->Unit(benchmark::kMillisecond);

}  // namespace
