/*
 * Tests how repeated camera pictures are handled, with simulated mono and stereo frame sets whose
 * pictures are generated from seeds, so an equal seed means an unchanged picture. One test feeds
 * timed sets to the check and compares which are accepted. The other keeps the first camera
 * changing while the second repeats, then looks for the effects in the camera trail, the tracker
 * control and the last frame set. Each case builds its own check, trail and control, so no history
 * passes between cases.
 */
#include "odometry/pipeline/duplicate_frame_check.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "odometry/camera_trail.hpp"
#include "parameters/parameters.hpp"
#include "tools/sim/camera_rig.hpp"
#include "tools/sim_tracks/simulated_frame_sets.hpp"
#include "tracker/frames/frame_set.hpp"
#include "tracker/tracker_control.hpp"
#include "util/bitmap.hpp"

namespace {

// Stands in for the tracker and records only requests to clear a camera's tracks: how many came
// and the camera of the latest. The other overrides do nothing, and a clearedCamera of -1 means
// that no request came.
class CountingTrackerControl : public odometry::TrackerControl {
public:
    void apply(const odometry::VioAdapter&, std::shared_ptr<tracker::FrameSet>, Output&) override {}
    void removeTrack(std::int32_t) override {}
    void resetReferenceView() override {}
    void connectDebugAPI(odometry::DebugAPI*) override {}
    void clearCameraTracks(int camera) override {
        ++cleared;
        clearedCamera = camera;
    }
    int cleared = 0;
    int clearedCamera = -1;
};

// A textured picture per seed; seed 0 leaves the camera without an image.
cv::Mat picture(int seed) {
    cv::Mat image(48, 64, CV_8UC1);
    // The generator state depends on the seed alone, so two calls with one seed give separate
    // images with identical pixels.
    cv::RNG random(static_cast<std::uint64_t>(seed) * 7919u + 1u);
    random.fill(image, cv::RNG::UNIFORM, 0, 256);
    return image;
}

struct Shot {
    double time;
    // Needs no more entries than the rig has cameras, since make() uses the position as an
    // unchecked frame index.
    std::vector<int> seeds;  // per camera
};

class Frames {
public:
    // Any count other than 2 gives a mono rig.
    explicit Frames(int cameras)
        : sets(cameras == 2 ? sim::stereoRig(camera()) : sim::monoRig(camera())) {}

    std::shared_ptr<tracker::FrameSet> make(const Shot& shot, int number) {
        auto set = sets.make(number, shot.time);
        for (std::size_t i = 0; i < shot.seeds.size(); ++i) {
            tracker::Frame& f = *set->frames[i];
            if (shot.seeds[i] == 0) {
                // This is where seed 0 takes effect; picture() itself would still draw an image
                // for it.
                f.hasImage = false;
                continue;
            }
            f.image = std::shared_ptr<util::Bitmap>(
                util::Bitmap::createReference(picture(shot.seeds[i])));
        }
        return set;
    }

private:
    static sim::CameraModel camera() {
        return sim::defaultCameraModel(sim::CameraModelKind::Pinhole, 64, 48);
    }
    sim_tracks::SimulatedFrameSets sets;
};

struct AcceptCase {
    const char* name;
    int cameras;
    double maxSpan;
    std::vector<Shot> shots;
    std::vector<bool> accepted;
};

TEST(DuplicateFrameCheck, RepeatedSetsAreSkippedUntilTheSpanHasPassed) {
    // In the 0.3 s row the span runs from the last accepted set: the repeat at 0.3 is still
    // skipped because the span must be exceeded, the one at 0.35 is taken, and the one at 0.4 is
    // only 0.05 s after that and skipped again.
    const std::vector<AcceptCase> cases = {
        {"the first set is always accepted", 1, 0.3, {{0.0, {1}}}, {true}},
        {"new pictures are accepted",
         1,
         0.3,
         {{0.0, {1}}, {0.1, {2}}, {0.2, {3}}},
         {true, true, true}},
        {"repeats are skipped, then one is taken after 0.3 s",
         1,
         0.3,
         {{0.0, {1}}, {0.1, {1}}, {0.2, {1}}, {0.3, {1}}, {0.35, {1}}, {0.4, {1}}, {0.5, {2}}},
         {true, false, false, false, true, false, true}},
        {"span 0: repeats are never taken",
         1,
         0.0,
         {{0.0, {1}}, {0.5, {1}}, {5.0, {1}}},
         {true, false, false}},
        {"stereo: one changed camera is enough",
         2,
         0.3,
         {{0.0, {1, 2}}, {0.1, {3, 2}}},
         {true, true}},
        {"stereo: both unchanged", 2, 0.3, {{0.0, {1, 2}}, {0.1, {1, 2}}}, {true, false}},
        {"a previous set without a camera picture restarts the history",
         2,
         0.3,
         {{0.0, {1, 0}}, {0.1, {1, 2}}, {0.2, {1, 2}}, {0.3, {1, 2}}},
         {true, true, true, false}},
        {"sets without pictures are always accepted",
         1,
         0.3,
         {{0.0, {0}}, {0.1, {0}}},
         {true, true}},
    };
    for (const AcceptCase& c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters p;
        p.tracker.maxDuplicateSpan = c.maxSpan;
        // A negative limit turns frozen-camera handling off, so the stereo rows depend on the
        // duplicate rule alone.
        p.tracker.frozenCameraLimit = -1;
        odometry::CameraTrail trail(p);
        CountingTrackerControl control;
        Frames frames(c.cameras);
        auto check = odometry::DuplicateFrameCheck::create(p);
        for (std::size_t i = 0; i < c.shots.size(); ++i)
            EXPECT_EQ(check->accept(frames.make(c.shots[i], static_cast<int>(i)), trail, control),
                      c.accepted[i])
                << "set " << i;
    }
}

struct FrozenCase {
    const char* name;
    double limit;
    // When set, the frozen camera loses its image in the current set, while the trail and the
    // tracker's tracks stay untouched.
    bool frozenMode;
    // Sets in which the second camera repeats its last picture.
    int frozenSets;
    bool withdrawn;  // camera 1's observations left the trail
    bool cleared;    // the last set's second frame was cleared
};

TEST(DuplicateFrameCheck, AFrozenCameraIsWithdrawnOrCleared) {
    const std::vector<FrozenCase> cases = {
        {"limit 0: frozen on the first unchanged set", 0.0, false, 1, true, false},
        {"limit 0.25 s, 0.2 s unchanged", 0.25, false, 2, false, false},
        {"limit 0.25 s, 0.3 s unchanged", 0.25, false, 3, true, false},
        {"handling off", -1.0, false, 5, false, false},
        {"frozen-camera mode clears the frame", 0.0, true, 1, false, true},
    };
    for (const FrozenCase& c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters p;
        p.tracker.frozenCameraLimit = c.limit;
        p.tracker.frozenCameraMode = c.frozenMode;
        odometry::CameraTrail trail(p);
        odometry::TrackObservation seen;
        // Track 7 is seen by camera 1 alone, so withdrawing that camera must remove the whole
        // observation. Track 8 below is seen by both and must survive with its second slot set to
        // -1.
        seen.cameraIndex = {1, -1};
        trail.getFrame(0)->observations[7] = seen;
        odometry::TrackObservation pair;
        pair.cameraIndex = {0, 1};
        trail.getFrame(0)->observations[8] = pair;
        CountingTrackerControl control;
        Frames frames(2);
        auto check = odometry::DuplicateFrameCheck::create(p);
        // Both cameras deliver, then the second one repeats its picture.
        ASSERT_TRUE(check->accept(frames.make({0.0, {1, 50}}, 0), trail, control));
        // Seed 51 is new here, so the second camera's unchanged time counts from 0.1 s.
        ASSERT_TRUE(check->accept(frames.make({0.1, {2, 51}}, 1), trail, control));
        std::shared_ptr<tracker::FrameSet> last;
        for (int i = 1; i <= c.frozenSets; ++i) {
            // The first camera gets a new seed each time, which keeps the set from being a
            // duplicate. With three frozen sets the last is at 0.4 s, so the second camera has
            // been unchanged for 0.3 s, over the 0.25 s limit; with two it is 0.2 s.
            last = frames.make({0.1 + 0.1 * i, {2 + i, 51}}, 1 + i);
            ASSERT_TRUE(check->accept(last, trail, control));
        }
        const auto& observations = trail.getFrame(0)->observations;
        EXPECT_EQ(observations.count(7) == 0, c.withdrawn);
        // at() throws if track 8 is gone, so this also checks that the shared observation was
        // kept.
        EXPECT_EQ(observations.at(8).cameraIndex[1] == -1, c.withdrawn);
        EXPECT_EQ(control.cleared > 0, c.withdrawn);
        EXPECT_EQ(control.clearedCamera, c.withdrawn ? 1 : -1);
        // Reads the set passed in last, because the check changes the caller's frame in place;
        // frozenSets must be at least 1 or this pointer is null.
        EXPECT_EQ(!last->frames[1]->hasImage, c.cleared);
        EXPECT_TRUE(last->frames[0]->hasImage);
    }
}

}  // namespace
