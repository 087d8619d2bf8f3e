/*
 * GoogleTest cases that pin down how slam::Map behaves: which records disappear together, which
 * orders its tables and lists keep, and which exception text a failed lookup gives. A test builds
 * its map with createMap and small helpers that chain key frames and add observations, changes it,
 * then reads it back through the public accessors. Candidate, removal and link merging come first,
 * then cascades, states and failing accessors. The bulk operations come last and are compared with
 * maps built record by record. Expected values depend on insertion order and on the chosen ids, so
 * changing a setup line usually means recomputing the checks after it.
 */
#include "slam/map.hpp"

#include <cmath>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/expect_error.hpp"
#include "tests/support/forwarding_map.hpp"
#include "util/check_ids.hpp"

namespace {

using test_support::errorOf;
using test_support::messageOf;

// These texts are compared in full, so they reveal which kind of lookup failed and not just that
// one did. Key frames, cameras, points, landmarks and odometry links report the first, observation
// lists and observer sets the second, descriptor stores the third, and views indexed past their
// end the last.
const std::string kMapKey = "invalid map<K, T> key";
const std::string kUnorderedKey = "invalid unordered_map<K, T> key";
const std::string kAbslKey = "absl::container_internal::raw_hash_map<>::at";
const std::string kVectorSubscript = "invalid vector subscript";

// Builds the text expected from a failed internal check; the check number is the only part that
// varies, so internal(12) ends in "x:12".
std::string internal(int check) {
    return "Tavirel error: x:" + std::to_string(check);
}

// Collects the keys in iteration order without sorting, so comparing the result with a literal
// list tests the order as well as the membership.
template <class Range>
std::vector<int> keysOf(const Range& range) {
    std::vector<int> keys;
    for (const auto& entry : range)
        keys.push_back(entry.first);
    return keys;
}

// Key frames `ids` in a chain, each one's previous the one before, time = id.
void addChain(slam::Map& map, const std::vector<int>& ids) {
    // The first id gets no previous, even when the map already holds key frames, so a second call
    // on the same map starts a separate chain. For {1, 2, 3} the result is 2 after 1 and 3 after
    // 2.
    const slam::KeyFrame* previous = nullptr;
    for (int id : ids) {
        // The address is kept and read again after the next addKeyFrame, so this relies on stored
        // key frames staying where they are when another is added.
        slam::KeyFrame& keyFrame = map.addKeyFrame(id);
        keyFrame.time = id;
        if (previous != nullptr)
            map.setPreviousKeyFrame(id, previous->id);
        previous = &keyFrame;
    }
}

// Creates the point on first use, which lets several key frames observe the same point by
// repeating its id. The key frame is not created here, so callers add it first, either stored or
// as the candidate.
void observe(slam::Map& map, int keyFrameId, int mapPointId) {
    if (!map.hasMapPoint(mapPointId))
        map.addMapPoint(mapPointId);
    map.addObservation(keyFrameId, mapPointId).keyPoints.push_back({0, 1, 2});
}

util::SE3 rotation(double angle, const Eigen::Vector3d& axis, const Eigen::Vector3d& t) {
    // AngleAxisd needs a unit axis, and callers pass ones such as (0, 1, 1) with length sqrt(2),
    // hence the normalisation.
    return util::SE3(t, Eigen::Quaterniond(Eigen::AngleAxisd(angle, axis.normalized())));
}

// Walks one map through the candidate's states. Steps run on what the previous ones left, so they
// cannot be reordered: "remove stored 7" needs 7 committed and 9 pending, and shows that removing
// a stored key frame leaves the candidate alone.
TEST(MapCandidate, Lifecycle) {
    struct Step {
        const char* name;
        std::function<void(slam::Map&)> action;
        bool candidateAfter;
        // Counts stored key frames only. Creating 8 with 7 stored therefore leaves 1, and removing
        // candidate 9 leaves the count at 0.
        std::size_t keyFramesAfter;
    };
    const std::vector<Step> steps = {
        {"new map", [](slam::Map&) {}, false, 0},
        {"create 7", [](slam::Map& m) { m.createCandidateKeyFrame(7); }, true, 0},
        {"commit 7", [](slam::Map& m) { m.commitCandidateKeyFrame(); }, false, 1},
        {"create 8", [](slam::Map& m) { m.createCandidateKeyFrame(8); }, true, 1},
        {"discard 8", [](slam::Map& m) { m.discardCandidateKeyFrame(); }, false, 1},
        {"discard again", [](slam::Map& m) { m.discardCandidateKeyFrame(); }, false, 1},
        {"create 9", [](slam::Map& m) { m.createCandidateKeyFrame(9); }, true, 1},
        {"remove stored 7", [](slam::Map& m) { m.removeKeyFrame(7, true); }, true, 0},
        {"remove candidate 9", [](slam::Map& m) { m.removeKeyFrame(9, true); }, false, 0},
        {"create 10", [](slam::Map& m) { m.createCandidateKeyFrame(10); }, true, 0},
        {"clear", [](slam::Map& m) { m.clear(); }, false, 0},
    };
    auto map = slam::createMap();
    for (const Step& step : steps) {
        step.action(*map);
        // The step name is the only hint to the failing row, and since the state carries over, a
        // wrong step can make later rows fail too.
        EXPECT_EQ(map->candidateKeyFrame() != nullptr, step.candidateAfter) << step.name;
        EXPECT_EQ(map->keyFrameCount(), step.keyFramesAfter) << step.name;
    }
}

// The boolean argument decides whether the candidate takes part in a lookup. Until the commit it
// is reachable only with true, and neither the count nor the key frame table shows it.
TEST(MapCandidate, VisibleOnlyWhenIncluded) {
    auto map = slam::createMap();
    slam::KeyFrame* candidate = map->createCandidateKeyFrame(7);
    candidate->time = 1.5;
    EXPECT_EQ(map->candidateKeyFrame(), candidate);
    // The same miss has two outcomes: getKeyFrame throws, while findKeyFrame returns null.
    EXPECT_EQ(errorOf<std::out_of_range>([&] { map->getKeyFrame(7, false); }), kMapKey);
    EXPECT_EQ(map->findKeyFrame(7, false), nullptr);
    EXPECT_EQ(&map->getKeyFrame(7, true), candidate);
    EXPECT_EQ(map->findKeyFrame(7, true), candidate);
    EXPECT_EQ(map->keyFrameCount(), 0u);
    EXPECT_TRUE(map->keyFrames().empty());
    // Records made under the candidate's id belong to the stored key frame.
    observe(*map, 7, 100);
    // The 3 is a marker. Reading it back after the commit shows that the state filed under id 7
    // was carried over and not created afresh.
    map->addVelocityBias(7).values[0] = 3;
    // From here on the checks use the returned reference and not the earlier candidate pointer, so
    // the test does not require the key frame to keep its address when it is stored.
    slam::KeyFrame& stored = map->commitCandidateKeyFrame();
    EXPECT_EQ(&map->getKeyFrame(7, false), &stored);
    EXPECT_EQ(&map->getKeyFrame(7, true), &stored);
    EXPECT_EQ(stored.time, 1.5);
    EXPECT_EQ(map->observedMapPointIds(7), std::vector<int>{100});
    EXPECT_EQ(map->getVelocityBias(7).values[0], 3);
    EXPECT_EQ(map->keyFrameCount(), 1u);
}

// Files one record of many kinds under candidate 2, then discards it. Key frame 1 shares some of
// them, which separates what belongs to the candidate alone from what must survive.
TEST(MapCandidate, DiscardRemovesWhatWasStoredUnderItsId) {
    auto map = slam::createMap();
    addChain(*map, {1});
    observe(*map, 1, 50);
    map->createCandidateKeyFrame(2);
    map->setPreviousKeyFrame(2, 1);
    map->addOdometryLink(1, 2);
    // Point 50 is also seen by key frame 1 and must stay with one observer left; point 51 is seen
    // by the candidate alone and must go with it.
    observe(*map, 2, 50);
    observe(*map, 2, 51);
    map->addLandmark(5);
    // The candidate is the only observer of landmark 5, so the landmark itself has to vanish with
    // the discard.
    map->addLandmarkObservation(2, 5, 0);
    map->addKeyFramePoseSample(2).initKind3();
    map->addKeyFrameDescriptors(2);
    map->addKeyFrameMotion(2);
    map->addVelocityBias(2);
    // Links run both ways because the one from 1 to 2 is filed under key frame 1. Clearing only
    // the candidate's own entry would leave it behind.
    map->addLoopClosureLink(2, 1);
    map->addLoopClosureLink(1, 2);
    map->discardCandidateKeyFrame();

    EXPECT_EQ(map->candidateKeyFrame(), nullptr);
    EXPECT_FALSE(map->hasOdometryLink(1, 2));
    EXPECT_TRUE(map->hasMapPoint(50));
    EXPECT_FALSE(map->hasMapPoint(51));
    EXPECT_EQ(map->mapPointObservationCount(50), 1u);
    EXPECT_FALSE(map->hasLandmark(5));
    EXPECT_TRUE(map->keyFramePoseSamples(2).empty());
    EXPECT_FALSE(map->hasKeyFrameDescriptors(2));
    EXPECT_FALSE(map->hasKeyFrameMotion(2));
    EXPECT_FALSE(map->hasVelocityBias(2));
    EXPECT_FALSE(map->hasLoopClosureLink(1, 2));
    // A key frame without loop closures gives an empty result here, whereas the observation list
    // of an unknown key frame throws, as the next check shows.
    EXPECT_TRUE(map->loopClosureLinks(2).empty());
    EXPECT_EQ(errorOf<std::out_of_range>([&] { map->observedMapPointIds(2); }), kUnorderedKey);
}

TEST(MapKeyFrames, AddingUnderATakenIdIsRefused) {
    auto map = slam::createMap();
    addChain(*map, {1, 2});
    observe(*map, 2, 10);
    observe(*map, 2, 11);
    // addChain set the time to 2, so the 4 is a marker that a re-initialised key frame would lose.
    map->getKeyFrame(2, false).time = 4;
    const std::string refused = internal(util::kCheckKeyFrameIdTaken);
    EXPECT_EQ(errorOf<std::runtime_error>([&] { map->addKeyFrame(2); }), refused);
    EXPECT_EQ(errorOf<std::runtime_error>([&] { map->createCandidateKeyFrame(2); }), refused);
    // A pending candidate's id counts as taken too, so adding 3 as an ordinary key frame has to
    // fail while the candidate and its observation of point 12 remain.
    map->createCandidateKeyFrame(3);
    observe(*map, 3, 12);
    EXPECT_EQ(errorOf<std::runtime_error>([&] { map->addKeyFrame(3); }), refused);
    // Nothing was re-initialised: the lists still name their records.
    EXPECT_EQ(map->getKeyFrame(2, false).time, 4);
    EXPECT_EQ(map->getKeyFrame(2, false).previous, &map->getKeyFrame(1, false));
    EXPECT_EQ(map->observedMapPointIds(2), (std::vector<int>{10, 11}));
    EXPECT_EQ(map->observedMapPointIds(3), std::vector<int>{12});
    EXPECT_EQ(map->keyFrameObservations(2).size(), 2u);
    // Asserted, not just expected, because the next line dereferences the pointer.
    ASSERT_NE(map->candidateKeyFrame(), nullptr);
    EXPECT_EQ(map->candidateKeyFrame()->id, 3);
}

// Creating candidate 3 while 2 is pending has to clean up exactly as an explicit discard would:
// point 20, the link from 1 to 2 and the velocity bias of 2 all go.
TEST(MapKeyFrames, PendingCandidateIsDiscardedByTheNextOne) {
    auto map = slam::createMap();
    addChain(*map, {1});
    map->createCandidateKeyFrame(2);
    map->setPreviousKeyFrame(2, 1);
    map->addOdometryLink(1, 2);
    observe(*map, 2, 20);
    map->addVelocityBias(2);
    map->createCandidateKeyFrame(3);
    EXPECT_FALSE(map->hasMapPoint(20));
    EXPECT_FALSE(map->hasOdometryLink(1, 2));
    EXPECT_FALSE(map->hasVelocityBias(2));
    EXPECT_EQ(map->candidateKeyFrame()->id, 3);
    // The new candidate must not take over the previous pointer that was set on the one it
    // replaced.
    EXPECT_EQ(map->candidateKeyFrame()->previous, nullptr);
}

// Ids go in out of order throughout, so a container that sorts and one that keeps insertion order
// give visibly different results.
TEST(MapOrders, TablesAscendAndListsKeepInsertionOrder) {
    auto map = slam::createMap();
    for (int id : {5, 1, 9, 3})
        map->addKeyFrame(id);
    EXPECT_EQ(keysOf(map->keyFrames()), (std::vector<int>{1, 3, 5, 9}));
    EXPECT_EQ(keysOf(map->keyFramesReversed()), (std::vector<int>{9, 5, 3, 1}));
    // Calls through this reference select the const overloads, which have to give the same orders
    // as the non-const ones.
    const slam::Map& constant = *map;
    EXPECT_EQ(keysOf(constant.keyFrames()), (std::vector<int>{1, 3, 5, 9}));
    EXPECT_EQ(keysOf(constant.keyFramesReversed()), (std::vector<int>{9, 5, 3, 1}));
    for (int id : {8, 2, 4})
        map->addCamera(id);
    EXPECT_EQ(keysOf(map->cameras()), (std::vector<int>{2, 4, 8}));
    for (int id : {30, 10, 20})
        map->addLandmark(id);
    EXPECT_EQ(keysOf(map->landmarks()), (std::vector<int>{10, 20, 30}));

    // One insertion sequence feeds two orders: the point table ascends to 7, 12, 40, 300, while
    // key frame 5's list stays 40, 7, 300, 12.
    for (int id : {40, 7, 300, 12})
        observe(*map, 5, id);
    EXPECT_EQ(keysOf(map->mapPoints()), (std::vector<int>{7, 12, 40, 300}));
    EXPECT_EQ(map->observedMapPointIds(5), (std::vector<int>{40, 7, 300, 12}));
    std::vector<int> viewed;
    for (const slam::MapPointObservation& o : constant.keyFrameObservations(5))
        viewed.push_back(o.mapPointId);
    EXPECT_EQ(viewed, (std::vector<int>{40, 7, 300, 12}));
    // Removal closes the gap without reordering: 12 moves from index 3 to index 2, and the view
    // has to agree with the id list.
    map->removeObservation(5, 300);
    EXPECT_EQ(map->observedMapPointIds(5), (std::vector<int>{40, 7, 12}));
    EXPECT_EQ(map->keyFrameObservations(5)[2].mapPointId, 12);

    // Key frame 5 already observes point 7 from the loop above, so adding 9, 1 and 3 should give
    // the ascending observers 1, 3, 5, 9.
    for (int k : {9, 1, 3})
        observe(*map, k, 7);
    EXPECT_EQ(std::vector<int>(map->getObservingKeyFrameIds(7).begin(),
                               map->getObservingKeyFrameIds(7).end()),
              (std::vector<int>{1, 3, 5, 9}));

    // The camera is part of a landmark observation's identity: landmark 30 seen by cameras 1 and 0
    // makes two entries, which are not grouped but stay where they were inserted.
    map->addLandmarkObservation(1, 30, 1);
    map->addLandmarkObservation(1, 10, 0);
    map->addLandmarkObservation(1, 30, 0);
    std::vector<std::pair<int, int>> landmarkOrder;
    for (const slam::LandmarkObservation& o : map->keyFrameLandmarkObservations(1))
        landmarkOrder.emplace_back(o.landmarkId, o.cameraId);
    EXPECT_EQ(landmarkOrder, (std::vector<std::pair<int, int>>{{30, 1}, {10, 0}, {30, 0}}));

    // Links sort by their first id and then by their second, so (1, 2) comes before (1, 5) and
    // both before (2, 3). Key frame 2 is not in this map, which shows that adding a link does not
    // require its ends to exist.
    for (const auto& link : std::vector<std::pair<int, int>>{{2, 3}, {1, 5}, {1, 2}})
        map->addOdometryLink(link.first, link.second);
    std::vector<std::pair<int, int>> links;
    for (const auto& entry : map->odometryLinks())
        links.push_back(entry.first);
    EXPECT_EQ(links, (std::vector<std::pair<int, int>>{{1, 2}, {1, 5}, {2, 3}}));

    // Loop closures of one key frame ascend by target id, unlike its observation lists.
    for (int to : {9, 3, 5})
        map->addLoopClosureLink(1, to);
    EXPECT_EQ(keysOf(map->loopClosureLinks(1)), (std::vector<int>{3, 5, 9}));

    // Pose samples are a list, so a key frame may hold several and they come back as added, 3, 1,
    // 4, 2, not sorted by kind.
    for (int kind : {3, 1, 4, 2})
        map->addKeyFramePoseSample(9).kind = kind;
    std::vector<int> kinds;
    for (const slam::KeyFramePoseSample& s : constant.keyFramePoseSamples(9))
        kinds.push_back(s.kind);
    EXPECT_EQ(kinds, (std::vector<int>{3, 1, 4, 2}));
}

// One removal on a fresh map. The rule the cases trace is that a key frame touched by one odometry
// link goes together with that link, and the key frame after it is tied to its predecessor; with a
// link on both sides the removal is refused and nothing changes.
struct ChainRemovalCase {
    const char* name;
    std::vector<int> chain;                        // key frames linked by previous
    // Zero stands for no previous key frame, here and in previousAfter, so no case may use 0 as a
    // real id.
    std::vector<std::pair<int, int>> extraFrames;  // (id, previous id or 0) outside the chain order
    std::vector<std::pair<int, int>> links;
    bool candidateAfterLast;  // a candidate 100 whose previous is the chain's last key frame
    // May be 100, the candidate's own id, because the removal is called with the candidate
    // included.
    int removed;
    std::string error;                               // empty: the removal succeeds
    std::vector<std::pair<int, int>> previousAfter;  // (id, previous id or 0)
    // Listed in ascending order, since it is compared directly with the sorted link table.
    std::vector<std::pair<int, int>> linksAfter;
};

TEST(MapKeyFrames, ChainRemoval) {
    const std::string twoLinks = internal(util::kCheckKeyFrameRemovalTwoLinks);
    // Two rows traced: removing 2 from 1, 2, 3 with only link (1, 2) drops that link and makes 1
    // the previous of 3. In "successor out of id order", 3 has no previous and must keep none,
    // while 4, which followed 2, must now follow 1.
    const std::vector<ChainRemovalCase> cases = {
        {"middle, link to it only", {1, 2, 3}, {}, {{1, 2}}, false, 2, "", {{1, 0}, {3, 1}}, {}},
        {"middle, link from it only", {1, 2, 3}, {}, {{2, 3}}, false, 2, "", {{1, 0}, {3, 1}}, {}},
        {"middle, both links",
         {1, 2, 3},
         {},
         {{1, 2}, {2, 3}},
         false,
         2,
         twoLinks,
         {{1, 0}, {2, 1}, {3, 2}},
         {{1, 2}, {2, 3}}},
        {"first", {1, 2, 3}, {}, {{1, 2}, {2, 3}}, false, 1, "", {{2, 0}, {3, 2}}, {{2, 3}}},
        {"last", {1, 2, 3}, {}, {{1, 2}, {2, 3}}, false, 3, "", {{1, 0}, {2, 1}}, {{1, 2}}},
        {"next by id has no previous",
         {1, 2},
         {{3, 0}},
         {{1, 2}},
         false,
         2,
         "",
         {{1, 0}, {3, 0}},
         {}},
        // After merged map updates the key frame that follows need not be
        // the next one by id.
        {"successor out of id order",
         {1, 2},
         {{3, 0}, {4, 2}},
         {{2, 4}},
         false,
         2,
         "",
         {{1, 0}, {3, 0}, {4, 1}},
         {}},
        {"candidate's predecessor",
         {1, 2},
         {},
         {{1, 2}, {2, 100}},
         true,
         2,
         twoLinks,
         {{1, 0}, {2, 1}, {100, 2}},
         {{1, 2}, {2, 100}}},
        {"candidate's predecessor, one link",
         {1, 2},
         {},
         {{2, 100}},
         true,
         2,
         "",
         {{1, 0}, {100, 1}},
         {}},
        {"candidate itself",
         {1, 2},
         {},
         {{1, 2}, {2, 100}},
         true,
         100,
         "",
         {{1, 0}, {2, 1}},
         {{1, 2}}},
    };
    for (const ChainRemovalCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto map = slam::createMap();
        addChain(*map, c.chain);
        for (const auto& extra : c.extraFrames) {
            map->addKeyFrame(extra.first).time = extra.first;
            if (extra.second != 0)
                map->setPreviousKeyFrame(extra.first, extra.second);
        }
        // The candidate is created before the links are added, and its previous is the last id of
        // the chain, so removing that id also exercises relinking a key frame outside the stored
        // table.
        if (c.candidateAfterLast) {
            map->createCandidateKeyFrame(100);
            map->setPreviousKeyFrame(100, c.chain.back());
        }
        for (const auto& link : c.links)
            map->addOdometryLink(link.first, link.second);
        // Each chained key frame gets a point of its own, for example 1002 for key frame 2.
        // Whether that point still exists later tells whether the removal cascaded.
        for (int id : c.chain)
            observe(*map, id, 1000 + id);

        const std::string error = messageOf([&] { map->removeKeyFrame(c.removed, true); });
        // messageOf gives "<no error>" when nothing was thrown, so an empty error in the table is
        // translated before the comparison.
        EXPECT_EQ(error, c.error.empty() ? "<no error>" : c.error);
        for (const auto& expected : c.previousAfter) {
            // The lookup includes the candidate because 100 appears among the expected ids; a
            // predecessor is looked up without it, as it must be a stored key frame.
            const slam::KeyFrame& keyFrame = map->getKeyFrame(expected.first, true);
            if (expected.second == 0) {
                EXPECT_EQ(keyFrame.previous, nullptr) << expected.first;
            } else {
                EXPECT_EQ(keyFrame.previous, &map->getKeyFrame(expected.second, false))
                    << expected.first;
            }
        }
        std::vector<std::pair<int, int>> links;
        for (const auto& entry : map->odometryLinks())
            links.push_back(entry.first);
        EXPECT_EQ(links, c.linksAfter);
        // The key frame must still be found exactly when the removal was refused.
        EXPECT_EQ(map->findKeyFrame(c.removed, true) != nullptr, !c.error.empty());
        // The candidate was given no point of its own, so the check is made just for the chained
        // ids.
        if (c.removed < 100) {
            EXPECT_EQ(map->hasMapPoint(1000 + c.removed), !c.error.empty());
        }
    }
}

// Shows the way past the two-link refusal: removing 2 directly fails, while merging its two links
// replaces them with (1, 3), takes key frame 2 out and makes 1 the previous of 3.
TEST(MapKeyFrames, MergingLinksKeepsTheChainLinked) {
    auto map = slam::createMap();
    addChain(*map, {1, 2, 3});
    map->addOdometryLink(1, 2);
    map->addOdometryLink(2, 3);
    EXPECT_EQ(messageOf([&] { map->removeKeyFrame(2, false); }),
              internal(util::kCheckKeyFrameRemovalTwoLinks));
    slam::mergeOdometryLinks(1, 2, 3, *map);
    std::vector<std::pair<int, int>> links;
    for (const auto& entry : map->odometryLinks())
        links.push_back(entry.first);
    EXPECT_EQ(links, (std::vector<std::pair<int, int>>{{1, 3}}));
    EXPECT_EQ(map->findKeyFrame(2, false), nullptr);
    EXPECT_EQ(map->getKeyFrame(3, false).previous, &map->getKeyFrame(1, false));
}

// Checks the numbers in a merged link, with 1 to 2 carrying P and 2 to 3 carrying Q. The expected
// pose is compose(Q, P), and the statistics are added element by element.
TEST(MapKeyFrames, MergeOdometryLinks) {
    const util::SE3 identity;
    const util::SE3 p = rotation(0.4, {1, 0, 0}, {1, 2, 3});
    const util::SE3 q = rotation(-0.7, {0, 1, 1}, {-1, 0.5, 2});
    slam::LinkStatistics ascending{}, descending{};
    // Filled with 1 to 18 against 18 to 1, so each pair adds up to 19: index 0 gives 1 + 18 and
    // index 17 gives 18 + 1. Keeping just one side, or pairing the wrong elements, would break the
    // constant sum.
    std::iota(ascending.begin(), ascending.end(), 1.0f);
    for (int i = 0; i < 18; ++i)
        descending[static_cast<std::size_t>(i)] = 18.0f - i;
    struct Case {
        const char* name;
        util::SE3 first, second;
        // Kind 1 is what setRelativePose leaves; 2 and 4 are reached by a further setter below.
        int firstKind, secondKind;  // set through the payload setters
        util::SE3 expected;
    };
    const std::vector<Case> cases = {
        {"identities", identity, identity, 1, 1, identity},
        {"Q after P", p, q, 1, 1, util::SE3::compose(q, p)},
        // Kinds are ignored: the pose and statistics fields are combined.
        {"other kinds", p, q, 2, 4, util::SE3::compose(q, p)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto map = slam::createMap();
        addChain(*map, {1, 2, 3});
        slam::OdometryLink& first = map->addOdometryLink(1, 2);
        // The pose is set first and the other payload after it. The expected result is the same as
        // for plain poses, so the later setter must leave the pose and statistics in place.
        first.setRelativePose(c.first, ascending);
        if (c.firstKind == 2)
            first.setImuSample(aft::ImuSample());
        slam::OdometryLink& second = map->addOdometryLink(2, 3);
        second.setRelativePose(c.second, descending);
        if (c.secondKind == 4)
            second.setVioFactor(slam::optimization::VioFactor());
        const slam::OdometryLink& merged = slam::mergeOdometryLinks(1, 2, 3, *map);
        // The returned reference must be the link stored in the map, not a copy of it.
        EXPECT_EQ(&merged, &map->getOdometryLink(1, 3));
        // The merged link has kind 1 whatever kinds went in.
        EXPECT_EQ(merged.kind(), 1);
        EXPECT_LT((merged.relativePose().translation - c.expected.translation).norm(), 1e-12);
        // Compares quaternion coefficients, so the sign counts as well: a quaternion and its
        // negation describe the same rotation but would not match here.
        EXPECT_TRUE(
            merged.relativePose().rotation.coeffs().isApprox(c.expected.rotation.coeffs(), 1e-12));
        for (float s : merged.statistics())
            EXPECT_EQ(s, 19.0f);
    }
    // Q ∘ P differs from P ∘ Q here, so the order is what was tested.
    EXPECT_FALSE(
        util::SE3::compose(q, p).translation.isApprox(util::SE3::compose(p, q).translation));

    // Only the first link exists this time. The merge has to throw before it changes anything, so
    // the link from 1 to 2 and key frame 2 must both still be there.
    auto map = slam::createMap();
    addChain(*map, {1, 2, 3});
    map->addOdometryLink(1, 2);
    EXPECT_EQ(errorOf<std::out_of_range>([&] { slam::mergeOdometryLinks(1, 2, 3, *map); }),
              kMapKey);
    EXPECT_TRUE(map->hasOdometryLink(1, 2));
    EXPECT_NE(map->findKeyFrame(2, false), nullptr);
}

TEST(MapCascades, MapPointGoesWithItsLastObservation) {
    auto map = slam::createMap();
    addChain(*map, {3, 5, 7});
    // Points 1 to 3 have two observers and survive losing one, while point 4 below has key frame 7
    // alone.
    for (int m : {1, 2, 3}) {
        observe(*map, 3, m);
        observe(*map, 5, m);
    }
    observe(*map, 7, 4);
    const std::uint8_t bytes[32] = {};
    // Gives point 4 a descriptor so that the checks can tell whether its descriptor store was
    // removed along with it.
    map->addMapPointDescriptor(4, slam::DescriptorObservationBase(), bytes, 32);

    map->removeObservation(7, 4);
    EXPECT_FALSE(map->hasMapPoint(4));
    EXPECT_FALSE(map->hasObservation(7, 4));
    // The two different texts show that both the observer set and the descriptor store of point 4
    // are gone, not merely emptied.
    EXPECT_EQ(errorOf<std::out_of_range>([&] { map->mapPointObservationCount(4); }), kUnorderedKey);
    EXPECT_EQ(errorOf<std::out_of_range>([&] { map->hasMapPointDescriptors(4); }), kAbslKey);

    // Shared points survive their observer's list being emptied.
    map->removeKeyFrameObservations(3);
    for (int m : {1, 2, 3}) {
        EXPECT_TRUE(map->hasMapPoint(m));
        EXPECT_FALSE(map->hasObservation(3, m));
        EXPECT_EQ(map->mapPointObservationCount(m), 1u);
    }
    // The list is emptied but still exists: an unknown key frame would throw here instead.
    EXPECT_TRUE(map->observedMapPointIds(3).empty());

    // removeMapPoints takes the point out of every list, keeping the rest's order.
    observe(*map, 3, 2);
    observe(*map, 3, 9);
    observe(*map, 3, 1);
    // Key frame 3 now lists 2, 9, 1 and key frame 5 lists 1, 2, 3, so dropping point 2 should
    // leave 9, 1 and 1, 3.
    map->removeMapPoint(2);
    EXPECT_EQ(map->observedMapPointIds(3), (std::vector<int>{9, 1}));
    EXPECT_EQ(map->observedMapPointIds(5), (std::vector<int>{1, 3}));
    EXPECT_FALSE(map->hasObservation(5, 2));

    slam::IdSet both = {1, 3};
    map->removeMapPoints(both);
    EXPECT_EQ(map->observedMapPointIds(3), std::vector<int>{9});
    EXPECT_TRUE(map->observedMapPointIds(5).empty());
    // Only point 9 is left: 4 went with its last observation, and 1, 2 and 3 were removed by id.
    EXPECT_EQ(map->mapPointCount(), 1u);

    // The last observer's removal takes its points.
    map->removeKeyFrame(3, false);
    EXPECT_FALSE(map->hasMapPoint(9));
}

// A batch removal leaves the map that removing its pairs one by one leaves:
// the same lists in the same order, the same observers and the same points.
TEST(MapCascades, BatchRemovalMatchesOneByOne) {
    // A builder and not a copy, so that both maps start out equal but share nothing.
    auto build = [] {
        auto map = slam::createMap();
        addChain(*map, {2, 4, 6, 8});
        for (int k : {2, 4, 6, 8}) {
            for (int m = 1; m <= 12; ++m) {
                // Leaves out a third of the pairs so that the lists differ between key frames. Key
                // frame 2 lacks points 1, 4, 7 and 10, which makes (2, 7) in the batch a pair that
                // does not exist.
                if ((m + k) % 3 != 0)
                    observe(*map, k, m);
            }
        }
        // Point 20 has a single observer and point 21 has two; the batch contains all three
        // observations, so both points must disappear.
        observe(*map, 6, 20);
        observe(*map, 2, 21);
        observe(*map, 8, 21);
        return map;
    };
    // Duplicates, pairs that do not exist and the last observations of 20 and 21.
    const std::vector<std::pair<int, int>> pairs = {{4, 1}, {2, 3},  {6, 20}, {4, 1}, {8, 21},
                                                    {2, 2}, {2, 21}, {6, 5},  {9, 1}, {4, 30},
                                                    {6, 7}, {8, 10}, {2, 7},  {8, 1}, {4, 2}};

    auto batch = build();
    auto single = build();
    batch->removeObservations(pairs);
    // removeObservation throws on an unknown point or key frame, while the batch passes over
    // missing pairs. The check bridges that difference, and also skips the second (4, 1).
    for (const auto& [k, m] : pairs) {
        if (single->hasObservation(k, m))
            single->removeObservation(k, m);
    }

    EXPECT_EQ(batch->mapPointCount(), single->mapPointCount());
    EXPECT_FALSE(batch->hasMapPoint(20));
    EXPECT_FALSE(batch->hasMapPoint(21));
    for (int k : {2, 4, 6, 8})
        EXPECT_EQ(batch->observedMapPointIds(k), single->observedMapPointIds(k)) << k;
    // Runs over ids 13 to 19 as well, which neither map ever held, so the range also covers points
    // missing on both sides.
    for (int m = 1; m <= 21; ++m) {
        // Has to stop the test on a mismatch, because asking for the observers of a missing point
        // would throw further down.
        ASSERT_EQ(batch->hasMapPoint(m), single->hasMapPoint(m)) << m;
        if (!single->hasMapPoint(m))
            continue;
        const auto b = batch->getObservingKeyFrameIds(m);
        const std::vector<int> fromBatch(b.begin(), b.end());
        const auto s = single->getObservingKeyFrameIds(m);
        EXPECT_EQ(fromBatch, std::vector<int>(s.begin(), s.end())) << m;
        for (int k : {2, 4, 6, 8})
            EXPECT_EQ(batch->hasObservation(k, m), single->hasObservation(k, m)) << k << " " << m;
    }
    for (const auto& [k, m] : pairs)
        EXPECT_FALSE(batch->hasObservation(k, m));

    // An empty batch changes nothing.
    batch->removeObservations({});
    EXPECT_EQ(batch->mapPointCount(), single->mapPointCount());
}

// Removed records are reused for the next ones: whatever the removal path,
// what is added afterwards starts out as new, with nothing of the old record.
TEST(MapCascades, RecordsAddedAfterARemovalStartNew) {
    // Each entry is a different way to make point 4 lose its twenty observers or be removed
    // outright. They share one set of checks, since the result must not depend on the path taken.
    const std::vector<std::pair<std::string, std::function<void(slam::Map&)>>> removals = {
        {"removeObservation",
         [](slam::Map& map) {
             for (int k = 1; k <= 20; ++k)
                 map.removeObservation(k, 4);
         }},
        {"removeKeyFrameObservations",
         [](slam::Map& map) {
             for (int k = 1; k <= 20; ++k)
                 map.removeKeyFrameObservations(k);
         }},
        {"removeMapPoint", [](slam::Map& map) { map.removeMapPoint(4); }},
        {"removeKeyFrame",
         [](slam::Map& map) {
             // Goes from the end of the chain, so the key frame being removed has no successor
             // whose previous pointer would need relinking.
             for (int k = 20; k >= 1; --k)
                 map.removeKeyFrame(k, false);
         }},
    };
    const std::uint8_t bytes[32] = {7};
    for (const auto& removal : removals) {
        SCOPED_TRACE(removal.first);
        auto map = slam::createMap();
        std::vector<int> ids(20);
        std::iota(ids.begin(), ids.end(), 1);
        addChain(*map, ids);
        // Seen by more key frames than a new point's observer set holds.
        map->addMapPoint(4).position = Eigen::Vector3d(1, 2, 3);
        for (int k : ids) {
            // Every field checked later is given a value unlike a new record's, so anything left
            // over from the old one shows up.
            slam::MapPointObservation& observation = map->addObservation(k, 4);
            observation.depth = 2.5f;
            observation.useDepth = true;
            observation.keyPoints = {{1, 3, 4}, {2, 5, 6}};
        }
        map->addMapPointDescriptor(4, slam::DescriptorObservationBase(), bytes, 32);

        removal.second(*map);
        ASSERT_FALSE(map->hasMapPoint(4));
        // Only the removeKeyFrame path empties the map of key frames, and the observations added
        // below need 2 and 3 to exist.
        if (map->keyFrameCount() == 0)
            addChain(*map, ids);
        // Point 5 is added before point 4, so a reused record may end up under a different id than
        // it had before; both points are checked for leftovers.
        map->addMapPoint(5);
        map->addObservation(3, 5);
        map->addMapPoint(4);
        const slam::MapPointObservation& observation = map->addObservation(2, 4);

        EXPECT_EQ(map->getMapPoint(4).position, Eigen::Vector3d::Zero());
        EXPECT_EQ(observation.mapPointId, 4);
        // A new observation has depth -1 and not 0, with useDepth off.
        EXPECT_EQ(observation.depth, -1.0f);
        EXPECT_FALSE(observation.useDepth);
        EXPECT_TRUE(observation.keyPoints.empty());
        EXPECT_EQ(map->getObservation(3, 5).depth, -1.0f);
        EXPECT_TRUE(map->getObservation(3, 5).keyPoints.empty());
        // Exactly one observer each: any of the earlier twenty would show as an extra entry.
        EXPECT_EQ(map->observingKeyFrames(4), slam::IdSet{2});
        EXPECT_EQ(map->observingKeyFrames(5), slam::IdSet{3});
        EXPECT_EQ(map->observedMapPointIds(2), std::vector<int>{4});
        EXPECT_EQ(map->observedMapPointIds(3), std::vector<int>{5});
        EXPECT_FALSE(map->hasMapPointDescriptors(4));
        EXPECT_FALSE(map->hasMapPointDescriptors(5));
        // Key frame 1 observed the old point 4, and that pair must not come back to life because
        // the id is in use again.
        EXPECT_FALSE(map->hasObservation(1, 4));
    }
}

TEST(MapCascades, LandmarkGoesWithItsLastObserver) {
    auto map = slam::createMap();
    addChain(*map, {1, 2});
    map->addLandmark(30).corners.resize(4);
    map->addLandmark(40);
    // Key frame 1 sees landmark 30 through two cameras and key frame 2 through one.
    map->addLandmarkObservation(1, 30, 0);
    map->addLandmarkObservation(1, 30, 1);
    map->addLandmarkObservation(2, 30, 0);
    map->addLandmarkObservation(1, 40, 0);
    // Counts observing key frames, not observations: three records from two key frames give 2.
    EXPECT_EQ(map->landmarkObservationCount(30), 2u);

    map->removeLandmarkObservations(1, 40);
    EXPECT_FALSE(map->hasLandmark(40));
    EXPECT_FALSE(map->hasLandmarkObservation(1, 40, 0));

    // Removing the key frame drops its records for both cameras at once. Landmark 30 survives on
    // key frame 2 alone and falls with it further down.
    map->removeKeyFrame(1, false);
    ASSERT_TRUE(map->hasLandmark(30));
    EXPECT_EQ(map->landmarkObservationCount(30), 1u);
    EXPECT_FALSE(map->hasLandmarkObservation(1, 30, 1));
    EXPECT_TRUE(map->hasLandmarkObservation(2, 30, 0));
    map->removeKeyFrame(2, false);
    EXPECT_FALSE(map->hasLandmark(30));
    EXPECT_FALSE(map->hasLandmarkObservation(2, 30, 0));

    // Removing the landmark itself clears every key frame's list of it.
    addChain(*map, {5, 6});
    // Landmark 60 comes first in key frame 5's list, so removing 50 must leave it untouched, and
    // key frame 6 must keep an empty list and not lose it.
    map->addLandmark(50);
    map->addLandmark(60);
    map->addLandmarkObservation(5, 60, 0);
    map->addLandmarkObservation(5, 50, 0);
    map->addLandmarkObservation(6, 50, 2);
    map->removeLandmark(50);
    EXPECT_EQ(map->keyFrameLandmarkObservations(5).size(), 1u);
    EXPECT_EQ(map->keyFrameLandmarkObservations(5)[0].landmarkId, 60);
    EXPECT_TRUE(map->keyFrameLandmarkObservations(6).empty());
    EXPECT_EQ(map->landmarkCount(), 1u);
}

TEST(MapCascades, DescriptorsAreStoredWithTheirPoint) {
    auto map = slam::createMap();
    map->addKeyFrame(1);
    observe(*map, 1, 8);
    std::vector<std::uint8_t> bytes(96);
    // The bytes run from 0 to 95, so descriptor i begins with 32 * i and any byte read back tells
    // where it came from.
    std::iota(bytes.begin(), bytes.end(), 0);
    for (int i = 0; i < 3; ++i) {
        slam::DescriptorObservationBase keyPoint;
        keyPoint.scaleFactor = static_cast<float>(i);
        map->addMapPointDescriptor(8, keyPoint, bytes.data() + 32 * i, 32);
    }
    EXPECT_EQ(map->descriptorSize(), 32u);
    EXPECT_TRUE(map->hasMapPointDescriptors(8));
    const slam::MapPointDescriptorView view = map->mapPointDescriptors(8);
    ASSERT_EQ(view.size(), 3u);
    EXPECT_EQ(view[1].keyPoint().scaleFactor, 1.0f);
    EXPECT_EQ(std::vector<std::uint8_t>(view[1].descriptor(), view[1].descriptor() + 32),
              std::vector<std::uint8_t>(bytes.begin() + 32, bytes.begin() + 64));
    // The view holds three descriptors, so index 3 is the first one past the end and must throw.
    EXPECT_EQ(errorOf<std::out_of_range>([&] { view[3]; }), kVectorSubscript);

    // Through the polymorphic view as well.
    map->addMapPointDescriptor(8, view[2], 32);
    EXPECT_EQ(map->mapPointDescriptors(8).size(), 4u);
    // The appended descriptor is a copy of view[2], whose first byte is 2 * 32 = 64.
    EXPECT_EQ(map->mapPointDescriptors(8)[3].descriptor()[0], 64);

    auto target = slam::createMap();
    // The target holds no point 8, yet the copy creates a descriptor store under that id and the
    // target takes over the descriptor size.
    map->copyMapPointDescriptorsTo(8, *target);
    EXPECT_EQ(target->descriptorSize(), 32u);
    EXPECT_EQ(target->mapPointDescriptors(8).size(), 4u);
    // Byte 5 of descriptor 1 is 32 + 5 = 37, which confirms that the offsets survived the copy.
    EXPECT_EQ(target->mapPointDescriptors(8)[1].descriptor()[5], 37);

    map->resetMapPointDescriptors(8);
    // After a reset the store is empty but present, so this returns false where an unknown point
    // would throw. The descriptor size stays as well.
    EXPECT_FALSE(map->hasMapPointDescriptors(8));
    EXPECT_EQ(map->descriptorSize(), 32u);
    // A missing store fails after the map's size has been taken over.
    EXPECT_EQ(errorOf<std::out_of_range>([&] {
                  map->addMapPointDescriptor(77, slam::DescriptorObservationBase(), bytes.data(),
                                             16);
              }),
              kAbslKey);
    EXPECT_EQ(map->descriptorSize(), 16u);
}

TEST(MapCascades, KeyFrameTakesItsRecordsWithIt) {
    auto map = slam::createMap();
    addChain(*map, {1, 2, 3});
    // Links leave and enter key frame 2 in both directions; of the five, only the one from 3 to 1
    // does not touch it and may remain.
    map->addLoopClosureLink(2, 1);
    map->addLoopClosureLink(2, 3);
    map->addLoopClosureLink(1, 2);
    map->addLoopClosureLink(3, 2);
    map->addLoopClosureLink(3, 1);
    map->addKeyFramePoseSample(2).initKind2();
    map->addKeyFrameDescriptors(2).addCamera(0);
    map->addKeyFrameMotion(2).rowTime = 1;
    map->addVelocityBias(2);
    map->addVelocityBias(3);
    // No odometry links were added, so the two-link check cannot refuse this removal.
    map->removeKeyFrame(2, false);
    EXPECT_TRUE(map->loopClosureLinks(2).empty());
    EXPECT_TRUE(map->loopClosureLinks(1).empty());
    EXPECT_EQ(keysOf(map->loopClosureLinks(3)), std::vector<int>{1});
    EXPECT_TRUE(map->keyFramePoseSamples(2).empty());
    EXPECT_FALSE(map->hasKeyFrameDescriptors(2));
    EXPECT_FALSE(map->hasKeyFrameMotion(2));
    EXPECT_FALSE(map->hasVelocityBias(2));
    EXPECT_EQ(map->velocityBiasCount(), 1u);
}

// Contrasts two kinds of link. Odometry links are directed and getOdometryLink throws for a
// missing one, while getLoopClosureLink creates what it does not find.
TEST(MapLinks, OdometryAndLoopClosureLinks) {
    auto map = slam::createMap();
    EXPECT_EQ(map->addOdometryLink(1, 2).kind(), 0);
    map->getOdometryLink(1, 2).setImuSample(aft::ImuSample());
    EXPECT_EQ(map->addOdometryLink(1, 2).kind(), 2);  // an existing link is kept
    EXPECT_EQ(map->findOdometryLink(1, 2), &map->getOdometryLink(1, 2));
    EXPECT_EQ(map->findOdometryLink(2, 1), nullptr);
    map->removeOdometryLink(2, 1);  // absent: no error
    map->removeOdometryLink(1, 2);
    EXPECT_FALSE(map->hasOdometryLink(1, 2));

    // Nothing was stored under (4, 9), so this call inserts a link whose ends are still 0 and
    // whose rotation has all-zero coefficients, not the identity. Callers have to fill it in
    // themselves.
    slam::LoopClosureLink& created = map->getLoopClosureLink(4, 9);
    EXPECT_EQ(created.from, 0);
    EXPECT_EQ(created.to, 0);
    EXPECT_EQ(created.weight, 1.0);
    EXPECT_EQ(created.relativePose.rotation.coeffs(), Eigen::Vector4d::Zero());
    created.weight = 0.5;
    // Adding over an existing link keeps the record and its weight of 0.5, and fills in the two
    // ids that were left at 0.
    slam::LoopClosureLink& added = map->addLoopClosureLink(4, 9);
    EXPECT_EQ(&added, &created);
    EXPECT_EQ(added.from, 4);
    EXPECT_EQ(added.to, 9);
    EXPECT_EQ(added.weight, 0.5);
    EXPECT_TRUE(map->hasLoopClosureLink(4, 9));
    EXPECT_FALSE(map->hasLoopClosureLink(9, 4));
    // The link is filed under its source only, so the target's list stays empty.
    EXPECT_TRUE(map->loopClosureLinks(9).empty());
}

// These records are keyed by id alone: no key frame 6 is added, yet each of them is accepted.
// Adding one that exists returns it unchanged, which the marker values make visible.
TEST(MapStates, PoseSamplesMotionVelocityBiasAndPrior) {
    auto map = slam::createMap();
    for (int kind : {1, 3, 3})
        map->addKeyFramePoseSample(6).kind = kind;
    // Marks the second sample of kind 3. The search must return the one before it, at index 1,
    // because the first match in insertion order wins.
    map->keyFramePoseSamples(6).begin()[2].sample.time = 2;
    slam::KeyFramePoseSample* found = map->findKeyFramePoseSample(6, 3);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found, &map->keyFramePoseSamples(6).begin()[1]);
    EXPECT_EQ(map->findKeyFramePoseSample(6, 4), nullptr);
    EXPECT_EQ(map->findKeyFramePoseSample(7, 1), nullptr);
    // Removes both samples of kind 3 and leaves the one of kind 1.
    map->removeKeyFramePoseSamplesOfKind(6, 3);
    ASSERT_EQ(map->keyFramePoseSamples(6).size(), 1u);
    EXPECT_EQ(map->keyFramePoseSamples(6).begin()->kind, 1);
    // Key frame 7 has no samples, and removing from it is accepted without an error.
    map->removeKeyFramePoseSamplesOfKind(7, 1);
    map->removeKeyFramePoseSamples(6);
    EXPECT_TRUE(map->keyFramePoseSamples(6).empty());

    EXPECT_EQ(map->addKeyFrameMotion(6).velocity, Eigen::Vector3d::Zero());
    map->getKeyFrameMotion(6).referenceRow = 240;
    EXPECT_EQ(map->addKeyFrameMotion(6).referenceRow, 240);

    EXPECT_EQ(map->addVelocityBias(6).values, (Eigen::Matrix<double, 9, 1>::Zero()));
    // The named index is 6, as the direct read on the next line shows.
    map->getVelocityBias(6).values[slam::VelocityBias::kAccelerometerBias] = 0.25;
    EXPECT_EQ(map->addVelocityBias(6).values[6], 0.25);  // an existing state is not zeroed
    EXPECT_EQ(map->velocityBiasCount(), 1u);

    map->addKeyFrameDescriptors(6).mode = 1;
    EXPECT_EQ(map->addKeyFrameDescriptors(6).mode, 1);
    map->removeKeyFrameDescriptors(6);
    EXPECT_FALSE(map->hasKeyFrameDescriptors(6));

    slam::MarginalizationPrior prior;
    prior.form = 1;
    prior.matrix = Eigen::MatrixXd::Identity(3, 3);
    prior.vector = Eigen::VectorXd::Ones(3);
    EXPECT_FALSE(map->hasMarginalizationPrior());
    map->setMarginalizationPrior(prior, {{1, 6}});
    EXPECT_TRUE(map->hasMarginalizationPrior());
    EXPECT_EQ(map->marginalizationPrior().form, 1);
    map->clearMarginalizationPrior();
    EXPECT_FALSE(map->hasMarginalizationPrior());
    // Clearing turns the flag off but leaves the stored matrix as it was. Code that reads the
    // prior has to ask hasMarginalizationPrior first.
    EXPECT_EQ(map->marginalizationPrior().matrix.rows(), 3);

    map->setAlignmentStatus(1);
    EXPECT_EQ(map->alignmentStatus(), 1);
}

// Covers which fields the NaN scan looks at, then which state a clear resets.
TEST(MapStates, ClearAndContainsNaN) {
    auto map = slam::createMap();
    EXPECT_FALSE(map->containsNaN());
    addChain(*map, {1, 2});
    observe(*map, 1, 5);
    map->createCandidateKeyFrame(3);
    EXPECT_FALSE(map->containsNaN());
    struct Case {
        const char* name;
        // Returns a reference into the map, so the loop can overwrite the value in place and put
        // it back.
        std::function<double&(slam::Map&)> value;
    };
    const double nan = std::nan("");
    const std::vector<Case> cases = {
        {"map point", [](slam::Map& m) -> double& { return m.getMapPoint(5).position.y(); }},
        {"key frame translation",
         [](slam::Map& m) -> double& { return m.getKeyFrame(2, false).pose.translation.z(); }},
        {"key frame rotation",
         [](slam::Map& m) -> double& { return m.getKeyFrame(1, false).pose.rotation.w(); }},
        {"candidate",
         [](slam::Map& m) -> double& { return m.candidateKeyFrame()->pose.rotation.x(); }},
    };
    for (const Case& c : cases) {
        double& value = c.value(*map);
        const double kept = value;
        value = nan;
        EXPECT_TRUE(map->containsNaN()) << c.name;
        // Restored so that the next case is detected by its own value; the check after the loop
        // also needs the inspected fields to be finite again.
        value = kept;
    }
    map->getKeyFrame(1, false).vioPose.translation.x() = nan;  // not inspected
    EXPECT_FALSE(map->containsNaN());
    // The NaN moves into the stored table with the commit. Creating and discarding another
    // candidate must not hide it, so the scan has to find it in stored key frame 3.
    map->candidateKeyFrame()->pose.translation.x() = nan;
    map->commitCandidateKeyFrame();
    map->createCandidateKeyFrame(4);
    map->discardCandidateKeyFrame();
    EXPECT_TRUE(map->containsNaN());

    const std::uint8_t bytes[8] = {};
    map->addMapPointDescriptor(5, slam::DescriptorObservationBase(), bytes, 8);
    map->setAlignmentStatus(1);
    map->setMarginalizationPrior(slam::MarginalizationPrior(), {{1, 1}});
    map->addCamera(0);
    map->createCandidateKeyFrame(9);
    map->clear();
    EXPECT_EQ(map->candidateKeyFrame(), nullptr);
    EXPECT_EQ(map->keyFrameCount(), 0u);
    EXPECT_EQ(map->mapPointCount(), 0u);
    EXPECT_EQ(map->cameraCount(), 0u);
    EXPECT_TRUE(map->odometryLinks().empty());
    EXPECT_EQ(map->alignmentStatus(), 0);
    EXPECT_FALSE(map->hasMarginalizationPrior());
    // The descriptor size of 8 is the one setting here that outlives a clear, whereas the
    // alignment status returns to 0.
    EXPECT_EQ(map->descriptorSize(), 8u);
    // The NaN values in key frames 1 and 3 went with the records, so the scan is negative again.
    EXPECT_FALSE(map->containsNaN());
}

// Every accessor that throws for a missing record, with its container text;
// none of them changes the map.
TEST(MapAccessors, MissingRecordsThrowTheContainerTexts) {
    auto map = slam::createMap();
    addChain(*map, {1});
    observe(*map, 1, 5);
    map->addLandmark(3);
    map->addLandmarkObservation(1, 3, 0);
    // The two references name the same map but select the non-const and const overloads, which are
    // tested separately.
    slam::Map& m = *map;
    const slam::Map& c = *map;
    std::vector<int> scratch;
    struct Case {
        const char* name;
        std::function<void()> call;
        // Bound to the constants at the top of the file, which outlive the table.
        const std::string& text;
    };
    // Only key frame 1, point 5 and landmark 3 exist, and the arguments miss by one part at a
    // time: getObservation(1, 6) lacks the point, (2, 5) the key frame, and
    // getLandmarkObservation(1, 3, 1) just the camera. Key frame 1 has no descriptors, motion or
    // velocity bias, so those lookups fail even though it is stored.
    const std::vector<Case> cases = {
        {"getKeyFrame", [&] { m.getKeyFrame(2, true); }, kMapKey},
        {"getKeyFrame const", [&] { c.getKeyFrame(2, false); }, kMapKey},
        {"setPreviousKeyFrame id", [&] { m.setPreviousKeyFrame(2, 1); }, kMapKey},
        {"setPreviousKeyFrame previous", [&] { m.setPreviousKeyFrame(1, 2); }, kMapKey},
        {"removeKeyFrame", [&] { m.removeKeyFrame(2, true); }, kMapKey},
        {"getCamera", [&] { m.getCamera(0); }, kMapKey},
        {"getCamera const", [&] { c.getCamera(0); }, kMapKey},
        {"getMapPoint", [&] { m.getMapPoint(6); }, kMapKey},
        {"getMapPoint const", [&] { c.getMapPoint(6); }, kMapKey},
        {"getLandmark", [&] { m.getLandmark(4); }, kMapKey},
        {"getLandmark const", [&] { c.getLandmark(4); }, kMapKey},
        {"getOdometryLink", [&] { m.getOdometryLink(1, 2); }, kMapKey},
        {"getOdometryLink const", [&] { c.getOdometryLink(1, 2); }, kMapKey},
        {"getKeyFrameDescriptors", [&] { m.getKeyFrameDescriptors(1); }, kMapKey},
        {"getKeyFrameDescriptors const", [&] { c.getKeyFrameDescriptors(1); }, kMapKey},
        {"getKeyFrameMotion", [&] { m.getKeyFrameMotion(1); }, kMapKey},
        {"getKeyFrameMotion const", [&] { c.getKeyFrameMotion(1); }, kMapKey},
        {"getVelocityBias", [&] { m.getVelocityBias(1); }, kMapKey},
        {"getVelocityBias const", [&] { c.getVelocityBias(1); }, kMapKey},
        {"mergeOdometryLinks", [&] { slam::mergeOdometryLinks(1, 2, 3, m); }, kMapKey},
        {"getObservation", [&] { m.getObservation(1, 6); }, kUnorderedKey},
        {"getObservation const", [&] { c.getObservation(2, 5); }, kUnorderedKey},
        {"keyFrameObservations", [&] { m.keyFrameObservations(2); }, kUnorderedKey},
        {"keyFrameObservations const", [&] { c.keyFrameObservations(2); }, kUnorderedKey},
        {"observedMapPointIds", [&] { c.observedMapPointIds(2); }, kUnorderedKey},
        {"observingKeyFrames", [&] { c.observingKeyFrames(6); }, kUnorderedKey},
        {"mapPointObservationCount", [&] { c.mapPointObservationCount(6); }, kUnorderedKey},
        {"getObservingKeyFrameIds", [&] { c.getObservingKeyFrameIds(6); }, kUnorderedKey},
        {"removeObservation point", [&] { m.removeObservation(1, 6); }, kUnorderedKey},
        {"removeObservation key frame", [&] { m.removeObservation(2, 5); }, kUnorderedKey},
        {"removeKeyFrameObservations", [&] { m.removeKeyFrameObservations(2); }, kUnorderedKey},
        {"removeMapPoint", [&] { m.removeMapPoint(6); }, kUnorderedKey},
        {"getLandmarkObservation", [&] { m.getLandmarkObservation(1, 3, 1); }, kUnorderedKey},
        {"getLandmarkObservation const", [&] { c.getLandmarkObservation(1, 4, 0); }, kUnorderedKey},
        {"keyFrameLandmarkObservations", [&] { m.keyFrameLandmarkObservations(2); }, kUnorderedKey},
        {"keyFrameLandmarkObservations const", [&] { c.keyFrameLandmarkObservations(2); },
         kUnorderedKey},
        {"landmarkObservationCount", [&] { c.landmarkObservationCount(4); }, kUnorderedKey},
        {"removeLandmarkObservations landmark", [&] { m.removeLandmarkObservations(1, 4); },
         kUnorderedKey},
        {"removeLandmarkObservations key frame", [&] { m.removeLandmarkObservations(2, 3); },
         kUnorderedKey},
        {"removeLandmark", [&] { m.removeLandmark(4); }, kUnorderedKey},
        {"hasMapPointDescriptors", [&] { c.hasMapPointDescriptors(6); }, kAbslKey},
        {"mapPointDescriptors", [&] { c.mapPointDescriptors(6); }, kAbslKey},
        {"copyMapPointDescriptorsTo", [&] { c.copyMapPointDescriptorsTo(6, m); }, kAbslKey},
        {"observation view past the list", [&] { m.keyFrameObservations(1)[1]; }, kVectorSubscript},
        {"landmark view past the list", [&] { c.keyFrameLandmarkObservations(1)[1]; },
         kVectorSubscript},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(errorOf<std::out_of_range>(test.call), test.text) << test.name;
        // Repeated after each call to catch a removal that does half its work before throwing. For
        // removeObservation(2, 5) the point exists and the key frame does not, so point 5 must
        // still have its one observer.
        EXPECT_EQ(map->keyFrameCount(), 1u) << test.name;
        EXPECT_EQ(map->observedMapPointIds(1), std::vector<int>{5}) << test.name;
        EXPECT_EQ(map->mapPointObservationCount(5), 1u) << test.name;
        EXPECT_EQ(map->landmarkObservationCount(3), 1u) << test.name;
        EXPECT_TRUE(map->hasLandmarkObservation(1, 3, 0)) << test.name;
    }
}

// What the bulk paths leave behind: map points with their descriptors, and
// per key frame its list, its records and the observers of each point.
void expectSameContent(const slam::Map& actual, const slam::Map& expected,
                       const std::vector<int>& keyFrameIds) {
    // Ends the helper on a mismatch, since the loop below looks the expected ids up in the other
    // map and would throw for a missing one. It returns from this function only; the calling test
    // carries on.
    ASSERT_EQ(keysOf(actual.mapPoints()), keysOf(expected.mapPoints()));
    EXPECT_EQ(actual.descriptorSize(), expected.descriptorSize());
    for (const auto& entry : expected.mapPoints()) {
        const int id = entry.first;
        EXPECT_EQ(actual.getMapPoint(id).position, entry.second.position) << id;
        const slam::MapPointDescriptorView a = actual.mapPointDescriptors(id);
        const slam::MapPointDescriptorView b = expected.mapPointDescriptors(id);
        // Checked first because both views are indexed with the same range.
        ASSERT_EQ(a.size(), b.size()) << id;
        for (std::size_t d = 0; d < a.size(); ++d) {
            EXPECT_EQ(a[d].keyPoint().direction, b[d].keyPoint().direction) << id;
            EXPECT_EQ(a[d].keyPoint().logScale, b[d].keyPoint().logScale) << id;
            EXPECT_EQ(std::vector<std::uint8_t>(a[d].descriptor(),
                                                a[d].descriptor() + actual.descriptorSize()),
                      std::vector<std::uint8_t>(b[d].descriptor(),
                                                b[d].descriptor() + expected.descriptorSize()))
                << id << " descriptor " << d;
        }
        const std::vector<int> observersA(actual.getObservingKeyFrameIds(id).begin(),
                                          actual.getObservingKeyFrameIds(id).end());
        const std::vector<int> observersB(expected.getObservingKeyFrameIds(id).begin(),
                                          expected.getObservingKeyFrameIds(id).end());
        EXPECT_EQ(observersA, observersB) << id;
    }
    // Reused for each key frame, so the size check inside the loop also shows that getObservations
    // replaces the old contents and does not append.
    std::vector<const slam::MapPointObservation*> records;
    for (int k : keyFrameIds) {
        ASSERT_EQ(actual.observedMapPointIds(k), expected.observedMapPointIds(k)) << k;
        actual.getObservations(k, records);
        ASSERT_EQ(records.size(), expected.observedMapPointIds(k).size()) << k;
        for (std::size_t i = 0; i < records.size(); ++i) {
            const int m = expected.observedMapPointIds(k)[i];
            const slam::MapPointObservation& b = expected.getObservation(k, m);
            // Compares addresses: the pointers must lead to the map's own records, in the order of
            // the key frame's list.
            EXPECT_EQ(records[i], &actual.getObservation(k, m)) << k << " " << m;
            EXPECT_EQ(records[i]->mapPointId, m);
            EXPECT_EQ(records[i]->depth, b.depth);
            EXPECT_EQ(records[i]->useDepth, b.useDepth);
            ASSERT_EQ(records[i]->keyPoints.size(), b.keyPoints.size());
            for (std::size_t r = 0; r < b.keyPoints.size(); ++r) {
                EXPECT_EQ(records[i]->keyPoints[r].cameraId, b.keyPoints[r].cameraId);
                EXPECT_EQ(records[i]->keyPoints[r].x, b.keyPoints[r].x);
            }
        }
    }
}

// The bulk paths, both the store's own and the defaults a forwarding map
// keeps, against the per-record operations they stand for: batches shorter
// and longer than the store looks ahead, empty ones, and batches appended to
// what a point or key frame already holds.
TEST(MapBulk, BatchesEqualTheirRecordOperations) {
    const int kPoints = 150;
    const std::size_t kSize = 8;
    std::vector<slam::MapPoint> points(kPoints);
    std::vector<slam::DescriptorObservationBase> keyPoints(3);
    std::vector<std::vector<std::uint8_t>> bytes(3, std::vector<std::uint8_t>(kSize));
    std::vector<const std::uint8_t*> bytePointers;
    for (int i = 0; i < kPoints; ++i) {
        // The ids run 1000, 997, 994 and so on down to 553. Their remainders by 4 cycle through 0,
        // 1, 2, 3, which later sets how many descriptors a point gets.
        points[i].id = 1000 - 3 * i;  // descending, as no batch needs them ordered
        points[i].position = Eigen::Vector3d(i, -i, 0.5 * i);
    }
    for (int d = 0; d < 3; ++d) {
        keyPoints[d].direction = Eigen::Vector3f(d, 1, 2);
        keyPoints[d].logScale = 0.5f * d;
        // Descriptor d holds the bytes from 10 * d to 10 * d + 7, so the three share no value.
        std::iota(bytes[d].begin(), bytes[d].end(), static_cast<std::uint8_t>(10 * d));
        // Points into the vectors above, which must not be resized from here on.
        bytePointers.push_back(bytes[d].data());
    }
    // Key frame k observes every point whose index is a multiple of k, in
    // the order of the points, in one batch for k = 1 and two for the others.
    const std::vector<int> keyFrames = {1, 2, 5, 40};
    auto observationsOf = [&](int k) {
        std::vector<slam::MapPointObservation> records;
        // Gives 150, 75, 30 and 4 records for key frames 1, 2, 5 and 40.
        for (int i = 0; i < kPoints; i += k) {
            slam::MapPointObservation record;
            record.mapPointId = points[i].id;
            record.depth = i % 3 == 0 ? -1.0f : 0.25f * i;
            record.useDepth = i % 2 == 0;
            // Between one and three key points, depending on the point's index, so records of
            // different lengths follow each other within a batch.
            for (int r = 0; r <= i % 3; ++r)
                record.keyPoints.push_back({r, static_cast<float>(i), static_cast<float>(k)});
            records.push_back(record);
        }
        return records;
    };

    auto expected = slam::createMap();
    for (const slam::MapPoint& point : points) {
        expected->addMapPoint(point.id).position = point.position;
        const int descriptors = point.id % 4;  // 0 to 3, in two calls below
        for (int d = 0; d < descriptors; ++d)
            expected->addMapPointDescriptor(point.id, keyPoints[d], bytePointers[d], kSize);
    }
    for (int k : keyFrames) {
        // The reference map uses the per-record calls alone; assigning the whole record also
        // writes the point id, which matches the key it is stored under.
        expected->addKeyFrame(k);
        for (const slam::MapPointObservation& record : observationsOf(k))
            expected->addObservation(k, record.mapPointId) = record;
    }

    auto own = slam::createMap();
    auto inner = slam::createMap();
    // Writes through this map end up in inner, which is why inner is the one compared at the end.
    slam::test_support::ForwardingMap forwarding(*inner);
    // The cast gives both entries the same pointer type, as the braced list needs one common type.
    for (slam::Map* map : {own.get(), static_cast<slam::Map*>(&forwarding)}) {
        map->reserveMapPoints(kPoints);
        // An empty batch first, then 7 points and the remaining 143, so the last call appends to a
        // table that already has entries.
        map->addMapPoints(points.data(), 0);
        map->addMapPoints(points.data(), 7);
        map->addMapPoints(points.data() + 7, kPoints - 7);
        for (const slam::MapPoint& point : points) {
            const std::size_t descriptors = static_cast<std::size_t>(point.id % 4);
            // At most one descriptor goes in the first call: a point with three gets one and then
            // two, and a point with none gets two empty batches.
            const std::size_t first = std::min<std::size_t>(descriptors, 1);
            map->addMapPointDescriptors(point.id, keyPoints.data(), bytePointers.data(), first,
                                        kSize);
            map->addMapPointDescriptors(point.id, keyPoints.data() + first,
                                        bytePointers.data() + first, descriptors - first, kSize);
        }
        for (int k : keyFrames) {
            map->addKeyFrame(k);
            const std::vector<slam::MapPointObservation> records = observationsOf(k);
            // Key frame 1 gets all 150 records and then an empty batch. The others are cut at a
            // third: 25 and 50, 10 and 20, and 1 and 3.
            const std::size_t split = k == 1 ? records.size() : records.size() / 3;
            map->addObservations(k, records.data(), split);
            map->addObservations(k, records.data() + split, records.size() - split);
        }
    }
    {
        SCOPED_TRACE("the store's own batches");
        expectSameContent(*own, *expected, keyFrames);
    }
    {
        SCOPED_TRACE("the defaults");
        expectSameContent(*inner, *expected, keyFrames);
    }
    EXPECT_EQ(errorOf<std::out_of_range>([&] {
                  // Id 7 lies outside 553 to 1000, so there is no store to append to. Key frame 3
                  // in the last check is absent too.
                  own->addMapPointDescriptors(7, keyPoints.data(), bytePointers.data(), 1, kSize);
              }),
              kAbslKey);
    std::vector<const slam::MapPointObservation*> records;
    EXPECT_EQ(errorOf<std::out_of_range>([&] { own->getObservations(3, records); }), kUnorderedKey);
}

// A batch of another size than the descriptors before it re-bases them as
// one descriptor at a time would.
TEST(MapBulk, BatchOfAnotherSize) {
    // The descriptor stored first has 4 bytes and the following ones have 8, so the size changes
    // while the point already holds data.
    const std::uint8_t small[4] = {1, 2, 3, 4};
    std::vector<std::uint8_t> large(16);
    std::iota(large.begin(), large.end(), static_cast<std::uint8_t>(20));
    // Two descriptors of 8 bytes from one buffer, holding 20 to 27 and 28 to 35.
    const std::uint8_t* const sources[2] = {large.data(), large.data() + 8};
    const slam::DescriptorObservationBase keyPoints[2];
    auto expected = slam::createMap();
    auto batched = slam::createMap();
    // Both maps start with the same short descriptor, and only the way the longer ones are added
    // differs.
    for (slam::Map* map : {expected.get(), batched.get()}) {
        map->addMapPoint(1);
        map->addMapPointDescriptor(1, keyPoints[0], small, 4);
    }
    for (int i = 0; i < 2; ++i)
        expected->addMapPointDescriptor(1, keyPoints[i], sources[i], 8);
    batched->addMapPointDescriptors(1, keyPoints, sources, 2, 8);
    // No key frames exist, so the empty id list limits the comparison to points and their
    // descriptors.
    expectSameContent(*batched, *expected, {});
}

// Descriptors copied from the store they are added to, whose bytes move when
// it grows, arrive intact.
TEST(MapBulk, DescriptorsTakenFromTheirOwnStore) {
    auto own = slam::createMap();
    auto inner = slam::createMap();
    slam::test_support::ForwardingMap forwarding(*inner);
    for (slam::Map* map : {own.get(), static_cast<slam::Map*>(&forwarding)}) {
        map->addMapPoint(1);
        const std::uint8_t first[4] = {1, 2, 3, 4};
        const std::uint8_t second[4] = {5, 6, 7, 8};
        slam::DescriptorObservationBase keyPoint;
        map->addMapPointDescriptor(1, keyPoint, first, 4);
        // Marks the second descriptor, so the key points can be followed through the copy along
        // with the bytes.
        keyPoint.logScale = 1.0f;
        map->addMapPointDescriptor(1, keyPoint, second, 4);
        const slam::MapPointDescriptorView view = map->mapPointDescriptors(1);
        // These pointers lead into the store that is about to grow. They are given in reverse
        // order so that a copy that mixes up the two sources is noticed.
        const std::uint8_t* const sources[2] = {view[1].descriptor(), view[0].descriptor()};
        // The key points are copied into a local array, which leaves the descriptor bytes as the
        // only data that refers to the store.
        const slam::DescriptorObservationBase keyPoints[2] = {view[1].keyPoint(),
                                                              view[0].keyPoint()};
        map->addMapPointDescriptors(1, keyPoints, sources, 2, 4);
        // Takes a fresh view, as the bytes behind the earlier one may have moved.
        const slam::MapPointDescriptorView after = map->mapPointDescriptors(1);
        ASSERT_EQ(after.size(), 4u);
        // The two originals stay in place, followed by the second and then the first.
        const std::vector<std::vector<std::uint8_t>> expected = {
            {1, 2, 3, 4}, {5, 6, 7, 8}, {5, 6, 7, 8}, {1, 2, 3, 4}};
        const float logScales[4] = {0.0f, 1.0f, 1.0f, 0.0f};
        for (std::size_t d = 0; d < 4; ++d) {
            EXPECT_EQ(std::vector<std::uint8_t>(after[d].descriptor(), after[d].descriptor() + 4),
                      expected[d])
                << d;
            EXPECT_EQ(after[d].keyPoint().logScale, logScales[d]) << d;
        }
    }
}

// Only descriptors without bytes can share an address in the store, which
// then says so until it is cleared; a map that does not know keeps the
// default.
TEST(MapBulk, DescriptorStorageIsSharedOnlyWithoutBytes) {
    const std::uint8_t bytes[4] = {1, 2, 3, 4};
    slam::DescriptorObservationBase keyPoint;
    struct Case {
        const char* name;
        std::function<void(slam::Map&)> fill;
        // What the map should report after the fill: true as soon as one descriptor of no bytes
        // has been stored, whichever call brought it in.
        bool mayShare;
    } cases[] = {
        {"an empty map", [](slam::Map&) {}, false},
        {"descriptors of 4 bytes",
         [&](slam::Map& map) {
             map.addMapPoint(1);
             map.addMapPointDescriptor(1, keyPoint, bytes, 4);
             map.addMapPoint(2);
             map.addMapPointDescriptor(2, keyPoint, bytes, 4);
         },
         false},
        {"one descriptor of no bytes",
         [&](slam::Map& map) {
             map.addMapPoint(1);
             map.addMapPointDescriptor(1, keyPoint, bytes, 0);
         },
         true},
        {"a batch of no bytes",
         [&](slam::Map& map) {
             const std::uint8_t* const sources[1] = {bytes};
             map.addMapPoint(1);
             map.addMapPointDescriptors(1, &keyPoint, sources, 1, 0);
         },
         true},
        {"a store of no bytes copied in",
         [&](slam::Map& map) {
             // The zero-size store is built in another map, so the flag has to be set by the copy
             // itself and not by an add on this map.
             auto other = slam::createMap();
             other->addMapPoint(3);
             other->addMapPointDescriptor(3, keyPoint, bytes, 0);
             other->copyMapPointDescriptorsTo(3, map);
         },
         true},
    };
    for (const Case& c : cases) {
        auto map = slam::createMap();
        c.fill(*map);
        EXPECT_EQ(map->mayShareDescriptorStorage(), c.mayShare) << c.name;
        map->clear();
        // Clearing has to reset the answer, including in the cases that reported true.
        EXPECT_FALSE(map->mayShareDescriptorStorage()) << c.name << ", cleared";
    }
    auto inner = slam::createMap();
    // The inner map is empty and would answer false itself. The forwarding map still gives the
    // cautious default, true.
    EXPECT_TRUE(slam::test_support::ForwardingMap(*inner).mayShareDescriptorStorage());
}

}  // namespace
