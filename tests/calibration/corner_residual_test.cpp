// The corner reprojection residual of the calibration: its Huber weighting and
// sums, the corners it leaves out, its pose Jacobian and the broken-invariant
// check on corner ids.

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "rigcal/optimization/linearize.hpp"
#include "tests/calibration/camera_cases.hpp"
#include "tests/support/finite_difference.hpp"

namespace {

using Base = rigcal::LinearizeBase<double>;
using rigcal::PinholeCamera;

// Running totals that `linearize_point` adds to through references: the robust energy, the number
// of corners used and the plain residual norms, which the Huber weight does not scale.
struct Sums {
    double error = 0.0;
    int count = 0;
    double norms = 0.0;
};

// The three points make ids 0 to 2 valid, so 3 is the first id outside the target. The Huber
// threshold is not set here; a test sets it before it calls `linearize_point`.
class CornerResidual : public ::testing::Test {
protected:
    CornerResidual() {
        // With focal length 100 and centre 50 the pixel is 100 · 0.5 / 1 + 50 = 100 and 100 · 0.25
        // / 1 + 50 = 75, both exact in floating point, which the exact comparisons of the sums
        // rely on.
        points.emplace_back(0.5, 0.25, 1.0, 1.0);   // (100, 75) through `pinhole`
        points.emplace_back(0.1, -0.2, -1.0, 1.0);  // behind the camera
        points.emplace_back(0.0, 0.0, -1.0, 1.0);   // behind, on the axis
        // `base` keeps only the address, so a test may overwrite `points[0]` in place and the next
        // call sees it. `points` must outlive the use of `base`.
        base.common_data.calib_corner_pos_3d = &points;
    }

    rigcal::HomogeneousPoints points;
    Base base;
    const PinholeCamera<double> pinhole{Eigen::Vector4d(100, 100, 50, 50)};
    const Eigen::Matrix4d identity = Eigen::Matrix4d::Identity();
};

// Every field of a block, to compare blocks whole.
template <int N>
Eigen::VectorXd flatten(const Base::PoseCalibH<N>& b) {
    // The length is 36 + 6 for the pose Hessian and gradient, 6N for the coupling, N² + N for the
    // intrinsics: 86 for N = 4. A new field in the block must be added both to this sum and to the
    // list below.
    Eigen::VectorXd v(42 + 7 * N + N * N);
    v << Eigen::Map<const Eigen::VectorXd>(b.hess_pose.data(), 36), b.grad_pose,
        Eigen::Map<const Eigen::VectorXd>(b.hess_intr_pose.data(), 6 * N),
        Eigen::Map<const Eigen::VectorXd>(b.hess_intr.data(), N * N), b.grad_intr;
    return v;
}

TEST_F(CornerResidual, HuberWeightAndSums) {
    // The corner projects to (100, 75); residuals (3, 4), e = 5, unless the
    // observation is the projection itself.
    struct Case {
        const char* name;
        Eigen::Vector2d observed;
        double threshold;
        double weight;
        double energy;
    };
    // Up to k the energy is e² with weight 1; beyond it the energy is 2ke − k² with weight k / e.
    // For k = 2.5 and e = 5 that is 25 − 6.25 = 18.75 and 0.5. At e = k both forms give 25, so the
    // energy has no jump there.
    const std::vector<Case> cases = {
        {"e < k", {97, 71}, 6.0, 1.0, 25.0},
        {"e = k", {97, 71}, 5.0, 1.0, 25.0},
        {"e > k", {97, 71}, 2.5, 0.5, 2 * 2.5 * 5 - 2.5 * 2.5},
        {"e = 0", {100, 75}, 5.0, 1.0, 0.0},
    };
    // The unweighted block of this corner, from a threshold no residual reaches.
    base.common_data.huber_thresh = std::numeric_limits<double>::infinity();
    Base::PoseCalibH<4> unweighted;
    Sums ignored;
    // Uses the observation (97, 71) of the first three cases, so their gradients can be compared
    // with this block as well as their Hessians.
    base.linearize_point(Eigen::Vector2d(97, 71), 0, identity, pinhole, &unweighted, ignored.error,
                         ignored.count, ignored.norms);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        base.common_data.huber_thresh = c.threshold;
        // Starting from non-zero sums shows that the function adds to them and does not assign:
        // the first case must end at 26.5, 4 and 7.
        Sums sums{1.5, 3, 2.0}, blockSums{1.5, 3, 2.0};
        base.linearize_point(c.observed, 0, identity, pinhole, nullptr, sums.error, sums.count,
                             sums.norms);
        EXPECT_EQ(sums.error, 1.5 + c.energy);
        EXPECT_EQ(sums.count, 4);
        const double e = (c.observed - Eigen::Vector2d(100, 75)).norm();
        EXPECT_EQ(sums.norms, 2.0 + e);

        Base::PoseCalibH<4> block;
        // Repeats the call with a block. The sums must come out bit for bit the same, since asking
        // for derivatives may not change the error.
        base.linearize_point(c.observed, 0, identity, pinhole, &block, blockSums.error,
                             blockSums.count, blockSums.norms);
        EXPECT_EQ(blockSums.error, sums.error);
        EXPECT_EQ(blockSums.count, sums.count);
        EXPECT_EQ(blockSums.norms, sums.norms);
        // Hessian fields: w times the unweighted ones, whatever the residual.
        EXPECT_TRUE(block.hess_pose.isApprox(c.weight * unweighted.hess_pose, 1e-15));
        EXPECT_TRUE(block.hess_intr_pose.isApprox(c.weight * unweighted.hess_intr_pose, 1e-15));
        EXPECT_TRUE(block.hess_intr.isApprox(c.weight * unweighted.hess_intr, 1e-15));
        // Symmetry is checked exactly, not within a tolerance, so both triangles must hold
        // identical values.
        EXPECT_TRUE(block.hess_pose == block.hess_pose.transpose());
        EXPECT_TRUE(block.hess_intr == block.hess_intr.transpose());
        // The reference gradients belong to the residual (3, 4) and cannot serve here. A zero
        // residual gives zero gradients, while the non-zero pose Hessian shows that the corner was
        // still used and not skipped.
        if (e == 0.0) {
            EXPECT_TRUE(block.grad_pose.isZero(0.0));
            EXPECT_TRUE(block.grad_intr.isZero(0.0));
            EXPECT_FALSE(block.hess_pose.isZero(0.0));
        } else {
            EXPECT_TRUE(block.grad_pose.isApprox(c.weight * unweighted.grad_pose, 1e-15));
            EXPECT_TRUE(block.grad_intr.isApprox(c.weight * unweighted.grad_intr, 1e-15));
        }
    }
}

TEST_F(CornerResidual, InvalidOrNonFiniteProjectionsChangeNothing) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        int id;
        Eigen::Vector4d intrinsics;
    };
    // A pinhole with a NaN or infinite focal length still reports a point in
    // front as projectable.
    const std::vector<Case> cases = {
        {"behind the camera", 1, {100, 100, 50, 50}},
        {"behind the camera, on the axis", 2, {100, 100, 50, 50}},
        {"NaN projection reported valid", 0, {nan, 100, 50, 50}},
        {"infinite projection reported valid", 0, {100, inf, 50, 50}},
    };
    base.common_data.huber_thresh = 4.0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PinholeCamera<double> camera(c.intrinsics);
        Base::PoseCalibH<4> block;
        // Recognisable values in two fields, so that a call which clears or overwrites the block
        // is noticed as well as one which adds to it.
        block.hess_pose.setConstant(0.25);
        block.grad_intr.setConstant(-3.0);
        const Eigen::VectorXd before = flatten(block);
        for (const bool withBlock : {false, true}) {
            Sums sums{1.5, 3, 2.0};
            base.linearize_point(Eigen::Vector2d(10, 10), c.id, identity, camera,
                                 withBlock ? &block : nullptr, sums.error, sums.count, sums.norms);
            EXPECT_EQ(sums.error, 1.5);
            EXPECT_EQ(sums.count, 3);
            EXPECT_EQ(sums.norms, 2.0);
            // The comparison also catches a leaked NaN, because NaN is unequal to everything,
            // itself included.
            EXPECT_EQ(flatten(block), before);
        }
    }
}

// The pose Jacobian J (2×6) and intrinsics Jacobian K (2×N) the point
// function used, read back through its gradient sums: with unit weight,
// grad(u) − grad(u + e_i) = (row i of J)ᵀ.
template <class Model>
void jacobiansThroughGradients(const Base& base, const Model& model, const Eigen::Matrix4d& T,
                               int id, const Eigen::Vector2d& u, Eigen::Matrix<double, 2, 6>& J,
                               Eigen::Matrix<double, 2, Model::N>& K) {
    // The caller must have set a Huber threshold no residual reaches. With a finite one the two
    // observations could get different weights, and the difference of their gradients would no
    // longer be a row of the Jacobian.
    Base::PoseCalibH<Model::N> at;
    Sums sums;
    base.linearize_point(u, id, T, model, &at, sums.error, sums.count, sums.norms);
    for (int i = 0; i < 2; ++i) {
        Base::PoseCalibH<Model::N> moved;
        // The residual is projection minus observation, so moving the observation one pixel along
        // axis i lowers residual i by exactly 1 and leaves the other alone.
        base.linearize_point(Eigen::Vector2d(u + Eigen::Vector2d::Unit(i)), id, T, model, &moved,
                             sums.error, sums.count, sums.norms);
        J.row(i) = (at.grad_pose - moved.grad_pose).transpose();
        K.row(i) = (at.grad_intr - moved.grad_intr).transpose();
    }
}

// For each model, 20 random views check three things: J against finite differences of the
// projection, K against the model's own parameter Jacobian, and the coupling block against their
// product.
TEST_F(CornerResidual, PoseColumnsMatchALeftIncrementOfTheTransformForEveryModel) {
    base.common_data.huber_thresh = std::numeric_limits<double>::infinity();
    // One generator serves all models in turn, so the draws of a model depend on the models before
    // it in the list.
    std::mt19937 random(11);
    for (const calibration_test::ModelCase& c : calibration_test::modelCases()) {
        SCOPED_TRACE(c.name);
        const rigcal::CameraModelVariant camera = calibration_test::makeCamera(c);
        std::visit(
            [&](const auto& model) {
                using Model = std::decay_t<decltype(model)>;
                int checked = 0;
                // Counts only the points that the model projects; a rejected draw is replaced by a
                // new one.
                while (checked < 20) {
                    // A target point on a ray of the model's field, 0.5 to 3 m away,
                    // seen through a seeded transform.
                    const double depth = std::uniform_real_distribution<double>(0.5, 3.0)(random);
                    // Staying within 0.9 of the largest angle leaves a margin, so the small pose
                    // steps of the finite differences do not carry the point out of the field.
                    const Eigen::Vector3d ray =
                        calibration_test::randomRay(random, 0.9 * c.maxAngle);
                    rigcal::SE3::Tangent xi;
                    for (int i = 0; i < 6; ++i)
                        xi[i] = std::uniform_real_distribution<double>(-0.4, 0.4)(random);
                    const rigcal::SE3 T_c_w = rigcal::SE3::exp(xi);
                    // Mapping the camera-frame point back through the inverse means that `T_c_w`
                    // brings it to `depth * ray` again, up to rounding.
                    const Eigen::Vector3d world = T_c_w.inverse() * Eigen::Vector3d(depth * ray);
                    points[0] = Eigen::Vector4d(world.x(), world.y(), world.z(), 1.0);
                    Eigen::Vector2d pixel;
                    typename Model::Mat24 dp;
                    typename Model::Mat2N dparam;
                    if (!model.project(
                            Eigen::Vector4d(depth * ray.x(), depth * ray.y(), depth * ray.z(), 1.0),
                            pixel, &dp, &dparam))
                        continue;
                    Eigen::Matrix<double, 2, 6> J;
                    Eigen::Matrix<double, 2, Model::N> K;
                    // The offset gives the residual (−3, 2). Its size does not matter to the
                    // result, because it cancels in the gradient differences.
                    jacobiansThroughGradients(base, model, T_c_w.matrix(), 0,
                                              Eigen::Vector2d(pixel + Eigen::Vector2d(3, -2)), J,
                                              K);
                    const auto projectMoved = [&](const Eigen::VectorXd& step) {
                        // The step multiplies from the left, so it acts in camera coordinates
                        // after the transform. Multiplying from the right would give different
                        // columns whenever `T_c_w` is not the identity.
                        const rigcal::SE3 moved =
                            rigcal::SE3::exp(rigcal::SE3::Tangent(step)) * T_c_w;
                        Eigen::Vector2d p;
                        model.project(moved.matrix() * points[0], p);
                        return Eigen::VectorXd(p);
                    };
                    EXPECT_TRUE(test_support::jacobianMatches(
                        J, projectMoved, Eigen::VectorXd::Zero(6), 1e-4, 1e-6, 1e-6));
                    EXPECT_TRUE(K.isApprox(dparam, 1e-9)) << K << "\n\n" << dparam;
                    // The coupling block is Kᵀ·J.
                    Base::PoseCalibH<Model::N> block;
                    Sums sums;
                    // Any finite observation would do here: with unit weight the coupling block
                    // does not contain the residual.
                    base.linearize_point(Eigen::Vector2d(1, 2), 0, T_c_w.matrix(), model, &block,
                                         sums.error, sums.count, sums.norms);
                    const Eigen::Matrix<double, Model::N, 6> coupling = dparam.transpose() * J;
                    EXPECT_TRUE(block.hess_intr_pose.isApprox(coupling, 1e-9));
                    ++checked;
                }
            },
            camera.variant);
    }
}

// The two bad ids fail in different ways. Id 3 trips the assertion, which prints and throws
// `runtime_error`; −1 passes the test `corner_id < size` and ends in `out_of_range`, which is not
// a `runtime_error`.
TEST_F(CornerResidual, CornerIdOutsideTheTargetIsABrokenInvariant) {
    base.common_data.huber_thresh = 4.0;
    for (const bool withBlock : {false, true}) {
        SCOPED_TRACE(withBlock ? "with a block" : "error only");
        Base::PoseCalibH<4> block;
        Sums sums;
        ::testing::internal::CaptureStderr();
        EXPECT_THROW(
            base.linearize_point(Eigen::Vector2d(1, 1), 3, identity, pinhole,
                                 withBlock ? &block : nullptr, sums.error, sums.count, sums.norms),
            std::runtime_error);
        const std::string stderrText = ::testing::internal::GetCapturedStderr();
        // `rfind` with position 0 can only match at the start, so this is a prefix check that
        // leaves the source location after "failed in" open.
        EXPECT_EQ(stderrText.rfind("corner_id 3 / 3\n***** Assertion (corner_id < "
                                   "int(common_data.calib_corner_pos_3d->size())) failed in ",
                                   0),
                  0u)
            << stderrText;
        EXPECT_THROW(
            base.linearize_point(Eigen::Vector2d(1, 1), -1, identity, pinhole,
                                 withBlock ? &block : nullptr, sums.error, sums.count, sums.norms),
            std::out_of_range);
        // Covers both throwing calls: neither may have touched the sums or the block before it
        // threw.
        EXPECT_EQ(sums.count, 0);
        EXPECT_EQ(flatten(block), flatten(Base::PoseCalibH<4>()));
    }
}

}  // namespace
