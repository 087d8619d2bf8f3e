// The filter session's SLAM hand-over against a scripted SLAM runner, on
// short simulated sequences through Control: which frames become key frames,
// when they are handed over and when their results are applied, the pose
// trail they carry, the world correction and the map points of a result, the
// pending limit, polling, errors that come back through a future, a map that
// has lost the odometry's scale, and the map points in a frame set's frame
// record.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include <Eigen/Dense>

#include "odometry/frame_debug_data.hpp"
#include "odometry/pipeline/session.hpp"
#include "odometry/pipeline/session_impl.hpp"
#include "odometry/pipeline/slam_handler.hpp"
#include "simulated_session.hpp"
#include "tests/support/expect_error.hpp"
#include "tests/support/scripted_slam.hpp"
#include "tools/sim_tracks/simulated_frame_sets.hpp"
#include "util/check_ids.hpp"

namespace {

using scripted::Delivery;
using scripted::SlamResultPtr;

constexpr int kLabelTracking = 2;
constexpr int kLabelLost = 3;

struct SlamRun {
    sim_tracks::RunResult run;
    std::vector<scripted::SeenInput> inputs;
    int firstTrackingTag = -1;
};

odometry::Parameters slamParameters(const sim::SequenceConfig& c) {
    odometry::Parameters p = session_test::sessionParameters(c);
    p.slam.useSlam = true;
    // A result that asks for tracking to be lost is seen in the labels, not
    // undone by a rebuild.
    p.odometry.rebuildWhenLost = false;
    return p;
}

SlamRun runWithSlam(const odometry::Parameters& p, Delivery delivery, scripted::SlamScript script,
                    double endTime = 3.0, const sim_tracks::RunHooks& extraHooks = {}) {
    const sim::SequenceConfig c =
        session_test::shortSequence(false, sim::TrajectoryKind::Walking, 5);
    const auto sequence = sim::createSequence(c);
    auto record = std::make_shared<scripted::SlamRecord>();
    sim_tracks::RunHooks hooks = extraHooks;
    hooks.endTime = endTime;
    hooks.session.slamFactory = scripted::scriptedSlamFactory(record, delivery, std::move(script));
    SlamRun out;
    out.run = sim_tracks::runSequence(*sequence, p, session_test::trackerConfig(c), hooks);
    out.inputs = record->copy();
    for (const sim_tracks::RunOutput& o : out.run.outputs) {
        if (o.label == kLabelTracking) {
            out.firstTrackingTag = o.tag;
            break;
        }
    }
    return out;
}

SlamResultPtr emptyResult(const slam::Slam::Input&) {
    return std::make_shared<slam::Slam::Result>();
}

// The first result asks for tracking to be lost; later ones are empty.
scripted::SlamScript lostOnce() {
    auto calls = std::make_shared<std::atomic<int>>(0);
    return [calls](const slam::Slam::Input&) {
        auto result = std::make_shared<slam::Slam::Result>();
        result->trackingLost = (*calls)++ == 0;
        return SlamResultPtr(result);
    };
}

int firstTagWithLabel(const sim_tracks::RunResult& run, int label) {
    for (const sim_tracks::RunOutput& o : run.outputs) {
        if (o.label == label)
            return o.tag;
    }
    return -1;
}

const sim_tracks::RunOutput* outputWithTag(const sim_tracks::RunResult& run, int tag) {
    for (const sim_tracks::RunOutput& o : run.outputs) {
        if (o.tag == tag)
            return &o;
    }
    return nullptr;
}

std::string buildError(const odometry::Parameters& p) {
    auto record = std::make_shared<scripted::SlamRecord>();
    odometry::SessionOptions options;
    options.slamFactory = scripted::scriptedSlamFactory(record, Delivery::kInline, emptyResult);
    return test_support::messageOf([&] {
        odometry::createSession(
            p, nullptr,
            [](const odometry::Parameters&) {
                return std::make_unique<scripted::IdleTrackerControl>();
            },
            options);
    });
}

TEST(SlamHandler, ConfigurationCheckRefusesATrailTooShortByOne) {
    struct Case {
        const char* name;
        int trailLength;
        unsigned window;
        bool legacyTracker;
        std::string error;
    };
    const std::string x = "Tavirel error: x:" + std::to_string(util::kCheckSlamIncompatibleTracker);
    const Case cases[] = {
        {"13 <= 8 + 4 + 1", 13, 1, false,
         "Tavirel error: Invalid SLAM config: odometry.cameraTrailLength (13) <= slam.delayFrames "
         "(8) + slam.waitForResultsFrames (4) + 1"},
        {"14 is long enough", 14, 1, false, "<no error>"},
        {"an empty candidate window", 20, 0, false,
         "Tavirel error: Invalid SLAM config: slam.keyframeCandidateWindow must be at least 1"},
        {"the legacy temporal tracker", 20, 1, true, x},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters p;
        p.slam.useSlam = true;
        p.odometry.cameraTrailLength = c.trailLength;
        p.slam.keyframeCandidateWindow = c.window;
        p.tracker.temporalSecondCamera = c.legacyTracker;
        EXPECT_EQ(buildError(p), c.error);
    }
    // Without SLAM the trail length is not checked.
    odometry::Parameters off;
    off.odometry.cameraTrailLength = 5;
    EXPECT_EQ(buildError(off), "<no error>");
}

// With the defaults (interval 8, window 1, delay 8, wait 4) the first frame
// that tracks is the first key frame, each later one comes 8 frames after the
// previous, it is handed over 8 frames after its own frame (its pose trail
// starts at its own frame, the 8 newer ones left out) and its result is
// applied at frame + 12, or as soon as it is ready when polling.
TEST(SlamHandler, KeyFramesAreHandedOverAfterTheDelayAndTheirResultsAppliedWhenDue) {
    struct Case {
        const char* name;
        Delivery delivery;
        bool polling;
        int appliedAfter;  // frames after the key frame; -1: never
    };
    const Case cases[] = {
        {"inline, blocking", Delivery::kInline, false, 12},
        {"on a thread, blocking", Delivery::kThread, false, 12},
        {"inline, polling: ready at hand-over", Delivery::kInline, true, 8},
        {"never ready, polling", Delivery::kDeferred, true, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const sim::SequenceConfig config =
            session_test::shortSequence(false, sim::TrajectoryKind::Walking, 5);
        odometry::Parameters p = slamParameters(config);
        p.slam.nonBlockingResponses = c.polling;
        const SlamRun r = runWithSlam(p, c.delivery, lostOnce(), 4.5);
        ASSERT_GE(r.firstTrackingTag, 1);
        ASSERT_GE(r.inputs.size(), 3u);
        const int k = r.inputs[0].frameNumber;
        EXPECT_EQ(k, r.firstTrackingTag);
        // The next candidate is due for hand-over while the result's lost
        // tracking lasts, so it is dropped; without the result it goes.
        if (c.appliedAfter < 0) {
            EXPECT_EQ(r.inputs[1].frameNumber - k, 8);
        } else {
            EXPECT_GT(r.inputs[1].frameNumber - k, 8);
        }
        for (const scripted::SeenInput& input : r.inputs) {
            ASSERT_FALSE(input.poseTrail.empty());
            EXPECT_EQ(input.poseTrail.front().frameNumber, input.frameNumber);
        }
        const int lost = firstTagWithLabel(r.run, kLabelLost);
        if (c.appliedAfter < 0) {
            EXPECT_EQ(lost, -1);
        } else {
            EXPECT_EQ(lost, k + c.appliedAfter);
        }
    }
}

TEST(SlamHandler, SubmittedPoseTrailHasTheStatedLayout) {
    struct Case {
        unsigned delay;
    };
    for (const Case c : {Case{8}, Case{0}}) {
        SCOPED_TRACE(c.delay);
        const sim::SequenceConfig config =
            session_test::shortSequence(false, sim::TrajectoryKind::Walking, 5);
        odometry::Parameters p = slamParameters(config);
        p.slam.delayFrames = c.delay;
        const SlamRun r = runWithSlam(p, Delivery::kInline, emptyResult);
        ASSERT_GE(r.inputs.size(), 4u);
        for (std::size_t i = 1; i < r.inputs.size(); ++i)
            EXPECT_EQ(r.inputs[i].frameNumber - r.inputs[i - 1].frameNumber, 8) << i;
        for (const scripted::SeenInput& input : r.inputs) {
            const std::vector<slam::SlamPoseTrailEntry>& trail = input.poseTrail;
            ASSERT_GE(trail.size(), 2u);
            EXPECT_EQ(trail.front().frameNumber, input.frameNumber);
            EXPECT_TRUE(trail.back().uncertainty.isZero());
            for (std::size_t i = 0; i < trail.size(); ++i) {
                const slam::SlamPoseTrailEntry& e = trail[i];
                const Eigen::Matrix3d r3 = e.cameraPose.topLeftCorner<3, 3>();
                EXPECT_LT((r3 * r3.transpose() - Eigen::Matrix3d::Identity()).norm(), 1e-9);
                if (i + 1 == trail.size())
                    continue;
                EXPECT_GT(e.time, trail[i + 1].time);
                EXPECT_GT(e.frameNumber, trail[i + 1].frameNumber);
                const Eigen::Matrix3d orientation = e.uncertainty.leftCols<3>();
                const Eigen::Matrix3d position = e.uncertainty.rightCols<3>();
                EXPECT_GT(orientation(0, 0), 0.0);
                EXPECT_TRUE(orientation.isApprox(orientation(0, 0) * Eigen::Matrix3d::Identity()));
                EXPECT_LT((position - position.transpose()).norm(), 1e-12 * position.norm());
                EXPECT_GE(position.diagonal().minCoeff(), 0.0);
            }
        }
    }
}

// The first result puts the key frame's camera `shift` metres east of where
// the odometry has it, with two map points that have no track.
scripted::SlamScript shiftedOnce(double shift) {
    auto calls = std::make_shared<std::atomic<int>>(0);
    return [calls, shift](const slam::Slam::Input& input) {
        auto result = std::make_shared<slam::Slam::Result>();
        if ((*calls)++ != 0)
            return SlamResultPtr(result);
        const Eigen::Matrix4d odometry = input.poseTrail.front().cameraPose;
        const Eigen::Matrix3d r = odometry.topLeftCorner<3, 3>();
        const Eigen::Vector3d centre = -r.transpose() * odometry.topRightCorner<3, 1>();
        slam::SlamKeyFramePose keyFrame;
        keyFrame.frameNumber = input.frameNumber;
        keyFrame.pose = odometry;
        keyFrame.pose.topRightCorner<3, 1>() = -r * (centre + Eigen::Vector3d(shift, 0, 0));
        result->keyFrames.push_back(keyFrame);
        for (int id : {7, 9}) {
            slam::SlamMapPoint point;
            point.id = id;
            point.position = Eigen::Vector3d(id, 1.0, 2.0);
            result->mapPoints.push_back(point);
        }
        result->localized = true;
        return SlamResultPtr(result);
    };
}

TEST(SlamHandler, ResultReplacesTheWorldCorrectionOnlyBeyondTheThreshold) {
    struct Case {
        double shift;
        bool replaced;
    };
    for (const Case c : {Case{0.06, true}, Case{0.04, false}}) {
        SCOPED_TRACE(c.shift);
        const sim::SequenceConfig config =
            session_test::shortSequence(false, sim::TrajectoryKind::Walking, 5);
        const SlamRun r =
            runWithSlam(slamParameters(config), Delivery::kThread, shiftedOnce(c.shift));
        ASSERT_FALSE(r.inputs.empty());
        const int applied = r.inputs[0].frameNumber + 12;
        const sim_tracks::RunOutput* before = outputWithTag(r.run, applied - 1);
        const sim_tracks::RunOutput* after = outputWithTag(r.run, applied);
        ASSERT_NE(before, nullptr);
        ASSERT_NE(after, nullptr);
        // At rest: the outputs move only by the correction.
        const Eigen::Vector3d jump = after->position - before->position;
        const Eigen::Vector3d expected(c.replaced ? c.shift : 0.0, 0, 0);
        EXPECT_LT((jump - expected).norm(), 0.01) << jump.transpose();
        EXPECT_TRUE(before->slamPoints.empty());
        // The map points go to the outputs in the outputs' frame, whatever the
        // correction, under minus their map-point ids.
        ASSERT_EQ(after->slamPoints.size(), 2u);
        for (const odometry::PointFeature& point : after->slamPoints) {
            EXPECT_TRUE(point.id == -7 || point.id == -9) << point.id;
            EXPECT_LT((point.position - Eigen::Vector3d(-point.id, 1.0, 2.0)).norm(), 1e-9);
            EXPECT_EQ(point.pixel, Eigen::Vector2f(-1, -1));
        }
    }
}

// The map points of the first result, in its key frame's camera: points of
// the key frame's first two tracks 3 and 4 m in front, and one behind it with
// no track.
const Eigen::Vector3d kMapPointsInCamera[] = {{0.2, -0.1, 3.0}, {-0.3, 0.2, 4.0}, {0.0, 0.0, -2.0}};

Eigen::Vector3d mapPointInWorld(const Eigen::Matrix4d& cameraFromWorld, std::size_t i) {
    return (cameraFromWorld.inverse() * kMapPointsInCamera[i].homogeneous()).head<3>();
}

scripted::SlamScript mapPointsOnce() {
    auto calls = std::make_shared<std::atomic<int>>(0);
    return [calls](const slam::Slam::Input& input) {
        auto result = std::make_shared<slam::Slam::Result>();
        if ((*calls)++ != 0 || input.trackerOutput.tracks.size() < 2)
            return SlamResultPtr(result);
        slam::SlamKeyFramePose keyFrame;
        keyFrame.frameNumber = input.frameNumber;
        keyFrame.pose = input.poseTrail.front().cameraPose;
        result->keyFrames.push_back(keyFrame);
        const int trackIds[] = {input.trackerOutput.tracks[0].id, input.trackerOutput.tracks[1].id,
                                -1};
        for (std::size_t i = 0; i < 3; ++i) {
            slam::SlamMapPoint point;
            point.id = 7 + static_cast<int>(i);
            point.trackId = trackIds[i];
            point.position = mapPointInWorld(keyFrame.pose, i);
            result->mapPoints.push_back(point);
        }
        return SlamResultPtr(result);
    };
}

// A frame set that carries the odometry's frame record gets, after its step,
// the pixels of the SLAM map points in each of its tracker frames and, per
// track of the frame, the index of its map point (or -1).
TEST(SlamHandler, FrameRecordsGetTheMapPointPixelsAndTheTracksMapPoints) {
    const sim::SequenceConfig config =
        session_test::shortSequence(false, sim::TrajectoryKind::Walking, 5);
    odometry::Parameters p = slamParameters(config);
    // The scripted points are not where the scene is: no filter update
    // from them.
    p.slam.slamOdometryUpdateMode = 0;
    std::map<int, std::shared_ptr<odometry::FrameDebugData>> records;
    sim_tracks::RunHooks hooks;
    hooks.decorateFrames = [&records](tracker::FrameSet& set, int frame) {
        set.debugData = std::make_shared<odometry::FrameDebugData>();
        records[frame] = set.debugData;
    };
    const SlamRun r = runWithSlam(p, Delivery::kInline, mapPointsOnce(), 3.0, hooks);
    ASSERT_FALSE(r.inputs.empty());
    ASSERT_GE(r.inputs[0].tracks.size(), 2u);
    const int applied = r.inputs[0].frameNumber + 12;
    const Eigen::Matrix4d keyFramePose = r.inputs[0].poseTrail.front().cameraPose;

    const sim::CameraConfig& camera = config.cameras[0];
    int checked = 0;
    for (const sim_tracks::RunOutput& o : r.run.outputs) {
        SCOPED_TRACE(o.tag);
        // Frame numbers and tags both count the frame sets from 0.
        ASSERT_EQ(records.count(o.tag), 1u);
        const odometry::FrameDebugData& record = *records.at(o.tag);
        ASSERT_EQ(record.slamMapPointPixels.size(), 1u);
        ASSERT_FALSE(record.trackMapPoints.empty());
        if (o.tag < applied) {
            EXPECT_TRUE(record.slamMapPointPixels[0].empty());
            for (int index : record.trackMapPoints)
                EXPECT_EQ(index, -1);
            continue;
        }
        // From the output's camera pose, which the step left as it was.
        Eigen::Isometry3d worldFromImu = Eigen::Isometry3d::Identity();
        worldFromImu.linear() = o.orientation.toRotationMatrix();
        worldFromImu.translation() = o.position;
        const Eigen::Isometry3d cameraFromWorld = camera.imuToCamera * worldFromImu.inverse();
        const std::vector<Eigen::Vector2f>& pixels = record.slamMapPointPixels[0];
        ASSERT_EQ(pixels.size(), 3u);
        for (std::size_t i = 0; i < 2; ++i) {
            Eigen::Vector2d expected;
            ASSERT_TRUE(
                camera.model.project(cameraFromWorld * mapPointInWorld(keyFramePose, i), expected));
            // Single-precision pixels.
            EXPECT_LT((pixels[i].cast<double>() - expected).norm(), 1e-3) << i;
        }
        EXPECT_EQ(pixels[2], Eigen::Vector2f(-1, -1));
        // The two tracks of the key frame, where this frame still has them
        // (the point behind the camera has none).
        const auto count = [&record](int index) {
            return std::count(record.trackMapPoints.begin(), record.trackMapPoints.end(), index);
        };
        EXPECT_LE(count(0), 1);
        EXPECT_LE(count(1), 1);
        EXPECT_EQ(count(-1) + count(0) + count(1),
                  static_cast<std::ptrdiff_t>(record.trackMapPoints.size()));
        if (o.tag == applied) {
            EXPECT_GE(count(0) + count(1), 1);
        }
        ++checked;
    }
    EXPECT_GT(checked, 5);
}

// A window of 3 opens 8 - 3/2 = 7 frames after the previous choice and takes
// the best of 3 consecutive frames, so choices lie 7 to 9 frames apart.
TEST(SlamHandler, CandidateWindowChoosesWithinItsFrames) {
    const sim::SequenceConfig config =
        session_test::shortSequence(false, sim::TrajectoryKind::Walking, 5);
    odometry::Parameters p = slamParameters(config);
    p.slam.keyframeCandidateWindow = 3;
    const SlamRun r = runWithSlam(p, Delivery::kInline, emptyResult, 4.0);
    ASSERT_GE(r.inputs.size(), 3u);
    EXPECT_GE(r.inputs[0].frameNumber, r.firstTrackingTag);
    EXPECT_LE(r.inputs[0].frameNumber, r.firstTrackingTag + 2);
    for (std::size_t i = 1; i < r.inputs.size(); ++i) {
        const int gap = r.inputs[i].frameNumber - r.inputs[i - 1].frameNumber;
        EXPECT_GE(gap, 7) << i;
        EXPECT_LE(gap, 9) << i;
    }
}

TEST(SlamHandler, IntervalZeroHandsOverEveryQualifyingFrame) {
    const sim::SequenceConfig config =
        session_test::shortSequence(false, sim::TrajectoryKind::Walking, 5);
    odometry::Parameters p = slamParameters(config);
    p.slam.keyframeCandidateInterval = 0;
    const SlamRun r = runWithSlam(p, Delivery::kInline, emptyResult, 2.0);
    ASSERT_GE(r.inputs.size(), 10u);
    EXPECT_EQ(r.inputs[0].frameNumber, r.firstTrackingTag);
    for (std::size_t i = 1; i < r.inputs.size(); ++i)
        EXPECT_EQ(r.inputs[i].frameNumber - r.inputs[i - 1].frameNumber, 1) << i;
}

// Results that are never ready pile up; with a limit of m pending results a
// candidate is still taken while m are outstanding, not while m + 1 are.
TEST(SlamHandler, PendingLimitStopsCandidatesWhileResultsAreOutstanding) {
    struct Case {
        unsigned limit;
        std::size_t inputs;
    };
    for (const Case c : {Case{1, 3}, Case{2, 4}}) {
        SCOPED_TRACE(c.limit);
        const sim::SequenceConfig config =
            session_test::shortSequence(false, sim::TrajectoryKind::Walking, 5);
        odometry::Parameters p = slamParameters(config);
        p.slam.nonBlockingResponses = true;
        p.slam.channelSlots = c.limit;
        const SlamRun r = runWithSlam(p, Delivery::kDeferred, emptyResult, 4.0);
        EXPECT_EQ(r.inputs.size(), c.inputs);
    }
    const sim::SequenceConfig config =
        session_test::shortSequence(false, sim::TrajectoryKind::Walking, 5);
    odometry::Parameters p = slamParameters(config);
    p.slam.nonBlockingResponses = true;
    const SlamRun unlimited = runWithSlam(p, Delivery::kDeferred, emptyResult, 4.0);
    EXPECT_GT(unlimited.inputs.size(), 4u);
}

// An error that SLAM hands back through its future stops the odometry and
// reaches the host as an exception of its input calls, on the caller's thread
// and from the "vio" thread alike.
TEST(SlamHandler, ErrorFromAFutureStopsProcessingAndReachesTheHost) {
    struct Case {
        const char* name;
        Delivery delivery;
        bool vioThread;
    };
    const Case cases[] = {
        {"inline, caller's thread", Delivery::kInline, false},
        {"SLAM thread, vio thread", Delivery::kThread, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const sim::SequenceConfig config =
            session_test::shortSequence(false, sim::TrajectoryKind::Walking, 5);
        odometry::Parameters p = slamParameters(config);
        p.odometry.vioThread = c.vioThread;
        p.odometry.blockingReplay = true;
        const std::string error = test_support::messageOf([&] {
            runWithSlam(p, c.delivery, [](const slam::Slam::Input&) -> SlamResultPtr {
                throw std::runtime_error("scripted SLAM failure");
            });
        });
        EXPECT_EQ(error, "scripted SLAM failure");
    }
}

TEST(SlamHandler, CandidateScoreIsTheApparentImageMotion) {
    const sim::SequenceConfig config =
        session_test::shortSequence(false, sim::TrajectoryKind::Walking, 5);
    const sim_tracks::SimulatedFrameSets frames(config.cameras);
    slam::Slam::Input input;
    input.frameSet = frames.make(0, 0.0);
    const tracker::Camera& camera = *input.frameSet->frames[0]->camera;
    Eigen::Vector2d centre;
    ASSERT_TRUE(camera.rayToPixel(Eigen::Vector3d(0, 0, 1), centre, nullptr));
    const auto feature = [&](float distance) {
        tracker::Feature f;
        f.point[0] = {static_cast<float>(centre.x()), static_cast<float>(centre.y())};
        f.stereoDistance = distance;
        return f;
    };
    struct Case {
        const char* name;
        std::vector<float> distances;
        Eigen::Vector3d angular;
        Eigen::Vector3d linear;
        float score;
    };
    const Case cases[] = {
        {"no feature", {}, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero(), -1e6f},
        {"no known distance",
         {-1.0f, 1e-6f},
         Eigen::Vector3d::Zero(),
         Eigen::Vector3d(0.1, 0, 0),
         -1e6f},
        {"at rest", {2.0f}, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero(), 0.0f},
        {"sideways 0.1 m/s at 2 m",
         {2.0f, -1.0f},
         Eigen::Vector3d::Zero(),
         Eigen::Vector3d(0.1, 0, 0),
         -2.5f},
        {"mean of 2 m and 1 m",
         {2.0f, 1.0f},
         Eigen::Vector3d::Zero(),
         Eigen::Vector3d(0.1, 0, 0),
         -3.75f},
        {"turning 0.2 rad/s", {3.0f}, Eigen::Vector3d(0, 0.2, 0), Eigen::Vector3d::Zero(), -10.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        input.trackerOutput.tracks.clear();
        for (float d : c.distances)
            input.trackerOutput.tracks.push_back(feature(d));
        input.cameraVelocity << c.angular, c.linear;
        EXPECT_NEAR(odometry::SlamHandler::scoreCandidate(input), c.score, 1e-4);
    }
}

// Each result names its own key frame at the pose the odometry gave it.
SlamResultPtr ownKeyFrame(const slam::Slam::Input& input) {
    auto result = std::make_shared<slam::Slam::Result>();
    slam::SlamKeyFramePose keyFrame;
    keyFrame.frameNumber = input.frameNumber;
    keyFrame.pose = input.poseTrail.front().cameraPose;
    result->keyFrames.push_back(keyFrame);
    return result;
}

// The camera trail's protected frames after every step. A frame is protected
// from the step it becomes a candidate; handing key frame k over (or dropping
// it there because tracking is not good) releases every protected frame below
// k, so k itself, and candidates after it, stay until a later hand-over. Only
// with SLAM feeding the odometry do a result's matched frames become
// SLAM-protected, until the next applied result.
TEST(SlamHandler, ProtectedFramesLastFromCandidateUntilALaterHandOver) {
    struct Case {
        const char* name;
        unsigned window;
        scripted::SlamScript script;
        bool feedback;
        // Chosen key frames that never reach SLAM (dropped at hand-over).
        bool someDropped;
    };
    const Case cases[] = {
        {"one candidate per window", 1, emptyResult, false, false},
        {"best of three", 3, emptyResult, false, false},
        {"hand-over dropped while tracking is lost", 1, lostOnce(), false, true},
        {"results feed the odometry", 1, ownKeyFrame, true, false},
        {"results do not feed the odometry", 1, ownKeyFrame, false, false},
    };
    constexpr int kDelay = 8;
    constexpr int kDue = 12;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const sim::SequenceConfig config =
            session_test::shortSequence(false, sim::TrajectoryKind::Walking, 5);
        odometry::Parameters p = slamParameters(config);
        p.slam.keyframeCandidateWindow = c.window;
        p.slam.slamEnabled = c.feedback;
        const auto sequence = sim::createSequence(config);
        auto record = std::make_shared<scripted::SlamRecord>();
        sim_tracks::RunHooks hooks;
        hooks.endTime = 4.5;
        hooks.session.slamFactory =
            scripted::scriptedSlamFactory(record, Delivery::kInline, c.script);
        std::map<int, std::vector<std::int32_t>> protectedAt;
        std::map<int, std::vector<std::int32_t>> slamProtectedAt;
        hooks.afterOutput = [&](const odometry::BackEnd& backEnd, const sim_tracks::RunOutput& o) {
            const auto& trail = dynamic_cast<const odometry::Session&>(backEnd).cameraTrail();
            protectedAt[o.tag] = trail.getProtectedFrames();
            slamProtectedAt[o.tag] = trail.getSlamProtectedFrames();
        };
        sim_tracks::runSequence(*sequence, p, session_test::trackerConfig(config), hooks);
        const std::vector<scripted::SeenInput> inputs = record->copy();
        ASSERT_GE(inputs.size(), 3u);
        ASSERT_FALSE(protectedAt.empty());

        // Every frame that was ever protected was a candidate, and is so from
        // its own step on.
        std::set<int> candidates;
        for (const auto& step : protectedAt) {
            EXPECT_TRUE(std::is_sorted(step.second.begin(), step.second.end())) << step.first;
            for (int f : step.second) {
                if (candidates.insert(f).second) {
                    EXPECT_EQ(f, step.first) << "first protected after its own step";
                }
            }
        }
        std::set<int> handedOver;
        for (const scripted::SeenInput& input : inputs)
            handedOver.insert(input.frameNumber);
        const int lastStep = protectedAt.rbegin()->first;
        // With a window of one every candidate is chosen; with three the
        // chosen ones are those that reached SLAM.
        const std::set<int> chosen = c.window == 1 ? candidates : handedOver;
        for (int k : handedOver)
            EXPECT_EQ(chosen.count(k), 1u) << k;
        if (c.window > 1) {
            EXPECT_GT(candidates.size(), chosen.size());
            for (int f : candidates) {
                // The last window's choice may not have been handed over.
                if (f + static_cast<int>(c.window) + kDelay > lastStep)
                    continue;
                const auto next = chosen.lower_bound(f - static_cast<int>(c.window) + 1);
                EXPECT_TRUE(next != chosen.end() && *next <= f + static_cast<int>(c.window) - 1)
                    << f << " lies in no window of a chosen key frame";
            }
        }
        bool dropped = false;
        for (int k : chosen)
            dropped = dropped || (k + kDelay <= lastStep && handedOver.count(k) == 0);
        EXPECT_EQ(dropped, c.someDropped);

        for (const auto& step : protectedAt) {
            const int n = step.first;
            int releasedBelow = std::numeric_limits<int>::min();
            for (int k : chosen) {
                if (k + kDelay <= n)
                    releasedBelow = k;
            }
            std::vector<std::int32_t> expected;
            for (int f : candidates) {
                if (f <= n && f >= releasedBelow)
                    expected.push_back(f);
            }
            EXPECT_EQ(step.second, expected) << "after step " << n;
        }

        // The first result is applied 12 frames after its key frame.
        const int first = inputs[0].frameNumber;
        for (const auto& step : slamProtectedAt) {
            std::vector<std::int32_t> expected;
            if (c.feedback && step.first >= first + kDue) {
                int latest = first;
                for (int k : handedOver) {
                    if (k + kDue <= step.first)
                        latest = k;
                }
                expected = {latest};
            }
            EXPECT_EQ(step.second, expected) << "after step " << step.first;
        }
    }
}

// Each result lists its key frame and the four before it, their camera
// centres `scale` times as far from the first key frame's as the odometry put
// them (the map's orientations are the odometry's).
scripted::SlamScript scaledMap(double scale) {
    struct History {
        std::mutex mutex;
        std::vector<std::pair<int, Eigen::Matrix4d>> poses;
    };
    auto history = std::make_shared<History>();
    return [history, scale](const slam::Slam::Input& input) {
        std::lock_guard<std::mutex> lock(history->mutex);
        history->poses.emplace_back(input.frameNumber, input.poseTrail.front().cameraPose);
        const auto centre = [](const Eigen::Matrix4d& m) -> Eigen::Vector3d {
            return -m.topLeftCorner<3, 3>().transpose() * m.topRightCorner<3, 1>();
        };
        const Eigen::Vector3d origin = centre(history->poses.front().second);
        auto result = std::make_shared<slam::Slam::Result>();
        for (std::size_t n = 0; n < 5 && n < history->poses.size(); ++n) {
            const auto& entry = history->poses[history->poses.size() - 1 - n];
            const Eigen::Matrix3d r = entry.second.topLeftCorner<3, 3>();
            const Eigen::Vector3d mapCentre = origin + scale * (centre(entry.second) - origin);
            slam::SlamKeyFramePose keyFrame;
            keyFrame.frameNumber = entry.first;
            keyFrame.pose = entry.second;
            keyFrame.pose.topRightCorner<3, 1>() = -r * mapCentre;
            result->keyFrames.push_back(keyFrame);
        }
        result->localized = true;
        return SlamResultPtr(result);
    };
}

// A map whose key frames lie a fifth nearer together than the odometry's has
// lost its scale: it does not correct the outputs, which stay where a map true
// to the odometry leaves them. Within a tenth the map still corrects them.
TEST(SlamHandler, MapThatShrinksOrStretchesTheOdometryPathDoesNotCorrectTheOutputs) {
    const sim::SequenceConfig config =
        session_test::shortSequence(false, sim::TrajectoryKind::Walking, 5);
    const odometry::Parameters p = slamParameters(config);
    const auto finalPosition = [&](double scale) {
        const SlamRun r = runWithSlam(p, Delivery::kInline, scaledMap(scale), 6.0);
        EXPECT_GE(r.inputs.size(), 8u);
        EXPECT_FALSE(r.run.outputs.empty());
        return r.run.outputs.empty() ? Eigen::Vector3d::Zero().eval()
                                     : r.run.outputs.back().position;
    };
    const SlamRun reference = runWithSlam(p, Delivery::kInline, scaledMap(1.0), 6.0);
    ASSERT_FALSE(reference.inputs.empty());
    ASSERT_FALSE(reference.run.outputs.empty());
    const Eigen::Vector3d faithful = reference.run.outputs.back().position;
    const Eigen::Matrix4d first = reference.inputs.front().poseTrail.front().cameraPose;
    const Eigen::Vector3d start =
        -first.topLeftCorner<3, 3>().transpose() * first.topRightCorner<3, 1>();
    // Far enough that a fifth of the way is plain to see.
    const double travelled = (faithful - start).norm();
    ASSERT_GT(travelled, 0.5);
    struct Case {
        double scale;
        bool corrects;
    };
    for (const Case c : {Case{0.8, false}, Case{1.25, false}, Case{1.05, true}}) {
        SCOPED_TRACE(c.scale);
        const double moved = (finalPosition(c.scale) - faithful).norm();
        if (c.corrects) {
            EXPECT_GT(moved, 0.5 * std::abs(c.scale - 1.0) * travelled);
        } else {
            EXPECT_LT(moved, 0.02) << "travelled " << travelled;
        }
    }
}

}  // namespace
