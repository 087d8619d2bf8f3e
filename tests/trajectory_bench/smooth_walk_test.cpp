// The filter odometry on a short, slow simulated stereo walk with the IMU's
// true noise: the output poses must not shake at every frame and the path
// must keep its scale.

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "tools/trajectory_bench/benchmark_sequences.hpp"
#include "tools/trajectory_bench/trajectory_metrics.hpp"
#include "tools/trajectory_bench/trajectory_runner.hpp"

namespace {

const bench::BenchmarkSequence& roomWalk() {
    static const std::vector<bench::BenchmarkSequence> set = bench::benchmarkSequences();
    for (const bench::BenchmarkSequence& s : set) {
        if (s.name == "room-walk")
            return s;
    }
    throw std::runtime_error("no room-walk sequence");
}

// The configuration the README gives next to the IMU's datasheet noise.
constexpr const char* kTrueNoiseVisual =
    "visualUpdateNoiseStd: 0.5\nuseOutputFrontEnd: true\nsmoothCorrections: true\n";

struct WalkFigures {
    double jitter = 0.0;
    double truthJitter = 0.0;
    double scale = 1.0;
    double ate = 0.0;
    double path = 0.0;
};

// The first 16 s of the slow stereo room walk (1.5 s at rest, then about
// 1.6 m at 0.1 m/s, 20 Hz frames, 200 Hz EuRoC-grade IMU given to the filter
// with its datasheet noise) on simulated tracks with 0.5 px error.
WalkFigures runWalk(const std::string& extraConfiguration, std::uint64_t seedOffset) {
    const bench::BenchmarkSequence& sequence = roomWalk();
    const bench::Recording recording = bench::simulatedRecording(sequence, 16.0);
    bench::SimulatedTracksOptions options;
    options.extraConfiguration = extraConfiguration;
    options.seedOffset = seedOffset;
    const bench::RunResult run = bench::createSimulatedTracksRunner(options)->run(recording);
    std::vector<bench::TimedPose> tracking;
    for (const bench::RunOutput& o : run.outputs) {
        if (o.status == tavirel::TrackingStatus::TRACKING)
            tracking.push_back(o.pose);
    }
    const bench::TrajectoryErrors e = bench::evaluateTrajectory(tracking, recording.groundTruth);
    return {e.jitter, e.truthJitter, e.scale, e.ateYawTranslation.rmse, e.pathLength};
}

// Over three draws of the noise: the output moves nearly as smoothly as the
// walk does (its frame-to-frame second difference at most three times the
// walk's own, about 0.06 mm; an output that jumps at every visual update
// shakes by 2 mm), the scale is right to 0.5 %, and the smoothing does not
// buy that with lag (the error stays under 1 % of the path).
TEST(SmoothWalk, TrueImuNoiseGivesSmoothTrueToScaleOutputs) {
    for (std::uint64_t seed = 0; seed < 3; ++seed) {
        SCOPED_TRACE("seed offset " + std::to_string(seed));
        const WalkFigures f = runWalk(kTrueNoiseVisual, seed);
        std::printf("seed offset %d: jitter %.3f mm (truth %.3f mm), scale %.4f, ATE %.2f cm of "
                    "%.2f m\n",
                    static_cast<int>(seed), 1e3 * f.jitter, 1e3 * f.truthJitter, f.scale,
                    1e2 * f.ate, f.path);
        EXPECT_GT(f.path, 1.0);
        EXPECT_LT(f.truthJitter, 1e-4);
        EXPECT_LT(f.jitter, 3.0 * f.truthJitter);
        EXPECT_NEAR(f.scale, 1.0, 5e-3);
        EXPECT_LT(f.ate, 1e-2 * f.path);
    }
}

// The same walk with the visual noise at its default, ten times below the
// tracks' error, and no smoothing: the shake the test above guards against.
TEST(SmoothWalk, OverconfidentVisualNoiseShakes) {
    const WalkFigures f = runWalk("", 0);
    std::printf("default visual noise: jitter %.3f mm (truth %.3f mm), scale %.4f, ATE %.2f cm\n",
                1e3 * f.jitter, 1e3 * f.truthJitter, f.scale, 1e2 * f.ate);
    EXPECT_GT(f.jitter, 10.0 * f.truthJitter);
}

}  // namespace
