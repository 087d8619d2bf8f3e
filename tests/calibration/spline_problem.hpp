#ifndef TAVIREL_TESTS_CALIBRATION_SPLINE_PROBLEM_HPP
#define TAVIREL_TESTS_CALIBRATION_SPLINE_PROBLEM_HPP

// Camera–IMU problems for the spline optimisation tests: a truth trajectory
// of the optimiser's own spline family swinging a two-camera rig (pinhole and
// four-coefficient Kannala–Brandt) in front of a planar target, with
// noiseless corners seen at the frame times shifted by a known camera time
// offset and noiseless accelerometer and gyroscope samples of the same
// trajectory. At the truth every residual is zero.
//
// Also the residuals of a state stacked and whitened one by one, and the
// state moved by one parameter vector, for the finite-difference checks.

#include <cmath>
#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include <Eigen/Core>

#include "rigcal/optimization/spline_optimize.hpp"
#include "rigcal/optimization/spline_residuals.hpp"
#include "tests/calibration/camera_cases.hpp"

namespace calibration_test {

using SplineOpt = rigcal::SplineOptimization<5, double>;

struct SplineProblemOptions {
    double duration_s = 0.4;  // covered by the trajectory
    std::int64_t frame_gap_ns = 50'000'000;
    std::int64_t imu_gap_ns = 5'000'000;
    std::int64_t cam_time_offset_ns = 3'000'000;  // of the data
    double swing = 1.0;                           // scales the motion
};

// The truth the data were made from.
struct SplineTruth {
    rigcal::Se3Spline<5, double> spline{10'000'000, 0};
    std::vector<rigcal::SE3> T_i_c;
    std::int64_t cam_time_offset_ns = 0;
    Eigen::Vector3d g{0.0, 0.0, -9.81};
};

inline rigcal::HomogeneousPoints targetCorners() {
    rigcal::HomogeneousPoints corners;
    for (int r = 0; r < 6; ++r)
        for (int c = 0; c < 7; ++c)
            corners.emplace_back(0.07 * c, 0.08 * r, 0.0, 1.0);
    return corners;
}

// The rig: camera 0 at the IMU turned a little, camera 1 8 cm beside it.
inline std::vector<rigcal::SE3> truthExtrinsics() {
    return {rigcal::SE3(rigcal::SO3::exp(Eigen::Vector3d(0.02, -0.03, 0.01)),
                        Eigen::Vector3d(0.01, -0.005, 0.02)),
            rigcal::SE3(rigcal::SO3::exp(Eigen::Vector3d(-0.01, 0.05, 0.02)),
                        Eigen::Vector3d(0.09, 0.004, 0.015))};
}

// Camera 0 looks along the world's +z axis at the target from about 0.9 m;
// the IMU swings about all three axes and moves in all three directions.
inline rigcal::SE3 nominalCameraPose(double t, double swing) {
    const Eigen::Vector3d angles(0.15 * std::sin(5.0 * t), 0.12 * std::sin(4.0 * t + 1.0),
                                 0.2 * std::sin(3.0 * t + 0.5));
    const Eigen::Vector3d position(0.21 + 0.1 * std::sin(3.5 * t), 0.2 + 0.08 * std::cos(4.5 * t),
                                   -0.9 + 0.1 * std::sin(2.5 * t + 0.3));
    return rigcal::SE3(
        rigcal::SO3::exp(swing * angles),
        Eigen::Vector3d(0.21, 0.2, -0.9) + swing * (position - Eigen::Vector3d(0.21, 0.2, -0.9)));
}

inline SplineTruth makeTruth(const SplineProblemOptions& options) {
    SplineTruth truth;
    truth.T_i_c = truthExtrinsics();
    truth.cam_time_offset_ns = options.cam_time_offset_ns;
    const std::int64_t dt = truth.spline.getDtNs();
    const std::size_t knots = std::size_t(options.duration_s * 1e9 / double(dt)) + 5;
    for (std::size_t k = 0; k < knots; ++k) {
        const double t = double(k) * double(dt) * 1e-9;
        truth.spline.knotsPushBack(nominalCameraPose(t, options.swing) * truth.T_i_c[0].inverse());
    }
    return truth;
}

inline rigcal::Calibration<double> truthCalibration(const SplineTruth& truth) {
    rigcal::Calibration<double> calibration;
    calibration.T_imu_cam = truth.T_i_c;
    calibration.intrinsics = {
        makeCamera("pinhole", {460.0, 461.0, 376.0, 240.0}),
        makeCamera("kb4", {380.1, 379.8, 376.2, 240.1, 0.011, -0.0048, 0.0012, -0.00021})};
    calibration.resolution = {{752, 480}, {752, 480}};
    calibration.cam_time_offset_ns = truth.cam_time_offset_ns;
    return calibration;
}

// An optimiser holding the truth's data, its calibration and trajectory
// (knots set, so init keeps them) and gravity; init has run.
inline std::unique_ptr<SplineOpt> makeSplineProblem(const SplineProblemOptions& options,
                                                    SplineTruth* truth_out = nullptr) {
    const SplineTruth truth = makeTruth(options);
    auto opt = std::make_unique<SplineOpt>(truth.spline.getDtNs(), 1e-12);
    const rigcal::Calibration<double> calibration = truthCalibration(truth);
    opt->loadCalibration(&calibration, "");
    opt->mocap_calib = std::make_shared<rigcal::MocapCalibration<double>>();
    opt->calib_corner_pos_3d = targetCorners();
    opt->spline = truth.spline;
    opt->g = truth.g;

    const std::int64_t t_begin = truth.spline.minTimeNs();
    const std::int64_t t_end = truth.spline.maxTimeNs();
    // Frames keep 20 ms clear of both ends, so that time offsets of a few
    // milliseconds keep them inside the trajectory.
    for (std::int64_t t = t_begin + 20'000'000; t + 20'000'000 < t_end; t += options.frame_gap_ns) {
        const rigcal::SE3 T_w_i = truth.spline.pose(t + truth.cam_time_offset_ns);
        for (std::size_t c = 0; c < truth.T_i_c.size(); ++c) {
            const Eigen::Matrix4d T_c_w = (T_w_i * truth.T_i_c[c]).inverse().matrix();
            rigcal::Pixels pixels;
            std::vector<bool> valid;
            calibration.intrinsics[c].projectPoints(opt->calib_corner_pos_3d, T_c_w, pixels, valid);
            rigcal::Pixels corners;
            std::vector<int> ids;
            for (std::size_t i = 0; i < pixels.size(); ++i)
                if (valid[i]) {
                    corners.push_back(pixels[i]);
                    ids.push_back(int(i));
                }
            opt->addCornerMeasurement(t, int(c), corners, ids);
        }
    }
    for (std::int64_t t = t_begin; t <= t_end; t += options.imu_gap_ns) {
        const rigcal::SE3 T_w_i = truth.spline.pose(t);
        const Eigen::Vector3d a_world = truth.spline.getPosSpline().evaluate<2>(t);
        opt->addAccelMeasurement(t, T_w_i.so3().inverse() * (a_world + truth.g));
        opt->addGyroMeasurement(t, truth.spline.getSo3Spline().velocityBody(t));
        opt->addPoseMeasurement(t, T_w_i);
    }
    opt->init();
    if (truth_out)
        *truth_out = truth;
    return opt;
}

// Everything a step may change, to put back after a probe.
struct SplineState {
    rigcal::Calibration<double> calib;
    rigcal::MocapCalibration<double> mocap;
    rigcal::Se3Spline<5, double> spline;
    Eigen::Vector3d g;
};

inline SplineState saveState(const SplineOpt& opt) {
    return {*opt.calib, *opt.mocap_calib, opt.spline, opt.g};
}
inline void restoreState(SplineOpt& opt, const SplineState& s) {
    *opt.calib = s.calib;
    *opt.mocap_calib = s.mocap;
    opt.spline = s.spline;
    opt.g = s.g;
}

// The camera time offset's index in the parameter vector.
inline Eigen::Index timeOffsetIndex(const SplineOpt& opt) {
    return Eigen::Index(opt.mocap_block_offset + rigcal::kCamTimeOffsetIndex);
}

// Moves the state by x: everything through applyIncrement, except the time
// offset, whose entry (seconds) is rounded to whole nanoseconds here, so that
// a probe of 1e-6 s is exactly 1000 ns.
inline void moveState(SplineOpt& opt, const Eigen::VectorXd& x) {
    Eigen::VectorXd step = x;
    const Eigen::Index tau = timeOffsetIndex(opt);
    step[tau] = 0.0;
    opt.applyIncrement(step, opt.offset_intrinsics);
    opt.calib->cam_time_offset_ns += std::llround(x[tau] * 1e9);
}

// Every residual of the state, whitened (√W·r): corners (weight 1, so that
// JᵀJ is the Gauss–Newton matrix while no corner passes the Huber threshold),
// then accelerometer, gyroscope and pose samples. Corner records outside the
// trajectory's range are left out, as the passes leave them out.
inline Eigen::VectorXd whitenedResiduals(const SplineOpt& opt, bool use_poses) {
    std::vector<double> r;
    const auto& cd = opt.common_data;
    for (const rigcal::FrameCornerData& record : opt.corner_measurements) {
        const std::int64_t t = record.frame_time_ns + opt.calib->cam_time_offset_ns;
        if (t < opt.spline.minTimeNs() || t >= opt.spline.maxTimeNs())
            continue;
        const std::size_t c = std::size_t(record.camera_index);
        const Eigen::Matrix4d T_c_w =
            (opt.spline.pose(t) * opt.calib->T_imu_cam[c]).inverse().matrix();
        std::visit(
            [&](const auto& model) {
                for (std::size_t i = 0; i < record.corners.size(); ++i) {
                    Eigen::Vector2d pixel;
                    const Eigen::Vector4d p =
                        T_c_w * opt.calib_corner_pos_3d[std::size_t(record.corner_ids[i])];
                    if (!model.project(p, pixel))
                        continue;
                    const Eigen::Vector2d e = pixel - record.corners[i];
                    r.push_back(e.x());
                    r.push_back(e.y());
                }
            },
            opt.calib->intrinsics[c].variant);
    }
    for (const rigcal::AccelData& s : opt.accel_measurements) {
        const Eigen::Vector3d e = opt.spline.accelResidual(
            s.timestamp_ns, s.data, opt.calib->calib_accel_bias, opt.g, nullptr);
        for (int k = 0; k < 3; ++k)
            r.push_back(std::sqrt(cd.accel_var_inv[k]) * e[k]);
    }
    for (const rigcal::GyroData& s : opt.gyro_measurements) {
        const Eigen::Vector3d e =
            rigcal::gyroResidual<5>(opt.spline, s.timestamp_ns, s.data, opt.calib->calib_gyro_bias);
        for (int k = 0; k < 3; ++k)
            r.push_back(std::sqrt(cd.gyro_var_inv[k]) * e[k]);
    }
    if (use_poses)
        for (const rigcal::PoseData& s : opt.pose_measurements) {
            const Eigen::Matrix<double, 6, 1> e =
                rigcal::poseResidual<5>(opt.spline, s.timestamp_ns, s.data);
            for (int k = 0; k < 6; ++k)
                r.push_back(std::sqrt(cd.pose_var_inv) * e[k]);
        }
    return Eigen::Map<Eigen::VectorXd>(r.data(), Eigen::Index(r.size()));
}

}  // namespace calibration_test

#endif
