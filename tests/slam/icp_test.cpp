/*
 * Aligns pairs of synthetic room and corridor clouds and checks when the result is accepted, how
 * close it comes to the known relative pose, and what is cached, refused or logged. Clouds are
 * cast from true poses, while the second key frame usually carries a deliberately wrong pose, so
 * the alignment has to undo a known error. The tests go from the plain compute() call through
 * refinement of an odometry link to the search for a nearby old key frame. The two scenes are
 * built once and shared, so no test may change them.
 */
#include "slam/icp.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "slam/map.hpp"
#include "slam/map_search.hpp"
#include "tests/support/expect_error.hpp"
#include "tests/support/room_clouds.hpp"

namespace {

using test_support::castRoomCloud;
using test_support::poseFrom;
using test_support::RoomView;

// The two viewpoints are about 32 cm apart and differ by 0.17 rad in yaw. Their clouds are cast
// from exactly these poses, so inverse(A) composed with B is the relative pose to be recovered.
const util::SE3 kTruthA = poseFrom({1.5, 0.5, 1.4}, 0.3);
const util::SE3 kTruthB = poseFrom({1.8, 0.62, 1.43}, 0.47, 0.02, -0.015);

// A world-frame correction: rotation about z (and roll/pitch when given) and
// a translation, applied on the left of a pose.
util::SE3 worldError(double yaw, const Eigen::Vector3d& t, double tilt = 0) {
    // Applied on the left, the rotation turns about the world origin and not about the pose: 0.03
    // rad moves kTruthB, about 1.9 m from the z axis, by another 5.7 cm. With no tilt the error is
    // yaw and translation only, which a 4 DoF fit can undo completely.
    return poseFrom(t, yaw, tilt, -tilt);
}

using test_support::worldWindow;

// The key frame gets its own copy of the cloud, so one cloud can serve several key frames.
slam::KeyFrame keyFrame(int id, const util::SE3& pose, const util::PointCloud& cloud,
                        double time = 0) {
    slam::KeyFrame k;
    k.id = id;
    k.pose = pose;
    k.time = time;
    k.pointCloud = std::make_shared<util::PointCloud>(cloud);
    return k;
}

class IcpTest : public ::testing::Test {
protected:
    // The raw static pointers take ownership through release() and are deleted when the suite
    // ends. The default scene argument of pair() reads room at each call, so it is valid only
    // after this has run.
    static void SetUpTestSuite() {
        room = test_support::flatRoom().release();
        corridor = test_support::flatCorridor().release();
    }
    static void TearDownTestSuite() {
        delete room;
        delete corridor;
    }

    // Clouds of the true poses sharing `overlap` of a half-turn window.
    static void pair(double overlap, util::PointCloud& a, util::PointCloud& b,
                     const sim::Scene& scene = *room) {
        test_support::roomPair(scene, kTruthA, kTruthB, overlap, false, a, b);
    }

    // The same, both clouds sampling the same surface points.
    static void sharedPair(double overlap, util::PointCloud& a, util::PointCloud& b) {
        test_support::roomPair(*room, kTruthA, kTruthB, overlap, true, a, b);
    }

    // The aligners are created from a reference to this object, so it has to outlive them. It
    // does, since they are locals of the test body and the fixture is destroyed after it.
    std::unique_ptr<slam::MapSearch> search = slam::createMapSearch();
    static sim::Scene* room;
    static sim::Scene* corridor;
};

sim::Scene* IcpTest::room = nullptr;
sim::Scene* IcpTest::corridor = nullptr;

TEST_F(IcpTest, EachMinimiserRecoversTheRelativePoseAtHalfOverlap) {
    struct Case {
        const char* name;
        bool pointToPlane;
        bool use4Dof;
        float octree;
        util::SE3 error;
    };
    const Case cases[] = {
        {"point-to-plane 6 DoF", true, false, 0.1f, worldError(0.03, {0.04, -0.03, 0.02}, 0.02)},
        {"point-to-plane 4 DoF", true, true, 0.1f, worldError(-0.035, {-0.05, 0.03, -0.02})},
        {"point-to-point", false, false, 0.0f, worldError(0.02, {0.03, 0.02, -0.015}, 0.01)},
    };
    util::PointCloud a, b, sharedA, sharedB;
    pair(0.5, a, b);
    // Point-to-point pairs points, not surfaces: it is unbiased only where the
    // clouds sample the same surface points.
    sharedPair(0.5, sharedA, sharedB);
    // The pose of B as seen from A, which is the direction in which compute(A, B) gives its
    // transforms.
    const util::SE3 truth = util::SE3::compose(util::SE3::inverse(kTruthA), kTruthB);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const util::PointCloud& ca = c.pointToPlane ? a : sharedA;
        const util::PointCloud& cb = c.pointToPlane ? b : sharedB;
        slam::IcpSettings settings;
        settings.pointToPlane = c.pointToPlane;
        // Point-to-point runs with 0, which leaves the clouds unthinned. Thinning each cloud on
        // its own could drop different points from each and undo the shared sampling.
        settings.octreeMaxNodeSize = c.octree;
        // Point-to-point closes the last millimetres slowly.
        settings.maxIterations = c.pointToPlane ? 60 : 200;
        // A hundredth of a millimetre is far below the 2 mm checked at the end, so the iteration
        // does not stop on small steps while it is still too far off.
        settings.minTranslationChange = 1e-5f;
        settings.minRotationChange = 1e-5f;
        if (!c.pointToPlane) {
            // With the angle at 0 the pairs are not compared by their normals.
            settings.maxCorrespondenceAngle = 0;
            // Points that only one cloud sees pull a point-to-point fit
            // aside; the trim keeps about the shared share.
            settings.trimRatio = 0.4f;
        }
        auto icp = slam::createICP(settings, *search);
        const slam::KeyFrame ka = keyFrame(1, kTruthA, ca);
        // The cloud comes from the true pose and only the key frame's pose is off, so a correct
        // fit has to take c.error out again.
        const slam::KeyFrame kb = keyFrame(2, util::SE3::compose(c.error, kTruthB), cb);
        const slam::ICP::Result result = icp->compute(ka, kb, {}, 0.2f, 0.1f, c.use4Dof);
        ASSERT_TRUE(result.success);
        double degrees = 0, metres = 0;
        test_support::poseDifference(result.transform, truth, degrees, metres);
        EXPECT_LT(metres, 0.002);
        EXPECT_LT(degrees, 0.1);
        test_support::poseDifference(result.initialTransform, truth, degrees, metres);
        EXPECT_GT(metres, 0.02);  // the start was really off
    }
}

// Each pair of cases changes one gate while the others are held open or unchanged, so a refusal
// can be traced to that gate. The arguments after the empty braces are the smallest overlap and
// the smallest eigenvalue ratio accepted; 0 switches off the limit in question.
TEST_F(IcpTest, PointCountOverlapAndDegeneracyGateTheResult) {
    util::PointCloud a, b;
    pair(0.5, a, b);
    // The same view cast again with 1 mm of range noise: every pair has its
    // own distance, so the trimmed share is exact.
    RoomView noisy = worldWindow(kTruthA, 0.3, 0.3 + M_PI);
    noisy.rangeNoise = 0.001;
    const util::PointCloud again = castRoomCloud(*room, kTruthA, noisy);
    util::PointCloud ca, cb;
    pair(0.5, ca, cb, *corridor);
    util::PointCloud few;
    // The 99 points lie 30 cm apart on a plane, the last row one short, with x and y up to 2.7.
    // The hundredth is put at (3, 3), so it falls on none of them.
    for (int i = 0; i < 99; ++i) {
        few.positions.emplace_back(0.3f * (i % 10), 0.3f * static_cast<float>(i / 10), 2.0f);
        few.normals.emplace_back(0, 0, -1);
    }
    util::PointCloud hundred = few;
    hundred.positions.emplace_back(3.0f, 3.0f, 2.0f);
    hundred.normals.emplace_back(0, 0, -1);
    struct Case {
        const char* name;
        const util::PointCloud* reference;
        const util::PointCloud* reading;
        float minOverlap;
        float minEigenRatio;
        bool success;
    };
    // The two cases with the own view bracket the default trim ratio. Even a cloud of the same
    // view reaches no more overlap than the share the trim keeps, so 0.8 passes and 0.86 does not.
    // The corridor passes at ratio 0 and fails at 0.1 with the same overlap limit, so its refusal
    // is due to degeneracy. With 99 points both limits are 0, which leaves the point count as the
    // reason.
    const Case cases[] = {
        {"room", &a, &b, 0.3f, 0.1f, true},
        {"overlap above the trim ratio", &a, &again, 0.86f, 0.0f, false},
        {"own view below the trim ratio", &a, &again, 0.8f, 0.0f, true},
        {"half overlap asked for 60 %", &a, &b, 0.6f, 0.0f, false},
        {"corridor", &ca, &cb, 0.3f, 0.1f, false},
        {"corridor without degeneracy test", &ca, &cb, 0.3f, 0.0f, true},
        {"99 points", &few, &a, 0.0f, 0.0f, false},
        {"100 points", &hundred, &hundred, 0.0f, 0.0f, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        slam::IcpSettings settings;
        auto icp = slam::createICP(settings, *search);
        const slam::KeyFrame ka = keyFrame(1, kTruthA, *c.reference);
        // A cloud cast from the first pose has to be paired with that pose in the second key frame
        // too. With kTruthB the start would be off by the whole distance between the viewpoints.
        const bool sameView = c.reading == &again || c.reference == c.reading;
        const slam::KeyFrame kb = keyFrame(2, sameView ? kTruthA : kTruthB, *c.reading);
        EXPECT_EQ(icp->compute(ka, kb, {}, c.minOverlap, c.minEigenRatio, false).success,
                  c.success);
    }
}

TEST_F(IcpTest, OctreeBelowAMillimetreKeepsEveryPoint) {
    // 150 points 1 cm apart: a 10 cm octree leaves far fewer than 100.
    util::PointCloud dense;
    for (int i = 0; i < 150; ++i) {
        dense.positions.emplace_back(0.01f * (i % 15), 0.01f * static_cast<float>(i / 15), 2.0f);
        dense.normals.emplace_back(0, 0, -1);
    }
    // Success stands in for the number of points left, as fewer than 100 are refused. At 0.5 mm
    // all 150 remain and the fit passes, while at 10 cm the patch of 14 by 9 cm shrinks to a
    // handful.
    for (float size : {0.1f, 0.0005f}) {
        slam::IcpSettings settings;
        settings.octreeMaxNodeSize = size;
        auto icp = slam::createICP(settings, *search);
        const slam::KeyFrame k1 = keyFrame(1, kTruthA, dense);
        const slam::KeyFrame k2 = keyFrame(2, kTruthA, dense);
        EXPECT_EQ(icp->compute(k1, k2, {}, 0, 0, false).success, size < 0.001f) << size;
    }
}

TEST_F(IcpTest, CacheKeepsTheNewestIdsAndNeverRefreshes) {
    util::PointCloud a, b;
    pair(0.5, a, b);
    slam::IcpSettings settings;
    settings.maxKeyFrames = 2;
    auto icp = slam::createICP(settings, *search);
    // All three key frames hold the same cloud at the same pose, so every alignment starts solved
    // and the outcome depends only on which clouds the cache serves.
    slam::KeyFrame k5 = keyFrame(5, kTruthA, a), k7 = keyFrame(7, kTruthA, a),
                   k9 = keyFrame(9, kTruthA, a);
    EXPECT_TRUE(icp->compute(k5, k7, {}, 0.3f, 0.1f, false).success);
    EXPECT_EQ(icp->cachedKeyFrameIds(), (std::vector<int>{5, 7}));
    // Key frame 9 needs room in a cache of two, and the lowest id, 5, is dropped.
    icp->compute(k7, k9, {}, 0.3f, 0.1f, false);
    EXPECT_EQ(icp->cachedKeyFrameIds(), (std::vector<int>{7, 9}));
    // Key frame 7 now carries a tiny cloud, but its first conversion stays.
    k7.pointCloud = std::make_shared<util::PointCloud>();
    // The key frame's own cloud is empty by now, so this can only succeed with the points cached
    // at its first use. Whoever changes a cloud after that does not get a new result from this
    // aligner.
    EXPECT_TRUE(icp->compute(k7, k9, {}, 0.3f, 0.1f, false).success);

    // The same pair with caching off reads the emptied cloud and fails, which confirms that the
    // success above came from the cache.
    settings.cacheClouds = false;
    auto uncached = slam::createICP(settings, *search);
    EXPECT_FALSE(uncached->compute(k7, k9, {}, 0.3f, 0.1f, false).success);
    EXPECT_TRUE(uncached->cachedKeyFrameIds().empty());
}

TEST_F(IcpTest, CloudsWithoutNormalsAreRefusedWhereNormalsAreNeeded) {
    RoomView view;
    view.normals = false;
    const util::PointCloud bare = castRoomCloud(*room, kTruthA, view);
    const slam::KeyFrame k1 = keyFrame(1, kTruthA, bare), k2 = keyFrame(2, kTruthA, bare);
    struct Case {
        bool pointToPlane;
        float angle;
        bool estimate;
        const char* error;
    };
    // The first case breaks both requirements at once and expects the minimiser's message, so that
    // check has to come before the one on the angle. The third needs no normals at all, and the
    // last has them estimated from the points.
    const Case cases[] = {
        {true, 0.78f, false,
         "Tavirel error: Point to plane error minimizer requires normals: "
         "-pointCloudNormalsEnabled"},
        {false, 0.78f, false,
         "Tavirel error: Using icpMaxCorrespondenceAngle > 0 requires normals: "
         "-pointCloudNormalsEnabled"},
        {false, 0.0f, false, "<no error>"},
        {true, 0.78f, true, "<no error>"},
    };
    for (const Case& c : cases) {
        slam::IcpSettings settings;
        settings.pointToPlane = c.pointToPlane;
        settings.maxCorrespondenceAngle = c.angle;
        settings.estimateNormals = c.estimate;
        auto icp = slam::createICP(settings, *search);
        // Assigned inside the lambda, so it stays false when compute() throws. Success is then
        // checked only in the cases that expect no error.
        bool success = false;
        EXPECT_EQ(test_support::messageOf(
                      [&] { success = icp->compute(k1, k2, {}, 0.3f, 0.1f, false).success; }),
                  c.error);
        if (std::string(c.error) == "<no error>") {
            EXPECT_TRUE(success);
        }
    }
}

TEST_F(IcpTest, EstimatedNormalsAlignAsWellAsGivenOnes) {
    util::PointCloud a, b;
    pair(0.5, a, b);
    // Both clouds lose their normals, so the default point-to-plane fit has nothing but the
    // estimated ones to work with.
    a.normals.clear();
    b.normals.clear();
    slam::IcpSettings settings;
    settings.estimateNormals = true;
    settings.normalsMaxDistance = 0.3f;
    settings.maxIterations = 60;
    auto icp = slam::createICP(settings, *search);
    const slam::KeyFrame ka = keyFrame(1, kTruthA, a);
    const slam::KeyFrame kb =
        keyFrame(2, util::SE3::compose(worldError(0.02, {0.03, -0.02, 0.01}), kTruthB), b);
    const slam::ICP::Result result = icp->compute(ka, kb, {}, 0.2f, 0.1f, false);
    ASSERT_TRUE(result.success);
    double degrees = 0, metres = 0;
    test_support::poseDifference(result.transform,
                                 util::SE3::compose(util::SE3::inverse(kTruthA), kTruthB), degrees,
                                 metres);
    // The limits are wider than the 2 mm and 0.1 degrees asked of the fit with given normals,
    // since normals taken from neighbours within 30 cm are less exact near edges and corners.
    EXPECT_LT(metres, 0.005);
    EXPECT_LT(degrees, 0.2);
}

TEST_F(IcpTest, VioRefinementNeedsALinkAndFallsBackToSixDofForPointToPoint) {
    util::PointCloud a, b;
    pair(0.8, a, b);
    auto map = slam::createMap();
    slam::KeyFrame& previous = map->addKeyFrame(1);
    previous.pose = kTruthA;
    previous.pointCloud = std::make_shared<util::PointCloud>(a);
    slam::KeyFrame& current = map->addKeyFrame(2);
    current.pose = util::SE3::compose(worldError(0.01, {0.02, 0.01, 0}), kTruthB);
    current.pointCloud = std::make_shared<util::PointCloud>(b);
    map->setPreviousKeyFrame(2, 1);

    slam::IcpSettings settings;
    settings.pointToPlane = false;
    settings.octreeMaxNodeSize = 0;
    auto icp = slam::createICP(settings, *search);
    testing::internal::CaptureStderr();
    // Without an odometry link between the two key frames the call fails quietly. The empty log
    // also shows that the link is looked up before the warning about the degrees of freedom is
    // given.
    EXPECT_FALSE(icp->refineVioTransform(*map, previous, current).success);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    slam::LinkStatistics statistics{};
    // A marker value: finding 4 in the result shows that the statistics were taken over from the
    // link.
    statistics[0] = 4.0f;
    // The link stores the previous key frame as seen from the current one, inverse(current)
    // composed with previous. That is the opposite direction to the transforms in the result, and
    // swapping the two would give a wrong start.
    map->addOdometryLink(1, 2).setRelativePose(
        util::SE3::compose(util::SE3::inverse(current.pose), previous.pose), statistics);
    testing::internal::CaptureStderr();
    const slam::ICP::Result result = icp->refineVioTransform(*map, previous, current);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tavirel WARN: 4 DoF is not available for point to point point ICP, using 6DoF.\n");
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.statistics[0], 4.0f);
}

// Normals as a depth image's few-pixel neighbourhoods give them under range
// noise: each turned `angle` radians about a random axis across it.
util::PointCloud withScatteredNormals(util::PointCloud cloud, double angle, std::uint64_t seed) {
    // A generator seeded here makes the scatter repeatable, and since the cloud comes in by value
    // the caller's normals stay as they are.
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> turn(0, 2 * M_PI);
    for (Eigen::Vector3f& normal : cloud.normals) {
        const Eigen::Vector3d n = normal.cast<double>();
        // For a unit normal n, u and n × u are unit vectors at right angles to it and to each
        // other, so each mix by cos and sin is a unit axis across n. Turning about it tilts the
        // normal by exactly `angle`, whatever direction was drawn; 0 leaves it in place.
        const Eigen::Vector3d u = n.unitOrthogonal();
        const double a = turn(random);
        const Eigen::Vector3d axis = std::cos(a) * u + std::sin(a) * n.cross(u);
        normal = (Eigen::AngleAxisd(angle, axis) * n).cast<float>();
    }
    return cloud;
}

TEST_F(IcpTest, VioRefinementNeedsTheShapeNotTheNormalsToConstrainIt) {
    // A bare room, key frames 23 cm apart, 2 cm of range noise as stereo has
    // it a few metres out; the odometry's relative pose is exact.
    sim::SceneConfig config = sim::sceneConfig(sim::SceneKind::Room);
    // Without boxes a view of the end wall holds a single plane, which leaves sliding along it and
    // turning about its normal undetermined. A box in view would fix these and spoil the wall
    // cases.
    config.boxes.clear();
    config.flatTextures = true;
    const std::unique_ptr<sim::Scene> bare = sim::createScene(config);
    struct Case {
        const char* name;
        util::SE3 a;
        util::SE3 b;
        double azimuth;    // world azimuth of the view's centre
        double elevation;  // centre of the view's elevation
        double scatter;    // radians the normals are off
        bool success;
    };
    // Looking 4 m down the room at its end wall and nothing else, or into a
    // corner of two walls and the floor.
    const util::SE3 wallA = poseFrom({1.0, 0.0, 1.5}, 0.0);
    const util::SE3 wallB = poseFrom({1.2, 0.11, 1.5}, 0.05);
    const util::SE3 cornerA = poseFrom({2.6, 1.6, 1.5}, 0.8);
    const util::SE3 cornerB = poseFrom({2.8, 1.71, 1.5}, 0.85);
    // Scattered normals point in many directions and can make a single wall look as if it
    // constrained every motion. Each view therefore appears with true normals and with normals off
    // by 0.6 rad, and the expected answer depends on the view alone.
    const Case cases[] = {
        {"wall, true normals", wallA, wallB, 0.0, 0.0, 0.0, false},
        {"wall, scattered normals", wallA, wallB, 0.0, 0.0, 0.6, false},
        {"corner, true normals", cornerA, cornerB, 0.8, -0.35, 0.0, true},
        {"corner, scattered normals", cornerA, cornerB, 0.8, -0.35, 0.6, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Casts a window 0.7 rad wide and 0.5 rad high around the case's viewing direction, with
        // 120 by 80 steps. The calls use seeds 1 and 2, so the two clouds do not share their
        // noise, which would make them fit better than real ones.
        const auto view = [&](const util::SE3& pose, std::uint64_t seed) {
            RoomView v = worldWindow(pose, c.azimuth - 0.35, c.azimuth + 0.35);
            v.elevationBegin = c.elevation - 0.25;
            v.elevationEnd = c.elevation + 0.25;
            v.azimuthSteps = 120;
            v.elevationSteps = 80;
            v.rangeNoise = 0.02;
            v.seed = seed;
            return withScatteredNormals(castRoomCloud(*bare, pose, v), c.scatter, seed);
        };
        auto map = slam::createMap();
        slam::KeyFrame& previous = map->addKeyFrame(1);
        previous.pose = c.a;
        previous.pointCloud = std::make_shared<util::PointCloud>(view(c.a, 1));
        slam::KeyFrame& current = map->addKeyFrame(2);
        current.pose = c.b;
        current.pointCloud = std::make_shared<util::PointCloud>(view(c.b, 2));
        map->setPreviousKeyFrame(2, 1);
        slam::LinkStatistics statistics{};
        // Built from the true poses, so the start is already right and a fit can only move away
        // from it. The zero statistics carry no uncertainty, and the gate on the correction
        // refuses nothing on such a link.
        map->addOdometryLink(1, 2).setRelativePose(util::SE3::compose(util::SE3::inverse(c.b), c.a),
                                                   statistics);

        auto icp = slam::createICP(slam::IcpSettings(), *search);
        const slam::ICP::Result result = icp->refineVioTransform(*map, previous, current);
        EXPECT_EQ(result.success, c.success);
        if (result.success) {
            // An accepted refinement keeps close to the exact odometry.
            double degrees = 0, metres = 0;
            test_support::poseDifference(result.transform, result.initialTransform, degrees,
                                         metres);
            EXPECT_LT(metres, 0.02);
            EXPECT_LT(degrees, 0.5);
        }
    }
}

// Odometry-link statistics as the odometry writes them: the position block the
// covariance of the relative position (σ² on each axis), the rotation block
// s·I with s the Frobenius norm of a quaternion covariance for an angle error
// of variance σ² about each axis.
slam::LinkStatistics linkStatistics(double positionSigma, double angleSigma) {
    // The 18 entries are two 3x3 blocks, rotation first, with diagonals at 0, 4, 8 and 9, 13, 17.
    // A quaternion's vector part is half the angle for small errors, so its variance is σ²/4 on
    // each axis and the Frobenius norm √3·σ²/4. With both sigmas at 0.003 the position entries are
    // 9e-6 and the rotation entries about 3.9e-6.
    slam::LinkStatistics s{};
    const float rotation = static_cast<float>(std::sqrt(3.0) * angleSigma * angleSigma / 4);
    const float position = static_cast<float>(positionSigma * positionSigma);
    for (int i = 0; i < 3; ++i) {
        s[static_cast<std::size_t>(i * 4)] = rotation;
        s[static_cast<std::size_t>(9 + i * 4)] = position;
    }
    return s;
}

// The current key frame's cloud was taken 4 cm from where its key frame
// stands (a depth cloud registered to the wrong frame), while the odometry's
// relative pose is right: the room's shape constrains the fit, so the
// alignment accepts the wrong 4 cm. The odometry link's uncertainty decides
// whether such a correction can be believed.
TEST_F(IcpTest, VioRefinementIsRefusedWhereTheOdometryRulesItsCorrectionOut) {
    struct Case {
        const char* name;
        Eigen::Vector3d cloudOffset;     // where the cloud was taken, off the key frame
        Eigen::Vector3d odometryOffset;  // where the odometry put the key frame, off the truth
        slam::LinkStatistics statistics;
        bool gate;
        bool success;
    };
    // The wrong offset is about 4.03 cm long and the slight one about 2.2 mm.
    const Eigen::Vector3d wrong(0.03, -0.025, 0.01), none = Eigen::Vector3d::Zero();
    const Eigen::Vector3d slightly(0.002, -0.001, 0.0);
    // Against 3 mm the 4 cm are some 13 standard deviations and are refused, against 10 cm less
    // than half of one and accepted. The second case turns the gate off and the fourth leaves the
    // link without uncertainty, and both let the same wrong correction through. The last checks
    // that a correction within the odometry's own error still passes.
    const Case cases[] = {
        {"4 cm against a 3 mm odometry", wrong, none, linkStatistics(0.003, 0.003), true, false},
        {"the same without the gate", wrong, none, linkStatistics(0.003, 0.003), false, true},
        {"4 cm against a 10 cm odometry", wrong, none, linkStatistics(0.1, 0.01), true, true},
        {"4 cm against a link without uncertainty", wrong, none, slam::LinkStatistics{}, true,
         true},
        {"2 mm against a 3 mm odometry", none, slightly, linkStatistics(0.003, 0.003), true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The two offsets enter at different places: this one moves the key frame's pose and with
        // it the link, the other moves only the viewpoint the cloud is cast from. The fit sees the
        // difference between them.
        const util::SE3 currentPose = util::SE3::compose(worldError(0, c.odometryOffset), kTruthB);
        util::PointCloud a, b;
        test_support::roomPair(*room, kTruthA,
                               util::SE3::compose(worldError(0, c.cloudOffset), kTruthB), 0.8,
                               false, a, b);
        auto map = slam::createMap();
        slam::KeyFrame& previous = map->addKeyFrame(1);
        previous.pose = kTruthA;
        previous.pointCloud = std::make_shared<util::PointCloud>(a);
        slam::KeyFrame& current = map->addKeyFrame(2);
        current.pose = currentPose;
        current.pointCloud = std::make_shared<util::PointCloud>(b);
        map->setPreviousKeyFrame(2, 1);
        // Derived from the key frames' poses, odometry offset included, so link and poses agree
        // and the clouds alone ask for a correction.
        map->addOdometryLink(1, 2).setRelativePose(
            util::SE3::compose(util::SE3::inverse(current.pose), previous.pose), c.statistics);

        slam::IcpSettings settings;
        settings.vioCorrectionGate = c.gate;
        auto icp = slam::createICP(settings, *search);
        const slam::ICP::Result result = icp->refineVioTransform(*map, previous, current);
        EXPECT_EQ(result.success, c.success);
        // A refused refinement has no alignment to measure.
        if (!result.success)
            continue;
        // What the clouds say, whether it is true or not.
        const util::SE3 seen = util::SE3::compose(
            util::SE3::inverse(kTruthA), util::SE3::compose(worldError(0, c.cloudOffset), kTruthB));
        double degrees = 0, metres = 0;
        test_support::poseDifference(result.transform, seen, degrees, metres);
        EXPECT_LT(metres, 0.005);
        test_support::poseDifference(result.transform, result.initialTransform, degrees, metres);
        // The correction is as long as the difference of the two offsets: about 4 cm where the
        // cloud was misplaced and 2.2 mm where only the odometry was off.
        EXPECT_NEAR(metres, (c.cloudOffset - c.odometryOffset).norm(), 0.005);
    }
}

TEST_F(IcpTest, KeyFramesWithoutCloudsOrWithAnInvalidPoseContributeNothing) {
    util::PointCloud a, b;
    pair(0.5, a, b);
    auto icp = slam::createICP(slam::IcpSettings(), *search);
    slam::KeyFrame empty1, empty2;
    empty1.id = 1;
    empty2.id = 2;
    // Neither key frame has a cloud, and this has to end in a plain failure. Both limits are 0, so
    // neither the overlap nor the degeneracy test can be what refuses it.
    EXPECT_FALSE(icp->compute(empty1, empty2, {}, 0, 0, false).success);

    // A pose that cannot be applied empties its cloud instead of aligning it
    // at a wrong place.
    slam::KeyFrame good = keyFrame(3, kTruthA, a);
    util::SE3 nanPose = kTruthB;
    // One NaN is enough to make the whole pose unusable. The other cloud is good, so the failure
    // comes from the emptied one.
    nanPose.translation.x() = std::numeric_limits<double>::quiet_NaN();
    slam::KeyFrame bad = keyFrame(4, nanPose, b);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(icp->compute(good, bad, {}, 0, 0, false).success);
    // Only the start of the message is compared, as the text after it is left open here.
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "Tavirel WARN: ICP::applyTransformation() failed! Invalid transformation: "),
              std::string::npos);
}

// One aligner serves all the calls, because the time of its last success is the state under test.
// The key frame times and the order of the calls therefore matter: success at 10, gated at 12,
// searched without a find at 16, success again at 16.5.
TEST_F(IcpTest, ProximityDetectionIsTimeGatedAfterASuccess) {
    util::PointCloud a, b;
    pair(0.8, a, b);
    auto map = slam::createMap();
    slam::IcpSettings settings;
    // Key frames 2 and 3 are the two just before the current key frame 4, and they also stand more
    // than 5 m away, which leaves key frame 1 as the one to find.
    settings.proximityExcludedKeyFrames = 2;
    // Key frame 1 is the old one near the current pose; 2 and 3 lie between.
    const struct {
        int id;
        util::SE3 pose;
        const util::PointCloud* cloud;
    } frames[] = {{1, kTruthA, &a},
                  {2, poseFrom({-3, -2, 1.4}, 0), &a},
                  {3, poseFrom({-3.5, -2.5, 1.4}, 0), &a}};
    for (const auto& f : frames) {
        slam::KeyFrame& k = map->addKeyFrame(f.id);
        k.pose = f.pose;
        k.pointCloud = std::make_shared<util::PointCloud>(*f.cloud);
        if (f.id > 1)
            map->setPreviousKeyFrame(f.id, f.id - 1);
    }
    auto icp = slam::createICP(settings, *search);
    // Links each new key frame to the one with the id before it, so that one has to be in the map
    // already. The pose is slightly off while the cloud is true, which gives the alignment
    // something to correct.
    auto current = [&](int id, double time) -> slam::KeyFrame& {
        slam::KeyFrame& k = map->addKeyFrame(id);
        k.pose = util::SE3::compose(worldError(0.01, {0.02, 0.01, 0}), kTruthB);
        k.pointCloud = std::make_shared<util::PointCloud>(b);
        k.time = time;
        map->setPreviousKeyFrame(id, id - 1);
        return k;
    };
    const slam::KeyFrame* found = nullptr;
    slam::KeyFrame& first = current(4, 10.0);
    EXPECT_TRUE(icp->proximityDetection(*map, found, first).success);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->id, 1);

    const slam::KeyFrame* untouched = &first;
    // Two seconds after the success the call returns before any search. The pointer handed in is
    // left alone, which the preset &first makes visible, since a search that finds nothing sets it
    // to null.
    slam::KeyFrame& soon = current(5, 12.0);
    EXPECT_FALSE(icp->proximityDetection(*map, untouched, soon).success);
    EXPECT_EQ(untouched, &first);

    // After a failure (nothing near) the next call searches at once.
    slam::KeyFrame& far = map->addKeyFrame(6);
    far.pose = poseFrom({40, 40, 1.4}, 0);
    far.pointCloud = std::make_shared<util::PointCloud>(b);
    far.time = 16.0;
    map->setPreviousKeyFrame(6, 5);
    // Preset to a real key frame again, so the null checked below must have been written by the
    // search. At 16.0 six seconds have passed since the success, so the gate is open.
    found = &first;
    EXPECT_FALSE(icp->proximityDetection(*map, found, far).success);
    EXPECT_EQ(found, nullptr);
    // Only half a second after the failed search, less than the two seconds that were too soon
    // after a success. A failure therefore must not start the waiting time.
    slam::KeyFrame& again = current(7, 16.5);
    EXPECT_TRUE(icp->proximityDetection(*map, found, again).success);
}

}  // namespace
