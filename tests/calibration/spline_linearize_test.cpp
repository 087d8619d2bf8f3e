// The two passes of the camera–IMU phase's optimisation step over the
// inertial and pose measurements.

#include "rigcal/optimization/spline_linearize.hpp"

#include <cstdint>
#include <deque>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <Eigen/Core>

#include "tests/calibration/spline_cases.hpp"
#include "tests/support/expect_error.hpp"

namespace {

using calibration_test::kOrder;
using calibration_test::Spline;
using rigcal::SE3;
using rigcal::SO3;
using Linearizer =
    rigcal::LinearizeSplineOpt<kOrder, double, rigcal::SparseHashAccumulator<double>>;
using ErrorPass = rigcal::ComputeErrorSplineOpt<kOrder, double>;

// Runs the linearising pass and the error-only pass over the same synthetic accelerometer,
// gyroscope and pose samples and expects equal energies. Both are built from one spline and one
// data block, so a difference can only come from the passes themselves. The samples disagree with
// the spline, which keeps the error and the gradient away from zero. A second test expects both
// constructors to throw on a null spline.
constexpr std::int64_t kDt = 10000000;
constexpr std::size_t kKnots = 14;

TEST(SplineLinearize, BothPassesSumTheSameEnergy) {
    const Spline spline = calibration_test::wanderingSpline(21, kKnots, kDt, 0, 0.01);
    rigcal::Calibration<double> calibration;
    calibration.calib_accel_bias << 0.1, 0.2, -0.1, 0.01, 0.0, 0.02, -0.01, 0.0, 0.01;
    calibration.calib_gyro_bias.head<3>() << 0.01, -0.01, 0.02;
    const Eigen::Vector3d g(0, 0, 9.81);
    Linearizer::CalibCommonData data;
    // data holds the addresses of calibration and g, so both locals have to outlive the passes.
    data.calibration = &calibration;
    data.g = &g;
    // The knots take 6 columns each, so the biases start at column 6 · 14 = 84, and opt_size below
    // comes to 84 + 24 = 108.
    data.bias_block_offset = 6 * kKnots;
    data.opt_g = true;
    data.opt_imu_scale = true;
    data.pose_var_inv = 1e4;
    data.accel_var_inv.setConstant(19.5);
    data.gyro_var_inv.setConstant(6.3e4);

    std::deque<rigcal::AccelData> accel;
    std::deque<rigcal::GyroData> gyro;
    std::deque<rigcal::PoseData> poses;
    // Samples come every 5 ms, half the knot spacing, so they fall both on knot times and midway
    // between them.
    for (std::int64_t t = spline.minTimeNs(); t <= spline.maxTimeNs(); t += 5000000) {
        accel.push_back({t, Eigen::Vector3d(0.1, -0.3, 9.7)});
        gyro.push_back({t, Eigen::Vector3d(0.5, 0.2, -0.1)});
        // A fixed offset applied on the left of the spline's own pose gives each pose sample a
        // residual.
        poses.push_back(
            {t, SE3(SO3::exp(Eigen::Vector3d(0.01, 0.02, 0.0)), Eigen::Vector3d(0.1, 0.0, 0.2)) *
                    spline.pose(t)});
    }

    const std::uint64_t opt_size = 6 * kKnots + 24;
    Linearizer linearizer(opt_size, &spline, data);
    ErrorPass errorPass(opt_size, &spline, data);
    linearizer.accumulate_accel(accel);
    linearizer.accumulate_gyro(gyro);
    linearizer.accumulate_poses(poses);
    errorPass.accumulate_accel(accel);
    errorPass.accumulate_gyro(gyro);
    errorPass.accumulate_poses(poses);

    EXPECT_GT(linearizer.error, 0.0);
    EXPECT_DOUBLE_EQ(errorPass.error, linearizer.error);
    EXPECT_EQ(linearizer.accum.gradient.size(), Eigen::Index(opt_size));
    EXPECT_GT(linearizer.accum.gradient.norm(), 0.0);
    // No corner was seen by either pass.
    EXPECT_EQ(linearizer.num_points, 0);
    EXPECT_EQ(errorPass.reprojection_error, 0.0);
}

TEST(SplineLinearize, PassesRefuseANullTrajectory) {
    const Linearizer::CalibCommonData data;
    const std::string linearizer =
        test_support::errorOf<std::runtime_error>([&] { Linearizer pass(30, nullptr, data); });
    const std::string errorPass =
        test_support::errorOf<std::runtime_error>([&] { ErrorPass pass(30, nullptr, data); });
    // The text names the failed condition, so a runtime_error from another cause can't pass for
    // the null check.
    EXPECT_NE(linearizer.find("Assertion (spline)"), std::string::npos) << linearizer;
    EXPECT_NE(errorPass.find("Assertion (spline)"), std::string::npos) << errorPass;
}

}  // namespace
