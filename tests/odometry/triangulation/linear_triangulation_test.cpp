/*
 * Exercises triangulateLinear, which finds the world point closest to a track's viewing rays, on
 * synthetic tracks whose answer is known or can be checked independently. A PerturbableTrack holds
 * editable poses and observations; data() or at(x) turns it into TrackData, whose track() view
 * goes to the solver together with a TriangulatedPoint to fill. A point behind a camera is a
 * failure that still fills the outputs, while a poorly determined one leaves them alone. Malformed
 * tracks throw instead of returning a status.
 */
#include "odometry/triangulation/linear_triangulation.hpp"

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/odometry/triangulation/triangulation_fixtures.hpp"
#include "tests/support/finite_difference.hpp"

namespace {

using odometry::TriangulatedPoint;
using odometry::triangulateLinear;
using test_support::Entry;
using test_support::PerturbableTrack;
using test_support::TrackData;

using test_support::addNoise;
using test_support::arcTrack;

TEST(LinearTriangulation, RecoversNoiseFreePoints) {
    struct Case {
        std::string name;
        int count;
        double radius;
        double spread;
    };
    const std::vector<Case> cases = {
        {"two views", 2, 3.0, 0.3},
        {"five views", 5, 2.0, 0.8},
        {"narrow baseline", 4, 10.0, 0.01},
    };
    const Eigen::Vector3d point(1.0, 2.0, 0.5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TrackData data = arcTrack(c.count, point, c.radius, c.spread).data();
        TriangulatedPoint result;
        EXPECT_EQ(triangulateLinear(data.track(), result), odometry::kTriangulationSuccess);
        // Rounding only, amplified by the narrow geometry: 1e-6 of the distance.
        EXPECT_LT((result.point - point).norm(), 1e-6 * c.radius);
    }
}

// With noise the result minimises the sum of squared perpendicular distances
// to the rays: the gradient Σ P_i (X − c_i) vanishes, in any entry order.
TEST(LinearTriangulation, MinimisesPerpendicularDistancesToTheRays) {
    PerturbableTrack track = arcTrack(5, {0.5, 1.0, 1.5}, 2.5, 0.6);
    addNoise(track, 0.01);
    const TrackData data = track.data();
    TriangulatedPoint result;
    ASSERT_EQ(triangulateLinear(data.track(), result), odometry::kTriangulationSuccess);
    // Half the gradient of the cost: P is symmetric and P·P = P, so a squared distance |P(X − c)|²
    // contributes P(X − c). The noise keeps the rays from meeting, so the terms must cancel one
    // another.
    Eigen::Vector3d gradient = Eigen::Vector3d::Zero();
    for (std::size_t i = 0; i < data.poses.size(); ++i) {
        // The pose rotation maps world to camera, so its transpose turns the camera ray (x, y, 1)
        // into a world direction.
        const Eigen::Vector3d u =
            (data.poses[i].rotation.transpose() * data.coordinates[i].homogeneous()).normalized();
        // Projector onto the plane across the ray. For u = (0, 0, 1) it is diag(1, 1, 0), so an
        // offset (3, 4, 5) becomes (3, 4, 0), whose length 5 is the distance to the ray.
        const Eigen::Matrix3d P = Eigen::Matrix3d::Identity() - u * u.transpose();
        gradient += P * (result.point - data.poses[i].position);
    }
    EXPECT_LT(gradient.norm(), 1e-12);

    // Poses and coordinates are reversed together, since entry i of one belongs to entry i of the
    // other; reversing only one would give different rays.
    TrackData reversed = data;
    std::reverse(reversed.poses.begin(), reversed.poses.end());
    std::reverse(reversed.coordinates.begin(), reversed.coordinates.end());
    TriangulatedPoint reversedResult;
    ASSERT_EQ(triangulateLinear(reversed.track(), reversedResult), odometry::kTriangulationSuccess);
    EXPECT_LT((reversedResult.point - result.point).norm(), 1e-12);
}

// The rays of a camera that only turns meet at its centre: depth 0 in every
// view is no triangulation, with or without noise, wherever the centre is.
TEST(LinearTriangulation, PurelyRotatingCameraIsNotASuccess) {
    // The fixed seed makes the trials repeat from run to run. They go in cycles of four: trial 0
    // is noise-free with the centre at the origin, trial 2 noise-free with it elsewhere, trials 1
    // and 3 noisy with it elsewhere.
    std::mt19937 random(11);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    int successes = 0;
    for (int trial = 0; trial < 200; ++trial) {
        Eigen::Vector3d centre = Eigen::Vector3d::Zero();
        if (trial % 4 != 0)
            centre = Eigen::Vector3d(unit(random), unit(random), unit(random)) * 50.0;
        // The x and y offsets lie within ±3 and z between 3 and 9, so the point is at least 3 from
        // the centre and a solution at the centre cannot be mistaken for it.
        const Eigen::Vector3d point =
            centre + Eigen::Vector3d(unit(random), unit(random), 2.0 + unit(random)) * 3.0;
        PerturbableTrack track;
        for (int i = 0; i < 4; ++i) {
            Entry entry;
            entry.imuToCamera = test_support::mount({0.2, -0.1, 0.4}, Eigen::Vector3d::Zero());
            const Eigen::Vector3d target =
                point + Eigen::Vector3d(unit(random), unit(random), unit(random)) * 0.5;
            entry.pose = test_support::filterPoseFor(
                centre, test_support::lookAt(centre, target, 0.3 * i), entry.imuToCamera);
            entry.frame = {i, 0};
            track.entries.push_back(entry);
        }
        test_support::observe(track, point);
        if (trial % 2 == 1)
            addNoise(track, 1e-3);
        const TrackData data = track.data();
        TriangulatedPoint result;
        const odometry::TriangulationStatus status = triangulateLinear(data.track(), result);
        successes += status == odometry::kTriangulationSuccess;
        // This status still carries the solved point, which must be the common centre. The
        // tolerance grows with the distance from the origin, as rounding does: 1e-6 at the origin,
        // about 8.8e-5 for a centre at (50, 50, 50).
        if (status == odometry::kTriangulationBehindCamera) {
            EXPECT_LT((result.point - data.poses[0].position).norm(), 1e-6 * (1 + centre.norm()));
        }
    }
    EXPECT_EQ(successes, 0);
}

TEST(LinearTriangulation, PointBehindACameraKeepsItsOutputs) {
    PerturbableTrack track = arcTrack(3, {1.0, 2.0, 0.5}, 3.0, 0.4);
    // The last camera faces away; its coordinates come from the point through
    // its negative depth.
    test_support::turnAway(track, 2, {1.0, 2.0, 0.5});
    const TrackData data = track.data();
    TriangulatedPoint result;
    // track() without arguments asks for derivatives, hence the three matrices of each kind below.
    // A ray's line is the same for u and −u, so a negative depth leaves the solved point where it
    // was.
    EXPECT_EQ(triangulateLinear(data.track(), result), odometry::kTriangulationBehindCamera);
    EXPECT_LT((result.point - Eigen::Vector3d(1.0, 2.0, 0.5)).norm(), 1e-9);
    EXPECT_EQ(result.positionDerivatives.size(), 3u);
    EXPECT_EQ(result.orientationDerivatives.size(), 3u);
}

// In every filter pose (each camera centre moving with its orientation through
// the lever arm of its mount) and in the time shift.
TEST(LinearTriangulation, DerivativesMatchFiniteDifferences) {
    const Eigen::Matrix4d leverArm = test_support::mount({0.2, -0.1, 0.4}, {0.05, -0.03, 0.08});
    for (bool withTimeShift : {true, false}) {
        SCOPED_TRACE(withTimeShift ? "time shift" : "no time shift");
        PerturbableTrack track = arcTrack(4, {0.5, 1.0, 1.5}, 2.0, 0.7, leverArm);
        addNoise(track, 0.005);
        const TrackData data = track.data();
        TriangulatedPoint result;
        ASSERT_EQ(triangulateLinear(data.track(true, withTimeShift), result),
                  odometry::kTriangulationSuccess);
        ASSERT_EQ(result.positionDerivatives.size(), 4u);
        ASSERT_EQ(result.orientationDerivatives.size(), 4u);
        const Eigen::MatrixXd analytic = test_support::stackedDerivatives(result);
        const auto f = [&](const Eigen::VectorXd& x) -> Eigen::VectorXd {
            const TrackData perturbed = track.at(x);
            TriangulatedPoint p;
            triangulateLinear(perturbed.track(false, false), p);
            return p.point;
        };
        const Eigen::VectorXd x = track.parameters();
        if (withTimeShift) {
            EXPECT_TRUE(test_support::jacobianMatches(analytic, f, x));
        } else {
            EXPECT_EQ(result.timeShiftDerivative, Eigen::Vector3d::Zero());
            const Eigen::MatrixXd numeric = test_support::numericJacobian(f, x);
            // The last parameter is the time shift. at(x) still applies it here while the analytic
            // column is zero by request, so only the pose columns can be compared.
            EXPECT_LT((analytic.leftCols(x.size() - 1) - numeric.leftCols(x.size() - 1))
                          .cwiseAbs()
                          .maxCoeff(),
                      1e-6);
        }
    }
}

TEST(LinearTriangulation, WithoutDerivativesTheFieldsStayAsTheyWere) {
    const TrackData data = arcTrack(3, {1.0, 2.0, 0.5}, 3.0, 0.4).data();
    TriangulatedPoint result;
    // Markers the solver would not produce itself: 7 matrices for a track of 3 entries, so a write
    // would show. The time-shift flag is true in the call below, to show that it has no effect
    // while derivatives are off.
    result.positionDerivatives.assign(7, Eigen::Matrix3d::Constant(2));
    result.timeShiftDerivative = Eigen::Vector3d::Constant(3);
    ASSERT_EQ(triangulateLinear(data.track(false, true), result), odometry::kTriangulationSuccess);
    EXPECT_EQ(result.positionDerivatives.size(), 7u);
    EXPECT_TRUE(result.orientationDerivatives.empty());
    EXPECT_EQ(result.timeShiftDerivative, Eigen::Vector3d::Constant(3));
}

// Rays that do not fix a point give a failure, never a non-finite or
// meaningless point with success; the result is left alone.
TEST(LinearTriangulation, RefusesRaysThatDoNotFixAPoint) {
    struct Case {
        std::string name;
        PerturbableTrack track;
    };
    // Three centres at (0, 0, 0), (0.4, 0.1, 0) and (0.8, 0.2, 0) with one orientation and one
    // image coordinate: the rays share a direction, so moving a point along it changes no distance
    // and the minimum is a whole line.
    PerturbableTrack parallel;
    for (int i = 0; i < 3; ++i) {
        Entry entry;
        entry.pose.position = Eigen::Vector3d(0.4 * i, 0.1 * i, 0);
        entry.frame = {i, 0};
        parallel.entries.push_back(entry);
    }
    parallel.coordinates.assign(3, Eigen::Vector2d(0.1, -0.2));
    parallel.velocities.assign(3, Eigen::Vector2d::Zero());
    const std::vector<Case> cases = {
        {"one entry", arcTrack(1, {1, 2, 0.5}, 3.0, 0.0)},
        {"parallel rays", parallel},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TrackData data = c.track.data();
        TriangulatedPoint result;
        result.point = Eigen::Vector3d(7, 8, 9);
        EXPECT_EQ(triangulateLinear(data.track(), result),
                  odometry::kTriangulationPoorlyDetermined);
        EXPECT_EQ(result.point, Eigen::Vector3d(7, 8, 9));
        EXPECT_TRUE(result.positionDerivatives.empty());
    }
}

TEST(LinearTriangulation, TracksBreakingTheInvariantsThrow) {
    TrackData data = arcTrack(3, {1.0, 2.0, 0.5}, 3.0, 0.4).data();
    TriangulatedPoint result;
    TrackData empty;
    TrackData shortCoordinates = data;
    shortCoordinates.coordinates.pop_back();
    for (const TrackData* d : {&empty, &shortCoordinates}) {
        // Caught by hand rather than with EXPECT_THROW so that the message can be compared too.
        // One track has no entries, the other three poses but two coordinates.
        try {
            triangulateLinear(d->track(), result);
            ADD_FAILURE() << "no exception";
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "invalid vector subscript");
        }
    }
}

}  // namespace
