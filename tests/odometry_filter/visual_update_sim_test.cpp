// The visual update driven by the simulator's feature truth in the back end's
// call order (simulated_odometry.hpp): true projections with 0.7 px noise,
// drifting outlier tracks and wrong matches. A short stereo and mono run in the
// default suite; 60 s runs, with and without the gates and the low-parallax
// tracks, as heavy cases that print their figures.

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "odometry/filter/visual_update_statistics.hpp"
#include "tests/odometry_filter/simulated_odometry.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using sim_odometry::RunConfig;
using sim_odometry::RunResult;

void print(const std::string& name, const RunResult& r) {
    std::printf(
        "%s: %zu frames, path %.1f m, ATE %.3f m (%.3f %% of path), final error %.3f m, "
        "inside own 3 sigma %.1f %% (every axis %.1f %%)\n",
        name.c_str(), r.frames.size(), r.pathLength, r.ate, 100 * r.ate / r.pathLength,
        r.finalError, 100 * r.inside3Sigma, 100 * r.insideAxis3Sigma);
    std::printf(
        "  std start -> end: velocity %.4f -> %.4f m/s, tilt %.5f -> %.5f rad, yaw %.5f -> "
        "%.5f rad, gyro bias %.5f -> %.5f rad/s, acc bias %.4f -> %.4f m/s2, position "
        "%.5f -> %.4f m\n",
        r.initial.velocity, r.final.velocity, r.initial.tilt, r.final.tilt, r.initial.yaw,
        r.final.yaw, r.initial.gyroscopeBias, r.final.gyroscopeBias, r.initial.accelerometerBias,
        r.final.accelerometerBias, r.initial.position, r.final.position);
    std::printf("  candidates visited %d, bins:", r.visited);
    for (const auto& [bin, count] : r.bins)
        std::printf(" %d:%d", bin, count);
    std::printf(
        "\n  per frame at most: %d accepted, %d triangulated, %d rejected; outlier tracks: "
        "%d updates accepted, %d rejections\n",
        r.maxAcceptedPerFrame, r.maxTriangulatedPerFrame, r.maxRejectedPerFrame,
        r.outlierUpdatesAccepted, r.outlierRejections);
    std::printf(
        "  triangulated %d (accepted %d); under 0.2 deg true parallax %d (accepted %d), "
        "of them >50 %% wrong in depth %d (accepted %d); candidates withheld %d\n",
        r.parallax.succeeded, r.parallax.accepted, r.parallax.lowSucceeded, r.parallax.lowAccepted,
        r.parallax.lowWrongDepth, r.parallax.lowWrongAccepted, r.parallax.withheld);
}

// What every run must show, whatever its length.
void expectSoundRun(const RunResult& r, const odometry::Parameters& parameters) {
    const odometry::ParametersOdometry& o = parameters.odometry;
    EXPECT_LE(r.maxAcceptedPerFrame, o.maxVisualUpdatesPerFrame);
    EXPECT_LE(r.maxTriangulatedPerFrame, o.maxTriangulationsPerFrame);
    // Every visited candidate lands in exactly one bin; the RMSE gate is off
    // and bin 7 is never used.
    std::int32_t sum = 0;
    for (const auto& entry : r.bins)
        sum += entry.second;
    EXPECT_EQ(sum, r.visited);
    EXPECT_EQ(r.bins.at(odometry::kOutcomeRmseGate), 0);
    EXPECT_EQ(r.bins.at(odometry::kOutcomeUnused), 0);
    // The tracker drops rejected tracks, so no rejected id is measured again.
    EXPECT_EQ(r.blacklistedReturns, 0);
    EXPECT_GT(r.outlierRejections, 0);
    // The observable directions shrink; position does not (it is not observable).
    EXPECT_LT(r.final.velocity, r.initial.velocity);
    EXPECT_LT(r.final.tilt, r.initial.tilt);
    EXPECT_LT(r.final.gyroscopeBias, r.initial.gyroscopeBias);
    EXPECT_LT(r.final.accelerometerBias, r.initial.accelerometerBias);
    EXPECT_GT(r.final.position, r.initial.position);
    EXPECT_TRUE(r.finalState.allFinite());
}

struct RunCase {
    std::string name;
    bool stereo;
    double maxAteShare;      // of the path length
    double minInside3Sigma;  // share of frames
};

TEST(VisualUpdateSimulation, ShortStereoAndMonoRuns) {
    const std::vector<RunCase> cases = {
        {"stereo 8 s", true, 0.005, 0.8},
        {"mono 8 s", false, 0.02, 0.0},
    };
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.name);
        RunConfig config;
        config.stereo = c.stereo;
        config.duration = 8;
        sim_odometry::Run run(config);
        const RunResult r = run.run();
        print(c.name, r);
        expectSoundRun(r, run.getParameters());
        EXPECT_LT(r.ate, c.maxAteShare * r.pathLength);
        EXPECT_GE(r.inside3Sigma, c.minInside3Sigma);
    }
}

TEST(VisualUpdateSimulation, SameSeedGivesBitIdenticalRuns) {
    RunConfig config;
    config.stereo = false;
    config.duration = 4;
    const RunResult a = sim_odometry::Run(config).run();
    const RunResult b = sim_odometry::Run(config).run();
    ASSERT_EQ(a.finalState.size(), b.finalState.size());
    EXPECT_EQ(std::memcmp(a.finalState.data(), b.finalState.data(),
                          sizeof(double) * static_cast<std::size_t>(a.finalState.size())),
              0);
    EXPECT_EQ(std::memcmp(a.finalCovariance.data(), b.finalCovariance.data(),
                          sizeof(double) * static_cast<std::size_t>(a.finalCovariance.size())),
              0);
    EXPECT_EQ(a.bins, b.bins);
    config.seed = 2;
    const RunResult c = sim_odometry::Run(config).run();
    EXPECT_NE(a.finalState, c.finalState);
}

// 60 s of walking with stereo and with one camera. With the gates, outliers and
// wrong matches are held off; without them (gate sigma negative) they reach the
// filter. Withholding the candidates under 0.2° of true parallax changes
// little: the gates and the distance range keep the low-parallax successes of
// the triangulation from hurting the estimate.
TEST(VisualUpdateSimulation, SixtySecondRunsWithAndWithoutGatesAndLowParallaxTracks) {
    TAVIREL_SKIP_UNLESS_HEAVY();
    struct Variant {
        std::string name;
        bool stereo;
        bool gates;
        bool withhold;
        double defaultNoise;  // > 0: the update noise of the default parameters
    };
    const std::vector<Variant> variants = {
        {"stereo", true, true, false, 0},
        {"stereo, low-parallax candidates withheld", true, true, true, 0},
        {"stereo, no gates", true, false, false, 0},
        {"stereo, default update noise 0.05 px", true, true, false, 0.05},
        {"mono", false, true, false, 0},
        {"mono, low-parallax candidates withheld", false, true, true, 0},
        {"mono, no gates", false, false, false, 0},
        {"mono, no gates, low-parallax candidates withheld", false, false, true, 0},
        {"mono, default update noise 0.05 px", false, true, false, 0.05},
    };
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.name);
        RunConfig config;
        config.stereo = v.stereo;
        config.duration = 60;
        config.withholdLowParallax = v.withhold;
        config.configure = [v](odometry::Parameters& p) {
            if (!v.gates)
                p.odometry.visualUpdateGateSigma = -1;
            if (v.defaultNoise > 0)
                p.odometry.visualUpdateNoiseStd = v.defaultNoise;
        };
        sim_odometry::Run run(config);
        const RunResult r = run.run();
        print(v.name, r);
        if (!v.gates || v.defaultNoise > 0)
            continue;
        expectSoundRun(r, run.getParameters());
        EXPECT_LT(r.ate, (v.stereo ? 0.005 : 0.02) * r.pathLength);
    }
}

}  // namespace
