#include "util/consensus/five_point.hpp"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <Eigen/Geometry>

#include "tests/util/five_point_reference.hpp"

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

// The solver's own eigenvalue routine, least squares and null space replace
// the library's general ones of the earlier solver; both polish every
// solution on the same constraints, so they must find the same essential
// matrices up to rounding, on the kinds of sample the track RANSAC draws and
// on harder ones. (Samples of almost no translation are left out: there the
// matrices are fixed only to about 1e-7 and rounding alone moves them.)
TEST(FivePoint, FindsTheSameMatricesAsTheActionMatrixSolver) {
    struct Case {
        std::string name;
        double rotation;        // largest rotation angle of the second view, rad
        Eigen::Vector3d shift;  // largest translation per axis
        double depth;           // nearest depth of the points
        double depthRange;      // depths from `depth` to `depth` + this
        double spread;          // half-width of the point cloud at depth 1
    };
    const std::vector<Case> cases = {
        {"walking, small motion", 0.05, {0.05, 0.02, 0.05}, 2.0, 6.0, 0.4},
        {"forward", 0.03, {0.01, 0.01, 0.3}, 2.0, 10.0, 0.5},
        {"large motion", 1.0, {1.0, 1.0, 1.0}, 2.0, 4.0, 0.6},
        {"narrow field", 0.05, {0.2, 0.1, 0.1}, 8.0, 4.0, 0.08},
        {"near, wide", 0.2, {0.1, 0.1, 0.1}, 0.5, 1.0, 1.5},
    };
    std::mt19937 engine(99);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        constexpr int kSamples = 1000;
        int same = 0, references = 0;
        for (int trial = 0; trial < kSamples; ++trial) {
            const Eigen::Vector3d axis(unit(engine), unit(engine), unit(engine));
            const Eigen::Matrix3d r =
                Eigen::AngleAxisd(c.rotation * unit(engine), axis.normalized()).toRotationMatrix();
            const Eigen::Vector3d t =
                c.shift.cwiseProduct(Eigen::Vector3d(unit(engine), unit(engine), unit(engine)));
            std::array<Eigen::Vector3d, 5> x1, x2;
            for (int i = 0; i < 5; ++i) {
                const double z = c.depth + c.depthRange * 0.5 * (1.0 + unit(engine));
                const Eigen::Vector3d p(c.spread * z * unit(engine), c.spread * z * unit(engine),
                                        z);
                x1[i] = p;
                x2[i] = r * p + t;
            }
            std::vector<Eigen::Matrix3d> reference, found;
            five_point_reference::solveFivePointByEigenvalues(x1, x2, reference);
            solveFivePoint(x1, x2, found);
            references += static_cast<int>(reference.size());
            // Every matrix of the one is within rounding of a matrix of the other.
            const auto allMatched = [](const std::vector<Eigen::Matrix3d>& from,
                                       const std::vector<Eigen::Matrix3d>& in) {
                for (const Eigen::Matrix3d& e : from) {
                    double nearest = 1e9;
                    for (const Eigen::Matrix3d& f : in)
                        nearest = std::min(nearest, (e - f).norm());
                    if (!(nearest < 1e-9))
                        return false;
                }
                return true;
            };
            same += reference.size() == found.size() && allMatched(reference, found) &&
                    allMatched(found, reference);
        }
        // A sample whose polynomial has a double root, or a pair of complex
        // roots within rounding of the real axis, may differ by one matrix.
        EXPECT_GE(same, kSamples - kSamples / 200) << references << " matrices in the reference";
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
