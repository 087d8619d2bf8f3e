// Tracker output into the camera trail: observations of the newest frame,
// stereo points, the distance limit, rolling shutter and the covariance rule.

#include "odometry/filter/tracker_output_intake.hpp"

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <Eigen/Geometry>

#include "odometry/triangulation/two_view_triangulation.hpp"
#include "tests/odometry_filter/simulated_odometry.hpp"
#include "tests/support/expect_error.hpp"
#include "util/pose_math.hpp"

namespace {

using odometry::TrackerFeature;
using odometry::TrackObservation;

// A stereo rig of distortion-free 640 × 480 cameras (f = 400) looking along
// the IMU's z axis, the second 0.1 m to the right; the IMU sits at the world
// origin, so IMU and world coordinates agree.
std::vector<sim::CameraConfig> rigCameras(double firstReadout = 0, double secondReadout = 0,
                                          bool leftToRight = false, double turn = 0.01) {
    // A focal length of 400 pixels and an image centre of (320, 240) turn normalized coordinates
    // into pixels: x / z = 0.1 lands at column 360.
    const sim::CameraModel model =
        sim::makeCameraModel(sim::CameraModelKind::Pinhole, 640, 480, 400, 400, 320, 240);
    std::vector<sim::CameraConfig> cameras(2);
    for (std::size_t i = 0; i < 2; ++i) {
        cameras[i].model = model;
        cameras[i].imuToCamera = Eigen::Isometry3d::Identity();
        cameras[i].leftToRight = leftToRight;
    }
    // imuToCamera takes IMU points into the camera, so a translation of +0.05 puts the first
    // camera at x = -0.05 in the IMU frame. The opposite sign for the second gives the 0.1 m
    // baseline, and the disparity of an unturned pair is 400 * 0.1 / z pixels, for example 2
    // pixels at 20 m.
    cameras[0].imuToCamera.translation() = Eigen::Vector3d(0.05, 0, 0.01);
    cameras[1].imuToCamera.translation() = Eigen::Vector3d(-0.05, 0, 0.01);
    // The turn about the y axis shifts the second image by about 400 * turn pixels, 4 for the
    // default of 0.01. Raw pixel differences then no longer equal the disparity; a test that
    // reasons in raw pixels passes a turn of 0.
    cameras[1].imuToCamera.linear() =
        Eigen::AngleAxisd(turn, Eigen::Vector3d::UnitY()).toRotationMatrix();
    cameras[0].readoutTime = firstReadout;
    cameras[1].readoutTime = secondReadout;
    return cameras;
}

// The pixel of an IMU-frame point in camera k.
Eigen::Vector2d pixelOf(const std::vector<sim::CameraConfig>& cameras, int k,
                        const Eigen::Vector3d& point) {
    const Eigen::Vector3d inCamera = cameras[static_cast<std::size_t>(k)].imuToCamera * point;
    Eigen::Vector2d pixel;
    // A non-fatal expectation, because the ASSERT macros cannot be used in a function that returns
    // a value.
    EXPECT_TRUE(cameras[static_cast<std::size_t>(k)].model.project(inCamera, pixel));
    return pixel;
}

// Builds a one-camera feature: the second slot has camera index -1 and no status. The pixel is
// narrowed to float, so tests that compare with exact geometry need a tolerance for that rounding.
TrackerFeature feature(int id, const Eigen::Vector2d& first) {
    TrackerFeature f;
    f.id = id;
    f.cameraIndex = {0, -1};
    f.status = {tracker::kStatusTracked, tracker::kStatusNone};
    f.point[0] = {static_cast<float>(first.x()), static_cast<float>(first.y())};
    return f;
}

// Extends the one-camera feature by the projection of the same point into camera 1. Index, status
// and pixel of the second slot are set together, since the intake reads the view from all of them.
TrackerFeature stereoFeature(const std::vector<sim::CameraConfig>& cameras, int id,
                             const Eigen::Vector3d& point) {
    TrackerFeature f = feature(id, pixelOf(cameras, 0, point));
    const Eigen::Vector2d second = pixelOf(cameras, 1, point);
    f.cameraIndex[1] = 1;
    f.status[1] = tracker::kStatusValid;
    f.point[1] = {static_cast<float>(second.x()), static_cast<float>(second.y())};
    return f;
}

// Owns everything one intake call needs, so that a test can call run repeatedly on the same trail.
// Between two runs a test calls trail->addFrame, which moves the earlier observations to frame 1
// and makes room for new ones in frame 0.
struct Intake {
    odometry::Parameters parameters;
    std::vector<sim::CameraConfig> cameras;
    std::unique_ptr<sim_odometry::EngineRig> rig;
    std::unique_ptr<odometry::CameraTrail> trail;
    odometry::Output output;
    std::vector<std::uint64_t> candidates;

    // An empty camera list selects the default rig. The parameter hides the function of the same
    // name, hence the qualified call ::rigCameras().
    explicit Intake(std::vector<sim::CameraConfig> rigCameras = {},
                    const std::function<void(odometry::Parameters&)>& configure = {})
        : cameras(rigCameras.empty() ? ::rigCameras() : std::move(rigCameras)) {
        // The overrides must be applied before the trail is constructed from the parameters. The
        // check is needed because calling an empty std::function throws.
        if (configure)
            configure(parameters);
        rig = std::make_unique<sim_odometry::EngineRig>(cameras);
        trail = std::make_unique<odometry::CameraTrail>(parameters);
    }

    // The features are passed by non-const reference because the intake writes back to them: the
    // stereo distance, and the second view's index and status when that view is dropped. A test
    // that feeds the same features again starts from those changed values.
    void run(std::vector<TrackerFeature>& features, odometry::FrameDebugData* debug = nullptr) {
        odometry::addTrackerOutputToTrail(*trail, features, output, candidates, rig->frames(),
                                          parameters, debug);
    }
    // Looks in the newest frame, index 0. The at call throws when the id has no observation, so
    // tests for dropped features use findObservation, which gives a null pointer instead.
    const TrackObservation& stored(int id) const { return trail->getFrame(0)->observations.at(id); }
};

// The stereo point of `point` as the two-view triangulation gives it from the
// cameras' exact coordinates.
Eigen::Vector3d inverseDepthInFirst(const std::vector<sim::CameraConfig>& cameras,
                                    const Eigen::Vector3d& point) {
    // toInverseDepth maps (x, y, z) to (x / z, y / z, 1 / z). The point (0.3, -0.2, 4) becomes
    // (0.35, -0.2, 4.01) in the first camera and then about (0.0873, -0.0499, 0.2494).
    return util::toInverseDepth(cameras[0].imuToCamera * point);
}

TEST(TrackerOutputIntake, MonoAndStereoObservations) {
    Intake intake;
    const Eigen::Vector3d near(0.3, -0.2, 4.0);
    std::vector<TrackerFeature> features = {feature(7, pixelOf(intake.cameras, 0, near)),
                                            stereoFeature(intake.cameras, 8, near)};
    intake.run(features);
    EXPECT_EQ(intake.output.focalLength, 400.0f);
    // Candidates are positions in the feature list, not track ids: ids 7 and 8 give 0 and 1.
    EXPECT_EQ(intake.candidates, (std::vector<std::uint64_t>{0, 1}));

    const TrackObservation& mono = intake.stored(7);
    EXPECT_EQ(mono.cameraIndex, (std::array<std::int32_t, 2>{0, -1}));
    EXPECT_FALSE(mono.pointValid);
    EXPECT_EQ(mono.point, Eigen::Vector3d::Zero());
    EXPECT_EQ(mono.pointJacobian, (Eigen::Matrix<double, 3, 4>::Zero()));
    const Eigen::Vector3d inCamera = intake.cameras[0].imuToCamera * near;
    EXPECT_LT((mono.cameras[0].normalized - inCamera.head<2>() / inCamera.z()).norm(), 1e-6);
    // The rig has no readout time, so the corrected coordinates must be identical to the measured
    // ones, not just close.
    EXPECT_EQ(mono.cameras[0].measuredNormalized, mono.cameras[0].normalized);
    // The fraction is the pixel row over the image height: row 220.05 of 480 gives about 0.458. A
    // value of 0.5 is the middle of the readout, where the rolling-shutter correction is zero.
    EXPECT_DOUBLE_EQ(mono.cameras[0].rowFraction, features[0].point[0].y / 480.0);
    EXPECT_EQ(mono.cameras[1].pixel, Eigen::Vector2d(-1, -1));

    const TrackObservation& stereo = intake.stored(8);
    EXPECT_EQ(stereo.cameraIndex, (std::array<std::int32_t, 2>{0, 1}));
    EXPECT_TRUE(stereo.pointValid);
    // Float pixels: the stereo point is exact up to their rounding.
    EXPECT_LT((stereo.point - inverseDepthInFirst(intake.cameras, near)).norm(), 1e-3);
    // The stereo distance is the length of the ray from the first camera, here about 4.030, while
    // the depth along the optical axis is 4.01.
    EXPECT_NEAR(features[1].stereoDistance, inCamera.norm(), 0.05);
    EXPECT_GT(stereo.pointCovariance.determinant(), 0);
}

TEST(TrackerOutputIntake, RepeatedIdKeepsTheFirstObservationAndBothAreCandidates) {
    Intake intake;
    std::vector<TrackerFeature> features = {feature(3, {100, 120}), feature(3, {300, 200})};
    intake.run(features);
    EXPECT_EQ(intake.candidates, (std::vector<std::uint64_t>{0, 1}));
    // The second entry with id 3, at (300, 200), must not overwrite the stored pixel, although its
    // position in the list is still handed on as a candidate.
    EXPECT_EQ(intake.stored(3).cameras[0].pixel, Eigen::Vector2d(100, 120));
}

TEST(TrackerOutputIntake, StereoDistanceLimitAndKnownDistances) {
    struct Case {
        std::string name;
        double depth;
        float knownDistance;  // < 0: unknown
        bool limit;
        bool keepsSecondView;
        // Two negative values act as markers: -2 expects the triangulated distance within 2
        // percent, -1 expects the distance to be reset to exactly -1. Other values must be kept
        // unchanged.
        float distanceAfter;  // < 0: the triangulated distance
    };
    const std::vector<Case> cases = {
        {"near, limited", 15.0, -1, true, true, -2},
        {"far, limited", 25.0, -1, true, false, -1},
        {"far, not limited", 25.0, -1, false, true, -2},
        {"known distance kept", 4.0, 7.5f, false, true, 7.5f},
        {"known far distance drops the view", 4.0, 30.0f, true, false, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Intake intake({},
                      [&](odometry::Parameters& p) { p.odometry.limitStereoDistance = c.limit; });
        const Eigen::Vector3d point(0.2, 0.1, c.depth);
        std::vector<TrackerFeature> features = {stereoFeature(intake.cameras, 1, point)};
        // A known distance takes the place of the triangulated one, also for the limit: the last
        // case has a point 4 m deep but a known distance of 30, and loses its second view.
        features[0].stereoDistance = c.knownDistance;
        intake.run(features);
        // Dropping the second view does not drop the feature; it stays a candidate with its first
        // view.
        ASSERT_EQ(intake.candidates, (std::vector<std::uint64_t>{0}));
        const TrackObservation& o = intake.stored(1);
        EXPECT_EQ(o.cameraIndex[1] == 1, c.keepsSecondView);
        EXPECT_EQ(o.pointValid, c.keepsSecondView);
        // The change has to reach the feature as well as the stored observation, or later users of
        // the feature would still take it for a stereo one.
        EXPECT_EQ(features[0].cameraIndex[1] == 1, c.keepsSecondView);
        EXPECT_EQ(features[0].status[1] != tracker::kStatusNone, c.keepsSecondView);
        if (c.distanceAfter == -1) {
            EXPECT_EQ(features[0].stereoDistance, -1.0f);
        } else if (c.distanceAfter == -2) {
            const double expected = (intake.cameras[0].imuToCamera * point).norm();
            EXPECT_NEAR(features[0].stereoDistance, expected, 0.02 * expected);
        } else {
            EXPECT_EQ(features[0].stereoDistance, c.distanceAfter);
        }
    }
}

TEST(TrackerOutputIntake, SkippedFeatures) {
    struct Case {
        std::string name;
        // The change receives both the feature and the intake, so that a case can spoil either the
        // tracker data or the camera frames.
        std::function<void(TrackerFeature&, Intake&)> change;
    };
    const std::vector<Case> cases = {
        {"no view",
         [](TrackerFeature& f, Intake&) {
             f.cameraIndex = {-1, -1};
         }},
        {"a view on a camera without frame",
         [](TrackerFeature&, Intake& intake) {
             // frames() hands out a const reference, hence the cast. The stereo feature is skipped
             // as a whole and not reduced to its first view, while feature 2 uses camera 0 alone
             // and is unaffected.
             const_cast<std::vector<tracker::Frame*>&>(intake.rig->frames())[1] = nullptr;
         }},
        {"a stereo pair behind the cameras",
         [](TrackerFeature& f, Intake&) {
             // Swapping the views turns the disparity around.
             std::swap(f.point[0], f.point[1]);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Intake intake;
        std::vector<TrackerFeature> features = {
            stereoFeature(intake.cameras, 1, {0.1, 0.1, 3.0}),
            feature(2, {200, 200}),
        };
        c.change(features[0], intake);
        intake.run(features);
        // The untouched second feature is the control: it must come through with its own list
        // position, 1, and not be renumbered after the skipped one.
        EXPECT_EQ(intake.candidates, (std::vector<std::uint64_t>{1}));
        EXPECT_EQ(intake.trail->findObservation(0, 1), nullptr);
    }
}

TEST(TrackerOutputIntake, EmptyOutputStillPrunesAndEmptyFrameListThrows) {
    Intake intake;
    std::vector<TrackerFeature> features = {feature(5, {100, 100})};
    intake.run(features);
    intake.trail->addFrame(1, 0.05, 0.05);
    std::vector<TrackerFeature> none;
    intake.run(none);
    EXPECT_TRUE(intake.candidates.empty());
    // Id 5 was observed in the frame that is now at index 1. A track missing from the newest
    // output has ended, so its older observation must be gone too, even though the output held no
    // features at all.
    EXPECT_EQ(intake.trail->findObservation(1, 5), nullptr);

    std::vector<tracker::Frame*> noFrames;
    // The feature list is empty as well, so the exception comes from the missing camera frames and
    // not from handling a feature.
    EXPECT_EQ(test_support::errorOf<std::out_of_range>([&] {
                  odometry::addTrackerOutputToTrail(*intake.trail, none, intake.output,
                                                    intake.candidates, noFrames, intake.parameters,
                                                    nullptr);
              }),
              "invalid vector subscript");
}

// Readout positions and the stereo point after the rolling-shutter correction:
// two frames 0.05 s apart in which a far point moves across the image.
TEST(TrackerOutputIntake, RollingShutter) {
    struct Case {
        std::string name;
        double firstReadout, secondReadout;
        bool leftToRight;
        // Image motion per frame of the two views (pixels).
        Eigen::Vector2d firstMotion, secondMotion;
        bool pointValid;
        bool secondFollowsTheFirst;  // the second view was moved onto the first's ray
    };
    const std::vector<Case> cases = {
        {"global shutter", 0, 0, false, {12, 0}, {12, 0}, true, false},
        {"rolling first camera, global second", 0.03, 0, false, {12, 0}, {12, 0}, true, true},
        {"both rolling, left to right", 0.03, 0.03, true, {12, 0}, {12, 0}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Intake intake(rigCameras(c.firstReadout, c.secondReadout, c.leftToRight));
        // Far, so that the disparity is small (about 2 px), seen low in the
        // image where the readout offset is large.
        const Eigen::Vector3d point(0.5, 1.7, 20.0);
        std::vector<TrackerFeature> features = {stereoFeature(intake.cameras, 1, point)};
        intake.run(features);
        // The correction is proportional to the image velocity, which takes two observations of
        // the track. The 12 pixels moved in 0.05 s give 240 pixels per second.
        intake.trail->addFrame(1, 0.05, 0.05);
        features[0].point[0].x += static_cast<float>(c.firstMotion.x());
        features[0].point[1].x += static_cast<float>(c.secondMotion.x());
        // The first run wrote its triangulated distance into the feature. Left there, it would
        // count as a known distance in the second run and hide the new triangulation.
        features[0].stereoDistance = -1;
        intake.run(features);
        const TrackObservation& o = intake.stored(1);
        // The readout position runs along the columns for a left-to-right sensor and along the
        // rows otherwise, so the divisor changes from the image height to its width.
        const double expectedFraction =
            c.leftToRight ? features[0].point[0].x / 640.0 : features[0].point[0].y / 480.0;
        EXPECT_DOUBLE_EQ(o.cameras[0].rowFraction, expectedFraction);
        EXPECT_EQ(o.pointValid, c.pointValid);
        if (c.firstReadout > 0) {
            EXPECT_NE(o.cameras[0].normalized, o.cameras[0].measuredNormalized);
        } else {
            EXPECT_EQ(o.cameras[0].normalized, o.cameras[0].measuredNormalized);
        }
        if (!c.pointValid)
            continue;
        // The stored point is the triangulation of the stored (corrected)
        // coordinates.
        Eigen::Vector3d expected;
        const Eigen::Matrix4d secondToFirst =
            (intake.cameras[0].imuToCamera * intake.cameras[1].imuToCamera.inverse()).matrix();
        ASSERT_TRUE(odometry::triangulateTwoView(o.cameras[0].normalized, o.cameras[1].normalized,
                                                 secondToFirst, expected));
        EXPECT_LT((o.point - expected).norm(), 1e-12);
        if (c.secondFollowsTheFirst) {
            // The second view lies on the first's corrected ray at the stereo
            // distance.
            const Eigen::Vector2d& x0 = o.cameras[0].normalized;
            const Eigen::Vector3d onRay =
                features[0].stereoDistance * Eigen::Vector3d(x0.x(), x0.y(), 1).normalized();
            // Applies the inverse of secondToFirst, R^T (p - t), to bring the point on the first
            // camera's ray into the second camera.
            const Eigen::Vector3d inSecond = secondToFirst.topLeftCorner<3, 3>().transpose() *
                                             (onRay - secondToFirst.topRightCorner<3, 1>());
            EXPECT_LT((o.cameras[1].normalized - inSecond.head<2>() / inSecond.z()).norm(), 1e-6);
        } else {
            // The view is moved to the middle of the readout. In the left-to-right case column 345
            // of 640 gives a fraction of about 0.539, so the offset is 0.039 * 0.03 = 0.0012 s,
            // and at 240 pixels per second the shift is about 0.28 pixels. With a readout time of
            // zero the term vanishes.
            EXPECT_EQ(o.cameras[1].normalized, o.cameras[1].measuredNormalized -
                                                   (o.cameras[1].rowFraction - 0.5) *
                                                       c.secondReadout * o.cameras[1].velocity);
        }
    }
}

// Opposite motion of the two views and a long readout turn the corrected
// disparity around: the re-triangulation fails, and the stereo point computed
// from the uncorrected views must not stay behind as if it were valid.
TEST(TrackerOutputIntake, FailedRollingShutterRetriangulationDropsTheStereoPoint) {
    // Without a turn between the cameras the pixel difference is the disparity itself: 300 - 294 =
    // 6 pixels puts the first frame's point about 6.7 m away, a valid start.
    Intake intake(rigCameras(0.2, 0.2, false, 0));
    TrackerFeature f = feature(1, {300, 430});
    f.cameraIndex[1] = 1;
    f.status[1] = tracker::kStatusTracked;
    f.point[1] = {294, 430};
    std::vector<TrackerFeature> features = {f};
    intake.run(features);
    ASSERT_TRUE(intake.stored(1).pointValid);
    intake.trail->addFrame(1, 0.05, 0.05);
    // The views now move at +200 and -200 pixels per second. Row 430 of 480 lies 0.396 of a
    // readout after the middle, which is 0.079 s or about 15.8 pixels. The measured disparity of
    // 26 pixels is positive, but the corrected columns are about 294.2 and 299.8, a disparity of
    // -5.7.
    features[0].point[0].x = 310;
    features[0].point[1].x = 284;
    features[0].stereoDistance = -1;
    intake.run(features);
    const TrackObservation& o = intake.stored(1);
    // Just the stereo point is invalidated; the second view's observation and the candidate
    // remain.
    EXPECT_EQ(o.cameraIndex[1], 1);
    EXPECT_FALSE(o.pointValid);
    EXPECT_EQ(intake.candidates, (std::vector<std::uint64_t>{0}));
}

TEST(TrackerOutputIntake, StereoPointFromTheFeatureDistance) {
    Intake intake(
        {}, [](odometry::Parameters& p) { p.odometry.stereoPointFromFeatureDistance = true; });
    std::vector<TrackerFeature> features = {stereoFeature(intake.cameras, 1, {0.4, -0.3, 5.0})};
    // The distance differs on purpose from the true one of about 5.04, so that a point
    // triangulated from the two views could not pass for the one built from the feature's
    // distance.
    features[0].stereoDistance = 6.0f;
    intake.run(features);
    const TrackObservation& o = intake.stored(1);
    EXPECT_EQ(o.cameraIndex[1], -1);
    EXPECT_TRUE(o.pointValid);
    const Eigen::Vector2d& x0 = o.cameras[0].normalized;
    // bz is the z component of the unit ray, which turns a distance along the ray into a depth: 6
    // * 0.994 = 5.97, so the inverse depth is about 0.168.
    const double bz = 1 / std::sqrt(x0.squaredNorm() + 1);
    EXPECT_EQ(o.point, Eigen::Vector3d(x0.x(), x0.y(), 1 / (6.0 * bz)));
}

// The colour camera and the depth image of an aligned RGB-D pair: both views
// are the first camera's (no baseline), the second view only says that the
// pixel has depth, and the tracker gives the measured distance.
std::vector<sim::CameraConfig> alignedDepthCameras(double readout = 0) {
    std::vector<sim::CameraConfig> cameras = rigCameras(readout, readout);
    // Copying the whole pose also removes the turn set by rigCameras. With no baseline two
    // identical rays carry no depth, which must therefore come from the feature's distance.
    cameras[1].imuToCamera = cameras[0].imuToCamera;
    return cameras;
}

TrackerFeature depthFeature(const std::vector<sim::CameraConfig>& cameras, int id,
                            const Eigen::Vector3d& point) {
    TrackerFeature f = feature(id, pixelOf(cameras, 0, point));
    f.cameraIndex[1] = 1;
    f.status[1] = tracker::kStatusTracked;
    f.point[1] = f.point[0];
    // The distance is measured along the ray, not along the optical axis, as in the triangulated
    // case.
    f.stereoDistance = static_cast<float>((cameras[0].imuToCamera * point).norm());
    return f;
}

TEST(TrackerOutputIntake, AlignedDepthPairGivesTheMeasuredPoint) {
    const Eigen::Vector3d point(0.6, -0.4, 2.5);
    double inverseDepthVariance[2] = {0, 0};
    const float scales[2] = {1.0f, 0.3f};
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(scales[k]);
        Intake intake(alignedDepthCameras(),
                      [&](odometry::Parameters& p) { p.tracker.depthErrorScale = scales[k]; });
        std::vector<TrackerFeature> features = {depthFeature(intake.cameras, 1, point)};
        intake.run(features);
        ASSERT_EQ(intake.candidates, (std::vector<std::uint64_t>{0}));
        const TrackObservation& o = intake.stored(1);
        EXPECT_EQ(o.cameraIndex, (std::array<std::int32_t, 2>{0, 1}));
        ASSERT_TRUE(o.pointValid);
        EXPECT_LT((o.point - inverseDepthInFirst(intake.cameras, point)).norm(), 1e-6);
        EXPECT_FLOAT_EQ(features[0].stereoDistance,
                        static_cast<float>((intake.cameras[0].imuToCamera * point).norm()));
        // Across the ray the point is as sure as the first view.
        EXPECT_NEAR(o.pointCovariance(0, 0), 1.0, 1e-12);
        EXPECT_NEAR(o.pointCovariance(1, 1), 1.0, 1e-12);
        EXPECT_TRUE(o.pointCovariance.isApprox(o.pointCovariance.transpose()));
        inverseDepthVariance[k] = o.pointCovariance(2, 2);
    }
    // The depth error scale narrows the inverse depth only.
    EXPECT_LT(inverseDepthVariance[1], 0.2 * inverseDepthVariance[0]);
}

TEST(TrackerOutputIntake, AlignedDepthPairWithoutDistanceKeepsTheFirstView) {
    // Zero counts as unknown just like a negative distance; taken literally it would give an
    // infinite inverse depth.
    for (const float distance : {-1.0f, 0.0f}) {
        SCOPED_TRACE(distance);
        Intake intake(alignedDepthCameras());
        std::vector<TrackerFeature> features = {depthFeature(intake.cameras, 1, {0.2, 0.1, 3.0})};
        features[0].stereoDistance = distance;
        intake.run(features);
        EXPECT_EQ(intake.candidates, (std::vector<std::uint64_t>{0}));
        const TrackObservation& o = intake.stored(1);
        EXPECT_EQ(o.cameraIndex, (std::array<std::int32_t, 2>{0, -1}));
        EXPECT_FALSE(o.pointValid);
        EXPECT_EQ(features[0].cameraIndex[1], -1);
        EXPECT_EQ(features[0].status[1], tracker::kStatusNone);
    }
}

// With rolling shutter the depth point follows the corrected first view at
// the measured distance.
TEST(TrackerOutputIntake, AlignedDepthPairUnderRollingShutter) {
    Intake intake(alignedDepthCameras(0.03));
    const Eigen::Vector3d point(0.5, 1.2, 4.0);
    std::vector<TrackerFeature> features = {depthFeature(intake.cameras, 1, point)};
    intake.run(features);
    intake.trail->addFrame(1, 0.05, 0.05);
    features[0].point[0].x += 12;
    features[0].point[1].x += 12;
    // The stereo distance is not reset here, unlike in the triangulated case: it is the sensor's
    // measurement and must survive into the second run.
    intake.run(features);
    const TrackObservation& o = intake.stored(1);
    ASSERT_TRUE(o.pointValid);
    EXPECT_NE(o.cameras[0].normalized, o.cameras[0].measuredNormalized);
    const Eigen::Vector2d& x0 = o.cameras[0].normalized;
    EXPECT_EQ(o.point.head<2>(), x0);
    // The conversion is its own inverse, so the same function brings the stored point back to
    // Cartesian coordinates, where its length can be compared with the distance.
    const Eigen::Vector3d cartesian = util::toInverseDepth(o.point);
    EXPECT_NEAR(cartesian.norm(), features[0].stereoDistance, 1e-5);
}

// The rescale multiplies the standard deviation along the first view's ray by
// s and keeps the Cartesian covariance across it.
TEST(TrackerOutputIntake, StereoCovarianceRescale) {
    const Eigen::Vector3d cartesian(0.5, -0.4, 4.0);
    const Eigen::Vector3d point = util::toInverseDepth(cartesian);
    Eigen::Matrix3d toCartesian;
    util::toInverseDepth(point, &toCartesian);
    // The product a * a^T is symmetric and positive definite with correlated axes, so a rescale
    // that leaks into other directions would show.
    const Eigen::Matrix3d a =
        (Eigen::Matrix3d() << 1, 0.2, 0.1, 0, 1.5, -0.3, 0.1, 0, 0.4).finished();
    const Eigen::Matrix3d covariance = 1e-4 * a * a.transpose();
    // The rescale is defined on Cartesian axes while the covariance is kept in inverse depth, so
    // both sides of the comparison go through the Jacobian: J C J^T.
    const Eigen::Matrix3d sigma = toCartesian * covariance * toCartesian.transpose();
    const float scale = 3.0f;
    struct Case {
        std::string name;
        Eigen::Vector3d bearing;
    };
    const std::vector<Case> cases = {
        {"along the point", cartesian.normalized()},
        {"another ray", Eigen::Vector3d(0.1, -0.1, 1).normalized()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Eigen::Matrix3d rescaled = covariance;
        odometry::rescaleStereoCovariance(point, c.bearing, scale, rescaled);
        const Eigen::Matrix3d sigmaAfter = toCartesian * rescaled * toCartesian.transpose();
        const Eigen::Vector3d& u = c.bearing;
        // The cast repeats a rounding to single precision. For a variance of a few thousandths it
        // can amount to about 2e-10, far more than the tolerance of 1e-12 below.
        const double along = static_cast<float>(u.dot(sigma * u));
        // A factor of 3 on the standard deviation is 9 on the variance, so the original value
        // grows by 8 times itself.
        EXPECT_NEAR(u.dot(sigmaAfter * u), u.dot(sigma * u) + 8 * along, 1e-12);
        const Eigen::Vector3d across = u.cross(Eigen::Vector3d::UnitX()).normalized();
        EXPECT_NEAR(across.dot(sigmaAfter * across), across.dot(sigma * across), 1e-12);
        // Moving a point along its own ray leaves x / z and y / z unchanged, so here the rescale
        // can be checked entry by entry in inverse depth as well.
        if (c.name == "along the point") {
            // Only the variance of 1/z changes.
            Eigen::Matrix3d difference = rescaled - covariance;
            EXPECT_GT(std::abs(difference(2, 2)), 0);
            difference(2, 2) = 0;
            EXPECT_LT(difference.cwiseAbs().maxCoeff(), 1e-14);
        }
    }
    // Through the intake: a scale of 1 keeps the covariance of the triangulation.
    for (float s : {1.0f, 2.0f}) {
        Intake intake({}, [&](odometry::Parameters& p) { p.odometry.stereoCovarianceScale = s; });
        std::vector<TrackerFeature> features = {stereoFeature(intake.cameras, 1, {0.4, -0.3, 5.0})};
        intake.run(features);
        const TrackObservation& o = intake.stored(1);
        Eigen::Vector3d p;
        Eigen::Matrix3d c;
        Eigen::Matrix<double, 3, 4> j;
        const Eigen::Matrix4d secondToFirst =
            (intake.cameras[0].imuToCamera * intake.cameras[1].imuToCamera.inverse()).matrix();
        ASSERT_TRUE(odometry::triangulateTwoView(o.cameras[0].normalized, o.cameras[1].normalized,
                                                 secondToFirst, p, &c, &j));
        // Checks both directions: a scale of 1 must leave the covariance bit for bit the same, and
        // a scale of 2 must change it.
        EXPECT_EQ(o.pointCovariance == c, s == 1.0f);
    }
}

TEST(TrackerOutputIntake, DebugData) {
    Intake intake;
    std::vector<TrackerFeature> features = {feature(1, {100, 100}), feature(2, {300, 400})};
    odometry::FrameDebugData debug;
    intake.run(features, &debug);
    intake.trail->addFrame(1, 0.05, 0.05);
    features[0].point[0].x += 4;
    features[1].point[0].y -= 2;
    // Starts from empty debug data, so that the counts below come from the second run alone. The
    // two points of a track are its observations in the two frames of the trail.
    debug = odometry::FrameDebugData();
    intake.run(features, &debug);
    ASSERT_EQ(debug.tracks.size(), 2u);
    EXPECT_EQ(debug.tracks.at(1).points.size(), 2u);
    EXPECT_TRUE(debug.tracks.at(1).inNewestFrame);
    ASSERT_EQ(debug.velocities.size(), 2u);
    // In pixels: the measured position is the feature's pixel, the velocity
    // the pixel motion per second.
    EXPECT_LT((debug.velocities[0].measuredNormalized - Eigen::Vector2d(104, 100)).norm(), 1e-6);
    // 4 pixels in 0.05 s are 80 pixels per second; for the second feature -2 pixels give -40.
    EXPECT_LT((debug.velocities[0].velocity - Eigen::Vector2d(80, 0)).norm(), 1e-3);
    EXPECT_LT((debug.velocities[1].velocity - Eigen::Vector2d(0, -40)).norm(), 1e-3);
}

}  // namespace
