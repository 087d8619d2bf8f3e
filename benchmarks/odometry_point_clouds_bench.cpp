// Lidar filtering: time per sweep of each lidar model, and how far the
// filtered points lie from the simulated room's faces at rest, while moving
// with motion compensation, and moving without it (counters in millimetres).

#include <benchmark/benchmark.h>

#include "tests/support/simulated_lidar.hpp"

namespace {

sim::LidarSweepConfig sweepConfig(int model) {
    sim::LidarSweepConfig config;
    config.model = model;
    config.startTime = 5.0;
    config.seed = 11 + model;
    config.rangeNoise = 0.0;
    config.dropout = 0.02;
    return config;
}

// Residuals of one model with exact ranges; trail poses at 30 Hz.
void BM_LidarResiduals(benchmark::State& state) {
    const sim::LidarSweepConfig config = sweepConfig(static_cast<int>(state.range(0)));
    test_support::LidarSweepFigures f;
    for (auto _ : state)
        f = test_support::simulatedLidarFigures(config, 30.0, odometry::Parameters{});
    state.counters["points"] = static_cast<double>(f.compensated.points);
    state.counters["rest_mean_mm"] = 1e3 * f.atRest.mean;
    state.counters["rest_p95_mm"] = 1e3 * f.atRest.p95;
    state.counters["moving_mean_mm"] = 1e3 * f.compensated.mean;
    state.counters["moving_p95_mm"] = 1e3 * f.compensated.p95;
    state.counters["nocomp_mean_mm"] = 1e3 * f.uncompensated.mean;
    state.counters["nocomp_p95_mm"] = 1e3 * f.uncompensated.p95;
}
BENCHMARK(BM_LidarResiduals)->DenseRange(0, 4)->Iterations(1)->Unit(benchmark::kMillisecond);

// The filter alone on one moving sweep (defaults: every 4th column, 0.2-20 m).
void BM_FilterLidarSweep(benchmark::State& state) {
    sim::SceneConfig sceneConfig = sim::sceneConfig(sim::SceneKind::Room);
    sceneConfig.flatTextures = true;
    const auto scene = sim::createScene(sceneConfig);
    sim::TrajectoryConfig moving;
    moving.kind = sim::TrajectoryKind::FastRotation;
    const auto trajectory = sim::createTrajectory(moving);
    const sim::LidarSweepConfig config = sweepConfig(static_cast<int>(state.range(0)));
    const sim::LidarSweep sweep =
        sim::simulateLidarSweep(*scene, *trajectory, test_support::simulatedImuToLidar(), config);
    const auto adapter = test_support::TrajectoryVioAdapter::fromTrajectory(
        *trajectory, config.startTime + config.duration + 0.01, config.startTime - 0.1, 1.0 / 30);
    odometry::Parameters parameters;
    parameters.slam.pointCloudNormalsEnabled = state.range(1) != 0;
    const auto settings = odometry::LidarFilterSettings::fromParameters(parameters);
    util::PointCloud cloud;
    std::vector<odometry::FilteredLidarPoint> scratch;
    for (auto _ : state)
        odometry::filterLidarSample(sweep.sample, Eigen::Matrix4d::Identity(), cloud,
                                    test_support::simulatedImuToLidar().matrix(), adapter, settings,
                                    scratch);
    state.counters["sweep_points"] = static_cast<double>(sweep.sample.points.size());
    state.counters["kept"] = static_cast<double>(cloud.positions.size());
}
BENCHMARK(BM_FilterLidarSweep)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({2, 1})
    ->Args({3, 0})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
