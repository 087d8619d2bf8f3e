// Saving and loading the binary map file of a seeded map of 10000 key frames
// and 1M map points (2 descriptors of 32 bytes each, 2 observations per point,
// a 100-point cloud on every 10th key frame), one thread. Prints the rates in
// MB/s of file bytes and, for loading, the heap peak during the load over the
// heap the loaded map holds afterwards (target: under 1.5). The argument is
// the number of map points (100 per key frame); the 100k-point map is there
// for instruction counts under callgrind:
//
//     taskset -c 7 build/benchmarks/slam_map_file_bench --benchmark_filter=/1000000/
//     valgrind --tool=callgrind --toggle-collect='slam::readMap*'
//         build/benchmarks/slam_map_file_bench --benchmark_filter=Load.*/100000/

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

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

// One file per process, so that runs side by side (one timed, one under
// callgrind) do not write into each other's file.
const std::string& benchPath() {
    static const std::string path =
        "/tmp/tavirel_slam_map_file_bench." + std::to_string(getpid()) + ".bin";
    return path;
}

// One map at a time, kept while the benchmarks of its size run.
const slam::Map& benchmarkMap(int mapPoints) {
    static std::unique_ptr<slam::Map> map;
    static int size = 0;
    if (size != mapPoints) {
        map.reset();
        map = test_support::makeSeededMap({mapPoints / 100, mapPoints, 2, 2, 32, 10, 100}, 11);
        size = mapPoints;
    }
    return *map;
}

double fileMegabytes() {
    std::ifstream in(benchPath(), std::ios::binary | std::ios::ate);
    return static_cast<double>(in.tellg()) / 1e6;
}

void BM_SaveMap(benchmark::State& state) {
    const slam::Map& map = benchmarkMap(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::ofstream out(benchPath(), std::ios::binary | std::ios::trunc);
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
    {
        std::ofstream out(benchPath(), std::ios::binary | std::ios::trunc);
        slam::writeMap(benchmarkMap(static_cast<int>(state.range(0))), out, true);
    }
    double mapMegabytes = 0;
    double peakMegabytes = 0;
    double firstSeconds = 0;
    for (auto _ : state) {
        auto map = slam::createMap();
        std::ifstream in(benchPath(), std::ios::binary);
        const long long before = heapInUse.load();
        heapPeak = before;
        const auto start = std::chrono::steady_clock::now();
        if (!slam::readMap(*map, in, false))
            state.SkipWithError("read failed");
        if (firstSeconds == 0)
            firstSeconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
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
    // The first load takes its memory fresh from the system, as a load at
    // start-up does; the later ones reuse what the one before gave back.
    state.counters["firstMB/s"] = firstSeconds > 0 ? megabytes / firstSeconds : 0;
    state.counters["mapMB"] = mapMegabytes;
    state.counters["peakMB"] = peakMegabytes;
    state.counters["peakOverMap"] = mapMegabytes > 0 ? peakMegabytes / mapMegabytes : 0;
    std::remove(benchPath().c_str());
}

BENCHMARK(BM_SaveMap)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_LoadMap)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SaveMap)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_LoadMap)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
