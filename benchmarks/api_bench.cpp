// Cost of the VIO output JSON: the core document alone, with the extension
// members (one parse of the extension text per call), with a pose trail, and
// the extension update the engine's output function makes per output.

#include <benchmark/benchmark.h>

#include <vector>

#include "api/output_json.hpp"
#include "api/output_json_extras.hpp"

namespace {

api::InternalAPI::Output sampleOutput() {
    api::InternalAPI::Output output;
    output.status = tavirel::TrackingStatus::TRACKING;
    output.pose = {12.5, {1.25, -2.5, 0.75}, {0.1, 0.2, 0.3, 0.927}};
    output.velocity = {0.1, 0.2, 0.3};
    output.angularVelocity = {0.01, 0.02, 0.03};
    output.acceleration = {0, 0, 9.81};
    return output;
}

std::vector<tavirel::Pose> trail(int size) {
    std::vector<tavirel::Pose> poses;
    for (int i = 0; i < size; ++i)
        poses.push_back({12.5 - 0.1 * i, {0.01 * i, 0.02 * i, 0.0}, {0, 0, 0, 1}});
    return poses;
}

void BM_OutputJsonCore(benchmark::State& state) {
    const api::InternalAPI::Output output = sampleOutput();
    for (auto _ : state)
        benchmark::DoNotOptimize(api::outputToJson(output));
}
BENCHMARK(BM_OutputJsonCore);

void BM_OutputJsonWithExtras(benchmark::State& state) {
    api::InternalAPI::Output output = sampleOutput();
    const auto extras = api::createOutputJsonExtras(state.range(0) > 0);
    output.extrasJson = extras->update(odometry::Output(), api::TravelledDistance(),
                                       trail(static_cast<int>(state.range(0))));
    for (auto _ : state)
        benchmark::DoNotOptimize(api::outputToJson(output));
    state.SetLabel(std::to_string(output.extrasJson.size()) + " bytes of extension text");
}
BENCHMARK(BM_OutputJsonWithExtras)->Arg(0)->Arg(20);

void BM_ExtrasUpdate(benchmark::State& state) {
    const auto extras = api::createOutputJsonExtras(state.range(0) > 0);
    const std::vector<tavirel::Pose> poses = trail(static_cast<int>(state.range(0)));
    const odometry::Output output;
    const api::TravelledDistance distance;
    for (auto _ : state)
        benchmark::DoNotOptimize(extras->update(output, distance, poses));
}
BENCHMARK(BM_ExtrasUpdate)->Arg(0)->Arg(20);

}  // namespace
