#include <cstdint>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "util/allocator.hpp"
#include "util/auto_exposure.hpp"
#include "util/geodesy.hpp"
#include "util/thread_pool.hpp"

namespace {

// Latency of one job: enqueue, run on the worker, wake the waiter.
void BM_ThreadPoolRoundTrip(benchmark::State& state) {
    auto pool = util::Processor::create(1);
    for (auto _ : state)
        pool->enqueue([] {}).wait();
}
BENCHMARK(BM_ThreadPoolRoundTrip)->UseRealTime();

// Cost per job when jobs are queued in bulk and drained once.
void BM_ThreadPoolThroughput(benchmark::State& state) {
    auto pool = util::Processor::create(static_cast<int>(state.range(0)));
    constexpr int kJobs = 1000;
    for (auto _ : state) {
        for (int i = 0; i < kJobs; ++i)
            pool->enqueue([] {});
        pool->drain();
    }
    state.SetItemsProcessed(state.iterations() * kJobs);
}
BENCHMARK(BM_ThreadPoolThroughput)->Arg(1)->Arg(4)->UseRealTime();

// `next` with the given number of the pool's 100 objects held elsewhere.
void BM_AllocatorNext(benchmark::State& state) {
    util::Allocator<std::vector<float>> pool("bench");
    std::vector<std::shared_ptr<std::vector<float>>> held;
    for (int i = 0; i < 100; ++i)
        held.push_back(pool.next());
    held.resize(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(pool.next());
}
BENCHMARK(BM_AllocatorNext)->Arg(0)->Arg(50)->Arg(99);

void BM_EnuToWgs(benchmark::State& state) {
    const util::EnuFrame frame = util::makeEnuFrame(60.17, 24.94, 30);
    const Eigen::Vector3d enu(12345.6, -6543.2, 87.5);
    for (auto _ : state)
        benchmark::DoNotOptimize(frame.enuToWgs(enu));
}
BENCHMARK(BM_EnuToWgs);

// The per-frame brightness measurement of a 1280 × 800 grey image.
void BM_AutoExposureMeasure(benchmark::State& state) {
    std::vector<std::uint8_t> pixels(1280 * 800);
    for (std::size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<std::uint8_t>(i * 7);
    for (auto _ : state) {
        benchmark::DoNotOptimize(util::measureBrightness(1280, 800, pixels.data(), 1, 0, 10, 5));
    }
}
BENCHMARK(BM_AutoExposureMeasure);

}  // namespace
