// Feature-track triangulation on simulated tracks: an accuracy report (every
// method on identical noisy tracks, by pixel noise and baseline-to-depth
// ratio) and the speed of each method.
//
//   build/benchmarks/triangulation_bench --benchmark_filter=Accuracy   the report
//   build/benchmarks/triangulation_bench --benchmark_filter=Speed      timings

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "odometry/triangulation/linear_triangulation.hpp"
#include "odometry/triangulation/track_triangulator.hpp"
#include "odometry/triangulation/two_view_triangulation.hpp"
#include "parameters/parameters.hpp"
#include "tests/odometry/triangulation/sim_tracks.hpp"
#include "util/pose_math.hpp"

namespace {

using test_support::SimTrack;
using test_support::SimTrackConfig;
using test_support::TrackData;

// The values index kMethodNames and give the order of the report's columns. A new method goes
// before kMethodCount, with its name at the same position in the array and a case in triangulate.
enum Method {
    kInverseDepth,        // default method, first camera over the frames
    kInverseDepthStereo,  // default method, both cameras (stereo layout)
    kLinear,              // linear method, first camera
    kLinearStereo,        // linear method, both cameras
    kTwoFrames,           // two-frame triangulation of the newest and oldest first-camera entries
    kStereoPoints,        // stereo-point method over the frames' two-view points
    kTwoView,             // two-view triangulation of the newest stereo frame alone
    kMethodCount,
};

const std::array<const char*, kMethodCount> kMethodNames = {
    "inv-depth", "inv-depth st", "linear", "linear st", "two-frame", "stereo pts", "two-view"};

// The world point of a track by one method; false for a failure (any status but
// success, or a two-frame point behind the first camera).
bool triangulate(Method method, const SimTrack& track, odometry::TrackTriangulator& iterative,
                 odometry::TrackTriangulator& stereoPoints, bool derivatives,
                 odometry::TriangulatedPoint& result) {
    // Two triangulators are passed in because the choice between the default and the stereo-point
    // method is a parameter setting. Each case picks the one set up for it, and every case that
    // succeeds leaves a world point in result, so that the errors can be compared.
    switch (method) {
        case kInverseDepth:
            return iterative.triangulate(track.mono.track(derivatives, derivatives), result,
                                         nullptr) == odometry::kTriangulationSuccess;
        case kInverseDepthStereo:
            return iterative.triangulate(track.stereo.track(derivatives, derivatives), result,
                                         nullptr) == odometry::kTriangulationSuccess;
        case kLinear:
            return odometry::triangulateLinear(track.mono.track(derivatives, derivatives),
                                               result) == odometry::kTriangulationSuccess;
        case kLinearStereo:
            return odometry::triangulateLinear(track.stereo.track(derivatives, derivatives),
                                               result) == odometry::kTriangulationSuccess;
        // The first entry of the mono track is the newest frame and the last one the oldest, which
        // gives the widest time span the track offers.
        case kTwoFrames: {
            const TrackData& d = track.mono;
            odometry::TwoFrameTriangulationInput input;
            input.firstPose = &d.poses.front();
            input.secondPose = &d.poses.back();
            input.firstCoordinates = &d.coordinates.front();
            input.secondCoordinates = &d.coordinates.back();
            input.firstVelocity = &d.velocities.front();
            input.secondVelocity = &d.velocities.back();
            input.computeDerivatives = derivatives;
            odometry::TwoFrameDerivatives buffer;
            Eigen::Vector3d inCamera;
            // The solver may succeed with a point behind the camera. Such a point cannot have been
            // seen, so it counts as a failure here.
            if (!odometry::triangulateTwoFrames(input, inCamera, &buffer) || inCamera(2) <= 0)
                return false;
            // The solver answers in the coordinates of the first camera. The stored rotation goes
            // from world to camera, so its transpose takes the point back before the camera
            // position is added.
            result.point =
                d.poses.front().position + d.poses.front().rotation.transpose() * inCamera;
            return true;
        }
        case kStereoPoints:
            // This method needs both views. A track without them counts as failed rather than
            // being skipped, which keeps the denominator the same for all methods.
            if (!track.hasStereo)
                return false;
            return stereoPoints.triangulate(track.stereo.track(derivatives, derivatives, true),
                                            result, nullptr) == odometry::kTriangulationSuccess;
        case kTwoView: {
            // The newest frame's two views; X0 = R X1 + t between the two cameras.
            const TrackData& d = track.stereo;
            // The stereo layout lists all frames of the first camera and then all frames of the
            // second. With 6 frames there are 12 entries, and index 6 is the newest frame in the
            // second camera.
            const std::size_t second = d.poses.size() / 2;
            const odometry::TrackCameraPose& a = d.poses.front();
            const odometry::TrackCameraPose& b = d.poses[second];
            Eigen::Matrix4d secondToFirst = Eigen::Matrix4d::Identity();
            // From X = b.position + Rb^T X1 and X0 = Ra (X - a.position) follows X0 = Ra Rb^T X1 +
            // Ra (b.position - a.position), which are the two blocks set here.
            secondToFirst.topLeftCorner<3, 3>() = a.rotation * b.rotation.transpose();
            secondToFirst.topRightCorner<3, 1>() = a.rotation * (b.position - a.position);
            Eigen::Vector3d inverseDepth;
            Eigen::Matrix3d covariance;
            Eigen::Matrix<double, 3, 4> jacobian;
            // The covariance and the Jacobian are asked for only with derivatives, by passing null
            // otherwise, so the plain timing does not request them.
            if (!odometry::triangulateTwoView(
                    d.coordinates.front(), d.coordinates[second], secondToFirst, inverseDepth,
                    derivatives ? &covariance : nullptr, derivatives ? &jacobian : nullptr))
                return false;
            // The map from (x, y, z) to (x/z, y/z, 1/z) is its own inverse, so the same function
            // turns the solver's inverse-depth result back into a point: (0.5, 0.2, 0.25) becomes
            // (2, 0.8, 4).
            result.point = a.position + a.rotation.transpose() * util::toInverseDepth(inverseDepth);
            return true;
        }
        default:
            return false;
    }
}

// The two parameter sets differ in a single flag and are otherwise at their defaults, so a
// difference in the results comes from the method alone.
odometry::Parameters iterativeParameters() {
    odometry::Parameters parameters;
    parameters.odometry.useStereoTrackTriangulation = false;
    return parameters;
}

odometry::Parameters stereoParameters() {
    odometry::Parameters parameters;
    parameters.odometry.useStereoTrackTriangulation = true;
    return parameters;
}

// Tracks of several stretches of a walking trajectory and several frame
// intervals, so that the baseline-to-depth ratios cover two decades. Every
// noise level sees the same landmarks and the same noise directions.
std::vector<SimTrack> reportTracks(double pixelNoise, double& focalLength) {
    std::vector<SimTrack> tracks;
    // Six frames span five intervals, so the tracks last from 0.05 s to 1 s. The longer the span,
    // the farther the camera has walked and the larger the baseline.
    for (double interval : {0.01, 0.03, 0.08, 0.2}) {
        for (double newest : {2.5, 4.0, 5.5, 7.0}) {
            SimTrackConfig config;
            config.frames = 6;
            config.frameInterval = interval;
            config.newestTime = newest;
            config.pixelNoise = pixelNoise;
            config.landmarks = 2500;
            config.seed = 7;
            test_support::SimTracks sim = test_support::simulateTracks(config);
            // Handed back for the table heading only. Each simulation overwrites it, and the value
            // of the last one remains.
            focalLength = sim.focalLength;
            // Moves the tracks out of the simulation result, which is discarded at the end of the
            // loop body, instead of copying their data.
            for (SimTrack& t : sim.tracks)
                tracks.push_back(std::move(t));
        }
    }
    return tracks;
}

struct Bin {
    double low, high;
};
// Each bin includes its lower bound and excludes its upper one, so a ratio of exactly 0.03 falls
// in the third bin. Tracks below 0.003 or from 1.0 upwards appear in no row of the report.
const std::vector<Bin> kRatioBins = {
    {0.003, 0.01}, {0.01, 0.03}, {0.03, 0.1}, {0.1, 0.3}, {0.3, 1.0}};

// Formats one table cell. The errors are taken by value because they are sorted for the median.
std::string cell(std::vector<double> errors, int failures) {
    const int total = static_cast<int>(errors.size()) + failures;
    char text[32];
    // With no error to take a median of, a dash is printed. The share in brackets is then 100 if
    // all tracks failed and 0 if the bin holds no tracks. Both formats give 13 characters, so the
    // columns stay aligned.
    if (errors.empty()) {
        std::snprintf(text, sizeof text, "   -    (%3.0f)", total ? 100.0 : 0.0);
        return text;
    }
    std::sort(errors.begin(), errors.end());
    // For an even number of errors this takes the upper of the two middle ones: with 4 errors, the
    // third smallest. With 3 errors and 1 failure the bracket shows 25.
    std::snprintf(text, sizeof text, "%7.3f (%3.0f)", 100 * errors[errors.size() / 2],
                  100.0 * failures / total);
    return text;
}

// Median error |X − truth| / depth in percent, with the share of failed tracks
// in percent in brackets, per method, pixel noise and baseline-to-depth ratio.
void BM_AccuracyReport(benchmark::State& state) {
    for (auto _ : state) {
        const odometry::Parameters iterative = iterativeParameters();
        const odometry::Parameters stereo = stereoParameters();
        odometry::TrackTriangulator iterativeTriangulator(iterative);
        odometry::TrackTriangulator stereoTriangulator(stereo);
        std::printf(
            "\nTriangulation accuracy on simulated tracks: walking trajectory, stereo rig with "
            "7.5 cm baseline, 6 trail frames, 640x480 pinhole.\n"
            "Cell: median of |X - truth| / depth in percent (failed tracks in percent). "
            "Ratio: distance of the newest and oldest first-camera centres over the depth.\n"
            "st: both cameras in the stereo layout. stereo pts also fails a track when a frame's "
            "two-view point was refused; two-view uses the newest frame alone.\n");
        for (double noise : {0.25, 0.5, 1.0, 2.0}) {
            double focal = 0;
            // Simulated anew for each noise level. The fixed seed in reportTracks makes the rows
            // of the different tables comparable.
            const std::vector<SimTrack> tracks = reportTracks(noise, focal);
            std::printf("\npixel noise %.2f px (focal length %.0f px)\n%-12s %6s", noise, focal,
                        "ratio", "tracks");
            for (const char* name : kMethodNames)
                std::printf(" %14s", name);
            std::printf("\n");
            for (const Bin& bin : kRatioBins) {
                // Holds pointers into tracks, which is not changed while they are in use.
                // Collecting the bin once also ensures that all methods see the same tracks.
                std::vector<const SimTrack*> inBin;
                for (const SimTrack& t : tracks) {
                    const double ratio = t.baseline / t.depth;
                    if (ratio >= bin.low && ratio < bin.high)
                        inBin.push_back(&t);
                }
                char label[32];
                std::snprintf(label, sizeof label, "%.3f-%.2f", bin.low, bin.high);
                std::printf("%-12s %6zu", label, inBin.size());
                for (int m = 0; m < kMethodCount; ++m) {
                    std::vector<double> errors;
                    int failures = 0;
                    for (const SimTrack* t : inBin) {
                        odometry::TriangulatedPoint result;
                        // Derivatives are switched off, as the report looks at the point only.
                        if (triangulate(static_cast<Method>(m), *t, iterativeTriangulator,
                                        stereoTriangulator, false, result))
                            errors.push_back((result.point - t->truth).norm() / t->depth);
                        else
                            ++failures;
                    }
                    std::printf(" %14s", cell(errors, failures).c_str());
                }
                std::printf("\n");
            }
        }
        std::printf("\n");
        // Pushes the report out before the library prints its own result line.
        std::fflush(stdout);
    }
}
// The report is meant to run once. Without the fixed count the library could repeat it to fill its
// minimum time.
BENCHMARK(BM_AccuracyReport)->Iterations(1)->Unit(benchmark::kSecond);

// Tracks per second of each method, with the derivatives the visual update
// asks for (argument 1) or without (0), on 1 px tracks of 6 frames.
void BM_Speed(benchmark::State& state) {
    const Method method = static_cast<Method>(state.range(0));
    const bool derivatives = state.range(1) != 0;
    SimTrackConfig config;
    config.frames = static_cast<int>(state.range(2));
    config.frameInterval = 0.05;
    config.landmarks = 3000;
    const test_support::SimTracks sim = test_support::simulateTracks(config);
    const odometry::Parameters iterative = iterativeParameters();
    const odometry::Parameters stereo = stereoParameters();
    odometry::TrackTriangulator iterativeTriangulator(iterative);
    odometry::TrackTriangulator stereoTriangulator(stereo);
    odometry::TriangulatedPoint result;
    // Without tracks the loop would time nothing and report a rate of zero, so the run ends with
    // an error instead.
    if (sim.tracks.empty()) {
        state.SkipWithError("no tracks");
        return;
    }
    for (auto _ : state) {
        for (const SimTrack& track : sim.tracks) {
            // Tracks on which the method fails are timed as well and count as processed, so a
            // method that gives up early on many tracks looks faster.
            benchmark::DoNotOptimize(triangulate(method, track, iterativeTriangulator,
                                                 stereoTriangulator, derivatives, result));
        }
    }
    // Iterations times tracks, from which the library derives the tracks per second.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(sim.tracks.size()));
    state.SetLabel(std::string(kMethodNames[method]) + (derivatives ? ", derivatives" : "") + ", " +
                   std::to_string(config.frames) + " frames, " + std::to_string(sim.tracks.size()) +
                   " tracks");
}
// The runs with 21 frames show how the cost of the two stereo methods grows with the track length
// compared with 6 frames. The two-view method uses one frame only, so it is listed at a single
// length.
BENCHMARK(BM_Speed)
    ->ArgNames({"method", "derivatives", "frames"})
    ->Args({kInverseDepth, 0, 6})
    ->Args({kInverseDepth, 1, 6})
    ->Args({kInverseDepthStereo, 1, 6})
    ->Args({kInverseDepthStereo, 1, 21})
    ->Args({kLinear, 1, 6})
    ->Args({kTwoFrames, 1, 6})
    ->Args({kStereoPoints, 1, 6})
    ->Args({kStereoPoints, 1, 21})
    ->Args({kTwoView, 0, 6})
    ->Args({kTwoView, 1, 6});

}  // namespace
