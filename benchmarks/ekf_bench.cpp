// Costs of the filter's per-sample and per-frame work at the default state
// size (157: 17 inertial entries and a trail of 20 poses) and with longer
// trails. The propagation touches only the inertial rows and columns of the
// covariance and exploits the sparsity of the transition, so its cost grows
// linearly with the state size.

#include <memory>

#include <benchmark/benchmark.h>

#include "odometry/filter/ekf.hpp"

namespace {

const Eigen::Vector3d kRest(0.0, 0.0, 9.819);

odometry::Parameters trailParameters(int trailLength) {
    odometry::Parameters parameters;
    parameters.odometry.cameraTrailLength = trailLength;
    return parameters;
}

// A started filter with a full trail and dense cross-covariances.
std::unique_ptr<odometry::EKF> warmFilter(const odometry::Parameters& parameters) {
    auto ekf = odometry::EKF::create(parameters);
    double time = 0.0;
    for (int frame = 0; frame <= parameters.odometry.cameraTrailLength; ++frame) {
        for (int k = 0; k < 10; ++k, time += 0.005) {
            ekf->predict(time, Eigen::Vector3d(0.1, -0.2, 0.3), kRest);
        }
        ekf->augmentPoseTrail(-1);
    }
    return ekf;
}

// One IMU sample of a moving device. Argument: trail length.
void BM_EkfPropagate(benchmark::State& state) {
    const odometry::Parameters parameters = trailParameters(static_cast<int>(state.range(0)));
    const auto ekf = warmFilter(parameters);
    double time = 100.0;
    for (auto _ : state) {
        time += 0.005;
        ekf->predict(time, Eigen::Vector3d(0.1, -0.2, 0.3), kRest);
        benchmark::DoNotOptimize(ekf->getState().data());
    }
    state.counters["stateSize"] = ekf->getStateSize();
}
BENCHMARK(BM_EkfPropagate)->Arg(20)->Arg(40)->Arg(80);

// Gate and application of a measurement with a dense full-width Jacobian at
// the default state size. Argument: rows.
void BM_EkfVisualUpdate(benchmark::State& state) {
    const odometry::Parameters parameters;
    const auto ekf = warmFilter(parameters);
    const int n = ekf->getStateSize();
    const int rows = static_cast<int>(state.range(0));
    const Eigen::MatrixXd jacobian = Eigen::MatrixXd::Random(rows, n) * 1e-2;
    const Eigen::VectorXd predicted = Eigen::VectorXd::Random(rows);
    const Eigen::VectorXd measured = predicted * 1.0001;
    const Eigen::MatrixXd covariance = ekf->getCovariance();
    for (auto _ : state) {
        const int gate = ekf->testUpdate(jacobian, predicted, measured, 0.05, -1.0);
        ekf->applyUpdate(jacobian, predicted, measured, 0.05);
        benchmark::DoNotOptimize(gate);
    }
}
BENCHMARK(BM_EkfVisualUpdate)->Arg(13)->Arg(40);

// A track's measurement as the visual update forms it: rows = 2 × frames - 3
// (after the point is projected out), nonzero only at the time shift and the
// seven columns of each trail pose that observed the track. Argument: frames.
void BM_EkfTrackUpdate(benchmark::State& state) {
    const odometry::Parameters parameters;
    const auto ekf = warmFilter(parameters);
    const int n = ekf->getStateSize();
    const auto& layout = ekf->getStateLayout();
    const int frames = static_cast<int>(state.range(0));
    const int rows = 2 * frames - 3;
    Eigen::MatrixXd jacobian = Eigen::MatrixXd::Zero(rows, n);
    jacobian.col(layout.sft) = Eigen::VectorXd::Random(rows) * 1e-2;
    for (int f = 0; f < frames; ++f) {
        jacobian.middleCols<7>(layout.camPositionIndex(f)) =
            Eigen::MatrixXd::Random(rows, 7) * 1e-2;
    }
    const Eigen::VectorXd predicted = Eigen::VectorXd::Random(rows);
    const Eigen::VectorXd measured = predicted * 1.0001;
    for (auto _ : state) {
        const int gate = ekf->testUpdate(jacobian, predicted, measured, 0.05, -1.0);
        ekf->applyUpdate(jacobian, predicted, measured, 0.05);
        benchmark::DoNotOptimize(gate);
    }
}
BENCHMARK(BM_EkfTrackUpdate)->Arg(8)->Arg(20);

// The same update in Joseph form (three full-size products).
void BM_EkfVisualUpdateJoseph(benchmark::State& state) {
    odometry::Parameters parameters;
    parameters.odometry.josephCovarianceUpdate = true;
    const auto ekf = warmFilter(parameters);
    const int n = ekf->getStateSize();
    const int rows = static_cast<int>(state.range(0));
    const Eigen::MatrixXd jacobian = Eigen::MatrixXd::Random(rows, n) * 1e-2;
    const Eigen::VectorXd predicted = Eigen::VectorXd::Random(rows);
    const Eigen::VectorXd measured = predicted * 1.0001;
    for (auto _ : state)
        ekf->applyUpdate(jacobian, predicted, measured, 0.05);
}
BENCHMARK(BM_EkfVisualUpdateJoseph)->Arg(13);

// Cloning the current pose into a full trail of 20.
void BM_EkfAugmentPoseTrail(benchmark::State& state) {
    const odometry::Parameters parameters;
    const auto ekf = warmFilter(parameters);
    for (auto _ : state)
        ekf->augmentPoseTrail(-1);
}
BENCHMARK(BM_EkfAugmentPoseTrail);

}  // namespace
