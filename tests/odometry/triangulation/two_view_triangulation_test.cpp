/*
 * Checks two triangulation routines against points whose image coordinates are computed here, so
 * the right answer is known beforehand. triangulateTwoView takes a relative pose and yields
 * inverse depth with a covariance and Jacobian; triangulateTwoFrames takes two camera records and
 * yields a Cartesian point in the first camera. For both, the tests cover recovery from exact
 * coordinates, refusals that must leave the outputs as they were, and analytic derivatives against
 * finite differences. Case tables drive the loops, and SCOPED_TRACE puts the case name into the
 * failure message.
 */
#include "odometry/triangulation/two_view_triangulation.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/odometry/triangulation/triangulation_fixtures.hpp"
#include "tests/support/finite_difference.hpp"
#include "util/pose_math.hpp"

namespace {

using odometry::triangulateTwoFrames;
using odometry::triangulateTwoView;
using odometry::TwoFrameDerivatives;
using odometry::TwoFrameTriangulationInput;
using test_support::FilterPose;
using test_support::mount;
using test_support::poseRecord;
using test_support::project;
using test_support::rotationFromVector;

// X0 = R X1 + t.
Eigen::Matrix4d relativePose(const Eigen::Vector3d& rotationVector, const Eigen::Vector3d& t) {
    return mount(rotationVector, t);
}

Eigen::Vector2d inFirst(const Eigen::Vector3d& X) {
    return X.head<2>() / X(2);
}

// Inverts X0 = R X1 + t as X1 = R^T (X - t), valid because R is a rotation. A negative depth is
// divided through like a positive one, which the behind-the-camera cases rely on.
Eigen::Vector2d inSecond(const Eigen::Matrix4d& secondToFirst, const Eigen::Vector3d& X) {
    const Eigen::Matrix3d R = secondToFirst.topLeftCorner<3, 3>();
    const Eigen::Vector3d t = secondToFirst.topRightCorner<3, 1>();
    const Eigen::Vector3d X1 = R.transpose() * (X - t);
    return X1.head<2>() / X1(2);
}

// The form in which triangulateTwoView returns its point. For example (0.3, -0.2, 2.5) becomes
// (0.12, -0.08, 0.4).
Eigen::Vector3d inverseDepth(const Eigen::Vector3d& X) {
    return Eigen::Vector3d(X(0) / X(2), X(1) / X(2), 1 / X(2));
}

struct TwoViewCase {
    std::string name;
    Eigen::Vector3d rotation;     // of the relative pose, rotation vector
    Eigen::Vector3d translation;  // of the relative pose
    Eigen::Vector3d point;        // in the first camera
};

// The ratio of baseline to depth varies widely. The near point has 0.1 over 0.3, so its x
// coordinate goes from 0.167 in the first view to -0.167 in the second; the far point has about
// 0.12 over 40, with almost parallel rays.
const std::vector<TwoViewCase> kTwoViewCases = {
    {"stereo pair", {0.01, -0.02, 0.005}, {0.075, 0.001, -0.002}, {0.3, -0.2, 2.5}},
    {"near point", {0.0, 0.0, 0.0}, {0.1, 0.0, 0.0}, {0.05, 0.02, 0.3}},
    {"far point", {0.02, 0.01, -0.01}, {-0.12, 0.02, 0.01}, {-4.0, 2.0, 40.0}},
    {"forward motion", {0.05, 0.1, 0.0}, {0.1, 0.05, 0.8}, {1.0, 0.5, 3.0}},
    {"rotated views", {0.0, 0.4, 0.1}, {0.5, 0.0, 0.1}, {0.2, 0.1, 2.0}},
};

TEST(TwoViewTriangulation, RecoversNoiseFreePoints) {
    for (const TwoViewCase& c : kTwoViewCases) {
        SCOPED_TRACE(c.name);
        const Eigen::Matrix4d pose = relativePose(c.rotation, c.translation);
        Eigen::Vector3d point;
        Eigen::Matrix3d covariance;
        Eigen::Matrix<double, 3, 4> jacobian;
        // ASSERT, not EXPECT: after a refusal the outputs would still be uninitialised and the
        // comparisons below would mean nothing.
        ASSERT_TRUE(triangulateTwoView(inFirst(c.point), inSecond(pose, c.point), pose, point,
                                       &covariance, &jacobian));
        const Eigen::Vector3d expected = inverseDepth(c.point);
        // Rounding only: relative 1e-9 of the inverse-depth values.
        EXPECT_LT((point - expected).norm(), 1e-9 * expected.norm());
        // The covariance is that of unit, uncorrelated noise on the four coordinates, which
        // reduces to J J^T. It contains no observation variance.
        EXPECT_LT((covariance - jacobian * jacobian.transpose()).norm(), 1e-12 * covariance.norm());
        // Symmetric bit for bit, not merely to rounding.
        EXPECT_EQ(covariance, covariance.transpose());

        Eigen::Vector3d withoutDerivatives;
        ASSERT_TRUE(triangulateTwoView(inFirst(c.point), inSecond(pose, c.point), pose,
                                       withoutDerivatives));
        // Leaving out the optional outputs must not alter the arithmetic of the point, hence
        // equality without a tolerance.
        EXPECT_EQ(withoutDerivatives, point);
    }
}

TEST(TwoViewTriangulation, FailsWithoutTouchingTheOutputs) {
    struct Case {
        std::string name;
        Eigen::Vector2d first;
        Eigen::Vector2d second;
        Eigen::Matrix4d pose;
    };
    // A baseline of 0.2 is well above the 1 mm limit, so the parallel case is refused for its rays
    // and not for its baseline.
    const Eigen::Matrix4d sideways = relativePose(Eigen::Vector3d::Zero(), {0.2, 0, 0});
    // Camera 2 four metres behind camera 1, then four metres ahead of it.
    const Eigen::Matrix4d behind = relativePose(Eigen::Vector3d::Zero(), {0.1, 0, -4});
    const Eigen::Matrix4d ahead = relativePose(Eigen::Vector3d::Zero(), {0.1, 0, 4});
    // Each point is behind exactly one camera. This one has depth -2 in the first and (0.3, 0.2,
    // -2) - (0.1, 0, -4) = (0.2, 0.2, 2) in the second; the next has depth 2 in the first and 2 -
    // 4 = -2 in the second. The coordinates are exact, so the lines do meet and only the sign of a
    // depth can cause the refusal.
    const Eigen::Vector3d behindFirst(0.3, 0.2, -2);
    const Eigen::Vector3d behindSecond(0.3, 0.2, 2);
    // The two baseline cases use different x coordinates, 0.1 and 0.12, so that their rays are not
    // parallel as well.
    const std::vector<Case> cases = {
        {"zero baseline",
         {0.1, 0.2},
         {0.12, 0.2},
         relativePose({0.01, 0, 0}, Eigen::Vector3d::Zero())},
        {"baseline just below 1 mm",
         {0.1, 0.2},
         {0.12, 0.2},
         relativePose(Eigen::Vector3d::Zero(), {0.00099, 0, 0})},
        {"parallel rays", {0.1, -0.3}, {0.1, -0.3}, sideways},
        {"behind the first camera", inFirst(behindFirst), inSecond(behind, behindFirst), behind},
        {"behind the second camera", inFirst(behindSecond), inSecond(ahead, behindSecond), ahead},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Values that no case would produce, so that a partial write before the refusal shows up
        // in the comparisons.
        const Eigen::Vector3d sentinel(7, 8, 9);
        Eigen::Vector3d point = sentinel;
        Eigen::Matrix3d covariance = Eigen::Matrix3d::Constant(5);
        Eigen::Matrix<double, 3, 4> jacobian = Eigen::Matrix<double, 3, 4>::Constant(6);
        EXPECT_FALSE(triangulateTwoView(c.first, c.second, c.pose, point, &covariance, &jacobian));
        EXPECT_EQ(point, sentinel);
        EXPECT_EQ(covariance, Eigen::Matrix3d::Constant(5));
        // The extra parentheses keep the comma in the template arguments from splitting the
        // macro's arguments.
        EXPECT_EQ(jacobian, (Eigen::Matrix<double, 3, 4>::Constant(6)));
    }
}

TEST(TwoViewTriangulation, JacobianMatchesFiniteDifferences) {
    for (const TwoViewCase& c : kTwoViewCases) {
        SCOPED_TRACE(c.name);
        const Eigen::Matrix4d pose = relativePose(c.rotation, c.translation);
        // Slightly inconsistent observations: the rays do not meet.
        Eigen::Vector4d x;
        // The order, first view then second, is the column order of the 3x4 Jacobian.
        x << inFirst(c.point) + Eigen::Vector2d(2e-4, -1e-4),
            inSecond(pose, c.point) + Eigen::Vector2d(-1e-4, 1.5e-4);
        Eigen::Vector3d point;
        Eigen::Matrix3d covariance;
        Eigen::Matrix<double, 3, 4> jacobian;
        ASSERT_TRUE(
            triangulateTwoView(x.head<2>(), x.tail<2>(), pose, point, &covariance, &jacobian));
        const auto f = [&](const Eigen::VectorXd& v) -> Eigen::VectorXd {
            Eigen::Vector3d p;
            // EXPECT because ASSERT returns without a value and cannot be used in a lambda that
            // returns one.
            EXPECT_TRUE(triangulateTwoView(v.head<2>(), v.tail<2>(), pose, p));
            return p;
        };
        // The tolerance follows the largest entry because the derivatives grow as the baseline
        // shrinks: with the near point's baseline of 0.1, a coordinate change of 1e-4 moves the
        // inverse depth by about 1e-3.
        const double scale = jacobian.cwiseAbs().maxCoeff();
        EXPECT_TRUE(test_support::jacobianMatches(jacobian, f, x, 1e-7 * scale, 1e-5));
    }
}

// Two camera records with t = 0 mounts (so that the records' positions are the
// filter positions) looking at a point.
struct TwoFrameCase {
    std::string name;
    Eigen::Vector3d centreA;
    Eigen::Vector3d centreB;
    Eigen::Vector3d point;  // world
    // Shared by both cameras, as one device would carry it.
    Eigen::Vector3d mountRotation;
};

// The angle between the two rays is about 5 degrees in the sideways case and about 53 degrees in
// the wide one.
const std::vector<TwoFrameCase> kTwoFrameCases = {
    {"sideways", {0, 0, 0}, {0.3, 0.05, 0}, {1.0, 3.0, 0.5}, {0.1, -0.2, 0.3}},
    {"forward", {0, 0, 1}, {0.2, 0.6, 1.1}, {0.5, 4.0, 1.5}, {0, 0, 0}},
    {"wide angle", {-1, 0, 1}, {1, 0, 1}, {0, 2, 1.2}, {1.2, 0.3, -0.4}},
};

// The same two views in both forms: the records are what triangulateTwoFrames reads, the filter
// poses are the variables its derivatives refer to.
struct TwoFrameSetup {
    odometry::TrackCameraPose a, b;
    FilterPose poseA, poseB;
    Eigen::Matrix4d mountMatrix;
};

TwoFrameSetup setUp(const TwoFrameCase& c) {
    TwoFrameSetup s;
    s.mountMatrix = mount(c.mountRotation, Eigen::Vector3d::Zero());
    s.poseA = test_support::filterPoseFor(c.centreA, test_support::lookAt(c.centreA, c.point, 0.2),
                                          s.mountMatrix);
    s.poseB = test_support::filterPoseFor(c.centreB, test_support::lookAt(c.centreB, c.point, -0.3),
                                          s.mountMatrix);
    // The records come last because they are computed from the filter poses and the mount.
    s.a = poseRecord(s.poseA, s.mountMatrix);
    s.b = poseRecord(s.poseB, s.mountMatrix);
    return s;
}

TEST(TwoFrameTriangulation, RecoversNoiseFreePointsInTheFirstCamera) {
    for (const TwoFrameCase& c : kTwoFrameCases) {
        SCOPED_TRACE(c.name);
        const TwoFrameSetup s = setUp(c);
        const Eigen::Vector2d xa = project(s.a, c.point), xb = project(s.b, c.point);
        // The input holds plain pointers, so the records and coordinates must outlive the call.
        TwoFrameTriangulationInput input;
        input.firstPose = &s.a;
        input.secondPose = &s.b;
        input.firstCoordinates = &xa;
        input.secondCoordinates = &xb;
        Eigen::Vector3d point;
        ASSERT_TRUE(triangulateTwoFrames(input, point));
        // The record's rotation takes world directions into the camera and its position is the
        // camera centre in the world. The result is compared as Cartesian coordinates, not as
        // inverse depth.
        const Eigen::Vector3d expected = s.a.rotation * (c.point - s.a.position);
        EXPECT_LT((point - expected).norm(), 1e-9 * expected.norm());
    }
}

// Two rules set this routine apart from triangulateTwoView: the 1 mm limit applies to each
// baseline component by magnitude, and a point behind the cameras is accepted.
TEST(TwoFrameTriangulation, BaselineTestAndRaysMeetingBehind) {
    struct Case {
        std::string name;
        Eigen::Vector3d baseline;  // in camera A (identity rotations)
        Eigen::Vector3d point;     // in camera A
        bool succeeds;
    };
    // The first baseline is about 1.66 mm long, yet it is refused because no single component
    // reaches 1 mm. A limit on the length would fail this case.
    const std::vector<Case> cases = {
        {"every component below 1 mm", {0.00099, -0.00099, 0.0009}, {0.1, 0.2, 2}, false},
        {"one component just above 1 mm", {0.0011, 0, 0}, {0.1, 0.2, 2}, true},
        {"negative component just above 1 mm", {0, -0.0011, 0}, {0.1, 0.2, 2}, true},
        {"rays meeting behind camera A", {0.3, 0, 0}, {0.1, 0.2, -2}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        odometry::TrackCameraPose a, b;
        // Everything else in the two records stays at its default, which this test needs to be an
        // identity rotation and a zero position.
        b.position = c.baseline;
        // Coordinates of the point through the plain ray (x/z, y/z), also for a
        // point behind the cameras.
        const Eigen::Vector2d xa = c.point.head<2>() / c.point(2);
        // For the last case this is (-0.2, 0.2, -2), giving (0.1, -0.1) in B against (-0.05, -0.1)
        // in A.
        const Eigen::Vector3d inB = c.point - c.baseline;
        const Eigen::Vector2d xb = inB.head<2>() / inB(2);
        TwoFrameTriangulationInput input;
        input.firstPose = &a;
        input.secondPose = &b;
        input.firstCoordinates = &xa;
        input.secondCoordinates = &xb;
        input.computeDerivatives = true;
        const Eigen::Vector3d sentinel(7, 8, 9);
        Eigen::Vector3d point = sentinel;
        TwoFrameDerivatives derivatives = TwoFrameDerivatives::Constant(4);
        EXPECT_EQ(triangulateTwoFrames(input, point, &derivatives), c.succeeds);
        if (!c.succeeds) {
            EXPECT_EQ(point, sentinel);
            EXPECT_EQ(derivatives, TwoFrameDerivatives::Constant(4));
        } else if (c.point(2) < 0) {
            // The returned point keeps its negative depth. The cases just above 1 mm are checked
            // for success only.
            EXPECT_LT((point - c.point).norm(), 1e-9);
        }
    }
}

TEST(TwoFrameTriangulation, DerivativesMatchFiniteDifferences) {
    for (const TwoFrameCase& c : kTwoFrameCases) {
        for (bool withTimeShift : {true, false}) {
            SCOPED_TRACE(c.name + (withTimeShift ? ", time shift" : ", no time shift"));
            const TwoFrameSetup s = setUp(c);
            // Noisy observations and velocities.
            const Eigen::Vector2d xa = project(s.a, c.point) + Eigen::Vector2d(0.003, -0.002);
            const Eigen::Vector2d xb = project(s.b, c.point) + Eigen::Vector2d(-0.001, 0.002);
            const Eigen::Vector2d va(0.4, -0.3), vb(-0.2, 0.5);

            // x = (position A, quaternion A, position B, quaternion B, time shift).
            const auto run = [&](const Eigen::VectorXd& x, TwoFrameDerivatives* derivatives) {
                // The quaternion entries are varied as four independent numbers and are not
                // renormalised here, so the analytic columns must be derivatives by the raw
                // components.
                FilterPose pa{x.segment<3>(0), x.segment<4>(3)};
                FilterPose pb{x.segment<3>(7), x.segment<4>(10)};
                const odometry::TrackCameraPose a = poseRecord(pa, s.mountMatrix);
                const odometry::TrackCameraPose b = poseRecord(pb, s.mountMatrix);
                // A time shift moves each observation along its velocity: 0.01 moves the first by
                // (0.004, -0.003). This happens whatever withTimeShift says.
                const Eigen::Vector2d ca = xa + x(14) * va, cb = xb + x(14) * vb;
                TwoFrameTriangulationInput input;
                input.firstPose = &a;
                input.secondPose = &b;
                input.firstCoordinates = &ca;
                input.secondCoordinates = &cb;
                input.firstVelocity = &va;
                input.secondVelocity = &vb;
                // The difference quotients call this without derivatives; only the single analytic
                // evaluation asks for them.
                input.computeDerivatives = derivatives != nullptr;
                input.withTimeShift = withTimeShift;
                Eigen::Vector3d point;
                EXPECT_TRUE(triangulateTwoFrames(input, point, derivatives));
                return point;
            };
            Eigen::VectorXd x(15);
            x << s.poseA.position, s.poseA.orientation, s.poseB.position, s.poseB.orientation, 0;
            TwoFrameDerivatives derivatives;
            run(x, &derivatives);
            const auto f = [&](const Eigen::VectorXd& v) -> Eigen::VectorXd {
                return run(v, nullptr);
            };
            if (withTimeShift) {
                EXPECT_TRUE(test_support::jacobianMatches(derivatives, f, x, 1e-6, 1e-5));
            } else {
                // The pose columns as with the time shift; its column exactly zero.
                const auto poseOnly = [&](const Eigen::VectorXd& v) -> Eigen::VectorXd {
                    // Holds the time shift at zero. Differencing all 15 entries would give a
                    // nonzero last column, since the coordinates above still move with x(14),
                    // while the analytic one is zero here.
                    Eigen::VectorXd full = Eigen::VectorXd::Zero(15);
                    full.head<14>() = v;
                    return run(full, nullptr);
                };
                const Eigen::MatrixXd poseColumns = derivatives.leftCols<14>();
                EXPECT_TRUE(test_support::jacobianMatches(poseColumns, poseOnly,
                                                          x.head<14>().eval(), 1e-6, 1e-5));
                // Velocities were supplied, so the zero column results from the flag alone.
                EXPECT_EQ(derivatives.col(14), Eigen::Vector3d::Zero());
            }
        }
    }
}

}  // namespace
