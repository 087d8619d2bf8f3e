/*
 * Tests the validator that collects camera poses from snapshots of a changing SLAM map and, on
 * finish, writes one combined calibration or an error to a JSON file. The tests follow one path:
 * set parameters, create the validator from them, fill or build a map, pass it to addSnapshot,
 * then call finish and look at its return value and the file or error text it leaves. The earlier
 * tests use small hand-made maps with exact expected numbers; the last feeds optimised synthetic
 * maps to four validators at once.
 */
#include "slam/calibration_validator.hpp"

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <Eigen/Geometry>
#include <nlohmann/json.hpp>

#include "parameters/parameters.hpp"
#include "slam/map.hpp"
#include "slam/map_optimizer.hpp"
#include "slam/map_slice.hpp"
#include "tests/support/synthetic_slam_map.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

constexpr double kDegrees = M_PI / 180;

// Holds one camera while the maps hold two, so the tests can see that the written camera list
// comes from the snapshots and that a key such as imuToOutput is carried over.
const char* const kCalibration =
    R"({"cameras":[{"model":"pinhole","imuToCamera":[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]}],)"
    R"("imuToOutput":[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]})";

// What a map at one instant holds: key frames `spacing` seconds and `step`
// metres apart ending at `newest` seconds, each with `observations`
// observations whose key-point references name the cameras of `references`;
// camera 1 turned by `cameraYaw` about z and shifted by `cameraX`.
struct Instant {
    double newest = 1.0;
    int keyFrames = 5;
    double spacing = 0.2;
    double step = 0.05;
    int observations = 80;
    // A camera may be listed twice, which doubles its count of references in each observation; {0}
    // alone leaves no observation that links the two cameras.
    std::vector<int> references = {0, 1};
    double cameraYaw = 0;
    double cameraX = -0.1;
};

// Rebuilds the map from nothing, so one map object can stand for successive instants of a run.
// Each observation gets a map point of its own: numbers run on across key frames, 1 to 80 for the
// first and 81 to 160 for the second with the defaults.
void fill(slam::Map& map, const Instant& at) {
    map.clear();
    for (int c = 0; c < 2; ++c) {
        slam::Camera& camera = map.addCamera(c);
        const double k[] = {400, 400, 320, 240};
        camera.model = slam::Camera::Model::create(slam::Camera::Model::kPinhole, k, 4);
    }
    slam::Camera& right = map.getCamera(1);
    right.pose =
        util::SE3(Eigen::Vector3d(at.cameraX, 0, 0),
                  Eigen::Quaterniond(Eigen::AngleAxisd(at.cameraYaw, Eigen::Vector3d::UnitZ())));
    int point = 1;
    for (int i = 0; i < at.keyFrames; ++i) {
        slam::KeyFrame& k = map.addKeyFrame(i + 1);
        // Counts back from the newest: the defaults give 0.2, 0.4, 0.6, 0.8 and 1.0 s, and a speed
        // of 0.05 / 0.2 = 0.25 m/s.
        k.time = at.newest - at.spacing * (at.keyFrames - 1 - i);
        k.pose.translation = Eigen::Vector3d(at.step * i, 0, 0);
        for (int o = 0; o < at.observations; ++o) {
            map.addMapPoint(point).position = Eigen::Vector3d(o * 0.01, 0, 3);
            slam::MapPointObservation& observation = map.addObservation(k.id, point++);
            for (int c : at.references)
                observation.keyPoints.push_back({c, 100.0f + o, 200.0f});
        }
    }
}

// The temporary directory is the first member, so it exists before the constructor takes the
// output path from it and outlives the other members. The file can be read once finish has written
// it.
struct ValidatorRun {
    test_support::TempDir dir;
    odometry::Parameters parameters;
    std::unique_ptr<slam::Map> map = slam::createMap();

    ValidatorRun() {
        parameters.calibrationJson = kCalibration;
        parameters.slam.optimizedCalibrationPath = dir.file("calibration.json");
        parameters.slam.optimizeCameraPositions = true;
        parameters.slam.optimizeCameraOrientations = true;
    }
    std::string result() const { return test_support::readFile(dir.file("calibration.json")); }
    nlohmann::json json() const { return nlohmann::json::parse(result()); }
};

// Pins the number of accepted snapshots through the result of finish. A case that expects two runs
// with a minimum of 2, which must succeed, and with a minimum of 3, which must fail, so neither an
// extra nor a lost snapshot goes unnoticed.
TEST(CalibrationValidator, SnapshotGates) {
    struct Case {
        const char* name;
        std::vector<Instant> instants;
        int snapshots;  // at least this many taken (checked with the minimum count)
        bool more;      // and no more than that
    };
    Instant base;
    Instant soon = base;
    // 0.4 s after base, too soon to count. The later instant at 1.55 s is only 0.15 s after this
    // one but 0.55 s after base, so accepting it shows that the interval runs from the last
    // accepted snapshot, not from the last one offered.
    soon.newest = 1.4;
    Instant later = base;
    later.newest = 1.55;
    Instant single = base;
    single.references = {0};
    Instant still = base;
    still.step = 0;
    Instant few = base;
    few.observations = 69;
    Instant enough = base;
    enough.observations = 70;
    Instant negative = base;
    // The key frames run from -1.8 to -1.0 s. This instant and base lie 2 s apart, well beyond the
    // interval, yet the pair must yield a single snapshot.
    negative.newest = -1.0;
    Instant one = base;
    one.keyFrames = 1;
    const Case cases[] = {
        {"0.4 s after an accepted one, then 0.55 s", {base, soon, later}, 2, false},
        {"second camera never in a multi-camera observation", {single}, 0, false},
        {"stationary", {still}, 0, false},
        {"69 references per key frame", {few}, 0, false},
        {"70 references per key frame", {enough}, 1, false},
        {"negative time resets the interval", {negative, base}, 1, false},
        {"one key frame gives no speed", {one}, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int minimum : {c.snapshots, c.snapshots + 1}) {
            if (minimum == 0)
                continue;
            ValidatorRun run;
            run.parameters.slam.calibrationMinSnapshots = static_cast<unsigned>(minimum);
            auto validator = slam::createOptimizedCalibrationValidator(run.parameters);
            for (const Instant& at : c.instants) {
                fill(*run.map, at);
                validator->addSnapshot(*run.map);
            }
            EXPECT_EQ(validator->finish(), minimum == c.snapshots) << minimum;
        }
        if (c.snapshots == 0) {
            // Leaves the minimum at its default, so the text shows that having no snapshot is
            // reported differently from having too few.
            ValidatorRun run;
            auto validator = slam::createOptimizedCalibrationValidator(run.parameters);
            for (const Instant& at : c.instants) {
                fill(*run.map, at);
                validator->addSnapshot(*run.map);
            }
            EXPECT_FALSE(validator->finish());
            EXPECT_EQ(
                run.result(),
                R"({"calibrationResult":{"error":"No data for calibration","status":"FAILED"}})");
        }
    }
}

TEST(CalibrationValidator, FailedFilesAreExact) {
    struct Case {
        const char* name;
        unsigned capacity;
        int snapshots;
        double fraction;
        const char* file;
    };
    // The minimum stays at its default, which nine snapshots miss. A fraction of 0.01 of 20 is 0.2
    // of a snapshot, which leaves none, and a capacity of 0 gives the same text as a run that took
    // no snapshot.
    const Case cases[] = {
        {"9 of 10", 200, 9, 0.75,
         R"({"calibrationResult":{"error":"Not enough good data for calibration","status":"FAILED"}})"},
        {"nothing kept", 200, 20, 0.01,
         R"({"calibrationResult":{"error":"No consistent data for calibration","status":"FAILED"}})"},
        {"no ring", 0, 12, 0.75,
         R"({"calibrationResult":{"error":"No data for calibration","status":"FAILED"}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ValidatorRun run;
        run.parameters.slam.calibrationSnapshotCapacity = c.capacity;
        run.parameters.slam.calibrationKeptFraction = c.fraction;
        auto validator = slam::createOptimizedCalibrationValidator(run.parameters);
        for (int i = 0; i < c.snapshots; ++i) {
            Instant at;
            at.newest = 1.0 + i;
            fill(*run.map, at);
            validator->addSnapshot(*run.map);
        }
        EXPECT_FALSE(validator->finish());
        EXPECT_EQ(run.result(), c.file);
    }

    // A result file that cannot be opened reports itself and fails.
    ValidatorRun run;
    // The subdirectory is never created, so the file cannot be opened. One good snapshot and a
    // minimum of 1 leave saving as the step that fails.
    run.parameters.slam.optimizedCalibrationPath = run.dir.file("missing/calibration.json");
    run.parameters.slam.calibrationMinSnapshots = 1;
    auto validator = slam::createOptimizedCalibrationValidator(run.parameters);
    fill(*run.map, Instant());
    validator->addSnapshot(*run.map);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(validator->finish());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tavirel ERROR: Failed to save optimized calibration to " +
                  run.parameters.slam.optimizedCalibrationPath + "\n");
}

TEST(CalibrationValidator, RanksByOrientationConsistencyAndWritesTheCalibration) {
    // Camera 1 at 0°, 0° and 3°: mean differences 0.75° (to the two newer),
    // 1.5° (to the newest) and 1.5° (the newest, to both others).
    ValidatorRun run;
    run.parameters.slam.calibrationMinSnapshots = 3;
    // 0.67 × 3 = 2.01, so two of the three snapshots are kept and the error figures below cover
    // those two.
    run.parameters.slam.calibrationKeptFraction = 0.67;
    run.parameters.slam.calibrationCombineMode = 0;
    auto validator = slam::createOptimizedCalibrationValidator(run.parameters);
    const double yaws[] = {0, 0, 3 * kDegrees};
    // A different shift for each snapshot works as a label: the x translation in the file tells
    // which snapshot was written.
    const double shifts[] = {-0.1, -0.11, -0.12};
    for (int i = 0; i < 3; ++i) {
        Instant at;
        at.newest = 1.0 + i;
        at.cameraYaw = yaws[i];
        at.cameraX = shifts[i];
        fill(*run.map, at);
        validator->addSnapshot(*run.map);
    }
    ASSERT_TRUE(validator->finish());
    const nlohmann::json json = run.json();
    const nlohmann::json& result = json.at("calibrationResult");
    EXPECT_EQ(result.at("status"), "SUCCESS");
    // Two kept snapshots, each with 5 × 80 observations of two references, halved: 1600 / 2 = 800.
    EXPECT_EQ(result.at("stereoMatches").get<unsigned>(), 2u * 5 * 80 * 2 / 2);
    // The kept differences 0.75 and 1.5 give a mae of 1.125 and an rmse of √(2.8125 / 2) ≈ 1.186,
    // in degrees.
    EXPECT_NEAR(result.at("mae").get<double>(), (0.75 + 1.5) / 2, 1e-9);
    EXPECT_NEAR(result.at("rmse").get<double>(), std::sqrt((0.75 * 0.75 + 1.5 * 1.5) / 2), 1e-9);
    // The most consistent snapshot's cameras; the camera list grew, the rest stayed.
    ASSERT_EQ(json.at("cameras").size(), 2u);
    EXPECT_EQ(json.at("cameras")[0].at("model"), "pinhole");
    EXPECT_DOUBLE_EQ(json.at("cameras")[1].at("imuToCamera")[0][3].get<double>(), -0.1);
    EXPECT_TRUE(json.contains("imuToOutput"));
    // Compact, keys sorted.
    EXPECT_EQ(run.result().find('\n'), std::string::npos);
    // calibrationResult sorts ahead of cameras, so it opens the file.
    EXPECT_EQ(run.result().substr(0, 11), R"({"calibrati)");
}

TEST(CalibrationValidator, WeightedAverageWeighsByObservationCounts) {
    // Camera 1 seen twice as often in the first snapshot: four times the
    // weight in the rotation, twice in the translation.
    ValidatorRun run;
    run.parameters.slam.calibrationMinSnapshots = 2;
    run.parameters.slam.calibrationKeptFraction = 1.0;
    run.parameters.slam.calibrationCombineMode = 1;
    auto validator = slam::createOptimizedCalibrationValidator(run.parameters);
    Instant a;
    // Two references to camera 1 per observation make 5 × 80 × 2 = 800, against 400 in the second
    // snapshot. The ratio 2 weighs the translation, its square 4 the rotation.
    a.references = {0, 1, 1};
    a.cameraYaw = 0;
    a.cameraX = -0.1;
    Instant b;
    b.newest = 2.0;
    b.cameraYaw = 5 * kDegrees;
    b.cameraX = -0.13;
    for (const Instant& at : {a, b}) {
        fill(*run.map, at);
        validator->addSnapshot(*run.map);
    }
    ASSERT_TRUE(validator->finish());
    // Copied, not bound by reference: json() returns a temporary that is gone after this
    // statement.
    const nlohmann::json camera = run.json().at("cameras")[1].at("imuToCamera");
    Eigen::Matrix3d r;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            r(i, j) = camera[i][j].get<double>();
    const Eigen::Quaterniond qa = Eigen::Quaterniond::Identity();
    const Eigen::Quaterniond qb(Eigen::AngleAxisd(5 * kDegrees, Eigen::Vector3d::UnitZ()));
    // Both quaternions have a positive w, so they add without cancelling; the result is close to
    // 5° / 5 = 1° about z.
    Eigen::Vector4d expected = 4 * qa.coeffs() + qb.coeffs();
    expected.normalize();
    // coeffs() is ordered x, y, z, w, while the constructor takes w first.
    const Eigen::Quaterniond q(expected(3), expected(0), expected(1), expected(2));
    EXPECT_LT(Eigen::AngleAxisd(Eigen::Quaterniond(r).conjugate() * q).angle(), 1e-9);
    EXPECT_NEAR(camera[0][3].get<double>(), (2 * -0.1 + -0.13) / 3, 1e-12);
}

// A stereo rig whose right camera starts 2° and 10 mm off, refined by the map
// optimiser over synthetic maps of a growing run: each combination writes it
// back within 0.1° and 1 mm.
TEST(CalibrationValidator, SimulatedStereoRigIsWrittenBackNearTheTruth) {
    const util::SE3 truth(Eigen::Vector3d(-0.1, 0, 0), Eigen::Quaterniond::Identity());
    const util::SE3 error(
        Eigen::Vector3d(0.006, -0.008, 0),
        Eigen::Quaterniond(Eigen::AngleAxisd(2 * kDegrees, Eigen::Vector3d(1, 2, 1).normalized())));
    struct Mode {
        int mode;
        const char* name;
    };
    const Mode modes[] = {{0, "best snapshot"},
                          {1, "weighted average"},
                          {2, "stereo-point bundle adjustment"},
                          {3, "merged-map bundle adjustment"}};
    ValidatorRun run;
    run.parameters.slam.optimizerMaxIterations = 30;
    std::vector<std::unique_ptr<slam::OptimizedCalibrationValidator>> validators;
    for (const Mode& m : modes) {
        // Each validator gets a copy with its own output path, otherwise all four would write to
        // the same file. The copy also carries the iteration limit set above.
        odometry::Parameters p = run.parameters;
        p.slam.calibrationCombineMode = m.mode;
        p.slam.optimizedCalibrationPath =
            run.dir.file(std::string("mode") + std::to_string(m.mode));
        validators.push_back(slam::createOptimizedCalibrationValidator(p));
    }
    auto optimizer = slam::createMapOptimizer(run.parameters, 0);
    slam::MapSlice slice;
    slam::MapSlice::Builder builder;
    // Newest key frames 0.6 s apart: clear of the 0.5 s snapshot interval.
    for (int i = 0; i < 10; ++i) {
        test_support::SyntheticMapOptions o;
        o.keyFrames = 15 + 6 * i;
        o.mapPoints = 60 * o.keyFrames;
        o.odometryLinks = true;
        o.positionError = 0.01;
        o.rotationErrorDegrees = 0.3;
        o.pointError = 0.03;
        o.seed = 100 + static_cast<std::uint32_t>(i);
        test_support::SyntheticMap s = test_support::makeSyntheticMap(o);
        // Every map starts from the same wrong pose, so no refinement carries over from the map
        // before and each snapshot is a separate estimate of the rig.
        s.map->getCamera(1).pose = util::SE3::compose(error, truth);
        // The map optimiser on every key frame (the first holds the gauge),
        // map point and camera (camera 0 fixed).
        builder.reset(*s.map)
            .addCamerasFixingIds({0})
            .addAllKeyFrames(false)
            .addMapPoints({})
            .build(slice);
        slice.fixed.insert({slam::VariableId::kKeyFrame, 1});
        // Has to come before addSnapshot, so that the validators see the refined camera pose and
        // not the wrong one set above. The ten passes also supply enough snapshots for the default
        // minimum, which nine would miss.
        ASSERT_EQ(optimizer->optimize(*s.map, &slice), slam::MapOptimizer::kDecreased);
        for (auto& v : validators)
            v->addSnapshot(*s.map);
    }
    for (std::size_t m = 0; m < validators.size(); ++m) {
        SCOPED_TRACE(modes[m].name);
        ASSERT_TRUE(validators[m]->finish());
        const nlohmann::json json = nlohmann::json::parse(test_support::readFile(
            run.dir.file(std::string("mode") + std::to_string(modes[m].mode))));
        const nlohmann::json& c = json.at("cameras")[1].at("imuToCamera");
        Eigen::Matrix4d pose;
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                pose(i, j) = c[i][j].get<double>();
        // The true rotation is the identity, so the angle of the written rotation is itself the
        // error.
        const double degrees =
            Eigen::AngleAxisd(Eigen::Quaterniond(Eigen::Matrix3d(pose.topLeftCorner<3, 3>())))
                .angle() /
            kDegrees;
        const double millimetres = (pose.topRightCorner<3, 1>() - truth.translation).norm() * 1e3;
        std::fprintf(stderr, "calibration validation, %s: %.4f deg, %.3f mm (mae %.4f deg)\n",
                     modes[m].name, degrees, millimetres,
                     json.at("calibrationResult").at("mae").get<double>());
        EXPECT_LT(degrees, 0.1);
        EXPECT_LT(millimetres, 1.0);
    }
}

}  // namespace
