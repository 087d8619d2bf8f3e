// Saving and loading the binary map file of a seeded map of 10000 key frames
// and 1M map points (2 descriptors of 32 bytes each, 2 observations per point,
// a 100-point cloud on every 10th key frame), one thread. Prints the rates in
// MB/s of file bytes and, for loading, the heap peak during the load over the
// heap the loaded map holds afterwards (target: under 1.5).
//
//     taskset -c 7 build/benchmarks/slam_map_file_bench

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <fstream>

#include "slam/map_file.hpp"
#include "tests/support/seeded_map.hpp"

// Heap bytes in use and their peak, kept by standing in for the C allocator.
namespace {
std::atomic<long long> heapInUse{0};
std::atomic<long long> heapPeak{0};

void noteGrowth(void* pointer) {
    if (pointer == nullptr)
        return;
    const long long now = heapInUse += static_cast<long long>(malloc_usable_size(pointer));
    long long peak = heapPeak.load();
    while (now > peak && !heapPeak.compare_exchange_weak(peak, now)) {
    }
}
void noteRelease(void* pointer) {
    if (pointer != nullptr)
        heapInUse -= static_cast<long long>(malloc_usable_size(pointer));
}
}  // namespace

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* pointer);

void* malloc(std::size_t size) {
    void* p = __libc_malloc(size);
    noteGrowth(p);
    return p;
}
void* calloc(std::size_t count, std::size_t size) {
    void* p = __libc_calloc(count, size);
    noteGrowth(p);
    return p;
}
void* realloc(void* pointer, std::size_t size) {
    noteRelease(pointer);
    void* p = __libc_realloc(pointer, size);
    noteGrowth(p != nullptr ? p : (size == 0 ? nullptr : pointer));
    return p;
}
void* memalign(std::size_t alignment, std::size_t size) {
    void* p = __libc_memalign(alignment, size);
    noteGrowth(p);
    return p;
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
    void* p = __libc_memalign(alignment, size);
    noteGrowth(p);
    return p;
}
int posix_memalign(void** pointer, std::size_t alignment, std::size_t size) {
    *pointer = __libc_memalign(alignment, size);
    noteGrowth(*pointer);
    return *pointer ? 0 : 12;
}
void free(void* pointer) {
    noteRelease(pointer);
    __libc_free(pointer);
}
}

namespace {

const char* const kPath = "/tmp/tavirel_slam_map_file_bench.bin";

const slam::Map& benchmarkMap() {
    static const std::unique_ptr<slam::Map> map =
        test_support::makeSeededMap({10000, 1000000, 2, 2, 32, 10, 100}, 11);
    return *map;
}

double fileMegabytes() {
    std::ifstream in(kPath, std::ios::binary | std::ios::ate);
    return static_cast<double>(in.tellg()) / 1e6;
}

void BM_SaveMap(benchmark::State& state) {
    const slam::Map& map = benchmarkMap();
    for (auto _ : state) {
        std::ofstream out(kPath, std::ios::binary | std::ios::trunc);
        if (!slam::writeMap(map, out, true))
            state.SkipWithError("write failed");
        out.close();
    }
    const double megabytes = fileMegabytes();
    state.counters["fileMB"] = megabytes;
    state.counters["MB/s"] = benchmark::Counter(megabytes * static_cast<double>(state.iterations()),
                                                benchmark::Counter::kIsRate);
}

void BM_LoadMap(benchmark::State& state) {
    benchmarkMap();
    {
        std::ofstream out(kPath, std::ios::binary | std::ios::trunc);
        slam::writeMap(benchmarkMap(), out, true);
    }
    double mapMegabytes = 0;
    double peakMegabytes = 0;
    for (auto _ : state) {
        auto map = slam::createMap();
        std::ifstream in(kPath, std::ios::binary);
        const long long before = heapInUse.load();
        heapPeak = before;
        if (!slam::readMap(*map, in, false))
            state.SkipWithError("read failed");
        mapMegabytes = static_cast<double>(heapInUse.load() - before) / 1e6;
        peakMegabytes = static_cast<double>(heapPeak.load() - before) / 1e6;
        state.PauseTiming();
        map.reset();
        state.ResumeTiming();
    }
    const double megabytes = fileMegabytes();
    state.counters["fileMB"] = megabytes;
    state.counters["MB/s"] = benchmark::Counter(megabytes * static_cast<double>(state.iterations()),
                                                benchmark::Counter::kIsRate);
    state.counters["mapMB"] = mapMegabytes;
    state.counters["peakMB"] = peakMegabytes;
    state.counters["peakOverMap"] = mapMegabytes > 0 ? peakMegabytes / mapMegabytes : 0;
    std::remove(kPath);
}

BENCHMARK(BM_SaveMap)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_LoadMap)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
