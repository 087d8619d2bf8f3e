/*
 * Tests rigid transforms held as a translation and a quaternion. Group identities are checked on
 * seeded random samples, with a comparison that treats two quaternions of opposite sign as equal.
 * The 4×4 matrix form is the reference for composition, inverse and point mapping, where the right
 * operand of a composition acts first. Hand-picked values then pin down float widening,
 * normalisation and the conversion from a matrix.
 */
#include "util/se3.hpp"

#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr double kPi = 3.141592653589793;

// The order in which constructor arguments are evaluated is unspecified, so compilers may assign
// the draws differently; tests may rely on properties of these samples, not on particular values.
std::vector<util::SE3> sampleTransforms() {
    std::vector<util::SE3> transforms;
    std::mt19937 rng(3);
    std::normal_distribution<double> normal;
    for (int i = 0; i < 8; ++i) {
        Eigen::Quaterniond q(normal(rng), normal(rng), normal(rng), normal(rng));
        q.normalize();
        transforms.emplace_back(Eigen::Vector3d(normal(rng), normal(rng), normal(rng)) * 5, q);
    }
    return transforms;
}

// Equal as rigid motions: same translation, same rotation up to the sign of q.
::testing::AssertionResult sameTransform(const util::SE3& a, const util::SE3& b, double tol) {
    const double translation = (a.translation - b.translation).norm();
    // For unit quaternions the dot product is the cosine of half the angle between the rotations,
    // so this is about angle²/8: a tolerance of 1e-13 admits roughly 9e-7 rad.
    const double rotation = 1 - std::abs(a.rotation.coeffs().dot(b.rotation.coeffs()));
    if (translation <= tol && rotation <= tol)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "translation error " << translation << ", rotation error " << rotation;
}

TEST(SE3, IdentityIsNeutralAndInverseCancels) {
    const util::SE3 identity = util::SE3::identity();
    EXPECT_EQ(identity.rotation.coeffs(), Eigen::Vector4d(0, 0, 0, 1));  // stored x, y, z, w
    for (const util::SE3& a : sampleTransforms()) {
        for (const util::SE3& same :
             {util::SE3::compose(a, identity), util::SE3::compose(identity, a)}) {
            // Exact comparison works because products with 1 and sums with 0 do not round;
            // rescaling the quaternion inside compose could break it.
            EXPECT_EQ(same.translation, a.translation);
            EXPECT_EQ(same.rotation.coeffs(), a.rotation.coeffs());
        }
        // Rounding of translations of a few metres.
        EXPECT_TRUE(sameTransform(util::SE3::compose(a, util::SE3::inverse(a)), identity, 1e-13));
        EXPECT_TRUE(sameTransform(util::SE3::compose(util::SE3::inverse(a), a), identity, 1e-13));
        EXPECT_TRUE(sameTransform(util::SE3::inverse(util::SE3::inverse(a)), a, 1e-13));
    }
}

TEST(SE3, CompositionMatchesMatricesAndPoints) {
    const std::vector<util::SE3> ts = sampleTransforms();
    const Eigen::Vector3d p(0.3, -1.2, 2.5);
    // Eight samples give six overlapping triples. Adding 2 to i, not subtracting it from the
    // unsigned size, avoids wrapping on a short list.
    for (std::size_t i = 0; i + 2 < ts.size(); ++i) {
        const util::SE3& a = ts[i];
        const util::SE3& b = ts[i + 1];
        const util::SE3& c = ts[i + 2];
        const util::SE3 ab = util::SE3::compose(a, b);
        EXPECT_TRUE(
            util::SE3::matrix(ab).isApprox(util::SE3::matrix(a) * util::SE3::matrix(b), 1e-12));
        EXPECT_TRUE(sameTransform(util::SE3::compose(ab, c),
                                  util::SE3::compose(a, util::SE3::compose(b, c)), 1e-12));
        const Eigen::Vector3d mapped = util::SE3::transformPoint(ab, p);
        EXPECT_TRUE(
            mapped.isApprox(util::SE3::transformPoint(a, util::SE3::transformPoint(b, p)), 1e-12));
        EXPECT_TRUE(mapped.isApprox((util::SE3::matrix(ab) * p.homogeneous()).head<3>(), 1e-12));
        EXPECT_TRUE(util::SE3::matrix(util::SE3::inverse(a))
                        .isApprox(util::SE3::matrix(a).inverse(), 1e-12));
        EXPECT_TRUE(sameTransform(util::SE3::fromMatrix(util::SE3::matrix(a)), a, 1e-13));
    }
}

TEST(SE3, FloatOperandIsWidened) {
    const std::vector<util::SE3> ts = sampleTransforms();
    util::SE3Float b;
    b.translation = Eigen::Vector3f(1.1f, -2.2f, 3.3f);
    b.rotation = Eigen::Quaternionf(0.5f, 0.5f, -0.5f, 0.5f);
    // The float literals stay in the double vector so that it carries the same rounding as b; 0.5
    // is exact in both types.
    const util::SE3 widened(Eigen::Vector3d(1.1f, -2.2f, 3.3f),
                            Eigen::Quaterniond(0.5, 0.5, -0.5, 0.5));
    const util::SE3 composed = util::SE3::composeFloat(ts[0], b);
    const util::SE3 expected = util::SE3::compose(ts[0], widened);
    EXPECT_EQ(composed.translation, expected.translation);
    EXPECT_EQ(composed.rotation.coeffs(), expected.rotation.coeffs());
}

TEST(SE3, NormalisationRules) {
    // Quaternion (x, y, z, w) = (0, 0, 1, 1): matrix normalises, rotationMatrix does not.
    const util::SE3 t(Eigen::Vector3d(1, 2, 3), Eigen::Quaterniond(1, 0, 0, 1));
    Eigen::Matrix4d expected;
    expected << 0, -1, 0, 1, 1, 0, 0, 2, 0, 0, 1, 3, 0, 0, 0, 1;
    EXPECT_TRUE(util::SE3::matrix(t).isApprox(expected, 1e-15)) << util::SE3::matrix(t);
    // With z = w = 1 the unnormalised formula gives 1 − 2z² = −1 and 2zw = 2. Normalised, z² = zw
    // = 0.5, which gives the 0 and 1 of the quarter turn above.
    Eigen::Matrix3d raw;
    raw << -1, -2, 0, 2, -1, 0, 0, 0, 1;
    EXPECT_EQ(util::SE3::rotationMatrix(t), raw);

    // A zero quaternion has no direction to scale to, so it must come back as zeros and not as
    // NaN.
    const util::SE3 zero(Eigen::Vector3d(1, 1, 1), Eigen::Quaterniond(0, 0, 0, 0));
    EXPECT_EQ(util::SE3::normalized(zero).rotation.coeffs(), Eigen::Vector4d::Zero());
    EXPECT_NEAR(util::SE3::normalized(t).rotation.norm(), 1.0, 1e-15);
}

// A half turn about x has trace 1 − 1 − 1 = −1 and so w = 0, which rules out recovering the vector
// part by dividing by w.
TEST(SE3, FromMatrixOfAHalfTurnTakesTheDiagonalBranch) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(kPi, Eigen::Vector3d::UnitX()).toRotationMatrix();
    m.topRightCorner<3, 1>() = Eigen::Vector3d(4, 5, 6);
    const util::SE3 t = util::SE3::fromMatrix(m);
    EXPECT_NEAR(std::abs(t.rotation.x()), 1.0, 1e-15);
    EXPECT_NEAR(t.rotation.vec().tail<2>().norm() + std::abs(t.rotation.w()), 0.0, 1e-15);
    EXPECT_EQ(t.translation, Eigen::Vector3d(4, 5, 6));
}

}  // namespace
