// The camera–IMU phase's steps on synthetic angular velocities and poses: the
// starting rotation from gyroscope and camera motion, and the failures that
// stop the phase with a message instead of a wrong calibration.

#include "wrappers/calibration/rigcal/src/calibration/cam_imu_calib_state.hpp"

#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rigcal/calibration.hpp"
#include "rigcal/optimization/spline_optimize.hpp"
#include "tavirel/calibration/vio_dataset.hpp"
#include "tests/support/expect_error.hpp"

namespace {

using rigcal::CamImuCalibState;
using rigcal::SE3;
using rigcal::SO3;

// Both steps are whole nanoseconds, so stamps add up exactly and can serve as map keys; every
// tenth IMU sample falls on a frame time.
constexpr std::int64_t kFrameStep = 50'000'000;  // 20 Hz
constexpr std::int64_t kImuStep = 5'000'000;     // 200 Hz
constexpr double kDuration = 6.0;                // seconds of IMU samples

// The IMU's orientation in the world; `threeAxes` false turns it about z only.
SO3 imuOrientation(double t, bool threeAxes) {
    // Turning about z only gives all relative rotations one common axis, and gravity then stays
    // (0, 0, 9.81) in the body frame throughout.
    if (!threeAxes)
        return SO3::exp(Eigen::Vector3d(0.0, 0.0, 0.8 * std::sin(1.3 * t)));
    // A hand-held calibration motion: about a radian per second about every axis.
    return SO3::exp(Eigen::Vector3d(0.8 * std::sin(0.9 * t), 0.7 * std::sin(1.1 * t + 0.3),
                                    0.6 * std::sin(1.3 * t + 0.7)));
}

// Angular velocity in the body frame by central difference: the rotation from t - h to t + h, as a
// rotation vector, divided by 2h. With z-only motion at t = 0 this gives 0.8 * 1.3 = 1.04 rad/s
// about z. The order inverse(earlier) * later is what makes it a body rate rather than a world
// rate.
Eigen::Vector3d bodyRate(double t, bool threeAxes) {
    const double h = 1e-6;
    return (imuOrientation(t - h, threeAxes).inverse() * imuOrientation(t + h, threeAxes)).log() /
           (2.0 * h);
}

// The extrinsics the tests must recover, mapping camera coordinates to IMU coordinates. The
// rotation vector has length sqrt(0.09 + 1.44 + 4) = 2.35 rad, about 135 degrees, so an identity
// start is far from it.
const SE3& trueTic() {
    static const SE3 T(SO3::exp(Eigen::Vector3d(0.3, -1.2, 2.0)),
                       Eigen::Vector3d(0.05, 0.01, -0.02));
    return T;
}

// An in-memory dataset with one camera whose samples follow from imuOrientation. The vectors are
// public so that a test can shorten or clear them after construction.
class MotionDataset : public rigcal::VioDataset {
public:
    explicit MotionDataset(bool threeAxes = true) {
        // Frames run from 0.05 s to 5.85 s, 117 in all with indices 0 to 116, strictly inside the
        // IMU samples at 0 to 6 s. Every frame thus has samples on both sides; the failure
        // messages below quote these limits.
        for (std::int64_t t = kFrameStep; t < static_cast<std::int64_t>((kDuration - 0.1) * 1e9);
             t += kFrameStep)
            times.push_back(t);
        for (std::int64_t t = 0; t <= static_cast<std::int64_t>(kDuration * 1e9); t += kImuStep) {
            const double s = static_cast<double>(t) * 1e-9;
            const Eigen::Vector3d w = bodyRate(s, threeAxes);
            gyro.push_back({t, w.x(), w.y(), w.z()});
            // Upward specific force of a body that turns without accelerating: world (0, 0, 9.81)
            // seen from the body. This agrees with the fixed position that Fixture gives the IMU.
            const Eigen::Vector3d f =
                imuOrientation(s, threeAxes).inverse() * Eigen::Vector3d(0.0, 0.0, 9.81);
            accel.push_back({t, f.x(), f.y(), f.z()});
        }
    }
    std::uint64_t cameraCount() const override { return 1; }
    bool hasImu() const override { return !gyro.empty(); }
    // Both timestamp accessors return the same vector by reference, so a change made through one
    // shows in the other.
    std::vector<std::int64_t>& imageTimestamps() override { return times; }
    std::vector<std::int64_t>& recordedTimestamps() override { return times; }
    const std::vector<rigcal::ImuReading>& accelData() const override { return accel; }
    const std::vector<rigcal::ImuReading>& gyroData() const override { return gyro; }
    const std::vector<std::int64_t>& groundTruthTimestamps() const override { return none; }
    const std::vector<rigcal::SE3>& groundTruthPoses() const override { return poses; }
    std::int64_t timeOffsetNs() const override { return 0; }
    std::vector<rigcal::CameraImage> imagesAt(std::int64_t) override { return {}; }
    void imageSize(int& w, int& h) override {
        w = 640;
        h = 480;
    }
    const rigcal::Calibration<double>* baseCalibration() override { return nullptr; }

    std::vector<std::int64_t> times, none;
    std::vector<rigcal::ImuReading> accel, gyro;
    std::vector<rigcal::SE3> poses;
};

tavirel::calibration::Args imuArgs() {
    tavirel::calibration::Args args;
    args.cam_model = "pinhole";
    args.pattern_definition = tavirel::calibration::buildPatternDefinition("aprilgrid-6x6", 0.088f);
    return args;
}

// A state past the visual phase: camera 0 posed in every frame (from the true
// extrinsics), four corners per image, and a spline optimiser whose
// calibration starts from `start` as camera 0's T_i_c.
struct Fixture {
    explicit Fixture(bool threeAxes = true, const SE3& start = SE3())
        : dataset(std::make_shared<MotionDataset>(threeAxes)), state(imuArgs()) {
        state.dataset = dataset;
        for (const std::int64_t t : dataset->times) {
            const SE3 T_w_i(imuOrientation(static_cast<double>(t) * 1e-9, threeAxes),
                            Eigen::Vector3d(0.0, 0.0, -1.0));
            // World-from-camera is world-from-IMU times IMU-from-camera, so the poses carry the
            // true extrinsics even when `start` is wrong.
            state.initial_poses[{t, 0}].T_w_c = T_w_i * trueTic();
            rigcal::CornerObservations& c = state.detected_corners[{t, 0}];
            // The pixel positions are placeholders, the same in every frame; the failure case that
            // raises the minimum to 5 relies on there being exactly four.
            for (int id = 0; id < 4; ++id) {
                c.corners.emplace_back(100.0 + id, 200.0);
                c.corner_ids.push_back(id);
            }
        }
        rigcal::Calibration<double> calibration;
        calibration.T_imu_cam = {start};
        calibration.intrinsics.push_back(rigcal::CameraModelVariant::fromName("pinhole"));
        calibration.resolution.emplace_back(640, 480);
        state.setupSplineOptimization(&calibration);
    }
    rigcal::Calibration<double>& calib() { return *state.spline_optimizer->calib; }

    std::shared_ptr<MotionDataset> dataset;
    CamImuCalibState state;
};

// Angle of the rotation that takes a to b, from 0 to 180 degrees whichever axis it is about.
double degreesBetween(const SO3& a, const SO3& b) {
    return (a.inverse() * b).log().norm() * 180.0 / M_PI;
}

TEST(CamImuCalibState, GyroscopeRotationGuessFromStartsOff) {
    const Eigen::Vector3d axis = Eigen::Vector3d(1.0, -2.0, 0.5).normalized();
    for (const double degrees : {0.0, 10.0, 20.0, 30.0}) {
        // The error is multiplied on the right of the true rotation, and the axis has unit length,
        // so the start is off by exactly `degrees`. The 0 case checks that a correct start is not
        // spoilt.
        const SE3 start(trueTic().so3() * SO3::exp(axis * degrees * M_PI / 180.0),
                        Eigen::Vector3d::Zero());
        Fixture f(true, start);
        f.state.initCamImuTransform(false);
        const double error = degreesBetween(f.calib().T_imu_cam[0].so3(), trueTic().so3());
        std::printf("[camera-IMU rotation guess] start %.0f deg off: %.4f deg off after\n", degrees,
                    error);
        EXPECT_LT(error, 2.0) << degrees;
        // The guess turns the camera, it does not place it.
        EXPECT_LT(f.calib().T_imu_cam[0].translation().norm(), 1e-12);
    }
}

TEST(CamImuCalibState, RotationGuessTurnsEveryCameraAndReportsOnRequest) {
    Fixture f;
    const SE3 second(SO3::exp(Eigen::Vector3d(0.0, 0.1, 0.0)), Eigen::Vector3d(0.1, 0.0, 0.0));
    // The calibration gets a second camera while the dataset still reports one; intrinsics grow
    // too, so that both lists keep the same length.
    f.calib().T_imu_cam.push_back(second);
    f.calib().intrinsics.push_back(f.calib().intrinsics[0]);
    testing::internal::CaptureStdout();
    f.state.initCamImuTransform(true);
    const std::string out = testing::internal::GetCapturedStdout();
    // rfind with position 0 matches only at the start of the text, so the report has to open with
    // this line.
    EXPECT_EQ(out.rfind("T_i_c0\n", 0), 0u) << out;
    EXPECT_NE(out.find("Done Camera-IMU extrinsics initialization:\nT_i_c0:\n"), std::string::npos);
    // One camera in the dataset: the second calibration entry is left alone.
    EXPECT_TRUE(f.calib().T_imu_cam[1].matrix().isApprox(second.matrix(), 1e-15));
}

TEST(CamImuCalibState, InitializationLoadsTheRangeAndStartsTheTrajectory) {
    Fixture f;
    // The guess has to come first: the fixture starts from identity, and gravity is turned into
    // the world through the extrinsics, so its direction would otherwise be far off.
    f.state.initCamImuTransform(false);
    testing::internal::CaptureStdout();
    // The last index is inclusive, hence size - 1; the measurement counts below expect all 117
    // frames.
    f.state.initializeOptimization(0, static_cast<std::int32_t>(f.dataset->times.size()) - 1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Initialized optimization. IMU freq: 200Hz\n"), std::string::npos) << out;
    const auto& opt = *f.state.spline_optimizer;
    EXPECT_NEAR(opt.calib->imu_update_rate, 200.0, 1e-9);
    EXPECT_EQ(opt.pose_measurements.size(), f.dataset->times.size());
    EXPECT_EQ(opt.corner_measurements.size(), f.dataset->times.size());
    // Gravity in the world: the IMU's upward specific force turned out of the
    // body through the guessed extrinsics (within 2 degrees).
    EXPECT_NEAR(opt.g.norm(), 9.81, 1e-9);
    // The length is already checked, so this bounds the direction: 9.81 * sin(2 degrees) is about
    // 0.34 m/s².
    EXPECT_LT((opt.g - Eigen::Vector3d(0.0, 0.0, 9.81)).norm(),
              9.81 * std::sin(2.0 * M_PI / 180.0));
    // Samples between the first and last frame only.
    for (const auto& s : opt.gyro_measurements) {
        EXPECT_GE(s.timestamp_ns, f.dataset->times.front());
        EXPECT_LE(s.timestamp_ns, f.dataset->times.back());
    }
    EXPECT_EQ(opt.calib_corner_pos_3d.size(), f.state.pattern->corner_positions.size());
}

TEST(CamImuCalibState, NoiseSettingsComeFromTheState) {
    tavirel::calibration::Args args = imuArgs();
    // Four different values, so that a setting copied into the wrong field shows up.
    args.accel_noise_std = 0.1;
    args.gyro_noise_std = 0.2;
    args.accel_bias_std = 0.3;
    args.gyro_bias_std = 0.4;
    CamImuCalibState state(args);
    rigcal::Calibration<double> calibration;
    calibration.T_imu_cam = {SE3()};
    state.setupSplineOptimization(&calibration);
    const rigcal::Calibration<double>& c = *state.spline_optimizer->calib;
    EXPECT_EQ(c.accel_noise_std, Eigen::Vector3d::Constant(0.1));
    EXPECT_EQ(c.gyro_noise_std, Eigen::Vector3d::Constant(0.2));
    EXPECT_EQ(c.accel_bias_std, Eigen::Vector3d::Constant(0.3));
    EXPECT_EQ(c.gyro_bias_std, Eigen::Vector3d::Constant(0.4));
    ASSERT_TRUE(state.spline_optimizer->mocap_calib);
}

// One way to make a step fail: `breakIt` damages a fresh fixture, then `step` must throw.
// `message` is matched as a prefix, so it can stop before text that varies, as the assert case
// does after "at ".
struct FailureCase {
    const char* name;
    bool threeAxes;
    std::function<void(Fixture&)> breakIt;
    std::function<void(Fixture&)> step;
    std::string message;  // the start of the error text after "Tavirel "
};

void initAll(Fixture& f) {
    f.state.initializeOptimization(0, static_cast<std::int32_t>(f.dataset->times.size()) - 1);
}
void guess(Fixture& f) {
    f.state.initCamImuTransform(false);
}

TEST(CamImuCalibState, FailuresSayWhatIsMissing) {
    const std::vector<FailureCase> cases = {
        {"no optimiser", true, [](Fixture& f) { f.state.spline_optimizer.reset(); }, guess,
         "assert failed: 'spline_optimizer' at "},
        {"turning about one axis", false, [](Fixture&) {}, guess,
         "Cannot guess the camera-IMU rotation: the camera did not turn about three independent "
         "axes"},
        {"no consecutive poses", true,
         [](Fixture& f) {
             // Removing frames 0, 2, ... 116 leaves 58 poses, at odd indices only, so no two
             // neighbouring frames both have one.
             for (std::size_t k = 0; k < f.dataset->times.size(); k += 2)
                 f.state.initial_poses.erase({f.dataset->times[k], 0});
         },
         guess,
         "Cannot guess the camera-IMU rotation: no pair of consecutive frames with initial poses"},
        {"one gyroscope sample", true, [](Fixture& f) { f.dataset->gyro.resize(1); }, guess,
         "Cannot guess the camera-IMU rotation: the dataset has 1 gyroscope samples."},
        {"no image with enough corners", true, [](Fixture& f) { f.state.imu_min_corners = 5; },
         initAll, "No image between frames 0 and 116 has at least 5 corners"},
        {"100 gyroscope samples", true, [](Fixture& f) { f.dataset->gyro.resize(100); }, initAll,
         "The IMU rate is measured over 100 gyroscope gaps, but there are only 100 samples."},
        {"no initial pose", true, [](Fixture& f) { f.state.initial_poses.clear(); }, initAll,
         "No frame between 0.050 s and 5.850 s has an initial pose"},
        {"no accelerometer sample around a pose", true,
         [](Fixture& f) { f.dataset->accel.clear(); }, initAll,
         "No frame with an initial pose lies between two accelerometer samples"},
    };
    for (const FailureCase& c : cases) {
        // A new fixture for each case keeps the damage of one from reaching the next.
        Fixture f(c.threeAxes);
        c.breakIt(f);
        // Capture starts after the damage is done and ends before the checks. errorOf takes the
        // exception, so the capture is closed even when the step throws; googletest allows only
        // one stderr capture at a time.
        testing::internal::CaptureStderr();
        const std::string error = test_support::errorOf<std::runtime_error>([&] { c.step(f); });
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(error.rfind("Tavirel " + c.message, 0), 0u) << c.name << ": " << error;
        // The same text must reach the user twice, in the exception and on stderr, where the
        // prefix is "Tavirel ERROR: ".
        EXPECT_NE(err.find("Tavirel ERROR: " + c.message), std::string::npos) << c.name << err;
    }
}

TEST(CamImuCalibState, AFailedInitializationAddsNothing) {
    Fixture f;
    // Fifty samples are too few for the rate, which is measured over 100 gaps, so initialization
    // fails although poses and corners are all present.
    f.dataset->gyro.resize(50);
    testing::internal::CaptureStderr();
    EXPECT_NE(test_support::errorOf<std::runtime_error>([&] { initAll(f); }), "<no error>");
    // The text is not needed; the call ends the capture and keeps the expected error out of the
    // test output.
    testing::internal::GetCapturedStderr();
    // Both lists must still be empty after the throw, so a failed attempt leaves no partial
    // measurements in the optimiser.
    EXPECT_TRUE(f.state.spline_optimizer->corner_measurements.empty());
    EXPECT_TRUE(f.state.spline_optimizer->pose_measurements.empty());
}

// Without an optimiser the step returns true instead of throwing, unlike the rotation guess, which
// reports the missing optimiser as an error.
TEST(CamImuCalibState, StepWithoutOptimiserIsDone) {
    CamImuCalibState state(imuArgs());
    EXPECT_TRUE(state.optimizeStep(rigcal::CamImuStepOptions(), false, "x"));
}

}  // namespace
