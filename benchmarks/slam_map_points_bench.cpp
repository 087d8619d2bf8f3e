// Map-point creation of the SLAM side on one core, on a rendered stereo
// instant of the textured room at 640 x 480:
//   - a whole stereo key frame through the map-point creator (500 ORB key
//     points detected, stereo triangulation by optical flow, deduplication
//     against the local map of two earlier key frames, 0.1 s and 0.2 s
//     before);
//   - its parts: the detection alone, and the stereo triangulation of the
//     500 key points alone;
//   - the temporal triangulation of 500 against 500 key points through the
//     epipolar search.

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include "slam/descriptors/descriptors.hpp"
#include "slam/map.hpp"
#include "slam/map_points/map_point_creator.hpp"
#include "slam/map_points/triangulator.hpp"
#include "tests/slam_map_points/map_points_fixture.hpp"
#include "tests/slam_map_points/rendered_stereo.hpp"
#include "tracker/tracker_settings.hpp"

namespace {

using namespace map_points_test;

// Three rendered instants 0.1 s apart, the map cameras, and a map holding
// the first two as key frames 1 and 2 with their map points.
struct Room {
    Room() {
        cv::setNumThreads(0);
        sequence = sim::createSequence(roomRig(true));
        const auto settings = tracker::frameSetConfigSettings(parameters.tracker);
        for (int frame : {28, 30, 32})
            instants.push_back(renderInstant(*sequence, frame, settings));
        addTrackerCameras(*map, *instants[0].frameSet, parameters);
        creator = slam::createMapPointCreator(&counter, *instants[0].frameSet, parameters, nullptr);
        for (int id = 1; id <= 2; ++id)
            create(id, instants[static_cast<std::size_t>(id - 1)]);
        // In a running map the points of recent key frames are seen by more
        // than one key frame (tracked, matched or shared with the odometry's
        // points): key frame 0 stands for those other views, so that the
        // local map around key frame 2 holds the points of both.
        map->addKeyFrame(0);
        for (const auto& entry : map->mapPoints()) {
            const int first = *map->getObservingKeyFrameIds(entry.first).begin();
            map->addObservation(0, entry.first) = map->getObservation(first, entry.first);
        }
    }

    float focalLength() const {
        return static_cast<float>(instants[0].frameSet->frames[0]->camera->getFocalLength());
    }

    std::size_t create(int id, const RenderedInstant& instant) {
        slam::KeyFrame& keyFrame = map->addKeyFrame(id);
        keyFrame.pose = instant.worldFromImu;
        // Every later key frame follows key frame 2.
        const bool hasPrevious = id > 1;
        const int previousId = std::min(id - 1, 2);
        if (hasPrevious)
            map->setPreviousKeyFrame(id, previousId);
        const util::SE3 relative =
            hasPrevious ? util::SE3::compose(util::SE3::inverse(keyFrame.pose),
                                             map->getKeyFrame(previousId, false).pose)
                        : util::SE3();
        return creator->create(*map, keyFrame, hasPrevious ? &previousId : nullptr,
                               *instant.frameSet, nullptr, map->getCamera(0), focalLength(), 1,
                               trackToMapPoint, mapPointToTrack, relative, false, false);
    }

    odometry::Parameters parameters;
    std::unique_ptr<sim::Sequence> sequence;
    std::vector<RenderedInstant> instants;
    std::unique_ptr<slam::Map> map = slam::createMap();
    int counter = 1;
    std::unique_ptr<slam::MapPointCreator> creator;
    absl::flat_hash_map<int, int> trackToMapPoint, mapPointToTrack;
};

Room& room() {
    static Room r;
    return r;
}

void BM_StereoKeyFrameMapPoints(benchmark::State& state) {
    Room& r = room();
    int id = 3;
    std::size_t made = 0;
    const int before = r.counter;
    for (auto _ : state) {
        made = r.create(id, r.instants[2]);
        state.PauseTiming();
        r.map->removeKeyFrame(id, false);
        ++id;
        state.ResumeTiming();
    }
    state.counters["points"] = static_cast<double>(made);
    state.counters["new"] = static_cast<double>(r.counter - before) /
                            static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
    state.counters["mapPoints"] = static_cast<double>(r.map->mapPointCount());
}
BENCHMARK(BM_StereoKeyFrameMapPoints)->Unit(benchmark::kMillisecond);

void BM_OrbDetection500(benchmark::State& state) {
    Room& r = room();
    auto descriptors = slam::createDescriptors(r.parameters.slam);
    auto detector = descriptors->createDetector(640, 480, 500, r.parameters);
    slam::SingleCameraDescriptorSource out;
    for (auto _ : state)
        detector->detect(r.instants[2].images[0], out);
    state.counters["keyPoints"] = static_cast<double>(out.size());
}
BENCHMARK(BM_OrbDetection500)->Unit(benchmark::kMillisecond);

void BM_StereoTriangulation500(benchmark::State& state) {
    Room& r = room();
    auto descriptors = slam::createDescriptors(r.parameters.slam);
    slam::SingleCameraDescriptorSource keyPoints, leftover;
    descriptors->createDetector(640, 480, 500, r.parameters)
        ->detect(r.instants[2].images[0], keyPoints);
    auto map = slam::createMap();
    addTrackerCameras(*map, *r.instants[2].frameSet, r.parameters);
    slam::KeyFrame& keyFrame = map->addKeyFrame(1);
    int counter = 1;
    auto triangulator = slam::createTriangulator(*r.instants[2].frameSet, &counter, r.parameters);
    std::vector<int> ids, from;
    int made = 0;
    for (auto _ : state) {
        made = triangulator->triangulateStereo(*map, *r.instants[2].frameSet, map->getCamera(0),
                                               map->getCamera(1), r.focalLength(), keyPoints,
                                               leftover, ids, from, keyFrame);
        state.PauseTiming();
        map->removeKeyFrameObservations(1);
        state.ResumeTiming();
    }
    state.counters["points"] = made;
}
BENCHMARK(BM_StereoTriangulation500)->Unit(benchmark::kMillisecond);

void BM_TemporalTriangulation500(benchmark::State& state) {
    odometry::Parameters parameters;
    std::mt19937 random(1);
    auto map = slam::createMap();
    addPinholeCamera(*map, 0, util::SE3());
    map->addKeyFrame(1);
    slam::KeyFrame& keyFrame = map->addKeyFrame(2);
    keyFrame.pose = pose({0.3, 0, 0}, 0.05);
    const util::SE3 relative =
        util::SE3::compose(util::SE3::inverse(keyFrame.pose), map->getKeyFrame(1, false).pose);
    slam::SingleCameraDescriptorSource a, b;
    std::uniform_real_distribution<double> lateral(-2.0, 2.0), depth(1.0, 8.0);
    while (a.size() < 500) {
        const Eigen::Vector3d w(lateral(random), lateral(random) * 0.7, depth(random));
        Eigen::Vector2f pa, pb;
        if (!project(map->getCamera(0), keyFrame.pose, w, pa) ||
            !project(map->getCamera(0), map->getKeyFrame(1, false).pose, w, pb))
            continue;
        const Descriptor d = randomDescriptor(random);
        addKeyPoint(a, pa.x(), pa.y(), noisy(d, 10, random));
        addKeyPoint(b, pb.x(), pb.y(), noisy(d, 10, random));
    }
    int counter = 1;
    const sim_tracks::SimulatedFrameSets sets(roomRig(false).cameras);
    auto triangulator = slam::createTriangulator(*sets.make(0, 0.0), &counter, parameters);
    int made = 0;
    for (auto _ : state) {
        made = triangulator->triangulateWithKeyFrame(
            *map, map->getCamera(0), static_cast<float>(kFocalLength), 1, 2, b, a, relative);
        state.PauseTiming();
        map->removeKeyFrameObservations(2);
        state.ResumeTiming();
    }
    state.counters["points"] = made;
}
BENCHMARK(BM_TemporalTriangulation500)->Unit(benchmark::kMillisecond);

}  // namespace
