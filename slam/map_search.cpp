/*
 * Answers covisibility, succession and distance queries over a map, and checks that the map's
 * indexes agree with each other. Neighbour counting is the base: the second-neighbour search
 * drives it with a callback of its own, and the key-frame check drives that search in turn. The
 * consistency check follows observations both ways, from key frames to points and then from points
 * back to their observers. Scratch containers live in the object and are emptied before each use,
 * so a callback must not start another neighbour query on the same instance.
 */
#include "slam/map_search.hpp"

#include <cstdint>
#include <map>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "slam/map.hpp"
#include "util/check_ids.hpp"
#include "util/error.hpp"

namespace slam {
namespace {

// Packs both ids into one hash key, key frame in the upper 32 bits, so (1, 2) gives
// 0x0000000100000002. The casts through uint32 keep a negative point id from sign-extending over
// the key-frame half.
std::uint64_t pairKey(int keyFrameId, int mapPointId) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(keyFrameId)) << 32) |
           static_cast<std::uint32_t>(mapPointId);
}

// Moves the cloud's centre through the key frame's pose, in double precision. Dereferences
// pointCloud, so callers test it for null first.
Eigen::Vector3d cloudCentre(const KeyFrame& keyFrame) {
    return util::SE3::transformPoint(keyFrame.pose, keyFrame.pointCloud->centre.cast<double>());
}

class MapSearchImpl : public MapSearch {
public:
    void findNeighborKeyFrames(const Map& map, const KeyFrame& keyFrame,
                               const std::function<void(int)>& callback,
                               int minSharedMapPoints) override {
        sharedCounts.clear();
        // Walks from the key frame to its points and from each point to its observers. If points
        // 10 and 11 are seen by key frames {1, 2} and {2}, the counts become 1:1 and 2:2, and a
        // minimum of 2 reports only key frame 2.
        for (int mapPointId : map.observedMapPointIds(keyFrame.id)) {
            for (int other : map.observingKeyFrames(mapPointId))
                if (other != keyFrame.id)
                    ++sharedCounts[other];
        }
        // The callback runs while sharedCounts is being iterated. An entry starts at 1, so any
        // minimum of 1 or less reports every key frame that was counted.
        for (const auto& entry : sharedCounts)
            if (entry.second >= minSharedMapPoints)
                callback(entry.first);
    }

    void findSecondNeighborMapPoints(const Map& map, const KeyFrame& keyFrame,
                                     const std::function<void(int)>& callback,
                                     bool includeOwnMapPoints, int minSharedMapPoints) override {
        // Erasing keeps the table's capacity; clear() would give it back.
        visitedMapPoints.erase(visitedMapPoints.begin(), visitedMapPoints.end());
        // Marking the own points as visited up front makes the insert below fail for them, which
        // is all it takes to leave them out.
        if (!includeOwnMapPoints) {
            const std::vector<int>& own = map.observedMapPointIds(keyFrame.id);
            visitedMapPoints.insert(own.begin(), own.end());
        }
        findNeighborKeyFrames(
            map, keyFrame,
            [&](int neighborId) {
                // A neighbour that this lookup does not return is passed over, and its points are
                // not reported through it.
                const KeyFrame* neighbor = map.findKeyFrame(neighborId, false);
                if (neighbor == nullptr)
                    return;
                for (int mapPointId : map.observedMapPointIds(neighborId)) {
                    // The insert is both the test and the mark: a point shared by several
                    // neighbours is reported through the one with the smallest id.
                    if (!visitedMapPoints.insert(mapPointId).second)
                        continue;
                    callback(mapPointId);
                }
            },
            minSharedMapPoints);
    }

    void fullConsistencyCheck(const Map& map) override {
        // The cache holds answers for one state of the map. Entries left from an earlier check
        // could let a point pass that has since been removed.
        knownPoints.erase(knownPoints.begin(), knownPoints.end());
        checkKeyFrames(map);
        checkCandidate(map);
        checkMapPoints(map);
    }

    // Scans from the first key frame and stops once the result is full: with ids 1, 4, 7, 9, key
    // frame 4 and maxCount 2 it returns 7 and 9. The pointers refer to the map's own records and
    // are valid only as long as those are.
    std::vector<const KeyFrame*> keyFramesAfter(const Map& map, const KeyFrame& keyFrame,
                                                std::size_t maxCount) override {
        std::vector<const KeyFrame*> result;
        if (maxCount == 0)
            return result;
        const KeyFrameTable::const_iterator end = map.keyFrames().end();
        for (auto it = map.keyFrames().begin(); it != end && result.size() < maxCount; ++it)
            if (it->first > keyFrame.id)
                result.push_back(&it->second);
        return result;
    }

    const KeyFrame* findClosestKeyFrame(const Map& map, const std::vector<int>& keyFrameIds,
                                        const KeyFrame& keyFrame, float maxDistance) override {
        // A key frame without point cloud has no centre to measure from.
        if (maxDistance < 0 || keyFrameIds.empty() || !keyFrame.pointCloud)
            return nullptr;
        const Eigen::Vector3d centre = cloudCentre(keyFrame);
        // Compares squared distances to save the root. Squaring would turn a negative limit into a
        // positive one, which is why that case returns early above.
        float best = maxDistance * maxDistance;
        const KeyFrame* result = nullptr;
        for (int id : keyFrameIds) {
            if (id == keyFrame.id)
                continue;
            const KeyFrame& other = map.getKeyFrame(id, true);
            if (!other.pointCloud)
                continue;
            const float d = static_cast<float>((cloudCentre(other) - centre).squaredNorm());
            // The strict comparison excludes a centre exactly at the limit and keeps the earlier
            // of two equals. With a limit of 5, best starts at 25; a squared distance of 9 lowers
            // it to 9, and a later 9 changes nothing.
            if (d < best) {
                result = &other;
                best = d;
            }
        }
        return result;
    }

private:
    // The key-frame checks ask for the same points many times over; a hash
    // lookup of those already found is much cheaper than the ordered table's.
    bool pointExists(const Map& map, int mapPointId) {
        if (knownPoints.contains(mapPointId))
            return true;
        if (!map.hasMapPoint(mapPointId))
            return false;
        // Only hits are remembered; both callers pass a miss straight to a failing check.
        knownPoints.insert(mapPointId);
        return true;
    }

    // Verifies each key frame's point list, the points its neighbours see, and the chain of
    // previous pointers. That chain has to match the ascending id order exactly, without gaps.
    void checkKeyFrames(const Map& map) {
        // The key frame of the preceding iteration, null only during the first.
        const KeyFrame* before = nullptr;
        for (const auto& entry : map.keyFrames()) {
            const KeyFrame& keyFrame = entry.second;
            util::check(keyFrame.id == entry.first, util::kCheckMapKeyFrameId);
            for (int mapPointId : map.observedMapPointIds(keyFrame.id)) {
                util::check(pointExists(map, mapPointId), util::kCheckMapObservedPointExists);
                util::check(map.hasObservation(keyFrame.id, mapPointId),
                            util::kCheckMapObservationExists);
            }
            // Own points are included and one shared point is enough, so this covers the widest
            // set the search can report.
            findSecondNeighborMapPoints(
                map, keyFrame,
                [&](int mapPointId) {
                    util::check(pointExists(map, mapPointId), util::kCheckMapSecondNeighborExists);
                },
                true, 1);
            const KeyFrame* previous = keyFrame.previous;
            if (previous != nullptr) {
                util::check(previous->id < keyFrame.id, util::kCheckMapPreviousIdOrder);
                util::check(keyFrame.time >= previous->time, util::kCheckMapPreviousTimeOrder);
                util::check(map.findKeyFrame(previous->id, true) == previous,
                            util::kCheckMapPreviousStored);
                util::check(before != nullptr, util::kCheckMapFirstHasNoPrevious);
                util::check(previous == before, util::kCheckMapPreviousAdjacent);
            } else {
                // Only the first key frame may lack a predecessor.
                util::check(before == nullptr, util::kCheckMapPreviousPresent);
            }
            before = &keyFrame;
        }
    }

    // The candidate is kept apart from the map's key frames, so the loop in checkKeyFrames does
    // not reach it and its list and predecessor are tested here.
    void checkCandidate(const Map& map) {
        const KeyFrame* candidate = map.candidateKeyFrame();
        if (candidate == nullptr)
            return;
        for (int mapPointId : map.observedMapPointIds(candidate->id)) {
            util::check(map.hasMapPoint(mapPointId), util::kCheckMapCandidatePointExists);
            util::check(map.hasObservation(candidate->id, mapPointId),
                        util::kCheckMapCandidateObservation);
        }
        const KeyFrame* previous = candidate->previous;
        if (previous != nullptr) {
            util::check(map.findKeyFrame(previous->id, false) == previous,
                        util::kCheckMapCandidatePreviousStored);
            // The predecessor must be the very record at the newest end, compared by address. The
            // end test comes first because an empty range has nothing to dereference.
            const auto newest = map.keyFramesReversed().begin();
            util::check(newest != map.keyFramesReversed().end() && &newest->second == previous,
                        util::kCheckMapCandidatePreviousNewest);
        } else {
            util::check(map.keyFrameCount() == 0, util::kCheckMapCandidateWithoutPrevious);
        }
    }

    // How often each key frame lists each map point, counted once for all
    // points instead of searching an observer's list per point.
    void countListedPoints(const Map& map) {
        listed.erase(listed.begin(), listed.end());
        const auto count = [&](int keyFrameId) {
            for (int mapPointId : map.observedMapPointIds(keyFrameId))
                ++listed[pairKey(keyFrameId, mapPointId)];
        };
        for (const auto& entry : map.keyFrames())
            count(entry.first);
        // The candidate is absent from keyFrames() but may appear among a point's observers, so
        // its list has to be counted too.
        if (map.candidateKeyFrame() != nullptr)
            count(map.candidateKeyFrame()->id);
    }

    // Covers the direction the key-frame check does not: each observer recorded for a point must
    // exist and list that point exactly once.
    void checkMapPoints(const Map& map) {
        countListedPoints(map);
        for (const auto& entry : map.mapPoints()) {
            const MapPoint& mapPoint = entry.second;
            util::check(mapPoint.id == entry.first, util::kCheckMapPointId);
            for (int keyFrameId : map.observingKeyFrames(mapPoint.id)) {
                util::check(map.findKeyFrame(keyFrameId, true) != nullptr,
                            util::kCheckMapObserverExists);
                map.observedMapPointIds(keyFrameId);  // the lookup error for a missing list
                const auto it = listed.find(pairKey(keyFrameId, mapPoint.id));
                const int count = it == listed.end() ? 0 : it->second;
                // Duplicates are reported before the record test and a missing entry after it. A
                // count of 2 fails here, while a count of 0 passes here and fails the last check
                // of the loop.
                util::check(count <= 1, util::kCheckMapObservedOnce);
                // Through the observation record, back to the point it names.
                const bool sameRecord =
                    map.hasObservation(keyFrameId, mapPoint.id) &&
                    map.hasMapPoint(map.getObservation(keyFrameId, mapPoint.id).mapPointId) &&
                    &map.getMapPoint(map.getObservation(keyFrameId, mapPoint.id).mapPointId) ==
                        &mapPoint;
                // The && chain asks whether the observation and the point exist before fetching
                // either, so a missing one ends in this check.
                util::check(sameRecord, util::kCheckMapPointRecord);
                util::check(count == 1, util::kCheckMapObserverListsPoint);
            }
        }
    }

    // Ordered on purpose: iterating it is what gives the neighbour callbacks their ascending ids.
    std::map<int, int> sharedCounts;
    absl::flat_hash_set<int> visitedMapPoints;
    // Keyed by pairKey; the value is how often that key frame lists that point.
    absl::flat_hash_map<std::uint64_t, int> listed;
    absl::flat_hash_set<int> knownPoints;
};

}  // namespace

MapSearch::~MapSearch() = default;

std::unique_ptr<MapSearch> createMapSearch() {
    return std::make_unique<MapSearchImpl>();
}

}  // namespace slam
