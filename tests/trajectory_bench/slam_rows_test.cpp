// What the benchmark tells of SLAM: the watched SLAM steps, the final map
// read from the debug map file, the table's SLAM columns, the SLAM paths, the
// second walk through room-walk's room, and the relocalisation figures.

#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "tests/support/temp_dir.hpp"
#include "tools/slam_harness/synthetic_loop.hpp"
#include "tools/trajectory_bench/benchmark_report.hpp"
#include "tools/trajectory_bench/benchmark_sequences.hpp"
#include "tools/trajectory_bench/odometry_variants.hpp"
#include "tools/trajectory_bench/relocalisation_report.hpp"
#include "tools/trajectory_bench/slam_probe.hpp"

namespace {

// Returns a reference into set, so the caller has to keep the vector alive while using it. An
// unknown name throws, so a renamed sequence fails the test with the name it was looked up by.
const bench::BenchmarkSequence& sequence(const std::vector<bench::BenchmarkSequence>& set,
                                         const std::string& name) {
    for (const bench::BenchmarkSequence& s : set) {
        if (s.name == name)
            return s;
    }
    throw std::runtime_error("no sequence " + name);
}

// The steps of the engine's own SLAM step, run inline by the probe's runner
// on a drift-free synthetic walk: one record per input at the input's time
// less the clock offset, the key frames where the odometry (the truth) put
// them, and a processor time for each.
TEST(SlamProbe, RecordsEveryStepOfTheEnginesRunner) {
    slam_harness::SyntheticLoopOptions o;
    o.keyFramesPerLap = 40;
    o.laps = 1;
    o.wallPoints = 1500;
    // Without drift the odometry poses fed in equal the truth, which is what allows the 1 cm limit
    // on each step's position below.
    o.yawDrift = 0;
    o.positionDrift = 0;
    o.timeOffset = 5.0;
    const slam_harness::SyntheticLoop loop(o);
    odometry::Parameters parameters = slam_harness::SyntheticLoop::parameters();
    parameters.slam.asyncChannel = false;
    const std::unique_ptr<bench::SlamProbe> probe = bench::createSlamProbe();
    constexpr int kInputs = 8;
    {
        // The inner scope destroys the runner before the probe's record is read. Waiting on each
        // future before adding the next input keeps the steps in input order, so step i can be
        // compared with input i.
        const std::unique_ptr<slam::Slam> runner = probe->factory(5.0)(parameters, nullptr);
        for (int i = 0; i < kInputs; ++i)
            ASSERT_TRUE(runner->addInput(loop.input(i))->future.get());
    }
    const bench::SlamRun run = probe->record();
    EXPECT_EQ(run.runners, 1);
    EXPECT_TRUE(run.keyFrames.empty());
    ASSERT_EQ(run.steps.size(), static_cast<std::size_t>(kInputs));
    for (int i = 0; i < kInputs; ++i) {
        SCOPED_TRACE(i);
        const bench::SlamStep& step = run.steps[static_cast<std::size_t>(i)];
        EXPECT_NEAR(step.time, loop.input(i)->poseTrail.front().time - 5.0, 1e-9);
        EXPECT_GT(step.cpuSeconds, 0.0);
        EXPECT_GE(step.wallSeconds, step.trackingSeconds);
        // The first key frame has nothing to be tracked against yet.
        if (i > 0) {
            EXPECT_TRUE(step.localized);
            EXPECT_TRUE(step.kept);
        }
        EXPECT_LT((step.cameraToWorld.translation() - loop.truth(i).translation).norm(), 0.01);
    }
}

TEST(SlamProbe, ReadsTheDebugMapFile) {
    test_support::TempDir dir;
    const std::string path = dir.file("map.jsonl");
    {
        std::ofstream out(path);
        out << R"({"time":12.5,"id":3,"position":{"x":1,"y":2,"z":3},)"
            << R"("orientation":{"x":0,"y":0,"z":0.7071067811865476,"w":0.7071067811865476}})"
            << "\n"
            << R"({"time":13.0,"id":5,"position":{"x":-1,"y":0,"z":0.5},)"
            << R"("orientation":{"x":0,"y":0,"z":0,"w":1},"loopClosureIds":[3]})"
            << "\n";
    }
    // The second argument is subtracted from the stored times: 12.5 - 2.0 = 10.5 and 13.0 - 2.0 =
    // 11.0.
    const std::vector<bench::TimedPose> poses = bench::readDebugMapJson(path, 2.0);
    ASSERT_EQ(poses.size(), 2u);
    EXPECT_DOUBLE_EQ(poses[0].time, 10.5);
    EXPECT_EQ(poses[0].position, Eigen::Vector3d(1, 2, 3));
    // z = w = 0.7071 is a turn of 2 * acos(0.7071) = 90 degrees about z. The angular distance
    // ignores the quaternion's overall sign, which does not change the rotation.
    EXPECT_NEAR(poses[0].orientation.angularDistance(
                    Eigen::Quaterniond(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()))),
                0.0, 1e-12);
    EXPECT_DOUBLE_EQ(poses[1].time, 11.0);
    EXPECT_TRUE(bench::readDebugMapJson(dir.file("none.jsonl")).empty());
    {
        // A record with neither position nor orientation is added after the two good ones. The
        // reader then throws instead of returning the part it could read, whereas the absent file
        // above gives an empty list.
        std::ofstream out(path, std::ios::app);
        out << R"({"time":14.0,"id":6})"
            << "\n";
    }
    EXPECT_THROW(bench::readDebugMapJson(path), std::runtime_error);
}

TEST(SlamRows, SlamPathsSwitchSlamOnTheirPath) {
    struct Case {
        const char* name;
        bool aftVio, useSlam, localBundleAdjustment;
    };
    const Case cases[] = {{"filter", false, false, false},
                          {"slam", false, true, false},
                          {"slam-lba", false, true, true},
                          {"optim", true, false, false},
                          {"optim-slam", true, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bench::OdometryVariant v = bench::odometryPath(c.name);
        EXPECT_EQ(v.name, c.name);
        odometry::Parameters p;
        // A path may carry no configuration text at all; {} then gives the parser an empty map,
        // and the defaults of the fresh p are what is compared.
        std::istringstream yaml(v.configuration.empty() ? "{}" : v.configuration);
        odometry::parseParametersYaml(p, yaml);
        EXPECT_EQ(p.slam.aftVio, c.aftVio);
        EXPECT_EQ(p.slam.useSlam, c.useSlam);
        EXPECT_EQ(p.slam.localBundleAdjustment, c.localBundleAdjustment);
    }
    EXPECT_THROW(bench::odometryPath("slam-optim"), std::runtime_error);
    // The optimisation path's settings stay with the plain optimisation path.
    EXPECT_EQ(bench::odometryVariants({"optim-slam"}, "stereo-walk", true).size(), 1u);
}

TEST(SlamRows, TableGivesTheSlamColumnsOfSlamRunsOnly) {
    bench::SequenceResult plain;
    plain.sequence = "room-walk";
    bench::SequenceResult withSlam = plain;
    withSlam.path = "slam";
    withSlam.keyFrameAte.count = 42;
    withSlam.keyFrameAte.rmse = 0.0123;
    withSlam.slamSteps = 90;
    withSlam.slamMedianMs = 17.25;
    withSlam.slamP95Ms = 33.5;
    // Rows come in the order of the results given, after a header and a rule. Figures are
    // formatted to fixed decimals, 0.0123 m as 0.012 and 33.5 ms as 33.50, while the run without
    // SLAM steps gets dashes, which cannot be mistaken for measured zeros.
    const std::string table = bench::formatTable({plain, withSlam});
    std::istringstream lines(table);
    std::string header, rule, first, second;
    std::getline(lines, header);
    std::getline(lines, rule);
    std::getline(lines, first);
    std::getline(lines, second);
    EXPECT_NE(header.find("KF  kfATE m  slam ms slam p95"), std::string::npos) << header;
    EXPECT_NE(first.find("|    -        -        -        -"), std::string::npos) << first;
    EXPECT_NE(second.find("|   42    0.012    17.25    33.50"), std::string::npos) << second;
    EXPECT_EQ(first.size(), header.size());
    EXPECT_EQ(second.size(), header.size());
}

// The relocalisation sequence walks room-walk's room along room-walk's path,
// from elsewhere on it, so that room-walk's map covers all of it.
TEST(SlamRows, RoomRevisitWalksRoomWalksPathThroughItsRoom) {
    const std::vector<bench::BenchmarkSequence> set = bench::benchmarkSequences();
    const bench::BenchmarkSequence& walk = sequence(set, "room-walk");
    const bench::BenchmarkSequence& revisit = sequence(set, "room-revisit");
    // Textures, scene seed and room size must agree, or the map would show another room. The
    // trajectory and IMU seeds must differ, or the second walk would repeat the first.
    EXPECT_EQ(revisit.config.scene.textureFiles, walk.config.scene.textureFiles);
    EXPECT_EQ(revisit.config.scene.seed, walk.config.scene.seed);
    EXPECT_EQ(revisit.config.scene.roomMax, walk.config.scene.roomMax);
    EXPECT_NE(revisit.config.trajectory.seed, walk.config.trajectory.seed);
    EXPECT_NE(revisit.config.imu.seed, walk.config.imu.seed);
    const bench::Recording mapped = bench::simulatedRecording(walk);
    const bench::Recording second = bench::simulatedRecording(revisit);
    // Distance from p to the closest pose of the mapped walk, by position alone; time and heading
    // play no part. Each call scans the whole walk, so taking every 20th pose in the loop below
    // keeps the cost down.
    const auto nearest = [&mapped](const Eigen::Vector3d& p) {
        double best = 1e9;
        for (const bench::TimedPose& q : mapped.groundTruth)
            best = std::min(best, (q.position - p).norm());
        return best;
    };
    double farthest = 0;
    for (std::size_t i = 0; i < second.groundTruth.size(); i += 20)
        farthest = std::max(farthest, nearest(second.groundTruth[i].position));
    EXPECT_LT(farthest, 0.15);
    // A start close to the map's own start would let a relocaliser look right by assuming no
    // movement at all.
    EXPECT_GT((second.groundTruth.front().position - mapped.groundTruth.front().position).norm(),
              0.5);
}

// Steps of a second pass on a straight truth, each put where `offset` says
// from the truth; `kept` false: a dropped candidate.
struct StepPlan {
    bool kept;
    double offset;  // m, along z
};

// Gives 2001 poses at 200 Hz from 0 to 10 s, moving at 1 m/s along x and turning at 0.1 rad/s
// about z. At 3 s the device is at (3, 0, 0), turned by 0.3 rad.
bench::Recording straightTruth() {
    bench::Recording r;
    for (int k = 0; k <= 2000; ++k) {
        const double t = k / 200.0;
        r.groundTruth.push_back(
            {t, Eigen::Vector3d(t, 0, 0),
             Eigen::Quaterniond(Eigen::AngleAxisd(0.1 * t, Eigen::Vector3d::UnitZ()))});
    }
    return r;
}

TEST(Relocalisation, FiguresOfTheSecondPass) {
    const bench::Recording truth = straightTruth();
    // Neither this transform nor the next is the identity, so leaving one out or applying it the
    // wrong way round shows up in the figures.
    const Eigen::Isometry3d mapToTruth =
        Eigen::Translation3d(0.5, -1, 0.2) * Eigen::AngleAxisd(0.7, Eigen::Vector3d::UnitZ());
    const Eigen::Isometry3d imuToCamera = Eigen::Translation3d(0.05, 0, 0.01) *
                                          Eigen::AngleAxisd(-M_PI / 2, Eigen::Vector3d::UnitX());
    struct Case {
        const char* name;
        std::vector<StepPlan> plan;
        bool found;
        double latency;
        int attempts;
        int stepsAfter;
        double share;
        double worst;
        double medianCallMs;
        int outputsAfter;
    };
    // clang-format off
    const Case cases[] = {
        {"localised at once, all later ones on the truth",
         {{true, 0}, {true, 0}, {true, 0}, {true, 0}},
         true, 0.0, 1, 3, 1.0, 0.0, 1.0, 12},
        {"two dropped candidates, then one late result dropped and one 4 cm off",
         {{false, 0}, {false, 0}, {true, 0}, {true, 0}, {false, 0}, {true, 0.04}, {true, 0}},
         true, 1.0, 3, 4, 0.75, 0.04, 2.0, 8},
        {"never localised",
         {{false, 0}, {false, 0}, {false, 0}},
         false, 0.0, 0, 0, 0.0, 0.0, 2.0, 0},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bench::SlamRun run;
        for (std::size_t i = 0; i < c.plan.size(); ++i) {
            bench::SlamStep step;
            // Steps start at 1.0 s and are 0.5 s apart. In the second case the third step, at 2.0
            // s, is the first one kept, so the latency is 2.0 - 1.0 = 1.0 s in 3 attempts; of the
            // 4 steps after it 3 are kept, a share of 0.75.
            step.time = 1.0 + 0.5 * static_cast<double>(i);
            step.kept = c.plan[i].kept;
            // Dropped steps are marked localized too, so kept alone has to decide whether the map
            // was found; the third case would otherwise count as found.
            step.localized = true;
            // Step i tracks for i + 1 ms. The expected median covers the calls up to the first
            // kept one: 1, 2 and 3 ms give 2 in the second case, 1 ms alone gives 1 in the first;
            // with none kept, all three calls count. The processor time is doubled so that the two
            // figures cannot be swapped unnoticed.
            step.trackingSeconds = 1e-3 * static_cast<double>(i + 1);
            step.cpuSeconds = 2.0 * step.trackingSeconds;
            bench::TimedPose at;
            ASSERT_TRUE(bench::interpolatePose(truth.groundTruth, step.time, 0.5, at));
            const Eigen::Isometry3d device =
                Eigen::Translation3d(at.position + Eigen::Vector3d(0, 0, c.plan[i].offset)) *
                at.orientation;
            // Builds the camera pose from which the device can be recovered: mapToTruth *
            // cameraToWorld * imuToCamera = device, planned offset included.
            step.cameraToWorld = mapToTruth.inverse() * device * imuToCamera.inverse();
            run.steps.push_back(step);
        }
        // Outputs every 0.25 s in the map's world: on the truth but for one
        // TRACKING output 3 cm off at 4 s, one output 1 m off at 4.5 s that is
        // not TRACKING, and 1 m off before the map is reached (before 1.5 s).
        bench::RunResult result;
        result.slam = run;
        for (int k = 0; k <= 20; ++k) {
            bench::RunOutput o;
            o.status = k == 18 ? tavirel::TrackingStatus::LOST_TRACKING
                               : tavirel::TrackingStatus::TRACKING;
            ASSERT_TRUE(bench::interpolatePose(truth.groundTruth, 0.25 * k, 0.5, o.pose));
            const double off = k == 16 ? 0.03 : (k == 18 || k < 6 ? 1.0 : 0.0);
            // The shift is added in the truth's frame before the change to the map's world, so
            // mapping back with mapToTruth gives an error of off metres along x.
            o.pose.position = mapToTruth.inverse() * (o.pose.position + Eigen::Vector3d(off, 0, 0));
            result.outputs.push_back(o);
        }
        const bench::RelocalisationFigures f =
            bench::relocalisationFigures(result, truth, mapToTruth, imuToCamera);
        EXPECT_EQ(f.steps, static_cast<int>(c.plan.size()));
        EXPECT_EQ(f.found, c.found);
        EXPECT_NEAR(f.latency, c.latency, 1e-12);
        EXPECT_EQ(f.attempts, c.attempts);
        EXPECT_EQ(f.stepsAfter, c.stepsAfter);
        EXPECT_NEAR(f.localisedShareAfter, c.share, 1e-12);
        EXPECT_NEAR(f.worstPosition, c.worst, 1e-9);
        EXPECT_NEAR(f.medianPosition, 0.0, 1e-9);
        EXPECT_NEAR(f.worstRotationDegrees, 0.0, 1e-6);
        EXPECT_NEAR(f.medianCallMs, c.medianCallMs, 1e-9);
        EXPECT_NEAR(f.medianCallCpuMs, 2.0 * c.medianCallMs, 1e-9);
        EXPECT_NEAR(f.medianCallBoundMs, c.medianCallMs, 1e-9);
        // The expected counts fit outputs from 1 s after the first kept step on. Found at 1.0 s,
        // that is k = 8 to 20, 13 outputs less the untracked k = 18, so 12; found at 2.0 s, it is
        // k = 12 to 20 less one, so 8. Both ranges hold the 3 cm output at k = 16, and the 1 m
        // errors fall outside or are not TRACKING.
        EXPECT_EQ(f.outputsAfter, c.outputsAfter);
        EXPECT_NEAR(f.worstOutputPosition, c.outputsAfter > 0 ? 0.03 : 0.0, 1e-9);
        EXPECT_NEAR(f.medianOutputPosition, 0.0, 1e-9);
        const std::string text = bench::formatRelocalisation(f, 57);
        EXPECT_NE(text.find("57 key frames"), std::string::npos) << text;
        EXPECT_EQ(text.find("never localised") != std::string::npos, !c.found) << text;
    }
}

}  // namespace
