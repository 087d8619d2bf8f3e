/*
 * Checks which tracks are culled when there are more than the limits allow, for the grid variant
 * and the plain one. Tests describe tracks as groups, Tracks expands these into a track map, a
 * culling call marks tracks in that map and collects their ids, and the marks are then counted per
 * group. Mono tracks are cut to their share of the limit first, and stereo tracks may fill what is
 * left. The random generators have fixed seeds, so a run can be repeated.
 */
#include <algorithm>
#include <map>
#include <random>
#include <unordered_set>

#include <gtest/gtest.h>

#include "tests/tracker/descriptor_scene.hpp"
#include "tracker/descriptors/descriptor_culling.hpp"

namespace {

using tracker::DescriptorCulling;
using tracker::Feature;

constexpr std::int32_t kFrame = 7;

// Tracks of the same kind laid out together, so that a test can state its expectation as one
// number per group.
struct Group {
    int count;
    bool stereo;
    int camera;
    float x, y;         // first position; the others follow 3 px apart in x
    std::uint64_t age;  // of the first; the others count up
};

// Ids run from 1 in group order. Two more tracks that must survive follow with the highest ids;
// they have no entry in groupOf, so culling one makes the lookup in removedPerGroup throw.
struct Tracks {
    DescriptorCulling::TrackMap map;
    std::map<std::int32_t, int> groupOf;

    explicit Tracks(const std::vector<Group>& groups) {
        std::int32_t id = 1;
        for (std::size_t g = 0; g < groups.size(); ++g) {
            const Group& group = groups[g];
            for (int i = 0; i < group.count; ++i, ++id) {
                Feature t;
                t.id = id;
                // A mono track has -1 as its second camera and no status there; a stereo track
                // pairs its camera with the next one.
                t.cameraIndex = {group.camera, group.stereo ? group.camera + 1 : -1};
                t.status = {tracker::kStatusTracked,
                            group.stereo ? tracker::kStatusTracked : tracker::kStatusNone};
                // Rows of 50 tracks, 3 px apart: track 49 of a group is 147 px right of the first,
                // and track 50 starts a new row 3 px below.
                t.point[0] = {group.x + 3.0f * static_cast<float>(i % 50),
                              group.y + 3.0f * static_cast<float>(i / 50)};
                t.age = group.age + static_cast<std::uint64_t>(i);
                t.frameIndex = kFrame;
                map[id] = t;
                groupOf[id] = static_cast<int>(g);
            }
        }
        // Not observed now, or not valid: never culled.
        Feature old;
        old.id = id;
        old.status = {tracker::kStatusTracked, tracker::kStatusNone};
        old.cameraIndex = {0, -1};
        old.frameIndex = kFrame - 1;
        map[id] = old;
        Feature rejected = old;
        rejected.id = id + 1;
        rejected.frameIndex = kFrame;
        rejected.status = {tracker::kStatusRansacOutlier, tracker::kStatusNone};
        map[id + 1] = rejected;
    }

    std::vector<int> removedPerGroup(std::size_t groups) const {
        std::vector<int> out(groups, 0);
        for (const auto& [id, t] : map)
            if (t.status[0] == tracker::kStatusCulled) {
                // Culling marks both slots, even for a mono track whose second slot was never in
                // use.
                EXPECT_EQ(t.status[1], tracker::kStatusCulled);
                ++out[groupOf.at(id)];
            }
        return out;
    }
};

// The pointers refer to frames held by the set, so the set has to outlive their use.
std::vector<tracker::Frame*> framesOf(std::shared_ptr<tracker::FrameSet>& set) {
    std::vector<tracker::Frame*> frames;
    set->getTrackerFrames(frames);
    return frames;
}

// A limit of 400 with a share of 0.25 allows 100 mono tracks. In the first case 150 mono tracks
// lose 50, and the remaining 100 with 300 stereo ones just fit. In the second all 80 mono tracks
// stay, and 80 + 350 = 430 costs 30 stereo tracks. With overlap mode 1 the share does not apply,
// so 300 mono tracks stay.
TEST(DescriptorCulling, MonoShareThenStereoFillWithTheSpecifiedCounts) {
    struct Case {
        const char* name;
        int maxTracks;
        float monoShare;
        int overlapMode;
        std::vector<Group> groups;
        std::vector<int> removed;  // per group
    };
    const Case cases[] = {
        {"150 mono, 300 stereo",
         400,
         0.25f,
         0,
         {{150, false, 0, 10, 10, 1}, {300, true, 0, 10, 200, 1}},
         {50, 0}},
        {"80 mono, 350 stereo",
         400,
         0.25f,
         0,
         {{80, false, 0, 10, 10, 1}, {350, true, 0, 10, 200, 1}},
         {0, 30}},
        {"overlaps off: mono may fill the limit", 400, 0.25f, 1, {{300, false, 0, 10, 10, 1}}, {0}},
        {"mono share 0 removes every mono track",
         400,
         0.0f,
         0,
         {{40, false, 0, 10, 10, 1}, {20, true, 0, 10, 200, 1}},
         {40, 0}},
        {"under the limit",
         400,
         0.25f,
         0,
         {{60, false, 0, 10, 10, 1}, {100, true, 0, 10, 200, 1}},
         {0, 0}},
    };
    for (const Case& c : cases) {
        // Both variants must remove the same number per group; they may differ in which tracks
        // they pick.
        for (const bool grid : {true, false}) {
            odometry::Parameters p;
            p.tracker.oneCameraTrackShare = c.monoShare;
            p.tracker.cameraOverlapMode = c.overlapMode;
            test_support::DescriptorScene scene(test_support::SceneSettings{},
                                                test_support::stillPath());
            // The grid variant takes these frames besides the tracks. The set is kept in a
            // variable because the frame pointers are used during the call.
            auto set = scene.frameSet(0);
            Tracks tracks(c.groups);
            std::mt19937 random(3);
            std::unordered_set<std::int32_t> removedIds;
            DescriptorCulling culling;
            const DescriptorCulling::Context context{tracks.map, c.maxTracks, kFrame, random,
                                                     removedIds};
            if (grid)
                culling.cullGrid(context, framesOf(set), p);
            else
                culling.cullPlain(context, p);
            const std::string name = std::string(c.name) + (grid ? " (grid)" : " (plain)");
            EXPECT_EQ(tracks.removedPerGroup(c.groups.size()), c.removed) << name;
            int total = 0;
            for (int r : c.removed)
                total += r;
            // The ids handed back must agree in number with the marks in the map.
            EXPECT_EQ(static_cast<int>(removedIds.size()), total) << name;
            // The map is ordered by id, so its last two entries are the rejected track and, before
            // it, the one last seen in frame 6. Both must keep their status.
            EXPECT_EQ(tracks.map.rbegin()->second.status[0], tracker::kStatusRansacOutlier);
            EXPECT_EQ(std::next(tracks.map.rbegin())->second.status[0], tracker::kStatusTracked);
        }
    }
}

// Four mono tracks against a limit of 2 cost two. The ages are chosen so that exactly two tracks
// tie as youngest, which leaves one possible answer whatever the random order.
TEST(DescriptorCulling, PlainRemovesTheYoungest) {
    odometry::Parameters p;
    // Four mono tracks of ages 1, 1, 2, 7 and a mono limit of 2 (8 x 0.25).
    Tracks tracks({{2, false, 0, 10, 10, 1}, {1, false, 0, 100, 10, 2}, {1, false, 0, 200, 10, 7}});
    // Ages count up within a group, so the second track would be 2 frames old and tie with the
    // third.
    tracks.map[2].age = 1;
    std::mt19937 random(11);
    std::unordered_set<std::int32_t> removedIds;
    DescriptorCulling culling;
    culling.cullPlain({tracks.map, 8, kFrame, random, removedIds}, p);
    EXPECT_EQ(tracks.removedPerGroup(3), (std::vector<int>{2, 0, 0}));
}

// In the first case the mono limit is 36 x 0.25 = 9, so 3 of 12 tracks go: 5, 5, 2 becomes 4, 4, 2
// and then 3, 4, 2 or 4, 3, 2. In the second it is 100, so 5 of 105 tracks go.
TEST(DescriptorCulling, GridSweepsTakeFromTheMostCrowdedCells) {
    odometry::Parameters p;  // culling cells of 96 px on 640 x 480
    struct Case {
        const char* name;
        int maxTracks;
        std::vector<Group> groups;
        std::vector<int> removed;
    };
    const Case cases[] = {
        // Buckets of 5, 5 and 2 tracks and 3 to remove: one from each 5, then
        // one more from the first of them in the shuffled order.
        {"5, 5, 2",
         36,
         {{5, false, 0, 10, 10, 1}, {5, false, 0, 300, 300, 1}, {2, false, 0, 500, 100, 1}},
         {-1, -1, 0}},
        // A crowd of 100 in one cell and 50 single tracks: the crowd pays.
        {"crowd",
         400,
         {{100, false, 0, 200, 200, 1},
          {1, false, 0, 10, 10, 1},
          {1, false, 0, 110, 10, 1},
          {1, false, 0, 210, 10, 1},
          {1, false, 0, 310, 10, 1},
          {1, false, 0, 410, 10, 1}},
         {5, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        test_support::DescriptorScene scene(test_support::SceneSettings{},
                                            test_support::stillPath());
        auto set = scene.frameSet(0);
        // As built, the crowd would reach from x = 200 to 347 and cross the cell border at 288.
        // Moved into 200 to 227 by 200 to 230, it stays in the cell from 192 to 288.
        Tracks tracks(c.groups);
        // The crowd's 100 tracks within 30 px: one culling cell.
        if (std::string(c.name) == "crowd")
            for (auto& [id, t] : tracks.map)
                if (tracks.groupOf.count(id) && tracks.groupOf.at(id) == 0)
                    t.point[0] = {200.0f + static_cast<float>(id % 10) * 3.0f,
                                  200.0f + static_cast<float>(id / 10) * 3.0f};
        std::mt19937 random(5);
        std::unordered_set<std::int32_t> removedIds;
        DescriptorCulling culling;
        culling.cullGrid({tracks.map, c.maxTracks, kFrame, random, removedIds}, framesOf(set), p);
        const std::vector<int> removed = tracks.removedPerGroup(c.groups.size());
        // A negative count stands for a result that depends on the shuffle: either of the two full
        // cells may lose the second track, so the pair is sorted before comparing.
        if (c.removed[0] < 0) {
            std::vector<int> firstTwo{removed[0], removed[1]};
            std::sort(firstTwo.begin(), firstTwo.end());
            EXPECT_EQ(firstTwo, (std::vector<int>{1, 2})) << c.name;
            EXPECT_EQ(removed[2], 0) << c.name;
        } else {
            EXPECT_EQ(removed, c.removed) << c.name;
        }
        // Within a cell the youngest go first.
        for (const auto& [id, t] : tracks.map) {
            if (t.status[0] != tracker::kStatusCulled)
                continue;
            // Survivors of the same group must be at least as old as a culled track. The crowd's
            // ages run from 1 to 100, so the five removed are those of ages 1 to 5.
            for (const auto& [otherId, other] : tracks.map)
                if (tracks.groupOf.count(otherId) &&
                    tracks.groupOf.at(otherId) == tracks.groupOf.at(id) &&
                    other.status[0] == tracker::kStatusTracked && c.removed[0] >= 0) {
                    EXPECT_GE(other.age, t.age) << c.name;
                }
        }
    }
}

// A grid sized for camera 0 has no cell for (900, 600), so each camera needs a grid that fits its
// own image.
TEST(DescriptorCulling, EachCameraHasAGridOfItsOwnSize) {
    test_support::SceneSettings s;
    s.cameras = test_support::sceneRig(2);
    s.cameras[1].width = 1280;
    s.cameras[1].height = 720;
    test_support::DescriptorScene scene(s, test_support::stillPath());
    auto set = scene.frameSet(0);
    odometry::Parameters p;
    // Camera 1's tracks lie beyond camera 0's image.
    Tracks tracks({{60, false, 1, 900, 600, 1}, {10, false, 0, 10, 10, 1}});
    // With cells of 96 px, camera 1's tracks split at x = 960 into 30 and 30, while camera 0 has
    // 10 in one cell. Taking 20 from the fullest cells leaves 20, 20 and 10, so camera 0 loses
    // none.
    std::mt19937 random(1);
    std::unordered_set<std::int32_t> removedIds;
    DescriptorCulling culling;
    ASSERT_NO_THROW(
        culling.cullGrid({tracks.map, 200, kFrame, random, removedIds}, framesOf(set), p));
    // 70 mono tracks, limit 50: the crowded cells of camera 1 lose 20.
    EXPECT_EQ(tracks.removedPerGroup(2), (std::vector<int>{20, 0}));
}

}  // namespace
