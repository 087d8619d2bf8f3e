// The map store on a SLAM-sized map: 200 chained key frames of 500
// observations each (a point is seen by five consecutive key frames). Times
// adding a key frame of 500 observations through the candidate, removing it
// again, and one covisibility query.
//   flock /tmp/core7.lock taskset -c 7 build/benchmarks/slam_bench

#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "slam/map.hpp"
#include "slam/map_search.hpp"

namespace {

constexpr int kKeyFrames = 200;
constexpr int kObservations = 500;
constexpr int kSpan = 5;  // key frames seeing each map point
constexpr int kNewPerKeyFrame = kObservations / kSpan;

// Map point ids of key frame k: the new points of k and of the kSpan − 1
// key frames before it.
std::vector<int> pointsOf(int k) {
    std::vector<int> ids;
    for (int j = k - kSpan + 1; j <= k; ++j)
        for (int i = 0; i < kNewPerKeyFrame; ++i)
            ids.push_back(j * kNewPerKeyFrame + i);
    return ids;
}

void addKeyFrame(slam::Map& map, int id) {
    slam::KeyFrame* keyFrame = map.createCandidateKeyFrame(id);
    keyFrame->time = id;
    if (map.keyFrameCount() > 0) {
        const int newest = map.keyFramesReversed().begin()->first;
        map.setPreviousKeyFrame(id, newest);
        map.addOdometryLink(newest, id);
    }
    for (int mapPointId : pointsOf(id)) {
        if (!map.hasMapPoint(mapPointId))
            map.addMapPoint(mapPointId);
        slam::MapPointObservation& observation = map.addObservation(id, mapPointId);
        observation.keyPoints.push_back({0, 1, 2});
    }
    map.commitCandidateKeyFrame();
}

std::unique_ptr<slam::Map> buildMap() {
    auto map = slam::createMap();
    for (int id = kSpan; id < kSpan + kKeyFrames; ++id)
        addKeyFrame(*map, id);
    return map;
}

const int kNextId = kSpan + kKeyFrames;

void BM_AddKeyFrame(benchmark::State& state) {
    auto map = buildMap();
    for (auto _ : state) {
        addKeyFrame(*map, kNextId);
        state.PauseTiming();
        map->removeKeyFrame(kNextId, false);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_AddKeyFrame)->Unit(benchmark::kMicrosecond);

void BM_RemoveKeyFrame(benchmark::State& state) {
    auto map = buildMap();
    for (auto _ : state) {
        state.PauseTiming();
        addKeyFrame(*map, kNextId);
        state.ResumeTiming();
        map->removeKeyFrame(kNextId, false);
    }
}
BENCHMARK(BM_RemoveKeyFrame)->Unit(benchmark::kMicrosecond);

void BM_CovisibilityQuery(benchmark::State& state) {
    auto map = buildMap();
    auto search = slam::createMapSearch();
    const slam::KeyFrame& keyFrame = map->getKeyFrame(kSpan + kKeyFrames / 2, false);
    int neighbours = 0;
    for (auto _ : state) {
        neighbours = 0;
        search->findNeighborKeyFrames(
            *map, keyFrame, [&](int) { ++neighbours; }, 1);
        benchmark::DoNotOptimize(neighbours);
    }
    state.counters["neighbours"] = neighbours;
}
BENCHMARK(BM_CovisibilityQuery)->Unit(benchmark::kMicrosecond);

}  // namespace
