/*
 * Drives TrackerControl frame set by frame set, from a synthetic descriptor scene and from
 * simulated camera images, and checks the tracks and the viewChanged and stationary verdicts it
 * returns. The adapter supplies the odometry poses, so where they matter it is set to the frame
 * index before apply is called. The control keeps its trackers and reference view between calls,
 * which makes many checks depend on call order. predictPoints is also tested on its own, against
 * positions projected from known geometry.
 */
#include <algorithm>
#include <cmath>
#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "tests/tracker/descriptor_scene.hpp"
#include "tests/tracker/sim_frame_stream.hpp"
#include "tracker/point_prediction.hpp"
#include "tracker/tracker_control.hpp"

namespace {

using odometry::TrackerControl;
using test_support::DescriptorScene;
using test_support::SceneSettings;
using test_support::TruePoseAdapter;
using tracker::Feature;

struct Verdict {
    bool viewChanged;
    bool stationary;
};

// Runs one control over a scene and an adapter that share the same path, so that the adapter's
// poses fit the motion seen in the frame sets. With truePoses left false the control has to do
// without them.
struct ControlRun {
    ControlRun(const SceneSettings& settings, test_support::DevicePath path,
               const odometry::Parameters& p, bool truePoses = false)
        : parameters(p),
          scene(settings, path),
          adapter(path, truePoses),
          control(TrackerControl::create(parameters)) {}

    TrackerControl::Output step(int k) {
        // Poses first: a stale index would pair the observations of frame k with the poses of
        // another frame.
        adapter.setFrame(k);
        TrackerControl::Output out;
        control->apply(adapter, scene.frameSet(k), out);
        return out;
    }

    // Members are initialised in this order, whatever the initialiser list says: control is
    // created from parameters, so parameters must stay ahead of it.
    odometry::Parameters parameters;
    DescriptorScene scene;
    TruePoseAdapter adapter;
    std::unique_ptr<TrackerControl> control;
};

TEST(TrackerControl, StationarityVerdictOnStillAndMovingViews) {
    struct Case {
        const char* name;
        bool moving;
        int landmarks;
        // Expected (viewChanged, stationary) for calls 0 to 7.
        std::vector<Verdict> verdicts;
    };
    // Call 0 has no reference view yet and counts as changed. Calls are 0.0625 s apart: at call 3,
    // after 0.1875 s, the view is not yet stationary; at call 4, after 0.25 s, it is.
    const std::vector<Verdict> still = {{true, false},  {false, false}, {false, false},
                                        {false, false}, {false, true},  {false, true},
                                        {false, true},  {false, true}};
    const std::vector<Verdict> changing(8, Verdict{true, false});
    const Case cases[] = {
        {"still", false, 300, still},
        // 0.57 degrees per frame set: every bearing changes.
        {"turning", true, 300, changing},
        // Fewer than 30 common tracks (200 x 0.15) never count as unchanged.
        {"still, 25 tracks", false, 25, changing},
    };
    for (const Case& c : cases) {
        SceneSettings s;
        s.landmarks = c.landmarks;
        odometry::Parameters p;
        ControlRun run(
            s, c.moving ? test_support::movingPath(0.0, 0.01) : test_support::stillPath(), p);
        for (int k = 0; k < 8; ++k) {
            const TrackerControl::Output out = run.step(k);
            EXPECT_EQ(out.viewChanged, c.verdicts[k].viewChanged) << c.name << " call " << k;
            EXPECT_EQ(out.stationary, c.verdicts[k].stationary) << c.name << " call " << k;
            EXPECT_NEAR(out.timeDelta, k == 0 ? 0.0 : 0.0625, 1e-12) << c.name << " call " << k;
            EXPECT_EQ(out.observations.observations.size(), out.tracks.size());
        }
    }
}

TEST(TrackerControl, ResetReferenceViewRestartsTheStationarityTime) {
    odometry::Parameters p;
    ControlRun run(SceneSettings{}, test_support::stillPath(), p);
    for (int k = 0; k < 6; ++k)
        run.step(k);
    EXPECT_TRUE(run.step(6).stationary);
    run.control->resetReferenceView();
    // The first call after the reset behaves like call 0 of a fresh control, although the view has
    // not moved. The time now runs from call 7, so calls 8 to 10 are too early and call 11, 0.25 s
    // later, is the first stationary one.
    const auto afterReset = run.step(7);
    EXPECT_TRUE(afterReset.viewChanged);
    EXPECT_FALSE(afterReset.stationary);
    for (int k = 8; k < 11; ++k)
        EXPECT_FALSE(run.step(k).stationary) << k;
    EXPECT_TRUE(run.step(11).stationary);
}

// Frame sets with descriptors go to one tracker and image sets without them to another. Switching
// there and back shows that the idle tracker keeps its tracks until its kind of input returns.
TEST(TrackerControl, RoutesByDescriptorKindAndKeepsBothTrackers) {
    odometry::Parameters p;
    ControlRun run(SceneSettings{}, test_support::stillPath(), p);
    run.control->removeTrack(3);  // no optical-flow tracker yet: nothing happens

    sim::SequenceConfig config =
        sim::fixtureConfig(sim::TrajectoryKind::Walking, sim::RigKind::Mono);
    test_support::SimFrameStream images(config, test_support::StreamKind::kCameras, p);

    // Compared by pointer below, so equal means the same list object, not just equal contents.
    // Holding this reference also keeps the first list alive, so a newly built one could not reuse
    // its address.
    std::shared_ptr<const std::vector<tracker::OverlapRect>> overlaps;
    std::vector<std::int32_t> descriptorIds;
    for (int k = 0; k < 2; ++k) {
        auto set = run.scene.frameSet(k);
        set->visualization = std::make_unique<tracker::FrameVisualization>();
        TrackerControl::Output out;
        run.control->apply(run.adapter, set, out);
        ASSERT_FALSE(out.tracks.empty());
        EXPECT_EQ(out.observations.observations.size(), out.tracks.size());
        EXPECT_EQ(set->visualization->outputTracks.size(), out.tracks.size());
        ASSERT_NE(set->visualization->overlaps, nullptr);
        if (overlaps) {
            EXPECT_EQ(set->visualization->overlaps, overlaps) << "the overlap list is built once";
        }
        overlaps = set->visualization->overlaps;
        descriptorIds.clear();
        for (const Feature& t : out.tracks)
            descriptorIds.push_back(t.id);
    }
    // Image frame sets without descriptors: the optical-flow tracker, whose
    // tracks appear from its third frame set and carry no observations.
    std::size_t flowTracks = 0;
    for (int k = 0; k < 3; ++k) {
        auto set = images.frameSet(k);
        set->tag = 2 + k;
        TrackerControl::Output out;
        run.control->apply(run.adapter, set, out);
        EXPECT_TRUE(out.observations.observations.empty());
        flowTracks = out.tracks.size();
    }
    EXPECT_GT(flowTracks, 10u);
    run.control->removeTrack(1);
    // Back to descriptors: the descriptor tracker goes on with its own tracks.
    auto set = run.scene.frameSet(5);
    set->tag = 5;
    TrackerControl::Output out;
    run.control->apply(run.adapter, set, out);
    // Age starts at 1 and grows with each frame set that continues the track. Age 3 with an old id
    // therefore means the two descriptor sets before the images plus this one: the image sets in
    // between add nothing.
    std::size_t continued = 0;
    for (const Feature& t : out.tracks)
        continued += t.age == 3 && std::find(descriptorIds.begin(), descriptorIds.end(), t.id) !=
                                       descriptorIds.end();
    EXPECT_GT(continued, out.tracks.size() * 9 / 10);
}

// Where landmark pixels of camera 0 at frame 1 are predicted, against their
// true place.
TEST(TrackerControl, PredictsByRigGeometryOrByOdometryPoses) {
    struct Case {
        const char* name;
        bool ready;
        bool knownPoints;
        int a, b;  // previous (1) or current (0) frame set
        std::size_t fromCamera, toCamera;
        double landmarkDepth;  // distance of every point along its ray
        double tolerance;      // px to the true place; < 0: expect the input unchanged
    };
    // The first two rows stay inside one frame set, where the fixed rig is enough and no poses are
    // needed. Without a known point the distance is assumed to be 3, so points at 9 are allowed to
    // land up to 12 px off. Known points remove the assumption: the last row is accurate at
    // distance 7.
    const Case cases[] = {
        {"rig, at the prediction distance", false, false, 0, 0, 0, 1, 3.0, 1e-3},
        {"rig, farther than assumed", false, false, 0, 0, 0, 1, 9.0, 12.0},
        {"not ready, across frame sets", false, false, 1, 0, 0, 0, 3.0, -1.0},
        {"poses, at the prediction distance", true, false, 1, 0, 0, 0, 3.0, 1e-3},
        {"poses, into the other camera", true, false, 1, 0, 0, 1, 3.0, 1e-3},
        {"poses and known points", true, true, 1, 0, 0, 1, 7.0, 1e-3},
    };
    const auto path = test_support::movingPath(0.05, 0.03);
    for (const Case& c : cases) {
        SceneSettings s;
        s.cameras = test_support::sceneRig(2);
        odometry::Parameters p;
        DescriptorScene scene(s, path);
        TruePoseAdapter adapter(path, c.ready);
        adapter.setFrame(1);
        auto previous = scene.frameSet(0);
        auto current = scene.frameSet(1);
        const tracker::Frame& frameA =
            c.a == 1 ? *previous->frames[c.fromCamera] : *current->frames[c.fromCamera];
        const tracker::Frame& frameB = *current->frames[c.toCamera];
        // The numbering is reversed: a = 1 is the previous frame set, frame 0 of the path, and a =
        // 0 the current one, frame 1. Camera B comes from the current set, as b is 0 in all rows.
        const int frameOfA = c.a == 1 ? 0 : 1;
        // Points of camera A on a fronto-parallel plane at the landmark depth.
        std::vector<Feature::Point> points, predicted;
        std::vector<Eigen::Vector2d> truth;
        std::vector<std::int32_t> ids;
        // path gives world from IMU, so a camera point goes back to the IMU first and then to the
        // world; worldToCameraB runs the same chain in reverse, at frame 1.
        const Eigen::Matrix4d cameraAToWorld =
            path(frameOfA).matrix() * s.cameras[c.fromCamera].imuToCamera.inverse();
        const Eigen::Matrix4d worldToCameraB =
            s.cameras[c.toCamera].imuToCamera * path(1).inverse().matrix();
        for (int i = 0; i < 20; ++i) {
            const Feature::Point p0{100.0f + 20.0f * i, 120.0f + 11.0f * i};
            Eigen::Vector3d ray;
            ASSERT_TRUE(frameA.camera->pixelToRay(Eigen::Vector2d(p0.x, p0.y), ray));
            // The ray is scaled to unit length first, so landmarkDepth is a distance from the
            // camera centre and not a z coordinate: points away from the axis lie at a smaller z.
            const Eigen::Vector3d inA = ray.normalized() * c.landmarkDepth;
            const Eigen::Vector4d world = cameraAToWorld * inA.homogeneous();
            if (c.knownPoints)
                adapter.points[100 + i] = world.head<3>();
            Eigen::Vector2d pixel;
            ASSERT_TRUE(frameB.camera->rayToPixel((worldToCameraB * world).head<3>(), pixel));
            points.push_back(p0);
            truth.push_back(pixel);
            ids.push_back(100 + i);
        }
        tracker::predictPoints(adapter, p, points, ids, frameA, frameB, c.a, c.b, predicted);
        ASSERT_EQ(predicted.size(), points.size()) << c.name;
        for (std::size_t i = 0; i < points.size(); ++i) {
            // Without usable poses the points must come back exactly as they went in, so no
            // tolerance applies here.
            if (c.tolerance < 0) {
                EXPECT_EQ(predicted[i].x, points[i].x) << c.name;
                EXPECT_EQ(predicted[i].y, points[i].y) << c.name;
                continue;
            }
            const double error =
                std::hypot(predicted[i].x - truth[i].x(), predicted[i].y - truth[i].y());
            EXPECT_LT(error, c.tolerance) << c.name << " point " << i;
        }
    }
}

// Fast turns move features by about 70 px per frame set: matching near the
// unmoved positions loses them, predictions from the true poses keep them.
TEST(TrackerControl, OdometryPosesKeepTracksAliveUnderFastMotion) {
    double survival[2] = {0.0, 0.0};
    for (const bool truePoses : {false, true}) {
        SceneSettings s;
        s.landmarks = 600;
        odometry::Parameters p;
        ControlRun run(s, test_support::movingPath(0.02, 0.15), p, truePoses);
        int continued = 0, total = 0;
        for (int k = 0; k < 8; ++k) {
            const auto out = run.step(k);
            if (k == 0)
                continue;
            for (const Feature& t : out.tracks) {
                ++total;
                continued += t.age > 1;
            }
        }
        // With no tracks at all the divisor is 1 and the survival 0, which fails the second bound
        // instead of dividing by zero.
        survival[truePoses] = static_cast<double>(continued) / std::max(total, 1);
    }
    EXPECT_LT(survival[0], 0.2);
    EXPECT_GT(survival[1], 0.6);
}

}  // namespace

namespace {

// The whole optical-flow front end driven from the simulator, with the true
// poses: a reduced run of the front-end benchmark.
TEST(TrackerControl, SimulatedMonoAndStereoSequencesGiveTracks) {
    for (const sim::RigKind rig : {sim::RigKind::Mono, sim::RigKind::Stereo}) {
        odometry::Parameters p;
        sim::SequenceConfig config = sim::fixtureConfig(sim::TrajectoryKind::Walking, rig);
        config.trajectory.stationaryPeriods = {};
        test_support::SimFrameStream stream(config, test_support::StreamKind::kCameras, p);
        const sim::Sequence& sequence = stream.simulation();
        // Clamping gives a request for the frame before the first, index -1, the pose of frame 0.
        // The lambda refers to the sequence held by stream, so stream must outlive the adapter.
        TruePoseAdapter adapter(
            [&sequence](int k) { return sequence.frameTruth(std::max(k, 0)).imu.worldFromImu(); },
            true);
        const auto control = TrackerControl::create(p);
        std::size_t tracks = 0, stereo = 0, continued = 0;
        for (int k = 0; k < 6; ++k) {
            adapter.setFrame(k);
            TrackerControl::Output out;
            control->apply(adapter, stream.frameSet(k), out);
            EXPECT_TRUE(out.viewChanged || k > 0);
            for (const Feature& f : out.tracks) {
                ++tracks;
                stereo += Feature::isTracked(f.status[1]);
                continued += f.age > 1;
            }
        }
        const bool isStereo = rig == sim::RigKind::Stereo;
        EXPECT_GT(tracks, 60u) << isStereo;
        EXPECT_GT(continued, tracks / 2) << isStereo;
        if (isStereo) {
            EXPECT_GT(stereo, tracks / 3);
        } else {
            EXPECT_EQ(stereo, 0u);
        }
    }
}

}  // namespace

namespace {

// A camera stopped delivering new pictures: after clearCameraTracks the next
// frame set hands out no track first seen in it and no stereo view in it.
// Withdrawing the first camera ends its tracks (they start over with new
// ids); withdrawing the second keeps the first camera's tracks going without
// their stereo views, which come back with the next frame set.
struct WithdrawCase {
    int camera;
    bool tracksGoOn;  // the tracks handed out before continue
};

TEST(TrackerControl, ClearedCameraTracksAreWithdrawn) {
    for (const WithdrawCase& c : {WithdrawCase{0, false}, WithdrawCase{1, true}}) {
        SCOPED_TRACE(c.camera);
        odometry::Parameters p;
        sim::SequenceConfig config =
            sim::fixtureConfig(sim::TrajectoryKind::Walking, sim::RigKind::Stereo);
        config.trajectory.stationaryPeriods = {};
        test_support::SimFrameStream stream(config, test_support::StreamKind::kCameras, p);
        const sim::Sequence& sequence = stream.simulation();
        TruePoseAdapter adapter(
            [&sequence](int k) { return sequence.frameTruth(std::max(k, 0)).imu.worldFromImu(); },
            true);
        const auto control = TrackerControl::create(p);
        // Reused by every step: the zero counts below hold only if apply replaces the old tracks
        // instead of adding to them.
        TrackerControl::Output out;
        const auto step = [&](int k) {
            adapter.setFrame(k);
            control->apply(adapter, stream.frameSet(k), out);
        };
        // Slot 0 is a track's first view and slot 1 its stereo view. The camera is compared too,
        // since a track first seen in camera 1 has that camera in slot 0.
        const auto count = [&](std::size_t slot, int camera) {
            return std::count_if(out.tracks.begin(), out.tracks.end(), [&](const Feature& t) {
                return t.cameraIndex[slot] == camera && Feature::isTracked(t.status[slot]);
            });
        };
        const auto known = [&](const std::set<std::int32_t>& ids) {
            return std::count_if(out.tracks.begin(), out.tracks.end(),
                                 [&](const Feature& t) { return ids.count(t.id) > 0; });
        };
        for (int k = 0; k < 5; ++k)
            step(k);
        // Both views must be present before the withdrawal, or the zero counts after it would
        // prove nothing.
        ASSERT_GT(count(0, 0), 20);
        ASSERT_GT(count(1, 1), 10);
        std::set<std::int32_t> before;
        for (const Feature& t : out.tracks)
            before.insert(t.id);

        control->clearCameraTracks(c.camera);
        step(5);
        EXPECT_EQ(count(0, c.camera), 0);
        EXPECT_EQ(count(1, c.camera), 0);
        if (c.tracksGoOn) {
            EXPECT_GT(known(before), static_cast<long>(before.size() / 2));
        } else {
            EXPECT_EQ(known(before), 0);
        }

        // One more frame set from both cameras: stereo views return after camera 1 was withdrawn,
        // while after camera 0 tracks appear under none of the old ids.
        step(6);
        if (c.tracksGoOn) {
            EXPECT_GT(count(1, 1), 10);
        } else {
            EXPECT_GT(count(0, 0), 0);
            EXPECT_EQ(known(before), 0);
        }
    }
}

}  // namespace
