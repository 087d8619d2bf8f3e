#ifndef TAVIREL_TESTS_ODOMETRY_PIPELINE_SIMULATED_SESSION_HPP
#define TAVIREL_TESTS_ODOMETRY_PIPELINE_SIMULATED_SESSION_HPP

// Short simulated sequences through Control and the filter session with the
// simulated tracker control, and their errors against the ground truth.

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "tools/sim/sequence.hpp"
#include "tools/sim_tracks/simulated_run.hpp"
#include "tools/trajectory_bench/trajectory_metrics.hpp"

namespace session_test {

constexpr int kLabelTracking = 2;
constexpr int kLabelLost = 3;

// 6 s at 20 Hz, 320 x 240, a consumer IMU at 200 Hz, 2 s of rest at the start.
inline sim::SequenceConfig shortSequence(bool stereo, sim::TrajectoryKind kind,
                                         std::uint64_t seed) {
    sim::SequenceConfig c;
    c.trajectory.kind = kind;
    c.trajectory.duration = 6.0;
    c.trajectory.stationaryPeriods = {{0.0, 2.0}};
    c.trajectory.rampTime = 0.5;
    c.trajectory.seed = seed;
    c.imu = sim::consumerImuConfig(200.0, seed);
    const sim::CameraModel camera =
        sim::defaultCameraModel(sim::CameraModelKind::Pinhole, 320, 240);
    c.cameras = stereo ? sim::stereoRig(camera) : sim::monoRig(camera);
    c.frameRate = 20.0;
    c.firstFrameTime = 0.05;
    c.features.landmarkCount = 1500;
    c.features.pixelNoiseStd = 0.0;  // the tracker double adds its own
    c.features.outlierTracks = 3;
    c.features.border = 2;
    c.scene.seed = seed;
    c.seed = seed;
    return c;
}

// Default settings with the IMU's datasheet noise, every output delivered.
inline odometry::Parameters sessionParameters(const sim::SequenceConfig& c) {
    odometry::Parameters p;
    sim_tracks::configureImu(p, c.imu);
    p.tracker.useStereo = c.cameras.size() > 1;
    p.odometry.vioThread = false;
    p.odometry.emitInitOutputs = true;
    p.odometry.emitLostTrackingOutputs = true;
    return p;
}

inline sim_tracks::TrackerConfig trackerConfig(const sim::SequenceConfig& c) {
    sim_tracks::TrackerConfig t;
    t.stereo = c.cameras.size() > 1;
    t.seed = c.seed + 11;
    return t;
}

struct Errors {
    double firstTrackingTime = -1;  // since the first frame
    double trackingShare = 0;       // after the first TRACKING output
    double maxTrackingError = 0;    // metres, after 4-DoF alignment
    double rmse = 0;
    int lost = 0;
    bool finite = true;
};

// `clockShift` gives the camera clock's shift at an output time (to find the
// truth).
inline Errors evaluate(const sim_tracks::RunResult& run, const sim::Sequence& sequence,
                       const std::function<double(double)>& clockShift = {}) {
    Errors e;
    const double firstFrame = sequence.captureTime(0) + sequence.config().timeOffset;
    std::vector<bench::PosePair> pairs;
    int tracking = 0, after = 0;
    for (const sim_tracks::RunOutput& o : run.outputs) {
        e.finite = e.finite && o.position.allFinite() && o.orientation.coeffs().allFinite();
        if (o.label == kLabelLost)
            ++e.lost;
        if (e.firstTrackingTime < 0 && o.label == kLabelTracking)
            e.firstTrackingTime = o.time - firstFrame;
        if (e.firstTrackingTime < 0)
            continue;
        ++after;
        if (o.label != kLabelTracking)
            continue;
        ++tracking;
        const double t =
            o.time - sequence.config().timeOffset - (clockShift ? clockShift(o.time) : 0);
        const sim::TrajectorySample truth = sequence.trajectory().evaluate(t);
        bench::PosePair pair;
        pair.estimate.time = t;
        pair.estimate.position = o.position;
        pair.estimate.orientation = o.orientation;
        pair.truth.time = t;
        pair.truth.position = truth.position;
        pair.truth.orientation = truth.orientation;
        pairs.push_back(pair);
    }
    e.trackingShare = after > 0 ? static_cast<double>(tracking) / after : 0;
    if (pairs.size() >= 2) {
        const Eigen::Isometry3d a =
            bench::alignTrajectories(pairs, bench::Alignment::YawTranslation);
        double sum = 0;
        for (const bench::PosePair& p : pairs) {
            const double d = (a * p.estimate.position - p.truth.position).norm();
            e.maxTrackingError = std::max(e.maxTrackingError, d);
            sum += d * d;
        }
        e.rmse = std::sqrt(sum / static_cast<double>(pairs.size()));
    }
    return e;
}

}  // namespace session_test

#endif
