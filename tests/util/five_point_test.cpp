#include "util/consensus/five_point.hpp"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <Eigen/Geometry>

namespace {

using util::consensus::solveFivePoint;

Eigen::Matrix3d skew(const Eigen::Vector3d& v) {
    Eigen::Matrix3d m;
    m << 0, -v.z(), v.y(), v.z(), 0, -v.x(), -v.y(), v.x(), 0;
    return m;
}

// How far `e` is from a multiple of `truth` (both of unit norm).
double distanceUpToSign(const Eigen::Matrix3d& e, const Eigen::Matrix3d& truth) {
    return std::min((e - truth).norm(), (e + truth).norm());
}

TEST(FivePoint, FindsTheTrueEssentialMatrixAndOnlyValidOnes) {
    struct Case {
        std::string name;
        Eigen::Vector3d axisAngle;    // rotation of the second view
        Eigen::Vector3d translation;  // x2 = R·x1 + t
        double depth;                 // mean depth of the points
        double spread;                // half-width of the point cloud
    };
    const std::vector<Case> cases = {
        {"sideways", {0.02, -0.05, 0.01}, {0.3, 0.0, 0.0}, 5.0, 2.0},
        {"forward", {0.0, 0.03, 0.0}, {0.0, 0.0, -0.5}, 4.0, 2.0},
        {"large rotation", {0.4, 0.9, -0.3}, {0.1, -0.2, 0.05}, 6.0, 3.0},
        {"small baseline", {0.001, 0.002, 0.0}, {0.01, 0.002, 0.001}, 5.0, 2.0},
        {"narrow field", {0.05, 0.0, 0.02}, {0.2, 0.1, 0.0}, 10.0, 0.8},
        {"near points", {-0.1, 0.2, 0.05}, {0.05, 0.05, 0.1}, 1.0, 0.5},
    };
    std::mt19937 engine(12);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Eigen::Matrix3d r =
            Eigen::AngleAxisd(c.axisAngle.norm(), c.axisAngle.normalized()).toRotationMatrix();
        const Eigen::Matrix3d truth = skew(c.translation) * r / (skew(c.translation) * r).norm();
        for (int trial = 0; trial < 20; ++trial) {
            std::array<Eigen::Vector3d, 5> x1, x2;
            for (int i = 0; i < 5; ++i) {
                const Eigen::Vector3d p(c.spread * unit(engine), c.spread * unit(engine),
                                        c.depth * (1.0 + 0.3 * unit(engine)));
                const Eigen::Vector3d q = r * p + c.translation;
                x1[i] = p / p.z();
                x2[i] = q / q.z();
            }
            std::vector<Eigen::Matrix3d> essentials(1, Eigen::Matrix3d::Zero());
            const int count = solveFivePoint(x1, x2, essentials);
            ASSERT_EQ(essentials.size(), static_cast<std::size_t>(count) + 1);  // appended
            ASSERT_GE(count, 1);
            EXPECT_LE(count, 10);
            double best = 1e9;
            for (int k = 1; k <= count; ++k) {
                const Eigen::Matrix3d& e = essentials[k];
                best = std::min(best, distanceUpToSign(e, truth));
                EXPECT_NEAR(e.norm(), 1.0, 1e-12);
                for (int i = 0; i < 5; ++i)
                    EXPECT_LT(std::abs(x2[i].normalized().dot(e * x1[i].normalized())), 1e-9);
                // An essential matrix: two equal singular values and one zero.
                const Eigen::Vector3d sv = Eigen::JacobiSVD<Eigen::Matrix3d>(e).singularValues();
                EXPECT_LT(sv(2), 1e-8);
                EXPECT_NEAR(sv(0), sv(1), 1e-7);
            }
            EXPECT_LT(best, 1e-7) << "trial " << trial;
        }
    }
}

TEST(FivePoint, DegenerateSamplesGiveNoMatrices) {
    const Eigen::Vector3d p(0.1, -0.2, 1.0);
    const std::array<Eigen::Vector3d, 5> same{p, p, p, p, p};
    std::array<Eigen::Vector3d, 5> withNan = same;
    withNan[2].x() = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::string name;
        std::array<Eigen::Vector3d, 5> points;
    };
    const std::vector<Case> cases = {{"one point five times", same}, {"not a number", withNan}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Eigen::Matrix3d> essentials;
        EXPECT_EQ(solveFivePoint(c.points, c.points, essentials), 0);
        EXPECT_TRUE(essentials.empty());
    }
}

}  // namespace
