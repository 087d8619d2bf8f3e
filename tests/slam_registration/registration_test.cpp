/*
 * Exercises the parts of an ICP registration one by one and then joined in a chain, on synthetic
 * clouds whose geometry gives the expected answer. Elements are created from a name and a map of
 * string parameters. Data flows from filters that change a cloud in place, through a matcher that
 * fills Matches, to outlier filters that turn matches into weights, and on to an error minimiser
 * that returns a 4×4 correction. Checkers clear a flag or throw to end the loop. The matcher and
 * the checkers are given their starting state through init before they are used.
 */
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>

#include "slam/registration/icp_chain.hpp"
#include "tests/support/expect_error.hpp"

namespace {

using registration::Cloud;
using registration::Parameters;

// Builds a cloud without normals, one column per point in input order, so a test can address point
// i by its index in the list.
Cloud cloudOf(const std::vector<Eigen::Vector3f>& points) {
    Cloud c;
    c.resize(static_cast<Eigen::Index>(points.size()), false);
    for (std::size_t i = 0; i < points.size(); ++i)
        c.points.col(static_cast<Eigen::Index>(i)) = points[i];
    return c;
}

// Three walls of a room corner and a box standing in it, sampled on a grid
// with exact normals: a cloud that constrains every degree of freedom.
Cloud roomCorner(float step = 0.05f) {
    Cloud c;
    std::vector<Eigen::Vector3f> p, n;
    // The three walls are interleaved, so columns 0, 1 and 2 are all the origin, each with the
    // normal of a different wall. The loops add up floats, so the count per axis depends on
    // rounding; users of the cloud take its size instead of a fixed number.
    for (float u = 0; u < 2.0f; u += step)
        for (float v = 0; v < 2.0f; v += step) {
            p.emplace_back(u, v, 0);
            n.emplace_back(0, 0, 1);
            p.emplace_back(u, 0, v);
            n.emplace_back(0, 1, 0);
            p.emplace_back(0, u, v);
            n.emplace_back(1, 0, 0);
        }
    // Two faces of the box: the plane y = 1 for x from 0.5 to 1, and the plane x = 1 for y from 1
    // to 1.5. Their normals point out of the box, into the room.
    for (float u = 0.5f; u < 1.0f; u += step)
        for (float v = 0.0f; v < 0.5f; v += step) {
            p.emplace_back(u, 1.0f, v);
            n.emplace_back(0, -1, 0);
            p.emplace_back(1.0f, u + 0.5f, v);
            n.emplace_back(1, 0, 0);
        }
    c.resize(static_cast<Eigen::Index>(p.size()), true);
    for (std::size_t i = 0; i < p.size(); ++i) {
        c.points.col(static_cast<Eigen::Index>(i)) = p[i];
        c.normals.col(static_cast<Eigen::Index>(i)) = n[i];
    }
    return c;
}

// A corridor along x: floor and two walls, nothing that fixes x.
Cloud corridor() {
    Cloud c;
    std::vector<Eigen::Vector3f> p, n;
    // None of the three normals has an x component, so a point-to-plane error does not change when
    // the cloud slides along x.
    for (float u = 0; u < 6.0f; u += 0.05f)
        for (float v = 0; v < 2.0f; v += 0.05f) {
            p.emplace_back(u, v, 0);
            n.emplace_back(0, 0, 1);
            p.emplace_back(u, 0, v);
            n.emplace_back(0, 1, 0);
            p.emplace_back(u, 2, v);
            n.emplace_back(0, -1, 0);
        }
    c.resize(static_cast<Eigen::Index>(p.size()), true);
    for (std::size_t i = 0; i < p.size(); ++i) {
        c.points.col(static_cast<Eigen::Index>(i)) = p[i];
        c.normals.col(static_cast<Eigen::Index>(i)) = n[i];
    }
    return c;
}

// Roll acts first, then pitch, then yaw, and the translation comes last. The product is formed in
// double and rounded to float once, which keeps the rotation orthonormal to float precision.
Eigen::Matrix4f transformOf(double yaw, double pitch, double roll, const Eigen::Vector3f& t) {
    Eigen::Matrix4f m = Eigen::Matrix4f::Identity();
    m.topLeftCorner<3, 3>() = (Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()) *
                               Eigen::AngleAxisd(pitch, Eigen::Vector3d::UnitY()) *
                               Eigen::AngleAxisd(roll, Eigen::Vector3d::UnitX()))
                                  .toRotationMatrix()
                                  .cast<float>();
    m.topRightCorner<3, 1>() = t;
    return m;
}

// Eigen returns the angle between 0 and π whatever the axis, so one upper bound is enough to test
// the size of a rotation error.
double angleOf(const Eigen::Matrix4f& m) {
    return Eigen::AngleAxisd(m.topLeftCorner<3, 3>().cast<double>()).angle();
}

// A wrong element name and a wrong parameter raise different exception types. The full texts are
// compared because they must name the element, the parameter and the rejected value.
TEST(RegistrationElements, AreMadeByNameAndRefuseUnknownNamesAndValues) {
    using test_support::errorOf;
    EXPECT_EQ(errorOf<registration::InvalidElement>(
                  [] { registration::createDataPointsFilter("VoxelGridDataPointsFilter"); }),
              "Unknown data-points filter element: VoxelGridDataPointsFilter");
    EXPECT_EQ(errorOf<registration::InvalidElement>(
                  [] { registration::createMatcher("BruteForceMatcher"); }),
              "Unknown matcher element: BruteForceMatcher");
    EXPECT_EQ(errorOf<registration::InvalidParameter>([] {
                  registration::createMatcher("KDTreeMatcher", {{"maxDistance", "0.1"}});
              }),
              "KDTreeMatcher: unknown parameter maxDistance");
    // The whole text has to be a number. A parser that accepted a numeric prefix would stop at the
    // comma and quietly use a ratio of 0.
    EXPECT_EQ(
        errorOf<registration::InvalidParameter>([] {
            registration::createOutlierFilter("TrimmedDistOutlierFilter", {{"ratio", "0,85"}});
        }),
        "TrimmedDistOutlierFilter: invalid value \"0,85\" of parameter ratio");
    EXPECT_EQ(errorOf<registration::InvalidParameter>([] {
                  registration::createErrorMinimizer("PointToPlaneWithCovErrorMinimizer",
                                                     {{"force4DOF", "yes"}});
              }),
              "PointToPlaneWithCovErrorMinimizer: invalid value \"yes\" of parameter force4DOF");
    const char* names[] = {"CounterTransformationChecker", "DifferentialTransformationChecker",
                           "BoundTransformationChecker"};
    for (const char* name : names)
        EXPECT_NE(registration::createTransformationChecker(name), nullptr) << name;
}

TEST(OctreeGridFilter, KeepsOnePointPerLeaf) {
    std::vector<Eigen::Vector3f> grid;
    for (int x = 0; x < 10; ++x)
        for (int y = 0; y < 10; ++y)
            for (int z = 0; z < 10; ++z)
                grid.emplace_back(0.1f * x, 0.1f * y, 0.1f * z);
    struct Case {
        Parameters parameters;
        Eigen::Index kept;
    };
    // The cube of side 0.9 is halved until a leaf is no larger than the limit: 0.45, 0.225, 0.1125
    // for a limit of 0.2. Points lie 0.1 apart, less than a leaf's width, so none of the 8³ = 512
    // leaves is empty. The sampling method picks what stands for a leaf and must not alter the
    // count.
    const Case cases[] = {
        {{}, 1000},                         // one point per leaf: all distinct
        {{{"maxSizeByNode", "0.2"}}, 512},  // leaves of 0.1125 m: 8 per axis
        {{{"maxSizeByNode", "5"}}, 1},      // the whole cube is one leaf
        {{{"maxPointByNode", "1000"}}, 1},  // so is a leaf of 1000 points
        {{{"maxSizeByNode", "0.2"}, {"samplingMethod", "2"}}, 512},
    };
    for (const Case& c : cases) {
        Cloud cloud = cloudOf(grid);
        registration::createDataPointsFilter("OctreeGridDataPointsFilter", c.parameters)
            ->filter(cloud);
        EXPECT_EQ(cloud.size(), c.kept);
    }
    // With the whole cube in one leaf, the default method keeps an input point unchanged, hence
    // the exact comparison. Method 2 returns the mean, which on each axis is (0 + 0.1 + … + 0.9) /
    // 10 = 0.45.
    Cloud first = cloudOf(grid), centroid = cloudOf(grid);
    registration::createDataPointsFilter("OctreeGridDataPointsFilter", {{"maxSizeByNode", "5"}})
        ->filter(first);
    registration::createDataPointsFilter("OctreeGridDataPointsFilter",
                                         {{"maxSizeByNode", "5"}, {"samplingMethod", "2"}})
        ->filter(centroid);
    EXPECT_EQ(first.points.col(0), grid[0]);
    EXPECT_NEAR((centroid.points.col(0) - Eigen::Vector3f::Constant(0.45f)).norm(), 0, 1e-5);
}

TEST(NormalFilters, EstimateOrientAndRemoveNormals) {
    std::vector<Eigen::Vector3f> points;
    // The sheet is only slightly wavy: its slope stays below about 0.01 · 0.3 / 0.05 = 0.06, which
    // keeps the z part of a true normal above 0.998 in size. That leaves room for the 0.99 limit
    // below.
    for (int i = 0; i < 20; ++i)
        for (int j = 0; j < 20; ++j)
            points.emplace_back(0.05f * i, 0.05f * j, 1.0f + 0.01f * std::sin(0.3f * i));
    points.emplace_back(5, 5, 5);  // alone: no neighbourhood within 0.2 m
    Cloud cloud = cloudOf(points);
    // The order matters: orienting needs both the observation directions and the normals, so it
    // comes last of the three.
    registration::createDataPointsFilter("ObservationDirectionDataPointsFilter")->filter(cloud);
    registration::createDataPointsFilter("SurfaceNormalDataPointsFilter",
                                         {{"knn", "7"}, {"maxDist", "0.2"}})
        ->filter(cloud);
    registration::createDataPointsFilter("OrientNormalsDataPointsFilter")->filter(cloud);
    ASSERT_TRUE(cloud.hasNormals);
    // A zero vector marks a point whose normal could not be estimated; the removal filter later
    // drops exactly this column.
    EXPECT_EQ(cloud.normals.col(400), Eigen::Vector3f::Zero());
    for (Eigen::Index i = 0; i < 400; ++i)
        ASSERT_LT(cloud.normals(2, i), -0.99f) << i;  // towards the sensor below the plane
    // Remembered to show that removal keeps the order of the remaining points: column 399 must
    // still hold the same point afterwards.
    const Eigen::Vector3f last = cloud.points.col(399);
    registration::createDataPointsFilter("RemovePointsWithoutNormalsDataPointsFilter")
        ->filter(cloud);
    EXPECT_EQ(cloud.size(), 400);
    EXPECT_EQ(cloud.points.col(399), last);

    Cloud bare = cloudOf(points);
    EXPECT_EQ(test_support::messageOf([&] {
                  registration::createDataPointsFilter("RemovePointsWithoutNormalsDataPointsFilter")
                      ->filter(bare);
              }),
              "Tavirel error: RemovePointsWithoutNormalsDataPointsFilter: normals not found in "
              "descriptors.");
}

TEST(SpectralDecompositionFilter, KeepsSurfacePointsWithNormals) {
    Cloud cloud = roomCorner(0.02f);
    const Eigen::Index before = cloud.size();
    // Flag and matrix are cleared together, so any normals found afterwards must come from the
    // filter and not from roomCorner.
    cloud.hasNormals = false;
    cloud.normals.resize(3, 0);
    registration::createDataPointsFilter("SpectralDecompositionDataPointsFilter")->filter(cloud);
    ASSERT_TRUE(cloud.hasNormals);
    EXPECT_GT(cloud.size(), 100);
    EXPECT_LT(cloud.size(), before / 10);
    // Every surface of the corner is parallel to two axes, so a true normal has one component of
    // ±1. A normal blended across an edge between two walls would reach only about 0.71 and fail.
    for (Eigen::Index i = 0; i < cloud.size(); ++i)
        EXPECT_NEAR(cloud.normals.col(i).cwiseAbs().maxCoeff(), 1.0f, 0.05f);
}

TEST(MatchingAndOutliers, PairWithinTheLimitAndTrimTheFarthest) {
    const Cloud reference = cloudOf({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}});
    std::vector<Eigen::Vector3f> q;
    // Point i lies at x = 0.01 · (i + 1), so its nearest reference point is the origin and the
    // distances grow with the index. Point 0 therefore has the squared distance 0.01² = 1e-4.
    for (int i = 0; i < 10; ++i)
        q.emplace_back(0.01f * (i + 1), 0, 0);
    q.emplace_back(0, 5, 0);  // beyond the matcher's limit
    const Cloud reading = cloudOf(q);
    auto matcher = registration::createMatcher("KDTreeMatcher", {{"maxDist", "0.5"}});
    matcher->init(reference);
    registration::Matches matches;
    matcher->findClosests(reading, matches);
    EXPECT_EQ(matches.ids(0), 0);
    EXPECT_NEAR(matches.squaredDistances(0), 1e-4f, 1e-7f);
    // An unmatched point keeps its column with id -1 and an infinite distance, so indices in the
    // matches still line up with the reading.
    EXPECT_EQ(matches.ids(10), -1);
    EXPECT_TRUE(std::isinf(matches.squaredDistances(10)));

    Eigen::VectorXf weights;
    registration::createOutlierFilter("TrimmedDistOutlierFilter", {{"ratio", "0.5"}})
        ->compute(reading, reference, matches, weights);
    EXPECT_EQ(weights.sum(), 6.0f);  // ceil(0.5 · 11) nearest
    // Points 0 to 5 are the six nearest, so the cut falls between the distances 0.06 and 0.07. The
    // unmatched point counts towards the 11 that the ratio is taken of.
    EXPECT_EQ(weights(5), 1.0f);
    EXPECT_EQ(weights(6), 0.0f);
    registration::createOutlierFilter("TrimmedDistOutlierFilter", {{"ratio", "1"}})
        ->compute(reading, reference, matches, weights);
    EXPECT_EQ(weights.sum(), 10.0f);  // the unmatched point never counts

    Cloud withNormals = reading, referenceNormals = reference;
    withNormals.hasNormals = referenceNormals.hasNormals = true;
    withNormals.normals = Eigen::Matrix3Xf::Zero(3, reading.size());
    withNormals.normals.row(2).setOnes();
    // All matched points pair with reference point 0, whose normal is +z, so the angle can be set
    // directly here. This normal points away from +z and passes only if the filter takes the
    // absolute value of the dot product.
    withNormals.normals.col(0) = Eigen::Vector3f(0, std::sin(0.5f), -std::cos(0.5f));
    withNormals.normals.col(1) = Eigen::Vector3f(0, std::sin(0.7f), std::cos(0.7f));
    referenceNormals.normals = Eigen::Matrix3Xf::Zero(3, 3);
    referenceNormals.normals.row(2).setOnes();
    registration::createOutlierFilter("SurfaceNormalOutlierFilter", {{"maxAngle", "0.6"}})
        ->compute(withNormals, referenceNormals, matches, weights);
    EXPECT_EQ(weights(0), 1.0f);  // 0.5 rad, the sign disregarded
    EXPECT_EQ(weights(1), 0.0f);  // 0.7 rad
    // Its normal equals the reference normal, but without a partner there is no angle to accept.
    EXPECT_EQ(weights(10), 0.0f);
}

TEST(ErrorMinimizers, RecoverKnownMotionsAndShowDegenerateDirections) {
    const Cloud reference = roomCorner();
    struct Case {
        const char* name;
        Parameters parameters;
        const char* element;
        Eigen::Matrix4f motion;
        int iterations;
    };
    // Point to point has to recover its motion in one step. Point to plane linearises the
    // rotation, so it gets smaller motions and five steps. The 4 DoF case has yaw as its only
    // rotation, because roll and pitch are held fixed there.
    const Case cases[] = {
        {"point to point",
         {},
         "PointToPointWithCovErrorMinimizer",
         transformOf(0.2, -0.1, 0.15, {0.3f, -0.2f, 0.1f}),
         1},
        {"point to plane",
         {},
         "PointToPlaneWithCovErrorMinimizer",
         transformOf(0.05, -0.03, 0.04, {0.03f, -0.02f, 0.01f}),
         5},
        {"point to plane, 4 DoF",
         {{"force4DOF", "1"}},
         "PointToPlaneWithCovErrorMinimizer",
         transformOf(0.05, 0, 0, {0.03f, -0.02f, 0.01f}),
         5},
    };
    auto rigid = registration::createTransformation("RigidTransformation");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto minimizer = registration::createErrorMinimizer(c.element, c.parameters);
        // Exact correspondences: reading point i belongs to reference point i.
        Cloud reading = rigid->compute(reference, c.motion.inverse());
        registration::Matches matches;
        matches.ids =
            Eigen::VectorXi::LinSpaced(reference.size(), 0, static_cast<int>(reference.size()) - 1);
        matches.squaredDistances = Eigen::VectorXf::Zero(reference.size());
        const Eigen::VectorXf weights = Eigen::VectorXf::Ones(reference.size());
        Eigen::Matrix4f estimate = Eigen::Matrix4f::Identity();
        for (int i = 0; i < c.iterations; ++i) {
            // Each step moves the original reading by the estimate so far, so the minimiser
            // returns a correction in the reference frame. It is multiplied on the left, and
            // correctParameters removes the drift from a true rotation before the next step.
            const Cloud step = rigid->compute(reading, estimate);
            estimate = rigid->correctParameters(
                minimizer->compute(step, reference, matches, weights) * estimate);
        }
        const Eigen::Matrix4f error = estimate * c.motion.inverse();
        EXPECT_LT(angleOf(error), 1e-5);
        EXPECT_LT((error.topRightCorner<3, 1>().norm()), 1e-5f);
    }

    // The corridor leaves its length free: a vanishing share of the
    // translation's information lies along x.
    auto plane = registration::createErrorMinimizer("PointToPlaneWithCovErrorMinimizer");
    const struct {
        Cloud cloud;
        bool degenerate;
    } scenes[] = {{roomCorner(), false}, {corridor(), true}};
    for (const auto& s : scenes) {
        registration::Matches m;
        m.ids = Eigen::VectorXi::LinSpaced(s.cloud.size(), 0, static_cast<int>(s.cloud.size()) - 1);
        m.squaredDistances = Eigen::VectorXf::Zero(s.cloud.size());
        // A cloud matched with itself has no error to remove, so only its geometry tells the
        // scenes apart. The call is needed before covariance() is read.
        plane->compute(s.cloud, s.cloud, m, Eigen::VectorXf::Ones(s.cloud.size()));
        Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(
            plane->covariance().bottomRightCorner<3, 3>());
        // Eigen sorts the eigenvalues in increasing order, so this is the smallest over the
        // largest of the translation block, whichever axis they belong to.
        const double ratio = solver.eigenvalues()(0) / solver.eigenvalues()(2);
        if (s.degenerate)
            EXPECT_LT(ratio, 1e-6);
        else
            EXPECT_GT(ratio, 0.1);
    }
}

TEST(TransformationCheckers, EndOrAbortTheIteration) {
    bool iterate = true;
    auto counter = registration::createTransformationChecker("CounterTransformationChecker",
                                                             {{"maxIterationCount", "3"}});
    counter->init(Eigen::Matrix4f::Identity(), iterate);
    int runs = 0;
    // Only the checker can end this loop, by clearing the flag it receives by reference.
    while (iterate) {
        counter->check(Eigen::Matrix4f::Identity(), iterate);
        ++runs;
    }
    EXPECT_EQ(runs, 3);

    auto differential = registration::createTransformationChecker(
        "DifferentialTransformationChecker",
        {{"minDiffRotErr", "0.01"}, {"minDiffTransErr", "0.01"}, {"smoothLength", "2"}});
    // The counter left the flag false, so it has to be raised again for the next checker.
    iterate = true;
    differential->init(Eigen::Matrix4f::Identity(), iterate);
    differential->check(transformOf(0, 0, 0, {0.1f, 0, 0}), iterate);
    EXPECT_TRUE(iterate);
    differential->check(transformOf(0, 0, 0, {0.1f, 0, 0}), iterate);
    EXPECT_TRUE(iterate);  // the mean of 0.1 and 0 m is still above the limit
    // The window of two now holds the steps 0 and 0 m. Their mean of 0 is under 0.01, and the
    // rotation never changed, so the iteration ends.
    differential->check(transformOf(0, 0, 0, {0.1f, 0, 0}), iterate);
    EXPECT_FALSE(iterate);

    auto bound = registration::createTransformationChecker(
        "BoundTransformationChecker", {{"maxRotationNorm", "0.1"}, {"maxTranslationNorm", "0.2"}});
    iterate = true;
    const Eigen::Matrix4f start = transformOf(1.0, 0, 0, {5, 5, 5});
    bound->init(start, iterate);
    // The limits apply to the distance from the start pose and not from zero: here 0.09 rad and
    // 0.19 m, just inside. The next two calls exceed one limit each, with 0.11 rad and 0.21 m.
    EXPECT_NO_THROW(bound->check(transformOf(1.09, 0, 0, {5.19f, 5, 5}), iterate));
    EXPECT_THROW(bound->check(transformOf(1.11, 0, 0, {5, 5, 5}), iterate),
                 registration::ConvergenceError);
    EXPECT_THROW(bound->check(transformOf(1.0, 0, 0, {5, 5.21f, 5}), iterate),
                 registration::ConvergenceError);
}

TEST(RigidTransformation, ChecksCorrectsAndMovesNormals) {
    auto rigid = registration::createTransformation("RigidTransformation");
    const Eigen::Matrix4f good = transformOf(0.4, 0.2, -0.1, {1, 2, 3});
    EXPECT_TRUE(rigid->checkParameters(good));
    // A scale of 1.01 breaks orthonormality while leaving the direction of the axes intact, so the
    // corrected matrix must come back to the original.
    Eigen::Matrix4f scaled = good;
    scaled.topLeftCorner<3, 3>() *= 1.01f;
    EXPECT_FALSE(rigid->checkParameters(scaled));
    EXPECT_TRUE(rigid->checkParameters(rigid->correctParameters(scaled)));
    EXPECT_LT((rigid->correctParameters(scaled) - good).cwiseAbs().maxCoeff(), 1e-5f);
    Eigen::Matrix4f broken = good;
    broken(0, 3) = std::numeric_limits<float>::quiet_NaN();
    Cloud cloud = roomCorner();
    EXPECT_THROW(rigid->compute(cloud, broken), registration::TransformationError);
    const Cloud moved = rigid->compute(cloud, good);
    // Normals get the rotation alone, points the translation too. Point 7 is (0, 0, 0.1) and not
    // the origin, so the rotation matters in the second check.
    EXPECT_LT((moved.normals.col(0) - good.topLeftCorner<3, 3>() * cloud.normals.col(0)).norm(),
              1e-6f);
    EXPECT_LT((moved.points.col(7) - (good * cloud.points.col(7).homogeneous()).head<3>()).norm(),
              1e-5f);
}

TEST(IcpChain, AlignsADisplacedSampling) {
    // The reading samples the same corner half a grid step apart, so no
    // point has an exact partner: only the surfaces agree.
    Cloud reference = roomCorner(0.05f);
    Cloud reading = roomCorner(0.05f);
    // Adding the same offset to every coordinate is itself a translation. It leaves the rotation
    // between the clouds unchanged, which is why the angle is what the test compares at the end.
    reading.points.array() += 0.025f;
    auto rigid = registration::createTransformation("RigidTransformation");
    const Eigen::Matrix4f motion = transformOf(0.06, 0.03, -0.02, {0.05f, -0.04f, 0.03f});
    reading = rigid->compute(reading, motion.inverse());
    registration::IcpChain chain;
    chain.matcher = registration::createMatcher("KDTreeMatcher", {{"maxDist", "0.3"}});
    chain.outlierFilters.push_back(registration::createOutlierFilter("TrimmedDistOutlierFilter"));
    chain.errorMinimizer = registration::createErrorMinimizer("PointToPlaneWithCovErrorMinimizer");
    // Two checkers share the loop: the counter caps it at 50 iterations, the differential one ends
    // it once the pose has settled.
    chain.checkers.push_back(registration::createTransformationChecker(
        "CounterTransformationChecker", {{"maxIterationCount", "50"}}));
    chain.checkers.push_back(registration::createTransformationChecker(
        "DifferentialTransformationChecker",
        {{"minDiffRotErr", "1e-6"}, {"minDiffTransErr", "1e-6"}}));
    const Eigen::Matrix4f t = chain.run(reading, reference);
    // The surfaces fix the pose up to the half-step shift along each wall.
    const Eigen::Matrix4f error = t * motion.inverse();
    EXPECT_LT(angleOf(error), 1e-3);
    // Fewer than 50 iterations means that the pose settled and the run did not simply hit the cap.
    EXPECT_LT(chain.iterations, 50);

    // A chain with no elements set is refused when it runs, not when it is constructed.
    registration::IcpChain bare;
    EXPECT_THROW(bare.run(reading, reference), registration::InvalidElement);
}

}  // namespace
