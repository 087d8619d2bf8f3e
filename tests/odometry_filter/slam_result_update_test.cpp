// The SLAM-result update of the visual update on the scripted scene: map
// points pull a drifted trail back, the pose reset without applicable points,
// state points, the pose lists with their debug hooks, and what is ignored or
// refused.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "odometry/filter/slam_result_update.hpp"
#include "tests/odometry_filter/external_update_fixtures.hpp"
#include "tests/support/expect_error.hpp"
#include "util/check_ids.hpp"

namespace {

using external_update_test::PoseRecorder;
using external_update_test::SlamScene;

// About 0.153 m long (the root of 0.0144 + 0.0064 + 0.0025), far above the tolerances below, so an
// update that does nothing cannot pass for a correction.
const Eigen::Vector3d kDrift(0.12, -0.08, 0.05);

// Mode and limit are captured by value, so the returned function stays valid after this call ends.
// The mode is a plain int so that a test can also pass one without a named constant, such as 7.
std::function<void(odometry::Parameters&)> slamMode(int mode, int limit = 10) {
    return [mode, limit](odometry::Parameters& p) {
        p.slam.slamOdometryUpdateMode = mode;
        p.slam.maxSlamMapPointUpdates = limit;
    };
}

// Shifts the filter by a known drift, applies key frames and map points taken from the scene's
// truth, and measures how much of the shift is left. A second part compares two limits on the
// number of points.
TEST(SlamResultUpdate, MapPointsPullADriftedTrailBack) {
    struct Case {
        std::string name;
        int mode;
        int limit;
        // In metres; 0.01 leaves less than a fifteenth of the 0.153 m drift.
        double largestErrorAfter;
    };
    const std::vector<Case> cases = {
        {"reprojection into the key frames, 10 points", odometry::kSlamUpdateMapPointsInKeyFrames,
         10, 0.01},
        {"stored observations, 10 points", odometry::kSlamUpdateMapPoints, 10, 0.01},
    };
    const std::vector<int> keyFrames = {1, 3, 5};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SlamScene scene(6, slamMode(c.mode, c.limit));
        const slam::Slam::Result result = scene.trueResult(keyFrames, 20);
        scene.ekf->setPosition(scene.ekf->getPosition() + kDrift);
        const double before = scene.positionError(keyFrames);
        // Holds only if the shift moved the listed key frames of the trail along with the current
        // position; otherwise the error after the update would be compared with the wrong start.
        EXPECT_NEAR(before, kDrift.norm(), 1e-12);
        scene.applySlam(result);
        const double after = scene.positionError(keyFrames);
        EXPECT_LT(after, c.largestErrorAfter);
        EXPECT_LT(after, before);
    }
    // More points applied correct more.
    SlamScene one(6, slamMode(odometry::kSlamUpdateMapPoints, 1));
    // Both scenes are offered the same number of points, 20, under the same drift; only the limit
    // differs, 1 against 10, so a gap between the final errors comes from the limit.
    SlamScene ten(6, slamMode(odometry::kSlamUpdateMapPoints, 10));
    // Pointers, because a braced list of the scenes themselves would copy them and the updates
    // would be lost on the copies.
    for (SlamScene* scene : {&one, &ten}) {
        const slam::Slam::Result result = scene->trueResult(keyFrames, 20);
        scene->ekf->setPosition(scene->ekf->getPosition() + kDrift);
        scene->applySlam(result);
    }
    EXPECT_LT(ten.positionError(keyFrames), one.positionError(keyFrames));
}

// Compares a result of two key frames, one of them turned away from the single map point, with a
// result that holds just the other key frame. If the rows of the turned frame are left out, both
// filters must end in the same state.
TEST(SlamResultUpdate, RowsOfKeyFramesWithThePointBehindAreSkipped) {
    // Multiplying from the left negates x and z in camera axes, so the camera turns but stays in
    // place: a point at (0.5, 0.2, 4) moves to (-0.5, 0.2, -4), behind the image. The explicit
    // Matrix4d evaluates the product before the by-value parameter goes out of scope.
    const auto flipped = [](Eigen::Matrix4d camera) {
        // Turned half a turn about its vertical axis: the scene lies behind.
        return Eigen::Matrix4d(Eigen::Vector4d(-1, 1, -1, 1).asDiagonal() * camera);
    };
    struct Case {
        std::string name;
        bool flippedFirst;
        // The exact text expected on stderr; an empty string means that the update must stay
        // silent.
        const char* warning;
    };
    const std::vector<Case> cases = {
        {"behind the first key frame", true, "Tavirel WARN: should not happen\n"},
        {"behind a later key frame", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SlamScene scene(6, slamMode(odometry::kSlamUpdateMapPointsInKeyFrames));
        SlamScene reference(6, slamMode(odometry::kSlamUpdateMapPointsInKeyFrames));
        // The flipped key frame, and one that sees the point.
        slam::Slam::Result result =
            scene.trueResult(c.flippedFirst ? std::vector<int>{2, 4} : std::vector<int>{4, 2}, 1);
        // The order of the two key frames is swapped together with this index, {2, 4} with 0 and
        // {4, 2} with 1, so trail frame 2 is the flipped one in both cases and frame 4 alone
        // serves as the reference for both.
        slam::SlamKeyFramePose& behind = result.keyFrames[c.flippedFirst ? 0 : 1];
        behind.pose = flipped(behind.pose);
        const slam::Slam::Result alone = reference.trueResult({4}, 1);
        for (SlamScene* s : {&scene, &reference})
            s->ekf->setPosition(s->ekf->getPosition() + kDrift);
        // The capture encloses just the update under test. The reference is applied after the
        // capture has been read, so its output cannot mix into the compared text.
        testing::internal::CaptureStderr();
        scene.applySlam(result);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning);
        reference.applySlam(alone);
        // The same as the key frame that sees the point on its own.
        EXPECT_EQ(scene.ekf->getState(), reference.ekf->getState());
        // Equal states would also result if neither update had done anything; this shows that the
        // remaining key frame did correct the drift.
        EXPECT_LT(scene.positionError({4}), kDrift.norm());
    }
}

// When no map point can be used, the pose of the newest matched key frame is set from SLAM
// instead: its position and heading are taken over, while the tilt stays the filter's. Points that
// belong to tracks do not count as usable in the stored-observation mode, which the third case
// checks.
TEST(SlamResultUpdate, WithoutAnApplicablePointTheNewestMatchedPoseComesFromSlam) {
    struct Case {
        std::string name;
        int mode;
        bool pointsOfTracks;
    };
    const std::vector<Case> cases = {
        {"reprojection, no points", odometry::kSlamUpdateMapPointsInKeyFrames, false},
        {"stored observations, no points", odometry::kSlamUpdateMapPoints, false},
        {"stored observations, only points of tracks", odometry::kSlamUpdateMapPoints, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SlamScene scene(6, slamMode(c.mode));
        // The filter is tilted; SLAM has the key frame 0.3 m away and turned by
        // 10 degrees of heading.
        const Eigen::Vector4d tilted = Eigen::Vector4d(0.998, 0.05, -0.03, 0.01).normalized();
        scene.ekf->setPose(scene.ekf->getPosition(), tilted, -1);
        slam::Slam::Result result = scene.trueResult({2, 4}, c.pointsOfTracks ? 5 : 0);
        // Gives every point a track. The first two cases have no points, so the loop does nothing
        // there.
        for (slam::SlamMapPoint& point : result.mapPoints)
            point.trackId = point.id + 1;
        // A quaternion holds half the angle: 10 degrees are 0.1745 rad, so 0.0873 goes into the
        // cosine and sine. The turn is purely about the vertical, so SLAM's tilt differs from the
        // filter's and the checks can tell whose was kept.
        const Eigen::Vector4d turned(std::cos(0.0873), 0, 0, std::sin(0.0873));
        const Eigen::Matrix4d slamCamera = util::inversePoseToMatrixTimes(
            scene.truePosition(2) + Eigen::Vector3d(0.3, 0, 0), turned, scene.imuToCamera());
        result.keyFrames[0].pose = slamCamera;
        // Must be read before the update, which replaces this orientation. Camera pose 1 belongs
        // to trail frame 2, the first key frame of the result: pose index f - 1 goes with trail
        // frame f.
        const Eigen::Vector4d filterOrientation = scene.ekf->getCamPoseOrientation(1);
        scene.applySlam(result);

        EXPECT_LT((scene.ekf->getCamPosePosition(1) -
                   (scene.truePosition(2) + Eigen::Vector3d(0.3, 0, 0)))
                      .norm(),
                  1e-12);
        const Eigen::Vector4d q = scene.ekf->getCamPoseOrientation(1);
        const Eigen::Matrix3d r = util::quaternionToRotationMatrix(q);
        // The filter's tilt (the vertical in device axes) ...
        EXPECT_LT((r.col(2) - util::quaternionToRotationMatrix(filterOrientation).col(2)).norm(),
                  1e-12);
        // ... with SLAM's heading.
        const Eigen::Vector4d expected = util::alignOrientationYaw(turned, filterOrientation);
        // q and -q describe the same rotation, so the smaller of the two distances counts.
        EXPECT_LT(std::min((q - expected).norm(), (q + expected).norm()), 1e-12);
    }
}

// Map points with a track fill the state-point slots in the order of the result until none is
// free. With three slots, tracks 11, 12 and 13 get in, 14 stays out, and the point without a track
// is passed over.
TEST(SlamResultUpdate, StatePointsTakeTheMapPointsOfTracks) {
    SlamScene scene(6, [](odometry::Parameters& p) {
        p.slam.slamOdometryUpdateMode = odometry::kSlamUpdateStatePoints;
        p.odometry.statePointCount = 3;
    });
    slam::Slam::Result result = scene.trueResult({1}, 5);
    // Tracks 11 to 14, and one point without a track.
    for (std::size_t i = 0; i < 4; ++i)
        result.mapPoints[i + 1].trackId = static_cast<int>(11 + i);
    scene.applySlam(result);
    EXPECT_EQ(scene.trail->getTrackSlots(), (std::vector<std::int32_t>{11, 12, 13}));
    for (int slot = 0; slot < 3; ++slot) {
        SCOPED_TRACE(slot);
        // Exact equality: the slot takes over the map point's position as it is, without blending
        // it with an earlier estimate.
        EXPECT_EQ(scene.ekf->getStatePoint(slot), result.mapPoints[1 + slot].position);
    }
    // A track that holds a slot keeps it; without a free slot the rest waits.
    slam::Slam::Result next = scene.trueResult({1}, 3);
    // The order of the tracks matters here. Track 12 already holds slot 1 and gets the new
    // position; 14 finds no free slot; 13 is listed after it, and its slot is expected to keep the
    // position from the first result.
    next.mapPoints[0].trackId = 12;
    next.mapPoints[0].position = Eigen::Vector3d(1, 2, 7);
    next.mapPoints[1].trackId = 14;
    next.mapPoints[2].trackId = 13;
    scene.applySlam(next);
    EXPECT_EQ(scene.trail->getTrackSlots(), (std::vector<std::int32_t>{11, 12, 13}));
    EXPECT_EQ(scene.ekf->getStatePoint(1), Eigen::Vector3d(1, 2, 7));
    EXPECT_EQ(scene.ekf->getStatePoint(2), result.mapPoints[3].position);
}

// Applies lists of key-frame poses without any map points, in relative and absolute form, and
// checks both the corrected trail and the poses handed to the debug hook.
TEST(SlamResultUpdate, PoseListsCorrectTheTrail) {
    struct Case {
        std::string name;
        bool absolute;
        bool relativeToFilter;
    };
    const std::vector<Case> cases = {
        {"relative update, poses relative to the filter", false, true},
        {"relative update, SLAM poses", false, false},
        {"absolute update, SLAM poses", true, false},
    };
    const std::vector<int> keyFrames = {1, 3, 5};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SlamScene scene(6, [&](odometry::Parameters& p) {
            p.slam.slamOdometryUpdateMode = odometry::kSlamUpdatePoses;
            p.slam.slamAbsolutePoseUpdate = c.absolute;
            p.slam.slamPosesRelativeToFilter = c.relativeToFilter;
        });
        PoseRecorder recorder;
        scene.update->setDebugAPI(&recorder);
        const slam::Slam::Result result = scene.trueResult(keyFrames, 0);
        // The middle key frame's pose is off.
        Eigen::VectorXd x = scene.ekf->getState();
        // Camera position 2 is trail frame 3. Only this one is moved, because a shift common to
        // all the key frames would leave their relative motion unchanged and give a relative
        // update nothing to correct.
        x.segment<3>(scene.ekf->getStateLayout().camPositionIndex(2)) += kDrift;
        scene.ekf->setState(x);
        // Camera pose 4 is trail frame 5, the oldest listed key frame and the reference. Its
        // orientation is saved before the update can change it, since the expected report below is
        // built from it.
        const Eigen::Vector4d referenceOrientation = scene.ekf->getCamPoseOrientation(4);
        scene.applySlam(result);

        // The listed poses agree with SLAM: relative to each other, and for the
        // absolute update also where they are.
        for (const int f : keyFrames) {
            // Motion is measured from the reference, so a common offset of the trail cancels out
            // and the check suits the relative updates too. The bound is about 1.5 mm; for frame 5
            // itself the difference is zero by construction.
            const Eigen::Vector3d motion =
                scene.ekf->getCamPosePosition(f - 1) - scene.ekf->getCamPosePosition(4);
            EXPECT_LT((motion - (scene.truePosition(f) - scene.truePosition(5))).norm(),
                      0.01 * kDrift.norm());
        }
        if (c.absolute) {
            EXPECT_LT(scene.positionError(keyFrames), 0.1 * kDrift.norm());
        }
        // ASSERT rather than EXPECT, because the checks below index into the recorded poses. A
        // failure here leaves the whole test, including the remaining cases.
        ASSERT_EQ(recorder.begun, 1);
        ASSERT_EQ(recorder.poses.size(), 3u);
        // The reference (the oldest listed key frame) is reported first: its
        // own camera-to-world matrix, from the filter or from SLAM.
        const Eigen::Matrix4d reference =
            c.relativeToFilter
                ? util::inversePoseToMatrixTimes(scene.truePosition(5), referenceOrientation,
                                                 scene.imuToCamera())
                      .inverse()
                : result.keyFrames[2].pose.inverse();
        EXPECT_LT((recorder.poses[0].cast<double>() - reference).cwiseAbs().maxCoeff(), 1e-6);
        // The last report is the newest key frame. It matches SLAM's pose even when the poses are
        // relative to the filter, because the reference was not moved: SLAM's motion added to its
        // true position ends at the true pose.
        EXPECT_LT((recorder.poses[2].cast<double>() - result.keyFrames[0].pose.inverse())
                      .cwiseAbs()
                      .maxCoeff(),
                  1e-6);
    }
}

// The pair update runs only with its switch on, a refined link and both of the newest key frames
// matched in the trail. The first three cases break one condition each and must leave the state
// untouched.
TEST(SlamResultUpdate, PosePairNeedsItsSwitchesAndTheTwoNewestKeyFrames) {
    struct Case {
        std::string name;
        bool switchOn;
        bool linkRefined;
        std::vector<int> unmatchedKeyFrames;  // key frames left out of the trail
        int reported;                         // poses reported (0: no update)
    };
    const std::vector<Case> cases = {
        {"switch off", false, true, {}, 0},
        {"link not refined", true, false, {}, 0},
        {"newest key frame not in the trail", true, true, {0}, 0},
        {"first two of three", true, true, {}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SlamScene scene(6, [&](odometry::Parameters& p) {
            p.slam.slamOdometryUpdateMode = odometry::kSlamUpdatePosePair;
            p.slam.slamPairPoseUpdate = c.switchOn;
        });
        PoseRecorder recorder;
        scene.update->setDebugAPI(&recorder);
        slam::Slam::Result result = scene.trueResult({1, 3, 5}, 0);
        result.vioLinkRefined = c.linkRefined;
        // Has to follow trueResult, which sets up the matches that the update is given. The
        // numbers are positions in that list, and an erase moves up those behind it, so several of
        // them would have to be listed from high to low.
        for (const int k : c.unmatchedKeyFrames)
            scene.matched.erase(scene.matched.begin() + k);
        Eigen::VectorXd x = scene.ekf->getState();
        // Moves trail frame 3, the second of the two newest key frames 1 and 3, so that an applied
        // pair has an error to correct and the state must change.
        x.segment<3>(scene.ekf->getStateLayout().camPositionIndex(2)) += kDrift;
        scene.ekf->setState(x);
        scene.applySlam(result);
        EXPECT_EQ(static_cast<int>(recorder.poses.size()), c.reported);
        EXPECT_EQ(recorder.begun, c.reported > 0 ? 1 : 0);
        if (c.reported == 0) {
            EXPECT_EQ(scene.ekf->getState(), x);
        } else {
            EXPECT_NE(scene.ekf->getState(), x);
        }
    }
}

// Each case holds one reason for the update to do nothing: no localisation, a mode that this
// update does not act on, or a single key frame, which gives no motion between poses.
TEST(SlamResultUpdate, ResultsThatChangeNothing) {
    struct Case {
        std::string name;
        int mode;
        bool localized;
        std::vector<int> keyFrames;
    };
    const std::vector<Case> cases = {
        {"not localised", odometry::kSlamUpdateMapPoints, false, {1, 3}},
        {"track-point mode", odometry::kSlamUpdateTrackPoints, true, {1, 3}},
        {"unknown mode", 7, true, {1, 3}},
        {"one key frame for a pose list", odometry::kSlamUpdatePoses, true, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SlamScene scene(6, slamMode(c.mode));
        slam::Slam::Result result = scene.trueResult(c.keyFrames, 10);
        result.localized = c.localized;
        // With the drift in place, an update that was applied by mistake would have something to
        // correct and would show in the state.
        scene.ekf->setPosition(scene.ekf->getPosition() + kDrift);
        const Eigen::VectorXd x = scene.ekf->getState();
        // The covariance is compared as well, because a filter update can shrink it even where the
        // state hardly moves.
        const Eigen::MatrixXd p = scene.ekf->getCovariance();
        scene.applySlam(result);
        EXPECT_EQ(scene.ekf->getState(), x);
        EXPECT_EQ(scene.ekf->getCovariance(), p);
    }
}

TEST(SlamResultUpdate, RefusedConfigurationsAndInputs) {
    odometry::Parameters parameters;
    parameters.slam.maxSlamMapPointUpdates = 0;
    EXPECT_EQ(test_support::messageOf([&] { odometry::VisualUpdate::create(parameters); }),
              "Tavirel error: x:" + std::to_string(util::kCheckSlamMapPointUpdateLimit));
    // The limit is still 0: it is refused only while a mode that needs it is selected, so
    // switching the mode off makes the same parameters acceptable.
    parameters.slam.slamOdometryUpdateMode = odometry::kSlamUpdateNone;
    EXPECT_NE(odometry::VisualUpdate::create(parameters), nullptr);

    SlamScene scene(6, slamMode(odometry::kSlamUpdateMapPoints));
    const slam::Slam::Result result = scene.trueResult({1, 3}, 5);
    const std::vector<tracker::Frame*> noFirstCamera = {nullptr};
    EXPECT_EQ(test_support::messageOf([&] {
                  scene.update->updateWithSlamResult(*scene.ekf, *scene.trail, noFirstCamera,
                                                     result, scene.matched);
              }),
              "Tavirel error: x:" + std::to_string(util::kCheckSlamResultFrame));
    // A matched frame past the filter's trail, or a key frame past the result's.
    for (const auto& [trailIndex, keyFrame] :
         {std::pair<int, std::uint64_t>{9, 0}, std::pair<int, std::uint64_t>{1, 5}}) {
        // One index of each pair is valid, so each bound is tested on its own: trail index 9 goes
        // with key frame 0, and key frame 5 goes with trail index 1, although the result holds
        // just key frames 0 and 1.
        std::vector<odometry::SlamMatchedFrame> matched = {{trailIndex, keyFrame, 0}};
        EXPECT_EQ(test_support::errorOf<std::out_of_range>([&] {
                      scene.update->updateWithSlamResult(*scene.ekf, *scene.trail,
                                                         scene.rig->frames(), result, matched);
                  }),
                  "invalid vector subscript");
    }
}

}  // namespace
