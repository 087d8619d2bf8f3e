// The target-corner terms of the camera–IMU phase's two passes: the same
// error from both, the normal equations against finite differences of the
// error pass and of the stacked residuals, the blocks a record creates under
// each flag, and the records at the ends of the trajectory's range.

#include <cmath>
#include <cstdint>
#include <set>
#include <tuple>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <Eigen/Core>

#include "rigcal/optimization/spline_linearize.hpp"
#include "rigcal/optimization/spline_optimize.hpp"
#include "tests/calibration/spline_problem.hpp"
#include "tests/support/finite_difference.hpp"

namespace {

using calibration_test::SplineOpt;
using rigcal::SplineStepGroups;

void setFlags(SplineOpt& opt, bool intrinsics, bool time_offset, bool imu_scale, double huber) {
    opt.common_data.opt_intrinsics = intrinsics;
    opt.common_data.opt_cam_time_offset = time_offset;
    opt.common_data.opt_imu_scale = imu_scale;
    opt.common_data.huber_thresh = huber;
}

// A state away from the truth in every estimated group, so that every
// residual and every gradient entry is non-zero.
void perturb(SplineOpt& opt) {
    Eigen::VectorXd x = Eigen::VectorXd::Zero(Eigen::Index(opt.opt_size));
    for (Eigen::Index i = 0; i < Eigen::Index(opt.bias_block_offset); ++i)
        x[i] = 2e-3 * std::sin(1.7 * double(i) + 0.3);
    const Eigen::Index b = Eigen::Index(opt.bias_block_offset);
    for (Eigen::Index i = 0; i < 21; ++i)
        x[b + i] = 3e-3 * std::cos(0.9 * double(i));
    x.segment<3>(b + 21) << 0.05, -0.03, 0.04;
    for (std::size_t c = 0; c < 2; ++c)
        x.segment<6>(Eigen::Index(opt.offset_T_i_c[c])) << 4e-3, -3e-3, 2e-3, 6e-3, -5e-3, 4e-3;
    const Eigen::Index k0 = Eigen::Index(opt.offset_intrinsics[0]);
    x.segment<4>(k0) << 2.0, -1.5, 1.0, -0.8;
    const Eigen::Index k1 = Eigen::Index(opt.offset_intrinsics[1]);
    x.segment<8>(k1) << 1.5, 1.0, -1.2, 0.7, 2e-3, -1e-3, 5e-4, 2e-4;
    x[calibration_test::timeOffsetIndex(opt)] = 7e-4;  // 0.7 ms
    calibration_test::moveState(opt, x);
}

TEST(SplineReprojection, BothPassesGiveTheSameErrorOfEveryGroup) {
    auto opt = calibration_test::makeSplineProblem({});
    perturb(*opt);
    setFlags(*opt, true, true, true, 4.0);
    const SplineStepGroups groups{true, true, false};
    const auto linearizer = opt->linearize(groups, nullptr);
    const auto errorPass = opt->computeError(groups, nullptr);
    EXPECT_GT(linearizer->num_points, 400);
    EXPECT_GT(linearizer->reprojection_error, 0.0);
    EXPECT_EQ(errorPass.num_points, linearizer->num_points);
    EXPECT_DOUBLE_EQ(errorPass.error, linearizer->error);
    EXPECT_DOUBLE_EQ(errorPass.reprojection_error, linearizer->reprojection_error);
}

TEST(SplineReprojection, AtTheTruthEveryResidualVanishes) {
    auto opt = calibration_test::makeSplineProblem({});
    setFlags(*opt, true, true, true, 4.0);
    const auto errorPass = opt->computeError({true, true, false}, nullptr);
    EXPECT_GT(errorPass.num_points, 400);
    EXPECT_LT(errorPass.reprojection_error / errorPass.num_points, 1e-9);
    EXPECT_LT(errorPass.error, 1e-12);
}

// b = Σ JᵀWr is half the derivative of the energy Σ rᵀWr (Huber energies
// included), over the whole parameter vector.
TEST(SplineReprojection, GradientIsHalfTheErrorPassDerivative) {
    auto opt = calibration_test::makeSplineProblem({});
    perturb(*opt);
    setFlags(*opt, true, true, true, 4.0);
    const SplineStepGroups groups{true, true, false};
    const auto linearizer = opt->linearize(groups, nullptr);
    const Eigen::VectorXd b = linearizer->accum.gradient;
    const calibration_test::SplineState base = calibration_test::saveState(*opt);
    const auto energy = [&](const Eigen::VectorXd& x) {
        calibration_test::moveState(*opt, x);
        Eigen::VectorXd e(1);
        e[0] = opt->computeError(groups, nullptr).error;
        calibration_test::restoreState(*opt, base);
        return e;
    };
    const Eigen::VectorXd x0 = Eigen::VectorXd::Zero(Eigen::Index(opt->opt_size));
    const Eigen::VectorXd numeric = 0.5 * test_support::numericJacobian(energy, x0).row(0);

    ASSERT_EQ(b.size(), numeric.size());
    const double scale = b.cwiseAbs().maxCoeff();
    EXPECT_GT(scale, 0.0);
    for (Eigen::Index i = 0; i < b.size(); ++i)
        EXPECT_NEAR(b[i], numeric[i], 1e-6 * scale + 1e-5 * std::abs(numeric[i]))
            << "parameter " << i;
    // Each group has a pull: the knots, the IMU block, gravity, both
    // extrinsics, both intrinsics and the time offset.
    const auto groupNorm = [&](std::uint64_t start, std::uint64_t count) {
        return b.segment(Eigen::Index(start), Eigen::Index(count)).norm();
    };
    EXPECT_GT(groupNorm(0, opt->bias_block_offset), 0.0);
    EXPECT_GT(groupNorm(opt->bias_block_offset, 21), 0.0);
    EXPECT_GT(groupNorm(opt->bias_block_offset + 21, 3), 0.0);
    for (std::size_t c = 0; c < 2; ++c) {
        EXPECT_GT(groupNorm(opt->offset_T_i_c[c], 6), 0.0) << c;
        EXPECT_GT(groupNorm(opt->offset_intrinsics[c],
                            opt->offset_intrinsics[c + 1] - opt->offset_intrinsics[c]),
                  0.0)
            << c;
    }
    EXPECT_NE(b[calibration_test::timeOffsetIndex(*opt)], 0.0);
    // The motion-capture block gets nothing.
    EXPECT_EQ(groupNorm(opt->mocap_block_offset, 13), 0.0);
}

// The assembled lower triangle is JᵀJ of the whitened residuals'
// finite-difference Jacobian.
TEST(SplineReprojection, HessianIsJtWJOfFiniteDifferenceJacobians) {
    auto opt = calibration_test::makeSplineProblem({});
    perturb(*opt);
    // No corner reaches the threshold: every weight is 1.
    setFlags(*opt, true, true, true, 1e9);
    const SplineStepGroups groups{true, true, false};
    const auto linearizer = opt->linearize(groups, nullptr);
    linearizer->accum.assembleSparseMatrix();
    const Eigen::MatrixXd H = Eigen::MatrixXd(linearizer->accum.hessian);

    const calibration_test::SplineState base = calibration_test::saveState(*opt);
    const auto residuals = [&](const Eigen::VectorXd& x) {
        calibration_test::moveState(*opt, x);
        const Eigen::VectorXd r = calibration_test::whitenedResiduals(*opt, true);
        calibration_test::restoreState(*opt, base);
        return r;
    };
    const Eigen::VectorXd x0 = Eigen::VectorXd::Zero(Eigen::Index(opt->opt_size));
    const Eigen::MatrixXd J = test_support::numericJacobian(residuals, x0);
    const Eigen::MatrixXd expected = J.transpose() * J;

    // The stacked residuals' energy is the passes' energy.
    EXPECT_NEAR(residuals(x0).squaredNorm(), linearizer->error, 1e-9 * linearizer->error);
    const Eigen::MatrixXd lowerH = H.triangularView<Eigen::Lower>();
    const Eigen::MatrixXd lowerExpected = expected.triangularView<Eigen::Lower>();
    const double scale = lowerExpected.cwiseAbs().maxCoeff();
    const Eigen::MatrixXd difference = lowerH - lowerExpected;
    Eigen::Index row = 0, col = 0;
    const double worst = difference.cwiseAbs().maxCoeff(&row, &col);
    EXPECT_LT(worst, 1e-6 * scale) << "at (" << row << ", " << col << "): " << lowerH(row, col)
                                   << " vs " << lowerExpected(row, col);
}

// One record in the middle of the trajectory.
std::unique_ptr<SplineOpt> singleRecordProblem(int camera, rigcal::FrameCornerData& record) {
    auto opt = calibration_test::makeSplineProblem({});
    perturb(*opt);
    for (const rigcal::FrameCornerData& r : opt->corner_measurements)
        if (r.camera_index == camera && r.frame_time_ns >= 150'000'000) {
            record = r;
            break;
        }
    return opt;
}

template <class Pass>
void accumulateRecord(const SplineOpt& opt, Pass& pass, const rigcal::FrameCornerData& record) {
    std::visit([&](const auto& model) { pass.accumulate_frame(record, model); },
               opt.calib->intrinsics.at(std::size_t(record.camera_index)).variant);
}

struct FlagCase {
    int camera;
    bool opt_intrinsics;
    bool opt_cam_time_offset;
};

// Blocks by row group: 15 knot–knot blocks over knots s..s+4 (row ≥
// column), the extrinsics row (5 + 1) of the record's camera, the
// intrinsics row (5 + 1 + 1) and the time-offset row (5 + 1 + 1, and the
// intrinsics coupling when both flags are set), as the flags say.
TEST(SplineReprojection, RecordCreatesTheBlocksItsFlagsSelect) {
    const FlagCase cases[] = {{0, false, false}, {0, true, false}, {0, false, true},
                              {0, true, true},   {1, false, true}, {1, true, true}};
    for (const FlagCase& fc : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "camera " << fc.camera << " intrinsics " << fc.opt_intrinsics
                     << " time offset " << fc.opt_cam_time_offset);
        rigcal::FrameCornerData record;
        auto opt = singleRecordProblem(fc.camera, record);
        ASSERT_FALSE(record.corners.empty());
        setFlags(*opt, fc.opt_intrinsics, fc.opt_cam_time_offset, false, 4.0);
        SplineOpt::Linearizer pass(opt->opt_size, &opt->spline, opt->common_data);
        accumulateRecord(*opt, pass, record);

        const int e = int(opt->offset_T_i_c[std::size_t(fc.camera)]);
        const int k = int(opt->offset_intrinsics[std::size_t(fc.camera)]);
        const int tau = int(calibration_test::timeOffsetIndex(*opt));
        const int knotsEnd = int(opt->bias_block_offset);
        std::set<std::pair<int, int>> knotBlocks;
        int extrinsicRow = 0, intrinsicRow = 0, tauRow = 0, other = 0;
        bool tauIntrinsics = false;
        for (const auto& [key, block] : pass.accum.hessian_blocks) {
            if (key.row_start < knotsEnd) {
                EXPECT_EQ(key.rows, 6);
                EXPECT_EQ(key.cols, 6);
                EXPECT_GE(key.row_start, key.col_start);
                knotBlocks.insert({key.row_start, key.col_start});
            } else if (key.row_start == e) {
                ++extrinsicRow;
            } else if (key.row_start == k) {
                ++intrinsicRow;
            } else if (key.row_start == tau) {
                ++tauRow;
                tauIntrinsics = tauIntrinsics || key.col_start == k;
            } else {
                ++other;
            }
        }
        EXPECT_EQ(knotBlocks.size(), 15u);
        const int s = knotBlocks.empty() ? 0 : knotBlocks.begin()->second;
        for (int j = 0; j < 5; ++j)
            for (int l = 0; l <= j; ++l)
                EXPECT_EQ(knotBlocks.count({s + 6 * j, s + 6 * l}), 1u) << j << " " << l;
        EXPECT_EQ(extrinsicRow, 6);
        EXPECT_EQ(intrinsicRow, fc.opt_intrinsics ? 7 : 0);
        EXPECT_EQ(tauRow, fc.opt_cam_time_offset ? (fc.opt_intrinsics ? 8 : 7) : 0);
        EXPECT_EQ(tauIntrinsics, fc.opt_cam_time_offset && fc.opt_intrinsics);
        EXPECT_EQ(other, 0);

        const Eigen::VectorXd& b = pass.accum.gradient;
        EXPECT_GT(b.segment(s, 30).norm(), 0.0);
        EXPECT_GT(b.segment<6>(e).norm(), 0.0);
        const int n = int(opt->offset_intrinsics[std::size_t(fc.camera) + 1]) - k;
        EXPECT_EQ(b.segment(k, n).norm() > 0.0, fc.opt_intrinsics);
        EXPECT_EQ(b[tau] != 0.0, fc.opt_cam_time_offset);
        // Nothing else: the other camera, the IMU block, the rest of the
        // knots.
        Eigen::VectorXd rest = b;
        rest.segment(s, 30).setZero();
        rest.segment<6>(e).setZero();
        rest.segment(k, n).setZero();
        rest[tau] = 0.0;
        EXPECT_EQ(rest.norm(), 0.0);
    }
}

// The estimated-intrinsics limit of the visual phase does not apply here:
// the whole block and every gradient entry are filled.
TEST(SplineReprojection, IntrinsicsLimitMasksNothing) {
    rigcal::FrameCornerData record;
    auto opt = singleRecordProblem(1, record);
    opt->calib->intrinsics[1].intrinsics_limit = 4;
    setFlags(*opt, true, false, false, 4.0);
    SplineOpt::Linearizer pass(opt->opt_size, &opt->spline, opt->common_data);
    accumulateRecord(*opt, pass, record);
    const int k = int(opt->offset_intrinsics[1]);
    const rigcal::BlockKey key{k, k, 8, 8};
    ASSERT_EQ(pass.accum.hessian_blocks.count(key), 1u);
    const Eigen::MatrixXd& block = pass.accum.hessian_blocks.at(key);
    for (int i = 0; i < 8; ++i) {
        EXPECT_GT(block(i, i), 0.0) << i;
        EXPECT_NE(pass.accum.gradient[k + i], 0.0) << i;
    }
}

// Without the scale flag the accelerometer's and gyroscope's scale
// parameters get empty rows and columns; their biases stay.
TEST(SplineReprojection, ImuScaleColumnsMaskedWithoutTheFlag) {
    for (bool scale : {false, true}) {
        auto opt = calibration_test::makeSplineProblem({});
        perturb(*opt);
        setFlags(*opt, false, false, scale, 4.0);
        const auto linearizer = opt->linearize({false, true, false}, nullptr);
        linearizer->accum.assembleSparseMatrix();
        const Eigen::MatrixXd H = Eigen::MatrixXd(linearizer->accum.hessian);
        const Eigen::VectorXd& b = linearizer->accum.gradient;
        const Eigen::Index o = Eigen::Index(opt->bias_block_offset);
        const Eigen::Index scaleRanges[2][2] = {{o + 3, 6}, {o + 12, 9}};
        for (const auto& range : scaleRanges) {
            const Eigen::MatrixXd rows = H.middleRows(range[0], range[1]);
            const Eigen::MatrixXd cols = H.middleCols(range[0], range[1]);
            // The diagonal keeps the smallest normal number of the assembly.
            const double rowMass = rows.cwiseAbs().sum(), colMass = cols.cwiseAbs().sum();
            EXPECT_EQ(rowMass > 1e-300, scale) << range[0];
            EXPECT_EQ(colMass > 1e-300, scale) << range[0];
            EXPECT_EQ(b.segment(range[0], range[1]).norm() > 0.0, scale) << range[0];
        }
        EXPECT_GT(b.segment<3>(o).norm(), 0.0);
        EXPECT_GT(b.segment<3>(o + 9).norm(), 0.0);
    }
}

// Shifted times at minTimeNs and maxTimeNs − 1 are inside; maxTimeNs is
// not, and a skipped record changes neither pass.
TEST(SplineReprojection, RecordsAtTheEndsOfTheRange) {
    auto opt = calibration_test::makeSplineProblem({});
    perturb(*opt);
    setFlags(*opt, true, true, false, 4.0);
    rigcal::FrameCornerData record = opt->corner_measurements.front();
    const std::int64_t offset = opt->calib->cam_time_offset_ns;
    const struct {
        std::int64_t shifted;
        bool processed;
    } cases[] = {{opt->spline.minTimeNs() - 1, false},
                 {opt->spline.minTimeNs(), true},
                 {opt->spline.maxTimeNs() - 1, true},
                 {opt->spline.maxTimeNs(), false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shifted);
        record.frame_time_ns = c.shifted - offset;
        SplineOpt::Linearizer linearizer(opt->opt_size, &opt->spline, opt->common_data);
        SplineOpt::ErrorPass errorPass(opt->opt_size, &opt->spline, opt->common_data);
        std::vector<rigcal::CornerRecordSums> sums;
        linearizer.record_sums = &sums;
        errorPass.record_sums = &sums;
        accumulateRecord(*opt, linearizer, record);
        accumulateRecord(*opt, errorPass, record);
        ASSERT_EQ(sums.size(), 2u);
        EXPECT_EQ(sums[0].processed, c.processed);
        EXPECT_EQ(sums[1].processed, c.processed);
        EXPECT_EQ(linearizer.num_points > 0, c.processed);
        EXPECT_EQ(errorPass.num_points, linearizer.num_points);
        EXPECT_DOUBLE_EQ(errorPass.error, linearizer.error);
        EXPECT_EQ(linearizer.accum.hessian_blocks.empty(), !c.processed);
        if (!c.processed) {
            EXPECT_EQ(linearizer.error, 0.0);
            EXPECT_EQ(linearizer.accum.gradient.norm(), 0.0);
        }
    }
}

// Changing the camera time offset moves records out of the processed set.
TEST(SplineReprojection, TimeOffsetMovesRecordsOutOfTheRange) {
    auto opt = calibration_test::makeSplineProblem({});
    setFlags(*opt, false, false, false, 4.0);
    std::vector<rigcal::CornerRecordSums> before, after;
    const auto all = opt->computeError({false, true, false}, &before);
    // The first frames lie 20 ms after the start: a 25 ms earlier shift
    // takes both cameras' first records out.
    opt->calib->cam_time_offset_ns -= 25'000'000;
    const auto shifted = opt->computeError({false, true, false}, &after);
    ASSERT_EQ(before.size(), after.size());
    int lost = 0, lostPoints = 0;
    for (std::size_t i = 0; i < before.size(); ++i) {
        EXPECT_TRUE(before[i].processed);
        if (!after[i].processed) {
            ++lost;
            lostPoints += before[i].num_points;
        }
    }
    EXPECT_EQ(lost, 2);
    EXPECT_EQ(shifted.num_points, all.num_points - lostPoints);
}

}  // namespace
