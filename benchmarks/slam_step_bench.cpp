// The synchronous SLAM step on image-free synthetic laps of a round room
// (tools/slam_harness/synthetic_loop.hpp), one step per input, as the SLAM
// runner drives it: 100 key frames to a lap, the walk 2.6 m from the room's
// axis (16 cm between key frames) and 20 cm further out with every lap, so
// that the key-frame decision keeps every lap's key frames and the map grows
// with the walk while each lap re-recognises the wall the earlier laps saw.
// Arguments: inputs (100: one lap; 1000: ten laps) and local bundle
// adjustment (0 off, the default; 1 on).
//
// Each benchmark is one run through all inputs; the step's own wall-clock
// split (lastStepTimings) gives the counters, in milliseconds: median and
// 95th percentile of the whole step, the medians of its parts (candidate,
// tracking, loop search, optimisation), the median of the last tenth of the
// run (the map near its full size), and the key frames the run kept. A line
// per run prints the same figures beside the targets for 1,000 key frames:
// median < 25 ms and 95th percentile < 60 ms with the defaults, median
// < 60 ms with local bundle adjustment.
//   flock /tmp/bench-core7.lock taskset -c 7 build/benchmarks/slam_step_bench
// The smaller run (100 key frames only): --benchmark_filter=inputs:100/

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>
#include <vector>

#include <benchmark/benchmark.h>

#include "parameters/parameters.hpp"
#include "slam/sync_slam.hpp"
#include "tools/slam_harness/synthetic_loop.hpp"

namespace {

constexpr int kKeyFramesPerLap = 100;

slam_harness::SyntheticLoopOptions loopOptions(int inputs) {
    slam_harness::SyntheticLoopOptions o;
    o.keyFramesPerLap = kKeyFramesPerLap;
    o.laps = std::max(1, inputs / kKeyFramesPerLap);
    o.walkRadius = 2.6;
    o.lapRadiusStep = 0.2;
    return o;
}

// The q-quantile (0..1) by the nearest rank.
double quantile(std::vector<double> values, double q) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t rank =
        static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(rank, values.size() - 1)];
}

struct Timings {
    std::vector<double> total, candidate, tracking, loopSearch, optimization;

    void add(const slam::SyncSlam::StepTimings& t) {
        total.push_back(1e3 * t.total);
        candidate.push_back(1e3 * t.candidate);
        tracking.push_back(1e3 * t.tracking);
        loopSearch.push_back(1e3 * t.loopSearch);
        optimization.push_back(1e3 * t.optimization);
    }
};

void BM_SlamStep(benchmark::State& state) {
    const int inputs = static_cast<int>(state.range(0));
    const bool localBundleAdjustment = state.range(1) != 0;
    const slam_harness::SyntheticLoop loop(loopOptions(inputs));
    odometry::Parameters parameters = slam_harness::SyntheticLoop::parameters();
    parameters.slam.localBundleAdjustment = localBundleAdjustment;

    Timings timings;
    // Frame numbers of key frames that were still in the chain of a later
    // step's result: the key frames the decision kept.
    std::set<int> kept;
    int localized = 0;
    for (auto _ : state) {
        timings = Timings();
        kept.clear();
        localized = 0;
        double seconds = 0;
        {
            const auto first = loop.input(0);
            std::unique_ptr<slam::SyncSlam> step =
                slam::createSyncSlam(parameters, *first, nullptr, nullptr);
            slam::Slam::Result result;
            for (int i = 0; i < loop.inputCount(); ++i) {
                const auto input = i == 0 ? first : loop.input(i);
                step->process(*input, result);
                timings.add(step->lastStepTimings());
                seconds += step->lastStepTimings().total;
                localized += result.localized;
                for (std::size_t k = 1; k < result.keyFrames.size(); ++k)
                    kept.insert(result.keyFrames[k].frameNumber);
            }
            // The shut-down (final removals; nothing is saved) is not a step
            // and stays out of the figures.
            step.reset();
        }
        state.SetIterationTime(seconds);
    }

    const std::size_t tenth = std::max<std::size_t>(1, timings.total.size() / 10);
    const std::vector<double> lastTenth(timings.total.end() - static_cast<std::ptrdiff_t>(tenth),
                                        timings.total.end());
    const double median = quantile(timings.total, 0.5);
    const double p95 = quantile(timings.total, 0.95);
    state.counters["median_ms"] = median;
    state.counters["p95_ms"] = p95;
    state.counters["candidate_ms"] = quantile(timings.candidate, 0.5);
    state.counters["tracking_ms"] = quantile(timings.tracking, 0.5);
    state.counters["loopSearch_ms"] = quantile(timings.loopSearch, 0.5);
    state.counters["optimization_ms"] = quantile(timings.optimization, 0.5);
    state.counters["lastTenthMedian_ms"] = quantile(lastTenth, 0.5);
    state.counters["keyFrames"] = static_cast<double>(kept.size());
    state.counters["localizedShare"] =
        static_cast<double>(localized) / static_cast<double>(std::max(1, loop.inputCount()));

    std::printf(
        "slam step, %d inputs, local BA %s: median %.2f ms, p95 %.2f ms (target at 1,000 key "
        "frames: %s); candidate %.2f, tracking %.2f, loop search %.2f, optimisation %.2f ms "
        "(medians); last tenth median %.2f ms; %zu key frames kept\n",
        inputs, localBundleAdjustment ? "on" : "off", median, p95,
        localBundleAdjustment ? "median < 60 ms" : "median < 25 ms, p95 < 60 ms",
        quantile(timings.candidate, 0.5), quantile(timings.tracking, 0.5),
        quantile(timings.loopSearch, 0.5), quantile(timings.optimization, 0.5),
        quantile(lastTenth, 0.5), kept.size());
    std::fflush(stdout);
}
BENCHMARK(BM_SlamStep)
    ->ArgNames({"inputs", "localBA"})
    ->Args({100, 0})
    ->Args({100, 1})
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
