/*
 * Checks the 26-row residual of a factor that ties two key-frame states together, each state being
 * a position, a quaternion and a nine-vector. randomSetup draws a record and six parameter blocks
 * from one seed, and residuals passes them through VioFactor::evaluate. The tests compare rows
 * with values worked out separately, or compare the rows before and after a change of state. With
 * unit weights a row reads as a plain error; with random weights only differences between two
 * evaluations are checked.
 */
#include "slam/optimization/vio_factor.hpp"

#include <gtest/gtest.h>

#include "tests/slam_optimization/residual_kind_cases.hpp"

namespace {

using residual_cases::quaternion;
using residual_cases::stored;
using slam::optimization::VioFactor;
using test_support::ParameterBlocks;
using test_support::RandomInputs;
using test_support::values;

// Two random key-frame states and a factor linearised at other states.
struct Linearised {
    VioFactor record;
    ParameterBlocks state;
};

Linearised randomSetup(unsigned seed, bool unitWeights) {
    RandomInputs random(seed);
    Linearised s;
    s.record.referenceRelativeOrientation = random.orientation();
    s.record.gravityTangentBasis = residual_cases::tiltBasis(random.orientation());
    // Skipping these two leaves the record's own defaults, which the unit-weight tests rely on to
    // see the raw error.
    if (!unitWeights) {
        s.record.sqrtInformation = random.sqrtInformation(26);
        s.record.residualOffset = random.vector(26, 1);
    }
    // Blocks 0 to 2 belong to state A and 3 to 5 to state B. The braces evaluate left to right, so
    // the draws come in a fixed order.
    s.state = {values(random.vector3(5)),    values(random.orientation()),
               values(random.vector(9, 1)),  values(random.vector3(5)),
               values(random.orientation()), values(random.vector(9, 1))};
    return s;
}

Eigen::VectorXd residuals(const VioFactor& record, const ParameterBlocks& state) {
    return test_support::evaluateBlock<double>(
               [&](const double* const* p, double* r, double** j) {
                   return VioFactor::evaluate(record, p, r, j);
               },
               state, 26, {})
        .residuals;
}

TEST(VioFactorTest, UnitWeightsGiveTheErrorVector) {
    const Linearised s = randomSetup(61, true);
    const Eigen::VectorXd r = residuals(s.record, s.state);
    // These rows copy the last six entries of each nine-vector, so equality is exact: k = 4 pairs
    // r[24] with state[5][7].
    for (int k = 0; k < 6; ++k) {
        EXPECT_EQ(r[14 + k], s.state[2][3 + k]);
        EXPECT_EQ(r[20 + k], s.state[5][3 + k]);
    }
    const Eigen::Quaterniond qA = quaternion(Eigen::Vector4d(s.state[1].data()));
    const Eigen::Vector3d dp =
        Eigen::Vector3d(s.state[3].data()) - Eigen::Vector3d(s.state[0].data());
    // The conjugate of qA turns world vectors into A's frame: the position difference in rows 2 to
    // 4, A's first three entries in rows 8 to 10.
    EXPECT_LE((r.segment<3>(2) - qA.conjugate() * dp).norm(), 1e-12);
    EXPECT_LE((r.segment<3>(8) - qA.conjugate() * Eigen::Vector3d(s.state[2].data())).norm(),
              1e-12);
}

TEST(VioFactorTest, InvariantUnderCommonTranslationAndYaw) {
    const Linearised s = randomSetup(62, false);
    const Eigen::VectorXd r = residuals(s.record, s.state);
    struct Case {
        const char* name;
        Eigen::Quaterniond rotation;
        Eigen::Vector3d translation;
        bool invariant;
    };
    const Case cases[] = {
        {"translation", Eigen::Quaterniond::Identity(), Eigen::Vector3d(3, -40, 7), true},
        {"yaw", Eigen::Quaterniond(Eigen::AngleAxisd(1.1, Eigen::Vector3d::UnitZ())),
         Eigen::Vector3d::Zero(), true},
        {"yaw and translation",
         Eigen::Quaterniond(Eigen::AngleAxisd(-2.5, Eigen::Vector3d::UnitZ())),
         Eigen::Vector3d(-1, 2, 0.5), true},
        {"horizontal axis", Eigen::Quaterniond(Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitX())),
         Eigen::Vector3d::Zero(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Eigen::VectorXd other =
            residuals(s.record, residual_cases::movedTogether(s.state, c.rotation, c.translation));
        if (c.invariant) {
            EXPECT_LE((other - r).cwiseAbs().maxCoeff(), 1e-9);
        } else {
            // Without a case that must change, a residual that ignored the state would pass as
            // invariant.
            EXPECT_GT((other - r).cwiseAbs().maxCoeff(), 1e-3);
        }
    }
    // Rotating about a horizontal axis changes the tilt rows of the error.
    Linearised unit = randomSetup(62, true);
    // Unit weights keep rows 0 and 1 apart from the others, which a full weight matrix could mix.
    const Eigen::VectorXd e = residuals(unit.record, unit.state);
    const Eigen::VectorXd tilted = residuals(
        unit.record,
        residual_cases::movedTogether(
            unit.state, Eigen::Quaterniond(Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitY())),
            Eigen::Vector3d::Zero()));
    EXPECT_GT((tilted.head<2>() - e.head<2>()).norm(), 1e-3);
}

TEST(VioFactorTest, OppositeQuaternionsAndSingleBiasChanges) {
    const Linearised s = randomSetup(63, true);
    const Eigen::VectorXd e = residuals(s.record, s.state);
    for (const int q : {1, 4}) {
        ParameterBlocks flipped = s.state;
        for (double& v : flipped[q])
            v = -v;
        // Rotations are quadratic in the quaternion, and the log maps −p to the
        // same rotation vector as p.
        EXPECT_LE((residuals(s.record, flipped) - e).cwiseAbs().maxCoeff(), 1e-12);
    }
    ParameterBlocks changed = s.state;
    changed[5][7] += 0.3;  // the accelerometer bias of B
    Eigen::VectorXd d = residuals(s.record, changed) - e;
    EXPECT_NEAR(d[24], 0.3, 1e-12);
    // Clearing the one expected change lets the next check demand that the other 25 rows are
    // exactly equal.
    d[24] = 0;
    EXPECT_EQ(d.cwiseAbs().maxCoeff(), 0);
}

}  // namespace
