/*
 * Runs the descriptor tracker over synthetic scenes and compares its tracks with the landmarks
 * that were really drawn. Runner builds one frame set per step, tells the pose adapter which frame
 * it is, lets the tracker process the frames, and stores the output beside the landmark of each
 * feature. A track's camera and feature indices then lead back to its landmark, so wrong matches
 * can be counted. The tests cover opening, continuing, stereo pairing, masking, rejection and
 * expiry of tracks, and the errors for bad input. Those that need tracks missing from the output
 * look at the tracker's live tracks instead.
 */
#include <map>
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

#include "odometry/debug_api.hpp"
#include "tests/support/expect_error.hpp"
#include "tests/tracker/descriptor_scene.hpp"
#include "tracker/descriptors/descriptor_tracker.hpp"
#include "tracker/descriptors/descriptor_tracker_impl.hpp"
#include "tracker/point_prediction.hpp"

namespace {

using test_support::DescriptorScene;
using test_support::SceneSettings;
using test_support::TruePoseAdapter;
using tracker::DescriptorTracker;
using tracker::Feature;

// One tracker fed with a scene, recording per frame set its output and which
// landmark each feature showed.
struct Runner {
    // Scene and adapter get the same path, so the adapter's poses are the ones the features were
    // drawn from. With truePoses false the adapter reports having no pose. The predictor captures
    // this, so a Runner must not be copied or moved: the copy would go on using the old object's
    // adapter.
    Runner(const SceneSettings& settings, test_support::DevicePath path,
           const odometry::Parameters& parameters, bool truePoses)
        : parameters(parameters),
          scene(settings, path),
          adapter(path, truePoses),
          predictor([this](const std::vector<Feature::Point>& points,
                           const std::vector<std::int32_t>& ids, const tracker::Frame& a,
                           const tracker::Frame& b, int pa, int pb,
                           std::vector<Feature::Point>& out) {
              tracker::predictPoints(adapter, this->parameters, points, ids, a, b, pa, pb, out);
          }) {}

    // The tracker is created on the first step, since the descriptor kind and the overlaps are
    // read from a frame set. That set is thrown away and frame set k is built anew. Each build
    // reshuffles the features, so the landmarks recorded must be those of the second build.
    void step(int k) {
        if (!tracker) {
            const auto first = scene.frameSet(0);
            std::vector<tracker::Frame*> frames;
            first->getTrackerFrames(frames);
            std::vector<tracker::FrameOverlap> records;
            first->getFrameOverlaps(frames, records);
            for (const auto& r : records)
                overlaps.push_back(
                    {r.sourcePosition, r.targetPosition, r.left, r.top, r.right, r.bottom});
            tracker =
                DescriptorTracker::create(first->getDescriptorKind(), true, overlaps, parameters);
        }
        const auto set = scene.frameSet(k);
        std::vector<tracker::Frame*> frames;
        set->getTrackerFrames(frames);
        // The predictor asks the adapter for the poses of frames k and k - 1, so the frame must be
        // set before process runs.
        adapter.setFrame(k);
        DescriptorTracker::Output out;
        tracker->process(frames, predictor, k, out, nullptr);
        outputs.push_back(std::move(out));
        // The scene overwrites this list with each new frame set, so it is copied before the next
        // one is built.
        landmarks.push_back(scene.featureLandmarks);
    }

    // Carries on after the last step done, so run(3) followed by run(23) processes sets 3 to 22.
    // This keeps outputs[k] and landmarks[k] belonging to frame set k.
    void run(int frames) {
        for (int k = static_cast<int>(outputs.size()); k < frames; ++k)
            step(k);
    }

    // The landmark of a track's observation in frame set k.
    int landmarkOf(int k, const Feature& t, int slot) const {
        // The scene adds a feature and its landmark together, so one index serves both lists. An
        // unused slot holds -1 and must not be asked for.
        return landmarks[k][t.cameraIndex[slot]][t.featureIndex[slot]];
    }

    // Also holds tracks the output leaves out, such as masked, rejected or currently unseen ones.
    // The tracker exists only after the first step, and the cast throws if it is of another class.
    const std::map<std::int32_t, Feature>& liveTracks() const {
        return dynamic_cast<const tracker::DescriptorTrackerImpl&>(*tracker).liveTracks();
    }

    // Members are initialised in this order. The predictor reads parameters and adapter, which are
    // therefore declared before it.
    odometry::Parameters parameters;
    DescriptorScene scene;
    TruePoseAdapter adapter;
    tracker::PointPredictor predictor;
    std::vector<tracker::OverlapRect> overlaps;
    std::unique_ptr<DescriptorTracker> tracker;
    std::vector<DescriptorTracker::Output> outputs;
    std::vector<std::vector<std::vector<int>>> landmarks;
};

// Mono tracks may fill the whole track limit: no culling in these scenes.
odometry::Parameters noCulling() {
    odometry::Parameters p;
    p.tracker.oneCameraTrackShare = 1.0f;
    return p;
}

SceneSettings sceneOf(int kind, std::size_t cameras = 1) {
    SceneSettings s;
    s.kind = kind;
    s.cameras = test_support::sceneRig(cameras);
    return s;
}

const int kKinds[] = {1, 2};

// With no earlier tracks, each feature opens a mono track. Ids start at 1 in feature order, and
// entry i of the observations belongs to track i.
TEST(DescriptorTracker, FirstCallOpensOneTrackPerFeature) {
    for (const int kind : kKinds) {
        const odometry::Parameters p = noCulling();
        Runner r(sceneOf(kind), test_support::stillPath(), p, false);
        r.run(1);
        const auto& out = r.outputs[0];
        ASSERT_EQ(out.tracks.size(), r.landmarks[0][0].size()) << kind;
        ASSERT_EQ(out.observations.observations.size(), out.tracks.size());
        EXPECT_EQ(out.observations.descriptorLength, kind == 1 ? 32u : 64u);
        for (std::size_t i = 0; i < out.tracks.size(); ++i) {
            const Feature& t = out.tracks[i];
            EXPECT_EQ(t.id, static_cast<int>(i) + 1);
            EXPECT_EQ(t.age, 1u);
            EXPECT_EQ(t.status, (std::array<std::int32_t, 2>{1, 0}));
            EXPECT_EQ(t.cameraIndex, (std::array<std::int32_t, 2>{0, -1}));
            EXPECT_EQ(t.featureIndex, (std::array<std::int32_t, 2>{static_cast<int>(i), -1}));
            EXPECT_EQ(t.frameIndex, 0);
            const auto entries = out.observations.readObservation(i);
            ASSERT_TRUE(entries[0].present);
            EXPECT_FALSE(entries[1].present);
            // The camera's copy of a descriptor differs from the landmark's in up to 3 bits, so
            // equality shows that the bytes of this camera's feature were stored.
            const auto& d = r.scene.descriptor(r.landmarkOf(0, t, 0), 0);
            EXPECT_TRUE(std::equal(d.begin(), d.end(), entries[0].descriptor));
            // ORB points carry no size: their observations say 1.
            if (kind == 1)
                EXPECT_EQ(entries[0].keyPoint.size, 1.0f);
            else
                EXPECT_GT(entries[0].keyPoint.size, 7.0f);
        }
    }
}

// The moving path goes 3 cm sideways and turns 0.01 rad per frame. With a focal length of 450 the
// turn alone shifts the image by about 4.5 pixels, and a landmark 3 m away moves as much again
// from the walk.
TEST(DescriptorTracker, TemporalMatchesFollowTheirLandmarkAndNewFeaturesGetNewIds) {
    struct Case {
        int kind;
        bool moving;
    };
    for (const Case c : {Case{1, false}, Case{2, false}, Case{1, true}, Case{2, true}}) {
        const odometry::Parameters p = noCulling();
        const auto path =
            c.moving ? test_support::movingPath(0.03, 0.01) : test_support::stillPath();
        Runner r(sceneOf(c.kind), path, p, true);
        r.run(10);
        std::map<std::int32_t, int> landmarkOfId;
        int maxId = 0, continued = 0, wrong = 0;
        for (int k = 0; k < 10; ++k) {
            // New ids are compared with the highest id of the earlier sets. Raising maxId inside
            // the loop would demand that new tracks of one set come in rising order.
            int newMax = maxId;
            for (const Feature& t : r.outputs[k].tracks) {
                const int landmark = r.landmarkOf(k, t, 0);
                const auto seen = landmarkOfId.find(t.id);
                if (seen == landmarkOfId.end()) {
                    EXPECT_GT(t.id, maxId) << "ids are never reused";
                    EXPECT_EQ(t.age, 1u);
                    landmarkOfId[t.id] = landmark;
                } else {
                    ++continued;
                    // An id belongs to the landmark it showed first; each later set in which it
                    // shows another one counts as a mistake.
                    wrong += seen->second != landmark;
                }
                newMax = std::max(newMax, t.id);
            }
            maxId = newMax;
        }
        const std::string name = std::to_string(c.kind) + (c.moving ? " moving" : " still");
        // Ten sets have nine transitions, so this asks for more than 150 continued tracks on
        // average out of 300 landmarks. The mistakes may reach one in 200: for 1400 continued
        // tracks that is 7.
        EXPECT_GT(continued, 9 * 150) << name;
        EXPECT_LE(wrong, continued / 200) << name;
        // Ages count the frame sets that observed a track.
        const Feature& oldest = r.outputs[9].tracks.front();
        EXPECT_EQ(oldest.age, 10u) << name;

        // The scene's generator starts from the same seed, so a second run sees the same features
        // in the same order and must hand out the same ids.
        Runner again(sceneOf(c.kind), path, p, true);
        again.run(10);
        for (int k = 0; k < 10; ++k) {
            ASSERT_EQ(again.outputs[k].tracks.size(), r.outputs[k].tracks.size()) << name;
            for (std::size_t i = 0; i < r.outputs[k].tracks.size(); ++i)
                EXPECT_EQ(again.outputs[k].tracks[i].id, r.outputs[k].tracks[i].id) << name;
        }
    }
}

// Runs without poses, so stereo partners have to be found without help from the odometry.
// Landmarks tell whether both slots show the same thing, and the per-camera descriptor bits tell
// whether the two entries are in the right order.
TEST(DescriptorTracker, StereoMatchesNameTheSameLandmarkAndStoreBothCameras) {
    struct Case {
        int kind;
        std::size_t cameras;
        int trackedCameras;
    };
    for (const Case c : {Case{1, 2, 1}, Case{2, 2, 1}, Case{1, 3, 0}, Case{2, 3, 2}}) {
        odometry::Parameters p;
        p.tracker.descriptorTrackedCameras = c.trackedCameras;
        Runner r(sceneOf(c.kind, c.cameras), test_support::movingPath(0.02, 0.005), p, false);
        r.run(4);
        const std::string name = std::to_string(c.kind) + "/" + std::to_string(c.cameras) + "/" +
                                 std::to_string(c.trackedCameras);
        // A setting of 0 lets all cameras open tracks: three cameras with 0 give n = 3, three with
        // 2 give n = 2.
        const int n = c.trackedCameras > 0 ? c.trackedCameras : static_cast<int>(c.cameras);
        int stereo = 0, wrong = 0;
        std::map<std::int32_t, int> partner;
        for (int k = 0; k < 4; ++k) {
            const auto& out = r.outputs[k];
            for (std::size_t i = 0; i < out.tracks.size(); ++i) {
                const Feature& t = out.tracks[i];
                EXPECT_LT(t.cameraIndex[0], n) << name << ": only tracked cameras open tracks";
                if (!Feature::isTracked(t.status[1]))
                    continue;
                ++stereo;
                // The partner is a camera with a higher index than the one in the first slot.
                EXPECT_GT(t.cameraIndex[1], t.cameraIndex[0]) << name;
                // Once a track has a partner camera, later stereo observations of it must come
                // from that same camera.
                if (partner.count(t.id)) {
                    EXPECT_EQ(partner[t.id], t.cameraIndex[1]) << name << ": one partner camera";
                }
                partner[t.id] = t.cameraIndex[1];
                const int first = r.landmarkOf(k, t, 0);
                const int second = r.landmarkOf(k, t, 1);
                wrong += first != second;
                const auto entries = out.observations.readObservation(i);
                ASSERT_TRUE(entries[0].present && entries[1].present) << name;
                const auto& d0 = r.scene.descriptor(first, t.cameraIndex[0]);
                const auto& d1 = r.scene.descriptor(second, t.cameraIndex[1]);
                EXPECT_TRUE(std::equal(d0.begin(), d0.end(), entries[0].descriptor))
                    << name << ": the first entry is the first camera's point";
                EXPECT_TRUE(std::equal(d1.begin(), d1.end(), entries[1].descriptor)) << name;
            }
        }
        // Over four sets this asks for more than 100 stereo tracks per set on average, with at
        // most one in 100 joining two different landmarks.
        EXPECT_GT(stereo, 4 * 100) << name;
        EXPECT_LE(wrong, stereo / 100) << name;
    }
}

// A pixel of the larger camera can lie outside the smaller image. At x = 1000 in camera 0, a
// landmark 5 m deep appears at about 319.5 + 450 x 360.5 / 600 - 9 = 581 in camera 1, so the
// search has to use the size of the image it searches.
TEST(DescriptorTracker, CamerasOfDifferentSizesMatchInsideTheSearchedImage) {
    SceneSettings s = sceneOf(1, 2);
    s.cameras[0].width = 1280;
    s.cameras[0].height = 720;
    s.cameras[0].focal = 600.0;
    odometry::Parameters p;
    p.tracker.descriptorTrackedCameras = 1;
    Runner r(s, test_support::stillPath(), p, false);
    ASSERT_NO_THROW(r.run(3));
    int stereo = 0, wrong = 0;
    for (const Feature& t : r.outputs[2].tracks) {
        if (!Feature::isTracked(t.status[1]))
            continue;
        ++stereo;
        EXPECT_LT(t.point[1].x, 640.0f);
        wrong += r.landmarkOf(2, t, 0) != r.landmarkOf(2, t, 1);
    }
    EXPECT_GT(stereo, 50);
    EXPECT_LE(wrong, stereo / 100);
}

// Two ways for a track to leave the output while it stays among the live tracks: under a mask, and
// as an outlier of the motion the other tracks agree on.
TEST(DescriptorTracker, MaskedAndRansacRejectedTracksLeaveTheOutput) {
    odometry::Parameters p;
    // The rectangle is given in fractions of the image. It covers the left half, which is x below
    // 320 for a width of 640.
    p.tracker.maskRectangles = "0,0,0.5,1";
    Runner masked(sceneOf(1), test_support::movingPath(0.01, 0.0), p, false);
    masked.run(3);
    // Tracks of age 1 are exempt from the check, as they were opened in this very set.
    for (const Feature& t : masked.outputs[2].tracks)
        EXPECT_FALSE(t.age > 1 && t.point[0].x < 320.0f) << "masked track " << t.id;
    int maskedCount = 0;
    for (const auto& [id, t] : masked.liveTracks())
        maskedCount += t.status[0] == tracker::kStatusMasked;
    EXPECT_GT(maskedCount, 50);

    const odometry::Parameters q = noCulling();
    Runner outliers(sceneOf(1), test_support::stillPath(), q, false);
    std::vector<int> moved;
    // Every 15th of the 300 landmarks gives 20 displaced ones. They are drawn 15 pixels to the
    // right in set 3 while the rest stand still.
    for (int i = 0; i < 300; i += 15)
        moved.push_back(i);
    outliers.scene.displaced[3] = moved;
    outliers.run(4);
    int rejected = 0, falselyRejected = 0, others = 0;
    // Goes through the tracks of set 2, the last one before the displacement, and looks up their
    // present state in the live tracks, because the output of set 3 no longer holds the rejected
    // ones.
    for (const Feature& t : outliers.outputs[2].tracks) {
        const int landmark = outliers.landmarkOf(2, t, 0);
        const bool isMoved = std::count(moved.begin(), moved.end(), landmark) != 0;
        const auto live = outliers.liveTracks().find(t.id);
        ASSERT_NE(live, outliers.liveTracks().end());
        const bool isRejected = live->second.status[0] == tracker::kStatusRansacOutlier;
        if (isMoved)
            rejected += isRejected;
        else {
            ++others;
            falselyRejected += isRejected;
        }
    }
    // Displaced features either fail to match or are rejected; some reach
    // the RANSAC.
    EXPECT_GE(rejected, 3);
    // Whole-number arithmetic: with 200 undisturbed tracks up to 6 may be rejected by mistake.
    EXPECT_LE(falselyRejected, others * 3 / 100);
    // A displaced landmark may still appear in set 3, but only as a newly opened track of age 1.
    for (const Feature& t : outliers.outputs[3].tracks)
        EXPECT_NE(
            std::count(moved.begin(), moved.end(), outliers.landmarkOf(3, t, 0)) != 0 && t.age > 1,
            true)
            << "a rejected track is not handed out";
}

// A track may go unseen for 20 frames and is dropped at the 21st. The tracker still gets a frame
// at each step, only without features, so the gap grows with the frame index.
TEST(DescriptorTracker, TracksExpireAfterTheGap) {
    odometry::Parameters p;
    Runner r(sceneOf(1), test_support::stillPath(), p, false);
    // The ids of all 300 landmarks of the default scene, used to blank out whole frames.
    const std::vector<int> all = [] {
        std::vector<int> v(300);
        for (int i = 0; i < 300; ++i)
            v[i] = i;
        return v;
    }();
    r.run(3);  // last observed at frame index 2
    // Taken before the later runs, so that the ids can be looked up once their tracks have stopped
    // being observed.
    const std::set<std::int32_t> ids = [&] {
        std::set<std::int32_t> s;
        for (const Feature& t : r.outputs[2].tracks)
            s.insert(t.id);
        return s;
    }();
    // The key is the frame and camera 0. Blanking reaches frame 23, the last one processed, so no
    // landmark can come back and renew a track.
    for (int k = 3; k <= 23; ++k)
        r.scene.hidden[{k, 0}] = all;
    r.run(23);  // up to frame index 22 = 2 + 20
    for (const std::int32_t id : ids)
        EXPECT_TRUE(r.liveTracks().count(id)) << id;
    r.run(24);  // frame index 23 = 2 + 21
    for (const std::int32_t id : ids)
        EXPECT_FALSE(r.liveTracks().count(id)) << id;
}

// A bad kind is refused on creation, while the other two mistakes show up only in process.
TEST(DescriptorTracker, BadKindsPredictorsAndCameraCountsAreErrors) {
    odometry::Parameters p;
    for (const int kind : {0, 3, -1})
        EXPECT_EQ(test_support::messageOf([&] { DescriptorTracker::create(kind, true, {}, p); }),
                  "Tavirel error: Unknown FrameDescriptorKind.");
    Runner r(sceneOf(1), test_support::stillPath(), p, false);
    // One set is processed first so that there are tracks to predict. Calling an empty
    // std::function then throws bad_function_call.
    r.run(1);
    const auto set = r.scene.frameSet(1);
    std::vector<tracker::Frame*> frames;
    set->getTrackerFrames(frames);
    DescriptorTracker::Output out;
    EXPECT_THROW(r.tracker->process(frames, tracker::PointPredictor(), 1, out, nullptr),
                 std::bad_function_call);
    odometry::Parameters tooMany;
    // Two tracked cameras are asked for, but the frame list holds one. Creation cannot know this,
    // so the error comes with the first process call.
    tooMany.tracker.descriptorTrackedCameras = 2;
    const auto t = DescriptorTracker::create(1, true, {}, tooMany);
    EXPECT_EQ(test_support::errorOf<std::out_of_range>(
                  [&] { t->process(frames, r.predictor, 1, out, nullptr); }),
              "invalid vector subscript");
}

}  // namespace
