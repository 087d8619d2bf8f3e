/*
 * Checks the filter's measurement updates and the gates in front of them against results worked
 * out independently in the tests. The gate tests feed residuals just inside and just outside a
 * limit and compare the returned code. The update tests set a known covariance, compute the
 * expected state and covariance with plain matrix formulas, then run updateLinear, update,
 * applyUpdate or testAndApplyUpdate on filters with the same starting values. Expected values are
 * taken from the filter before the update, since the update overwrites its state and covariance.
 * Random inputs come from fixed seeds, so failures repeat.
 */
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>
#include <Eigen/LU>

#include "odometry/filter/chi_square_quantile.hpp"
#include "odometry/filter/ekf.hpp"
#include "tests/odometry_filter/ekf_test_support.hpp"
#include "tests/support/expect_error.hpp"
#include "util/constant_tables.hpp"

namespace {

using odometry::EKF;

// Factor between a variance in physical units and the same variance as the filter stores it under
// default parameters: R = σ² · kScale. For example σ = 0.02 becomes 0.0004 · 250000 = 100 on the
// diagonal of R.
constexpr double kScale = 250000.0;

// A filter with unit noise scale and zero covariance: with σ = 1 the
// innovation covariance is exactly I and the statistic is exactly Σ r².
std::unique_ptr<EKF> unitGateFilter(const odometry::Parameters& parameters) {
    auto ekf = EKF::create(parameters);
    ekf->setCovariance(Eigen::MatrixXd::Zero(ekf->getStateSize(), ekf->getStateSize()));
    return ekf;
}

// Parameters for the gate tests that need σ to enter the innovation covariance unscaled. With
// noiseScale at 1, kScale does not apply and σ = 1 gives R = I.
odometry::Parameters unitScaleParameters() {
    odometry::Parameters parameters;
    parameters.odometry.noiseScale = 1.0;
    return parameters;
}

// A residual whose statistic Σ r² (computed in floating point) equals `target`
// exactly, if one of the doubles next to √target squares to it.
bool exactSquareRoot(double target, double& root) {
    // The rounded root need not square back to the target, so its neighbours are tried too: the
    // search starts four doubles below and tests eight in a row, from -4 to +3 steps around it.
    double r = std::sqrt(target);
    for (int k = 0; k < 4; ++k)
        r = std::nextafter(r, 0.0);
    // The upward steps head for 10 · target, which lies above √target only for targets over 0.01;
    // the quantiles from one row on are well above that.
    for (int k = 0; k < 8; ++k, r = std::nextafter(r, 10.0 * target)) {
        if (r * r == target) {
            root = r;
            return true;
        }
    }
    // On failure root is left untouched, so the caller must look at the return value first.
    return false;
}

// A measurement with no rows must pass both gates, although an average over zero rows has no value
// of its own. The table entry for zero rows is 0, so an empty sum of 0 is not above its limit.
TEST(EKFGates, EmptyResidualIsAccepted) {
    const odometry::Parameters parameters;
    const auto ekf = EKF::create(parameters);
    // No rows, but the full default width: 17 leading entries plus 20 trail poses of 7 entries
    // each.
    const Eigen::MatrixXd h(0, 157);
    const Eigen::VectorXd empty(0);
    EXPECT_EQ(ekf->testInnovation(empty, h, 1.0), EKF::kGateAccepted);
    EXPECT_EQ(ekf->testUpdate(h, empty, empty, 1.0, 0.5), EKF::kGateAccepted);
    EXPECT_EQ(util::kChiSquare95[0], 0.0);
}

// Pins the comparison at the limit itself: equal is accepted, and the next larger root is
// rejected. This needs a residual whose square is the table value to the last bit, so row counts
// without such a root are skipped and the test stops after three usable ones.
TEST(EKFGates, StatisticEqualToTheQuantileIsAccepted) {
    const odometry::Parameters parameters = unitScaleParameters();
    const auto ekf = unitGateFilter(parameters);
    int tested = 0;
    for (int m = 1; m <= 200 && tested < 3; ++m) {
        const double quantile = util::kChiSquare95[m];
        double root = 0.0;
        if (!exactSquareRoot(quantile, root))
            continue;
        ++tested;
        Eigen::MatrixXd h = Eigen::MatrixXd::Zero(m, 20);
        // With zero covariance H P Hᵀ vanishes whatever H holds, so these ones do not affect the
        // statistic. Rows past the twentieth simply stay zero.
        for (int i = 0; i < m && i < 20; ++i)
            h(i, i) = 1.0;
        Eigen::VectorXd residual = Eigen::VectorXd::Zero(m);
        // All of the statistic sits in one entry, so no rounding from a sum can disturb the
        // equality.
        residual(0) = root;
        const Eigen::VectorXd zero = Eigen::VectorXd::Zero(m);
        EXPECT_EQ(ekf->testInnovation(residual, h, 1.0), EKF::kGateAccepted) << m;
        // Predicting zero makes measured minus predicted the residual exactly. The negative RMSE
        // limit switches that gate off and leaves the chi-square test alone to decide.
        EXPECT_EQ(ekf->testUpdate(h, zero, residual, 1.0, -1.0), EKF::kGateAccepted) << m;
        // One step up in the root moves its square by more than one step of the quantile, so the
        // rounded square is certain to land above the limit.
        residual(0) = std::nextafter(root, 2.0 * root);
        EXPECT_EQ(ekf->testInnovation(residual, h, 1.0), EKF::kGateChiSquareRejected) << m;
        EXPECT_EQ(ekf->testUpdate(h, zero, residual, 1.0, -1.0), EKF::kGateChiSquareRejected) << m;
    }
    // Without this count the test would pass without checking anything if no quantile had an exact
    // root.
    EXPECT_EQ(tested, 3);
}

// Fixes the order of the two gates and what switches them off. When both limits are exceeded the
// RMSE code is returned, a negative σ or limit disables its gate, and NaN counts as a failure
// rather than as a disabled gate.
TEST(EKFGates, RmseBeforeChiSquare) {
    const odometry::Parameters parameters;
    const auto ekf = EKF::create(parameters);
    Eigen::MatrixXd h = Eigen::MatrixXd::Zero(2, 3);
    h(0, 0) = h(1, 1) = 1.0;
    const Eigen::Vector2d predicted(0.0, 0.0);
    // Position variance 1e-10: σ = 1e-3 makes S ≈ σ², so the statistic is
    // about |r|² / 1e-6 (limit 5.99 for two rows), the RMSE |r| / √2.
    struct Case {
        const char* name;
        Eigen::Vector2d measured;
        double sigma, rmseLimit;
        int expected;
    };
    // Worked values: {1e-3, 1e-3} gives a statistic near 2 and an RMSE of 1e-3, so both pass;
    // {3e-3, 3e-3} gives about 18, over 5.99, with an RMSE of only 3e-3; {0.02, 0} has an RMSE of
    // 0.0141, over 0.01. Comparisons with NaN are false, so a bare "statistic > limit" would let
    // the NaN cases through.
    const Case cases[] = {
        {"both pass", {1e-3, 1e-3}, 1e-3, 0.01, EKF::kGateAccepted},
        {"chi-square fails", {3e-3, 3e-3}, 1e-3, 0.01, EKF::kGateChiSquareRejected},
        {"RMSE fails", {0.02, 0.0}, 1.0, 0.01, EKF::kGateRmseRejected},
        {"both fail: RMSE first", {0.1, 0.1}, 1e-3, 0.01, EKF::kGateRmseRejected},
        {"no gates", {10.0, 10.0}, -1.0, -1.0, EKF::kGateAccepted},
        {"RMSE only", {10.0, 10.0}, -1.0, 20.0, EKF::kGateAccepted},
        {"NaN residual",
         {std::numeric_limits<double>::quiet_NaN(), 0.0},
         1e-3,
         -1.0,
         EKF::kGateChiSquareRejected},
        {"NaN sigma",
         {1e-4, 0.0},
         std::numeric_limits<double>::quiet_NaN(),
         -1.0,
         EKF::kGateChiSquareRejected},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ekf->testUpdate(h, predicted, c.measured, c.sigma, c.rmseLimit), c.expected)
            << c.name;
    }
    const Eigen::Vector2d nanResidual(std::numeric_limits<double>::quiet_NaN(), 0.0);
    EXPECT_EQ(ekf->testInnovation(nanResidual, h, 1e-3), EKF::kGateChiSquareRejected);
}

// Past 200 rows testUpdate uses the computed quantile; testInnovation refuses.
TEST(EKFGates, MoreRowsThanTheTable) {
    const odometry::Parameters parameters = unitScaleParameters();
    const auto ekf = unitGateFilter(parameters);
    const int m = 250;
    // The matrix is wider in rows than the state has entries, so the last rows are zero; the zero
    // covariance makes that irrelevant here.
    const Eigen::MatrixXd h = Eigen::MatrixXd::Identity(m, ekf->getStateSize());
    const Eigen::VectorXd zero = Eigen::VectorXd::Zero(m);
    const double quantile = odometry::chiSquareQuantile95(m);
    Eigen::VectorXd residual = Eigen::VectorXd::Zero(m);
    // Here the limit is approached to one part in 1e9 instead of exactly, which leaves room for
    // the rounding of the square root and of the sum.
    residual(0) = std::sqrt(quantile * (1.0 - 1e-9));
    EXPECT_EQ(ekf->testUpdate(h, zero, residual, 1.0, -1.0), EKF::kGateAccepted);
    residual(0) = std::sqrt(quantile * (1.0 + 1e-9));
    EXPECT_EQ(ekf->testUpdate(h, zero, residual, 1.0, -1.0), EKF::kGateChiSquareRejected);
    // The message text is part of the expectation, so a different exception or wording fails the
    // test.
    EXPECT_EQ(test_support::messageOf([&] { ekf->testInnovation(residual, h, 1.0); }),
              "invalid vector subscript");
}

// One state entry measured directly: K = P[:, i] / (P_ii + R),
// x += K (z - x_i), P -= K P[i, :].
TEST(EKFUpdate, ScalarUpdateMatchesClosedForm) {
    struct Case {
        const char* name;
        int entry;
        bool joseph;
    };
    const Case cases[] = {{"position", 1, false}, {"trail", 40, false}, {"joseph", 40, true}};
    for (const Case& c : cases) {
        odometry::Parameters parameters;
        parameters.odometry.josephCovarianceUpdate = c.joseph;
        const auto ekf = EKF::create(parameters);
        const int n = ekf->getStateSize();
        // A dense covariance ties each state entry to the measured one, so an error in any row of
        // the gain shows up.
        ekf->setCovariance(ekf_test::randomCovariance(n, 31, 1e-3));
        const Eigen::VectorXd x = ekf->getState();
        const Eigen::MatrixXd p = ekf->getCovariance();
        const double z = x(c.entry) + 0.05;
        const double noise = 2e-4;

        const Eigen::VectorXd gain = p.col(c.entry) / (p(c.entry, c.entry) + noise);
        Eigen::VectorXd expectedX = x + gain * (z - x(c.entry));
        // The current orientation sits at entries 6 to 9 and is brought back to unit length after
        // the correction; the covariance is not adjusted for that.
        expectedX.segment<4>(6).normalize();
        const Eigen::MatrixXd expectedP = p - gain * p.row(c.entry);

        // Through updateLinear with a Jacobian ending at the measured entry.
        Eigen::MatrixXd h = Eigen::MatrixXd::Zero(1, c.entry + 1);
        h(0, c.entry) = 1.0;
        // updateLinear takes the measured value itself and forms z - Hx on its own, with the noise
        // already in the filter's stored scale.
        ekf->updateLinear(Eigen::VectorXd::Constant(1, z), h,
                          Eigen::MatrixXd::Constant(1, 1, noise));
        EXPECT_LT(ekf_test::relativeDifference(ekf->getState(), expectedX), 1e-14) << c.name;
        EXPECT_LT(ekf_test::relativeDifference(ekf->getCovariance(), expectedP), 1e-12) << c.name;

        // Through update (innovation) and applyUpdate (σ in physical units).
        const auto second = EKF::create(parameters);
        second->setCovariance(p);
        // update takes the innovation instead, so the prior value is subtracted here. Passing z
        // would count the state twice.
        second->update(Eigen::VectorXd::Constant(1, z - x(c.entry)), h,
                       Eigen::MatrixXd::Constant(1, 1, noise));
        EXPECT_LT(ekf_test::relativeDifference(second->getCovariance(), expectedP), 1e-12);
        const auto third = EKF::create(parameters);
        third->setCovariance(p);
        // applyUpdate squares σ and multiplies by the scale, so σ = √(2e-4 / 250000), about
        // 2.8e-5, gives back the same noise of 2e-4.
        third->applyUpdate(h, Eigen::VectorXd::Constant(1, x(c.entry)),
                           Eigen::VectorXd::Constant(1, z), std::sqrt(noise / kScale));
        // applyUpdate renormalises the trail quaternions too.
        Eigen::VectorXd expectedAll = expectedX;
        // Trail orientations start at entry 20 and repeat every 7 entries. Only applyUpdate is
        // compared with this vector; the other two calls are expected to leave the trail
        // quaternions as corrected.
        for (int i = 0; i < 20; ++i)
            expectedAll.segment<4>(20 + 7 * i).normalize();
        EXPECT_LT(ekf_test::relativeDifference(second->getState(), expectedX), 1e-14);
        EXPECT_LT(ekf_test::relativeDifference(third->getState(), expectedAll), 1e-14);
        EXPECT_LT(ekf_test::relativeDifference(third->getCovariance(), expectedP), 1e-12);
    }
}

// The two covariance formulas are equal in exact arithmetic for the optimal gain, so switching the
// parameter may change rounding only. The shapes cover single and many rows, and Jacobians
// narrower than the state.
TEST(EKFUpdate, ShortAndJosephFormsAgree) {
    struct Case {
        int rows;
        int columns;
    };
    const Case cases[] = {{1, 6}, {16, 157}, {40, 157}, {3, 30}};
    for (const Case& c : cases) {
        odometry::Parameters shortForm, joseph;
        joseph.odometry.josephCovarianceUpdate = true;
        const auto a = EKF::create(shortForm);
        const auto b = EKF::create(joseph);
        const int n = a->getStateSize();
        const Eigen::MatrixXd p = ekf_test::randomCovariance(n, 41, 1e-2);
        a->setCovariance(p);
        b->setCovariance(p);
        // randomCovariance serves merely as a source of numbers here. It returns a square matrix,
        // so one large enough for the longer side is built and cut down.
        const Eigen::MatrixXd h = ekf_test::randomCovariance(std::max(c.rows, c.columns), 5)
                                      .topLeftCorner(c.rows, c.columns);
        const Eigen::VectorXd predicted = ekf_test::randomVector(c.rows, 6, 0.1);
        const Eigen::VectorXd measured = ekf_test::randomVector(c.rows, 7, 0.1);
        a->applyUpdate(h, predicted, measured, 0.01);
        b->applyUpdate(h, predicted, measured, 0.01);
        // Exact equality is intended: the choice of form concerns the covariance, and the state
        // correction must be the same to the last bit.
        EXPECT_EQ(a->getState(), b->getState()) << c.rows;
        EXPECT_LT(ekf_test::relativeDifference(a->getCovariance(), b->getCovariance()), 1e-10)
            << c.rows;
        // The covariance shrank.
        EXPECT_LT(a->getCovariance().trace(), p.trace());
    }
}

// The textbook formulas with dense matrices, for Jacobians that read a few
// trail poses (as a track's does) and for dense ones.
TEST(EKFUpdate, MatchesTheKalmanFormulas) {
    struct Case {
        const char* name;
        std::vector<int> poses;  // trail poses read; empty: a dense Jacobian
        int rows;
    };
    const Case cases[] = {{"three poses", {2, 3, 9}, 7}, {"one pose", {0}, 2}, {"dense", {}, 10}};
    for (const Case& c : cases) {
        const odometry::Parameters parameters;
        const auto ekf = EKF::create(parameters);
        const int n = ekf->getStateSize();
        const auto& layout = ekf->getStateLayout();
        const Eigen::MatrixXd p = ekf_test::randomCovariance(n, 51, 1e-2);
        ekf->setCovariance(p);
        const Eigen::MatrixXd random = ekf_test::randomCovariance(n, 52).topRows(c.rows);
        Eigen::MatrixXd h = Eigen::MatrixXd::Zero(c.rows, n);
        if (c.poses.empty())
            h = random;
        for (const int pose : c.poses) {
            // Seven columns starting at the position index cover a whole pose, which relies on the
            // four orientation entries directly following the three position entries.
            h.middleCols<7>(layout.camPositionIndex(pose)) =
                random.middleCols<7>(layout.camPositionIndex(pose));
        }
        if (!c.poses.empty())
            h.col(layout.sft) = random.col(layout.sft);
        const Eigen::VectorXd predicted = ekf_test::randomVector(c.rows, 53, 0.01);
        const Eigen::VectorXd measured = ekf_test::randomVector(c.rows, 54, 0.01);
        const double sigma = 0.02;
        const Eigen::MatrixXd r =
            sigma * sigma * kScale * Eigen::MatrixXd::Identity(c.rows, c.rows);

        const Eigen::MatrixXd s = h * p * h.transpose() + r;
        const Eigen::MatrixXd gain = p * h.transpose() * s.inverse();
        const Eigen::VectorXd y = measured - predicted;
        Eigen::VectorXd expectedX = ekf->getState() + gain * y;
        expectedX.segment<4>(6).normalize();
        for (int i = 0; i < 20; ++i)
            expectedX.segment<4>(20 + 7 * i).normalize();
        const Eigen::MatrixXd expectedP = p - gain * h * p;
        // S is in the stored scale, so its inverse is too small by kScale; multiplying by it gives
        // the statistic in physical units, as the quantile expects.
        const double statistic = kScale * y.dot(s.inverse() * y);

        // The gate agrees with the statistic's side of the quantile.
        const int expectedGate = statistic > util::kChiSquare95[c.rows]
                                     ? EKF::kGateChiSquareRejected
                                     : EKF::kGateAccepted;
        // The gate test must not change the filter: applyUpdate runs next on the same object and
        // is compared with values derived from the original state and covariance.
        EXPECT_EQ(ekf->testUpdate(h, predicted, measured, sigma, -1.0), expectedGate) << c.name;
        ekf->applyUpdate(h, predicted, measured, sigma);
        EXPECT_LT(ekf_test::relativeDifference(ekf->getState(), expectedX), 1e-12) << c.name;
        EXPECT_LT(ekf_test::relativeDifference(ekf->getCovariance(), expectedP), 1e-10) << c.name;
    }
}

// The Jacobian reads entries 3 to 5 only, yet the gain P Hᵀ S⁻¹ has a row for each state entry.
// Cutting the state correction down to the Jacobian's width would leave the trail, which starts at
// entry 17, unmoved.
TEST(EKFUpdate, NarrowJacobianCorrectsTheWholeState) {
    const odometry::Parameters parameters;
    const auto ekf = EKF::create(parameters);
    const int n = ekf->getStateSize();
    ekf->setCovariance(ekf_test::randomCovariance(n, 3, 1e-2));
    const Eigen::VectorXd x = ekf->getState();
    Eigen::MatrixXd h = Eigen::MatrixXd::Zero(3, 6);
    h.block<3, 3>(0, 3).setIdentity();
    ekf->updateLinear(Eigen::Vector3d(0.1, 0.2, 0.3), h, 1e-3 * Eigen::Matrix3d::Identity());
    const Eigen::VectorXd change = ekf->getState() - x;
    EXPECT_GT(change.tail(n - 17).cwiseAbs().minCoeff(), 0.0);
}

// Entries 13 to 15 have neither variance nor correlations, so P Hᵀ is exactly zero and so is the
// gain. Even an innovation of several units must then leave state and covariance bit for bit the
// same.
TEST(EKFUpdate, UnknownEntriesWithZeroCovarianceStayPut) {
    const odometry::Parameters parameters;
    const auto ekf = EKF::create(parameters);
    const int n = ekf->getStateSize();
    Eigen::MatrixXd p = ekf_test::randomCovariance(n, 3, 1e-2);
    // Rows and columns are both cleared to keep the covariance symmetric.
    p.middleRows<3>(13).setZero();
    p.middleCols<3>(13).setZero();
    ekf->setCovariance(p);
    const Eigen::VectorXd x = ekf->getState();
    Eigen::MatrixXd h = Eigen::MatrixXd::Zero(3, 16);
    h.block<3, 3>(0, 13).setIdentity();
    ekf->updateLinear(Eigen::Vector3d(1.0, 2.0, 3.0), h, Eigen::Matrix3d::Identity());
    EXPECT_EQ(ekf->getState(), x);
    EXPECT_EQ(ekf->getCovariance(), p);
}

// Separates the two renormalisation rules: updateLinear treats the current orientation only, so a
// trail quaternion of length 2 survives it, while applyUpdate brings it to length 1. A zero
// quaternion must stay zero in both, as dividing by its norm would give NaN.
TEST(EKFUpdate, QuaternionRenormalisation) {
    odometry::Parameters parameters;
    parameters.odometry.cameraTrailLength = 2;
    const auto makeFilter = [&] {
        auto ekf = EKF::create(parameters);
        Eigen::VectorXd x = ekf->getState();
        x.segment<4>(17 + 3) << 2.0, 0.0, 0.0, 0.0;
        x.segment<4>(6) << 0.0, 0.0, 0.0, 0.0;
        ekf->setState(x);
        return ekf;
    };
    Eigen::MatrixXd h = Eigen::MatrixXd::Zero(1, 1);
    h(0, 0) = 1.0;
    const Eigen::VectorXd one = Eigen::VectorXd::Constant(1, 1.0);
    const auto linear = makeFilter();
    linear->updateLinear(one, h, Eigen::MatrixXd::Constant(1, 1, 1.0));
    EXPECT_EQ(linear->getOrientation(), Eigen::Vector4d::Zero());
    EXPECT_EQ(linear->getCamPoseOrientation(0), Eigen::Vector4d(2.0, 0.0, 0.0, 0.0));
    const auto applied = makeFilter();
    applied->applyUpdate(h, Eigen::VectorXd::Zero(1), one, 1.0);
    EXPECT_EQ(applied->getOrientation(), Eigen::Vector4d::Zero());
    EXPECT_EQ(applied->getCamPoseOrientation(0), Eigen::Vector4d(1.0, 0.0, 0.0, 0.0));
}

}  // namespace

namespace {

// A random Jacobian in paired form over a trail: pairs on poses -1 .. 3 (the
// current pose's position and orientation are apart), a time-shift column and
// a point factor over the touched columns.
odometry::PairedJacobian randomPairedJacobian(const EKF& ekf, int pairs, unsigned seed,
                                              bool statePoint) {
    const odometry::EkfStateLayout& l = ekf.getStateLayout();
    odometry::PairedJacobian h;
    // A state point occupies the last three state entries, so the Jacobian must then span the full
    // state. Otherwise it ends after the orientation of pose 3 and is narrower than the state.
    const int columns = statePoint ? ekf.getStateSize() : l.camOrientationIndex(3) + 4;
    h.reset(2 * pairs, columns);
    // Each pair owns two rows and a 2 × 7 block, three position and four orientation columns. The
    // source matrix is square, hence the minimum size of 7.
    h.poseBlocks =
        ekf_test::randomCovariance(std::max(2 * pairs, 7), seed).topLeftCorner(2 * pairs, 7);
    for (int u = 0; u < pairs; ++u) {
        // Cycles through poses -1 to 3, so pair 5 returns to pose -1 and nine pairs hit most poses
        // twice, as several pairs may share one pose.
        const int pose = u % 5 - 1;
        h.positionColumns[static_cast<std::size_t>(u)] = l.camPositionIndex(pose);
        h.orientationColumns[static_cast<std::size_t>(u)] = l.camOrientationIndex(pose);
    }
    h.timeShiftColumn = l.sft;
    h.timeShiftEntries = ekf_test::randomVector(2 * pairs, seed + 1, 0.1);
    h.pointRows =
        ekf_test::randomCovariance(std::max(2 * pairs, 3), seed + 2).topLeftCorner(2 * pairs, 3);
    for (int pose = -1; pose < 4; ++pose) {
        h.pointColumns.middleCols<3>(l.camPositionIndex(pose)) =
            ekf_test::randomCovariance(3, seed + 3 + pose);
        h.pointColumns.middleCols<3>(l.camOrientationIndex(pose)) =
            ekf_test::randomCovariance(3, seed + 9 + pose);
    }
    h.pointColumns.col(l.sft) = ekf_test::randomVector(3, seed + 20);
    // The point is itself part of the state here, so its derivative with respect to its own three
    // entries is the identity.
    if (statePoint)
        h.pointColumns.rightCols<3>() = Eigen::Matrix3d::Identity();
    return h;
}

}  // namespace

// The paired form gates and updates exactly as testUpdate and applyUpdate do
// with the dense matrix, up to rounding; the covariance comes out symmetric.
TEST(EKFUpdate, PairedJacobianMatchesTheDenseUpdate) {
    struct Case {
        const char* name;
        int pairs;
        bool joseph;
        bool statePoint;
        double gateSigma;
        bool apply;
    };
    // The gate σ and the update σ are separate arguments, so the gate can be varied or switched
    // off while the update noise stays the same.
    const Case cases[] = {
        {"short form", 9, false, false, 1.0, true},
        {"Joseph form", 9, true, false, 1.0, true},
        {"state point", 4, false, true, 1.0, true},
        {"gate only", 9, false, false, 1.0, false},
        {"rejected by the gate", 9, false, false, 1e-6, true},
        {"no chi-square test", 3, false, false, -1.0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters parameters;
        parameters.odometry.cameraTrailLength = 6;
        parameters.odometry.statePointCount = c.statePoint ? 1 : 0;
        parameters.odometry.josephCovarianceUpdate = c.joseph;
        const auto paired = EKF::create(parameters);
        const auto dense = EKF::create(parameters);
        const int n = paired->getStateSize();
        const Eigen::MatrixXd p = ekf_test::randomCovariance(n, 3, 1e-4);
        paired->setCovariance(p);
        dense->setCovariance(p);
        const odometry::PairedJacobian h = randomPairedJacobian(*paired, c.pairs, 11, c.statePoint);
        Eigen::MatrixXd H;
        h.toDense(H);
        const Eigen::VectorXd predicted = ekf_test::randomVector(2 * c.pairs, 5, 1e-3);
        const Eigen::VectorXd measured = ekf_test::randomVector(2 * c.pairs, 6, 1e-3);
        // Dividing by the positive kScale keeps the sign, so -1 still means no chi-square test.
        const double sigma = c.gateSigma / kScale;
        const int gate =
            paired->testAndApplyUpdate(h, predicted, measured, sigma, -1.0, c.apply, 0.002);
        EXPECT_EQ(gate, dense->testUpdate(H, predicted, measured, sigma, -1.0));
        // The dense filter is updated only under the conditions in which the paired call should
        // act. In the other cases it keeps its start values, and the comparisons below then check
        // that the paired call changed nothing.
        if (gate == EKF::kGateAccepted && c.apply)
            dense->applyUpdate(H, predicted, measured, 0.002);
        EXPECT_LT((paired->getState() - dense->getState()).cwiseAbs().maxCoeff(), 1e-12);
        EXPECT_LT(ekf_test::relativeDifference(paired->getCovariance(), dense->getCovariance()),
                  1e-10);
        // Exact symmetry is asked of the short form only, and only after an update has really been
        // applied.
        if (!c.joseph && gate == EKF::kGateAccepted && c.apply) {
            EXPECT_EQ(paired->getCovariance(), paired->getCovariance().transpose());
        }
    }
}
