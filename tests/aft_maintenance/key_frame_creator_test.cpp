// The optimisation path's key-frame creator: the first key frame levelled by
// the accelerometer with the odometry's heading, key frames linked by
// pre-integrated IMU factors, the cases that open no key frame, frame markers,
// the map points of tracks and the schedule of the periodic triangulation.

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include "aft/key_frame_creator.hpp"
#include "parameters/parameters.hpp"
#include "tools/sim/camera_rig.hpp"
#include "tools/sim/sequence.hpp"
#include "tools/sim_tracks/simulated_frame_sets.hpp"
#include "util/pose_math.hpp"

namespace {

constexpr double kDegree = M_PI / 180.0;

// The angle runs from 0 to 180 and ignores the sign of a quaternion, so q and -q, which are the
// same rotation, compare as 0 degrees apart.
double angleDegrees(const Eigen::Quaterniond& a, const Eigen::Quaterniond& b) {
    return a.angularDistance(b) / kDegree;
}

// Heading of a device-to-world orientation.
double headingDegrees(const Eigen::Quaterniond& q) {
    // For a pure yaw a the arguments are 2 sin a and 2 cos a, which gives a back, also when a
    // small tilt is added. Upside down both arguments vanish: with yaw 30 and roll 180, r(1, 0)
    // equals r(0, 1) and r(0, 0) equals -r(1, 1). The heading then means nothing, so use this near
    // level only.
    const Eigen::Matrix3d r = q.toRotationMatrix();
    return std::atan2(r(1, 0) - r(0, 1), r(0, 0) + r(1, 1)) / kDegree;
}

// Angle between the device's up direction and the world's.
double tiltDegrees(const Eigen::Quaterniond& q) {
    // The dot product of the two unit vectors is the cosine of the tilt. Rounding can lift it
    // slightly above 1, where acos returns NaN, hence the clamp for a level device.
    const double c = (q * Eigen::Vector3d::UnitZ()).dot(Eigen::Vector3d::UnitZ());
    return std::acos(std::min(1.0, c)) / kDegree;
}

// The vector holds w last, while Eigen's quaternion constructor takes w first. The values are
// narrowed to float, so what is read back from a sample matches the double original only to float
// precision.
Eigen::Vector4f xyzw(const Eigen::Quaterniond& q) {
    return Eigen::Vector4f(float(q.x()), float(q.y()), float(q.z()), float(q.w()));
}

// Angles in degrees, multiplied as Z * Y * X: a device vector is rolled first, then pitched, then
// turned. yawPitchRoll(90, 0, 0) takes the device's x axis to the world's y axis.
Eigen::Quaterniond yawPitchRoll(double yaw, double pitch, double roll) {
    return Eigen::Quaterniond(Eigen::AngleAxisd(yaw * kDegree, Eigen::Vector3d::UnitZ()) *
                              Eigen::AngleAxisd(pitch * kDegree, Eigen::Vector3d::UnitY()) *
                              Eigen::AngleAxisd(roll * kDegree, Eigen::Vector3d::UnitX()));
}

class KeyFrameCreatorTest : public ::testing::Test {
protected:
    // The creator gets a pointer to the fixture's counter, so the numbers it hands out can be
    // steered from a test. Set the parameters before calling this. Calling it again drops the old
    // creator with its integration state, which the tests pair with a fresh map.
    void make(bool vioSide = true) {
        creator = aft::createKeyFrameCreator(&counter, parameters, vioSide, nullptr);
    }

    // A reading of a device at rest with orientation `device` (device to
    // world): the specific force points up.
    aft::VioSample restSample(double time, bool frame, const Eigen::Quaterniond& device,
                              const Eigen::Quaterniond& odometry) const {
        aft::VioSample s;
        s.time = time;
        s.hasFrame = frame;
        // The conjugate turns the world's up vector into the device's axes. A level device reads
        // (0, 0, g), one rolled by 180 degrees reads (0, 0, -g).
        s.acceleration =
            (device.conjugate() * Eigen::Vector3d(0, 0, parameters.odometry.gravityMagnitude))
                .cast<float>();
        // A fixed position away from the origin, so that a key frame that takes over the sample's
        // position can be told from one left at zero.
        s.position = Eigen::Vector3d(1, 2, 3);
        // The odometry's belief is separate from the true orientation behind the acceleration, so
        // a test can make the two disagree.
        s.orientation = xyzw(odometry);
        return s;
    }

    // The IMU samples at 200 Hz up to and including a frame at `frameTime`.
    bool feedUpTo(double frameTime, const Eigen::Quaterniond& device = {1, 0, 0, 0}) {
        // The IMU samples before the frame go in first, 5 ms apart, and the frame's own sample
        // closes the interval. After feedUpTo(0.0), a call with 0.1 sends 19 plain samples, 0.005
        // to 0.095, and then the frame. The frame times must increase from call to call, since
        // `time` carries over.
        bool opened = false;
        // The margin of 1e-9 absorbs the rounding of the repeated additions; without it an extra
        // sample could land a hair before the frame. The creator call stands left of the || so
        // that it still runs once `opened` is true.
        for (; time < frameTime - 1e-9; time += 0.005)
            opened = creator->addVioSample(*map, restSample(time, false, device, device)) || opened;
        opened = creator->addVioSample(*map, restSample(frameTime, true, device, device)) || opened;
        time = frameTime + 0.005;
        return opened;
    }

    // Needs `frameSets`, which a test must create first. Marker and tracks stay at their defaults
    // for the test to fill in.
    slam::SlamAft::FrameInput frameInput(int frameNumber, double frameTime) {
        slam::SlamAft::FrameInput input;
        input.frameSet = frameSets->make(frameNumber, frameTime);
        return input;
    }

    odometry::Parameters parameters;
    // Source of the map point numbers. It is declared before `creator`, as are the parameters and
    // the map, so these outlive the creator that is destroyed first.
    int counter = 1;
    std::unique_ptr<slam::Map> map = slam::createMap();
    std::unique_ptr<aft::KeyFrameCreator> creator;
    // Time of the next IMU sample feedUpTo() will send. A test that starts over with a new creator
    // sets it back to 0.
    double time = 0;
    std::unique_ptr<sim_tracks::SimulatedFrameSets> frameSets;
};

TEST_F(KeyFrameCreatorTest, FirstKeyFrameIsLevelledByTheAccelerometerWithTheOdometrysHeading) {
    struct Case {
        const char* what;
        Eigen::Quaterniond device;    // the truth
        Eigen::Quaterniond odometry;  // what the odometry believes
        Eigen::Quaterniond expected;
    };
    // The third case separates the two sources: the device is level while the odometry claims a
    // roll of 7 degrees. Taking the odometry's orientation whole would miss the expected pose by 7
    // degrees, far beyond the 0.1 allowed. The last case has no usable headingDegrees(), so whole
    // rotations are compared.
    const Case cases[] = {
        {"level, heading 0", yawPitchRoll(0, 0, 0), yawPitchRoll(0, 0, 0), yawPitchRoll(0, 0, 0)},
        {"level, heading 90", yawPitchRoll(90, 0, 0), yawPitchRoll(90, 0, 0),
         yawPitchRoll(90, 0, 0)},
        {"level, odometry believes a roll", yawPitchRoll(-160, 0, 0), yawPitchRoll(-160, 0, 7),
         yawPitchRoll(-160, 0, 0)},
        {"pitched and rolled", yawPitchRoll(45, 10, -5), yawPitchRoll(45, 10, -5),
         yawPitchRoll(45, 10, -5)},
        {"upside down", yawPitchRoll(30, 0, 180), yawPitchRoll(30, 0, 180),
         yawPitchRoll(30, 0, 180)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        map = slam::createMap();
        make();
        // One sample with a frame is enough for the first key frame; no IMU interval has to come
        // before it.
        ASSERT_TRUE(creator->addVioSample(*map, restSample(0.5, true, c.device, c.odometry)));
        const slam::KeyFrame* k = map->candidateKeyFrame();
        ASSERT_NE(k, nullptr);
        EXPECT_EQ(k->id, 1);
        // The frame number stays at -1 until completeKeyFrame() supplies it from the frame input.
        EXPECT_EQ(k->frameNumber, -1);
        EXPECT_LT(angleDegrees(k->pose.rotation, c.expected), 0.1);
        EXPECT_LT(std::abs(tiltDegrees(k->pose.rotation) - tiltDegrees(c.device)), 0.1);
        EXPECT_EQ(k->pose.translation, Eigen::Vector3d(1, 2, 3));
        // Compared exactly, without a tolerance: both poses must start from the same levelled
        // rotation, not from two separate computations.
        EXPECT_EQ(k->vioPose.rotation.coeffs(), k->pose.rotation.coeffs());
        // A velocity/bias state at zero, the marker that gives it a prior, no link.
        ASSERT_TRUE(map->hasVelocityBias(1));
        EXPECT_TRUE(map->getVelocityBias(1).values.isZero());
        const auto samples = map->keyFramePoseSamples(1);
        ASSERT_EQ(samples.size(), 1u);
        EXPECT_EQ(samples.begin()->kind, slam::KeyFramePoseSample::kVioSideMarker);
        EXPECT_TRUE(map->odometryLinks().empty());
    }
    // At rest and level, the heading is the odometry's to a hundredth of a degree.
    map = slam::createMap();
    make();
    // Gravity does not change when the device turns about the vertical, so the accelerometer
    // cannot supply a heading. The true one is 0 here and the odometry says 73, which must come
    // out.
    creator->addVioSample(*map, restSample(0, true, yawPitchRoll(0, 0, 0), yawPitchRoll(73, 0, 0)));
    EXPECT_LT(tiltDegrees(map->candidateKeyFrame()->pose.rotation), 0.1);
    EXPECT_NEAR(headingDegrees(map->candidateKeyFrame()->pose.rotation), 73, 0.01);
}

TEST_F(KeyFrameCreatorTest, LaterKeyFramesArePredictedAndLinkedByAnImuFactor) {
    make();
    ASSERT_TRUE(feedUpTo(0.0));
    // The candidate has to be committed before the next frame can open key frame 2 and link back
    // to key frame 1.
    map->commitCandidateKeyFrame();
    ASSERT_TRUE(feedUpTo(0.1));
    const slam::KeyFrame* k = map->candidateKeyFrame();
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->id, 2);
    EXPECT_EQ(k->previous, &map->getKeyFrame(1, false));
    ASSERT_TRUE(map->hasOdometryLink(1, 2));
    EXPECT_EQ(map->getOdometryLink(1, 2).kind(), slam::OdometryLink::kRecoveredImuFactor);
    // At rest the prediction stays where the first key frame is.
    EXPECT_LT((k->pose.translation - Eigen::Vector3d(1, 2, 3)).norm(), 1e-6);
    EXPECT_LT(angleDegrees(k->pose.rotation, map->getKeyFrame(1, false).pose.rotation), 1e-4);
    EXPECT_LT(map->getVelocityBias(2).values.head<3>().norm(), 1e-6);
    EXPECT_EQ(k->vioPose.translation, k->pose.translation);
    // The marker that calls for a prior belongs to the first key frame. This one's velocity and
    // bias are tied to its predecessor by the factor.
    EXPECT_TRUE(map->keyFramePoseSamples(2).empty());
}

TEST_F(KeyFrameCreatorTest, SamplesThatOpenNoKeyFrame) {
    make();
    const Eigen::Quaterniond level(1, 0, 0, 0);
    EXPECT_FALSE(creator->addVioSample(*map, restSample(0.0, false, level, level)))
        << "a sample without a frame";
    ASSERT_TRUE(creator->addVioSample(*map, restSample(0.005, true, level, level)));
    // The same time right after a candidate: nothing to integrate.
    EXPECT_FALSE(creator->addVioSample(*map, restSample(0.005, true, level, level)));
    ASSERT_NE(map->candidateKeyFrame(), nullptr);
    EXPECT_EQ(map->candidateKeyFrame()->id, 1);
    // Once samples have been integrated again, a frame opens key frame 2.
    map->commitCandidateKeyFrame();
    creator->addVioSample(*map, restSample(0.010, false, level, level));
    EXPECT_TRUE(creator->addVioSample(*map, restSample(0.015, true, level, level)));
    EXPECT_EQ(map->candidateKeyFrame()->id, 2);
    EXPECT_TRUE(map->hasOdometryLink(1, 2));
}

TEST_F(KeyFrameCreatorTest, AFrameWhoseImuFactorCannotBeFormedIsSkippedWithAWarning) {
    // Without a bias random walk the interval's covariance is singular in the
    // bias directions; the frame that closes it opens no key frame.
    struct Case {
        const char* what;
        double accelerometerWalk, gyroscopeWalk;
        bool opens;
    };
    // A fresh set supplies the default walks, because the loop overwrites those in the fixture's
    // parameters.
    const odometry::Parameters defaults;
    const double a = defaults.odometry.accelerometerBiasRandomWalkStd;
    const double g = defaults.odometry.gyroscopeBiasRandomWalkStd;
    for (const Case& c : {Case{"no bias walk", 0, 0, false},
                          Case{"no accelerometer-bias walk", 0, g, false},
                          Case{"no gyroscope-bias walk", a, 0, false},
                          Case{"both walks", a, g, true}}) {
        SCOPED_TRACE(c.what);
        parameters.odometry.accelerometerBiasRandomWalkStd = c.accelerometerWalk;
        parameters.odometry.gyroscopeBiasRandomWalkStd = c.gyroscopeWalk;
        map = slam::createMap();
        time = 0;
        make();
        ASSERT_TRUE(feedUpTo(0.0)) << "the first key frame needs no factor";
        map->commitCandidateKeyFrame();
        // Capturing starts after the first key frame, so the text compared below is exactly what
        // the second interval printed.
        testing::internal::CaptureStderr();
        const bool opened = feedUpTo(0.1);
        const std::string warnings = testing::internal::GetCapturedStderr();
        EXPECT_EQ(opened, c.opens);
        EXPECT_EQ(map->candidateKeyFrame() != nullptr, c.opens);
        EXPECT_EQ(map->hasOdometryLink(1, 2), c.opens);
        // The skipped frame leaves no half-built state: no candidate, no link, no velocity/bias
        // entry beyond key frame 1's. The key frame count is 1 even when a frame opens, since a
        // candidate is not counted until it is committed.
        EXPECT_EQ(map->velocityBiasCount(), c.opens ? 2u : 1u);
        EXPECT_EQ(map->keyFrameCount(), 1u);
        EXPECT_EQ(warnings, c.opens ? ""
                                    : "Tavirel WARN: no IMU factor for the frame at 0.100000 s; "
                                      "the frame is skipped\n");
    }
}

TEST_F(KeyFrameCreatorTest, WithoutPreIntegrationKeyFramesKeepTheFirstPose) {
    parameters.slam.disableImuPreIntegration = true;
    make();
    ASSERT_TRUE(feedUpTo(0.0));
    const util::SE3 first = map->candidateKeyFrame()->pose;
    map->commitCandidateKeyFrame();
    // The odometry has moved to (5, 5, 5) and turned by 20 degrees. Neither may show in the new
    // key frame, which repeats the first pose.
    aft::VioSample moved = restSample(0.1, true, {1, 0, 0, 0}, yawPitchRoll(20, 0, 0));
    moved.position = Eigen::Vector3d(5, 5, 5);
    ASSERT_TRUE(creator->addVioSample(*map, moved));
    const slam::KeyFrame* k = map->candidateKeyFrame();
    EXPECT_EQ(k->pose.translation, first.translation);
    EXPECT_EQ(k->vioPose.translation, first.translation);
    EXPECT_EQ(k->pose.rotation.coeffs(), first.rotation.coeffs());
    EXPECT_EQ(map->velocityBiasCount(), 0u);
    EXPECT_TRUE(map->odometryLinks().empty());
}

TEST_F(KeyFrameCreatorTest, CompletingAKeyFrame) {
    const sim::SequenceConfig rig = [] {
        sim::SequenceConfig c;
        c.cameras =
            sim::stereoRig(sim::defaultCameraModel(sim::CameraModelKind::Pinhole, 640, 480), 0.1);
        return c;
    }();
    frameSets = std::make_unique<sim_tracks::SimulatedFrameSets>(rig.cameras);
    struct Case {
        const char* what;
        bool marker;
        bool storeMarkers;
        bool expectMarker;
    };
    // A marker sample needs both the input's flag and the storeFrameMarkers parameter; each of the
    // last two cases switches one of them off.
    for (const Case& c : {Case{"marker", true, true, true}, Case{"no marker", false, true, false},
                          Case{"markers not stored", true, false, false}}) {
        SCOPED_TRACE(c.what);
        parameters.odometry.storeFrameMarkers = c.storeMarkers;
        map = slam::createMap();
        // Restarted so that the track's map point gets number 1 in every case.
        counter = 1;
        time = 0;
        make();
        ASSERT_TRUE(feedUpTo(0.0));
        slam::SlamAft::FrameInput input = frameInput(7, 0.0);
        input.marker = c.marker;
        // A track seen by camera 0 at a measured distance of 3 m.
        tracker::Feature track;
        track.id = 42;
        // The second slot is unused: camera index -1 goes with kStatusNone. One view gives no
        // parallax, so the measured distance is what places the point along its ray.
        track.cameraIndex = {0, -1};
        track.status = {tracker::kStatusTracked, tracker::kStatusNone};
        track.point[0] = {320, 240};
        track.stereoDistance = 3.0f;
        input.trackerOutput.tracks.push_back(track);
        creator->completeKeyFrame(*map, input);
        const slam::KeyFrame& k = *map->candidateKeyFrame();
        EXPECT_EQ(k.frameNumber, 7);
        // Key frame 1 already carries the VIO-side marker, so the kind of each sample is checked
        // instead of their number.
        bool marker = false;
        for (const slam::KeyFramePoseSample& s : map->keyFramePoseSamples(1))
            marker = marker || s.kind == slam::KeyFramePoseSample::kFrameMarker;
        EXPECT_EQ(marker, c.expectMarker);
        // Both cameras, posed by their IMU-to-camera transform.
        EXPECT_EQ(map->cameraCount(), 2u);
        EXPECT_NE(map->getCamera(1).pose.translation, map->getCamera(0).pose.translation);
        // The track's map point, numbered from the counter's start.
        ASSERT_TRUE(map->hasMapPoint(1));
        EXPECT_EQ(creator->trackIdOfMapPoint(1), 42);
        EXPECT_EQ(creator->trackIdOfMapPoint(12345), -1);
        // The inverse key-frame pose takes the point from world to device, and the camera's pose
        // takes it on to camera 0. The norm is then the distance along the ray, which is what
        // stereoDistance gave.
        const Eigen::Vector3d camera0 = util::SE3::transformPoint(
            util::SE3::compose(map->getCamera(0).pose, util::SE3::inverse(k.pose)),
            map->getMapPoint(1).position);
        EXPECT_NEAR(camera0.norm(), 3.0, 1e-3);
    }
}

TEST_F(KeyFrameCreatorTest, TriangulationRunsEveryIntervalOnTheVioSideAndAlwaysOnTheSlamSide) {
    sim::SequenceConfig rig;
    rig.cameras = sim::monoRig(sim::defaultCameraModel(sim::CameraModelKind::Pinhole, 640, 480));
    frameSets = std::make_unique<sim_tracks::SimulatedFrameSets>(rig.cameras);
    parameters.slam.keyframeCandidateInterval = 8;
    // A triangulation run gives the key frame a key-point container of camera 0.
    const auto triangulated = [&](int id) {
        return map->hasKeyFrameDescriptors(id) &&
               map->getKeyFrameDescriptors(id).cameras.count(0) != 0;
    };
    make(true);
    std::vector<int> runs;
    for (int frame = 0; frame < 20; ++frame) {
        ASSERT_TRUE(feedUpTo(0.05 * frame));
        // Read before the commit, which empties the candidate slot.
        const int id = map->candidateKeyFrame()->id;
        creator->completeKeyFrame(*map, frameInput(frame, 0.05 * frame));
        map->commitCandidateKeyFrame();
        if (triangulated(id))
            runs.push_back(id);
    }
    // With an interval of 8 the runs fall on key frames 1, 1 + 8 = 9 and 9 + 8 = 17; the next
    // would be 25, past the 20 frames fed.
    EXPECT_EQ(runs, (std::vector<int>{1, 9, 17}));

    // The SLAM side's creator, on the same map's newest key frame each call.
    counter = 1000000000;
    make(false);
    for (int call = 0; call < 3; ++call) {
        const int id = 100 + call;
        // Three new key frames at key frame 20's pose, chained 20, 100, 101, 102. The interval is
        // still 8, so a periodic schedule could run in at most one of three successive calls, yet
        // each must triangulate.
        map->addKeyFrame(id).pose = map->getKeyFrame(20, false).pose;
        map->setPreviousKeyFrame(id, call == 0 ? 20 : id - 1);
        creator->createSlamMapPoints(*map, *frameSets->make(100 + call, 1.0 + call));
        EXPECT_TRUE(triangulated(id)) << "call " << call;
    }
}

}  // namespace
