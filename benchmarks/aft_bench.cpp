// Speed of the back end's linear algebra: the damped Schur solve (elimination
// of the points and the coupled group, the dense reduced factorisation and the
// back-substitution) and the marginalisation onto half of the poses, on random
// bundle-adjustment-like systems of 10, 50 and 200 poses with 1k and 10k
// points (tracks of 6 consecutive poses) and a coupled group of 10
// velocity-and-bias states, in float and double; the accumulation of one
// linearisation's blocks; and whole Levenberg–Marquardt runs of a small bundle
// adjustment; and whole solves through the problem adapter against Ceres
// Solver (BM_AdapterSolve: bundle adjustments of 10, 50 and 200 key frames
// with 5 % gross outliers, solved by this solver in double and float and by
// Ceres with DENSE_SCHUR and SPARSE_SCHUR on one thread, and by the Ceres
// problem adapter with its own options, each with the same iteration budget,
// timed by the thread's CPU clock; counters give the time per iteration, the
// iterations and the final cost; the problems of 40 points per key frame and
// of 1k, 5k and 20k points). BM_CeresAdapterCycle times the Ceres adapter's
// building and clearing of the problem against a five-iteration solve, and
// one linearisation (cost, residuals and gradient; the dense Jacobian and
// JᵀJ of these sizes would not fit in memory). Run: build/benchmarks/aft_bench
// (or scripts/bench); build/benchmarks/aft_bench --benchmark_filter=Adapter
// for the comparisons alone. BM_ImuIntegrationStep, BM_MakeImuFactor and
// BM_ImuFactorMerge time one pre-integration step, the factor of a 0.25 s
// interval at 200 Hz (linear factor and both recovery stages) and the merge
// of two such recovered factors, on the simulator's noise-free IMU;
// BM_VioFactorRecovery a VIO factor recovered from a sub-map of three key
// frames and 100 map points seen in stereo (copy, marginalisation onto the
// outer two and conversion).

#include <time.h>

#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "aft/adapter/problem_adapter_impl.hpp"
#include "aft/imu_factor_merger.hpp"
#include "aft/imu_preintegrator.hpp"
#include "aft/solver/optimizer.hpp"
#include "aft/solver/schur_matrix.hpp"
#include "aft/vio_factor_recoverer.hpp"
#include "parameters/parameters.hpp"
#include "slam/optimization/ceres_problem_adapter.hpp"
#include "tests/aft/imu_intervals.hpp"
#include "tests/aft/random_schur_system.hpp"
#include "tests/aft/toy_problems.hpp"
#include "tests/aft_maintenance/vio_sub_map_scene.hpp"
#include "tests/support/ceres_reference.hpp"
#include "tests/support/synthetic_adapter_problems.hpp"

namespace {

aft_test::RandomSchurSystem benchSystem(int poses, int points) {
    aft_test::RandomSchurSpec spec;
    spec.poses = poses;
    spec.points = points;
    spec.velocityBiasStates = 10;
    spec.observationsPerPoint = 6;
    spec.consecutiveObservations = true;
    return aft_test::makeRandomSchurSystem(spec, 17);
}

void setCounters(benchmark::State& state, const aft_test::RandomSchurSystem& system) {
    state.counters["reduced"] = system.numReduced;
    state.counters["scalars"] = system.numScalars;
    state.counters["blocks"] = static_cast<double>(system.blocks.size());
}

template <class T>
std::unique_ptr<aft::SchurMatrix> accumulated(const aft_test::RandomSchurSystem& system) {
    auto schur = aft::createSchurMatrix(std::is_same<T, float>::value);
    schur->setStructure(system.numScalars, system.numReduced, system.numCoupled);
    schur->reset();
    system.accumulate<T>(*schur);
    return schur;
}

template <class T>
void BM_SchurSolve(benchmark::State& state) {
    const auto system =
        benchSystem(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    auto schur = accumulated<T>(system);
    const aft::VectorX<T> g = system.rightHandSide().cast<T>();
    aft::VectorX<T> x(system.numScalars);
    double damping = 1e-3;
    for (auto _ : state) {
        schur->setDamping(damping);
        benchmark::DoNotOptimize(schur->solve(x, g));
        damping *= 1.01;
    }
    setCounters(state, system);
}

template <class T>
void BM_SchurMarginalize(benchmark::State& state) {
    const auto system =
        benchSystem(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    auto schur = accumulated<T>(system);
    schur->setDamping(1e-3);
    const aft::VectorX<T> g = system.rightHandSide().cast<T>();
    const int keep = 6 * (static_cast<int>(state.range(0)) / 2);
    aft::MatrixX<T> H;
    aft::VectorX<T> h;
    for (auto _ : state)
        benchmark::DoNotOptimize(schur->marginalize(g, 0, keep, H, h));
    setCounters(state, system);
}

// Products of one linearisation added block by block into a cleared matrix.
template <class T>
void BM_SchurAccumulate(benchmark::State& state) {
    const auto system =
        benchSystem(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    auto schur = accumulated<T>(system);
    std::vector<std::tuple<int, int, aft::MatrixX<T>>> products;
    system.template forEachProduct<T>([&](int row, int col, const aft::ConstBlockView<T>& block) {
        products.emplace_back(row, col, block);
    });
    for (auto _ : state) {
        schur->setStructure(system.numScalars, system.numReduced, system.numCoupled);
        schur->reset();
        for (const auto& [row, col, product] : products)
            schur->addBlock(row, col,
                            aft::ConstBlockView<T>(product.data(), product.rows(), product.cols()));
    }
    state.counters["products"] = static_cast<double>(products.size());
}

// Whole runs from a perturbed start to convergence, evaluation of the toy
// problem included.
template <class T>
void BM_BundleAdjustmentRun(benchmark::State& state) {
    const int cameras = static_cast<int>(state.range(0));
    const int points = static_cast<int>(state.range(1));
    const aft_test::ToyScene truth = aft_test::makeToyScene(cameras, 2, points, false, 3);
    const aft_test::ToyScene start = aft_test::perturbed(truth, 0.02, 4);
    aft_test::BundleAdjustmentProblem<T> problem(start.cameras, start.points, start.observations);
    auto optimizer = aft::createOptimizer(std::is_same<T, float>::value, 1);
    int iterations = 0;
    for (auto _ : state) {
        state.PauseTiming();
        problem.cameras = start.cameras;
        problem.points = start.points;
        state.ResumeTiming();
        optimizer->setup(problem, T(-1));
        iterations = optimizer->run(50).iterations;
    }
    state.counters["iterations"] = iterations;
    state.counters["residuals"] = 2.0 * cameras * points;
}

void poseAndPointGrid(benchmark::internal::Benchmark* b) {
    for (const int poses : {10, 50, 200}) {
        for (const int points : {1000, 10000})
            b->Args({poses, points});
    }
    b->Unit(benchmark::kMillisecond);
}

enum AdapterSolver { kOwnDouble, kOwnFloat, kCeresDenseSchur, kCeresSparseSchur, kCeresAdapter };
constexpr const char* kSolverNames[] = {"own double", "own float", "Ceres DENSE_SCHUR",
                                        "Ceres SPARSE_SCHUR", "Ceres adapter"};
constexpr int kSolveBudget = 20;
// Key frames and points of the adapter comparisons.
constexpr std::pair<int, int> kAdapterSizes[] = {{10, 1000}, {50, 5000}, {200, 20000}};

// CPU time of the calling thread (s): every solver here runs on one thread,
// and the shared machine's load does not count against it.
double threadSeconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// The engine parameters whose weights the synthetic bundle adjustment uses.
odometry::Parameters adapterParameters(const test_support::SyntheticProblem& problem) {
    odometry::Parameters parameters;
    parameters.slam.huberLossScale = problem.weights.huberScale;
    return parameters;
}

// One whole solve from the perturbed start; building the problem is not timed.
void BM_AdapterSolve(benchmark::State& state) {
    const auto solver = AdapterSolver(state.range(0));
    const int keyFrames = int(state.range(1));
    const int points = int(state.range(2));
    test_support::SyntheticProblem problem(test_support::SyntheticProblem::kBundleAdjustment,
                                           keyFrames, 3, points);
    double iterations = 0, finalCost = 0, initialCost = 0, seconds = 0;
    for (auto _ : state) {
        problem.reset();
        if (solver == kOwnDouble || solver == kOwnFloat) {
            auto adapter = aft::createProblemAdapter(problem.weights, solver == kOwnFloat);
            problem.build(*adapter);
            const double start = threadSeconds();
            adapter->solve(kSolveBudget, -1);
            const double elapsed = threadSeconds() - start;
            state.SetIterationTime(elapsed);
            seconds += elapsed;
            const aft::Optimizer::RunResult& run =
                solver == kOwnFloat
                    ? dynamic_cast<aft::ProblemAdapterImpl<float>&>(*adapter).lastSolve()
                    : dynamic_cast<aft::ProblemAdapterImpl<double>&>(*adapter).lastSolve();
            iterations = run.iterations;
            finalCost = run.finalCost;
            initialCost = run.initialCost;
        } else if (solver == kCeresAdapter) {
            auto adapter = slam::createCeresProblemAdapter(adapterParameters(problem));
            problem.build(*adapter);
            const double start = threadSeconds();
            adapter->solve(kSolveBudget, -1);
            const double elapsed = threadSeconds() - start;
            state.SetIterationTime(elapsed);
            seconds += elapsed;
            const ceres::Solver::Summary& summary = *slam::lastCeresSummary(*adapter);
            iterations = double(summary.iterations.size() - 1);
            finalCost = summary.final_cost;
            initialCost = summary.initial_cost;
        } else {
            test_support::CeresReference reference(problem);
            const double start = threadSeconds();
            const auto summary = reference.solve(
                solver == kCeresDenseSchur ? ceres::DENSE_SCHUR : ceres::SPARSE_SCHUR,
                kSolveBudget);
            const double elapsed = threadSeconds() - start;
            state.SetIterationTime(elapsed);
            seconds += elapsed;
            iterations = double(summary.iterations.size() - 1);
            finalCost = summary.final_cost;
            initialCost = summary.initial_cost;
        }
    }
    state.SetLabel(kSolverNames[solver]);
    state.counters["iterations"] = iterations;
    state.counters["ms_per_iteration"] = 1e3 * seconds / double(state.iterations()) / iterations;
    state.counters["initial_cost"] = initialCost;
    state.counters["final_cost"] = finalCost;
    state.counters["residuals"] = 2.0 * double(problem.reprojections.size());
}

void solverAndKeyFrames(benchmark::internal::Benchmark* b) {
    // 40 points per key frame.
    for (const int keyFrames : {10, 50, 200}) {
        for (int solver = kOwnDouble; solver <= kCeresAdapter; ++solver)
            b->Args({solver, keyFrames, 0});
    }
    for (const auto& [keyFrames, points] : kAdapterSizes) {
        for (int solver = kOwnDouble; solver <= kCeresAdapter; ++solver)
            b->Args({solver, keyFrames, points});
    }
    b->Unit(benchmark::kMillisecond)->UseManualTime();
}

// The Ceres adapter's own costs on one problem, by the thread's CPU clock:
// building (registering every variable and block), clearing, a five-iteration
// solve and one linearisation. The iteration time is the building.
void BM_CeresAdapterCycle(benchmark::State& state) {
    const int keyFrames = int(state.range(0));
    const int points = int(state.range(1));
    test_support::SyntheticProblem problem(test_support::SyntheticProblem::kBundleAdjustment,
                                           keyFrames, 3, points);
    auto adapter = slam::createCeresProblemAdapter(adapterParameters(problem));
    double build = 0, clear = 0, solve = 0, linearize = 0;
    Eigen::VectorXd residuals, gradient;
    for (auto _ : state) {
        problem.reset();
        double start = threadSeconds();
        problem.build(*adapter);
        const double built = threadSeconds();
        adapter->linearize(nullptr, &residuals, nullptr, &gradient);
        const double linearized = threadSeconds();
        adapter->solve(5, -1);
        const double solved = threadSeconds();
        adapter->clear();
        const double cleared = threadSeconds();
        state.SetIterationTime(built - start);
        build += built - start;
        linearize += linearized - built;
        solve += solved - linearized;
        clear += cleared - solved;
    }
    const double n = double(state.iterations());
    state.counters["build_ms"] = 1e3 * build / n;
    state.counters["clear_ms"] = 1e3 * clear / n;
    state.counters["solve5_ms"] = 1e3 * solve / n;
    state.counters["linearize_ms"] = 1e3 * linearize / n;
    state.counters["build_clear_per_solve5"] = (build + clear) / solve;
    state.counters["residuals"] = 2.0 * double(problem.reprojections.size());
}

void adapterSizes(benchmark::internal::Benchmark* b) {
    for (const auto& [keyFrames, points] : kAdapterSizes)
        b->Args({keyFrames, points});
    b->Unit(benchmark::kMillisecond)->UseManualTime();
}

// A 0.25 s interval at 200 Hz on the moving trajectory.
imu_intervals::Interval benchInterval(double start) {
    return imu_intervals::noiseFreeInterval(*imu_intervals::movingTrajectory(), 200, start, 0.25,
                                            imu_intervals::defaultWeights().gravity);
}

void BM_ImuIntegrationStep(benchmark::State& state) {
    auto integrator = aft::createImuPreIntegrator(imu_intervals::defaultWeights());
    const imu_intervals::Interval interval = benchInterval(3.0);
    integrator->reset(interval.start.pose, interval.start.velocityBias);
    std::size_t i = 0;
    for (auto _ : state) {
        const imu_intervals::Step& step = interval.steps[i];
        integrator->integrate(step.dt, step.sample);
        if (++i == interval.steps.size()) {
            i = 0;
            integrator->reset(interval.start.pose, interval.start.velocityBias);
        }
    }
    benchmark::DoNotOptimize(integrator->isValid());
}

void BM_MakeImuFactor(benchmark::State& state) {
    auto integrator = aft::createImuPreIntegrator(imu_intervals::defaultWeights());
    const imu_intervals::Interval interval = benchInterval(3.0);
    imu_intervals::integrateAll(*integrator, interval.start, interval.steps);
    aft::NonLinearRecoveredImuFactor factor;
    for (auto _ : state)
        benchmark::DoNotOptimize(integrator->makeImuFactor(factor));
}

void BM_ImuFactorMerge(benchmark::State& state) {
    auto integrator = aft::createImuPreIntegrator(imu_intervals::defaultWeights());
    const imu_intervals::Interval first = benchInterval(3.0);
    imu_intervals::integrateAll(*integrator, first.start, first.steps);
    const imu_intervals::KeyFrameState k = imu_intervals::predicted(*integrator);
    aft::NonLinearRecoveredImuFactor a, b, merged;
    integrator->makeImuFactor(a);
    const imu_intervals::Interval second = benchInterval(3.25);
    imu_intervals::integrateAll(*integrator, k, second.steps);
    const imu_intervals::KeyFrameState n = imu_intervals::predicted(*integrator);
    integrator->makeImuFactor(b);
    auto merger = aft::createImuFactorMerger();
    const aft::ImuFactorMergeRequest<aft::NonLinearRecoveredImuFactor> request{
        a,
        b,
        first.start.pose,
        k.pose,
        n.pose,
        first.start.velocityBias,
        k.velocityBias,
        n.velocityBias,
        0.5f};
    for (auto _ : state)
        benchmark::DoNotOptimize(merger->mergeRecovered(request, merged));
}

void BM_VioFactorRecovery(benchmark::State& state) {
    vio_sub_map::SubMapScene scene;
    auto recoverer = aft::mapCullingHelpers::createVioFactorRecoverer(odometry::Parameters());
    slam::optimization::VioFactor factor;
    std::size_t points = 0;
    for (const auto& v : scene.slice.variables)
        points += v.kind == slam::VariableId::kMapPoint;
    for (auto _ : state)
        benchmark::DoNotOptimize(recoverer->recover(scene.map(), scene.slice, vio_sub_map::kFirst,
                                                    vio_sub_map::kLast, factor, nullptr, false));
    state.counters["points"] = double(points);
}

BENCHMARK(BM_ImuIntegrationStep);
BENCHMARK(BM_VioFactorRecovery)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MakeImuFactor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ImuFactorMerge)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AdapterSolve)->Apply(solverAndKeyFrames);
BENCHMARK(BM_CeresAdapterCycle)->Apply(adapterSizes);
BENCHMARK_TEMPLATE(BM_SchurSolve, double)->Apply(poseAndPointGrid);
BENCHMARK_TEMPLATE(BM_SchurSolve, float)->Apply(poseAndPointGrid);
BENCHMARK_TEMPLATE(BM_SchurMarginalize, double)->Apply(poseAndPointGrid);
BENCHMARK_TEMPLATE(BM_SchurMarginalize, float)->Apply(poseAndPointGrid);
BENCHMARK_TEMPLATE(BM_SchurAccumulate, double)->Apply(poseAndPointGrid);
BENCHMARK_TEMPLATE(BM_SchurAccumulate, float)->Apply(poseAndPointGrid);
BENCHMARK_TEMPLATE(BM_BundleAdjustmentRun, double)->Args({10, 500})->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_BundleAdjustmentRun, float)->Args({10, 500})->Unit(benchmark::kMillisecond);

}  // namespace
