#include "aft/vio_factor_conversion.hpp"

#include <gtest/gtest.h>

#include "slam/optimization/vio_factor.hpp"
#include "tests/aft/imu_intervals.hpp"
#include "tests/support/residual_block_check.hpp"

namespace {

using imu_intervals::KeyFrameState;
using Vector26 = Eigen::Matrix<double, 26, 1>;
using Vector30 = Eigen::Matrix<double, 30, 1>;
using Matrix30 = Eigen::Matrix<double, 30, 30>;
namespace so = slam::optimization;

// The factor's residual at states A (start) and B (end) and, when asked, its
// 26 × 30 Jacobian over the tangent coordinates of B then A: the order of the
// prior.
Vector26 residual(const so::VioFactor& factor, const KeyFrameState& a, const KeyFrameState& b,
                  Eigen::Matrix<double, 26, 30>* jacobian = nullptr) {
    const imu_intervals::FactorParameters p(a, b);
    Vector26 r;
    if (!jacobian) {
        so::VioFactor::evaluate<double>(factor, p.blocks, r.data(), nullptr);
        return r;
    }
    Eigen::Matrix<double, 26, 3, Eigen::RowMajor> position[2];
    Eigen::Matrix<double, 26, 4, Eigen::RowMajor> quaternion[2];
    Eigen::Matrix<double, 26, 9, Eigen::RowMajor> velocityBias[2];
    double* jacobians[6] = {position[0].data(), quaternion[0].data(), velocityBias[0].data(),
                            position[1].data(), quaternion[1].data(), velocityBias[1].data()};
    so::VioFactor::evaluate<double>(factor, p.blocks, r.data(), jacobians);
    const Eigen::Vector4d q[2] = {p.q0, p.q1};
    for (int s = 0; s < 2; ++s) {
        const int o = s == 0 ? 15 : 0;  // A (the start) second
        jacobian->middleCols<3>(o) = position[s];
        jacobian->middleCols<3>(o + 3) = quaternion[s] * so::quaternionPlusJacobian<double>(q[s]);
        jacobian->middleCols<9>(o + 6) = velocityBias[s];
    }
    return r;
}

KeyFrameState stateOf(test_support::RandomInputs& random) {
    KeyFrameState s;
    s.pose.translation = random.vector3(5);
    s.pose.rotation.coeffs() = random.orientation();
    s.velocityBias = random.vector(9, 0.5);
    return s;
}

// The tangent vector of B then A moved into both states.
std::pair<KeyFrameState, KeyFrameState> movedPair(const KeyFrameState& a, const KeyFrameState& b,
                                                  const Vector30& d) {
    return {imu_intervals::moved(a, d.tail<15>()), imu_intervals::moved(b, d.head<15>())};
}

// A prior made from a VIO factor referenced at two states (its cost
// linearised there) converts back into a factor with the same cost up to a
// constant, at any states: the conversion loses nothing the factor's
// functions express.
TEST(VioFactorConversionTest, PriorOfAFactorConvertsBackIntoTheSameCost) {
    test_support::RandomInputs random(5620);
    for (int trial = 0; trial < 4; ++trial) {
        SCOPED_TRACE(trial);
        const KeyFrameState a = stateOf(random), b = stateOf(random);
        so::VioFactor truth;
        // Referenced at the two states, as a recovered factor is.
        truth.referenceRelativeOrientation =
            (a.pose.rotation.conjugate() * b.pose.rotation).coeffs();
        const Eigen::Vector3d down = a.pose.rotation.conjugate() * Eigen::Vector3d(0, 0, -1);
        Eigen::Vector3d u, w;
        aft::gravityTiltBasis(down, u, w);
        truth.gravityTangentBasis << u, w;
        truth.sqrtInformation = random.sqrtInformation(26) * 10;
        truth.residualOffset = random.vector(26, 1);
        Eigen::Matrix<double, 26, 30> J;
        const Vector26 r = residual(truth, a, b, &J);
        const Matrix30 M = J.transpose() * J;
        const Vector30 g = -J.transpose() * r;

        so::VioFactor converted;
        ASSERT_TRUE(aft::vioFactorFromMarginalPrior(M, g, a.pose, a.velocityBias, b.pose,
                                                    b.velocityBias, converted));
        EXPECT_EQ(converted.gravityTangentBasis, truth.gravityTangentBasis);
        EXPECT_TRUE(converted.sqrtInformation.isUpperTriangular());
        const double offset = residual(converted, a, b).squaredNorm() - r.squaredNorm();
        for (const double size : {0.01, 0.3, 1.0}) {
            const auto [a2, b2] = movedPair(a, b, size * Vector30(random.vector(30, 1)));
            const double expected = residual(truth, a2, b2).squaredNorm();
            const double cost = residual(converted, a2, b2).squaredNorm();
            EXPECT_NEAR(cost - offset, expected, 1e-8 * expected) << size;
        }
    }
}

// With a zero prior vector the factor vanishes at the linearisation states;
// a prior without information on the factor's functions gives no factor.
TEST(VioFactorConversionTest, ZeroVectorGivesZeroResidualAndSingularInformationNoFactor) {
    test_support::RandomInputs random(5621);
    const KeyFrameState a = stateOf(random), b = stateOf(random);
    const Eigen::MatrixXd root = random.sqrtInformation(30);
    const Matrix30 M = root.transpose() * root;
    so::VioFactor factor;
    ASSERT_TRUE(aft::vioFactorFromMarginalPrior(M, Vector30::Zero(), a.pose, a.velocityBias, b.pose,
                                                b.velocityBias, factor));
    EXPECT_LE(residual(factor, a, b).cwiseAbs().maxCoeff(), 1e-10);

    const so::VioFactor before = factor;
    Matrix30 singular = M;
    singular.row(27).setZero();  // A's accelerometer bias has no information
    singular.col(27).setZero();
    EXPECT_FALSE(aft::vioFactorFromMarginalPrior(singular, Vector30::Zero(), a.pose, a.velocityBias,
                                                 b.pose, b.velocityBias, factor));
    Matrix30 notFinite = M;
    notFinite(3, 4) = std::nan("");
    EXPECT_FALSE(aft::vioFactorFromMarginalPrior(notFinite, Vector30::Zero(), a.pose,
                                                 a.velocityBias, b.pose, b.velocityBias, factor));
    EXPECT_EQ(factor.sqrtInformation, before.sqrtInformation);
    EXPECT_EQ(factor.residualOffset, before.residualOffset);
}

}  // namespace
