// Bundle adjustment of seeded synthetic maps (poses 3 cm and 1° off, points
// 7 cm, half-pixel noise, 10 % gross outliers, a point seen by up to six key
// frames from a stereo rig) on Ceres (back end 1) and on the system solver
// (back end 2) in double and single precision:
//   - Local: a local run with the default parameters (local bundle
//     adjustment on) on a 50-key-frame map, without and with a score
//     function (which caps the map points).
//   - GlobalSolve: the solve of the global slice, at the default iteration
//     count (5) and at 10, 20 and 50; the counter "cost" is the final cost,
//     evaluated on the Ceres problem for every back end.
//   - Global: a whole global run (slice, solve, outlier removal, depths).
// The reprojection noise is set to the maps' half pixel. The map is rebuilt,
// untimed, before each run; the bundle adjuster is kept.
//   flock /tmp/bench-core7.lock taskset -c 7 build/benchmarks/slam_optimizer_bench

#include <cstdio>
#include <functional>
#include <memory>

#include <benchmark/benchmark.h>

#include "parameters/parameters.hpp"
#include "slam/bundle_adjuster.hpp"
#include "slam/map_optimizer.hpp"
#include "tests/support/synthetic_slam_map.hpp"

namespace {

test_support::SyntheticMapOptions mapOptions(int keyFrames) {
    test_support::SyntheticMapOptions o;
    o.keyFrames = keyFrames;
    o.mapPoints = 100 * keyFrames;
    o.outlierFraction = 0.1;
    return o;
}

odometry::Parameters parameters(bool singlePrecision, int iterations) {
    odometry::Parameters p;
    p.slam.reprojectionNoise = 0.5f;
    p.odometry.visualUpdateNoiseStd *= 0.5f / 0.012f;
    p.slam.optimizerSinglePrecision = singlePrecision;
    if (iterations > 0)
        p.slam.optimizerMaxIterations = unsigned(iterations);
    return p;
}

// One bundle adjuster per benchmark, as the SLAM runner keeps one: its
// optimiser's storage is sized by an untimed first run.
std::unique_ptr<slam::BundleAdjuster> adjuster(
    const odometry::Parameters& p, int backEnd, int keyFrames,
    const std::function<void(slam::BundleAdjuster&, slam::Map&)>& run) {
    auto ba = slam::createBundleAdjuster(p, slam::createMapOptimizer(p, backEnd));
    test_support::SyntheticMap synthetic = test_support::makeSyntheticMap(mapOptions(keyFrames));
    run(*ba, *synthetic.map);
    return ba;
}

// Arguments: key frames, back end, single precision, iterations (0: default).
void BM_GlobalSolve(benchmark::State& state) {
    const int keyFrames = int(state.range(0));
    const odometry::Parameters p = parameters(state.range(2) != 0, int(state.range(3)));
    const auto ba =
        adjuster(p, int(state.range(1)), keyFrames, [](slam::BundleAdjuster& ba, slam::Map& map) {
            const slam::MapSlice slice = ba.prepareGlobalBundleAdjustment(map);
            ba.mapOptimizer().optimize(map, &slice);
        });
    odometry::Parameters evaluation = p;
    evaluation.slam.optimizerSinglePrecision = false;
    const auto evaluator = slam::createMapOptimizer(evaluation, 1);
    double cost = 0;
    int status = 0;
    for (auto _ : state) {
        state.PauseTiming();
        test_support::SyntheticMap synthetic =
            test_support::makeSyntheticMap(mapOptions(keyFrames));
        const slam::MapSlice slice = ba->prepareGlobalBundleAdjustment(*synthetic.map);
        state.ResumeTiming();
        status = ba->mapOptimizer().optimize(*synthetic.map, &slice);
        state.PauseTiming();
        cost = evaluator->linearize(*synthetic.map, &slice, nullptr, nullptr, nullptr, nullptr);
        synthetic.map.reset();
        state.ResumeTiming();
    }
    state.counters["cost"] = cost;
    state.counters["status"] = status;
    // The counter rounds to six digits.
    std::fprintf(stderr, "GlobalSolve/%d/%d/%d/%d final cost %.3f\n", int(state.range(0)),
                 int(state.range(1)), int(state.range(2)), int(state.range(3)), cost);
}

// Arguments: key frames, back end, single precision.
void BM_Global(benchmark::State& state) {
    const int keyFrames = int(state.range(0));
    const odometry::Parameters p = parameters(state.range(2) != 0, 0);
    const auto ba =
        adjuster(p, int(state.range(1)), keyFrames,
                 [](slam::BundleAdjuster& ba, slam::Map& map) { ba.globalBundleAdjustment(map); });
    int status = 0;
    for (auto _ : state) {
        state.PauseTiming();
        test_support::SyntheticMap synthetic =
            test_support::makeSyntheticMap(mapOptions(keyFrames));
        state.ResumeTiming();
        status = ba->globalBundleAdjustment(*synthetic.map);
        state.PauseTiming();
        synthetic.map.reset();
        state.ResumeTiming();
    }
    state.counters["status"] = status;
}

// Arguments: back end, single precision, scored (a constant score, so that
// the slam.bundleAdjustmentMaxMapPoints newest map points are kept).
void BM_Local(benchmark::State& state) {
    odometry::Parameters p = parameters(state.range(1) != 0, 0);
    p.slam.localBundleAdjustment = true;
    slam::BundleAdjuster::ScoreFunction score;
    if (state.range(2) != 0)
        score = [](int, const slam::MapSlice::Builder&) { return 1.0f; };
    const auto ba =
        adjuster(p, int(state.range(0)), 50, [&score](slam::BundleAdjuster& ba, slam::Map& map) {
            ba.localBundleAdjustment(map, 0, score);
        });
    int status = 0;
    for (auto _ : state) {
        state.PauseTiming();
        test_support::SyntheticMap synthetic = test_support::makeSyntheticMap(mapOptions(50));
        state.ResumeTiming();
        status = ba->localBundleAdjustment(*synthetic.map, 0, score);
        state.PauseTiming();
        synthetic.map.reset();
        state.ResumeTiming();
    }
    state.counters["status"] = status;
}

void backEnds(benchmark::internal::Benchmark* b, std::initializer_list<std::int64_t> head,
              std::initializer_list<std::int64_t> tail = {}) {
    for (const auto& backEnd : {std::pair<int, int>{1, 0}, {2, 0}, {2, 1}}) {
        std::vector<std::int64_t> arguments(head);
        arguments.push_back(backEnd.first);
        arguments.push_back(backEnd.second);
        arguments.insert(arguments.end(), tail);
        b->Args(arguments);
    }
}

BENCHMARK(BM_Local)
    ->Apply([](benchmark::internal::Benchmark* b) {
        backEnds(b, {}, {0});
        backEnds(b, {}, {1});
    })
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);
BENCHMARK(BM_GlobalSolve)
    ->Apply([](benchmark::internal::Benchmark* b) {
        for (const int iterations : {0, 10, 20, 50})
            backEnds(b, {50}, {iterations});
        for (const int iterations : {0, 50})
            backEnds(b, {200}, {iterations});
    })
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_Global)
    ->Apply([](benchmark::internal::Benchmark* b) {
        for (const int keyFrames : {50, 200})
            backEnds(b, {keyFrames});
    })
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
