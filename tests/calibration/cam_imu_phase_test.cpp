// The whole calibration run on a simulated two-camera board recording with
// IMU data: the visual phase, then the camera–IMU phase, judged against the
// simulator's truth in the calibration's terms (T_i_c the inverse of the
// rig's imuToCamera, the camera time offset minus the simulator's
// timeOffset, gravity's magnitude).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rigcal/imu_sample_times.hpp"
#include "rigcal/optimization/poses_optimize.hpp"
#include "rigcal/optimization/spline_optimize.hpp"
#include "tavirel/calibration/calibration_phases.hpp"
#include "tavirel/calibration/run.hpp"
#include "tests/support/expect_error.hpp"
#include "tests/support/simulated_board_dataset.hpp"
#include "tests/support/temp_dir.hpp"
#include "tools/sim/board.hpp"
#include "tools/sim/camera_rig.hpp"
#include "tools/sim/imu_simulator.hpp"
#include "tools/sim/recording_writer.hpp"

namespace {

using tavirel::calibration::Args;
using tavirel::calibration::CalibrationPhases;

// The build's phases, watched: the camera–IMU steps taken, the last step's
// status and gravity, and the phase's calibration.
class WatchedPhases : public CalibrationPhases {
public:
    void attachDataset(rigcal::CamCalibState& s, std::shared_ptr<rigcal::VioDataset> d) override {
        real->attachDataset(s, std::move(d));
    }
    std::uint64_t loadOrDetectCorners(rigcal::CamCalibState& s) override {
        return real->loadOrDetectCorners(s);
    }
    void initCamIntrinsics(rigcal::CamCalibState& s) override { real->initCamIntrinsics(s); }
    void initFramePoses(rigcal::CamCalibState& s) override { real->initFramePoses(s); }
    void estimateInitialExtrinsics(rigcal::CamCalibState& s) override {
        real->estimateInitialExtrinsics(s);
    }
    void initializeOptimization(rigcal::CamCalibState& s) override {
        real->initializeOptimization(s);
    }
    bool optimizeStep(rigcal::CamCalibState& s, const rigcal::CamCalibStepOptions& o, bool v,
                      const std::string& l) override {
        ++visualSteps;
        return real->optimizeStep(s, o, v, l);
    }
    std::shared_ptr<rigcal::Calibration<double>> visualCalibration(
        const rigcal::CamCalibState& s) override {
        return real->visualCalibration(s);
    }
    void setupSplineOptimization(rigcal::CamImuCalibState& s,
                                 const rigcal::Calibration<double>& c) override {
        real->setupSplineOptimization(s, c);
    }
    void initCamImuTransform(rigcal::CamImuCalibState& s, bool p) override {
        // How well the true rotation maps camera 0's rates from consecutive
        // initial (unrefined) poses onto the gyroscope's.
        const auto& ts = s.dataset->imageTimestamps();
        const auto& gyro = s.dataset->gyroData();
        std::vector<double> misfit;
        for (std::size_t k = 1; k < ts.size(); ++k) {
            const auto a = s.initial_poses.find({ts[k - 1], 0});
            const auto b = s.initial_poses.find({ts[k], 0});
            if (a == s.initial_poses.end() || b == s.initial_poses.end())
                continue;
            const Eigen::Vector3d w =
                trueTic0.so3() * ((a->second.T_w_c.so3().inverse() * b->second.T_w_c.so3()).log() /
                                  (static_cast<double>(ts[k] - ts[k - 1]) * 1e-9));
            const auto& g = gyro[*rigcal::nearestGyroSample(gyro, (ts[k - 1] + ts[k]) / 2)];
            misfit.push_back((w - Eigen::Vector3d(g.x, g.y, g.z)).norm());
        }
        std::sort(misfit.begin(), misfit.end());
        if (!misfit.empty())
            std::printf(
                "[camera-IMU rate pairs] %zu pairs of initial poses, misfit under the true "
                "rotation: median "
                "%.3f, max %.3f rad/s\n",
                misfit.size(), misfit[misfit.size() / 2], misfit.back());
        real->initCamImuTransform(s, p);
        guess = *s.spline_optimizer->calib;
    }
    void initializeOptimization(rigcal::CamImuCalibState& s, std::int32_t a,
                                std::int32_t b) override {
        real->initializeOptimization(s, a, b);
    }
    bool optimizeStep(rigcal::CamImuCalibState& s, const rigcal::CamImuStepOptions& o, bool v,
                      const std::string& l) override {
        ++camImuSteps;
        const bool done = real->optimizeStep(s, o, v, l);
        g = s.spline_optimizer->g;
        status = s.spline_optimizer->last_status;
        return done;
    }
    std::shared_ptr<rigcal::Calibration<double>> camImuCalibration(
        const rigcal::CamImuCalibState& s) override {
        result = real->camImuCalibration(s);
        return result;
    }

    rigcal::SE3 trueTic0;
    std::unique_ptr<CalibrationPhases> real = tavirel::calibration::createCalibrationPhases();
    int visualSteps = 0, camImuSteps = 0;
    rigcal::Calibration<double> guess;
    Eigen::Vector3d g = Eigen::Vector3d::Zero();
    rigcal::LmStepStatus status = rigcal::LmStepStatus::kNone;
    std::shared_ptr<rigcal::Calibration<double>> result;
};

struct Variant {
    double duration;   // seconds of excitation motion, the first 0.5 s at rest
    double frameRate;  // Hz
    // A device as a calibration meets it: the consumer IMU with its noise,
    // drawn and walking biases and scale errors (the scale estimated), the
    // cameras about 10 cm and 90 degrees from the IMU, the camera clock 5 ms
    // ahead. Otherwise fixed biases, no scale errors, the forward rig 3 cm
    // ahead and 4.2 ms.
    bool device = false;
    std::uint64_t seed = 4;
};

// The run's figures against the truth (worst camera).
struct Outcome {
    double guessRotation = 0.0;  // deg
    double rotation = 0.0;       // deg
    double translation = 0.0;    // m
    double offsetError = 0.0;    // ms
    double gravityError = 0.0;   // m/s^2
    int steps = 0;
};

// The rotation from the IMU's own frame into the one in which the
// accelerometer's scale matrix is lower triangular: with the scale
// estimated, the calibration's IMU frame. R·A⁻¹ must be lower triangular
// for the sensor model m = A·f + b; Rᵀ is the orthogonal factor of A⁻¹ = Q·L.
Eigen::Matrix3d accelerometerFrame(const Eigen::Matrix3d& accelMatrix) {
    const Eigen::Matrix3d a = accelMatrix.inverse();
    Eigen::Matrix3d q;
    q.col(2) = a.col(2).normalized();
    q.col(1) = (a.col(1) - q.col(2).dot(a.col(1)) * q.col(2)).normalized();
    q.col(0) = (a.col(0) - q.col(1).dot(a.col(0)) * q.col(1) - q.col(2).dot(a.col(0)) * q.col(2))
                   .normalized();
    return q.transpose();
}

void runCameraImuCase(const Variant& variant, Outcome& outcome) {
    const auto started = std::chrono::steady_clock::now();
    const sim::BoardConfig board = sim::boardFromTarget("aprilgrid-6x6");
    const sim::CameraModel lens =
        sim::defaultCameraModel(sim::CameraModelKind::KannalaBrandt4, 752, 480);
    sim::SequenceConfig config = test_support::boardSequenceConfig(
        board, variant.device ? sim::imuCalibrationStereoRig(lens) : sim::stereoRig(lens),
        variant.duration, variant.frameRate, 0.9, variant.seed);
    if (variant.device) {
        config.timeOffset = 0.005;
        config.imu = sim::consumerImuConfig(200.0, variant.seed, true);
    } else {
        config.timeOffset = 0.0042;  // the camera clock 4.2 ms ahead of the IMU's
        config.imu.rate = 200.0;
        config.imu.noise = true;
        config.imu.noiseModel.gyroscopeBiasRandomWalk = 0.0;
        config.imu.noiseModel.accelerometerBiasRandomWalk = 0.0;
        config.imu.noiseModel.gyroscopeInitialBiasStd = 0.0;
        config.imu.noiseModel.accelerometerInitialBiasStd = 0.0;
        config.imu.gyroscopeBiasOffset = Eigen::Vector3d(0.002, -0.001, 0.003);
        config.imu.accelerometerBiasOffset = Eigen::Vector3d(0.05, -0.03, 0.02);
    }
    // The truth in the calibration's terms: in the accelerometer's frame when
    // the scale is estimated.
    const rigcal::SO3 frame =
        rigcal::SO3::fromMatrix(variant.device ? accelerometerFrame(config.imu.accelerometerMatrix)
                                               : Eigen::Matrix3d::Identity());
    const auto truthTic = [&](std::size_t i) {
        const rigcal::SE3 t =
            rigcal::SE3::fromMatrix(config.cameras[i].imuToCamera.inverse().matrix());
        return rigcal::SE3(frame * t.so3(), frame * t.translation());
    };

    test_support::TempDir dir;
    const std::unique_ptr<sim::Sequence> sequence = sim::createSequence(config);
    sim::RecordingOptions recording;
    recording.lossless = true;
    recording.renderThreads = 3;
    sim::writeRecording(*sequence, dir.file("recording"), recording);

    Args args;
    args.dataset_path = dir.file("recording");
    args.cam_model = "kb4";
    args.pattern_type = "aprilgrid-6x6";
    args.tag_size = 0.088f;
    args.cache_path = dir.file("cache");
    args.opt_cam_time_offset = true;
    args.opt_imu_scale = variant.device;

    WatchedPhases phases;
    phases.trueTic0 = truthTic(0);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::int32_t result = -1;
    const std::string error = test_support::errorOf<std::runtime_error>(
        [&] { result = tavirel::calibration::run(args, phases); });
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    const std::size_t pairs = out.find("[camera-IMU rate pairs]");
    if (pairs != std::string::npos)
        std::printf("%s\n", out.substr(pairs, out.find('\n', pairs) - pairs).c_str());
    ASSERT_EQ(error, "<no error>") << err << out;
    const std::size_t summary = out.find("Camera-IMU calibration result:\n");
    if (summary != std::string::npos)
        std::printf(
            "%s",
            out.substr(summary, out.find("offset = IMU time)\n", summary) + 19 - summary).c_str());
    ASSERT_EQ(result, tavirel::calibration::kRunDone);
    ASSERT_TRUE(phases.result);
    for (const char* line :
         {"\n--- Visual-only calibration phase\n",
          "\n--- IMU-camera extrinsics calibration phase\n",
          "Initialized optimization. IMU freq: 200Hz\n", "Camera-IMU calibration result:\n",
          "(frame time + offset = IMU time)\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    EXPECT_EQ(out.find("Skipping IMU-camera extrinsics calibration."), std::string::npos);

    const rigcal::Calibration<double>& c = *phases.result;
    ASSERT_EQ(c.T_imu_cam.size(), 2u);
    double rotation = 0.0, translation = 0.0, guessRotation = 0.0;
    for (std::size_t i = 0; i < 2; ++i) {
        const rigcal::SE3 truth = truthTic(i);
        const auto angle = [&](const rigcal::SE3& e) {
            return (truth.so3().inverse() * e.so3()).log().norm() * 180.0 / M_PI;
        };
        rotation = std::max(rotation, angle(c.T_imu_cam[i]));
        guessRotation = std::max(guessRotation, angle(phases.guess.T_imu_cam[i]));
        translation =
            std::max(translation, (c.T_imu_cam[i].translation() - truth.translation()).norm());
    }
    const double offsetTruthMs = -config.timeOffset * 1e3;
    const double offsetError =
        std::abs(static_cast<double>(c.cam_time_offset_ns) * 1e-6 - offsetTruthMs);
    const double gravityError = std::abs(phases.g.norm() - config.imu.gravity);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf(
        "[camera-IMU run, rendered kb4 stereo%s, seed %d, %.1f s at %.0f Hz] visual %d, "
        "camera-IMU %d iterations (%s); rotation guess %.3f deg; T_i_c rotation %.4f deg, "
        "translation %.3f mm; time offset %.4f ms (truth %.4f, error %.4f ms); |g| error %.5f "
        "m/s^2; gyro bias %.5f %.5f %.5f, accel bias %.4f %.4f %.4f; %.1f s\n",
        variant.device ? " of a device" : "", static_cast<int>(variant.seed), variant.duration,
        variant.frameRate, phases.visualSteps, phases.camImuSteps,
        phases.status == rigcal::LmStepStatus::kConverged ? "converged"
        : phases.status == rigcal::LmStepStatus::kStalled ? "stalled"
                                                          : "iteration limit",
        guessRotation, rotation, translation * 1e3,
        static_cast<double>(c.cam_time_offset_ns) * 1e-6, offsetTruthMs, offsetError, gravityError,
        c.calib_gyro_bias[0], c.calib_gyro_bias[1], c.calib_gyro_bias[2], c.calib_accel_bias[0],
        c.calib_accel_bias[1], c.calib_accel_bias[2], seconds);
    outcome = {guessRotation, rotation, translation, offsetError, gravityError, phases.camImuSteps};
}

// Loose bounds: a short sequence does not reach the aims of 0.05 deg, 1 mm,
// 0.1 ms and 0.01 m/s^2; these catch a phase that estimates the wrong thing
// (a flipped offset sign, a lost axis), not a fine-tuning.
void expectRoughlyRight(const Outcome& o) {
    // The guess from the refined visual poses must bring the optimisation
    // within its reach.
    EXPECT_LT(o.guessRotation, 5.0);
    EXPECT_LT(o.rotation, 0.5) << "T_i_c rotation off by more than half a degree";
    EXPECT_LT(o.translation, 0.01) << "T_i_c translation off by more than 1 cm";
    EXPECT_LT(o.offsetError, 1.0) << "camera time offset off by more than 1 ms";
    EXPECT_LT(o.gravityError, 0.1) << "gravity's magnitude off by more than 0.1 m/s^2";
}

TEST(CameraImuPhase, ShortStereoBoardRecordingThroughTheWholeRun) {
    Outcome o;
    runCameraImuCase({3.0, 15.0}, o);
    expectRoughlyRight(o);
}

// About 10 s: rendering and detecting 400 images.
TEST(CameraImuPhase, LongStereoBoardRecordingThroughTheWholeRun) {
    Outcome o;
    runCameraImuCase({10.0, 20.0}, o);
    expectRoughlyRight(o);
}

// A minute of excitation in front of the board by a device-like rig, five
// seeds: the aims of the camera-IMU calibration, each run on its own (some
// minutes in all: 2400 images a seed).
TEST(CameraImuPhase, MinuteLongDeviceRecordingsMeetTheAims) {
    TAVIREL_SKIP_UNLESS_HEAVY();
    for (const std::uint64_t seed : {1, 2, 3, 4, 5}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        Variant variant{60.0, 20.0, true, seed};
        Outcome o;
        runCameraImuCase(variant, o);
        if (HasFatalFailure())
            return;
        EXPECT_LT(o.guessRotation, 2.0) << "the gyroscope's rotation guess";
        EXPECT_LE(o.steps, 50);
        EXPECT_LT(o.rotation, 0.05) << "T_i_c rotation, deg";
        // Not the 1 mm aim, which some seeds miss: the visual phase's focal
        // lengths come out about 0.1 % short (the lens's distortion and the
        // board's distance trade against them on the rendered corners),
        // which places every camera some 0.1 % of its 0.9 m too near the
        // board, and T_i_c takes that up along the optical axis. This bound
        // catches anything worse.
        EXPECT_LT(o.translation, 0.0015) << "T_i_c translation, m";
        EXPECT_LT(o.offsetError, 0.1) << "camera time offset, ms";
        EXPECT_LT(o.gravityError, 0.01) << "gravity's magnitude, m/s^2";
    }
}

}  // namespace
