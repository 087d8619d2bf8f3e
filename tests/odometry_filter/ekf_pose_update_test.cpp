// Position, altitude, orientation and pose-list updates against the Kalman
// update in closed form, with the Jacobians and measurements written out here
// from their definitions.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <Eigen/Dense>

#include "odometry/filter/ekf.hpp"
#include "tests/odometry_filter/ekf_test_support.hpp"
#include "tests/support/expect_error.hpp"

namespace {

using odometry::EKF;
using Pose = EKF::PoseMeasurement;

// Factor between physical variances and the filter's covariance; expectClosedForm applies it to R,
// so the tests state their noise in physical units.
constexpr double kScale = 250000.0;
// Trail poses 0 to 3 are valid, and index 4 is the first one refused. Loops over all poses run
// from -1, the current pose, up to this bound.
constexpr int kTrailLength = 4;

odometry::Parameters trailParameters() {
    odometry::Parameters parameters;
    parameters.odometry.cameraTrailLength = kTrailLength;
    return parameters;
}

// Four independent normal draws, normalised, give a direction without preference, so the
// quaternions cover all orientations.
Eigen::Vector4d randomUnitQuaternion(std::mt19937& rng) {
    std::normal_distribution<double> normal;
    Eigen::Vector4d q(normal(rng), normal(rng), normal(rng), normal(rng));
    // q and -q are the same rotation; this picks the one with a non-negative scalar part.
    if (q(0) < 0)
        q = -q;
    return q.normalized();
}

// A filter with random positions and unit quaternions everywhere and a random
// full covariance (seeded: equal seeds give equal filters).
std::unique_ptr<EKF> randomFilter(const odometry::Parameters& parameters, unsigned seed) {
    auto ekf = EKF::create(parameters);
    const odometry::EkfStateLayout& l = ekf->getStateLayout();
    // The state uses the seed itself and the covariance seed + 100, so each is reproducible on its
    // own.
    std::mt19937 rng(seed);
    std::normal_distribution<double> normal;
    Eigen::VectorXd x = ekf->getState();
    for (int pose = -1; pose < kTrailLength; ++pose) {
        // Single-precision values, so that an altitude can be consistent.
        x.segment<3>(l.camPositionIndex(pose)) =
            Eigen::Vector3f(normal(rng), normal(rng), normal(rng)).cast<double>();
        x.segment<4>(l.camOrientationIndex(pose)) = randomUnitQuaternion(rng);
    }
    ekf->setState(x);
    ekf->setCovariance(ekf_test::randomCovariance(ekf->getStateSize(), seed + 100, 1e-2 * kScale));
    return ekf;
}

// The stacked linear measurement z = H x + noise, R in physical units.
struct Linear {
    // One row per measured number, one column per state entry.
    Eigen::MatrixXd h;
    Eigen::VectorXd z;
    // Not yet multiplied by kScale; that happens where the innovation covariance is formed.
    Eigen::MatrixXd r;
};

// x + K (z − H x) and P − K H P, the current quaternion (and with
// `allQuaternions` every one) renormalised, P symmetrised.
void expectClosedForm(const EKF& before, const EKF& after, const Linear& m, bool allQuaternions) {
    // Here `before` must be an untouched twin of the filter that was updated; its P is read by
    // reference.
    const Eigen::VectorXd x = before.getState();
    const Eigen::MatrixXd& p = before.getCovariance();
    // P is in scaled units already, so R has to be brought to the same units before the two are
    // added.
    const Eigen::MatrixXd s = m.h * p * m.h.transpose() + kScale * m.r;
    const Eigen::MatrixXd gain = p * m.h.transpose() * s.inverse();
    Eigen::VectorXd expected = x + gain * (m.z - m.h * x);
    const odometry::EkfStateLayout& l = before.getStateLayout();
    // With the flag off the loop runs once, for pose -1; with it on, it also covers trail poses 0
    // to 3.
    for (int pose = -1; pose < (allQuaternions ? kTrailLength : 0); ++pose)
        expected.segment<4>(l.camOrientationIndex(pose)).normalize();
    Eigen::MatrixXd expectedP = p - gain * m.h * p;
    // The matrix appears on both sides together with its transpose, so eval() forces a temporary;
    // without it Eigen would read entries already overwritten.
    expectedP = (0.5 * (expectedP + expectedP.transpose())).eval();
    EXPECT_LT(ekf_test::relativeDifference(after.getState(), expected), 1e-12);
    EXPECT_LT(ekf_test::relativeDifference(after.getCovariance(), expectedP), 1e-11);
}

// Rows selecting `size` entries from `column` on.
void addSelection(Linear& m, int row, int column, int size, double weight) {
    // Adds to what is there, so the matrix must start at zero. A weight of -1 subtracts a pose, as
    // relative measurements need.
    m.h.block(row, column, size, size) += weight * Eigen::MatrixXd::Identity(size, size);
}

Linear emptyLinear(int rows, int stateSize) {
    return {Eigen::MatrixXd::Zero(rows, stateSize), Eigen::VectorXd::Zero(rows),
            Eigen::MatrixXd::Zero(rows, rows)};
}

// A list of poses measured at their state values plus `offset` times a fixed
// perturbation (positions by up to 0.05 m, quaternions by up to 0.03).
std::vector<Pose> measuredPoses(const EKF& ekf, const std::vector<int>& indices, double offset) {
    std::vector<Pose> poses;
    for (std::size_t e = 0; e < indices.size(); ++e) {
        // Counts entries from 1 so that each one is perturbed differently. With offset 1 the first
        // two positions move by (0.05, -0.03, 0.02) and (0.05, -0.06, 0.04), so their difference
        // is off by (0, -0.03, 0.02) and relative updates have something to correct.
        const double k = static_cast<double>(e + 1);
        Pose pose;
        pose.poseIndex = indices[e];
        pose.position = ekf.getCamPosePosition(indices[e]) +
                        offset * Eigen::Vector3d(0.05, -0.03 * k, 0.02 * k);
        // Not renormalised after the perturbation; with offset 0 it is exactly the state's
        // quaternion.
        pose.orientation = ekf.getCamPoseOrientation(indices[e]) +
                           offset * Eigen::Vector4d(0.01, -0.02, 0.03 / k, 0.01 * k);
        poses.push_back(pose);
    }
    return poses;
}

// updatePoses and updateRelativePoses written out: one 7-row (3 without the
// orientation) block per entry, or per pair of consecutive entries with the
// older one negated.
Linear poseListRows(const EKF& ekf, const std::vector<Pose>& poses, double variance,
                    bool withOrientation, bool relative) {
    const int rowsPerBlock = withOrientation ? 7 : 3;
    // Relative lists have one block fewer than poses: three poses with orientation give two blocks
    // of 7, so 14 rows.
    const int blocks = static_cast<int>(poses.size()) - (relative ? 1 : 0);
    Linear m = emptyLinear(rowsPerBlock * blocks, ekf.getStateSize());
    // The variance belongs to each row as it stands. Neighbouring relative blocks share a pose,
    // yet their noises are taken as independent.
    m.r = variance * Eigen::MatrixXd::Identity(m.z.size(), m.z.size());
    const odometry::EkfStateLayout& l = ekf.getStateLayout();
    for (int b = 0; b < blocks; ++b) {
        const int row = rowsPerBlock * b;
        // Visits one entry for an absolute block, or entries b and b + 1 for a relative one.
        for (int e = b; e <= b + (relative ? 1 : 0); ++e) {
            const Pose& pose = poses[static_cast<std::size_t>(e)];
            // The earlier entry of a pair is subtracted: the list {3, 1, -1} measures pose 1 minus
            // pose 3, then the current pose minus pose 1.
            const double w = relative && e == b ? -1.0 : 1.0;
            addSelection(m, row, l.camPositionIndex(pose.poseIndex), 3, w);
            m.z.segment<3>(row) += w * pose.position;
            if (withOrientation) {
                // The difference is taken between quaternion components, not as a relative
                // rotation, which keeps the measurement linear in the state.
                addSelection(m, row + 3, l.camOrientationIndex(pose.poseIndex), 4, w);
                m.z.segment<4>(row + 3) += w * pose.orientation;
            }
        }
    }
    return m;
}

// Runs each kind of update twice, once measuring exactly what the state says and once with a known
// error, and compares both with the same linear formula.
TEST(EKFPoseUpdates, ZeroResidualWhenConsistentAndKnownOffsetsByTheClosedForm) {
    const odometry::Parameters parameters = trailParameters();
    Eigen::Matrix3d covariance;
    // The off-diagonal terms make sure that the whole matrix reaches the filter, not just its
    // diagonal.
    covariance << 2e-4, 1e-5, 0, 1e-5, 3e-4, -2e-5, 0, -2e-5, 1e-4;
    const Eigen::Matrix2d horizontal = covariance.topLeftCorner<2, 2>();

    struct Case {
        std::string name;
        // Applies the update with the measurement offset by `offset` times a
        // fixed perturbation, and returns the same measurement written out.
        std::function<Linear(EKF&, double offset)> apply;
        // Whether this update renormalises every quaternion or just the current one. In the cases
        // below, position and altitude updates do the latter, orientation and pose-list updates
        // the former.
        bool allQuaternions;
    };
    // Each of these builders returns the function for one case. The pose is captured by value
    // because the parameter is gone once the builder returns, while the covariance outlives all
    // cases.
    const auto position = [&](int pose) {
        return [&, pose](EKF& ekf, double offset) {
            const int b = ekf.getStateLayout().camPositionIndex(pose);
            Linear m = emptyLinear(3, ekf.getStateSize());
            addSelection(m, 0, b, 3, 1.0);
            // Read before the update below, so the measurement is relative to the prior state,
            // which the closed form also starts from.
            m.z = ekf.getCamPosePosition(pose) + offset * Eigen::Vector3d(0.1, -0.2, 0.05);
            m.r = covariance;
            ekf.updatePosition(m.z, covariance, pose);
            return m;
        };
    };
    const auto horizontalPosition = [&](int pose) {
        return [&, pose](EKF& ekf, double offset) {
            const int b = ekf.getStateLayout().camPositionIndex(pose);
            Linear m = emptyLinear(2, ekf.getStateSize());
            // Selects x and y; the height can change through correlations alone.
            addSelection(m, 0, b, 2, 1.0);
            m.z = ekf.getCamPosePosition(pose).head<2>() + offset * Eigen::Vector2d(-0.1, 0.3);
            m.r = horizontal;
            ekf.updateHorizontalPosition(m.z, horizontal, pose);
            return m;
        };
    };
    const auto altitude = [&](int pose) {
        return [pose](EKF& ekf, double offset) {
            const int b = ekf.getStateLayout().camPositionIndex(pose);
            Linear m = emptyLinear(1, ekf.getStateSize());
            m.h(0, b + 2) = 1;
            // Rounded to float once, and the same value goes to the filter and to the closed form.
            // With offset 0 nothing is lost, as the state's positions were drawn in single
            // precision.
            const float measured =
                static_cast<float>(ekf.getCamPosePosition(pose).z() + 0.25 * offset);
            m.z(0) = static_cast<double>(measured);
            // updateAltitude takes a standard deviation, unlike the other updates here, so it is
            // squared for R.
            m.r(0, 0) = 0.02 * 0.02;
            ekf.updateAltitude(measured, 0.02, pose);
            return m;
        };
    };
    const auto orientation = [&](int pose) {
        return [pose](EKF& ekf, double offset) {
            const int o = ekf.getStateLayout().camOrientationIndex(pose);
            Linear m = emptyLinear(4, ekf.getStateSize());
            addSelection(m, 0, o, 4, 1.0);
            // The perturbation has length 0.037, so the product with the state's quaternion stays
            // positive and the measurement is used without a change of sign.
            m.z = ekf.getCamPoseOrientation(pose) + offset * Eigen::Vector4d(0.02, -0.03, 0.01, 0);
            m.r = 1e-3 * Eigen::Matrix4d::Identity();
            ekf.updateOrientation(m.z, 1e-3, pose);
            return m;
        };
    };
    // Captures by value, since the index list is a parameter that does not outlive this call.
    const auto poseList = [](std::vector<int> indices, bool withOrientation, bool relative) {
        return [=](EKF& ekf, double offset) {
            // The poses and their rows are computed before the filter changes; after the update
            // the getters would return corrected poses.
            const std::vector<Pose> poses = measuredPoses(ekf, indices, offset);
            const Linear m = poseListRows(ekf, poses, 1e-3, withOrientation, relative);
            if (relative) {
                ekf.updateRelativePoses(poses, 1e-3, withOrientation);
            } else {
                ekf.updatePoses(poses, 1e-3, withOrientation);
            }
            return m;
        };
    };
    // Covers current and trail poses for the single-pose updates, and lists that skip poses or, as
    // {2, 0, 1}, do not follow the trail's order.
    const std::vector<Case> cases = {
        {"position, current pose", position(-1), false},
        {"position, trail pose 2", position(2), false},
        {"horizontal position, current pose", horizontalPosition(-1), false},
        {"horizontal position, trail pose 3", horizontalPosition(3), false},
        {"altitude, current pose", altitude(-1), false},
        {"altitude, trail pose 1", altitude(1), false},
        {"orientation, current pose", orientation(-1), true},
        {"orientation, trail pose 2", orientation(2), true},
        {"poses with orientation", poseList({-1, 1, 3}, true, false), true},
        {"poses without orientation", poseList({0, 2}, false, false), true},
        {"relative poses with orientation", poseList({3, 1, -1}, true, true), true},
        {"relative poses without orientation", poseList({2, 0, 1}, false, true), true},
    };
    for (const Case& c : cases) {
        for (const double offset : {0.0, 1.0}) {
            SCOPED_TRACE(c.name + (offset == 0 ? ", consistent" : ", offset"));
            // Equal seeds give equal filters: this one keeps the prior while the other is updated.
            const auto before = randomFilter(parameters, 7);
            const auto ekf = randomFilter(parameters, 7);
            const Linear m = c.apply(*ekf, offset);
            expectClosedForm(*before, *ekf, m, c.allQuaternions);
            if (offset == 0) {
                // Nothing to correct: only the covariance changes.
                EXPECT_LT((ekf->getState() - before->getState()).cwiseAbs().maxCoeff(), 1e-14);
                // The gain does not depend on the residual, so uncertainty shrinks even when the
                // measurement agrees.
                EXPECT_LT(ekf->getCovariance().trace(), before->getCovariance().trace());
            } else {
                // Shows that the offset really moved the state, so the comparison above is not
                // between two unchanged vectors.
                EXPECT_GT((ekf->getState() - before->getState()).cwiseAbs().maxCoeff(), 1e-3);
            }
        }
    }
}

// Compared exactly, so the two forms have to go through the same arithmetic, not merely agree
// closely.
TEST(EKFPoseUpdates, VarianceFormIsTheCovarianceFormWithAScaledIdentity) {
    const odometry::Parameters parameters = trailParameters();
    for (const int pose : {-1, 3}) {
        const auto a = randomFilter(parameters, 3);
        const auto b = randomFilter(parameters, 3);
        const Eigen::Vector3d measured(0.3, -0.1, 2.0);
        a->updatePositionWithVariance(measured, 4e-4, pose);
        b->updatePosition(measured, 4e-4 * Eigen::Matrix3d::Identity(), pose);
        EXPECT_EQ(a->getState(), b->getState());
        EXPECT_EQ(a->getCovariance(), b->getCovariance());
    }
}

// The update compares the measurement with the state's quaternion and uses whichever sign lies
// nearer; the three blocks cover a flipped, an undecided and a trail measurement.
TEST(EKFPoseUpdates, OrientationSignRule) {
    const odometry::Parameters parameters = trailParameters();
    // A measurement and its negation are the same orientation.
    {
        const auto a = randomFilter(parameters, 5);
        const auto b = randomFilter(parameters, 5);
        const Eigen::Vector4d q =
            (a->getOrientation() + Eigen::Vector4d(0.1, 0, -0.1, 0.05)).normalized();
        a->updateOrientation(q, 1e-3, -1);
        b->updateOrientation(-q, 1e-3, -1);
        // Bit for bit equal, which means the sign is settled before anything else is computed from
        // the measurement.
        EXPECT_EQ(a->getState(), b->getState());
        EXPECT_EQ(a->getCovariance(), b->getCovariance());
    }
    // Exactly orthogonal to the state's quaternion: used negated.
    {
        const auto before = randomFilter(parameters, 5);
        const auto ekf = randomFilter(parameters, 5);
        const Eigen::Vector4d s = ekf->getOrientation();
        // Swapping within pairs and negating one of each gives products that cancel: -s1 s0 + s0
        // s1 - s3 s2 + s2 s3. The assertion makes sure that the sum is exactly zero, as a tiny
        // residue would decide the sign instead.
        const Eigen::Vector4d orthogonal(-s(1), s(0), -s(3), s(2));
        ASSERT_EQ(orthogonal.dot(s), 0.0);
        ekf->updateOrientation(orthogonal, 1e-3, -1);
        Linear m = emptyLinear(4, ekf->getStateSize());
        addSelection(m, 0, ekf->getStateLayout().ori, 4, 1.0);
        // At a product of zero the closed form has to use the negated measurement.
        m.z = -orthogonal;
        m.r = 1e-3 * Eigen::Matrix4d::Identity();
        expectClosedForm(*before, *ekf, m, true);
    }
    // A trail pose's measurement takes its sign from that pose's own
    // quaternion, even when the current orientation would say otherwise.
    {
        const auto ekf = randomFilter(parameters, 9);
        const int pose = 2;
        const int o = ekf->getStateLayout().camOrientationIndex(pose);
        Eigen::VectorXd x = ekf->getState();
        const Eigen::Vector4d own = x.segment<4>(o);
        // Current and trail quaternion are now opposite, so a sign taken from the current one
        // would flip the measurement.
        x.segment<4>(ekf->getStateLayout().ori) = -own;
        ekf->setState(x);
        // randomFilter can no longer supply the prior, because the state was altered; it is copied
        // into a new filter instead.
        const auto before = EKF::create(parameters);
        before->setState(ekf->getState());
        before->setCovariance(ekf->getCovariance());
        const Eigen::Vector4d measured = (own + Eigen::Vector4d(0.02, 0.01, -0.02, 0)).normalized();
        ekf->updateOrientation(measured, 1e-3, pose);
        Linear m = emptyLinear(4, ekf->getStateSize());
        addSelection(m, 0, o, 4, 1.0);
        // Used as given: its product with the trail pose's own quaternion is positive.
        m.z = measured;
        m.r = 1e-3 * Eigen::Matrix4d::Identity();
        expectClosedForm(*before, *ekf, m, true);
        // The pose moved towards the measurement, not towards its negation.
        EXPECT_LT((ekf->getCamPoseOrientation(pose) - measured).norm(), (own - measured).norm());
    }
}

// Covers the inputs that yield no rows at all: empty lists, a relative list with one pose, and a
// pair that names the same pose twice.
TEST(EKFPoseUpdates, ListsThatMeasureNothingChangeNothing) {
    const odometry::Parameters parameters = trailParameters();
    const auto ekf = randomFilter(parameters, 11);
    // Slightly asymmetric, so that a symmetrisation would show.
    Eigen::MatrixXd p = ekf->getCovariance();
    p(0, 1) += 1e-9;
    ekf->setCovariance(p);
    const Eigen::VectorXd x = ekf->getState();
    const std::vector<Pose> one = measuredPoses(*ekf, {1}, 1.0);
    // The two entries carry different measured values, so a pair with a real residual is still
    // ignored when both name pose 2.
    const std::vector<Pose> samePose = measuredPoses(*ekf, {2, 2}, 1.0);
    ekf->updatePoses({}, 1e-3, true);
    ekf->updateRelativePoses({}, 1e-3, true);
    ekf->updateRelativePoses(one, 1e-3, true);
    // A pair naming one pose twice has no difference to measure.
    ekf->updateRelativePoses(samePose, 1e-3, true);
    ekf->updateRelativePoses(samePose, 1e-3, false);
    // Exact comparison, so even a renormalisation or symmetrisation of otherwise unchanged values
    // would fail.
    EXPECT_EQ(ekf->getState(), x);
    EXPECT_EQ(ekf->getCovariance(), p);

    // Such a pair is left out of a longer list: the rest is measured alone.
    for (const bool withOrientation : {true, false}) {
        const auto a = randomFilter(parameters, 12);
        const auto b = randomFilter(parameters, 12);
        // The pairs are (2, 2) and (2, 0). Erasing the first entry below leaves the second
        // measurement of pose 2 and that of pose 0, which is exactly the remaining pair.
        std::vector<Pose> poses = measuredPoses(*a, {2, 2, 0}, 1.0);
        a->updateRelativePoses(poses, 1e-3, withOrientation);
        poses.erase(poses.begin());
        b->updateRelativePoses(poses, 1e-3, withOrientation);
        EXPECT_LT(ekf_test::relativeDifference(a->getState(), b->getState()), 1e-14);
        EXPECT_LT(ekf_test::relativeDifference(a->getCovariance(), b->getCovariance()), 1e-14);
    }
}

TEST(EKFPoseUpdates, PositionOnlyPoseListsReachQuaternionsOnlyThroughCorrelations) {
    const odometry::Parameters parameters = trailParameters();
    const auto ekf = randomFilter(parameters, 13);
    // No correlation between any quaternion entry and the rest of the state.
    Eigen::MatrixXd p = ekf->getCovariance();
    const odometry::EkfStateLayout& l = ekf->getStateLayout();
    // Marks the state entries that belong to a quaternion, of the current pose or the trail.
    std::vector<bool> quaternion(static_cast<std::size_t>(ekf->getStateSize()), false);
    for (int pose = -1; pose < kTrailLength; ++pose) {
        for (int k = 0; k < 4; ++k)
            quaternion[static_cast<std::size_t>(l.camOrientationIndex(pose) + k)] = true;
    }
    for (int i = 0; i < ekf->getStateSize(); ++i) {
        for (int j = 0; j < ekf->getStateSize(); ++j) {
            // Clears an entry when exactly one of its two indices belongs to a quaternion. Both
            // diagonal parts stay as they were, so the matrix remains a valid covariance.
            if (quaternion[static_cast<std::size_t>(i)] != quaternion[static_cast<std::size_t>(j)])
                p(i, j) = 0;
        }
    }
    ekf->setCovariance(p);
    const Eigen::VectorXd x = ekf->getState();
    const std::vector<Pose> poses = measuredPoses(*ekf, {-1, 0, 3}, 1.0);
    ekf->updatePoses(poses, 1e-3, false);
    for (int pose = -1; pose < kTrailLength; ++pose) {
        const Eigen::Vector4d before = x.segment<4>(l.camOrientationIndex(pose));
        // A bound and not equality, because pose lists renormalise every quaternion and that may
        // change the last digits.
        EXPECT_LT((ekf->getCamPoseOrientation(pose) - before).norm(), 1e-15);
    }
    // The positions did receive the measurement, so the quaternions did not stay still for lack of
    // an update.
    EXPECT_GT((ekf->getPosition() - x.segment<3>(l.pos)).norm(), 1e-3);
}

TEST(EKFPoseUpdates, AltitudeArrivesInSinglePrecision) {
    const odometry::Parameters parameters = trailParameters();
    const auto ekf = randomFilter(parameters, 17);
    // A measurement far more certain than the state: the height becomes it.
    ekf->updateAltitude(12.3f, 1e-7, -1);
    EXPECT_NEAR(ekf->getPosition().z(), static_cast<double>(12.3f), 1e-9);
    // 12.3f is about 12.30000019, so the height differs from the double 12.3 by 1.9e-7. A
    // measurement kept in double precision all the way would land on 12.3 and fail here.
    EXPECT_GT(std::abs(ekf->getPosition().z() - 12.3), 1e-7);
}

// The index is checked before the state is touched, for single-pose updates as well as for an
// entry inside a list.
TEST(EKFPoseUpdates, PoseIndexPastTheTrailIsRefused) {
    const odometry::Parameters parameters = trailParameters();
    const auto ekf = randomFilter(parameters, 19);
    const Eigen::VectorXd x = ekf->getState();
    // Wrapped as functions so that one loop can run each call and compare its error. They share
    // one filter, whose state is checked after every call.
    const std::vector<std::function<void()>> calls = {
        [&] { ekf->updatePosition(Eigen::Vector3d::Zero(), Eigen::Matrix3d::Identity(), 4); },
        [&] { ekf->updateAltitude(1.0f, 1.0, 7); },
        [&] { ekf->updateOrientation(Eigen::Vector4d(1, 0, 0, 0), 1.0, kTrailLength); },
        [&] { ekf->updateMagnetometer(Eigen::Vector3d(0, 1, 0), 0, 1e-2, kTrailLength, nullptr); },
        [&] {
            // Built from valid indices first, because measuredPoses itself reads those poses; the
            // index is replaced afterwards.
            std::vector<Pose> poses = measuredPoses(*ekf, {0, 1}, 0.0);
            poses[1].poseIndex = kTrailLength;
            ekf->updateRelativePoses(poses, 1.0, true);
        },
    };
    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(test_support::errorOf<std::out_of_range>(calls[i]), "invalid vector subscript");
        EXPECT_EQ(ekf->getState(), x);
    }
    // Any negative index is the current pose.
    const auto a = randomFilter(parameters, 19);
    const auto b = randomFilter(parameters, 19);
    a->updatePositionWithVariance(Eigen::Vector3d(1, 2, 3), 1e-3, -5);
    b->updatePositionWithVariance(Eigen::Vector3d(1, 2, 3), 1e-3, -1);
    EXPECT_EQ(a->getState(), b->getState());
}

}  // namespace
