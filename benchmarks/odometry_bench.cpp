#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "odometry/camera_trail.hpp"
#include "parameters/parameters.hpp"

namespace {

constexpr int kTracks = 200;

// One frame step of the trail as the visual update drives it: add a frame to a
// full trail, fill it with `kTracks` stereo observations, update their
// velocities and prune lost tracks.
void BM_CameraTrailFrameStep(benchmark::State& state) {
    odometry::Parameters parameters;
    odometry::CameraTrail trail(parameters);
    int number = 0;
    for (auto _ : state) {
        ++number;
        trail.addFrame(number, 0.05 * number, 0.05 * number);
        odometry::CameraTrail::ObservationMap& observations = trail.getFrame(0)->observations;
        for (int id = 0; id < kTracks; ++id) {
            // Tracks live for 40 frames, then are replaced.
            const int track = id + kTracks * ((number + id) / 40);
            odometry::TrackObservation o;
            o.cameraIndex = {0, 1};
            for (auto& camera : o.cameras) {
                camera.pixel = Eigen::Vector2d(id, number);
                camera.normalized = camera.measuredNormalized = Eigen::Vector2d(0.001 * id, 0.01);
                camera.rowFraction = 0.5;
            }
            o.pointValid = true;
            observations.try_emplace(track, o);
            trail.updateTrackVelocities(track, 0.01);
        }
        trail.removeLostTracks(true);
        benchmark::DoNotOptimize(trail.getFrameCount());
    }
    state.SetItemsProcessed(state.iterations() * kTracks);
}
BENCHMARK(BM_CameraTrailFrameStep);

// Frame selection and observation gathering for every track of a full trail,
// per selection mode.
void BM_SelectTrackFrames(benchmark::State& state) {
    odometry::Parameters parameters;
    odometry::CameraTrail trail(parameters);
    for (int number = 1; number <= 21; ++number) {
        if (number > 1)
            trail.addFrame(number, 0.05 * number, 0.05 * number);
        for (int track = 0; track < kTracks; ++track) {
            odometry::TrackObservation o;
            o.cameraIndex = {0, 1};
            trail.getFrame(0)->observations.try_emplace(track, o);
        }
    }
    const int mode = static_cast<int>(state.range(0));
    std::mt19937 generator(0);
    std::vector<odometry::TrackFrameRef> selection;
    std::vector<Eigen::Vector2d> coordinates, velocities;
    Eigen::VectorXd stacked;
    int count = 0;
    for (auto _ : state) {
        for (int track = 0; track < kTracks; ++track) {
            trail.selectTrackFrames(track, selection, mode, generator, true, count);
            trail.collectTrackObservations(track, selection, coordinates, velocities, stacked);
            benchmark::DoNotOptimize(stacked.data());
        }
    }
    state.SetItemsProcessed(state.iterations() * kTracks);
}
BENCHMARK(BM_SelectTrackFrames)->Arg(0)->Arg(1)->Arg(2);

}  // namespace
