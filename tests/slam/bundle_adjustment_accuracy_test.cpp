// Global bundle adjustment of seeded synthetic maps, on Ceres and on the
// system solver in double and single precision: the maps return to the
// truth, the inlier reprojection errors match the injected noise and the
// outlier test finds the injected gross outliers. Prints, per case and back
// end, the pose, point and pixel errors, the outliers' precision and recall
// and the final cost. The largest maps run only with TAVIREL_HEAVY=1.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "slam/bundle_adjuster.hpp"
#include "slam/map_optimizer.hpp"
#include "tests/support/synthetic_slam_map.hpp"

namespace {

bool heavy() {
    const char* value = std::getenv("TAVIREL_HEAVY");
    return value != nullptr && std::string(value) == "1";
}

struct BackEnd {
    const char* name;
    int backEnd;
    bool singlePrecision;
};

const BackEnd kBackEnds[] = {
    {"Ceres", 1, false},
    {"system double", 2, false},
    {"system single", 2, true},
};

odometry::Parameters evaluationParameters(const test_support::SyntheticMapOptions& options,
                                          const BackEnd& backEnd) {
    odometry::Parameters parameters;
    // The pixel noise of the plain models is the reprojection noise (half a
    // pixel for noise-free maps). The visual noise moves with it, so that the
    // inertial and prior weights keep their defaults.
    const double noise = options.pixelNoise > 0 ? options.pixelNoise : 0.5;
    parameters.slam.reprojectionNoise = float(noise);
    parameters.odometry.visualUpdateNoiseStd *= noise / 0.012;
    parameters.slam.optimizerMaxIterations = 50;
    // 3σ in each axis: an inlier is taken for an outlier with probability e^-4.5·… ≈ 1e-4.
    parameters.slam.reprojectionOutlierThreshold = 3;
    parameters.slam.useAbsolutePosePrior = options.absoluteSamples;
    parameters.slam.useVioAbsolutePrior = false;
    parameters.slam.optimizerSinglePrecision = backEnd.singlePrecision;
    return parameters;
}

struct Result {
    int status = -1;
    test_support::MapErrors before, after;
    // Against the optimum reached from the truth.
    test_support::MapErrors gap;
    double pixelRms = 0;
    // The noise estimated from the inlier residuals, their RMS corrected for
    // the degrees of freedom the solve took up.
    double noiseEstimate = 0;
    double precision = 1, recall = 1;
    int flagged = 0;
    double finalCost = 0;
    double seconds = 0;
    std::unique_ptr<slam::Map> map;
};

Result run(const test_support::SyntheticMapOptions& options, const BackEnd& backEnd,
           const slam::Map* optimum = nullptr) {
    const odometry::Parameters parameters = evaluationParameters(options, backEnd);
    test_support::SyntheticMap synthetic = test_support::makeSyntheticMap(options);
    slam::Map& map = *synthetic.map;
    auto adjuster = slam::createBundleAdjuster(
        parameters, slam::createMapOptimizer(parameters, backEnd.backEnd));
    const slam::MapSlice slice = adjuster->prepareGlobalBundleAdjustment(map);
    Result r;
    // Only the anchor's position holds an inertial map: its errors are taken
    // after the best rotation about the anchor.
    const bool alignRotation = options.imuStates;
    r.before = test_support::mapErrors(map, synthetic, alignRotation);
    const auto start = std::chrono::steady_clock::now();
    r.status = adjuster->mapOptimizer().optimize(map, &slice);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.after = test_support::mapErrors(map, synthetic, alignRotation);
    if (optimum != nullptr)
        r.gap = test_support::mapErrors(map, test_support::asTruth(*optimum), alignRotation);
    int coordinates = 0;
    r.pixelRms = test_support::inlierPixelRms(map, synthetic, &coordinates);
    int free = 0;
    for (const slam::VariableId& v : slice.variables) {
        if (slice.isFixed(v))
            continue;
        if (v.kind == slam::VariableId::kMapPoint)
            free += 3;
        else if (v.kind == slam::VariableId::kKeyFrame)
            free += v.id == slice.anchorKeyFrameId ? 2 : 6;
    }
    free += 9 * int(map.velocityBiasCount());
    r.noiseEstimate = r.pixelRms * std::sqrt(double(coordinates) / (coordinates - free));
    int truePositive = 0;
    adjuster->mapOptimizer().findReprojectionOutliers(
        map, [&](int keyFrame, int point, int camera, bool outlier) {
            if (!outlier)
                return;
            ++r.flagged;
            truePositive += synthetic.outliers.count({keyFrame, point, camera}) != 0;
        });
    if (r.flagged > 0)
        r.precision = double(truePositive) / r.flagged;
    if (!synthetic.outliers.empty())
        r.recall = double(truePositive) / double(synthetic.outliers.size());
    // One evaluator for every back end: the Ceres problem's cost (robust
    // loss included) at the solution.
    odometry::Parameters evaluation = parameters;
    evaluation.slam.optimizerSinglePrecision = false;
    r.finalCost = slam::createMapOptimizer(evaluation, 1)
                      ->linearize(map, &slice, nullptr, nullptr, nullptr, nullptr);
    r.map = std::move(synthetic.map);
    return r;
}

// The same map (same noise and outliers) started at the truth.
std::unique_ptr<slam::Map> optimumFromTheTruth(test_support::SyntheticMapOptions options) {
    options.positionError = options.rotationErrorDegrees = options.pointError = 0;
    options.velocityError = 0;
    return run(options, kBackEnds[0]).map;
}

struct Case {
    const char* name;
    test_support::SyntheticMapOptions options;
    bool heavyOnly = false;
    double maxPositionRms = 0.005;  // m
    // The noise the inlier residuals show, checked except where some
    // residuals weigh far less than plain reprojections.
    bool checkNoise = true;
    double minPrecision = 0.98;
    // Single precision reaches the double-precision minimum.
    bool singlePrecisionMatches = true;
};

Case sized(const char* name, int keyFrames, int points, double outliers) {
    Case c;
    c.name = name;
    c.options.keyFrames = keyFrames;
    c.options.mapPoints = points;
    c.options.outlierFraction = outliers;
    return c;
}

std::vector<Case> cases() {
    std::vector<Case> list;
    list.push_back(sized("pinhole 10/1k", 10, 1000, 0));
    list.push_back(sized("pinhole 10/1k 10% out", 10, 1000, 0.1));
    {
        Case c = sized("BAL 10/1k 10% out", 10, 1000, 0.1);
        c.options.cameraModel = slam::Camera::Model::kBal;
        c.options.seed = 2;
        list.push_back(c);
    }
    {
        // Each point keeps about four good views of six: some inliers of
        // points pulled by outliers cross the threshold too.
        Case c = sized("pinhole 30/3k 30% out, 5 cm 2 deg", 30, 3000, 0.3);
        c.options.positionError = 0.05;
        c.options.rotationErrorDegrees = 2;
        c.options.pointError = 0.1;
        c.options.seed = 3;
        c.maxPositionRms = 0.01;
        c.checkNoise = false;
        c.minPrecision = 0.95;
        list.push_back(c);
    }
    {
        // The first view of each observation carries the depth; without
        // motion record or variable intrinsics its residual is weighted by the
        // stereo weights, far below a plain reprojection.
        Case c = sized("depth 10/1k", 10, 1000, 0);
        c.options.depth = true;
        c.options.seed = 4;
        c.checkNoise = false;
        list.push_back(c);
    }
    {
        Case c = sized("IMU states 12/1.2k 10% out", 12, 1200, 0.1);
        c.options.imuStates = true;
        c.options.seed = 5;
        c.singlePrecisionMatches = false;
        list.push_back(c);
    }
    {
        Case c = sized("odometry+loops+absolute 30/3k", 30, 3000, 0.05);
        c.options.odometryLinks = true;
        c.options.loopLinks = true;
        c.options.absoluteSamples = true;
        c.options.positionError = 0.01;
        c.options.rotationErrorDegrees = 0.5;
        c.options.pointError = 0.05;
        c.options.seed = 6;
        list.push_back(c);
    }
    {
        Case c = sized("pinhole 50/5k 10% out", 50, 5000, 0.1);
        c.heavyOnly = true;
        c.maxPositionRms = 0.01;
        list.push_back(c);
    }
    {
        Case c = sized("pinhole 200/20k 10% out", 200, 20000, 0.1);
        c.heavyOnly = true;
        c.maxPositionRms = 0.02;
        list.push_back(c);
    }
    return list;
}

TEST(BundleAdjustmentAccuracy, SyntheticMapsReturnToTheTruth) {
    std::printf(
        "%-30s %-13s %2s | %6s %6s %6s | %6s %6s %7s | %6s %6s %6s %6s %4s %6s | %5s %5s | %6s "
        "%6s %5s | %14s %8s | %6s\n",
        "case", "back end", "st", "pos cm", "->", "gap", "rot deg", "->", "gap", "pt cm", "median",
        "clean", "95 %", "lost", "gap", "px", "noise", "prec", "recall", "flag", "final cost",
        "vs Ceres", "s");
    for (const Case& c : cases()) {
        if (c.heavyOnly && !heavy())
            continue;
        SCOPED_TRACE(c.name);
        const std::unique_ptr<slam::Map> optimum = optimumFromTheTruth(c.options);
        double ceresCost = 0;
        for (const BackEnd& b : kBackEnds) {
            SCOPED_TRACE(b.name);
            const Result r = run(c.options, b, optimum.get());
            if (b.backEnd == 1)
                ceresCost = r.finalCost;
            const double relative = (r.finalCost - ceresCost) / ceresCost;
            std::printf(
                "%-30s %-13s %2d | %6.3f %6.3f %6.3f | %6.3f %6.4f %7.5f | %6.2f %6.3f %6.3f "
                "%6.2f %4d %6.3f | %5.3f %5.3f | %6.4f %6.4f %5d | %14.6f %8.1e | %6.3f\n",
                c.name, b.name, r.status, 100 * r.before.positionRms, 100 * r.after.positionRms,
                100 * r.gap.positionMax, r.before.rotationRmsDegrees, r.after.rotationRmsDegrees,
                r.gap.rotationMaxDegrees, 100 * r.before.pointRms, 100 * r.after.pointMedian,
                100 * r.after.cleanPointRms, 100 * r.after.point95, r.after.lostPoints,
                100 * r.gap.pointMedian, r.pixelRms, r.noiseEstimate, r.precision, r.recall,
                r.flagged, r.finalCost, relative, r.seconds);
            EXPECT_EQ(r.status, 0);
            EXPECT_GE(r.recall, 0.95);
            EXPECT_GE(r.precision, c.options.outlierFraction > 0 ? c.minPrecision : 0.0);
            if (b.singlePrecision && !c.singlePrecisionMatches) {
                // Measured: about 1 cm and 2e-3 of the cost above the minimum.
                EXPECT_LT(r.after.positionRms, 0.02);
                EXPECT_LT(std::abs(relative), 1e-2);
                continue;
            }
            EXPECT_LT(r.after.positionRms, c.maxPositionRms);
            EXPECT_LT(r.after.positionRms, 0.5 * r.before.positionRms);
            EXPECT_LT(r.after.rotationRmsDegrees, 0.5 * r.before.rotationRmsDegrees);
            EXPECT_LT(r.after.pointMedian, 0.7 * r.before.pointMedian);
            // The minimum reached from the truth, to a few millimetres (Ceres
            // stops at its function tolerance).
            EXPECT_LT(r.gap.positionMax, 5e-3);
            EXPECT_LT(r.gap.pointMedian, 5e-3);
            EXPECT_LT(std::abs(relative), 5e-5);
            // The noise the inlier residuals show: within 5 % without gross
            // outliers; each gross outlier pulls on its point under the Huber
            // loss, which widens the inliers' residuals by up to about 12 %.
            if (c.checkNoise) {
                const double tolerance = c.options.outlierFraction > 0 ? 0.15 : 0.05;
                EXPECT_NEAR(r.noiseEstimate, c.options.pixelNoise,
                            tolerance * c.options.pixelNoise);
            }
        }
        std::fflush(stdout);
    }
}

}  // namespace

namespace {

// Without noise and started at the truth, every residual kind of the
// synthetic maps is at its minimum: the solve moves nothing.
TEST(BundleAdjustmentAccuracy, TheTruthIsTheMinimum) {
    struct Case {
        const char* name;
        bool depth, imu, odometry, loops, absolute;
    };
    const Case cases[] = {
        {"plain", false, false, false, false, false},
        {"depth", true, false, false, false, false},
        {"imu", false, true, false, false, false},
        {"odometry", false, false, true, false, false},
        {"loops", false, false, false, true, false},
        {"absolute", false, false, false, false, true},
    };
    for (const Case& c : cases) {
        for (const BackEnd& b : kBackEnds) {
            SCOPED_TRACE(std::string(c.name) + " " + b.name);
            test_support::SyntheticMapOptions o = sized("", 12, 600, 0).options;
            o.depth = c.depth;
            o.imuStates = c.imu;
            o.odometryLinks = c.odometry;
            o.loopLinks = c.loops;
            o.absoluteSamples = c.absolute;
            o.positionError = o.rotationErrorDegrees = o.pointError = o.pixelNoise = 0;
            o.depthNoise = o.velocityError = 0;
            const Result r = run(o, b);
            // Up to rounding (pixels are floats) and the flat yaw of an
            // inertial map.
            EXPECT_LT(r.after.positionRms, 1e-5);
            EXPECT_LT(r.after.rotationRmsDegrees, 1e-3);
            EXPECT_LT(r.after.pointMedian, 1e-4);
            std::printf("%-10s %-14s cost %.3e pos %.2e rot %.2e\n", c.name, b.name, r.finalCost,
                        r.after.positionRms, r.after.rotationRmsDegrees);
        }
    }
}

}  // namespace
