// The benchmark's fixed sequence set, one small simulated recording through
// the inertial runner and the report, and the odometry paths a run takes.

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "parameters/parameters.hpp"
#include "tests/support/temp_dir.hpp"
#include "tools/sim/recording_writer.hpp"
#include "tools/trajectory_bench/benchmark_report.hpp"
#include "tools/trajectory_bench/benchmark_sequences.hpp"
#include "tools/trajectory_bench/odometry_variants.hpp"
#include "tools/trajectory_bench/recording.hpp"
#include "tools/trajectory_bench/trajectory_runner.hpp"

namespace {

// What the benchmark promises of its sequences, checked on the definitions
// (nothing is rendered here).
TEST(BenchmarkSequences, MeetTheBenchmarkRequirements) {
    const std::vector<bench::BenchmarkSequence> set = bench::benchmarkSequences();
    ASSERT_GE(set.size(), 5u);
    std::set<std::string> names;
    int mono = 0, stereo = 0, distorted = 0, withDrops = 0, withStops = 0, outdoor = 0;
    int straight = 0, onePhotograph = 0;
    for (const bench::BenchmarkSequence& s : set) {
        SCOPED_TRACE(s.name);
        EXPECT_TRUE(names.insert(s.name).second);
        const sim::SequenceConfig& c = s.config;
        EXPECT_GE(c.trajectory.duration, 40.0);
        EXPECT_GE(c.frameRate, 20.0);
        EXPECT_LE(c.frameRate, 30.0);
        EXPECT_EQ(c.imu.rate, 200.0);
        EXPECT_TRUE(c.imu.noise);
        EXPECT_GE(c.imu.noiseModel.gyroscopeInitialBiasStd, 1e-3);
        EXPECT_GE(c.imu.noiseModel.accelerometerInitialBiasStd, 1e-2);
        EXPECT_GT(c.imu.noiseModel.gyroscopeBiasRandomWalk, 0.0);
        EXPECT_NE(c.imu.gravity, sim::kDefaultGravity);  // the engine must be told
        ASSERT_FALSE(c.trajectory.stationaryPeriods.empty());
        EXPECT_LE(c.trajectory.stationaryPeriods.front().start, 0.0);
        EXPECT_GE(c.trajectory.stationaryPeriods.front().length, 1.5);
        EXPECT_GT(c.effects.exposureTime, 0.0);
        EXPECT_GT(c.effects.sensor.shotNoise, 0.0);
        for (const sim::CameraConfig& camera : c.cameras) {
            EXPECT_EQ(camera.model.width, 640);
            EXPECT_EQ(camera.model.height, 480);
            distorted += camera.model.kind != sim::CameraModelKind::Pinhole;
        }
        (c.cameras.size() == 1 ? mono : stereo)++;
        withDrops += c.effects.drops.singleRate > 0.005 && c.effects.drops.burstRate > 0.0;
        withStops += c.trajectory.stationaryPeriods.size() >= 3;
        outdoor += !c.scene.plainRegions.empty() && c.scene.roomMax.x() > 20.0;
        straight += c.trajectory.kind == sim::TrajectoryKind::Straight;
        onePhotograph += c.scene.textureFiles.size() == 1;

        // The engine reads the configuration written with the sequence.
        odometry::Parameters parameters;
        std::istringstream text(bench::engineConfiguration(c));
        odometry::parseParametersYaml(parameters, text);
        EXPECT_EQ(parameters.odometry.gravityMagnitude, c.imu.gravity);
        EXPECT_NEAR(parameters.odometry.gyroscopeNoiseStd,
                    c.imu.noiseModel.gyroscopeNoiseDensity * std::sqrt(c.imu.rate), 1e-8);
        EXPECT_EQ(parameters.tracker.useStereo, c.cameras.size() > 1);
    }
    EXPECT_GE(mono, 1);
    EXPECT_GE(stereo, 3);
    EXPECT_GE(distorted, 2);
    EXPECT_GE(withDrops, 1);
    EXPECT_GE(withStops, 1);
    EXPECT_EQ(outdoor, 2);  // the road loop and the straight walk
    EXPECT_EQ(straight, 1);
    EXPECT_EQ(onePhotograph, 1);
}

// A small simulated recording of a three-second walk with a resting start.
sim::SequenceConfig smallWalk() {
    sim::SequenceConfig c;
    c.trajectory.kind = sim::TrajectoryKind::Walking;
    c.trajectory.duration = 3.0;
    c.trajectory.stationaryPeriods = {{0.0, 1.0}};
    c.trajectory.rampTime = 0.4;
    c.imu = sim::consumerImuConfig(200.0, 2);
    c.cameras = sim::stereoRig(sim::defaultCameraModel(sim::CameraModelKind::Pinhole, 64, 48));
    c.frameRate = 10.0;
    c.features.landmarkCount = 0;
    c.scene.flatTextures = true;
    c.effects.drops.alwaysDropped = {7};
    return c;
}

std::string writeSmallRecording(const sim::SequenceConfig& c, const std::string& folder) {
    const auto sequence = sim::createSequence(c);
    sim::RecordingOptions options;
    options.renderThreads = 1;
    sim::writeRecording(*sequence, folder, options);
    {
        std::ofstream configuration(folder + "/vio_config.yaml");
        configuration << bench::engineConfiguration(c);
    }
    return folder;
}

// The small recording through the inertial runner: one output per recorded
// frame, the start on the truth, and the report's files.
TEST(TrajectoryBench, InertialRunOfASmallRecording) {
    test_support::TempDir dir;
    const sim::SequenceConfig c = smallWalk();
    const std::string folder = writeSmallRecording(c, dir.file("small"));

    const bench::Recording recording = bench::readRecording(folder);
    EXPECT_EQ(recording.name, "small");
    EXPECT_EQ(recording.cameraCount, 2);
    EXPECT_EQ(recording.frameTimes.size(), 29u);  // 30 frames, one dropped
    EXPECT_EQ(recording.groundTruth.size(), 30u);
    EXPECT_EQ(recording.droppedFrames, std::vector<int>{7});
    EXPECT_TRUE(recording.simulated);
    EXPECT_EQ(recording.gravity, c.imu.gravity);
    EXPECT_FALSE(recording.configurationPath.empty());

    const bench::RunResult run = bench::createRunner("inertial")->run(recording);
    ASSERT_EQ(run.outputs.size(), recording.frameTimes.size());
    ASSERT_EQ(run.frameSetSeconds.size(), run.outputs.size());
    EXPECT_GT(run.processingSeconds, 0.0);
    // At rest on the first truth pose, at the first frame.
    EXPECT_LT((run.outputs.front().pose.position - recording.groundTruth.front().position).norm(),
              1e-3);
    for (const bench::RunOutput& o : run.outputs)
        EXPECT_EQ(o.status, tavirel::TrackingStatus::INIT);

    const bench::SequenceResult result =
        bench::reportRun(recording, run, "inertial", dir.file("results"), {});
    EXPECT_EQ(result.outputs, 29);
    EXPECT_EQ(result.trackingShare, 0.0);
    EXPECT_GT(result.errors.pathLength, 1.0);
    EXPECT_GT(result.realTimeFactor, 1.0);
    EXPECT_TRUE(std::filesystem::exists(dir.file("results/trajectory.png")));
    std::ifstream metrics(dir.file("results/metrics.json"));
    const nlohmann::json m = nlohmann::json::parse(metrics);
    EXPECT_EQ(m["sequence"], "small");
    EXPECT_EQ(m["outputs"], 29);
    EXPECT_NEAR(m["ate4Dof"]["rmse"].get<double>(), result.errors.ateYawTranslation.rmse, 1e-12);

    const std::string table = bench::formatTable({result});
    EXPECT_NE(table.find("ATE4 m"), std::string::npos);
    EXPECT_NE(table.find("small"), std::string::npos);
    EXPECT_EQ(bench::createRunner("replay")->name(), "replay");
    EXPECT_THROW(bench::createRunner("no-such-runner"), std::runtime_error);
    EXPECT_THROW(bench::readRecording(dir.file("missing")), std::runtime_error);
}

// With exact IMU samples and a gravity other than the engine's default, the
// inertial run stays on the truth: the runner hands the engine the recording's
// gravity, axes, clock and starting pose as the simulator made them.
TEST(TrajectoryBench, ExactImuRunStaysOnTheTruth) {
    test_support::TempDir dir;
    sim::SequenceConfig c = smallWalk();
    c.imu.noise = false;
    c.imu.gravity = 9.78;
    const bench::Recording recording =
        bench::readRecording(writeSmallRecording(c, dir.file("exact")));
    const bench::RunResult run = bench::createRunner("inertial")->run(recording);
    std::vector<bench::TimedPose> estimate;
    for (const bench::RunOutput& o : run.outputs)
        estimate.push_back(o.pose);
    const bench::TrajectoryErrors errors =
        bench::evaluateTrajectory(estimate, recording.groundTruth);
    EXPECT_GT(errors.pathLength, 1.0);
    // A walk's path over two seconds of motion; the filter's own process model
    // and the 200 Hz integration leave centimetres at most.
    EXPECT_LT(errors.drift.position, 0.03);
    EXPECT_LT(std::abs(errors.drift.yawDegrees), 0.5);
}

// trajectory.csv: one line per output within the truth, the estimate put
// into the truth's world by the given alignment, and the error between them.
// The estimate here is the truth turned by 30 degrees about z and moved, with
// one position 0.3 m off and one output after the truth ends.
TEST(TrajectoryBench, TrajectoryCsvHoldsTheAlignedEstimateAndItsError) {
    test_support::TempDir dir;
    bench::Recording recording;
    for (int k = 0; k <= 10; ++k) {
        bench::TimedPose p;
        p.time = 0.1 * k;
        p.position = Eigen::Vector3d(0.5 * k, 0.2 * k * k, 0.1);
        recording.groundTruth.push_back(p);
    }
    const Eigen::Isometry3d estimateFromTruth =
        Eigen::Translation3d(1.0, -2.0, 0.5) * Eigen::AngleAxisd(0.5236, Eigen::Vector3d::UnitZ());
    bench::RunResult run;
    for (double t : {0.05, 0.3, 0.55, 1.0, 1.2}) {
        bench::TimedPose truth;
        bench::interpolatePose(recording.groundTruth, std::min(t, 1.0), 0.5, truth);
        bench::RunOutput o;
        o.pose.time = t;
        o.pose.position = estimateFromTruth * truth.position;
        if (t == 0.55)
            o.pose.position += estimateFromTruth.linear() * Eigen::Vector3d(0.0, 0.3, 0.0);
        o.status = t < 0.5 ? tavirel::TrackingStatus::INIT : tavirel::TrackingStatus::TRACKING;
        run.outputs.push_back(o);
    }
    const std::string path = dir.file("trajectory.csv");
    bench::writeTrajectoryCsv(path, recording, run, estimateFromTruth.inverse());

    std::ifstream in(path);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "time,tracking,x,y,z,truth_x,truth_y,truth_z,error");
    struct Row {
        double time, tracking, error;
        Eigen::Vector3d estimate, truth;
    };
    std::vector<Row> rows;
    while (std::getline(in, line)) {
        std::vector<double> v;
        std::stringstream fields(line);
        for (std::string field; std::getline(fields, field, ',');)
            v.push_back(std::stod(field));
        ASSERT_EQ(v.size(), 9u) << line;
        rows.push_back({v[0], v[1], v[8], {v[2], v[3], v[4]}, {v[5], v[6], v[7]}});
    }
    // The output after the truth's end has no line.
    ASSERT_EQ(rows.size(), 4u);
    const double times[] = {0.05, 0.3, 0.55, 1.0};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(rows[i].time, times[i], 1e-9);
        EXPECT_EQ(rows[i].tracking, times[i] < 0.5 ? 0.0 : 1.0);
        bench::TimedPose truth;
        ASSERT_TRUE(bench::interpolatePose(recording.groundTruth, times[i], 0.5, truth));
        EXPECT_LT((rows[i].truth - truth.position).norm(), 1e-5);
        EXPECT_NEAR(rows[i].error, (rows[i].estimate - rows[i].truth).norm(), 1e-5);
        EXPECT_NEAR(rows[i].error, times[i] == 0.55 ? 0.3 : 0.0, 1e-5);
    }
}

// The report writes the csv next to metrics.json; the RMSE of its error
// column is the ATE after the report's own 4-DoF alignment.
TEST(TrajectoryBench, ReportsTrajectoryCsvMatchesItsAte) {
    test_support::TempDir dir;
    const bench::Recording recording =
        bench::readRecording(writeSmallRecording(smallWalk(), dir.file("small")));
    const bench::RunResult run = bench::createRunner("inertial")->run(recording);
    const bench::SequenceResult result =
        bench::reportRun(recording, run, "inertial", dir.file("results"), {});
    std::ifstream in(dir.file("results/trajectory.csv"));
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    int count = 0;
    double squared = 0;
    while (std::getline(in, line)) {
        const double error = std::stod(line.substr(line.rfind(',') + 1));
        squared += error * error;
        ++count;
    }
    EXPECT_EQ(count, result.errors.count);
    ASSERT_GT(count, 0);
    EXPECT_GT(result.errors.ateYawTranslation.rmse, 1e-3);
    EXPECT_NEAR(std::sqrt(squared / count), result.errors.ateYawTranslation.rmse, 1e-5);
}

// The tools read a folder as the replay they drive plays it: a last line cut
// at shut-down and a wrong-shaped line are skipped with a warning, and the
// calibration and configuration may sit in the parent folder.
TEST(TrajectoryBench, RecordingsAreReadWithTheReplaysRules) {
    test_support::TempDir dir;
    dir.write("calibration.json", "{}");
    dir.write("vio_config.yaml", "useStereo: False\n");
    std::string lines = "{\"version\":\"1.0.0\"}\n";
    for (int i = 0; i < 4; ++i) {
        const std::string t = std::to_string(0.01 * i);
        lines += R"({"time":)" + t +
                 R"(,"sensor":{"type":"gyroscope","values":[0,0,1]}})"
                 "\n";
        lines += R"({"time":)" + t +
                 R"(,"sensor":{"type":"accelerometer","values":[0,0,9.8]}})"
                 "\n";
    }
    lines += R"({"time":0.05,"sensor":{"type":"gyroscope","values":[0,0]}})"
             "\n";
    lines += R"({"time":0.06,"sensor":{"type":"gyrosc)";
    dir.write("rec/data.jsonl", lines);
    testing::internal::CaptureStderr();
    bench::Recording recording;
    EXPECT_NO_THROW(recording = bench::readRecording(dir.file("rec"), false));
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_EQ(recording.gyroscope.size(), 4u);
    EXPECT_EQ(recording.accelerometer.size(), 4u);
    EXPECT_EQ(recording.calibrationPath, dir.file("calibration.json"));
    EXPECT_EQ(recording.configurationPath, dir.file("vio_config.yaml"));
    EXPECT_NE(warnings.find("data.jsonl: line 10: "), std::string::npos) << warnings;
    EXPECT_NE(warnings.find("data.jsonl: line 11 is not JSON; it is skipped"), std::string::npos)
        << warnings;
    // Still an error: no calibration anywhere the replay looks.
    test_support::TempDir bare;
    bare.write("a/rec/data.jsonl", lines);
    EXPECT_THROW(bench::readRecording(bare.file("a/rec"), false), std::runtime_error);
}

// A stop time counts from the first frame, as the replay counts it, whatever
// the recording's clock starts at.
TEST(TrajectoryBench, FrameSetsBeforeAStopCountFromTheFirstFrame) {
    struct Case {
        double first;
        double stop;
        std::size_t frameSets;
    };
    const Case cases[] = {
        {0.5, 0.35, 4}, {1000.0, 0.35, 4}, {1000.0, 0.25, 3}, {1000.0, 5.0, 10}, {-2.0, 0.05, 1}};
    for (const Case& c : cases) {
        bench::Recording recording;
        for (int k = 0; k < 10; ++k)
            recording.frameTimes.push_back(c.first + 0.1 * k);
        EXPECT_EQ(recording.frameSetsBefore(c.stop), c.frameSets)
            << "first " << c.first << " stop " << c.stop;
    }
}

// Two recording folders of one name (from different parents) get results of
// their own.
TEST(TrajectoryBench, SameNamedRecordingsGetTheirOwnResults) {
    std::set<std::string> taken;
    std::vector<std::string> names;
    for (const char* name : {"rec", "walk", "rec", "rec", "rec-2"})
        names.push_back(bench::uniqueResultName(name, taken));
    EXPECT_EQ(names, (std::vector<std::string>{"rec", "walk", "rec-2", "rec-3", "rec-2-2"}));

    test_support::TempDir dir;
    std::vector<bench::Recording> recordings;
    for (const char* parent : {"a", "b"})
        recordings.push_back(bench::readRecording(
            writeSmallRecording(smallWalk(), dir.file(std::string(parent) + "/small"))));
    ASSERT_EQ(recordings[0].name, recordings[1].name);
    std::set<std::string> results;
    for (const bench::Recording& recording : recordings) {
        const bench::RunResult run = bench::createRunner("inertial")->run(recording);
        const std::string name = bench::uniqueResultName(recording.name, results);
        bench::reportRun(recording, run, "inertial", dir.file("results/" + name), {});
    }
    EXPECT_TRUE(std::filesystem::exists(dir.file("results/small/metrics.json")));
    EXPECT_TRUE(std::filesystem::exists(dir.file("results/small-2/metrics.json")));
}

// Each odometry path is configuration text read by the engine's parser; the
// optimisation path's settings go with stereo-walk and mono-walk only.
TEST(TrajectoryBench, OdometryVariantsConfigureEachPath) {
    const std::vector<std::string> both = {"filter", "optim"};
    const auto names = [](const std::vector<bench::OdometryVariant>& variants) {
        std::vector<std::string> out;
        for (const bench::OdometryVariant& v : variants)
            out.push_back(v.name);
        return out;
    };
    EXPECT_EQ(names(bench::odometryVariants(both, "vehicle", true)), both);
    EXPECT_EQ(names(bench::odometryVariants({"filter"}, "mono-walk", true)),
              std::vector<std::string>{"filter"});
    EXPECT_EQ(names(bench::odometryVariants(both, "mono-walk", false)), both);
    const std::vector<bench::OdometryVariant> all =
        bench::odometryVariants(both, "stereo-walk", true);
    ASSERT_EQ(names(all),
              (std::vector<std::string>{"filter", "optim", "opt-fullm", "opt-thin", "opt-stat"}));
    std::vector<odometry::Parameters> parsed;
    for (const bench::OdometryVariant& v : all) {
        odometry::Parameters p;
        std::istringstream yaml(v.configuration);
        odometry::parseParametersYaml(p, yaml);
        parsed.push_back(p);
    }
    EXPECT_FALSE(parsed[0].slam.aftVio);
    for (std::size_t i = 1; i < parsed.size(); ++i)
        EXPECT_TRUE(parsed[i].slam.aftVio) << all[i].name;
    EXPECT_TRUE(parsed[2].slam.fullMarginalization);
    EXPECT_EQ(parsed[3].odometry.keyFrameThinningWindow, 4);
    EXPECT_EQ(parsed[3].odometry.keyFrameThinningStride, 2);
    EXPECT_TRUE(parsed[4].slam.removeStationaryKeyFrames);
    EXPECT_FALSE(parsed[1].slam.fullMarginalization || parsed[1].slam.removeStationaryKeyFrames);
    EXPECT_THROW(bench::odometryPath("ekf"), std::exception);
}

}  // namespace
