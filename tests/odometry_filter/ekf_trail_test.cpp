/*
 * Checks how the filter manages its trail of past poses and its state points. Augmenting clones
 * the current pose into slot 0, moves newer poses one slot back and drops one pose, while times,
 * state and covariance have to move together. Other tests undo an augmentation, condition on the
 * last pose, reset points, or move the whole state to a given pose. Most of them fill the trail
 * first with fillTrail, which also starts the clock that augmentation requires. Refused calls are
 * checked for their message, and mostly also for leaving the filter unchanged.
 */
#include <cmath>
#include <vector>

#include <gtest/gtest.h>
#include <Eigen/LU>

#include "odometry/filter/ekf.hpp"
#include "tests/odometry_filter/ekf_test_support.hpp"
#include "tests/support/expect_error.hpp"
#include "util/check_ids.hpp"
#include "util/pose_math.hpp"

namespace {

using odometry::EKF;

// The stored covariance carries this factor, so the small noise and large reset variances below
// are multiplied by it.
constexpr double kScale = 250000.0;

// Other settings stay at their defaults, so the inertial part has 17 entries and the state has 17
// + 7 * trailLength + 3 * points.
odometry::Parameters trailParameters(int trailLength, int points = 0) {
    odometry::Parameters parameters;
    parameters.odometry.cameraTrailLength = trailLength;
    parameters.odometry.statePointCount = points;
    return parameters;
}

// Takes the scalar part first. Normalizing here lets the tests write simple, rough components.
Eigen::Vector4d unitQuaternion(double w, double x, double y, double z) {
    return Eigen::Vector4d(w, x, y, z).normalized();
}

// Fills every trail slot: frame k is taken at time k with position (k, 2k, -k)
// and a distinct orientation; then the current pose moves on.
void fillTrail(EKF& ekf) {
    const int length = ekf.getCamPoseCount();
    // Each augmentation pushes earlier frames one slot back, so in the end slot i holds frame
    // length - 1 - i, with the newest first.
    for (int k = 0; k < length; ++k) {
        Eigen::VectorXd x = ekf.getState();
        x.segment<3>(0) << k, 2.0 * k, -k;
        x.segment<4>(6) = unitQuaternion(1.0, 0.1 * k, -0.05 * k, 0.02 * k);
        ekf.setState(x);
        // The time has to be set before the augmentation, because the new slot takes over the
        // current time.
        ekf.setTime(k);
        ekf.augmentPoseTrail(-1);
    }
    // The current pose ends up different from all trail poses, so a test can tell a fresh clone
    // from an older slot.
    Eigen::VectorXd x = ekf.getState();
    x.segment<3>(0) << 100.0, 200.0, 300.0;
    x.segment<4>(6) = unitQuaternion(0.5, 0.5, 0.5, -0.5);
    ekf.setState(x);
    ekf.setTime(length);
}

// Index of the old state entry that entry r takes in an augmentation that
// drops trail pose b.
int augmentationSource(const odometry::EkfStateLayout& layout, int trailLength, int b, int r) {
    const int cam = layout.cam;
    // Inertial entries and state points lie outside the trail and keep their places.
    if (r < cam || r >= cam + 7 * trailLength)
        return r;
    const int pose = (r - cam) / 7, entry = (r - cam) % 7;
    // The new slot 0 is read from the current pose, whose position and orientation are not
    // adjacent: entries 0 to 2 come from pos, 3 to 6 from ori.
    if (pose == 0)
        return entry < 3 ? layout.pos + entry : layout.ori + entry - 3;
    // Slots up to the dropped one take the pose one slot newer, and later slots stay. With b = 2,
    // slots 1 and 2 come from 0 and 1, slot 3 remains, and the old slot 2 is lost.
    if (pose <= b)
        return r - 7;
    return r;
}

TEST(EKFTrail, FirstAugmentationClonesTheCurrentPose) {
    const odometry::Parameters parameters = trailParameters(20);
    const auto ekf = EKF::create(parameters);
    // Random cross terms make each covariance entry distinct, so a copy from the wrong row or
    // column shows up.
    ekf->setCovariance(ekf_test::randomCovariance(157, 4, kScale));
    Eigen::VectorXd x = ekf->getState();
    x.segment<3>(0) << 1.0, 2.0, 3.0;
    x.segment<4>(6) = unitQuaternion(0.9, 0.1, 0.2, 0.3);
    ekf->setState(x);
    ekf->setTime(7.25);
    const Eigen::MatrixXd p = ekf->getCovariance();
    ekf->augmentPoseTrail(-1);

    EXPECT_EQ(ekf->getCamPosePosition(0), ekf->getPosition());
    EXPECT_EQ(ekf->getCamPoseOrientation(0), ekf->getOrientation());
    EXPECT_EQ(ekf->getCamPoseTime(0), 7.25);
    EXPECT_EQ(ekf->getPoseCount(), 2);
    const Eigen::MatrixXd& a = ekf->getCovariance();
    // State indices of the current pose: three for position, then four for orientation, with the
    // velocity between them left out.
    const int pose[] = {0, 1, 2, 6, 7, 8, 9};
    for (int i = 0; i < 7; ++i) {
        for (int j = 0; j < 7; ++j) {
            // Only the clone's own diagonal receives the noise of 1e-12 * 250000 = 2.5e-7. An
            // exact copy would repeat rows of the covariance and make it singular.
            const double noise = i == j ? 1e-12 * kScale : 0.0;
            EXPECT_NEAR(a(17 + i, 17 + j), p(pose[i], pose[j]) + noise, 1e-12 * kScale);
            // The covariance between clone and original is copied without noise, so it must match
            // exactly.
            EXPECT_EQ(a(17 + i, pose[j]), p(pose[i], pose[j]));
        }
    }
}

TEST(EKFTrail, AugmentationPermutesPosesAndTimes) {
    struct Case {
        int trailLength;
        int points;
        int dropIndex;
    };
    // The cases drop a middle, the oldest (-1) and the newest pose (0), with and without state
    // points, and include a trail with a single slot.
    const Case cases[] = {{6, 0, 2}, {6, 2, -1}, {6, 2, 0}, {20, 0, 5}, {1, 1, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.trailLength << " " << c.points << " " << c.dropIndex);
        const odometry::Parameters parameters = trailParameters(c.trailLength, c.points);
        const auto ekf = EKF::create(parameters);
        fillTrail(*ekf);
        const int n = ekf->getStateSize();
        const Eigen::MatrixXd p = ekf_test::randomCovariance(n, 9, kScale);
        ekf->setCovariance(p);
        const Eigen::VectorXd x = ekf->getState();
        // Times are kept apart from the state vector, so they are saved separately and checked for
        // the same reordering.
        std::vector<double> times;
        for (int i = 0; i < c.trailLength; ++i)
            times.push_back(ekf->getCamPoseTime(i));

        ekf->augmentPoseTrail(c.dropIndex);
        // An index of -1 stands for the last slot, which holds the oldest pose.
        const int b = c.dropIndex < 0 ? c.trailLength - 1 : c.dropIndex;
        Eigen::VectorXd expectedX(n);
        Eigen::MatrixXd expectedP(n, n);
        // The expectation is built by looking up old entries one at a time, with no matrix
        // product, so it does not depend on how the filter does the reordering.
        for (int r = 0; r < n; ++r) {
            const int sr = augmentationSource(ekf->getStateLayout(), c.trailLength, b, r);
            expectedX(r) = x(sr);
            for (int s = 0; s < n; ++s) {
                expectedP(r, s) =
                    p(sr, augmentationSource(ekf->getStateLayout(), c.trailLength, b, s));
            }
        }
        // The seven entries of the new slot are the only ones that are more than a reordering.
        expectedP.diagonal().segment<7>(ekf->getStateLayout().cam).array() += 1e-12 * kScale;
        EXPECT_EQ(ekf->getState(), expectedX);
        EXPECT_LT(ekf_test::relativeDifference(ekf->getCovariance(), expectedP), 1e-15);

        // Erasing comes first, since inserting would shift index b. For six slots and b = 2, the
        // times 5 4 3 2 1 0 become 6 5 4 2 1 0; the new time is where fillTrail left the clock.
        times.erase(times.begin() + b);
        times.insert(times.begin(), c.trailLength);
        for (int i = 0; i < c.trailLength; ++i)
            EXPECT_EQ(ekf->getCamPoseTime(i), times[i]);
        // The trail was already full, so one pose came in and one went out, and the count stays
        // the same.
        EXPECT_EQ(ekf->getPoseCount(), c.trailLength + 1);
    }
}

TEST(EKFTrail, AugmentationMatrixDropsTheOldestPose) {
    const odometry::Parameters parameters = trailParameters(4, 1);
    const auto ekf = EKF::create(parameters);
    fillTrail(*ekf);
    const Eigen::VectorXd x = ekf->getState();
    // The matrix is fetched before the call and applied to the old state. It describes the drop of
    // the last slot, so it is compared with an augmentation by -1.
    const Eigen::MatrixXd a = ekf->getAugmentationMatrix();
    ekf->augmentPoseTrail(-1);
    EXPECT_EQ(a * x, ekf->getState());
}

TEST(EKFTrail, RefusedAugmentationsChangeNothing) {
    struct Case {
        const char* name;
        bool started;
        int dropIndex;
        std::string message;
    };
    // With 20 slots, 20 is the first index past the end, and -1 is the only negative index
    // accepted. The last case has two faults at once and expects the index message, so the index
    // is checked before the clock.
    const Case cases[] = {
        {"beyond the trail", true, 20, "invalid vector subscript"},
        {"negative", true, -2, "invalid vector subscript"},
        {"before the start", false, -1,
         "Tavirel error: x:" + std::to_string(util::kCheckAugmentBeforeStart)},
        {"before the start, bad index", false, 25, "invalid vector subscript"},
    };
    for (const Case& c : cases) {
        const odometry::Parameters parameters;
        const auto ekf = EKF::create(parameters);
        if (c.started)
            ekf->setTime(1.0);
        // Saved to prove that a refusal comes before any entry is touched.
        const Eigen::VectorXd x = ekf->getState();
        const Eigen::MatrixXd p = ekf->getCovariance();
        EXPECT_EQ(test_support::messageOf([&] { ekf->augmentPoseTrail(c.dropIndex); }), c.message)
            << c.name;
        EXPECT_EQ(ekf->getState(), x) << c.name;
        EXPECT_EQ(ekf->getCovariance(), p) << c.name;
        EXPECT_EQ(ekf->getPoseCount(), 1) << c.name;
    }
    // A trail of length 0 has nothing to augment.
    const odometry::Parameters parameters = trailParameters(0);
    // With no slots even the usual -1 has no pose to drop and is refused, although the clock is
    // running.
    const auto ekf = EKF::create(parameters);
    ekf->setTime(0.0);
    EXPECT_EQ(test_support::messageOf([&] { ekf->augmentPoseTrail(-1); }),
              "invalid vector subscript");
}

TEST(EKFTrail, AugmentThenDropNewestRoundTrips) {
    const odometry::Parameters parameters = trailParameters(6, 2);
    const auto ekf = EKF::create(parameters);
    fillTrail(*ekf);
    const int n = ekf->getStateSize();
    const int cam = ekf->getStateLayout().cam;
    // Set after the trail is filled, because every augmentation would rearrange it.
    ekf->setCovariance(ekf_test::randomCovariance(n, 21, kScale));
    const Eigen::VectorXd x = ekf->getState();
    const Eigen::MatrixXd p = ekf->getCovariance();
    std::vector<double> times;
    for (int i = 0; i < 6; ++i)
        times.push_back(ekf->getCamPoseTime(i));

    ekf->augmentPoseTrail(-1);
    ekf->dropNewestTrailPose();
    // The augmentation had already discarded the oldest pose, so it cannot be restored. Comparable
    // entries end at 17 + 35 = 52.
    const int trailEnd = cam + 7 * 5;  // poses 0 .. 4 come back
    EXPECT_EQ(ekf->getState().head(trailEnd), x.head(trailEnd));
    EXPECT_LT(ekf_test::relativeDifference(ekf->getCovariance().topLeftCorner(trailEnd, trailEnd),
                                           p.topLeftCorner(trailEnd, trailEnd)),
              1e-15);
    // The last slot is empty, the state points keep their values and variances.
    EXPECT_EQ(ekf->getState().segment<7>(trailEnd), Eigen::VectorXd::Zero(7));
    // Rows and columns are both zero, so the emptied slot keeps no correlation with the rest of
    // the state.
    EXPECT_EQ(ekf->getCovariance().middleRows<7>(trailEnd).cwiseAbs().maxCoeff(), 0.0);
    EXPECT_EQ(ekf->getCovariance().middleCols<7>(trailEnd).cwiseAbs().maxCoeff(), 0.0);
    // Two state points of three entries each close the state vector.
    EXPECT_EQ(ekf->getState().tail(6), x.tail(6));
    EXPECT_EQ(ekf->getCovariance().bottomRightCorner(6, 6), p.bottomRightCorner(6, 6));
    // The count goes from 7 back to 6: five recorded poses and the current one.
    EXPECT_EQ(ekf->getPoseCount(), 6);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(ekf->getCamPoseTime(i), times[i]);
    // The emptied slot exists in the state but has no recorded time, so asking for it is refused.
    EXPECT_EQ(test_support::messageOf([&] { ekf->getCamPoseTime(5); }), "invalid vector subscript");
}

TEST(EKFTrail, DropNewestOnEmptyTrailIsRefused) {
    const odometry::Parameters parameters = trailParameters(3);
    const auto ekf = EKF::create(parameters);
    const Eigen::VectorXd x = ekf->getState();
    // Nothing has been recorded yet, so there is no newest pose to remove, even though the state
    // has room for three.
    EXPECT_EQ(test_support::messageOf([&] { ekf->dropNewestTrailPose(); }),
              "invalid vector subscript");
    EXPECT_EQ(ekf->getState(), x);
}

TEST(EKFTrail, ConditionOnLastPose) {
    const odometry::Parameters parameters = trailParameters(5, 1);
    const auto ekf = EKF::create(parameters);
    const int n = ekf->getStateSize();
    // Not full: a warning and no change.
    ekf->setTime(0.0);
    // Only one of the five slots is recorded, which is too few for conditioning.
    ekf->augmentPoseTrail(-1);
    const Eigen::MatrixXd early = ekf->getCovariance();
    testing::internal::CaptureStderr();
    ekf->conditionOnLastPose();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tavirel WARN: trailTimeStamps.size() < camPoseCount, skipping "
              "conditionOnLastPose\n");
    EXPECT_EQ(ekf->getCovariance(), early);

    // Five more augmentations fill the trail and push out the pose recorded above.
    fillTrail(*ekf);
    const Eigen::MatrixXd p = ekf_test::randomCovariance(n, 17, kScale);
    ekf->setCovariance(p);
    const Eigen::VectorXd x = ekf->getState();
    ekf->conditionOnLastPose();

    // Start of the last trail pose, found from the end by skipping one state point and the pose
    // itself: 55 - 3 - 7 = 45, which equals 17 + 4 * 7.
    const int a = n - 3 - 7;
    const Eigen::MatrixXd b = p.block(0, a, a, 7);
    const Eigen::MatrixXd l = p.block(a, a, 7, 7);
    // The covariance of a Gaussian once the last pose is taken as known: the part explained by
    // that pose is subtracted (the Schur complement). What remains can only shrink or stay equal.
    const Eigen::MatrixXd expectedTop = p.topLeftCorner(a, a) - b * l.inverse() * b.transpose();
    const Eigen::MatrixXd& c = ekf->getCovariance();
    EXPECT_LT(ekf_test::relativeDifference(c.topLeftCorner(a, a), expectedTop), 1e-12);
    // After conditioning, the last pose is independent of everything in front of it, in both
    // triangles.
    EXPECT_EQ(c.block(0, a, a, 7).cwiseAbs().maxCoeff(), 0.0);
    EXPECT_EQ(c.block(a, 0, 7, a).cwiseAbs().maxCoeff(), 0.0);
    // Its own block restarts with the wide variance 1e4 * 250000 = 2.5e9 and no correlation
    // between its entries.
    EXPECT_EQ(Eigen::MatrixXd(c.block(a, a, 7, 7)),
              Eigen::MatrixXd(1e4 * kScale * Eigen::MatrixXd::Identity(7, 7)));
    // The state point behind the last pose does not take part; its rows, cross terms included,
    // stay as they were.
    EXPECT_EQ(c.bottomRows(3), p.bottomRows(3));
    EXPECT_EQ(ekf->getState(), x);
    // The last pose's time is forgotten, which lowers the count from 6 to 5. The state values
    // themselves do not change.
    EXPECT_EQ(ekf->getPoseCount(), 5);

    // With one recorded pose fewer the trail is no longer full, so calling it again at once only
    // prints the warning.
    testing::internal::CaptureStderr();
    ekf->conditionOnLastPose();
    EXPECT_NE(testing::internal::GetCapturedStderr(), "");
    // One augmentation fills the trail again.
    ekf->augmentPoseTrail(-1);
    EXPECT_EQ(ekf->getPoseCount(), 6);
}

TEST(EKFTrail, PoseTimes) {
    const odometry::Parameters parameters;
    const auto ekf = EKF::create(parameters);
    // Index -1 asks for the time of the current pose, which does not exist until the clock is set.
    EXPECT_EQ(test_support::messageOf([&] { ekf->getCamPoseTime(-1); }),
              "Tavirel error: x:" + std::to_string(util::kCheckCamPoseTimeBeforeStart));
    ekf->setTime(2.0);
    EXPECT_EQ(ekf->getCamPoseTime(-1), 2.0);
    // The default trail has 20 slots, but none is recorded, so slot 0 is refused. Below -1 no
    // index is valid either.
    EXPECT_EQ(test_support::messageOf([&] { ekf->getCamPoseTime(0); }), "invalid vector subscript");
    EXPECT_EQ(test_support::messageOf([&] { ekf->getCamPoseTime(-2); }),
              "invalid vector subscript");
}

TEST(EKFTrail, StatePoints) {
    const odometry::Parameters parameters = trailParameters(20, 2);
    const auto ekf = EKF::create(parameters);
    const int n = ekf->getStateSize();
    EXPECT_EQ(n, 163);
    // A point index of -1 is passed through as -1 instead of being refused, unlike in the two
    // calls at the end of this test.
    EXPECT_EQ(ekf->getStatePointIndex(-1), -1);
    // The points start right behind the trail, at 157 and 160 in a state of 163.
    EXPECT_EQ(ekf->getStatePointIndex(0), n - 6);
    EXPECT_EQ(ekf->getStatePointIndex(1), n - 3);
    ekf->setCovariance(ekf_test::randomCovariance(n, 2, kScale));
    const Eigen::MatrixXd p = ekf->getCovariance();
    const Eigen::Vector3d point(1.0, -2.0, 5.0);
    // The random covariance ties point 1 to the rest of the state, so the reset has correlations
    // to clear.
    ekf->resetStatePoint(1, point);
    EXPECT_EQ(ekf->getStatePoint(1), point);
    Eigen::MatrixXd expected = p;
    // A replaced point has nothing to do with the old estimate. Its cross terms go to zero in rows
    // and columns, and its variance restarts at 1e4 * 250000.
    expected.bottomRows(3).setZero();
    expected.rightCols(3).setZero();
    expected.bottomRightCorner(3, 3) = 1e4 * kScale * Eigen::Matrix3d::Identity();
    EXPECT_EQ(ekf->getCovariance(), expected);
    // These are the indices just outside the valid range of 0 and 1.
    for (const int bad : {-1, 2}) {
        EXPECT_EQ(test_support::messageOf([&] { ekf->resetStatePoint(bad, point); }),
                  "invalid vector subscript");
        EXPECT_EQ(test_support::messageOf([&] { ekf->getStatePoint(bad); }),
                  "invalid vector subscript");
    }
}

TEST(EKFTrail, SetPoseWithTheCurrentPoseChangesNothing) {
    const odometry::Parameters parameters = trailParameters(4, 1);
    const auto ekf = EKF::create(parameters);
    fillTrail(*ekf);
    ekf->setCovariance(ekf_test::randomCovariance(ekf->getStateSize(), 8, kScale));
    const Eigen::VectorXd x = ekf->getState();
    const Eigen::MatrixXd p = ekf->getCovariance();
    // The requested pose equals the present one, so the resulting motion is the identity up to
    // rounding. That is why small tolerances are used and not exact equality.
    ekf->setPose(ekf->getPosition(), ekf->getOrientation(), -1);
    EXPECT_LT((ekf->getState() - x).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_LT(ekf_test::relativeDifference(ekf->getCovariance(), p), 1e-14);
    // A pose past the trail is refused before anything changes.
    const Eigen::VectorXd before = ekf->getState();
    // The trail has slots 0 to 3, so 4 is the first index that must be refused.
    EXPECT_EQ(test_support::messageOf(
                  [&] { ekf->setPose(Eigen::Vector3d::Zero(), Eigen::Vector4d(1, 0, 0, 0), 4); }),
              "invalid vector subscript");
    EXPECT_EQ(ekf->getState(), before);
}

// setPose moves the whole state rigidly: the chosen pose gets the given pose,
// and every position (trail poses and state points) keeps its coordinates in
// every pose's frame.
TEST(EKFTrail, SetPoseMovesEverythingRigidly) {
    // A trail pose, the usual index for the current pose, and another negative index that must act
    // the same as -1.
    for (const int poseIndex : {3, -1, -5}) {
        SCOPED_TRACE(poseIndex);
        const odometry::Parameters parameters = trailParameters(6, 2);
        const auto ekf = EKF::create(parameters);
        fillTrail(*ekf);
        ekf->resetStatePoint(0, Eigen::Vector3d(5.0, 1.0, -2.0));
        ekf->resetStatePoint(1, Eigen::Vector3d(-3.0, 4.0, 0.5));
        Eigen::VectorXd x = ekf->getState();
        // With zero velocity the later check that it turns with the device would pass trivially.
        x.segment<3>(3) << 0.3, -0.1, 0.2;
        ekf->setState(x);
        const int n = ekf->getStateSize();
        ekf->setCovariance(ekf_test::randomCovariance(n, 12, kScale));
        const Eigen::MatrixXd p = ekf->getCovariance();
        // Expresses a world point in a pose's own frame: subtract the position, then rotate from
        // world to pose. A rigid motion of everything leaves these coordinates unchanged.
        const auto pointInPose = [&](int pose, const Eigen::Vector3d& point) {
            return Eigen::Vector3d(
                util::quaternionToRotationMatrix<double>(ekf->getCamPoseOrientation(pose)) *
                (point - ekf->getCamPosePosition(pose)));
        };
        // Holds 7 * (7 + 2) = 63 points: each pose sees all seven positions and both state points.
        // The loops after setPose must run in this same order, because k simply counts through the
        // list.
        std::vector<Eigen::Vector3d> before;
        for (int pose = -1; pose < 6; ++pose) {
            for (int other = -1; other < 6; ++other) {
                before.push_back(pointInPose(pose, ekf->getCamPosePosition(other)));
            }
            for (int j = 0; j < 2; ++j)
                before.push_back(pointInPose(pose, ekf->getStatePoint(j)));
        }
        // The world velocity has to turn with the state, so it is the velocity seen by the device
        // that stays constant.
        const Eigen::Vector3d velocityInDevice =
            util::quaternionToRotationMatrix<double>(ekf->getOrientation()) * ekf->getVelocity();
        // Biases belong to the sensor axes, so moving the world frame must not touch them.
        const Eigen::Vector3d biasBefore = ekf->getGyroscopeBias();

        const Eigen::Vector3d position(10.0, -7.0, 1.5);
        const Eigen::Vector4d orientation = unitQuaternion(0.3, -0.4, 0.5, 0.7);
        ekf->setPose(position, orientation, poseIndex);
        // The getters are called with -1 for the current pose, so -5 is mapped to it first.
        const int chosen = poseIndex < 0 ? -1 : poseIndex;
        EXPECT_LT((ekf->getCamPosePosition(chosen) - position).norm(), 1e-12);
        EXPECT_LT((ekf->getCamPoseOrientation(chosen) - orientation).norm(), 1e-14);
        std::size_t k = 0;
        for (int pose = -1; pose < 6; ++pose) {
            for (int other = -1; other < 6; ++other) {
                EXPECT_LT((pointInPose(pose, ekf->getCamPosePosition(other)) - before[k++]).norm(),
                          1e-11);
            }
            for (int j = 0; j < 2; ++j) {
                EXPECT_LT((pointInPose(pose, ekf->getStatePoint(j)) - before[k++]).norm(), 1e-11);
            }
        }
        EXPECT_LT(
            (util::quaternionToRotationMatrix<double>(ekf->getOrientation()) * ekf->getVelocity() -
             velocityInDevice)
                .norm(),
            1e-12);
        EXPECT_EQ(ekf->getGyroscopeBias(), biasBefore);

        // The covariance turns with the state: position blocks by C, where
        // C maps old world coordinates to new ones.
        const Eigen::Vector4d dq = util::quaternionMultiply(
            util::quaternionConjugate(
                Eigen::Vector4d(x.segment<4>(ekf->getStateLayout().camOrientationIndex(chosen)))),
            orientation);
        // The old orientation comes from x, which was saved before setPose, since the filter now
        // holds the new one.
        const Eigen::Matrix3d c = util::quaternionToRotationMatrix(dq).transpose();
        // The block between the second state point and the current position shows that both sides
        // are rotated: C from the left for the point, its transpose from the right for the
        // position.
        const int point = ekf->getStatePointIndex(1);
        EXPECT_LT(ekf_test::relativeDifference(ekf->getCovariance().block(point, 0, 3, 3),
                                               c * p.block(point, 0, 3, 3) * c.transpose()),
                  1e-12);
        // Entries 10 to 15 are the two bias blocks, and their covariance is not rotated.
        EXPECT_LT(ekf_test::relativeDifference(ekf->getCovariance().block(10, 10, 6, 6),
                                               p.block(10, 10, 6, 6)),
                  1e-15);
    }
}

TEST(EKFTrail, SetPositionMovesEveryPosition) {
    const odometry::Parameters parameters = trailParameters(3, 1);
    const auto ekf = EKF::create(parameters);
    fillTrail(*ekf);
    ekf->resetStatePoint(0, Eigen::Vector3d(1.0, 1.0, 1.0));
    const Eigen::VectorXd x = ekf->getState();
    const Eigen::MatrixXd p = ekf->getCovariance();
    // fillTrail leaves the current position at (100, 200, 300), so every position has to move by
    // (-95, -194, -293).
    const Eigen::Vector3d delta = Eigen::Vector3d(5.0, 6.0, 7.0) - ekf->getPosition();
    ekf->setPosition(Eigen::Vector3d(5.0, 6.0, 7.0));
    EXPECT_EQ(ekf->getPosition(), Eigen::Vector3d(5.0, 6.0, 7.0));
    for (int i = 0; i < 3; ++i) {
        EXPECT_LT(
            (ekf->getCamPosePosition(i) - x.segment<3>(ekf->getStateLayout().cam + 7 * i) - delta)
                .norm(),
            1e-12);
    }
    EXPECT_LT((ekf->getStatePoint(0) - Eigen::Vector3d(1.0, 1.0, 1.0) - delta).norm(), 1e-12);
    // Shifting all positions by a constant changes no uncertainty, so the covariance must be
    // identical and not just close.
    EXPECT_EQ(ekf->getCovariance(), p);
    // This is a pure translation, so the orientation has to come through exactly.
    EXPECT_EQ(ekf->getOrientation(), Eigen::Vector4d(x.segment<4>(6)));
}

}  // namespace
