/*
 * Checks two-view triangulation and the scale stored with a descriptor on small inputs with known
 * answers. Bearings are given in their own camera's frame, and a matrix taking camera B's
 * coordinates to camera A's links them; the point comes back in A's frame. The cases cover exact
 * recovery, points behind a camera, the distance limits and rays that fix no point. Two tests
 * preset the output to (7, 7, 7) to verify that a refusal leaves it untouched.
 */
#include <cmath>

#include <gtest/gtest.h>
#include <Eigen/Geometry>

#include "slam/map_points/map_point_construction.hpp"
#include "slam/map_points/two_view_triangulation.hpp"

namespace {

Eigen::Matrix4d transform(const Eigen::Matrix3d& R, const Eigen::Vector3d& t) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.topLeftCorner<3, 3>() = R;
    m.topRightCorner<3, 1>() = t;
    return m;
}

struct Case {
    const char* name;
    Eigen::Vector3d point;   // camera-A coordinates
    Eigen::Vector3d bInA_t;  // camera B's centre in A
    double yawDegrees;       // camera B turned about A's y axis
    bool mirrorB;            // B's bearing reversed: the point behind B
    bool expected;
};

TEST(TwoViewTriangulation, RecoversThePointAndRefusesWhatLiesBehindEitherCamera) {
    const Case cases[] = {
        {"ahead, sideways baseline", {0.3, -0.2, 4.0}, {0.12, 0, 0}, 0, false, true},
        {"ahead, forward motion", {1.0, 0.5, 6.0}, {0.1, 0.05, 0.8}, 5, false, true},
        {"far away", {10.0, 2.0, 500.0}, {0.5, 0, 0}, -3, false, true},
        {"behind both", {0.3, 0.1, -4.0}, {0.12, 0, 0}, 0, false, false},
        {"behind camera B only", {0.3, 0.1, 4.0}, {0.12, 0, 0}, 0, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Eigen::Matrix3d R =
            Eigen::AngleAxisd(c.yawDegrees * M_PI / 180.0, Eigen::Vector3d::UnitY()).matrix();
        const Eigen::Matrix4d bInA = transform(R, c.bInA_t);
        Eigen::Vector3d f0 = c.point.normalized();
        // A point behind both cameras is seen along the reversed rays.
        if (c.point.z() < 0)
            f0 = -f0;
        // Brings the point into B's frame, undoing the translation first and then the rotation.
        // For the first case, (0.3, -0.2, 4) less the baseline of 0.12 gives (0.18, -0.2, 4)
        // before normalizing.
        Eigen::Vector3d f1 = (R.transpose() * (c.point - c.bInA_t)).normalized();
        if (c.point.z() < 0 || c.mirrorB)
            f1 = -f1;
        Eigen::Vector3d x(7, 7, 7);
        // The cases' distances lie well within 0.25 to 1e6, so a refusal here comes from the
        // direction of the rays and not from the limits.
        EXPECT_EQ(slam::triangulateTwoView(f0, f1, bInA, 0.25, 1e6, x), c.expected);
        if (c.expected) {
            EXPECT_LT((x - c.point).norm(), 1e-9 * c.point.norm());
        } else {
            EXPECT_EQ(x, Eigen::Vector3d(7, 7, 7));
        }
    }
}

TEST(TwoViewTriangulation, DistanceBoundsAreExclusiveBelowAndInclusiveAbove) {
    // Perpendicular rays whose closest points land on the bound exactly: the
    // arithmetic is exact in binary.
    struct Bound {
        double distance, min, max;
        bool expected;
    } bounds[] = {
        {0.25, 0.25, 1e6, false},     {0.25, 0.2499, 1e6, true}, {1e6, 0.25, 1e6, true},
        {1e6, 0.25, 999999.0, false}, {4.0, 0.0, 1e100, true},
    };
    for (const Bound& b : bounds) {
        SCOPED_TRACE(b.distance);
        // A looks along z from the origin, and B at (d, 0, d) looks along -x, so the rays meet at
        // (0, 0, d), at distance d from both centres. With d = 0.25, a minimum of 0.25 refuses the
        // point and 0.2499 accepts it.
        const Eigen::Matrix4d bInA =
            transform(Eigen::Matrix3d::Identity(), Eigen::Vector3d(b.distance, 0, b.distance));
        Eigen::Vector3d x;
        EXPECT_EQ(slam::triangulateTwoView(Eigen::Vector3d::UnitZ(), -Eigen::Vector3d::UnitX(),
                                           bInA, b.min, b.max, x),
                  b.expected);
        if (b.expected) {
            EXPECT_EQ(x, Eigen::Vector3d(0, 0, b.distance));
        }
    }
}

TEST(TwoViewTriangulation, NothingWithoutBaselineOrFromParallelRays) {
    const Eigen::Vector3d f = Eigen::Vector3d(0.1, 0.2, 1).normalized();
    Eigen::Vector3d x(7, 7, 7);
    // Limits of 0 and 1e100 keep distance out of the decision. First the centres coincide; then
    // they are 0.1 apart, but equal bearings without rotation are parallel and do not cross.
    EXPECT_FALSE(slam::triangulateTwoView(f, f, Eigen::Matrix4d::Identity(), 0.0, 1e100, x));
    const Eigen::Matrix4d shifted = transform(Eigen::Matrix3d::Identity(), {0.1, 0, 0});
    EXPECT_FALSE(slam::triangulateTwoView(f, f, shifted, 0.0, 1e100, x));
    EXPECT_EQ(x, Eigen::Vector3d(7, 7, 7));
}

TEST(MapPointConstruction, LogScaleOfADescriptorFollowsDistanceLevelAndFocalLength) {
    odometry::ParametersSlam parameters;
    const Eigen::Vector3f direction(0, 0, 1);
    // 2 m at level 0 with a 500-pixel focal length.
    EXPECT_FLOAT_EQ(slam::descriptorRecord(parameters, direction, 0, 2.0, 500.0f).logScale,
                    std::log(0.004f));
    // Level 3 enlarges the scale by 1.2 three times: 1.728 × 2 / 500 = 0.006912, whose logarithm
    // is stored. The 1.2 has to match the default parameters used here.
    EXPECT_FLOAT_EQ(slam::descriptorRecord(parameters, direction, 3, 2.0, 500.0f).logScale,
                    static_cast<float>(std::log(std::pow(1.2, 3) * 0.004)));
    const slam::DescriptorObservationBase r =
        slam::descriptorRecord(parameters, direction, 0, 2.0, 500.0f);
    EXPECT_EQ(r.scaleFactor, 0.0f);
    EXPECT_EQ(r.direction, direction);
}

}  // namespace
