/*
 * Runs synthetic lidar sweeps through filterLidarSample and compares the resulting cloud with
 * hand-worked points, order, colours and normals. Most tests build a sweep with point() and row()
 * or hesaiPlane(), derive settings from changed parameters, and pass both to filter() with a
 * scripted pose source. With the resting source a point's time does not affect its position; with
 * the moving one a time shows up as an offset along x. Point times have to lie between the oldest
 * trail pose and the current pose, otherwise the point is dropped, so the helpers' times and the
 * adapters' pose times must be changed together.
 */
#include "odometry/point_clouds/lidar_filter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "parameters/parameters.hpp"
#include "tests/support/expect_error.hpp"
#include "tests/support/trajectory_vio_adapter.hpp"

namespace {

using odometry::FilteredLidarPoint;
using odometry::LidarFilterSettings;
using test_support::TrajectoryVioAdapter;
using Point = util::LidarSample::Point;

// The default time of 9.5 s falls between the resting adapter's poses at 9 and 10 s, so a point
// made without a time is not trimmed for its age.
Point point(const Eigen::Vector3f& p, double time = 9.5, float intensity = 0) {
    Point q;
    q.x = p.x();
    q.y = p.y();
    q.z = p.z();
    q.time = time;
    q.intensity = intensity;
    q.valid = true;
    return q;
}

// The start time is that of the first listed point, while the end time is the largest of them,
// because some tests list their points out of time order. An empty list gives a start time of 0.
util::LidarSample row(std::vector<Point> points, int model = 0) {
    util::LidarSample s;
    s.model = model;
    s.points = std::move(points);
    s.time = s.points.empty() ? 0 : s.points.front().time;
    for (const Point& p : s.points)
        s.endTime = std::max(s.endTime, p.time);
    return s;
}

// At rest at the origin: current pose at 10 s, trail poses at 9 and 8 s.
TrajectoryVioAdapter restingAdapter() {
    return TrajectoryVioAdapter::resting(Eigen::Matrix4d::Identity(), {10.0, 9.0, 8.0});
}

// The two matrices default to identity, so with the resting adapter a kept point comes out with
// the coordinates it went in with. Note that filterLidarSample takes the camera matrix second and
// the lidar calibration fourth, the reverse of their order here.
util::PointCloud filter(const util::LidarSample& sample, const LidarFilterSettings& settings,
                        const odometry::VioAdapter& adapter,
                        const Eigen::Matrix4d& imuToLidar = Eigen::Matrix4d::Identity(),
                        const Eigen::Matrix4d& camera = Eigen::Matrix4d::Identity()) {
    util::PointCloud out;
    // A non-zero centre beforehand lets a test see that the filter resets it to zero instead of
    // leaving the caller's value.
    out.centre = Eigen::Vector3f::Constant(7);
    std::vector<FilteredLidarPoint> scratch;
    odometry::filterLidarSample(sample, camera, out, imuToLidar, adapter, settings, scratch);
    return out;
}

// Takes a plain function pointer, so just lambdas without captures can be passed. A test that
// needs values from a case table sets up its Parameters itself.
LidarFilterSettings settingsWith(void (*change)(odometry::Parameters&)) {
    odometry::Parameters p;
    change(p);
    return LidarFilterSettings::fromParameters(p);
}

// Column selection comes before the range test: with step 4 the columns 0, 4, 8 and 12 are read,
// holding 0.1, 5, 3 and 7 m, and the near limit of 0.2 m then removes the first. A limit of zero
// or less switches that side off.
TEST(LidarFilter, RangeLimitsAndColumnStepPickThePoints) {
    // Points along x at these ranges, one per column.
    const std::vector<float> ranges = {0.1f,  0.25f, 0.5f, 1.0f,  5.0f, 19.0f, 21.0f,
                                       0.19f, 3.0f,  4.0f, 25.0f, 6.0f, 7.0f};
    struct Case {
        const char* name;
        unsigned step;
        float minRange, maxRange;
        std::vector<float> kept;
    };
    const std::vector<Case> cases = {
        {"defaults: 0.2 to 20 m, every 4th column", 4, 0.2f, 20.0f, {5.0f, 3.0f, 7.0f}},
        {"every column", 1, 0.2f, 20.0f, {0.25f, 0.5f, 1.0f, 5.0f, 19.0f, 3.0f, 4.0f, 6.0f, 7.0f}},
        {"no limits", 3, 0.0f, 0.0f, {0.1f, 1.0f, 21.0f, 4.0f, 7.0f}},
        {"negative limits disable too", 6, -1.0f, -1.0f, {0.1f, 21.0f, 7.0f}},
        {"near limit only", 2, 1.0f, 0.0f, {5.0f, 21.0f, 3.0f, 25.0f, 7.0f}},
    };
    // These points share one time, so the expected lists also require that the sort by time leaves
    // equal times in list order.
    std::vector<Point> points;
    for (float r : ranges)
        points.push_back(point(Eigen::Vector3f(r, 0, 0)));
    const TrajectoryVioAdapter adapter = restingAdapter();
    for (const Case& c : cases) {
        odometry::Parameters p;
        p.odometry.lidarColumnStep = c.step;
        p.tracker.stereoPointCloudMinDepth = c.minRange;
        p.tracker.stereoPointCloudMaxDepth = c.maxRange;
        const util::PointCloud out =
            filter(row(points), LidarFilterSettings::fromParameters(p), adapter);
        std::vector<float> kept;
        for (const Eigen::Vector3f& q : out.positions)
            kept.push_back(q.x());
        // Exact float comparison is possible because the poses and both matrices are identity,
        // which leaves the coordinates unchanged.
        EXPECT_EQ(kept, c.kept) << c.name;
        EXPECT_TRUE(out.normals.empty()) << c.name;
        EXPECT_TRUE(out.colors.empty()) << c.name;
        EXPECT_EQ(out.centre, Eigen::Vector3f::Zero()) << c.name;
    }
}

// An invalid point leaves no gap in the output: with the middle of three points invalid, the point
// at 3 m becomes entry 1.
TEST(LidarFilter, InvalidPointsAndPointsBeyondTheListAreSkipped) {
    std::vector<Point> points = {point({1, 0, 0}), point({2, 0, 0}), point({3, 0, 0})};
    points[1].valid = false;
    const util::PointCloud out = filter(
        row(points), settingsWith([](odometry::Parameters& p) { p.odometry.lidarColumnStep = 1; }),
        restingAdapter());
    ASSERT_EQ(out.positions.size(), 2u);
    EXPECT_FLOAT_EQ(out.positions[1].x(), 3.0f);
    // A Hesai sweep shorter than its 2000 x 32 layout reads only what is there.
    std::vector<Point> hesai(40, point({1, 1, 0}));
    const util::PointCloud short_ =
        filter(row(hesai, odometry::kHesaiLidarModel),
               settingsWith([](odometry::Parameters& p) { p.odometry.lidarColumnStep = 1; }),
               restingAdapter());
    EXPECT_EQ(short_.positions.size(), 40u);
}

// The sector runs from 350 degrees through 0 to 10, so its start is larger than its end and the
// angle test has to wrap: 355 and 9 are inside, 345 and 11 outside. A point is removed when both
// its angle and its distance match; (0 degrees, 1.5 m) and (180 degrees, 0.5 m) each match one and
// stay.
TEST(LidarFilter, ExclusionZoneRemovesNearPointsInItsSector) {
    struct Case {
        double degrees;
        float range;
        bool kept;
    };
    // The zone [350, 10, 1.0]: within 1 m and within 10 degrees of the x axis.
    const std::vector<Case> cases = {
        {0, 0.5f, false}, {9, 0.9f, false},  {355, 0.5f, false}, {351, 0.99f, false},
        {11, 0.5f, true}, {345, 0.5f, true}, {180, 0.5f, true},  {0, 1.5f, true},
        {90, 0.5f, true}, {5, 1.01f, true},
    };
    std::vector<Point> points;
    for (const Case& c : cases) {
        const double a = c.degrees * M_PI / 180.0;
        // The height of 0.1 m doesn't change which side of the 1 m radius a point is on: for 0.99
        // m the full distance is about 0.995 m, still inside.
        points.push_back(
            point(Eigen::Vector3f(c.range * std::cos(a), c.range * std::sin(a), 0.1f)));
    }
    const LidarFilterSettings settings = settingsWith([](odometry::Parameters& p) {
        p.odometry.lidarColumnStep = 1;
        p.odometry.lidarExclusionZone = {350.0, 10.0, 1.0};
    });
    const util::PointCloud out = filter(row(points), settings, restingAdapter());
    std::vector<Eigen::Vector3f> expected;
    // Expected points are copied from the input in list order, which works because they share one
    // time and nothing moves them.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        if (cases[i].kept)
            expected.push_back(Eigen::Vector3f(points[i].x, points[i].y, points[i].z));
    }
    ASSERT_EQ(out.positions.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_TRUE(out.positions[i].isApprox(expected[i])) << i;
    // A single number or an empty list is no zone.
    for (std::vector<double> none :
         {std::vector<double>{}, std::vector<double>{0.0}, std::vector<double>{5.0}}) {
        odometry::Parameters p;
        p.odometry.lidarExclusionZone = none;
        EXPECT_FALSE(LidarFilterSettings::fromParameters(p).hasZone) << none.size();
    }
}

// Settings are checked while they are derived from the parameters, before a sweep is read. A zone
// of exactly two numbers is refused, whereas four numbers pass, so three is a minimum and not an
// exact count.
TEST(LidarFilter, UnusableSettingsAreRefused) {
    struct Case {
        unsigned step;
        std::vector<double> zone;
        std::string error;
    };
    const std::vector<Case> cases = {
        {0, {0.0}, "Tavirel error: The lidar column step must be at least 1 (it is 0)."},
        {4,
         {10.0, 20.0},
         "Tavirel error: The lidar exclusion zone needs a start angle, an end angle and a "
         "radius, or a single 0 for none (it has 2 numbers)."},
        {1, {10.0, 20.0, 0.5, 3.0}, "<no error>"},
        {1, {}, "<no error>"},
    };
    for (const Case& c : cases) {
        odometry::Parameters p;
        p.odometry.lidarColumnStep = c.step;
        p.odometry.lidarExclusionZone = c.zone;
        // messageOf gives "<no error>" when the call throws nothing, so accepted and refused
        // settings fit in one table.
        EXPECT_EQ(test_support::messageOf([&] { LidarFilterSettings::fromParameters(p); }),
                  c.error);
    }
}

// Moving along x at 1 m/s: the current pose at 10 s, trail poses every 10 ms back to 9.9 s.
TrajectoryVioAdapter movingAdapter() {
    std::vector<TrajectoryVioAdapter::Pose> poses;
    for (int i = 0; i <= 10; ++i) {
        const double t = 10.0 - 0.01 * i;
        // The x position equals the time minus 10 s, so 9.95 s lies at -0.05 m and the current
        // pose at the origin.
        poses.push_back({t, Eigen::Vector3d(t - 10.0, 0, 0), Eigen::Vector4d(1, 0, 0, 0)});
    }
    return TrajectoryVioAdapter(poses);
}

TEST(LidarFilter, PointsShareThePoseOfTheirHalfMillisecondBucket) {
    const double b = 9.95;
    const std::vector<double> times = {b, b + 0.0005, b + 0.0006, b + 0.0010, b + 0.0012};
    // (time of the pose each point must be moved with)
    const std::vector<double> poseTimes = {b + 0.00025, b + 0.00025, b + 0.00085, b + 0.00085,
                                           b + 0.00145};
    std::vector<Point> points;
    for (double t : times)
        points.push_back(point({5, 0, 0}, t));
    const util::PointCloud out = filter(
        row(points), settingsWith([](odometry::Parameters& p) { p.odometry.lidarColumnStep = 1; }),
        movingAdapter());
    ASSERT_EQ(out.positions.size(), times.size());
    for (std::size_t i = 0; i < times.size(); ++i)
        EXPECT_NEAR(out.positions[i].x(), 5.0 + (poseTimes[i] - 10.0), 2e-6) << i;
}

// Points older than the trail are dropped silently, points newer than the current pose with a
// warning. In the last case 10.02 and 10.05 go, and the remaining 9.96, 9.93 and 9.99 sort to list
// positions 2, 0, 4.
TEST(LidarFilter, PointsAreSortedByTimeAndTrimmedAtTheCurrentPose) {
    struct Case {
        const char* name;
        std::vector<double> times;  // in list order
        std::vector<int> kept;      // intensities (= list positions) in output order
        bool warns;
    };
    const std::vector<Case> cases = {
        {"out of order", {9.97, 9.92, 9.95}, {1, 2, 0}, false},
        {"older than the oldest trail pose", {9.85, 9.95, 9.899}, {1}, false},
        {"newer than the current pose", {9.96, 10.02, 9.93, 10.05, 9.99}, {2, 0, 4}, true},
    };
    for (const Case& c : cases) {
        std::vector<Point> points;
        for (std::size_t i = 0; i < c.times.size(); ++i)
            points.push_back(point({2, 1, 0}, c.times[i], static_cast<float>(i)));
        const LidarFilterSettings settings = settingsWith([](odometry::Parameters& p) {
            p.odometry.lidarColumnStep = 1;
            p.tracker.lidarIntensityColors = true;
        });
        testing::internal::CaptureStderr();
        const util::PointCloud out = filter(row(points), settings, movingAdapter());
        const std::string printed = testing::internal::GetCapturedStderr();
        // The whole of stderr is compared, so two late points in one sweep must give a single
        // warning.
        EXPECT_EQ(printed, c.warns ? "Tavirel WARN: Lidar times past current pose time\n" : "")
            << c.name;
        EXPECT_EQ(out.colors.channels, c.kept.empty() ? 0 : 1) << c.name;
        EXPECT_EQ(std::vector<int>(out.colors.bytes.begin(), out.colors.bytes.end()), c.kept)
            << c.name;
        ASSERT_EQ(out.positions.size(), c.kept.size()) << c.name;
    }
}

// The rotation, the lidar height, the IMU position and the camera position each change a different
// part of the result, so a skipped, inverted or swapped transform gives another point.
TEST(LidarFilter, CalibrationAndCameraPoseMovePointsIntoCameraCoordinates) {
    // The lidar 1 m above the IMU, turned 90 degrees about z; the camera 2 m
    // along world x, looking along the same axes as the world.
    Eigen::Matrix4d lidarToImu = Eigen::Matrix4d::Identity();
    lidarToImu.topLeftCorner<3, 3>() << 0, -1, 0, 1, 0, 0, 0, 0, 1;
    lidarToImu(2, 3) = 1.0;
    Eigen::Matrix4d worldToCamera = Eigen::Matrix4d::Identity();
    worldToCamera(0, 3) = -2.0;
    Eigen::Matrix4d imuToWorld = Eigen::Matrix4d::Identity();
    imuToWorld(1, 3) = 3.0;
    const TrajectoryVioAdapter adapter = TrajectoryVioAdapter::resting(imuToWorld, {10, 9});
    const util::PointCloud out =
        filter(row({point({1, 0, 0})}),
               settingsWith([](odometry::Parameters& p) { p.odometry.lidarColumnStep = 1; }),
               adapter, lidarToImu.inverse(), worldToCamera);
    ASSERT_EQ(out.positions.size(), 1u);
    // Lidar (1, 0, 0) -> IMU (0, 1, 1) -> world (0, 4, 1) -> camera (-2, 4, 1).
    EXPECT_TRUE(out.positions[0].isApprox(Eigen::Vector3f(-2, 4, 1), 1e-6f));
}

// A Hesai sweep of the plane z = -1 seen from the origin, all rings and columns.
util::LidarSample hesaiPlane() {
    util::LidarSample s;
    s.model = odometry::kHesaiLidarModel;
    s.points.resize(odometry::kHesaiColumns * odometry::kHesaiRows);
    for (int c = 0; c < odometry::kHesaiColumns; ++c) {
        const double azimuth = 2 * M_PI * c / odometry::kHesaiColumns;
        for (int r = 0; r < odometry::kHesaiRows; ++r) {
            const double elevation = (-40.0 + r * 0.5) * M_PI / 180.0;
            const double distance = 1.0 / std::sin(-elevation);
            const Eigen::Vector3f p(distance * std::cos(elevation) * std::cos(azimuth),
                                    distance * std::cos(elevation) * std::sin(azimuth), -1.0);
            s.points[c * odometry::kHesaiRows + r] = point(p, 9.95);
        }
    }
    return s;
}

// A plane's normal has two possible signs. The plane is below the sensor, so the one facing it is
// +z, and the product checked at the end is then about 1. Equal list sizes matter because normals
// and positions are paired by index.
TEST(LidarFilter, HesaiNormalsFaceTheSensor) {
    const LidarFilterSettings settings = settingsWith([](odometry::Parameters& p) {
        p.slam.pointCloudNormalsEnabled = true;
        p.tracker.pointCloudNormalRadius = 1;
        p.tracker.pointCloudNormalMaxDistance = 0.5f;
    });
    const util::PointCloud out = filter(hesaiPlane(), settings, restingAdapter());
    ASSERT_GT(out.positions.size(), 1000u);
    ASSERT_EQ(out.normals.size(), out.positions.size());
    for (std::size_t i = 0; i < out.normals.size(); ++i) {
        ASSERT_NEAR(out.normals[i].z(), 1.0, 1e-3) << i;
        ASSERT_GT(-out.positions[i].dot(out.normals[i]), 0.0f) << i;
    }
}

// The point itself and its four neighbours make up the five points an estimate needs. Losing one
// neighbour leaves four, and the point is then left out of the cloud rather than kept without a
// normal.
TEST(LidarFilter, NormalsNeedFourNeighboursWithinTheRadius) {
    util::LidarSample sweep = hesaiPlane();
    // Ring 20 of column 400 (read with the step 4) keeps only three of its four
    // neighbours at offsets (0, +-1) and (+-4 columns, 0) when one is invalid.
    const int c = 400, r = 20;
    auto at = [&](int column, int ring) -> Point& {
        return sweep.points[column * odometry::kHesaiRows + ring];
    };
    // The other points have intensity 0, so a colour byte of 77 can come from this point alone.
    at(c, r).intensity = 77;
    // Later than the 9.95 s of the rest, so the point sorts behind them; its neighbours still have
    // to be found by column and ring.
    at(c, r).time = 9.97;
    const LidarFilterSettings settings = settingsWith([](odometry::Parameters& p) {
        p.slam.pointCloudNormalsEnabled = true;
        p.tracker.lidarIntensityColors = true;
        p.tracker.pointCloudNormalMaxDistance = 0.5f;
    });
    auto hasMarkedPoint = [&](const util::LidarSample& s) {
        const util::PointCloud out = filter(s, settings, restingAdapter());
        for (std::uint8_t b : out.colors.bytes)
            if (b == 77)
                return true;
        return false;
    };
    EXPECT_TRUE(hasMarkedPoint(sweep));
    at(c + 4, r).valid = false;
    EXPECT_FALSE(hasMarkedPoint(sweep));
    // Restored first, so that the next check fails a neighbour by distance alone.
    at(c + 4, r).valid = true;
    at(c, r + 1).x += 5.0f;  // outside the radius
    EXPECT_FALSE(hasMarkedPoint(sweep));
    // Normals are for the Hesai layout only.
    EXPECT_EQ(test_support::messageOf([&] {
                  filter(row({point({1, 0, 0})}, 1), settings, restingAdapter());
              }),
              "Tavirel error: Point cloud normal computation only supported for HESAI lidar.");
}

// The point whose normal is wanted is in the list and counts towards the five. The plane x = 2
// gives (-1, 0, 0), the direction back to the origin; with four points the function returns false.
TEST(LidarFilter, NormalEstimateNeedsFivePoints) {
    const std::vector<Eigen::Vector3f> plane = {
        {2, 0, 0}, {2, 1, 0}, {2, 0, 1}, {2, 1, 1}, {2, -1, 0.5f}};
    Eigen::Vector3f n;
    ASSERT_TRUE(odometry::estimateLidarNormal(plane[0], plane, n));
    EXPECT_TRUE(n.isApprox(Eigen::Vector3f(-1, 0, 0), 1e-5f));
    EXPECT_FALSE(odometry::estimateLidarNormal(
        plane[0], std::vector<Eigen::Vector3f>(plane.begin(), plane.begin() + 4), n));
}

}  // namespace
