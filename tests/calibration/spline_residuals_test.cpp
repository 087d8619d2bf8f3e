// The accelerometer, gyroscope and pose residuals of the camera–IMU phase and
// their sums into the energy and the normal equations.

#include "rigcal/optimization/spline_residuals.hpp"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <Eigen/Dense>

#include "tests/calibration/spline_cases.hpp"
#include "tests/support/expect_error.hpp"
#include "tests/support/finite_difference.hpp"

namespace {

using calibration_test::kOrder;
using calibration_test::Spline;
using rigcal::SE3;
using rigcal::SO3;
using CommonData = rigcal::LinearizeBase<double>::CalibCommonData;

constexpr std::int64_t kDt = 50000000;  // 50 ms
constexpr std::int64_t kStart = 3000000000;
// With the five knots that one evaluation touches, nine knots leave several segments, so the
// samples reach different sets of knots and the block indices vary as well as the values.
constexpr std::size_t kKnots = 9;
// Knots, then the 9 accelerometer, 12 gyroscope and 3 gravity parameters.
constexpr std::uint64_t kBiasOffset = 6 * kKnots;
// 54 knot entries plus 24 make 78: the accelerometer parameters are at 54 to 62, the gyroscope's
// at 63 to 74 and gravity at 75 to 77. moved() and the held columns of the normal-equation test
// both count on this layout.
constexpr std::uint64_t kOptSize = kBiasOffset + 24;

// The first three entries are the bias and the other nine are the scale parameters, which
// opt_imu_scale = false holds fixed.
const rigcal::CalibGyroBias<double> kGyroBias =
    (rigcal::CalibGyroBias<double>() << 0.01, -0.02, 0.03, 0.002, -0.001, 0.003, 0.001, 0.004,
     -0.002, 0.0015, 0.002, -0.003)
        .finished();
// Three bias entries come first, then six scale parameters.
const rigcal::CalibAccelBias<double> kAccelBias =
    (rigcal::CalibAccelBias<double>() << 0.1, -0.2, 0.05, 0.01, -0.02, 0.03, 0.015, -0.01, 0.02)
        .finished();

// Samples every 13 ms over the covered range.
template <class Sample, class Make>
std::deque<Sample> samplesOver(const Spline& spline, Make make) {
    std::deque<Sample> samples;
    // The end is inclusive, because maxTimeNs() is itself a covered time. The step does not divide
    // the 50 ms knot spacing: samples come at 0, 13, 26, 39 and 52 ms, the last one 2 ms into the
    // next spacing, so they meet the segments at different phases.
    for (std::int64_t t = spline.minTimeNs(); t <= spline.maxTimeNs(); t += 13000000)
        samples.push_back(make(t));
    return samples;
}

TEST(SplineResiduals, GyroscopeJacobiansMatchCentralDifferences) {
    const Spline spline = calibration_test::wanderingSpline(3, kKnots, kDt, kStart);
    const Eigen::Vector3d m(0.4, -1.2, 0.7);
    for (std::int64_t t = spline.minTimeNs(); t <= spline.maxTimeNs(); t += 31000000) {
        // Besides the derivatives, J returns start_idx, the first knot the value depends on. The
        // differences below have to move those same knots for the columns to line up.
        rigcal::So3Spline<kOrder>::JacobianStruct J;
        Eigen::Matrix<double, 3, 12> J_bias;
        rigcal::gyroResidual<kOrder>(spline, t, m, kGyroBias, &J, &J_bias);
        std::array<Eigen::Matrix<double, 3, 6>, kOrder> blocks;
        // A knot increment has translation in its first three entries and rotation in its last
        // three. Angular velocity does not depend on the translation, so the left half of each
        // block is zero.
        for (int i = 0; i < kOrder; ++i)
            blocks[i] << Eigen::Matrix3d::Zero(), J.d_val_d_knot[i];
        // x holds 30 entries, six for each of the five knots from start_idx on.
        const auto ofKnots = [&](const Eigen::VectorXd& x) -> Eigen::VectorXd {
            return rigcal::gyroResidual<kOrder>(
                calibration_test::incremented(spline, J.start_idx, x), t, m, kGyroBias);
        };
        const auto ofBias = [&](const Eigen::VectorXd& bias) -> Eigen::VectorXd {
            return rigcal::gyroResidual<kOrder>(spline, t, m, bias);
        };
        EXPECT_TRUE(test_support::jacobianMatches(calibration_test::sideBySide<3, 6>(blocks),
                                                  ofKnots, Eigen::VectorXd::Zero(30), 1e-6, 1e-6));
        // The bias is a plain vector, so it is differenced around its current value, whereas the
        // knots are differenced around a zero increment.
        EXPECT_TRUE(test_support::jacobianMatches(J_bias, ofBias, kGyroBias, 1e-8, 1e-7));
    }
}

// The rotation residual log(R·R_meas⁻¹) moves by J_l⁻¹(r_R)·B·δθ under a left
// knot increment; J_l(r_R) in its place is visibly wrong once r_R is large.
TEST(SplineResiduals, PoseJacobianUsesTheInverseLeftJacobianOfTheResidual) {
    const Spline spline = calibration_test::wanderingSpline(5, kKnots, kDt, kStart);
    for (std::int64_t t = spline.minTimeNs(); t <= spline.maxTimeNs(); t += 37000000) {
        const SE3 truth = spline.pose(t);
        // Multiplying on the left by exp(v) makes the rotation residual log(R·R⁻¹·exp(−v)) = −v at
        // each t. Here that is (−0.5, 0.6, −0.4), an angle of about 0.88 rad, large enough to tell
        // the left Jacobian from its inverse.
        const SE3 measured(SO3::exp(Eigen::Vector3d(0.5, -0.6, 0.4)) * truth.so3(),
                           truth.translation() + Eigen::Vector3d(0.1, 0.2, -0.3));
        rigcal::PoseResidualJacobian<kOrder> J;
        const Eigen::Matrix<double, 6, 1> r = rigcal::poseResidual<kOrder>(spline, t, measured, &J);
        std::array<Eigen::Matrix<double, 6, 6>, kOrder> blocks, naive;
        rigcal::So3Spline<kOrder>::JacobianStruct J_rot;
        // This is the derivative of the spline's rotation alone, B in the comment above, before
        // the logarithm of the residual is applied. Only the wrong variant needs it, as
        // J.d_rot_d_knot already includes the inverse Jacobian.
        spline.getSo3Spline().evaluate(t, &J_rot);
        for (int i = 0; i < kOrder; ++i) {
            blocks[i].setZero();
            // Translation is a weighted sum of the knots, so one scalar per knot serves all three
            // axes.
            blocks[i].topLeftCorner<3, 3>() = J.d_pos_d_knot[i] * Eigen::Matrix3d::Identity();
            blocks[i].bottomRightCorner<3, 3>() = J.d_rot_d_knot[i];
            // Only the rotation part is replaced, so a mismatch of the naive blocks can come from
            // nowhere else. To first order J_l is I + ½[r]× and its inverse I − ½[r]×, which
            // differ by [r]×; with a small residual both would pass.
            naive[i] = blocks[i];
            naive[i].bottomRightCorner<3, 3>() =
                rigcal::leftJacobianSO3(r.tail<3>()) * J_rot.d_val_d_knot[i];
        }
        const auto f = [&](const Eigen::VectorXd& x) -> Eigen::VectorXd {
            return rigcal::poseResidual<kOrder>(
                calibration_test::incremented(spline, J.start_idx, x), t, measured);
        };
        EXPECT_TRUE(test_support::jacobianMatches(calibration_test::sideBySide<6, 6>(blocks), f,
                                                  Eigen::VectorXd::Zero(30), 1e-7, 1e-6));
        // The tolerances are much looser than those of the correct Jacobian, so the wrong one has
        // to fail by a clear margin and not through differencing noise.
        EXPECT_FALSE(test_support::jacobianMatches(calibration_test::sideBySide<6, 6>(naive), f,
                                                   Eigen::VectorXd::Zero(30), 1e-3, 1e-3));
    }
}

// The whole problem of one residual kind over the parameter vector, for
// comparing the accumulated normal equations with Jᵀ·W·J and Jᵀ·W·r of
// central differences.
struct Problem {
    // Declared before the samples and initialized ahead of the constructor body, which reads its
    // time range and poses.
    Spline spline = calibration_test::wanderingSpline(11, kKnots, kDt, kStart);
    rigcal::Calibration<double> calibration;
    Eigen::Vector3d g = Eigen::Vector3d(0.2, -0.3, 9.78);
    std::deque<rigcal::AccelData> accel;
    std::deque<rigcal::GyroData> gyro;
    std::deque<rigcal::PoseData> poses;

    Problem() {
        calibration.calib_accel_bias = kAccelBias;
        calibration.calib_gyro_bias = kGyroBias;
        accel = samplesOver<rigcal::AccelData>(spline, [](std::int64_t t) {
            return rigcal::AccelData{t, Eigen::Vector3d(0.3, 0.1 * std::sin(t * 1e-9), 9.5)};
        });
        gyro = samplesOver<rigcal::GyroData>(spline, [](std::int64_t t) {
            return rigcal::GyroData{t, Eigen::Vector3d(0.2, -0.4, 0.3 * std::cos(t * 1e-9))};
        });
        // The measured poses are offset from the spline by a fixed rotation and translation.
        // Without the offset the residuals, and with them the expected gradient, would vanish and
        // the comparison would show little.
        poses = samplesOver<rigcal::PoseData>(spline, [this](std::int64_t t) {
            const SE3 T = spline.pose(t);
            return rigcal::PoseData{t, SE3(SO3::exp(Eigen::Vector3d(0.3, 0.1, -0.2)) * T.so3(),
                                           T.translation() + Eigen::Vector3d(0.05, -0.02, 0.03))};
        });
    }

    CommonData commonData(bool opt_g, bool opt_imu_scale) const {
        CommonData data;
        // The result points into this Problem and does not own the calibration or gravity. It must
        // not outlive the object, and a moved copy needs a commonData() of its own to see its
        // moved values.
        data.calibration = &calibration;
        data.g = &g;
        data.bias_block_offset = kBiasOffset;
        data.opt_g = opt_g;
        data.opt_imu_scale = opt_imu_scale;
        data.pose_var_inv = 1e4;
        const double rate = calibration.imu_update_rate;
        for (int k = 0; k < 3; ++k) {
            // The noise value times the square root of the sample rate is the deviation of one
            // sample, and the weight is its inverse square. A value of 0.01 at a rate of 100 would
            // give 0.1 and a weight of 100.
            const double a = calibration.accel_noise_std[k] * std::sqrt(rate);
            const double w = calibration.gyro_noise_std[k] * std::sqrt(rate);
            data.accel_var_inv[k] = 1.0 / (a * a);
            data.gyro_var_inv[k] = 1.0 / (w * w);
        }
        return data;
    }

    // The state moved by x over the whole parameter vector.
    Problem moved(const Eigen::VectorXd& x) const {
        // The samples are copied, not generated again. If the poses were rebuilt from the moved
        // spline, they would follow it and the residuals would not change with the knots.
        Problem p = *this;
        for (std::size_t k = 0; k < kKnots; ++k)
            p.spline.applyInc(k, x.segment<6>(6 * Eigen::Index(k)));
        // The parts start at 54, 63 and 75, the order in which the accumulators must place their
        // columns.
        p.calibration.calib_accel_bias += x.segment<9>(kBiasOffset);
        p.calibration.calib_gyro_bias += x.segment<12>(kBiasOffset + 9);
        p.g += x.segment<3>(kBiasOffset + 21);
        return p;
    }
};

enum class Kind { accel, gyro, poses };

// Stacked residuals of one kind and the weight of each of their rows.
Eigen::VectorXd residualsOf(const Problem& p, Kind kind, Eigen::VectorXd* weights) {
    // Only the weights are read from this, so the two flags have no effect here. The caller zeroes
    // the columns of held parameters instead.
    const CommonData data = p.commonData(true, true);
    std::vector<double> r, w;
    auto push = [&](const Eigen::VectorXd& values, const Eigen::VectorXd& rowWeights) {
        for (Eigen::Index i = 0; i < values.size(); ++i) {
            r.push_back(values[i]);
            w.push_back(rowWeights[i]);
        }
    };
    if (kind == Kind::accel) {
        for (const rigcal::AccelData& s : p.accel)
            push(p.spline.accelResidual(s.timestamp_ns, s.data, p.calibration.calib_accel_bias, p.g,
                                        nullptr),
                 data.accel_var_inv);
    } else if (kind == Kind::gyro) {
        for (const rigcal::GyroData& s : p.gyro)
            push(rigcal::gyroResidual<kOrder>(p.spline, s.timestamp_ns, s.data,
                                              p.calibration.calib_gyro_bias),
                 data.gyro_var_inv);
    } else {
        for (const rigcal::PoseData& s : p.poses)
            push(rigcal::poseResidual<kOrder>(p.spline, s.timestamp_ns, s.data),
                 Eigen::VectorXd::Constant(6, data.pose_var_inv));
    }
    if (weights)
        *weights = Eigen::Map<Eigen::VectorXd>(w.data(), Eigen::Index(w.size()));
    // The return type is an owning vector, so the mapped values are copied before r goes out of
    // scope.
    return Eigen::Map<Eigen::VectorXd>(r.data(), Eigen::Index(r.size()));
}

// A null accum asks for the error alone; otherwise the same call also adds to the normal
// equations, which the caller must have sized with resetSystem().
double accumulate(const Problem& p, Kind kind, const CommonData& data,
                  rigcal::SparseHashAccumulator<double>* accum) {
    double error = 0;
    if (kind == Kind::accel)
        rigcal::accumulateAccel<kOrder>(p.spline, data, kOptSize, p.accel, error, accum);
    else if (kind == Kind::gyro)
        rigcal::accumulateGyro<kOrder>(p.spline, data, kOptSize, p.gyro, error, accum);
    else
        rigcal::accumulatePoses<kOrder>(p.spline, data, kOptSize, p.poses, error, accum);
    return error;
}

TEST(SplineResiduals, AccumulatedNormalEquationsAreThoseOfTheStackedResiduals) {
    struct Case {
        const char* name;
        Kind kind;
        bool opt_g, opt_imu_scale;
    };
    // Gravity is held only for the accelerometer and scales only for the two inertial sensors. The
    // pose residual reads neither, so its differenced columns past the knots are zero anyway.
    const Case cases[] = {
        {"accelerometer", Kind::accel, true, true},
        {"accelerometer, gravity held", Kind::accel, false, true},
        {"accelerometer, scales held", Kind::accel, true, false},
        {"gyroscope", Kind::gyro, true, true},
        {"gyroscope, scales held", Kind::gyro, true, false},
        {"poses", Kind::poses, true, true},
    };
    const Problem problem;
    for (const Case& c : cases) {
        Eigen::VectorXd weights;
        const Eigen::VectorXd r = residualsOf(problem, c.kind, &weights);
        Eigen::MatrixXd J = test_support::numericJacobian(
            [&](const Eigen::VectorXd& x) {
                return residualsOf(problem.moved(x), c.kind, nullptr);
            },
            Eigen::VectorXd::Zero(kOptSize));
        // What is held gets no column.
        if (!c.opt_imu_scale) {
            // Columns 57 to 62 are the accelerometer scales and 66 to 74 the gyroscope scales;
            // both biases keep their columns. Zeroing J before the products clears the matching
            // rows and columns of H and the entries of b together.
            J.middleCols(kBiasOffset + 3, 6).setZero();
            J.middleCols(kBiasOffset + 12, 9).setZero();
        }
        if (!c.opt_g)
            J.middleCols(kBiasOffset + 21, 3).setZero();
        const Eigen::MatrixXd H = J.transpose() * weights.asDiagonal() * J;
        // There is no factor of two: b is half the derivative of the energy rᵀWr, the convention
        // of accum.gradient.
        const Eigen::VectorXd b = J.transpose() * weights.asDiagonal() * r;

        rigcal::SparseHashAccumulator<double> accum;
        accum.resetSystem(kOptSize);
        const CommonData data = problem.commonData(c.opt_g, c.opt_imu_scale);
        const double error = accumulate(problem, c.kind, data, &accum);
        // The blocks are summed in a hash map first, and accum.hessian holds them only after this
        // call.
        accum.assembleSparseMatrix();
        const Eigen::MatrixXd assembled = Eigen::MatrixXd(accum.hessian);

        EXPECT_NEAR(error, r.dot(weights.asDiagonal() * r), 1e-12 * error) << c.name;
        // The run without an accumulator must give the same energy, since a step is judged by
        // comparing errors from the two kinds of pass.
        EXPECT_DOUBLE_EQ(accumulate(problem, c.kind, data, nullptr), error) << c.name;
        // Differences carry about 1e-7 of the largest entry.
        const double hTolerance = 1e-6 * H.cwiseAbs().maxCoeff();
        // The accumulator fills the lower triangle only, so entries above the diagonal are not
        // compared. The ASSERT leaves the whole test at the first wrong entry, which keeps one bad
        // block from printing thousands of failures.
        for (Eigen::Index row = 0; row < H.rows(); ++row)
            for (Eigen::Index col = 0; col <= row; ++col)
                ASSERT_NEAR(assembled(row, col), H(row, col), hTolerance)
                    << c.name << " H(" << row << ", " << col << ")";
        EXPECT_LT((accum.gradient - b).cwiseAbs().maxCoeff(), 1e-6 * b.cwiseAbs().maxCoeff())
            << c.name;
    }
}

TEST(SplineResiduals, MatchingSamplesCostNothing) {
    Spline spline(kDt, kStart);
    // Eight equal knots give a body at rest with identity rotation, so the angular velocity and
    // acceleration are zero and the accelerometer should read exactly g.
    spline.setKnots(SE3(SO3(), Eigen::Vector3d(0.5, 0.1, 1.0)), 8);
    rigcal::Calibration<double> calibration;
    const Eigen::Vector3d g(0, 0, 9.81);
    CommonData data;
    data.calibration = &calibration;
    data.g = &g;
    data.bias_block_offset = 6 * 8;
    data.opt_g = true;
    data.pose_var_inv = 1e4;
    data.accel_var_inv.setConstant(20);
    data.gyro_var_inv.setConstant(6e4);
    std::deque<rigcal::AccelData> accel;
    std::deque<rigcal::GyroData> gyro;
    std::deque<rigcal::PoseData> poses;
    for (std::int64_t t = spline.minTimeNs(); t <= spline.maxTimeNs(); t += 7000000) {
        accel.push_back({t, g});
        gyro.push_back({t, Eigen::Vector3d::Zero()});
        poses.push_back({t, spline.pose(t)});
    }
    rigcal::SparseHashAccumulator<double> accum;
    accum.resetSystem(6 * 8 + 24);
    double accelError = 0, gyroError = 0, poseError = 0;
    rigcal::accumulateAccel<kOrder>(spline, data, 6 * 8 + 24, accel, accelError, nullptr);
    rigcal::accumulateGyro<kOrder>(spline, data, 6 * 8 + 24, gyro, gyroError, nullptr);
    // Only the poses get the accumulator, so the gradient and blocks checked below are theirs
    // alone.
    rigcal::accumulatePoses<kOrder>(spline, data, 6 * 8 + 24, poses, poseError, &accum);
    EXPECT_LT(accelError, 1e-12);
    EXPECT_LT(gyroError, 1e-12);
    EXPECT_LT(poseError, 1e-20);
    EXPECT_LT(accum.gradient.cwiseAbs().maxCoeff(), 1e-10);
    // The pose blocks are there all the same.
    EXPECT_FALSE(accum.hessian_blocks.empty());
}

// Samples at the last covered nanosecond are taken; one later they throw, so
// that a sample outside the trajectory never ends the calibration's host.
TEST(SplineResiduals, SamplesPastTheTrajectoryThrow) {
    const Problem problem;
    const CommonData data = problem.commonData(true, true);
    const std::int64_t last = problem.spline.maxTimeNs(), first = problem.spline.minTimeNs();
    struct Case {
        const char* name;
        Kind kind;
        std::int64_t t;
        const char* condition;  // "" when the sample is taken
    };
    // The conditions are matched as text from the assertion messages, so renaming a variable in an
    // asserted expression breaks this test. A pose past the end is reported by the knot count and
    // not by a time check, unlike the two inertial sensors.
    const Case cases[] = {
        {"accelerometer at the end", Kind::accel, last, ""},
        {"accelerometer past the end", Kind::accel, last + 1, "t <= spline->maxTimeNs()"},
        {"accelerometer before the start", Kind::accel, first - 1, "t >= spline->minTimeNs()"},
        {"gyroscope at the end", Kind::gyro, last, ""},
        {"gyroscope past the end", Kind::gyro, last + 1, "t_ns <= spline->maxTimeNs()"},
        {"gyroscope before the start", Kind::gyro, first - 1, "t_ns >= spline->minTimeNs()"},
        {"pose at the end", Kind::poses, last, ""},
        {"pose past the end", Kind::poses, last + 1, "size_t(s + N) <= knots_.size()"},
        {"pose before the start", Kind::poses, first - 1, "time_ns >= spline->minTimeNs()"},
    };
    for (const Case& c : cases) {
        // Each list is cut to one sample at the tested time, so the outcome depends on that sample
        // only. data still points to the calibration and gravity of problem, which outlives the
        // copy and holds equal values.
        Problem p = problem;
        p.accel = {{c.t, Eigen::Vector3d(0, 0, 9.8)}};
        p.gyro = {{c.t, Eigen::Vector3d::Zero()}};
        p.poses = {{c.t, SE3()}};
        // Both kinds of pass must treat the sample alike, with derivatives and without.
        for (bool linearize : {false, true}) {
            rigcal::SparseHashAccumulator<double> accum;
            accum.resetSystem(kOptSize);
            const std::string message = test_support::errorOf<std::runtime_error>(
                [&] { accumulate(p, c.kind, data, linearize ? &accum : nullptr); });
            if (*c.condition == '\0')
                EXPECT_EQ(message, "<no error>") << c.name;
            else
                EXPECT_NE(message.find(std::string("Assertion (") + c.condition + ")"),
                          std::string::npos)
                    << c.name << ": " << message;
        }
    }
}

}  // namespace
