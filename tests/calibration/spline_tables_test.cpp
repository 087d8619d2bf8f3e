// The constant tables of the uniform B-splines and what they give at the
// start of a segment.

#include "rigcal/spline_tables.hpp"

#include <cmath>
#include <cstdint>

#include <gtest/gtest.h>

#include "rigcal/rd_spline.hpp"

namespace {

using Table = rigcal::SplineTable<5>;

// Fills the table in the order written, outer list by row j and inner list by column i. Nothing
// here checks the shape: an entry that no list supplies stays as Table's default constructor left
// it, so each call passes five rows of five.
Table rows(std::initializer_list<std::initializer_list<double>> values) {
    Table t;
    int j = 0;
    for (const auto& row : values) {
        int i = 0;
        for (double v : row)
            t(j, i++) = v;
        ++j;
    }
    return t;
}

TEST(SplineTables, OrderFiveTablesHaveTheirValues) {
    struct Case {
        const char* name;
        const Table& table;
        double scale;  // the table times this is the integer table below
        Table expected;
    };
    // Row d, column i of the derivative coefficients is i!/(i−d)!, the factor that u^i gains after
    // d derivatives: 4·3 = 12 for d = 2, i = 4. Each cumulative row is the sum of the blending
    // rows from that one down, so its first column reads 1+11+11+1 = 24, then 11+11+1 = 23, 11+1 =
    // 12, 1 and 0.
    const Case cases[] = {
        {"derivative coefficients", rigcal::splineDerivativeCoefficients<5>(), 1.0,
         rows({{1, 1, 1, 1, 1},
               {0, 1, 2, 3, 4},
               {0, 0, 2, 6, 12},
               {0, 0, 0, 6, 24},
               {0, 0, 0, 0, 24}})},
        {"blending", rigcal::splineBlendingMatrix<5>(), 24.0,
         rows({{1, -4, 6, -4, 1},
               {11, -12, -6, 12, -4},
               {11, 12, -6, -12, 6},
               {1, 4, 6, 4, -4},
               {0, 0, 0, 0, 1}})},
        {"cumulative blending", rigcal::splineCumulativeBlendingMatrix<5>(), 24.0,
         rows({{24, 0, 0, 0, 0},
               {23, 4, -6, 4, -1},
               {12, 16, 0, -8, 3},
               {1, 4, 6, 4, -3},
               {0, 0, 0, 0, 1}})},
    };
    for (const Case& c : cases) {
        // Integers over 24 carry one rounding at most.
        EXPECT_LT((c.table * c.scale - c.expected).cwiseAbs().maxCoeff(), 1e-13)
            << c.name << ":\n"
            << c.table * c.scale;
    }
}

TEST(SplineTables, BasisPowersFollowTheDerivativeOrder) {
    const double u = 0.3;
    struct Case {
        Eigen::Matrix<double, 5, 1> actual, expected;
    };
    // Entry i is the derivative of u^i of the order given as second template argument, and entries
    // below that order vanish. The last one of the second derivative is 12·0.3² = 1.08.
    const Case cases[] = {
        {rigcal::baseCoeffsWithTime<5, 0>(u),
         (Eigen::Matrix<double, 5, 1>() << 1, u, u * u, u * u * u, u * u * u * u).finished()},
        {rigcal::baseCoeffsWithTime<5, 1>(u),
         (Eigen::Matrix<double, 5, 1>() << 0, 1, 2 * u, 3 * u * u, 4 * u * u * u).finished()},
        {rigcal::baseCoeffsWithTime<5, 2>(u),
         (Eigen::Matrix<double, 5, 1>() << 0, 0, 2, 6 * u, 12 * u * u).finished()},
    };
    for (const Case& c : cases)
        EXPECT_LT((c.actual - c.expected).cwiseAbs().maxCoeff(), 1e-15) << c.actual.transpose();
}

// At u = 0 the order-5 (quartic) spline is (k_s + 11 k_{s+1} + 11 k_{s+2} +
// k_{s+3}) / 24, knot s+4 not weighing in; the order-4 (cubic) curve of the
// vignetting is (k_s + 4 k_{s+1} + k_{s+2}) / 6.
TEST(SplineTables, SegmentStartWeighsTheFirstKnots) {
    // The start is not zero, so an evaluation that forgot to subtract it would miss the segment
    // start.
    const std::int64_t dt = 20000000, start = 1000;
    rigcal::RdSpline<3, 5> quartic(dt, start);
    rigcal::RdSpline<1, 4> cubic(dt, start);
    // Nine knots are just enough for s = 4 below, where the order-5 spline spans knots 4 to 8.
    for (int k = 0; k < 9; ++k) {
        quartic.knotsPushBack(Eigen::Vector3d(k * k, std::sin(k), 1.0 / (k + 1)));
        cubic.knotsPushBack(Eigen::Matrix<double, 1, 1>(std::cos(k) + k));
    }
    for (int s = 0; s <= 4; ++s) {
        const auto& q = quartic.getKnots();
        const Eigen::Vector3d expected = (q[s] + 11 * q[s + 1] + 11 * q[s + 2] + q[s + 3]) / 24;
        EXPECT_LT((quartic.evaluate<0>(start + s * dt) - expected).norm(), 1e-14) << "s " << s;
        const auto& c = cubic.getKnots();
        const double expectedCubic = (c[s][0] + 4 * c[s + 1][0] + c[s + 2][0]) / 6;
        EXPECT_NEAR(cubic.evaluate<0>(start + s * dt)[0], expectedCubic, 1e-14) << "s " << s;
    }
}

}  // namespace
