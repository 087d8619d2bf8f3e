// Speed of the back end's linear algebra: the damped Schur solve (elimination
// of the points and the coupled group, the dense reduced factorisation and the
// back-substitution) and the marginalisation onto half of the poses, on random
// bundle-adjustment-like systems of 10, 50 and 200 poses with 1k and 10k
// points (tracks of 6 consecutive poses) and a coupled group of 10
// velocity-and-bias states, in float and double; the accumulation of one
// linearisation's blocks; and whole Levenberg–Marquardt runs of a small bundle
// adjustment. Run: build/benchmarks/aft_bench (or scripts/bench).

#include <memory>
#include <tuple>
#include <vector>

#include <benchmark/benchmark.h>

#include "aft/solver/optimizer.hpp"
#include "aft/solver/schur_matrix.hpp"
#include "tests/aft/random_schur_system.hpp"
#include "tests/aft/toy_problems.hpp"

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

BENCHMARK_TEMPLATE(BM_SchurSolve, double)->Apply(poseAndPointGrid);
BENCHMARK_TEMPLATE(BM_SchurSolve, float)->Apply(poseAndPointGrid);
BENCHMARK_TEMPLATE(BM_SchurMarginalize, double)->Apply(poseAndPointGrid);
BENCHMARK_TEMPLATE(BM_SchurMarginalize, float)->Apply(poseAndPointGrid);
BENCHMARK_TEMPLATE(BM_SchurAccumulate, double)->Apply(poseAndPointGrid);
BENCHMARK_TEMPLATE(BM_SchurAccumulate, float)->Apply(poseAndPointGrid);
BENCHMARK_TEMPLATE(BM_BundleAdjustmentRun, double)->Args({10, 500})->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_BundleAdjustmentRun, float)->Args({10, 500})->Unit(benchmark::kMillisecond);

}  // namespace
