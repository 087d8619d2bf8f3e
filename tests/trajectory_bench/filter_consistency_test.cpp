// The filter's covariance against its real errors: on simulated stereo walks
// whose tracks carry a known pixel error, with the IMU's datasheet noise and
// that pixel error configured, the position errors must be as large as the
// position covariance says, no larger.

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/trajectory_bench/benchmark_sequences.hpp"
#include "tools/trajectory_bench/trajectory_metrics.hpp"
#include "tools/trajectory_bench/trajectory_runner.hpp"

namespace {

// Two-sided 95 % band of the chi-square distribution with 3 degrees of freedom.
constexpr double kChiSquare3Low = 0.2158;
constexpr double kChiSquare3High = 9.3484;

const bench::BenchmarkSequence& sequenceNamed(const std::string& name) {
    static const std::vector<bench::BenchmarkSequence> set = bench::benchmarkSequences();
    for (const bench::BenchmarkSequence& s : set) {
        if (s.name == name)
            return s;
    }
    throw std::runtime_error("no benchmark sequence " + name);
}

// The IMU's datasheet noise, the tracks' real error (0.5 px) as the visual
// noise, no stereo initialiser (its pose updates, measured against the
// filter's own anchor pose, make the filter sure of its tilt), and the
// session's IMU rest check.
constexpr const char* kTrueNoise = "visualUpdateNoiseStd: 0.5\nuseEkfInitializer: false\n";

// The mean position NEES of the TRACKING outputs, the first put on the truth
// (yaw and position, the directions nothing observes), and the share of them
// inside the band.
bench::Consistency positionNees(const std::string& name, double seconds, std::uint64_t seedOffset) {
    const bench::Recording recording = bench::simulatedRecording(sequenceNamed(name), seconds);
    bench::SimulatedTracksOptions options;
    options.extraConfiguration = kTrueNoise;
    options.seedOffset = seedOffset;
    options.imuRestCheck = true;
    const bench::RunResult run = bench::createSimulatedTracksRunner(options)->run(recording);
    std::vector<bench::PosePair> pairs;
    std::vector<Eigen::Matrix3d> covariances;
    for (const bench::RunOutput& o : run.outputs) {
        bench::PosePair pair;
        pair.estimate = o.pose;
        if (o.status != tavirel::TrackingStatus::TRACKING || o.positionCovariance.isZero() ||
            !bench::interpolatePose(recording.groundTruth, o.pose.time, 0.5, pair.truth))
            continue;
        pairs.push_back(pair);
        covariances.push_back(o.positionCovariance / run.covarianceScale);
    }
    if (pairs.empty())
        throw std::runtime_error("no TRACKING output on " + name);
    return bench::positionConsistency(pairs, covariances, bench::alignFirstPose(pairs.front()));
}

// Over three draws of the noise on each of two slow room walks (one with
// three stops, each stop and each start again a test of the zero-velocity
// updates), 16 s each with the start from rest: a consistent filter's mean
// NEES is 3; the mean over the draws must stay inside the chi-square band
// (an overconfident filter, one that believed its position three times
// better than it is, averages above 9.35; the filter before the IMU's word on
// starts averaged 15 to 90 here), and most outputs must fall inside it.
TEST(FilterConsistency, PositionErrorsMatchTheCovarianceOnSimulatedWalks) {
    for (const char* name : {"room-walk", "room-stops"}) {
        SCOPED_TRACE(name);
        double sum = 0;
        int runs = 0;
        for (std::uint64_t seed = 0; seed < 3; ++seed) {
            const bench::Consistency c = positionNees(name, 16.0, seed);
            std::printf(
                "%s, seed offset %d: mean position NEES %.2f over %d outputs, %.0f %% "
                "inside the 95 %% band\n",
                name, static_cast<int>(seed), c.mean, c.count, 100 * c.inside);
            EXPECT_GT(c.count, 200);
            EXPECT_GT(c.inside, 0.5);
            sum += c.mean;
            ++runs;
        }
        const double mean = sum / runs;
        EXPECT_GT(mean, kChiSquare3Low);
        EXPECT_LT(mean, kChiSquare3High);
    }
}

}  // namespace
