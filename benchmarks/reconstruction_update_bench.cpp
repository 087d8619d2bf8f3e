// The dense mesh update and the reconstruction's worker, on one core unless
// said otherwise.
// - BM_Update/N: one whole update from N key frames of about 20k points each
//   (views of the room with a column, 164 x 122), CPU time by stage.
// - BM_WorkerPeakMemory/N: the worker builds the mesh of N key frames while
//   the caller waits: the process's peak resident memory. Run it alone, on
//   two cores (taskset -c 6,7 ... --benchmark_filter=PeakMemory/200), so
//   that the peak is this case's.
// - BM_SlamStepCalls/N/T: what a SLAM step spends in the reconstruction's
//   calls (the hook, with texturing (T = 1) a 640 x 480 colour image to keep
//   for every new key frame, and getMesh) while the worker rebuilds the mesh;
//   target under 1 ms. On one core the worker
//   takes turns with the caller, so worst_ms includes the worker's time
//   slices; on two cores (taskset -c 6,7) the calls run beside it, as the
//   SLAM thread and the worker do in the engine.
//   flock /tmp/bench-core7.lock taskset -c 7
//       build/benchmarks/reconstruction_update_bench
//       --benchmark_filter='Update|SlamStepCalls'

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <vector>

#include "reconstruction/reconstruction.hpp"
#include "reconstruction/sync_reconstruction.hpp"
#include "tools/dense_eval/dense_key_frames.hpp"

namespace {

using tavirel::mapping::KeyFrame;

denseEval::Intrinsics twentyThousandPixels() {
    denseEval::Intrinsics k;
    k.width = 164;
    k.height = 122;
    k.fx = k.fy = 131.0;
    k.cx = 81.5;
    k.cy = 60.5;
    return k;
}

const std::vector<KeyFrame>& roomKeyFrames(int count) {
    static std::map<int, std::vector<KeyFrame>> cache;
    auto it = cache.find(count);
    if (it == cache.end()) {
        const denseEval::Scene scene = denseEval::roomScene();
        denseEval::Noise noise;
        noise.depthSigma = 0.005;
        it = cache
                 .emplace(count,
                          denseEval::sceneKeyFrames(scene, denseEval::scenePoses(scene, count),
                                                    twentyThousandPixels(), noise))
                 .first;
    }
    return it->second;
}

void BM_Update(benchmark::State& state) {
    const std::vector<KeyFrame>& keyFrames = roomKeyFrames(static_cast<int>(state.range(0)));
    odometry::ParametersSlam parameters;
    auto update = reconstruction::SyncReconstruction::create(parameters);
    reconstruction::Mesh mesh;
    reconstruction::SyncReconstruction::StageTimes sum;
    for (auto _ : state) {
        update->update(keyFrames, mesh);
        const auto& t = update->lastStageTimes();
        sum.points += t.points;
        sum.cells += t.cells;
        sum.integration += t.integration;
        sum.extraction += t.extraction;
        sum.smoothing += t.smoothing;
        sum.attributes += t.attributes;
        sum.assembly += t.views + t.assembly;
        sum.total += t.total;
        sum.surfacePoints = t.surfacePoints;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["points"] = static_cast<double>(sum.surfacePoints);
    state.counters["faces"] = static_cast<double>(mesh.faces.size());
    state.counters["ms_points"] = 1e3 * sum.points / n;
    state.counters["ms_cells"] = 1e3 * sum.cells / n;
    state.counters["ms_integration"] = 1e3 * sum.integration / n;
    state.counters["ms_extraction"] = 1e3 * sum.extraction / n;
    state.counters["ms_smoothing"] = 1e3 * sum.smoothing / n;
    state.counters["ms_attributes"] = 1e3 * sum.attributes / n;
    state.counters["ms_faces"] = 1e3 * sum.assembly / n;
    state.counters["ms_total"] = 1e3 * sum.total / n;
}
BENCHMARK(BM_Update)->Arg(10)->Arg(50)->Arg(200)->Iterations(2)->Unit(benchmark::kMillisecond);

std::shared_ptr<tavirel::mapping::MapperOutput> mapperOutput(const std::vector<KeyFrame>& keyFrames,
                                                             std::size_t count) {
    auto out = std::make_shared<tavirel::mapping::MapperOutput>();
    out->map = std::make_shared<tavirel::mapping::Map>();
    for (std::size_t i = 0; i < count; ++i)
        out->map->keyFrames[keyFrames[i].id] = std::make_shared<KeyFrame>(keyFrames[i]);
    return out;
}

double peakResidentMegabytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_WorkerPeakMemory(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const std::vector<KeyFrame>& keyFrames = roomKeyFrames(static_cast<int>(count));
    const double before = peakResidentMegabytes();
    odometry::ParametersSlam parameters;
    parameters.denseReconstruction = true;
    for (auto _ : state) {
        auto reconstruction = reconstruction::Reconstruction::create(parameters);
        reconstruction->update(mapperOutput(keyFrames, count));
        reconstruction->waitUntilIdle();
        benchmark::DoNotOptimize(reconstruction->getMesh());
    }
    state.counters["peak_MB"] = peakResidentMegabytes();
    state.counters["key_frames_MB"] = before;
}
BENCHMARK(BM_WorkerPeakMemory)
    ->Arg(200)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_SlamStepCalls(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    std::vector<KeyFrame> keyFrames = roomKeyFrames(static_cast<int>(count));
    // Each key frame brings a 640 x 480 colour image for the cache.
    for (KeyFrame& k : keyFrames) {
        auto frameSet = std::make_shared<denseEval::PlainFrameSet>();
        frameSet->primaryFrame = k.frameSet->primaryFrame;
        auto colour = std::make_shared<tavirel::mapping::Frame>(*k.frameSet->primaryFrame);
        std::shared_ptr<tavirel::Bitmap> image =
            tavirel::Bitmap::create(640, 480, tavirel::ColorFormat::RGB);
        std::fill(image->getMutableData(), image->getMutableData() + 640 * 480 * 3, 128);
        colour->image = image;
        frameSet->rgbFrame = colour;
        k.frameSet = frameSet;
    }
    odometry::ParametersSlam parameters;
    parameters.denseReconstruction = true;
    parameters.denseTexturing = state.range(1) != 0;
    auto reconstruction = reconstruction::Reconstruction::create(parameters);
    std::size_t step = 0;
    std::size_t passed = 0;
    double total = 0.0;
    double worst = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        const auto out = mapperOutput(keyFrames, 1 + step % count);
        ++step;
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        passed += reconstruction::feedMapperOutput(*reconstruction, parameters, out) ? 1 : 0;
        benchmark::DoNotOptimize(reconstruction->getMesh());
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        total += ms;
        worst = std::max(worst, ms);
    }
    state.counters["mean_ms"] = total / static_cast<double>(state.iterations());
    state.counters["outputs_passed"] = static_cast<double>(passed);
    state.counters["worst_ms"] = worst;
}
BENCHMARK(BM_SlamStepCalls)
    ->Args({200, 0})
    ->Args({200, 1})
    ->Iterations(400)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
