/*
 * Checks how a slice, a list of variables plus the subset held fixed, is built from a map, copied
 * out into a second map and merged back. A builder is first attached to a map with reset, then
 * collects and filters variables, and build writes the result into a slice. copySubMap fills an
 * empty map from that slice, the poses there are changed as an optimiser would, and mergeSubMap
 * carries them back and updates points outside the slice. Small chain maps cover the edge cases,
 * and a synthetic map of 50 key frames covers the whole round trip.
 */
#include "slam/map_slice.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "slam/map.hpp"
#include "slam/map_optimizer_checks.hpp"
#include "tests/support/expect_error.hpp"
#include "tests/support/synthetic_slam_map.hpp"

namespace {

using slam::MapSlice;
using slam::VariableId;

VariableId kf(int id) {
    return {VariableId::kKeyFrame, id};
}
VariableId mp(int id) {
    return {VariableId::kMapPoint, id};
}

// Writes the variables in slice order as short words, for example "k1 c0 p2 ", so one string
// comparison covers kind, id and order. Expected strings need the trailing space.
std::string describe(const std::vector<VariableId>& variables) {
    std::string s;
    for (const VariableId& v : variables)
        s += std::string(v.kind == 0 ? "p" : v.kind == 1 ? "k" : "c") + std::to_string(v.id) + " ";
    return s;
}

// Camera 0 (pinhole, identity pose) and key frames 1..count in a chain with
// relative-pose links, key frame k at x = k.
std::unique_ptr<slam::Map> chainMap(int count) {
    auto map = slam::createMap();
    const double pinhole[4] = {400, 400, 320, 240};
    map->addCamera(0).model =
        slam::Camera::Model::create(slam::Camera::Model::kPinhole, pinhole, 4);
    for (int id = 1; id <= count; ++id) {
        slam::KeyFrame& k = map->addKeyFrame(id);
        k.time = id;
        // Key frames stand one unit apart on x with no turn. A world position can then be read off
        // directly: a point straight ahead of key frame k has x = k.
        k.pose.translation = Eigen::Vector3d(id, 0, 0);
        k.vioPose = k.pose;
        if (id > 1) {
            map->setPreviousKeyFrame(id, id - 1);
            // The relative pose is a default one and does not match the spacing of the key frames.
            // These tests look at whether a link exists, not at its value.
            map->addOdometryLink(id - 1, id).setRelativePose(util::SE3(), slam::LinkStatistics{});
        }
    }
    return map;
}

// An observation at the image centre, at `depth` (negative: none).
slam::MapPointObservation& observe(slam::Map& map, int keyFrameId, int pointId, float depth = -1) {
    // A point gets its position on first use, at (pointId, 0, 5); later observations leave it
    // there. When the point and key frame ids are equal, the point lies straight ahead of the
    // camera.
    if (!map.hasMapPoint(pointId))
        map.addMapPoint(pointId).position = Eigen::Vector3d(pointId, 0, 5);
    slam::MapPointObservation& o = map.addObservation(keyFrameId, pointId);
    // The principal point gives a ray straight along z, so key frame k with depth d sees (k, 0,
    // d).
    o.keyPoints.push_back({0, 320, 240});
    o.depth = depth;
    o.useDepth = depth >= 0;
    return o;
}

// Shifts along the world axes and turns about the key frame's own position. The translation is not
// rotated, so shift and angle can be held against their thresholds separately.
util::SE3 turnedPose(const util::SE3& pose, const Eigen::Vector3d& shift, double degrees) {
    const Eigen::Quaterniond turn(
        Eigen::AngleAxisd(degrees * M_PI / 180, Eigen::Vector3d::UnitY()));
    return util::SE3(pose.translation + shift, (turn * pose.rotation).normalized());
}

struct EdgeCase {
    const char* name;
    std::function<void()> run;
};

TEST(MapSliceTest, EdgeCases) {
    const EdgeCase cases[] = {
        {"addKeyFrame twice pushes two entries, addKeyFrameIfMissing one",
         [] {
             auto map = chainMap(3);
             MapSlice::Builder builder;
             builder.reset(*map)
                 .addKeyFrame(2)
                 .addKeyFrame(2)
                 .addKeyFrameIfMissing(3)
                 .addKeyFrameIfMissing(3);
             EXPECT_EQ(describe(builder.slice().variables), "k2 k2 k3 ");
             // Counts distinct key frames: 2 and 3 give 2, although the slice has three entries.
             EXPECT_EQ(builder.keyFrameCount(), 2u);
         }},
        {"removeWeaklyObservedMapPoints(0) only puts the non-point variables first",
         [] {
             auto map = chainMap(2);
             observe(*map, 1, 1);
             observe(*map, 2, 2);
             MapSlice::Builder builder;
             // The insertion order is p1, k1, p2, c0, k2. The call with 0 drops no point but moves
             // p1 and p2 behind the rest, and both groups keep their inner order.
             builder.reset(*map).addObservedMapPoints(1).addKeyFrame(1).addObservedMapPoints(2);
             builder.addCameras(false).addKeyFrame(2).removeWeaklyObservedMapPoints(0);
             EXPECT_EQ(describe(builder.slice().variables), "k1 c0 k2 p1 p2 ");
             EXPECT_EQ(builder.mapPointCount(), 2u);
         }},
        {"a fixed point seen by no slice key frame survives, a free one seen by one goes",
         [] {
             auto map = chainMap(3);
             observe(*map, 1, 1);
             observe(*map, 3, 1);
             observe(*map, 3, 2);
             MapSlice::Builder builder;
             builder.reset(*map).addKeyFrame(1).addKeyFrame(2).addObservedMapPoints(1);
             MapSlice::Builder::MapPointFilter fixed;
             fixed.fixed = true;
             // Key frame 3 sees both points, but point 1 is already in the slice as a free one and
             // stays free. Of its observers only key frame 1 is in the slice, which is below the
             // minimum of 2. Point 2 has no observer there and is kept because it is fixed.
             builder.addFilteredObservedMapPoints(3, fixed).removeWeaklyObservedMapPoints(2);
             EXPECT_EQ(describe(builder.slice().variables), "k1 k2 p2 ");
             EXPECT_FALSE(builder.hasMapPoint(1));
             EXPECT_TRUE(builder.hasMapPoint(2));
             EXPECT_TRUE(builder.slice().isMapPointFixed(2));
         }},
        {"keepBestMapPoints: within the cap nothing changes, equal scores keep the higher id",
         [] {
             auto map = chainMap(1);
             observe(*map, 1, 1);
             observe(*map, 1, 2);
             MapSlice::Builder builder;
             builder.reset(*map).addKeyFrame(1).addObservedMapPoints(1);
             // Counts the score calls, to show that no scoring happens when nothing has to be
             // dropped.
             int calls = 0;
             const auto score = [&calls](int, const MapSlice::Builder&) {
                 ++calls;
                 return 1.0f;
             };
             // Two points fit a cap of 2. A cap of 0 means no limit, not an empty result.
             builder.keepBestMapPoints(2, score).keepBestMapPoints(0, score);
             EXPECT_EQ(calls, 0);
             EXPECT_EQ(describe(builder.slice().variables), "k1 p1 p2 ");
             builder.keepBestMapPoints(1, score);
             EXPECT_EQ(describe(builder.slice().variables), "k1 p2 ");
             EXPECT_FALSE(builder.hasMapPoint(1));
         }},
        {"copySubMap: a missing predecessor leaves no link, fixed with fixed is not copied",
         [] {
             auto map = chainMap(3);
             observe(*map, 2, 1);
             observe(*map, 3, 1);
             observe(*map, 2, 2);
             MapSlice::Builder builder;
             MapSlice slice;
             // Key frame 1 is left out on purpose, so key frame 2 loses its predecessor and its
             // incoming link in the copy.
             builder.reset(*map).addFixedKeyFrame(2).addKeyFrame(3).addObservedMapPoints(2);
             builder.setFixed(mp(1), true).addCameras(true).build(slice);
             auto target = slam::createMap();
             MapSlice::copySubMap(slice, *map, *target);
             EXPECT_EQ(target->getKeyFrame(2, false).previous, nullptr);
             EXPECT_FALSE(target->hasOdometryLink(1, 2));
             EXPECT_EQ(target->getKeyFrame(3, false).previous, &target->getKeyFrame(2, false));
             EXPECT_TRUE(target->hasOdometryLink(2, 3));
             // Key frame 2 and point 1 are both fixed, so their observation could not change
             // anything in an optimisation and is dropped. One free end is enough to keep an
             // observation, as the next two checks show.
             EXPECT_FALSE(target->hasObservation(2, 1));
             EXPECT_TRUE(target->hasObservation(3, 1));
             EXPECT_TRUE(target->hasObservation(2, 2));
             EXPECT_EQ(target->cameraCount(), 1u);
         }},
        {"merging a map into itself recomputes the non-slice points of free key frames only",
         [] {
             auto map = chainMap(3);
             observe(*map, 1, 1);
             observe(*map, 2, 1);
             observe(*map, 2, 2, 4.0f);  // not in the slice, depth: recomputed
             observe(*map, 3, 3, 4.0f);  // seen by the fixed key frame only: kept
             observe(*map, 2, 4);        // no depth: kept
             // Weights outside 0 to 1 are clamped on merging: 1.7 becomes 1 and -0.3 becomes 0.
             map->addLoopClosureLink(2, 3).weight = 1.7;
             map->addLoopClosureLink(3, 1).weight = -0.3;
             MapSlice::Builder builder;
             MapSlice slice;
             builder.reset(*map).addKeyFrame(2).addFixedKeyFrame(3).addKeyFrame(1);
             builder.addObservedMapPoints(1).build(slice);
             MapSlice::MergeContext context;
             // With the same map on both sides the poses do not change, so a moved point shows a
             // recomputation from depth and not a correction of the pose.
             context.source = map.get();
             context.target = map.get();
             MapSlice::mergeSubMap(slice, context);
             // Key frame 2 at x = 2 with depth 4 gives (2, 0, 4), in place of the (2, 0, 5) set by
             // observe.
             EXPECT_TRUE(map->getMapPoint(2).position.isApprox(Eigen::Vector3d(2, 0, 4)));
             EXPECT_EQ(map->getMapPoint(3).position, Eigen::Vector3d(3, 0, 5));
             EXPECT_EQ(map->getMapPoint(4).position, Eigen::Vector3d(4, 0, 5));
             EXPECT_EQ(map->getMapPoint(1).position, Eigen::Vector3d(1, 0, 5));
             EXPECT_EQ(map->getLoopClosureLink(2, 3).weight, 1.0);
             EXPECT_EQ(map->getLoopClosureLink(3, 1).weight, 0.0);
             EXPECT_EQ(map->getKeyFrame(2, false).pose.translation, Eigen::Vector3d(2, 0, 0));
             // Only point 2 got a new position. The set checked below is wider: it also holds
             // slice point 1 and points 3 and 4, which kept theirs.
             EXPECT_EQ(context.updatedMapPointCount, 1);
             // Key frames 1 and 2 count although their poses are unchanged, since no threshold was
             // set here. The fixed key frame 3 does not count.
             EXPECT_EQ(context.movedKeyFrameCount, 2);
             EXPECT_EQ(context.updatedMapPoints, (std::set<int>{1, 2, 3, 4}));
         }},
        {"below both thresholds the points stay, the pose and the link weights are copied",
         [] {
             auto map = chainMap(2);
             observe(*map, 1, 1);
             observe(*map, 2, 2);
             map->addLoopClosureLink(1, 2).weight = 0.5;
             MapSlice::Builder builder;
             MapSlice slice;
             builder.reset(*map).addAllKeyFrames(false).addCameras(true).build(slice);
             auto source = slam::createMap();
             MapSlice::copySubMap(slice, *map, *source);
             slam::KeyFrame& small = source->getKeyFrame(1, false);
             // A shift of 0.005 is under 0.01 and a turn of 0.5 degrees is under 1, so key frame 1
             // does not count as moved.
             small.pose = turnedPose(small.pose, Eigen::Vector3d(0.005, 0, 0), 0.5);
             slam::KeyFrame& large = source->getKeyFrame(2, false);
             // A shift of 0.02 passes the translation limit while the turn is zero, so one
             // exceeded threshold is enough.
             large.pose = turnedPose(large.pose, Eigen::Vector3d(0.02, 0, 0), 0);
             source->getLoopClosureLink(1, 2).weight = -0.3;
             MapSlice::MergeContext context;
             context.source = source.get();
             context.target = map.get();
             context.minTranslation = 0.01f;
             context.minRotationDegrees = 1;
             context.rigidPointUpdate = true;
             MapSlice::mergeSubMap(slice, context);
             // The thresholds decide about dependent points, not about poses. Point 1 stays,
             // although key frame 1 still takes over its small change below.
             EXPECT_EQ(map->getMapPoint(1).position, Eigen::Vector3d(1, 0, 5));
             // The rigid update applies the key frame's own motion to the point: 2 + 0.02 = 2.02
             // on x.
             EXPECT_TRUE(map->getMapPoint(2).position.isApprox(Eigen::Vector3d(2.02, 0, 5)));
             EXPECT_TRUE(map->getKeyFrame(1, false).pose.rotation.isApprox(small.pose.rotation));
             EXPECT_EQ(map->getKeyFrame(1, false).pose.translation, small.pose.translation);
             EXPECT_EQ(map->getLoopClosureLink(1, 2).weight, 0.0);
             EXPECT_EQ(context.movedKeyFrameCount, 1);
             EXPECT_EQ(context.updatedMapPointCount, 1);
         }},
        {"a builder without a map and a copy into the source are refused",
         [] {
             auto map = chainMap(1);
             // reset is not called, so the builder has no map to read from.
             MapSlice::Builder builder;
             EXPECT_EQ(test_support::messageOf([&] { builder.addAllKeyFrames(true); }),
                       "Tavirel error: x:" + std::to_string(slam::kCheckMapSliceBuilderDetached));
             MapSlice slice;
             slice.variables.push_back(kf(1));
             EXPECT_EQ(test_support::messageOf([&] { MapSlice::copySubMap(slice, *map, *map); }),
                       "Tavirel error: x:" + std::to_string(slam::kCheckMapSliceCopyIntoSource));
             // The refusal comes before any change: the map still has its one key frame.
             EXPECT_EQ(map->keyFrameCount(), 1u);
         }},
        {"setFromMap of an empty slice takes every camera, key frame and point, and the fixed set",
         [] {
             auto map = chainMap(2);
             observe(*map, 1, 7);
             MapSlice given;
             // The given slice has a fixed set but no variables. An empty variable list stands for
             // the whole map, while the fixed set is still taken over.
             given.fixed.insert(kf(2));
             MapSlice slice;
             slice.setFromMap(*map, &given);
             EXPECT_EQ(describe(slice.variables), "c0 k1 k2 p7 ");
             EXPECT_TRUE(slice.isKeyFrameFixed(2));
             EXPECT_EQ(slice.anchorKeyFrameId, -1);
             // Once the given slice lists a variable, that list is used as it is and nothing else
             // from the map is added.
             given.variables.push_back(kf(1));
             given.anchorKeyFrameId = 1;
             slice.setFromMap(*map, &given);
             EXPECT_EQ(describe(slice.variables), "k1 ");
             EXPECT_EQ(slice.anchorKeyFrameId, 1);
         }},
    };
    for (const EdgeCase& c : cases) {
        // Adds the case name to a failure message. The cases build their own maps, so they do not
        // depend on the order in which they run.
        SCOPED_TRACE(c.name);
        c.run();
    }
}

TEST(MapSliceTest, CountObservingKeyFrames) {
    auto map = chainMap(4);
    observe(*map, 1, 1);
    // A second key point in the same observation. It must not make key frame 3 count as two
    // observers.
    observe(*map, 3, 1).keyPoints.push_back({0, 1, 1});
    observe(*map, 4, 1);
    MapSlice::Builder builder;
    // Key frame 4 sees the point but is not in the slice, and key frame 2 is in the slice but does
    // not see it. That leaves 1 and 3: a count of 2 with largest id 3.
    builder.reset(*map).addKeyFrame(1).addKeyFrame(3).addKeyFrame(2);
    const auto counted = builder.countObservingKeyFrames(1);
    EXPECT_EQ(counted.count, 2);
    EXPECT_EQ(counted.largestKeyFrameId, 3);
    EXPECT_EQ(counted.largestReferenceCount, 2);
    // An unknown point gives zeros and does not throw.
    const auto none = builder.countObservingKeyFrames(99);
    EXPECT_EQ(none.count + none.largestKeyFrameId + none.largestReferenceCount, 0);
}

// A 50-key-frame slice copied out, moved as a whole by a rigid transform
// (as an optimiser may move a gauge-free problem) and merged back: rigidly and
// from depth, with and without thresholds.
TEST(MapSliceTest, CopyThenMergeAFiftyKeyFrameSlice) {
    test_support::SyntheticMapOptions options;
    options.keyFrames = 50;
    options.mapPoints = 600;
    options.depth = true;
    options.loopLinks = true;
    options.odometryLinks = true;
    // 0.03 radians is about 1.7 degrees, so this motion exceeds the 1 degree limit used in the
    // threshold cases.
    const util::SE3 moved(Eigen::Vector3d(0.2, -0.1, 0.05),
                          Eigen::Quaterniond(Eigen::AngleAxisd(0.03, Eigen::Vector3d::UnitZ())));
    struct Case {
        const char* name;
        bool rigid;
        float minTranslation;
        float minRotationDegrees;
        // Key frames 1-25 are moved by `moved`, the others by a tenth of a
        // millimetre, below the thresholds when they are set.
        bool keyFramesOnly;
    };
    const Case cases[] = {
        {"rigid, no thresholds, points in the slice", true, 0, 0, false},
        {"rigid, no thresholds, key frames only", true, 0, 0, true},
        {"from depth, no thresholds, key frames only", false, 0, 0, true},
        {"rigid, thresholds, key frames only", true, 0.01f, 1.0f, true},
        {"from depth, thresholds, key frames only", false, 0.01f, 1.0f, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::SyntheticMap synthetic = test_support::makeSyntheticMap(options);
        slam::Map& map = *synthetic.map;
        MapSlice::Builder builder;
        MapSlice slice;
        builder.reset(map).addFixedCameras().addAllKeyFrames(false);
        // The empty list asks for the whole set of map points; the point count of the copy is
        // checked against this below.
        if (!c.keyFramesOnly)
            builder.addMapPoints({});
        builder.build(slice);
        auto copy = slam::createMap();
        MapSlice::copySubMap(slice, map, *copy);
        ASSERT_EQ(copy->keyFrameCount(), 50u);
        EXPECT_EQ(copy->cameraCount(), 2u);
        EXPECT_EQ(copy->mapPointCount(), c.keyFramesOnly ? 0u : map.mapPointCount());
        std::size_t links = 0;
        for (const auto& entry : copy->odometryLinks())
            links += entry.second.kind() == slam::OdometryLink::kRelativePose;
        // A chain of 50 key frames has 49 links between neighbours.
        EXPECT_EQ(links, 49u);
        EXPECT_EQ(copy->loopClosureLinks(50).size(), 1u);

        const bool thresholds = c.minTranslation > 0;
        for (auto& entry : copy->keyFrames()) {
            util::SE3& pose = entry.second.pose;
            // Without thresholds all 50 key frames get the large motion. With them, key frames 26
            // to 50 shift by 0.0001 only, well under the limit of 0.01.
            if (!thresholds || entry.first <= 25)
                pose = util::SE3::compose(moved, pose);
            else
                pose.translation.x() += 1e-4;
        }
        // The points follow the key frames, so the problem moves as one piece. In the cases with
        // key frames only the copy has no points and this loop does nothing.
        for (auto& entry : copy->mapPoints())
            entry.second.position = util::SE3::transformPoint(moved, entry.second.position);
        // Keeps the positions from before the merge, since mergeSubMap overwrites them in map and
        // the expected values start from them.
        std::map<int, Eigen::Vector3d> points;
        for (const auto& entry : map.mapPoints())
            points[entry.first] = entry.second.position;

        MapSlice::MergeContext context;
        context.source = copy.get();
        context.target = &map;
        context.minTranslation = c.minTranslation;
        context.minRotationDegrees = c.minRotationDegrees;
        context.rigidPointUpdate = c.rigid;
        MapSlice::mergeSubMap(slice, context);

        for (const auto& entry : map.keyFrames()) {
            const util::SE3& s = copy->getKeyFrame(entry.first, false).pose;
            // Poses are compared exactly and for all key frames, since those under the thresholds
            // are copied as well.
            EXPECT_EQ(entry.second.pose.translation, s.translation);
        }
        EXPECT_EQ(context.movedKeyFrameCount, thresholds ? 25 : 50);
        // Every point is seen by some key frame; the first moved one in slice
        // order decides.
        int checked = 0;
        for (const auto& entry : map.mapPoints()) {
            const int id = entry.first;
            int first = 0;
            // Looks for the first observer that counts as moved. If there is none, first stays 0
            // and the point is expected at its old position.
            for (const int k : map.getObservingKeyFrameIds(id))
                if (!thresholds || k <= 25) {
                    first = k;
                    break;
                }
            Eigen::Vector3d expected = points[id];
            if (!c.keyFramesOnly) {
                expected = copy->getMapPoint(id).position;
            } else if (first != 0) {
                if (c.rigid) {
                    // The moved key frames share one motion, so the rigid result is the same
                    // whichever observer is used.
                    expected = util::SE3::transformPoint(moved, points[id]);
                } else {
                    // Here the choice of observer matters, because the depths and key points of
                    // two key frames need not give exactly the same point. The pose is the new one
                    // from the copy, while the observation and cameras come from the target map.
                    ASSERT_TRUE(map.getObservation(first, id).pointFromDepth(
                        copy->getKeyFrame(first, false).pose, map, expected));
                }
            }
            EXPECT_TRUE(entry.second.position.isApprox(expected, 1e-9))
                << "point " << id << " first moved observer " << first;
            ++checked;
        }
        // Guards against a synthetic map with hardly any points, on which the loop above would
        // pass without testing much.
        EXPECT_GT(checked, 500);
        // Counts the points with at least one moved observer. These are the ones the merge must
        // touch when the slice holds no points of its own.
        int dependent = 0;
        for (const auto& entry : map.mapPoints()) {
            for (const int k : map.getObservingKeyFrameIds(entry.first))
                if (!thresholds || k <= 25) {
                    ++dependent;
                    break;
                }
        }
        if (c.keyFramesOnly) {
            EXPECT_EQ(int(context.updatedMapPoints.size()), dependent);
            EXPECT_EQ(context.updatedMapPointCount, dependent);
        } else {
            // The slice's own points are written from the source, never moved again.
            EXPECT_EQ(context.updatedMapPoints.size(), map.mapPointCount());
            EXPECT_EQ(context.updatedMapPointCount, 0);
        }
    }
}

}  // namespace
