// The map's full consistency check: silent over long random edit sequences,
// and naming the right check for each kind of hand-made corruption.

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "slam/map.hpp"
#include "slam/map_search.hpp"
#include "tests/support/expect_error.hpp"
#include "util/check_ids.hpp"

namespace {

// Builds the exact text a failed check is expected to throw. The cases compare whole messages, so
// a corruption caught by a neighbouring check fails the test because its number differs.
std::string internal(int check) {
    return "Tavirel error: x:" + std::to_string(check);
}

// Random edits through the map's own operations, the way the SLAM components
// make them: key frames join at the end of the chain through the candidate,
// leave from anywhere (merging the links around them when both exist), and
// observations, map points and landmarks come and go.
class RandomEditor {
public:
    // The seed fixes every draw: the standard specifies the output of std::mt19937, and the
    // methods take plain remainders instead of library distributions, whose results may differ
    // between implementations.
    explicit RandomEditor(unsigned seed) : rng(seed) {}

    // One draw from 0 to 99 picks the edit, and the width of each range is its weight: 20 in 100
    // add a key frame, 8 remove one, 15 add observations. A draw of 30 therefore lands in
    // addObservations. The chosen method takes further draws from the same generator, so changing
    // how many any method uses changes the whole sequence after it.
    void step(slam::Map& map) {
        const int action = static_cast<int>(rng() % 100);
        if (action < 20) {
            addKeyFrame(map);
        } else if (action < 28) {
            removeKeyFrame(map);
        } else if (action < 43) {
            addObservations(map);
        } else if (action < 60) {
            removeObservation(map);
        } else if (action < 70) {
            removeMapPoints(map);
        } else if (action < 74) {
            removeKeyFrameObservations(map);
        } else if (action < 87) {
            addLandmarkObservation(map);
        } else {
            removeLandmarkObservations(map);
        }
    }

private:
    // Picks by position, not by id, because ids have gaps once key frames are removed or
    // candidates discarded. An empty map gives -1, which callers test before using the id; it also
    // keeps the remainder from dividing by zero.
    int randomKeyFrame(const slam::Map& map) {
        if (map.keyFrameCount() == 0)
            return -1;
        auto it = map.keyFrames().begin();
        std::advance(it, static_cast<long>(rng() % map.keyFrameCount()));
        return it->first;
    }

    void addKeyFrame(slam::Map& map) {
        // At 50 key frames an add becomes a removal. Adds are drawn more often than removals (20
        // against 8), so without this cap the map would tend to keep growing over the run.
        if (map.keyFrameCount() >= 50)
            return removeKeyFrame(map);
        // The id is used up even when the candidate is later discarded, so ids only rise and none
        // comes back. Time is derived from the id, which keeps both the id order and the time
        // order along the chain.
        const int id = nextKeyFrameId++;
        slam::KeyFrame* candidate = map.createCandidateKeyFrame(id);
        candidate->time = 0.1 * id;
        // Only about half of the key frames get an odometry link, so that removeKeyFrame meets
        // neighbours with and without links and takes both of its branches.
        const bool linked = rng() % 2 == 0;
        if (map.keyFrameCount() > 0) {
            const int newest = map.keyFramesReversed().begin()->first;
            map.setPreviousKeyFrame(id, newest);
            if (linked)
                map.addOdometryLink(newest, id).setRelativePose(util::SE3(), {});
        }
        const int count = static_cast<int>(rng() % 250);
        for (int i = 0; i < count; ++i) {
            const int mapPointId = pointFor(map);
            // pointFor can return the same point twice within this loop, and a key frame may list
            // a point only once, so repeats are skipped.
            if (!map.hasObservation(id, mapPointId))
                map.addObservation(id, mapPointId);
        }
        map.addVelocityBias(id);
        if (rng() % 5 == 0)
            map.discardCandidateKeyFrame();
        else
            map.commitCandidateKeyFrame();
    }

    // A new point two times in three while the map holds fewer than 5k,
    // else one of the newest 300, so that neighbouring key frames share points.
    int pointFor(slam::Map& map) {
        // The count is tested first, so an empty map never reaches the code that picks an existing
        // point. At 5000 points the second test settles it without a draw, and no new point is
        // made here.
        if (map.mapPointCount() > 0 && (map.mapPointCount() >= 5000 || rng() % 3 == 0)) {
            auto it = map.mapPoints().end();
            // Steps back from end() by 1 up to the smaller of 300 and the point count, so end()
            // itself is never read. With two points the offset is -1 or -2. The last entries are
            // the newest because point ids only rise.
            std::advance(it, -1 - static_cast<long>(
                                      rng() % std::min<std::size_t>(map.mapPointCount(), 300)));
            return it->first;
        }
        const int id = nextMapPointId++;
        map.addMapPoint(id).position = Eigen::Vector3d(id, 0, 1);
        return id;
    }

    void removeKeyFrame(slam::Map& map) {
        const int id = randomKeyFrame(map);
        if (id < 0)
            return;
        const slam::KeyFrame& keyFrame = map.getKeyFrame(id, false);
        const slam::KeyFrame* next = nullptr;
        // A key frame knows its predecessor but not its successor, so the successor is found by
        // looking for the record whose previous points at this one. The comparison is by address,
        // not by id.
        for (const auto& entry : map.keyFrames())
            if (entry.second.previous == &keyFrame)
                next = &entry.second;
        // Merging needs a neighbour and a link on both sides: taking out 5 between 4 and 6
        // requires links 4-5 and 5-6. The null tests come first because the link lookups read the
        // neighbours' ids. At either end of the chain, or with a link absent, the key frame is
        // simply removed.
        if (keyFrame.previous != nullptr && next != nullptr &&
            map.hasOdometryLink(keyFrame.previous->id, id) && map.hasOdometryLink(id, next->id)) {
            slam::mergeOdometryLinks(keyFrame.previous->id, id, next->id, map);
        } else {
            map.removeKeyFrame(id, false);
        }
    }

    // Points of the key frame before, as a tracker would match them, or new.
    void addObservations(slam::Map& map) {
        const int keyFrameId = randomKeyFrame(map);
        if (keyFrameId < 0)
            return;
        // Null for the first key frame of the chain, in which case all four points below are new.
        const slam::KeyFrame* previous = map.getKeyFrame(keyFrameId, false).previous;
        for (int i = 0; i < 4; ++i) {
            int mapPointId;
            const std::vector<int>* shared =
                previous != nullptr ? &map.observedMapPointIds(previous->id) : nullptr;
            // Three times in four a point of the previous key frame is reused. The emptiness test
            // must come before the draw, as the remainder by a size of zero is undefined.
            if (shared != nullptr && !shared->empty() && rng() % 4 != 0) {
                mapPointId = (*shared)[rng() % shared->size()];
            } else {
                mapPointId = nextMapPointId++;
                map.addMapPoint(mapPointId);
            }
            // The same shared point can be drawn twice, or may already be seen by this key frame,
            // so the pair is tested before it is added.
            if (!map.hasObservation(keyFrameId, mapPointId))
                map.addObservation(keyFrameId, mapPointId).keyPoints.push_back({0, 1, 1});
        }
    }

    void removeObservation(slam::Map& map) {
        const int keyFrameId = randomKeyFrame(map);
        if (keyFrameId < 0)
            return;
        for (int i = 0; i < 3; ++i) {
            // The list is fetched again on each pass because the removal below shortens it. Both
            // the emptiness test and the remainder depend on its current size.
            const std::vector<int>& observed = map.observedMapPointIds(keyFrameId);
            if (observed.empty())
                return;
            map.removeObservation(keyFrameId, observed[rng() % observed.size()]);
        }
    }

    void removeMapPoints(slam::Map& map) {
        if (map.mapPointCount() == 0)
            return;
        // The set absorbs repeated draws, so one call removes between one and five points. They
        // are drawn from the whole map and not just the newest, so points with observers in older
        // key frames go too.
        slam::IdSet ids;
        for (int i = 0; i < 5; ++i) {
            auto it = map.mapPoints().begin();
            std::advance(it, static_cast<long>(rng() % map.mapPointCount()));
            ids.insert(it->first);
        }
        map.removeMapPoints(ids);
    }

    void removeKeyFrameObservations(slam::Map& map) {
        const int keyFrameId = randomKeyFrame(map);
        if (keyFrameId >= 0)
            map.removeKeyFrameObservations(keyFrameId);
    }

    void addLandmarkObservation(slam::Map& map) {
        const int keyFrameId = randomKeyFrame(map);
        if (keyFrameId < 0)
            return;
        // Six landmarks and two cameras give just twelve possible observations per key frame.
        // Repeats are therefore common, and a landmark that has gone is soon added again under the
        // same id, which is why both existence tests are needed.
        const int landmarkId = static_cast<int>(rng() % 6);
        if (!map.hasLandmark(landmarkId))
            map.addLandmark(landmarkId);
        const int cameraId = static_cast<int>(rng() % 2);
        if (!map.hasLandmarkObservation(keyFrameId, landmarkId, cameraId))
            map.addLandmarkObservation(keyFrameId, landmarkId, cameraId);
    }

    void removeLandmarkObservations(slam::Map& map) {
        const int keyFrameId = randomKeyFrame(map);
        if (keyFrameId < 0)
            return;
        const auto view = map.keyFrameLandmarkObservations(keyFrameId);
        if (view.empty())
            return;
        // One observation is drawn, but the removal is told only the key frame and the landmark,
        // not the camera.
        map.removeLandmarkObservations(keyFrameId, view[rng() % view.size()].landmarkId);
    }

    std::mt19937 rng;
    int nextKeyFrameId = 1;
    int nextMapPointId = 1;
};

// Applies 10000 edits to a single map and checks the whole of it as it goes, so that a fault is
// reported close to the edit that caused it. It also requires that no landmark is left in the map
// without an observation.
TEST(MapConsistency, NeverFiresOverRandomEdits) {
    auto map = slam::createMap();
    auto search = slam::createMapSearch();
    RandomEditor editor(52);
    std::size_t largestKeyFrames = 0, largestPoints = 0;
#if defined(__SANITIZE_THREAD__)
    // One thread only: ThreadSanitizer sees every edit, but checking the whole
    // map after each of them would take it hours.
    constexpr int kCheckEvery = 25;
#else
    constexpr int kCheckEvery = 1;
#endif
    for (int step = 0; step < 10000; ++step) {
        editor.step(*map);
        // With an interval of 25 the last step would be missed, since 9999 % 25 is 24, so it is
        // named explicitly and the final state is always checked.
        if (step % kCheckEvery == 0 || step == 9999) {
            // An assertion stops the test at the first bad step, because later edits would run on
            // a map that is already inconsistent. With an interval above one, the fault may come
            // from any edit since the previous check.
            ASSERT_NO_THROW(search->fullConsistencyCheck(*map)) << "step " << step;
        }
        // The sizes rise and fall, so their peaks are kept. The expectations at the end use them
        // to show that the run did not pass merely by staying small.
        largestKeyFrames = std::max(largestKeyFrames, map->keyFrameCount());
        largestPoints = std::max(largestPoints, map->mapPointCount());
        // Landmarks and the observation indexes agree as well.
        for (const auto& landmark : map->landmarks())
            ASSERT_GT(map->landmarkObservationCount(landmark.first), 0u) << "step " << step;
    }
    // The edits reached the sizes the check is meant for.
    EXPECT_GE(largestKeyFrames, 40u);
    EXPECT_GE(largestPoints, 4000u);
}

// A consistent little map: key frames 1, 2, 3 chained with times 1, 2, 3,
// points 10 (seen by 1 and 2), 11 (seen by 2 and 3) and 12 (seen by 3), and,
// when asked, a candidate 4 after key frame 3 seeing 12.
struct Fixture {
    // Everything is built through the map's own operations, so each observation is entered in both
    // directions. Times equal ids, and only key frames after the first get a previous, which
    // leaves every rule satisfied until a case breaks one.
    explicit Fixture(bool withCandidate = false) : map(slam::createMap()) {
        for (int id : {1, 2, 3}) {
            map->addKeyFrame(id).time = id;
            if (id > 1)
                map->setPreviousKeyFrame(id, id - 1);
        }
        observe(1, 10);
        observe(2, 10);
        observe(2, 11);
        observe(3, 11);
        observe(3, 12);
        if (withCandidate) {
            map->createCandidateKeyFrame(4)->time = 4;
            map->setPreviousKeyFrame(4, 3);
            observe(4, 12);
        }
    }
    void observe(int k, int m) {
        if (!map->hasMapPoint(m))
            map->addMapPoint(m);
        map->addObservation(k, m);
    }
    // The check reads these through the map; a corruption writes them directly.
    std::vector<int>& list(int k) {
        // The cast reaches the list the map itself holds, so an id can be added or erased here
        // without its observation record or the point's observer set following. The map's own
        // operations would keep these in step.
        return const_cast<std::vector<int>&>(map->observedMapPointIds(k));
    }
    slam::IdSet& observers(int m) { return const_cast<slam::IdSet&>(map->observingKeyFrames(m)); }
    slam::KeyFrame& keyFrame(int id) { return map->getKeyFrame(id, true); }

    std::unique_ptr<slam::Map> map;
    slam::KeyFrame outside;  // a record that is not the map's
};

TEST(MapConsistency, CorruptedMapsGetTheirCheckNumber) {
    struct Case {
        const char* name;
        bool withCandidate;
        std::function<void(Fixture&)> corrupt;
        int check;
    };
    // Each corruption has to get past the checks that run before the one it names. For
    // "observation missing", key frame 1 lists point 12: the point exists, so the existence check
    // passes, but key frame 1 has no observation of it. Point 99 in the same list would stop at
    // the existence check. Reordering the checks can therefore change the expected numbers.
    const std::vector<Case> cases = {
        {"key frame id", false, [](Fixture& f) { f.keyFrame(2).id = 5; },
         util::kCheckMapKeyFrameId},
        {"observed point missing", false, [](Fixture& f) { f.list(1).push_back(99); },
         util::kCheckMapObservedPointExists},
        {"observation missing", false, [](Fixture& f) { f.list(1).push_back(12); },
         util::kCheckMapObservationExists},
        // Key frame 1 is checked before its neighbour 2, which lists a point
        // that is gone.
        {"second neighbour missing", false, [](Fixture& f) { f.list(2).push_back(99); },
         util::kCheckMapSecondNeighborExists},
        {"previous id order", false, [](Fixture& f) { f.keyFrame(2).previous = &f.keyFrame(3); },
         util::kCheckMapPreviousIdOrder},
        {"previous time order", false, [](Fixture& f) { f.keyFrame(1).time = 2.5; },
         util::kCheckMapPreviousTimeOrder},
        {"previous not stored", false,
         [](Fixture& f) {
             // The copy has the id and time of the true predecessor, so the order checks pass and
             // only its address shows that it is not the map's record.
             f.outside = f.keyFrame(1);
             f.keyFrame(2).previous = &f.outside;
         },
         util::kCheckMapPreviousStored},
        // Only the candidate can be an earlier, stored-looking previous of
        // the first key frame.
        {"first with previous", true,
         [](Fixture& f) {
             // Id 0 and time 0 come before key frame 1, so the id and time order checks let this
             // link through.
             slam::KeyFrame& candidate = f.keyFrame(4);
             candidate.id = 0;
             candidate.time = 0;
             f.keyFrame(1).previous = &candidate;
         },
         util::kCheckMapFirstHasNoPrevious},
        {"previous not adjacent", false,
         [](Fixture& f) { f.keyFrame(3).previous = &f.keyFrame(1); },
         util::kCheckMapPreviousAdjacent},
        {"previous absent", false, [](Fixture& f) { f.keyFrame(3).previous = nullptr; },
         util::kCheckMapPreviousPresent},
        {"candidate point missing", true, [](Fixture& f) { f.list(4).push_back(99); },
         util::kCheckMapCandidatePointExists},
        {"candidate observation missing", true, [](Fixture& f) { f.list(4).push_back(10); },
         util::kCheckMapCandidateObservation},
        {"candidate previous not stored", true,
         [](Fixture& f) {
             // A copy of the right predecessor, equal in id and time, so that only its identity
             // can be rejected.
             f.outside = f.keyFrame(3);
             f.keyFrame(4).previous = &f.outside;
         },
         util::kCheckMapCandidatePreviousStored},
        {"candidate previous not newest", true,
         [](Fixture& f) { f.keyFrame(4).previous = &f.keyFrame(2); },
         util::kCheckMapCandidatePreviousNewest},
        {"candidate without previous", true, [](Fixture& f) { f.keyFrame(4).previous = nullptr; },
         util::kCheckMapCandidateWithoutPrevious},
        {"map point id", false, [](Fixture& f) { f.map->getMapPoint(11).id = 13; },
         util::kCheckMapPointId},
        {"observer missing", false, [](Fixture& f) { f.observers(12).insert(42); },
         util::kCheckMapObserverExists},
        {"listed twice", false, [](Fixture& f) { f.list(3).push_back(12); },
         util::kCheckMapObservedOnce},
        {"observation names another point", false,
         [](Fixture& f) { f.map->getObservation(1, 10).mapPointId = 11; },
         util::kCheckMapPointRecord},
        {"observer's list lacks the point", false,
         [](Fixture& f) { f.list(2).erase(f.list(2).begin() + 1); },
         util::kCheckMapObserverListsPoint},
    };
    auto search = slam::createMapSearch();
    for (const Case& c : cases) {
        // Every case gets a fresh map, so one corruption cannot hide or trigger another. Checking
        // it before the corruption shows that the error afterwards comes from the corruption
        // alone.
        Fixture fixture(c.withCandidate);
        ASSERT_NO_THROW(search->fullConsistencyCheck(*fixture.map)) << c.name;
        c.corrupt(fixture);
        EXPECT_EQ(test_support::messageOf([&] { search->fullConsistencyCheck(*fixture.map); }),
                  internal(c.check))
            << c.name;
    }
}

TEST(MapConsistency, EmptyMapPasses) {
    auto map = slam::createMap();
    auto search = slam::createMapSearch();
    EXPECT_NO_THROW(search->fullConsistencyCheck(*map));
    // A candidate without a previous is accepted while there are no key frames. The same state is
    // an error in the "candidate without previous" case above, where key frames 1 to 3 exist.
    map->createCandidateKeyFrame(1);
    EXPECT_NO_THROW(search->fullConsistencyCheck(*map));
}

}  // namespace
