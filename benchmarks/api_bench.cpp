// Cost of the VIO output JSON: the core document alone, with the extension
// members (one parse of the extension text per call), with a pose trail, and
// the extension update the engine's output function makes per output.
//
// Cost per output of the output function (conversion into the output frame
// with a lever arm, pooled records) and of its delivery: not delivered,
// polled by the host, given to an inline callback, and given to a callback on
// the "allOutput" thread (blocking mode, so the figure is the end-to-end
// throughput of producer and output thread), each with and without a pose
// trail of 20 and the extension JSON.

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <vector>

#include "api/output_function.hpp"
#include "api/output_json.hpp"
#include "api/output_json_extras.hpp"
#include "api/output_processor.hpp"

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

odometry::Output odometryOutput(int trailLength) {
    odometry::Output output;
    output.time = 12.5;
    output.statusLabel = 2;
    output.pose.position = {1.25, -2.5, 0.75};
    output.pose.orientation = Eigen::Vector4d(0.9, 0.1, -0.3, 0.2).normalized();
    output.velocity = {0.1, 0.2, 0.3};
    output.angularVelocity = {0.01f, 0.02f, 0.5f};
    output.acceleration = {0.0f, 0.0f, 9.81f};
    output.positionCovariance = 0.01 * Eigen::Matrix3d::Identity();
    output.velocityCovariance = 0.02 * Eigen::Matrix3d::Identity();
    auto trail = std::make_shared<odometry::Output::PoseTrail>();
    for (int i = 0; i < trailLength; ++i)
        trail->push_back(
            {12.5 - 0.1 * i, i, Eigen::Vector3d(0.01 * i, 0.0, 0.0), output.pose.orientation});
    output.poseTrail = trail;
    return output;
}

odometry::Parameters outputParameters(bool extras, bool deliver) {
    odometry::Parameters parameters;
    parameters.imuToOutput(0, 3) = 0.05;  // a lever arm: the full conversion
    parameters.odometry.outputJsonExtras = extras;
    parameters.odometry.noOutputDelivery = !deliver;
    return parameters;
}

enum Delivery { kNotDelivered, kPolling, kInlineCallback, kThreadCallback };

// Arguments: delivery, pose-trail length, extension JSON on.
void BM_OutputFunction(benchmark::State& state) {
    const auto delivery = static_cast<Delivery>(state.range(0));
    const bool thread = delivery == kThreadCallback;
    // On the output thread in blocking mode with a short queue, the producer
    // cannot run ahead of the host's callback by more than four outputs.
    auto processor = api::OutputProcessor::create(thread ? 4 : 30, 4, !thread, false, thread,
                                                  delivery == kPolling);
    std::atomic<std::size_t> received{0};
    const bool callback = delivery == kInlineCallback || thread;
    if (callback)
        processor->setOutputCallback(
            [&](std::shared_ptr<const tavirel::VioOutput>) { ++received; });
    auto function = api::createOutputFunction(
        outputParameters(state.range(2) != 0, delivery != kNotDelivered), *processor);
    const odometry::Output output = odometryOutput(static_cast<int>(state.range(1)));
    for (auto _ : state) {
        function->handleOutput(output);
        if (delivery == kPolling)
            benchmark::DoNotOptimize(processor->getOutput());
    }
    processor->close();
    if (callback && received.load() != static_cast<std::size_t>(state.iterations()))
        state.SkipWithError("outputs lost");
    const char* const names[] = {"not delivered", "polling", "inline callback",
                                 "callback on allOutput"};
    state.SetLabel(std::string(names[delivery]) + ", trail " + std::to_string(state.range(1)) +
                   (state.range(2) ? ", extension JSON" : ""));
}
BENCHMARK(BM_OutputFunction)
    ->ArgsProduct({{kNotDelivered, kPolling, kInlineCallback, kThreadCallback}, {0, 20}, {0, 1}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
