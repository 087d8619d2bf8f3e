// Absolute poses on the optimisation path: which key frame a measurement
// belongs to and how its pose is carried over to that key frame, the
// single-sample alignment that lands the key frame on its sample, the
// trajectory alignment that waits for 30 m of spread and ignores degenerate
// pairs, and the errors of both on a simulated 300 m walk.

#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include "aft/absolute_pose_aligner.hpp"
#include "parameters/parameters.hpp"
#include "tools/sim/absolute_sensors.hpp"
#include "tools/sim/trajectory.hpp"

namespace {

// Radians per degree: multiply to get radians, divide to get degrees back.
constexpr double kDegree = M_PI / 180.0;

Eigen::Quaterniond aboutZ(double degrees) {
    return Eigen::Quaterniond(Eigen::AngleAxisd(degrees * kDegree, Eigen::Vector3d::UnitZ()));
}

Eigen::Quaterniond aboutX(double degrees) {
    return Eigen::Quaterniond(Eigen::AngleAxisd(degrees * kDegree, Eigen::Vector3d::UnitX()));
}

// Stores the same pose as both pose and vioPose, so the two never disagree in these tests. The
// returned reference is to the map's own key frame.
slam::KeyFrame& addKeyFrame(slam::Map& map, int id, double time, const util::SE3& pose) {
    slam::KeyFrame& keyFrame = map.addKeyFrame(id);
    keyFrame.time = time;
    keyFrame.pose = pose;
    keyFrame.vioPose = pose;
    return keyFrame;
}

// What the VIO driver without a SLAM side does with the collected samples.
void attachSamples(slam::Map& map, aft::AbsolutePoseSamples& samples) {
    // The samples are keyed by key frame id. Clearing them afterwards keeps the next call from
    // attaching the same samples again.
    for (const auto& entry : samples)
        map.addKeyFramePoseSample(entry.first) =
            slam::KeyFramePoseSample::fromAbsolutePoseSample(entry.second);
    samples.clear();
}

// Sets only the position; every other field of the sample keeps its default.
void addPositionSample(slam::Map& map, int keyFrameId, const Eigen::Vector3d& position) {
    slam::AbsolutePoseSample sample;
    sample.position = position;
    map.addKeyFramePoseSample(keyFrameId) =
        slam::KeyFramePoseSample::fromAbsolutePoseSample(sample);
}

// The input takes its quaternion as w, x, y, z, whereas the resulting samples store x, y, z, w.
// The variances 1, 2, 3 and 4 all differ, so a swapped axis or a mix-up of position and
// orientation shows in the results.
slam::SlamAft::FrameInput poseInput(double time, const util::SE3& pose) {
    slam::SlamAft::FrameInput input;
    input.hasPosePrior = true;
    input.posePrior.time = time;
    input.posePrior.position = pose.translation;
    const Eigen::Quaterniond& q = pose.rotation;
    input.posePrior.orientation = Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
    input.posePrior.covariance = Eigen::Vector3d(1, 2, 3).asDiagonal();
    input.posePrior.orientationVariance = 4;
    return input;
}

// Angle of the rotation from a to b in radians, between 0 and π. A quaternion and its negative
// give the same result, so callers need not care which sign an interpolation returns.
double angleBetween(const Eigen::Quaterniond& a, const Eigen::Quaterniond& b) {
    return Eigen::AngleAxisd(a.inverse() * b).angle();
}

// GoogleTest builds a new fixture for each test, so parameters and key frames changed in one test
// do not reach the next. Within a test they persist, which is why loops over cases clear or set
// again what they depend on.
class AbsolutePoseTest : public ::testing::Test {
protected:
    AbsolutePoseTest() : map(slam::createMap()) { parameters.slam.useAbsolutePosePrior = true; }

    // Key frames 1, 2, 3 at times 1, 2, 3, one metre apart along x.
    void addThreeKeyFrames() {
        // Each key frame is also turned by 10° per id about z, to 10°, 20° and 30°, so carrying a
        // pose between two of them involves a rotation as well as a shift.
        for (int id = 1; id <= 3; ++id)
            addKeyFrame(*map, id, id, util::SE3(Eigen::Vector3d(id, 0, 0), aboutZ(10 * id)));
    }

    odometry::Parameters parameters;
    std::unique_ptr<slam::Map> map;
    aft::AbsolutePoseSamples samples;
};

// The chosen key frame is the earliest one whose time is not before the measurement: 1.5 gives key
// frame 2, and so does exactly 2.0, while 2.0 + 1e-9 already gives 3. At 0.5 the search fails
// although later key frames exist, because no older one bounds the interval.
TEST_F(AbsolutePoseTest, MeasurementBelongsToTheKeyFrameAtOrAfterItsTime) {
    struct Case {
        double time;
        bool found;
        int keyFrameId;
    };
    addThreeKeyFrames();
    for (const Case& c :
         {Case{0.5, false, 0}, Case{1.0, true, 1}, Case{1.5, true, 2}, Case{2.0, true, 2},
          Case{2.0 + 1e-9, true, 3}, Case{3.0, true, 3}, Case{3.0 + 1e-9, false, 0}}) {
        SCOPED_TRACE(c.time);
        // Starting values that no key frame has: times begin at 1 and ids at 1. In the cases that
        // find nothing, the id check below therefore also requires that the id is left at 0.
        double keyFrameTime = -1;
        int keyFrameId = 0;
        EXPECT_EQ(aft::findBracketingKeyFrame(*map, c.time, keyFrameTime, keyFrameId, nullptr),
                  c.found);
        EXPECT_EQ(keyFrameId, c.keyFrameId);
        if (c.found) {
            // addThreeKeyFrames() uses the id as the time, so the expected id doubles as the
            // expected time.
            EXPECT_EQ(keyFrameTime, c.keyFrameId);
        }
    }
    // With no key frames there is nothing to bracket, and the search has to report that instead of
    // reading a first or last element.
    const std::unique_ptr<slam::Map> empty = slam::createMap();
    double keyFrameTime = 0;
    int keyFrameId = 0;
    EXPECT_FALSE(aft::findBracketingKeyFrame(*empty, 1.0, keyFrameTime, keyFrameId, nullptr));
}

// The relative pose is applied on the right of the newer key frame's pose and yields the pose at
// the measurement time. The older key frame is at time 1 and the newer at time 2, so the
// interpolation fraction is the time minus 1. For +170° and −170° the quaternions have the dot
// product cos 170° ≈ −0.98; its negative sign means that one of them must be negated to follow the
// 20° arc instead of the 340° one.
TEST_F(AbsolutePoseTest, InterpolationTakesTheShorterArc) {
    struct Case {
        const char* what;
        Eigen::Quaterniond older;
        Eigen::Quaterniond newer;
        double time;
        Eigen::Quaterniond interpolated;
    };
    // Negating all four coefficients leaves the rotation unchanged, but the dot product with
    // aboutZ(30) becomes −1 instead of 1.
    const Eigen::Quaterniond flipped(-aboutZ(30).coeffs());
    for (const Case& c : {
             // Halfway from +170° to −170° about z is 180°, not 0°.
             Case{"across 180 degrees", aboutZ(170), aboutZ(-170), 1.5, aboutZ(180)},
             Case{"a quarter of 40 degrees", aboutZ(0), aboutZ(40), 1.25, aboutZ(10)},
             // The same rotation with the other sign: no arc at all, no NaN.
             Case{"opposite signs", aboutZ(30), flipped, 1.5, aboutZ(30)},
         }) {
        SCOPED_TRACE(c.what);
        // Each case uses ids 1 and 2 and times 1 and 2 again, so the key frames of the previous
        // case have to go first.
        map->clear();
        addKeyFrame(*map, 1, 1.0, util::SE3(Eigen::Vector3d(0, 0, 0), c.older));
        const slam::KeyFrame& newer =
            addKeyFrame(*map, 2, 2.0, util::SE3(Eigen::Vector3d(4, 8, 0), c.newer));
        double keyFrameTime = 0;
        int keyFrameId = 0;
        util::SE3 relative;
        ASSERT_TRUE(aft::findBracketingKeyFrame(*map, c.time, keyFrameTime, keyFrameId, &relative));
        const util::SE3 interpolated = util::SE3::compose(newer.pose, relative);
        EXPECT_LT(angleBetween(interpolated.rotation, c.interpolated), 1e-9);
        // The position moves linearly from the origin to (4, 8, 0): at time 1.25 it is (1, 2, 0).
        EXPECT_LT((interpolated.translation - (c.time - 1.0) * Eigen::Vector3d(4, 8, 0)).norm(),
                  1e-12);
    }
}

// A measurement at 2.25 belongs to key frame 3, but its pose is that of the interpolated time. The
// sample has to state the pose of key frame 3 itself in the absolute frame, so the motion between
// 2.25 and 3 must be taken out again.
TEST_F(AbsolutePoseTest, SampleStatesWhereItsKeyFrameIs) {
    addThreeKeyFrames();
    // The absolute frame: the map turned and shifted, with some tilt.
    const util::SE3 toAbsolute(Eigen::Vector3d(100, -50, 7), aboutZ(30) * aboutX(3));
    double keyFrameTime = 0;
    int keyFrameId = 0;
    util::SE3 relative;
    ASSERT_TRUE(aft::findBracketingKeyFrame(*map, 2.25, keyFrameTime, keyFrameId, &relative));
    const slam::KeyFrame& keyFrame = map->getKeyFrame(3, false);
    // Read from right to left: from the interpolated pose to key frame 3, into the map, then into
    // the absolute frame. The relative pose comes from the search itself, so this test covers how
    // it is removed; the interpolation is checked in the test before.
    const util::SE3 measured =
        util::SE3::compose(toAbsolute, util::SE3::compose(keyFrame.pose, relative));

    aft::addAbsolutePoseSample(*map, poseInput(2.25, measured), samples, parameters);
    ASSERT_EQ(samples.size(), 1u);
    const slam::AbsolutePoseSample& s = samples.at(3);
    const util::SE3 expected = util::SE3::compose(toAbsolute, keyFrame.pose);
    // The sample carries the time of its key frame, not the 2.25 of the measurement.
    EXPECT_EQ(s.time, 3.0);
    EXPECT_TRUE(s.hasOrientation);
    EXPECT_LT((s.position - expected.translation).norm(), 1e-9);
    EXPECT_LT(angleBetween(Eigen::Quaterniond(s.orientation(3), s.orientation(0), s.orientation(1),
                                              s.orientation(2)),
                           expected.rotation),
              1e-9);
    // absolutePoseStd = 0.01 scales both covariances by 1e-4.
    // (The scale is a float, hence the tolerance.)
    EXPECT_TRUE(s.positionCovariance.isApprox(
        Eigen::Vector3d(1e-4, 2e-4, 3e-4).asDiagonal().toDenseMatrix(), 1e-6));
    // The single orientation variance 4 spreads to all three axes as 4 · 1e-4, with no correlation
    // between them.
    EXPECT_TRUE(s.orientationCovariance.isApprox(Eigen::Matrix3d::Identity() * 4e-4, 1e-6));
}

// Without a usable orientation the position cannot be carried over to the key frame, so it stays
// exactly as measured although the measurement is at 1.5 and key frame 2 at 2.0. The orientation
// becomes the identity with infinite variance, so it holds no information.
TEST_F(AbsolutePoseTest, PositionOnlySamplesKeepTheGivenPosition) {
    struct Case {
        const char* what;
        bool fromGnss;
        bool zeroOrientation;
        bool useOrientation;
        // With 1 the variances 1, 2 and 3 arrive unchanged; with 1e-4 they are scaled in the same
        // way as those of the oriented sample in the test above.
        double variance;  // the scale of the input covariance
    };
    addThreeKeyFrames();
    const util::SE3 measured(Eigen::Vector3d(11, 12, 13), aboutZ(50));
    for (const Case& c : {Case{"from GNSS", true, false, true, 1.0},
                          Case{"no orientation given", false, true, true, 1.0},
                          Case{"orientations switched off", false, false, false, 1e-4}}) {
        SCOPED_TRACE(c.what);
        // Set in every pass, because the fixture's parameters carry over from one case to the
        // next.
        parameters.slam.useAbsolutePoseOrientation = c.useOrientation;
        slam::SlamAft::FrameInput input = poseInput(1.5, measured);
        input.posePrior.fromGnss = c.fromGnss;
        if (c.zeroOrientation)
            input.posePrior.orientation.setZero();
        samples.clear();
        aft::addAbsolutePoseSample(*map, input, samples, parameters);
        ASSERT_EQ(samples.count(2), 1u);
        const slam::AbsolutePoseSample& s = samples.at(2);
        EXPECT_FALSE(s.hasOrientation);
        EXPECT_EQ(s.position, measured.translation);
        EXPECT_EQ(s.orientation, Eigen::Vector4d(0, 0, 0, 1));
        EXPECT_TRUE(std::isinf(s.orientationCovariance(0, 0)) &&
                    std::isinf(s.orientationCovariance(2, 2)));
        EXPECT_TRUE(s.positionCovariance.isApprox(
            c.variance * Eigen::Vector3d(1, 2, 3).asDiagonal().toDenseMatrix(), 1e-6));
    }
}

// The first two cases miss the span from 1 to 3 by 0.1. The last two use 2.0, the exact time of
// key frame 2, so only the switched-off flag can be the reason for dropping them.
TEST_F(AbsolutePoseTest, SamplesOutsideTheMapOrSwitchedOffAreDropped) {
    struct Case {
        const char* what;
        double time;
        bool hasPrior;
        bool usePrior;
    };
    addThreeKeyFrames();
    const util::SE3 measured(Eigen::Vector3d(1, 2, 3), aboutZ(5));
    for (const Case& c : {Case{"older than the oldest key frame", 0.9, true, true},
                          Case{"newer than the newest key frame", 3.1, true, true},
                          Case{"no absolute pose", 2.0, false, true},
                          Case{"absolute poses off", 2.0, true, false}}) {
        SCOPED_TRACE(c.what);
        parameters.slam.useAbsolutePosePrior = c.usePrior;
        slam::SlamAft::FrameInput input = poseInput(c.time, measured);
        input.hasPosePrior = c.hasPrior;
        aft::addAbsolutePoseSample(*map, input, samples, parameters);
        // The samples are not cleared between cases, so one that slipped through would make every
        // later case fail too.
        EXPECT_TRUE(samples.empty());
    }
}

// 1.2 and 1.8 both belong to key frame 2, and a key frame holds one sample: the later call wins,
// even though both measurements were valid.
TEST_F(AbsolutePoseTest, SecondSampleOfAKeyFrameReplacesTheFirst) {
    addThreeKeyFrames();
    // With orientations off the position is stored as given, which allows the exact comparison
    // below.
    parameters.slam.useAbsolutePoseOrientation = false;
    aft::addAbsolutePoseSample(
        *map, poseInput(1.2, util::SE3(Eigen::Vector3d(1, 0, 0), Eigen::Quaterniond::Identity())),
        samples, parameters);
    aft::addAbsolutePoseSample(
        *map, poseInput(1.8, util::SE3(Eigen::Vector3d(2, 0, 0), Eigen::Quaterniond::Identity())),
        samples, parameters);
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples.at(2).position, Eigen::Vector3d(2, 0, 0));
}

// One oriented sample fixes the whole alignment: the heading comes from its orientation and the
// translation from its position. The key frames are only 3 m apart, so no minimum spread applies
// in this mode.
TEST_F(AbsolutePoseTest, SingleSampleAlignsAtOnceAndLandsTheKeyFrameOnIt) {
    const std::unique_ptr<aft::AbsolutePoseAligner> aligner =
        aft::createAbsolutePoseAligner(parameters);
    addKeyFrame(*map, 1, 1.0, util::SE3(Eigen::Vector3d(1, 2, 3), aboutX(20)));
    addKeyFrame(*map, 2, 2.0, util::SE3(Eigen::Vector3d(4, 2, 3), aboutX(20)));
    map->addKeyFramePoseSample(1).initKind2();  // a marker is no absolute pose
    EXPECT_EQ(aligner->update(*map), aft::AbsolutePoseAligner::kNothingSeen);

    // The sample's orientation turns the key frame by 40° about z and tilts it
    // by 5°; only the turn about the vertical is kept.
    const Eigen::Vector3d samplePosition(50, -20, 10);
    slam::AbsolutePoseSample sample;
    sample.position = samplePosition;
    sample.hasOrientation = true;
    // The key frame already has the tilt aboutX(20), so what the sample adds to it is aboutZ(40) *
    // aboutX(5). Its part about z is exactly 40°, which is the rotation expected below.
    sample.orientation = (aboutZ(40) * aboutX(5) * aboutX(20)).coeffs();
    map->addKeyFramePoseSample(2) = slam::KeyFramePoseSample::fromAbsolutePoseSample(sample);

    ASSERT_EQ(aligner->update(*map), aft::AbsolutePoseAligner::kAligned);
    const util::SE3 alignment = aligner->alignment();
    EXPECT_LT(angleBetween(alignment.rotation, aboutZ(40)), 1e-9);
    // Dropping the 5° tilt must not move the key frame away from its sample. The translation is
    // therefore the sample position minus the turned key frame position (4, 2, 3), about (48.22,
    // −24.10, 7).
    const Eigen::Vector3d landed =
        util::SE3::transformPoint(alignment, map->getKeyFrame(2, false).pose.translation);
    EXPECT_LT((landed - samplePosition).norm(), 1e-9);

    // Final: a further sample changes nothing.
    addPositionSample(*map, 1, Eigen::Vector3d(0, 0, 0));
    EXPECT_EQ(aligner->update(*map), aft::AbsolutePoseAligner::kAligned);
    // Exact equality: the stored alignment is returned again, not estimated anew from both
    // samples.
    EXPECT_EQ(aligner->alignment().translation, alignment.translation);
}

// Whether the aligner works from a single sample or from the trajectory is settled by the first
// sample it sees, and later samples do not switch it back. The two updates must stay separate, so
// that the position-only sample is seen on its own first.
TEST_F(AbsolutePoseTest, PositionOnlyFirstSampleSwitchesToTheTrajectory) {
    const std::unique_ptr<aft::AbsolutePoseAligner> aligner =
        aft::createAbsolutePoseAligner(parameters);
    addKeyFrame(*map, 1, 1.0, util::SE3());
    addKeyFrame(*map, 2, 2.0, util::SE3(Eigen::Vector3d(1, 0, 0), Eigen::Quaterniond::Identity()));
    addPositionSample(*map, 1, Eigen::Vector3d(0, 0, 0));
    EXPECT_EQ(aligner->update(*map), aft::AbsolutePoseAligner::kNothingSeen);

    slam::AbsolutePoseSample oriented;
    oriented.position = Eigen::Vector3d(1, 0, 0);
    oriented.hasOrientation = true;
    map->addKeyFramePoseSample(2) = slam::KeyFramePoseSample::fromAbsolutePoseSample(oriented);
    // The oriented sample would align at once in single-sample mode.
    EXPECT_EQ(aligner->update(*map), aft::AbsolutePoseAligner::kWaiting);
}

// Key frames along a path in the map frame, each with the noise-free absolute
// position toAbsolute · position.
void addSampledPath(slam::Map& map, const std::vector<Eigen::Vector3d>& path,
                    const util::SE3& toAbsolute) {
    // Ids start at 1 and serve as times too, so the key frames are one second apart.
    for (std::size_t i = 0; i < path.size(); ++i) {
        const int id = static_cast<int>(i) + 1;
        addKeyFrame(map, id, id, util::SE3(path[i], Eigen::Quaterniond::Identity()));
        addPositionSample(map, id, util::SE3::transformPoint(toAbsolute, path[i]));
    }
}

// The ends of the path are 29.9 m or 30.1 m apart, just below and just above the limit, while the
// points between them stay closer together. The limit is the default of the parameters, since this
// test does not set alignmentMinTravel.
TEST_F(AbsolutePoseTest, TrajectoryAlignmentWaitsForThirtyMetresOfSpread) {
    struct Case {
        double spread;
        int status;
    };
    // With orientations off the aligner works from the trajectory at once, so a single update can
    // align. In the test above, a position-only sample first cost one update that returned
    // kNothingSeen.
    parameters.slam.useAbsolutePoseOrientation = false;
    const util::SE3 toAbsolute(Eigen::Vector3d(5, -3, 2), aboutZ(25));
    for (const Case& c : {Case{29.9, aft::AbsolutePoseAligner::kWaiting},
                          Case{30.1, aft::AbsolutePoseAligner::kAligned}}) {
        SCOPED_TRACE(c.spread);
        map->clear();
        // An alignment is final once found, so each case needs its own aligner.
        const std::unique_ptr<aft::AbsolutePoseAligner> aligner =
            aft::createAbsolutePoseAligner(parameters);
        EXPECT_EQ(aligner->update(*map), aft::AbsolutePoseAligner::kNothingSeen);
        addSampledPath(*map, {{0, 0, 0}, {5, 2, 0}, {10, -2, 1}, {15, 1, 0}, {c.spread, 0, 0}},
                       toAbsolute);
        ASSERT_EQ(aligner->update(*map), c.status);
        // While the aligner is waiting there is no alignment to compare.
        if (c.status != aft::AbsolutePoseAligner::kAligned)
            continue;
        EXPECT_LT(angleBetween(aligner->alignment().rotation, toAbsolute.rotation), 1e-9);
        EXPECT_LT((aligner->alignment().translation - toAbsolute.translation).norm(), 1e-9);
    }
}

// Each pair compares the offset of a key frame from the mean with the offset of its sample from
// the mean of the samples. The five positions here average to zero, so the third offset has no
// length and no heading; it must neither turn the result nor make it NaN. The ends are 40 m apart,
// enough spread to align.
TEST_F(AbsolutePoseTest, DegeneratePairsDoNotVote) {
    parameters.slam.useAbsolutePoseOrientation = false;
    const util::SE3 toAbsolute(Eigen::Vector3d(-7, 4, 1), aboutZ(-60));
    // The middle key frame sits on the mean: its pair names no direction.
    addSampledPath(*map, {{-20, 0, 0}, {0, 10, 0}, {0, 0, 0}, {0, -10, 0}, {20, 0, 0}}, toAbsolute);
    const std::unique_ptr<aft::AbsolutePoseAligner> aligner =
        aft::createAbsolutePoseAligner(parameters);
    ASSERT_EQ(aligner->update(*map), aft::AbsolutePoseAligner::kAligned);
    EXPECT_LT(angleBetween(aligner->alignment().rotation, toAbsolute.rotation), 1e-9);
    EXPECT_LT((aligner->alignment().translation - toAbsolute.translation).norm(), 1e-9);

    // Key frames that never moved give no pair at all: no alignment yet.
    map->clear();
    // The samples lie at 20, 40 and 60 m while all key frames stay at the map origin. The spread
    // of the samples alone is not enough: without movement in the map there is no heading to
    // compare with.
    for (int id = 1; id <= 3; ++id) {
        addKeyFrame(*map, id, id, util::SE3());
        addPositionSample(*map, id, Eigen::Vector3d(20.0 * id, 0, 0));
    }
    const std::unique_ptr<aft::AbsolutePoseAligner> still =
        aft::createAbsolutePoseAligner(parameters);
    EXPECT_EQ(still->update(*map), aft::AbsolutePoseAligner::kWaiting);
}

// A hand-held walk of about 300 m, key frames at 10 Hz exactly on the ground
// truth (so that only the absolute measurements err), absolute poses at 1 Hz
// with 0.5 m of position noise per axis (and 0.01 rad of orientation noise)
// in a frame turned by 37° and shifted. The aligner sees the samples as the
// VIO driver would hand them over, after every key frame.
TEST(AbsolutePoseAlignerWalk, ErrorsOnASimulatedWalk) {
    sim::TrajectoryConfig walk;
    walk.kind = sim::TrajectoryKind::Straight;
    walk.duration = 275;
    const std::unique_ptr<sim::Trajectory> trajectory = sim::createTrajectory(walk);

    Eigen::Isometry3d frame = Eigen::Isometry3d::Identity();
    // The same transform as toAbsolute below, in the type that the simulated sensor takes. Both
    // have to stay equal, since the errors are measured against toAbsolute.
    frame.linear() = aboutZ(37).toRotationMatrix();
    frame.translation() = Eigen::Vector3d(120, -45, 3);
    const util::SE3 toAbsolute(frame.translation(), aboutZ(37));
    sim::ExternalPoseConfig sensor;
    sensor.rate = 1.0;
    sensor.positionStd = 0.5;
    sensor.orientationStd = 0.01;
    sensor.frame = frame;
    // A fixed seed, and one list of poses shared by all cases, so the cases differ only in how the
    // aligner uses the same noise.
    sensor.seed = 11;
    const std::vector<sim::ExternalPose> poses = sim::simulateExternalPoses(*trajectory, sensor);

    struct Case {
        const char* what;
        bool withOrientation;
        double minTravel;
        // Loose bounds, about twice the worst of thirty noise seeds: one
        // sample errs by its 0.01 rad orientation and its 0.5 m position; a
        // trajectory of 30 m gives each of its few dozen pairs an equal vote,
        // the pairs near the centre voting wildly, so its heading stays
        // within a few degrees only; 280 m of pairs pin it to a fraction.
        double maxHeadingDegrees;
        double maxTranslation;
        double maxRmsError;
    };
    // The 30 m of the single-sample case has no effect on it, as that mode does not wait for
    // spread. The two trajectory cases differ only in how far the walk must go before aligning,
    // which tightens the heading bound from 10° to 1.5°.
    for (const Case& c : {Case{"single sample", true, 30.0, 3.0, 3.0, 3.0},
                          Case{"trajectory, 30 m", false, 30.0, 10.0, 3.0, 2.0},
                          Case{"trajectory, 280 m", false, 280.0, 1.5, 3.0, 2.0}}) {
        SCOPED_TRACE(c.what);
        odometry::Parameters parameters;
        parameters.slam.useAbsolutePosePrior = true;
        parameters.slam.useAbsolutePoseOrientation = c.withOrientation;
        parameters.slam.alignmentMinTravel = c.minTravel;
        const std::unique_ptr<slam::Map> map = slam::createMap();
        const std::unique_ptr<aft::AbsolutePoseAligner> aligner =
            aft::createAbsolutePoseAligner(parameters);
        aft::AbsolutePoseSamples samples;

        // Kept outside the loop over time, so each pose is handed over once.
        std::size_t nextPose = 0;
        int status = aft::AbsolutePoseAligner::kNothingSeen;
        int id = 0;
        // Stops at the first alignment, so the map then holds just the part of the walk that was
        // needed. If the walk ends first, the status check after the loop fails.
        for (double t = 0; t <= walk.duration && status != aft::AbsolutePoseAligner::kAligned;
             t += 0.1) {
            const sim::TrajectorySample truth = trajectory->evaluate(t);
            addKeyFrame(*map, ++id, t, util::SE3(truth.position, truth.orientation));
            // Poses are handed over only once a key frame at or after their time exists; earlier
            // they would be dropped as newer than the map. Adding 0.1 ten times gives slightly
            // less than 1, so a measurement at 1.0 waits for the next key frame, near 1.1, and
            // belongs to that one.
            for (; nextPose < poses.size() && poses[nextPose].time <= t; ++nextPose) {
                const sim::ExternalPose& p = poses[nextPose];
                slam::SlamAft::FrameInput input =
                    poseInput(p.time, util::SE3(p.position, p.orientation));
                // Replaces the fixed test values from poseInput() with the variances of the
                // simulated sensor.
                input.posePrior.covariance = p.positionCovariance;
                input.posePrior.orientationVariance = p.orientationVariance;
                aft::addAbsolutePoseSample(*map, input, samples, parameters);
            }
            attachSamples(*map, samples);
            status = aligner->update(*map);
        }
        ASSERT_EQ(status, aft::AbsolutePoseAligner::kAligned);

        const util::SE3 alignment = aligner->alignment();
        double squares = 0;
        // Compares where the estimated and the true transform put each key frame. The key frames
        // lie on the ground truth, so the difference is the error of the alignment alone.
        for (const auto& entry : map->keyFrames()) {
            const Eigen::Vector3d p = entry.second.pose.translation;
            squares +=
                (util::SE3::transformPoint(alignment, p) - util::SE3::transformPoint(toAbsolute, p))
                    .squaredNorm();
        }
        // The map cannot be empty here: reaching kAligned takes at least one pass of the loop, and
        // each pass adds a key frame.
        const double rms = std::sqrt(squares / static_cast<double>(map->keyFrameCount()));
        // The angle of the whole rotation between the two, so a tilt would count as well as a turn
        // about z.
        const double heading = angleBetween(alignment.rotation, toAbsolute.rotation) / kDegree;
        // The offset between the two results at the map origin. A heading error moves positions
        // more the farther they are from the centre of the samples, so this can exceed the RMS
        // error over the key frames.
        const double translation = (alignment.translation - toAbsolute.translation).norm();
        // Straight-line distance between the newest and the oldest key frame at the moment of
        // alignment, not the length of the path.
        const double walked = (map->keyFramesReversed().begin()->second.pose.translation -
                               map->keyFrames().begin()->second.pose.translation)
                                  .norm();
        std::printf(
            "[ figure ] %-18s aligned after %6.1f m: heading error %.3f deg, translation error "
            "%.3f m, key-frame RMS error %.3f m\n",
            c.what, walked, heading, translation, rms);
        EXPECT_LT(heading, c.maxHeadingDegrees);
        EXPECT_LT(translation, c.maxTranslation);
        EXPECT_LT(rms, c.maxRmsError);
    }
}

}  // namespace
