// The visual update of one frame at the default limits (5 accepted updates, 10
// triangulations per frame; trail of 20 poses, state size 157), on one core,
// fed by the simulator's feature truth (simulated_odometry.hpp): 30 s of
// walking with a stereo rig and with one camera, 150 tracks, 0.7 px noise,
// outliers. Every frame's update is timed with the thread's processor time
// (less disturbed by other load than the wall clock); the counters give the
// mean, median, 95th percentile and maximum over the frames in motion, in
// milliseconds, and the mean wall time.
//
//   build/benchmarks/visual_update_bench
//
// The parts of one track's work (triangulation with and without derivatives)
// are in triangulation_bench; the filter's dense updates in ekf_bench.

#include <algorithm>
#include <vector>

#include <benchmark/benchmark.h>

#include "tests/odometry_filter/simulated_odometry.hpp"

namespace {

void BM_VisualUpdateFrame(benchmark::State& state) {
    const bool stereo = state.range(0) != 0;
    std::vector<double> cpu, wall;
    double accepted = 0, processed = 0;
    for (auto _ : state) {
        sim_odometry::RunConfig config;
        config.stereo = stereo;
        config.duration = 30;
        sim_odometry::Run run(config);
        const sim_odometry::RunResult r = run.run();
        for (const sim_odometry::FrameRecord& f : r.frames) {
            if (!f.updated || f.time < 3)
                continue;
            cpu.push_back(1e3 * f.updateCpuSeconds);
            wall.push_back(1e3 * f.updateSeconds);
            accepted += f.accepted;
            processed += f.processed;
        }
    }
    std::sort(cpu.begin(), cpu.end());
    const double count = static_cast<double>(cpu.size());
    double sum = 0, wallSum = 0;
    for (double t : cpu)
        sum += t;
    for (double t : wall)
        wallSum += t;
    state.counters["frames"] = count;
    state.counters["cpu_mean_ms"] = sum / count;
    state.counters["cpu_median_ms"] = cpu[cpu.size() / 2];
    state.counters["cpu_p95_ms"] = cpu[cpu.size() * 95 / 100];
    state.counters["cpu_max_ms"] = cpu.back();
    state.counters["wall_mean_ms"] = wallSum / count;
    state.counters["accepted"] = accepted / count;
    state.counters["processed"] = processed / count;
}
BENCHMARK(BM_VisualUpdateFrame)
    ->ArgName("stereo")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
