// The SLAM harness on image-free synthetic laps of a round room
// (tools/slam_harness/synthetic_loop.hpp): a first lap of 200 key frames
// (5 m walking radius, 16 cm apart, so the key-frame decision keeps them
// all) builds the map, untimed; then the second lap goes through the harness
// one input at a time. Argument: the key frames a track lasts (4 or 16);
// each track is a map point of its own with a descriptor per observation,
// so shorter tracks leave more old points with fewer descriptors each.
//   - Step: one whole harness step of the second lap, against the
//     200-key-frame map (tracking, or a loop closure, commit, culling and
//     the key-frame decision).
//   - ReRecognitionWithClosure: re-recognition with the loop closure it
//     leads to, on the second-lap steps that close a loop.
// The manual times are the harness's thread CPU times (the shared machine's
// load leaves them alone). The counter "keyFrames" is the map's size at the
// end.
//   flock /tmp/bench-core7.lock taskset -c 7 build/benchmarks/slam_mapping_bench

#include <memory>

#include <benchmark/benchmark.h>

#include "tools/slam_harness/slam_harness.hpp"
#include "tools/slam_harness/synthetic_loop.hpp"

namespace {

constexpr int kKeyFrames = 200;

slam_harness::SyntheticLoopOptions loopOptions(int trackLength) {
    slam_harness::SyntheticLoopOptions o;
    o.keyFramesPerLap = kKeyFrames;
    o.laps = 3;
    o.walkRadius = 5.0;
    o.wallRadius = 8.5;
    o.wallPoints = 4000;
    o.trackLength = trackLength;
    return o;
}

struct Run {
    slam_harness::SyntheticLoop loop;
    slam_harness::SlamHarness harness{slam_harness::SyntheticLoop::parameters(),
                                      loop.firstFrameSet()};
    int next = 0;

    explicit Run(int trackLength) : loop(loopOptions(trackLength)) {
        for (; next < kKeyFrames; ++next)
            harness.process(*loop.input(next));
    }
    bool more() const { return next < loop.inputCount(); }
    slam_harness::StepRecord step() { return harness.process(*loop.input(next++)); }
};

void BM_Step(benchmark::State& state) {
    Run run(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        if (!run.more()) {
            state.SkipWithError("out of inputs");
            break;
        }
        const slam_harness::StepRecord r = run.step();
        state.SetIterationTime(r.seconds);
    }
    state.counters["keyFrames"] = static_cast<double>(run.harness.map().keyFrameCount());
}
BENCHMARK(BM_Step)->Arg(4)->Arg(16)->UseManualTime()->Iterations(100)->Unit(
    benchmark::kMillisecond);

void BM_ReRecognitionWithClosure(benchmark::State& state) {
    Run run(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        slam_harness::StepRecord r;
        while (run.more() && !r.loopClosed)
            r = run.step();
        if (!r.loopClosed) {
            state.SkipWithError("no closure left");
            break;
        }
        state.SetIterationTime(r.reRecognitionSeconds);
    }
    state.counters["keyFrames"] = static_cast<double>(run.harness.map().keyFrameCount());
}
BENCHMARK(BM_ReRecognitionWithClosure)
    ->Arg(4)
    ->Arg(16)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

}  // namespace
