// The mapper's output on maps of 100, 1,000 and 10,000 key frames, each key
// frame a stereo frame set observing 100 map points of its own in both
// cameras (100,000 map points at 1,000 key frames). One iteration is what a
// SLAM step costs the mapper when nothing moved: update against the map, then
// one full snapshot output, delivered and dropped by an inline callback (so
// the output's destruction is timed too); the halves of that step; and the
// step with the output released elsewhere, as with the engine's output threads.
//   flock /tmp/bench-core7.lock taskset -c 7 build/benchmarks/slam_mapper_bench

#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "slam/mapper/mapper.hpp"
#include "tests/slam/mapper_fixtures.hpp"

namespace {

constexpr int kPointsPerKeyFrame = 100;

struct MappedScene {
    explicit MappedScene(int keyFrames) {
        mapper_test::addMapCameras(*map);
        sink.keepOutputs = false;
        mapper = slam::createMapper(sink, nullptr, *rig.frameSet(0));
        std::vector<int> points(kPointsPerKeyFrame);
        for (int id = 1; id <= keyFrames; ++id) {
            for (int i = 0; i < kPointsPerKeyFrame; ++i)
                points[static_cast<std::size_t>(i)] = id * kPointsPerKeyFrame + i;
            const slam::KeyFrame& keyFrame = mapper_test::addKeyFrame(
                *map, id, mapper_test::poseOf(0.01 * id, 0.001 * id), points);
            mapper->addKeyFrame(*map, keyFrame, *rig.frameSet(id));
        }
        // The first output carries (and lets go of) every image.
        mapper->update(*map);
        mapper->triggerCallback(false);
    }

    mapper_test::TestRig rig;
    std::unique_ptr<slam::Map> map = slam::createMap();
    mapper_test::RecordingSink sink;
    std::unique_ptr<slam::Mapper> mapper;
};

void MapperOutput(benchmark::State& state) {
    const int keyFrames = static_cast<int>(state.range(0));
    MappedScene scene(keyFrames);
    for (auto _ : state) {
        scene.mapper->update(*scene.map);
        scene.mapper->triggerCallback(false);
    }
    state.counters["keyFrames"] = keyFrames;
    state.counters["mapPoints"] = static_cast<double>(scene.map->mapPointCount());
    // Features copied per output: the primary and RGB frames' and the secondary frame's.
    state.counters["features"] = 3.0 * keyFrames * kPointsPerKeyFrame;
}
BENCHMARK(MapperOutput)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// The two halves of a step at 1,000 key frames: the update walk alone, and the
// snapshot output alone.
void MapperUpdate(benchmark::State& state) {
    MappedScene scene(static_cast<int>(state.range(0)));
    for (auto _ : state)
        scene.mapper->update(*scene.map);
}
BENCHMARK(MapperUpdate)->Arg(1000)->Unit(benchmark::kMillisecond);

void MapperSnapshot(benchmark::State& state) {
    MappedScene scene(static_cast<int>(state.range(0)));
    for (auto _ : state)
        scene.mapper->triggerCallback(false);
}
BENCHMARK(MapperSnapshot)->Arg(1000)->Unit(benchmark::kMillisecond);

// The snapshot as the SLAM thread pays for it when the host releases its
// outputs elsewhere (an output thread): the outputs are dropped untimed.
void MapperSnapshotReleasedElsewhere(benchmark::State& state) {
    MappedScene scene(static_cast<int>(state.range(0)));
    scene.sink.keepOutputs = true;
    for (auto _ : state) {
        scene.mapper->update(*scene.map);
        scene.mapper->triggerCallback(false);
        state.PauseTiming();
        scene.sink.outputs.clear();
        state.ResumeTiming();
    }
}
BENCHMARK(MapperSnapshotReleasedElsewhere)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
