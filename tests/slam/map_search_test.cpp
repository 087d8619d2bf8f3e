/*
 * Checks the map search against slow reference answers on random maps, then against a small
 * hand-made map for limits, ties and errors. The references find neighbours by asking
 * hasObservation for pairs of key frame and map point, so they do not share the search's own way
 * of counting. Results are compared as ordered lists or as pointers into the map, which makes the
 * order of reporting and the identity of the key frame part of what is tested. One search object
 * serves several maps in turn, so nothing from one query may leak into the next.
 */
#include "slam/map_search.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "slam/map.hpp"
#include "tests/support/expect_error.hpp"

namespace {

// A map of `keyFrames` chained key frames and `points` map points, each point
// seen by a few random key frames; some key frames carry a point cloud whose
// centre lies somewhere in a 20 m box.
std::unique_ptr<slam::Map> randomMap(std::mt19937& rng, int keyFrames, int points) {
    auto map = slam::createMap();
    std::uniform_real_distribution<double> coordinate(-10, 10);
    std::uniform_int_distribution<int> keyFrameIndex(0, keyFrames - 1);
    std::uniform_int_distribution<int> observers(1, 4);
    std::vector<int> ids;
    int id = 0;
    for (int i = 0; i < keyFrames; ++i) {
        // Steps of 1 to 3 leave gaps between ids, so code that takes an id for an index would
        // fail.
        id += 1 + static_cast<int>(rng() % 3);
        slam::KeyFrame& keyFrame = map->addKeyFrame(id);
        keyFrame.time = id;
        keyFrame.pose =
            util::SE3(Eigen::Vector3d(coordinate(rng), coordinate(rng), coordinate(rng)),
                      Eigen::Quaterniond::UnitRandom());
        // id is not in the list yet, so ids.back() is still the key frame before it. The first key
        // frame has no predecessor.
        if (!ids.empty())
            map->setPreviousKeyFrame(id, ids.back());
        if (rng() % 4 != 0) {
            keyFrame.pointCloud = std::make_shared<util::PointCloud>();
            keyFrame.pointCloud->centre = Eigen::Vector3f(static_cast<float>(coordinate(rng)),
                                                          static_cast<float>(coordinate(rng)), 0);
        }
        ids.push_back(id);
    }
    for (int m = 1; m <= points; ++m) {
        map->addMapPoint(m * 7);
        const int count = observers(rng);
        for (int j = 0; j < count; ++j) {
            // The same key frame may be drawn twice; the check below then skips it, so a point can
            // end up with fewer observers than count.
            const int k = ids[static_cast<std::size_t>(keyFrameIndex(rng))];
            if (!map->hasObservation(k, m * 7))
                map->addObservation(k, m * 7);
        }
    }
    return map;
}

// The reference answers, from nothing but hasObservation over every pair.
std::vector<int> bruteNeighbors(const slam::Map& map, const slam::KeyFrame& keyFrame,
                                int minShared) {
    std::vector<int> result;
    for (const auto& other : map.keyFrames()) {
        if (other.first == keyFrame.id)
            continue;
        // Counts the points both key frames see. The cost is key frames times points, which is
        // acceptable on maps this small.
        int shared = 0;
        for (const auto& point : map.mapPoints())
            if (map.hasObservation(keyFrame.id, point.first) &&
                map.hasObservation(other.first, point.first))
                ++shared;
        if (shared >= minShared)
            result.push_back(other.first);
    }
    return result;
}

std::vector<int> bruteSecondNeighbors(const slam::Map& map, const slam::KeyFrame& keyFrame,
                                      bool includeOwn, int minShared) {
    std::vector<int> result;
    // A point may be seen through several neighbours. It is reported once, at its first
    // appearance, and that fixes the expected order.
    std::set<int> seen;
    for (int neighbor : bruteNeighbors(map, keyFrame, minShared)) {
        for (int point : map.observedMapPointIds(neighbor)) {
            if (!includeOwn && map.hasObservation(keyFrame.id, point))
                continue;
            if (seen.insert(point).second)
                result.push_back(point);
        }
    }
    return result;
}

TEST(MapSearch, EqualsBruteForceOnRandomMaps) {
    std::mt19937 rng(52);
    // Created once, outside the loop, so whatever the search keeps between calls meets maps of
    // different sizes: from 10 key frames and 60 points up to 35 and 260.
    auto search = slam::createMapSearch();
    for (int trial = 0; trial < 6; ++trial) {
        const auto map = randomMap(rng, 10 + 5 * trial, 60 + 40 * trial);
        std::vector<int> ids;
        for (const auto& entry : map->keyFrames())
            ids.push_back(entry.first);
        for (const auto& entry : map->keyFrames()) {
            const slam::KeyFrame& keyFrame = entry.second;
            for (int minShared : {1, 2, 3}) {
                std::vector<int> neighbors;
                search->findNeighborKeyFrames(
                    *map, keyFrame, [&](int k) { neighbors.push_back(k); }, minShared);
                // Comparing vectors also checks the order: neighbours must come in the order in
                // which the map lists its key frames.
                EXPECT_EQ(neighbors, bruteNeighbors(*map, keyFrame, minShared));
                for (bool includeOwn : {false, true}) {
                    std::vector<int> points;
                    search->findSecondNeighborMapPoints(
                        *map, keyFrame, [&](int m) { points.push_back(m); }, includeOwn, minShared);
                    EXPECT_EQ(points, bruteSecondNeighbors(*map, keyFrame, includeOwn, minShared));
                }
            }
            for (std::size_t maxCount :
                 {std::size_t(0), std::size_t(1), std::size_t(4), std::size_t(1000)}) {
                // Takes the first maxCount key frames with a larger id. 0 must give an empty list,
                // and 1000 is more than these maps hold, so it gives the whole remainder.
                std::vector<const slam::KeyFrame*> expected;
                for (int id : ids)
                    if (id > keyFrame.id && expected.size() < maxCount)
                        expected.push_back(&map->getKeyFrame(id, false));
                EXPECT_EQ(search->keyFramesAfter(*map, keyFrame, maxCount), expected);
            }
            // Without a cloud the search has no starting point and returns null. The continue is
            // needed because centre below dereferences the cloud.
            if (!keyFrame.pointCloud) {
                EXPECT_EQ(search->findClosestKeyFrame(*map, ids, keyFrame, 100), nullptr);
                continue;
            }
            const auto centre = [](const slam::KeyFrame& k) {
                return util::SE3::transformPoint(k.pose, k.pointCloud->centre.cast<double>());
            };
            for (float maxDistance : {0.0f, 3.0f, 8.0f, 100.0f}) {
                const slam::KeyFrame* expected = nullptr;
                // Distances are compared squared, and best starts at the squared limit. The strict
                // comparison below rejects a centre exactly at the limit and lets the first listed
                // win a tie; at limit 0 nothing qualifies.
                double best = static_cast<double>(maxDistance) * maxDistance;
                for (int id : ids) {
                    const slam::KeyFrame& other = map->getKeyFrame(id, false);
                    if (id == keyFrame.id || !other.pointCloud)
                        continue;
                    const double d = (centre(other) - centre(keyFrame)).squaredNorm();
                    if (d < best) {
                        best = d;
                        expected = &other;
                    }
                }
                EXPECT_EQ(search->findClosestKeyFrame(*map, ids, keyFrame, maxDistance), expected)
                    << maxDistance;
            }
        }
    }
}

TEST(MapSearch, EdgeCases) {
    auto map = slam::createMap();
    auto search = slam::createMapSearch();
    for (int id : {1, 2, 3})
        map->addKeyFrame(id).pointCloud = std::make_shared<util::PointCloud>();
    // Seen from key frame 1, key frame 2 is now at distance 3 and key frame 3 at distance 5.
    map->getKeyFrame(2, false).pose.translation = Eigen::Vector3d(3, 0, 0);
    map->getKeyFrame(3, false).pose.translation = Eigen::Vector3d(3, 4, 0);
    map->addMapPoint(10);
    map->addObservation(2, 10);
    map->addObservation(3, 10);
    map->addMapPoint(11);
    map->addObservation(3, 11);

    // Key frame 1 sees nothing and so has no neighbours.
    std::vector<int> found;
    // Appends to found without clearing it, so found must be empty before a call whose result is
    // compared.
    const auto collect = [&](int id) { found.push_back(id); };
    search->findNeighborKeyFrames(*map, map->getKeyFrame(1, false), collect, 1);
    EXPECT_TRUE(found.empty());
    // One shared point is enough at a minimum of 1, not at 2.
    search->findNeighborKeyFrames(*map, map->getKeyFrame(2, false), collect, 1);
    EXPECT_EQ(found, std::vector<int>{3});
    found.clear();
    search->findNeighborKeyFrames(*map, map->getKeyFrame(2, false), collect, 2);
    EXPECT_TRUE(found.empty());
    // Without its own points, key frame 2 hears of 11 only.
    search->findSecondNeighborMapPoints(*map, map->getKeyFrame(2, false), collect, false, 1);
    // Key frame 3 is the one neighbour and sees 10 and 11; 10 is dropped because key frame 2 sees
    // it as well.
    EXPECT_EQ(found, std::vector<int>{11});

    const slam::KeyFrame& first = map->getKeyFrame(1, false);
    const std::vector<int> all = {1, 2, 3};
    EXPECT_EQ(search->findClosestKeyFrame(*map, all, first, 0), nullptr);
    EXPECT_EQ(search->findClosestKeyFrame(*map, all, first, -1), nullptr);
    EXPECT_EQ(search->findClosestKeyFrame(*map, {}, first, 10), nullptr);
    // Exactly at the limit is not within it.
    EXPECT_EQ(search->findClosestKeyFrame(*map, all, first, 3), nullptr);
    EXPECT_EQ(search->findClosestKeyFrame(*map, all, first, 3.001f), &map->getKeyFrame(2, false));
    // Equally close: the first listed wins; the candidate may be listed.
    slam::KeyFrame* candidate = map->createCandidateKeyFrame(4);
    candidate->pointCloud = std::make_shared<util::PointCloud>();
    // Distance 3 from key frame 1, the same as key frame 2, which sets up the tie.
    candidate->pose.translation = Eigen::Vector3d(0, 3, 0);
    EXPECT_EQ(search->findClosestKeyFrame(*map, {4, 2}, first, 5), candidate);
    EXPECT_EQ(search->findClosestKeyFrame(*map, {2, 4}, first, 5), &map->getKeyFrame(2, false));
    // An unknown id in the list is an error and is not skipped.
    EXPECT_EQ(test_support::errorOf<std::out_of_range>(
                  [&] { search->findClosestKeyFrame(*map, {9}, first, 5); }),
              "invalid map<K, T> key");
    // A key frame without a cloud has no centre to search from.
    candidate->pointCloud.reset();
    EXPECT_EQ(search->findClosestKeyFrame(*map, all, *candidate, 100), nullptr);
    // Candidate 4 has the larger id but is not reported, so a candidate does not count as a later
    // key frame.
    EXPECT_TRUE(search->keyFramesAfter(*map, map->getKeyFrame(3, false), 5).empty());
}

}  // namespace
