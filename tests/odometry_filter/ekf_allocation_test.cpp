// After warm-up the filter's per-sample and per-frame work allocates nothing:
// propagation, trail augmentation, gates and updates of changing sizes. The
// test counts every heap allocation of this thread by standing in for the C
// allocator (Eigen allocates through malloc, the C++ runtime's operator new
// too). Under the address sanitizer, which owns the allocator, it is skipped.

#include <gtest/gtest.h>

#include "odometry/filter/ekf.hpp"
#include "tests/odometry_filter/ekf_test_support.hpp"
#include "tests/support/allocation_counter.hpp"

namespace {

using odometry::EKF;
using test_support::AllocationCounter;

const Eigen::Vector3d kRest(0.0, 0.0, 9.819);

// One frame of the odometry loop: IMU samples, a trail augmentation, visual
// updates of several sizes and auxiliary updates. Returns the number of
// visual-sized updates applied.
// A track-shaped Jacobian in paired form: `pairs` observations of trail poses
// 0 .. 4 with a point factor over them.
odometry::PairedJacobian pairedJacobian(const EKF& ekf, int pairs) {
    const odometry::EkfStateLayout& l = ekf.getStateLayout();
    odometry::PairedJacobian h;
    h.reset(2 * pairs, l.camOrientationIndex(4) + 4);
    h.poseBlocks.setConstant(1e-2);
    h.pointRows.setConstant(2e-2);
    for (int u = 0; u < pairs; ++u) {
        h.positionColumns[static_cast<std::size_t>(u)] = l.camPositionIndex(u % 5);
        h.orientationColumns[static_cast<std::size_t>(u)] = l.camOrientationIndex(u % 5);
        h.poseBlocks(2 * u, u % 7) += 1e-2 * u;
    }
    for (int pose = 0; pose < 5; ++pose)
        h.pointColumns.middleCols<7>(l.camPositionIndex(pose)).setConstant(1e-3 * (pose + 1));
    h.timeShiftColumn = l.sft;
    h.timeShiftEntries.setConstant(-0.1);
    return h;
}

int runFrame(EKF& ekf, double& time, const std::vector<Eigen::MatrixXd>& jacobians,
             const std::vector<Eigen::VectorXd>& predictions,
             const std::vector<Eigen::VectorXd>& measurements,
             const std::vector<odometry::PairedJacobian>& paired) {
    for (int k = 0; k < 10; ++k) {
        time += 0.005;
        ekf.predict(time, Eigen::Vector3d(0.01, 0.02, -0.01), kRest + Eigen::Vector3d(0.1, 0, 0));
        ekf.normalizeQuaternions(true);
    }
    ekf.augmentPoseTrail(-1);
    int applied = 0;
    for (std::size_t i = 0; i < jacobians.size(); ++i) {
        const Eigen::VectorXd& measured = measurements[i];
        if (ekf.testUpdate(jacobians[i], predictions[i], measured, 0.01, -1.0) ==
            EKF::kGateAccepted) {
            ekf.applyUpdate(jacobians[i], predictions[i], measured, 0.01);
            ++applied;
        }
    }
    static const Eigen::VectorXd predicted = Eigen::VectorXd::Constant(100, 0.1);
    static const Eigen::VectorXd measured = Eigen::VectorXd::Constant(100, 0.1001);
    for (const odometry::PairedJacobian& h : paired) {
        if (ekf.testAndApplyUpdate(h, predicted.head(h.rows()), measured.head(h.rows()), 0.01, -1.0,
                                   true, 0.01) == EKF::kGateAccepted)
            ++applied;
    }
    ekf.symmetrizeCovariance();
    ekf.updateVelocity(Eigen::Vector3d::Zero(), 1e-2 * Eigen::Matrix3d::Identity());
    ekf.updateSpeed(0.1, 1e-2);
    ekf.applyStartupZeroVelocity();
    return applied;
}

TEST(EKFAllocation, NoAllocationAfterWarmUp) {
#if !TAVIREL_COUNT_ALLOCATIONS
    GTEST_SKIP() << "the address sanitizer owns the allocator";
#endif
    for (const bool joseph : {false, true}) {
        SCOPED_TRACE(joseph ? "joseph" : "short form");
        odometry::Parameters parameters;
        parameters.odometry.josephCovarianceUpdate = joseph;
        const auto ekf = EKF::create(parameters);
        const int n = ekf->getStateSize();
        std::vector<Eigen::MatrixXd> jacobians;
        std::vector<Eigen::VectorXd> predictions, measurements;
        for (const int rows : {13, 2, 29, 81, 6}) {
            jacobians.push_back(ekf_test::randomCovariance(n, rows).topRows(rows) * 1e-2);
            predictions.push_back(ekf_test::randomVector(rows, rows + 1));
            measurements.push_back(predictions.back() * 1.0001);
        }
        std::vector<odometry::PairedJacobian> paired;
        for (const int pairs : {6, 2, 21})
            paired.push_back(pairedJacobian(*ekf, pairs));
        double time = 0.0;
        ekf->predict(time, Eigen::Vector3d::Zero(), kRest);
        // Warm-up: the trail fills and every size is seen once.
        for (int frame = 0; frame < 25; ++frame)
            runFrame(*ekf, time, jacobians, predictions, measurements, paired);

        std::size_t allocations = 0;
        int applied = 0;
        {
            const AllocationCounter counter;
            for (int frame = 0; frame < 5; ++frame) {
                applied += runFrame(*ekf, time, jacobians, predictions, measurements, paired);
            }
            ekf->setStationary(true);
            for (int k = 0; k < 5; ++k) {
                time += 0.005;
                ekf->predict(time, Eigen::Vector3d::Zero(), kRest);
            }
            ekf->setStationary(false);
            time += 0.005;
            ekf->predict(time, Eigen::Vector3d::Zero(), kRest);
            ekf->dropNewestTrailPose();
            allocations = counter.count();
        }
        EXPECT_EQ(allocations, 0u);
        EXPECT_EQ(applied, 40);
        EXPECT_TRUE(ekf->getState().allFinite());
    }
}

// The counter sees allocations at all.
TEST(EKFAllocation, CounterSeesAllocations) {
#if !TAVIREL_COUNT_ALLOCATIONS
    GTEST_SKIP() << "the address sanitizer owns the allocator";
#endif
    std::size_t allocations = 0;
    {
        const AllocationCounter counter;
        const Eigen::MatrixXd m = Eigen::MatrixXd::Identity(50, 50);
        auto* p = new std::vector<int>(100);
        delete p;
        allocations = counter.count();
    }
    EXPECT_GE(allocations, 2u);
}

}  // namespace
