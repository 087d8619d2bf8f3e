/*
 * Holds the in-memory map: key frames, map points, landmarks, cameras, links, descriptors and
 * per-key-frame states, all reached by integer id. An observation is kept in three places that
 * change together: its record, the observer set of the point and the id list of the key frame.
 * Adding writes the three, and the removals cascade, so a point or landmark that loses its last
 * observer goes too. One candidate key frame lives outside the table while its data already sits
 * in the shared containers under its id, until it is committed or discarded. Removals share
 * scratch sets, so the order in which they call each other matters.
 */
#include "slam/map.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <tuple>

#include <absl/container/flat_hash_map.h>
#include <absl/container/node_hash_map.h>

#include "util/check_ids.hpp"

namespace slam {
namespace {

// Node-based hash maps keep the records, sets and lists they hold in place,
// so references handed out stay valid while other entries come and go.
template <class K, class V>
using NodeMap = absl::node_hash_map<K, V>;

// Packs the two ids into one key, key frame in the upper half and point in the lower: (2, 5) gives
// 2 * 2^32 + 5 = 8589934597. The casts through 32 unsigned bits stop a negative point id from
// being sign-extended over the key frame's half. ObservationTable takes the key apart again with
// the same layout.
std::uint64_t pairKey(int keyFrameId, int mapPointId) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(keyFrameId)) << 32) |
           static_cast<std::uint32_t>(mapPointId);
}

using LandmarkObservationKey = std::tuple<int, int, int>;

// Erasing every element keeps the table's capacity, where clear() would give
// a large one back and the next removal would grow it again.
void emptyScratch(IdSet& set) {
    set.erase(set.begin(), set.end());
}

// Looks at the translation and at the four quaternion coefficients. Only NaN counts; an infinite
// value passes as a number.
bool hasNaN(const util::SE3& pose) {
    return pose.translation.array().isNaN().any() || pose.rotation.coeffs().array().isNaN().any();
}

// Appends one descriptor and its key point at the end of the store. With two descriptors stored
// and a size of 32, index is 2, the bytes grow to 96 and the new ones go in from offset 64. The
// size given becomes that of the whole store, so descriptors added earlier are from then on
// addressed with it too.
void appendDescriptor(MapPointDescriptorStore& store, const DescriptorObservationBase& keyPoint,
                      const std::uint8_t* bytes, std::size_t size) {
    // A descriptor taken from this very store (a view of it) would be read
    // from the buffer that growing it frees: copy from its new place instead.
    const std::uint8_t* begin = store.bytes.data();
    // std::less orders pointers into unrelated buffers consistently, which the built-in comparison
    // does not promise.
    const std::less<const std::uint8_t*> before;
    const bool fromStore =
        !store.bytes.empty() && !before(bytes, begin) && before(bytes, begin + store.bytes.size());
    // An offset survives the reallocation in resize, a pointer would not.
    const std::size_t sourceOffset = fromStore ? static_cast<std::size_t>(bytes - begin) : 0;
    store.descriptorSize = size;
    const std::size_t index = store.keyPoints.size();
    store.bytes.resize(size * (index + 1), 0);
    if (fromStore)
        bytes = store.bytes.data() + sourceOffset;
    std::copy(bytes, bytes + size, store.bytes.begin() + static_cast<std::ptrdiff_t>(index * size));
    store.keyPoints.push_back(keyPoint);
    store.order.push_back(index);
}

// A batch of descriptors copied out of wherever they were: the sources of a
// batch added to the store they come from would be freed as it grows.
struct DescriptorBatch {
    // The byte buffer gets its full size in the initialiser list and does not grow afterwards, so
    // the pointers taken into it in the loop stay valid. They refer to this object's own buffer: a
    // copy of the batch would still point into the original, which must therefore outlive any use
    // of the pointers.
    DescriptorBatch(const DescriptorObservationBase* sourceKeyPoints,
                    const std::uint8_t* const* sources, std::size_t count, std::size_t size)
        : keyPoints(sourceKeyPoints, sourceKeyPoints + count), bytes(count * size) {
        for (std::size_t i = 0; i < count; ++i) {
            std::copy(sources[i], sources[i] + size,
                      bytes.begin() + static_cast<std::ptrdiff_t>(i * size));
            pointers.push_back(bytes.data() + i * size);
        }
    }

    std::vector<DescriptorObservationBase> keyPoints;
    std::vector<std::uint8_t> bytes;
    std::vector<const std::uint8_t*> pointers;
};

// Takes the store back to no descriptors and size 0. clear() leaves the vectors their capacity,
// which is what makes a recycled store cheap to fill again.
void emptyStore(MapPointDescriptorStore& store) {
    store.descriptorSize = 0;
    store.keyPoints.clear();
    store.bytes.clear();
    store.order.clear();
}

// A removed record is made like new but keeps its buffers for the next one.
void recycle(IdSet& set) {
    // A set that once held many key frames would be walked slot by slot for
    // the few of its next owner.
    if (set.capacity() > 15)
        set = IdSet();
    else
        emptyScratch(set);
}

void recycle(std::vector<int>& list) {
    list.clear();
}

// Sets the record back to a default one but rescues the key-point buffer around the assignment.
// Resetting by assignment means that a field added to the record later is covered without a change
// here.
void recycle(MapPointObservation& observation) {
    std::vector<KeyPointReference> keyPoints = std::move(observation.keyPoints);
    keyPoints.clear();
    observation = MapPointObservation();
    observation.keyPoints = std::move(keyPoints);
}

void recycle(MapPointDescriptorStore& store) {
    emptyStore(store);
}

// The indexes a key frame of hundreds of observations passes through: a node
// map would allocate a node (and the record's own buffers) per observation.
// Records live in a pool instead, where they stay in place like a node map's,
// and a removed one goes back with its buffers, so a map that adds and
// removes key frames at a steady size allocates next to nothing.
template <class K, class V>
class PooledMap {
public:
    // Returns null for a missing key and does not touch the remembered record. The method is const
    // for the index alone; the record it hands out can be changed.
    V* find(const K& key) const {
        auto it = index.find(key);
        return it == index.end() ? nullptr : it->second;
    }
    bool contains(const K& key) const { return index.contains(key); }
    // Fails with "invalid unordered_map<K, T> key".
    V& get(const K& key) const {
        V* record = find(key);
        if (record == nullptr)
            util::throwOutOfRange(util::kUnorderedMapKeyMessage);
        return *record;
    }
    // Fails with the hash map's own error.
    V& at(const K& key) const { return *index.at(key); }
    // Returns the record of the key, made like new if missing. The remembered key is tried first,
    // which spares the hash look-up when the same key is asked for many times in a row.
    V& operator[](const K& key) {
        if (last != nullptr && lastKey == key)
            return *last;
        // The null pointer is a placeholder filled in at once, so that finding and inserting cost
        // a single look-up.
        auto inserted = index.try_emplace(key, nullptr);
        if (inserted.second)
            inserted.first->second = take();
        remember(key, inserted.first->second);
        return *inserted.first->second;
    }
    // Gives the record back to the pool; a missing key is ignored. References to the record stay
    // readable but will show another key's data once take() hands it out again, so callers must
    // drop them.
    void erase(const K& key) {
        auto it = index.find(key);
        if (it == index.end())
            return;
        // Without this, operator[] with the same key would return a record that already lies in
        // the spare list and may be given to another key.
        if (last == it->second)
            last = nullptr;
        // Records are reset on their way into the spare list, so take() can hand them out without
        // further work.
        recycle(*it->second);
        spare.push_back(it->second);
        index.erase(it);
    }
    std::size_t size() const { return index.size(); }
    // Room for `count` records in the index.
    void reserve(std::size_t count) { index.reserve(count); }
    // Asks for the index slots of `key` ahead of their use.
    void prefetch(const K& key) const { index.prefetch(key); }
    // Gives the memory back.
    void clear() {
        // The index, the spare list and the remembered pointer all point into the records, so they
        // go together. Assigning new containers, unlike clear(), releases the capacity as well.
        last = nullptr;
        index = absl::flat_hash_map<K, V*>();
        spare = std::vector<V*>();
        records = std::deque<V>();
    }

private:
    // The record reached last: a key frame's list is asked for once per
    // observation while it is built.
    void remember(const K& key, V* record) {
        lastKey = key;
        last = record;
    }

    // Reuses the record given back last, else adds one to the deque. Growing a deque at its end
    // leaves the existing elements where they are, which the pointers in the index rely on.
    V* take() {
        if (spare.empty()) {
            records.emplace_back();
            return &records.back();
        }
        V* record = spare.back();
        spare.pop_back();
        return record;
    }

    // The index does not own what it points to; the deque does. A record is either in the index
    // under one key or in the spare list.
    absl::flat_hash_map<K, V*> index;
    std::deque<V> records;
    std::vector<V*> spare;
    // Has a meaning only while last is not null.
    K lastKey{};
    V* last = nullptr;
};

// The observation records by (key frame, map point), indexed per key frame:
// what one key frame observes is looked up together (its view, its removal,
// the map file), and its index is small enough to stay in cache meanwhile,
// where one index of every observation would send each look-up to a random
// place in a table of millions, and would copy them all whenever it grew.
// Records are pooled like PooledMap's and stay in place.
class ObservationTable {
public:
    // Looks up in two steps, key frame first, then the point in that key frame's own index. A
    // missing key frame and a missing point both give null.
    MapPointObservation* find(std::uint64_t key) const {
        const auto index = byKeyFrame.find(keyFrameOf(key));
        if (index == byKeyFrame.end())
            return nullptr;
        const auto found = index->second.find(mapPointOf(key));
        return found == index->second.end() ? nullptr : found->second;
    }
    bool contains(std::uint64_t key) const { return find(key) != nullptr; }
    // Fails with "invalid unordered_map<K, T> key".
    MapPointObservation& get(std::uint64_t key) const {
        MapPointObservation* record = find(key);
        if (record == nullptr)
            util::throwOutOfRange(util::kUnorderedMapKeyMessage);
        return *record;
    }
    MapPointObservation& operator[](std::uint64_t key) {
        // The record reached here stays where it is even if either index is rehashed, because the
        // indexes hold pointers into the deque.
        auto inserted = indexOf(keyFrameOf(key)).try_emplace(mapPointOf(key), nullptr);
        if (inserted.second)
            inserted.first->second = take();
        return *inserted.first->second;
    }
    // Room for `count` more records of the key frame.
    void reserve(int keyFrameId, std::size_t count) {
        // Adds the present size because the hash map's reserve takes a total: with 200 records
        // there and 50 to come it must be asked for 250.
        Index& index = indexOf(keyFrameId);
        index.reserve(index.size() + count);
    }
    // Removes one record and, with the last one of a key frame, that key frame's index. A key that
    // is not there is ignored.
    void erase(std::uint64_t key) {
        const auto index = byKeyFrame.find(keyFrameOf(key));
        if (index == byKeyFrame.end())
            return;
        const auto found = index->second.find(mapPointOf(key));
        if (found == index->second.end())
            return;
        // Reset before it becomes spare, as in PooledMap, so that a reused record carries nothing
        // over from its former observation.
        recycle(*found->second);
        spare.push_back(found->second);
        index->second.erase(found);
        if (index->second.empty()) {
            // The index is about to be moved from and erased; indexOf would otherwise return a
            // reference into a freed slot.
            if (last == &index->second)
                last = nullptr;
            // Beyond the limit the emptied index is simply destroyed with its entry. Those kept
            // have no entries but still have their room.
            if (spareIndexes.size() < kSpareIndexes)
                spareIndexes.push_back(std::move(index->second));
            byKeyFrame.erase(index);
        }
    }
    // Gives the memory back.
    void clear() {
        last = nullptr;
        byKeyFrame = absl::flat_hash_map<int, Index>();
        spareIndexes = std::vector<Index>();
        spare = std::vector<MapPointObservation*>();
        records = std::deque<MapPointObservation>();
    }

private:
    using Index = absl::flat_hash_map<int, MapPointObservation*>;

    // Undoes pairKey. Going back through 32 unsigned bits restores negative ids as well.
    static int keyFrameOf(std::uint64_t key) {
        return static_cast<int>(static_cast<std::uint32_t>(key >> 32));
    }
    static int mapPointOf(std::uint64_t key) {
        return static_cast<int>(static_cast<std::uint32_t>(key));
    }
    // The key frame's index, made if missing; the one reached last is kept,
    // as a key frame's records are mostly added one after the other.
    Index& indexOf(int keyFrameId) {
        if (last != nullptr && lastKeyFrame == keyFrameId)
            return *last;
        // A new key frame may move the others' indexes (not their records).
        const auto inserted = byKeyFrame.try_emplace(keyFrameId);
        // The entry made by try_emplace is empty, so replacing it by a spare index loses nothing.
        if (inserted.second && !spareIndexes.empty()) {
            inserted.first->second = std::move(spareIndexes.back());
            spareIndexes.pop_back();
        }
        // Set after each insertion without exception: the insertion may have moved the indexes,
        // and an address remembered from before could be stale.
        last = &inserted.first->second;
        lastKeyFrame = keyFrameId;
        return *last;
    }
    MapPointObservation* take() {
        if (spare.empty()) {
            records.emplace_back();
            return &records.back();
        }
        MapPointObservation* record = spare.back();
        spare.pop_back();
        return record;
    }

    // A map that adds and removes key frames at a steady size takes a
    // removed key frame's index, room and all, for the next one instead of
    // growing a new one from nothing; a few are enough for that.
    static constexpr std::size_t kSpareIndexes = 16;

    // The inner indexes are values here and can move when a key frame is added, unlike the
    // records. Only `last` keeps the address of one, and indexOf and erase keep it up to date.
    absl::flat_hash_map<int, Index> byKeyFrame;
    std::vector<Index> spareIndexes;
    std::deque<MapPointObservation> records;
    std::vector<MapPointObservation*> spare;
    int lastKeyFrame = 0;
    Index* last = nullptr;
};

// The one implementation behind createMap. For map points it keeps this rule: a record (k, p) in
// observations goes with k in mapPointObservers[p] and with p in observedMapPoints[k]. Landmarks
// follow the same pattern with the camera as a third part of the key. Whoever changes one of the
// three containers must change the other two.
class MapImpl : public Map {
public:
    // Whole map and candidate.
    void clear() override;
    const KeyFrame* candidateKeyFrame() const override {
        return hasCandidate ? &candidate : nullptr;
    }
    KeyFrame* candidateKeyFrame() override { return hasCandidate ? &candidate : nullptr; }
    KeyFrame* createCandidateKeyFrame(int id) override;
    void discardCandidateKeyFrame() override;
    KeyFrame& commitCandidateKeyFrame() override;

    // Key frames.
    const KeyFrame& getKeyFrame(int id, bool includeCandidate) const override {
        // The candidate is found by id only if the caller asks for it; otherwise its id counts as
        // absent from the map until it is committed.
        if (isCandidate(id, includeCandidate))
            return candidate;
        return util::mapAt(keyFrameTable, id);
    }
    KeyFrame& getKeyFrame(int id, bool includeCandidate) override {
        if (isCandidate(id, includeCandidate))
            return candidate;
        return util::mapAt(keyFrameTable, id);
    }
    const KeyFrame* findKeyFrame(int id, bool includeCandidate) const override {
        // Shares the look-up of the non-const overload, which changes nothing; the const return
        // type restores the protection.
        return const_cast<MapImpl*>(this)->findKeyFrame(id, includeCandidate);
    }
    KeyFrame* findKeyFrame(int id, bool includeCandidate) override {
        if (isCandidate(id, includeCandidate))
            return &candidate;
        auto it = keyFrameTable.find(id);
        return it == keyFrameTable.end() ? nullptr : &it->second;
    }
    void removeKeyFrame(int id, bool includeCandidate) override;
    std::size_t keyFrameCount() const override { return keyFrameTable.size(); }
    KeyFrame& addKeyFrame(int id) override;
    KeyFrame& setPreviousKeyFrame(int id, int previousId) override {
        KeyFrame& keyFrame = getKeyFrame(id, true);
        // The key frame may be the candidate, but its predecessor must already be in the table.
        // The pointer refers to the stored record itself, which is why removeKeyFrame has to
        // re-point the successors.
        keyFrame.previous = &util::mapAt(keyFrameTable, previousId);
        return keyFrame;
    }
    Range<KeyFrameTable::const_iterator> keyFrames() const override {
        return makeRange(keyFrameTable.cbegin(), keyFrameTable.cend());
    }
    Range<KeyFrameTable::iterator> keyFrames() override {
        return makeRange(keyFrameTable.begin(), keyFrameTable.end());
    }
    Range<KeyFrameTable::const_reverse_iterator> keyFramesReversed() const override {
        return makeRange(keyFrameTable.crbegin(), keyFrameTable.crend());
    }
    Range<KeyFrameTable::reverse_iterator> keyFramesReversed() override {
        return makeRange(keyFrameTable.rbegin(), keyFrameTable.rend());
    }

    // Cameras.
    Camera& addCamera(int id) override {
        // An id already there gets its existing camera back with its contents kept.
        Camera& camera = cameraTable[id];
        camera.id = id;
        return camera;
    }
    bool hasCamera(int id) const override { return cameraTable.count(id) != 0; }
    const Camera& getCamera(int id) const override { return util::mapAt(cameraTable, id); }
    Camera& getCamera(int id) override { return util::mapAt(cameraTable, id); }
    std::size_t cameraCount() const override { return cameraTable.size(); }
    Range<CameraTable::const_iterator> cameras() const override {
        return makeRange(cameraTable.cbegin(), cameraTable.cend());
    }
    void clearCameras() override { cameraTable.clear(); }

    // Map points.
    bool hasMapPoint(int id) const override { return mapPointIndex.contains(id); }
    const MapPoint& getMapPoint(int id) const override {
        return const_cast<MapImpl*>(this)->getMapPoint(id);
    }
    MapPoint& getMapPoint(int id) override {
        auto it = mapPointIndex.find(id);
        if (it == mapPointIndex.end())
            util::throwOutOfRange(util::kMapKeyMessage);
        return it->second->second;
    }
    void removeMapPoint(int id) override {
        // Passes a one-element set to the bulk removal, so that both go through the same cascade.
        // The set has to be one that removeMapPoints does not use as its own scratch.
        emptyScratch(singlePoint);
        singlePoint.insert(id);
        removeMapPoints(singlePoint);
    }
    Range<MapPointTable::const_iterator> mapPoints() const override {
        return makeRange(mapPointTable.cbegin(), mapPointTable.cend());
    }
    Range<MapPointTable::iterator> mapPoints() override {
        return makeRange(mapPointTable.begin(), mapPointTable.end());
    }
    std::size_t mapPointCount() const override { return mapPointTable.size(); }
    void removeMapPoints(const IdSet& ids) override;
    MapPoint& addMapPoint(int id) override;

    // Observations.
    ConstObservationView keyFrameObservations(int keyFrameId) const override {
        // The list is looked up, not created, so a key frame needs at least the empty list that
        // resetKeyFrame makes; an unknown id fails.
        return ConstObservationView(*this, keyFrameId, observedMapPoints.get(keyFrameId));
    }
    ObservationView keyFrameObservations(int keyFrameId) override {
        return ObservationView(*this, keyFrameId, observedMapPoints.get(keyFrameId));
    }
    void removeKeyFrameObservations(int keyFrameId) override;
    std::size_t mapPointObservationCount(int mapPointId) const override {
        return mapPointObservers.get(mapPointId).size();
    }
    Range<std::vector<int>::const_iterator> getObservingKeyFrameIds(int mapPointId) const override {
        const IdSet& observers = mapPointObservers.get(mapPointId);
        // Sorted because a hash set yields its ids in no fixed order. The range points into one
        // buffer shared by all points: the next call, for whichever point, overwrites it, and
        // concurrent calls on a const map would collide. observingKeyFrames gives the unsorted set
        // without that limit.
        observingIds.assign(observers.begin(), observers.end());
        std::sort(observingIds.begin(), observingIds.end());
        return makeRange(observingIds.cbegin(), observingIds.cend());
    }
    const IdSet& observingKeyFrames(int mapPointId) const override {
        return mapPointObservers.get(mapPointId);
    }
    const std::vector<int>& observedMapPointIds(int keyFrameId) const override {
        return observedMapPoints.get(keyFrameId);
    }
    bool hasObservation(int keyFrameId, int mapPointId) const override {
        return observations.contains(pairKey(keyFrameId, mapPointId));
    }
    const MapPointObservation& getObservation(int keyFrameId, int mapPointId) const override {
        return observations.get(pairKey(keyFrameId, mapPointId));
    }
    MapPointObservation& getObservation(int keyFrameId, int mapPointId) override {
        return observations.get(pairKey(keyFrameId, mapPointId));
    }
    MapPointObservation* findObservation(int keyFrameId, int mapPointId) override {
        return observations.find(pairKey(keyFrameId, mapPointId));
    }
    MapPointObservation& addObservation(int keyFrameId, int mapPointId) override;
    void removeObservation(int keyFrameId, int mapPointId) override;
    void removeObservations(const std::vector<std::pair<int, int>>& pairs) override;

    // Map-point descriptors.
    bool hasMapPointDescriptors(int mapPointId) const override {
        // A store must exist, from addMapPoint, resetMapPointDescriptors or a copy; a missing one
        // is an error and not a "no".
        return !descriptorStores.at(mapPointId).order.empty();
    }
    MapPointDescriptorView mapPointDescriptors(int mapPointId) const override {
        return MapPointDescriptorView(descriptorStores.at(mapPointId));
    }
    void resetMapPointDescriptors(int mapPointId) override {
        // Creates the store if it is missing, which makes later additions through the failing
        // look-up possible.
        emptyStore(descriptorStores[mapPointId]);
    }
    void addMapPointDescriptor(int mapPointId, const DescriptorObservationBase& keyPoint,
                               const std::uint8_t* bytes, std::size_t size) override {
        mapDescriptorSize = size;
        MapPointDescriptorStore& store = descriptorStores.at(mapPointId);
        // Once set, the flag stays until clear(), even if the descriptor is removed, so
        // mayShareDescriptorStorage can answer yes longer than needed but does not miss a case.
        zeroByteDescriptors = zeroByteDescriptors || size == 0;
        appendDescriptor(store, keyPoint, bytes, size);
    }
    void addMapPointDescriptor(int mapPointId, const DescriptorObservation& observation,
                               std::size_t size) override {
        addMapPointDescriptor(mapPointId, observation.keyPoint(), observation.descriptor(), size);
    }
    void copyMapPointDescriptorsTo(int mapPointId, Map& target) const override;

    // Landmarks.
    bool hasLandmark(int id) const override { return landmarkTable.count(id) != 0; }
    const Landmark& getLandmark(int id) const override { return util::mapAt(landmarkTable, id); }
    Landmark& getLandmark(int id) override { return util::mapAt(landmarkTable, id); }
    Landmark& addLandmark(int id) override {
        Landmark& landmark = landmarkTable[id];
        landmark.id = id;
        // Makes the empty observer set that the counting and removal methods look up without
        // creating it.
        landmarkObservers[id].clear();
        return landmark;
    }
    void removeLandmark(int id) override;
    Range<LandmarkTable::const_iterator> landmarks() const override {
        return makeRange(landmarkTable.cbegin(), landmarkTable.cend());
    }
    Range<LandmarkTable::iterator> landmarks() override {
        return makeRange(landmarkTable.begin(), landmarkTable.end());
    }
    std::size_t landmarkCount() const override { return landmarkTable.size(); }
    ConstLandmarkObservationView keyFrameLandmarkObservations(int keyFrameId) const override {
        return ConstLandmarkObservationView(*this, keyFrameId,
                                            util::unorderedMapAt(keyFrameLandmarks, keyFrameId));
    }
    LandmarkObservationView keyFrameLandmarkObservations(int keyFrameId) override {
        return LandmarkObservationView(*this, keyFrameId,
                                       util::unorderedMapAt(keyFrameLandmarks, keyFrameId));
    }
    std::size_t landmarkObservationCount(int landmarkId) const override {
        // Counts key frames, not single observations: a key frame that sees the landmark with two
        // cameras counts once.
        return util::unorderedMapAt(landmarkObservers, landmarkId).size();
    }
    bool hasLandmarkObservation(int keyFrameId, int landmarkId, int cameraId) const override {
        return landmarkObservations.contains(
            LandmarkObservationKey(keyFrameId, landmarkId, cameraId));
    }
    const LandmarkObservation& getLandmarkObservation(int keyFrameId, int landmarkId,
                                                      int cameraId) const override {
        return util::unorderedMapAt(landmarkObservations,
                                    LandmarkObservationKey(keyFrameId, landmarkId, cameraId));
    }
    LandmarkObservation& getLandmarkObservation(int keyFrameId, int landmarkId,
                                                int cameraId) override {
        return util::unorderedMapAt(landmarkObservations,
                                    LandmarkObservationKey(keyFrameId, landmarkId, cameraId));
    }
    LandmarkObservation& addLandmarkObservation(int keyFrameId, int landmarkId,
                                                int cameraId) override;
    void removeLandmarkObservations(int keyFrameId, int landmarkId) override;

    // Odometry links.
    OdometryLink& addOdometryLink(int from, int to) override {
        // Returns the existing link unchanged if there is one, else a default one. The pair is
        // directed: (3, 4) and (4, 3) are different links.
        return odometryLinkTable[std::make_pair(from, to)];
    }
    const OdometryLink& getOdometryLink(int from, int to) const override {
        return util::mapAt(odometryLinkTable, std::make_pair(from, to));
    }
    OdometryLink& getOdometryLink(int from, int to) override {
        return util::mapAt(odometryLinkTable, std::make_pair(from, to));
    }
    OdometryLink* findOdometryLink(int from, int to) override {
        auto it = odometryLinkTable.find(std::make_pair(from, to));
        return it == odometryLinkTable.end() ? nullptr : &it->second;
    }
    bool hasOdometryLink(int from, int to) const override {
        return odometryLinkTable.count(std::make_pair(from, to)) != 0;
    }
    void removeOdometryLink(int from, int to) override {
        odometryLinkTable.erase(std::make_pair(from, to));
    }
    Range<OdometryLinkTable::const_iterator> odometryLinks() const override {
        return makeRange(odometryLinkTable.cbegin(), odometryLinkTable.cend());
    }

    // Loop-closure links.
    LoopClosureLink& addLoopClosureLink(int from, int to) override {
        // The link is stored under `from` alone, so the opposite direction neither appears in the
        // iteration of `to` nor is found by hasLoopClosureLink(to, from).
        LoopClosureLink& link = loopClosureLinkTable[from][to];
        link.from = from;
        link.to = to;
        return link;
    }
    bool hasLoopClosureLink(int from, int to) const override {
        auto it = loopClosureLinkTable.find(from);
        return it != loopClosureLinkTable.end() && it->second.count(to) != 0;
    }
    LoopClosureLink& getLoopClosureLink(int from, int to) override {
        return loopClosureLinkTable[from][to];
    }
    Range<LoopClosureLinkTable::const_iterator> loopClosureLinks(int from) const override {
        auto it = loopClosureLinkTable.find(from);
        // The empty member stands in for a missing entry: the range must refer to a container that
        // outlives the call, and inserting one is not possible in a const method. It must stay
        // empty, as must noSamples, which plays the same part for pose samples.
        const LoopClosureLinkTable& links = it == loopClosureLinkTable.end() ? noLinks : it->second;
        return makeRange(links.cbegin(), links.cend());
    }
    Range<LoopClosureLinkTable::iterator> loopClosureLinks(int from) override {
        auto it = loopClosureLinkTable.find(from);
        if (it == loopClosureLinkTable.end())
            return makeRange(noLinks.begin(), noLinks.end());
        return makeRange(it->second.begin(), it->second.end());
    }

    // Pose samples.
    Range<PoseSampleList::const_iterator> keyFramePoseSamples(int keyFrameId) const override {
        auto it = poseSamples.find(keyFrameId);
        const PoseSampleList& list = it == poseSamples.end() ? noSamples : it->second;
        return makeRange(list.cbegin(), list.cend());
    }
    Range<PoseSampleList::iterator> keyFramePoseSamples(int keyFrameId) override {
        auto it = poseSamples.find(keyFrameId);
        if (it == poseSamples.end())
            return makeRange(noSamples.begin(), noSamples.end());
        return makeRange(it->second.begin(), it->second.end());
    }
    KeyFramePoseSample& addKeyFramePoseSample(int keyFrameId) override {
        PoseSampleList& list = poseSamples[keyFrameId];
        // Adds a sample even if the key frame has one of the same kind already;
        // findKeyFramePoseSample then returns the earlier one, while
        // removeKeyFramePoseSamplesOfKind takes them all.
        list.emplace_back();
        return list.back();
    }
    void removeKeyFramePoseSamples(int keyFrameId) override { poseSamples.erase(keyFrameId); }
    KeyFramePoseSample* findKeyFramePoseSample(int keyFrameId, int kind) override {
        auto it = poseSamples.find(keyFrameId);
        if (it == poseSamples.end())
            return nullptr;
        for (KeyFramePoseSample& sample : it->second)
            if (sample.kind == kind)
                return &sample;
        return nullptr;
    }
    void removeKeyFramePoseSamplesOfKind(int keyFrameId, int kind) override {
        auto it = poseSamples.find(keyFrameId);
        if (it == poseSamples.end())
            return;
        PoseSampleList& list = it->second;
        // Keeps the order of the remaining samples. The list stays in the table even when it ends
        // up empty.
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [&](const KeyFramePoseSample& s) { return s.kind == kind; }),
                   list.end());
    }

    // Key-frame descriptors.
    bool hasKeyFrameDescriptors(int keyFrameId) const override {
        return keyFrameDescriptors.count(keyFrameId) != 0;
    }
    const KeyFrameDescriptors& getKeyFrameDescriptors(int keyFrameId) const override {
        return util::mapAt(keyFrameDescriptors, keyFrameId);
    }
    KeyFrameDescriptors& getKeyFrameDescriptors(int keyFrameId) override {
        return util::mapAt(keyFrameDescriptors, keyFrameId);
    }
    KeyFrameDescriptors& addKeyFrameDescriptors(int keyFrameId) override {
        return keyFrameDescriptors[keyFrameId];
    }
    void removeKeyFrameDescriptors(int keyFrameId) override {
        keyFrameDescriptors.erase(keyFrameId);
    }

    // Motion records.
    bool hasKeyFrameMotion(int keyFrameId) const override {
        return keyFrameMotions.count(keyFrameId) != 0;
    }
    const KeyFrameMotion& getKeyFrameMotion(int keyFrameId) const override {
        return util::mapAt(keyFrameMotions, keyFrameId);
    }
    KeyFrameMotion& getKeyFrameMotion(int keyFrameId) override {
        return util::mapAt(keyFrameMotions, keyFrameId);
    }
    KeyFrameMotion& addKeyFrameMotion(int keyFrameId) override {
        return keyFrameMotions[keyFrameId];
    }

    bool containsNaN() const override;
    std::uint64_t descriptorSize() const override { return mapDescriptorSize; }

    // Velocity/bias states.
    VelocityBias& addVelocityBias(int keyFrameId) override { return velocityBiases[keyFrameId]; }
    bool hasVelocityBias(int keyFrameId) const override {
        return velocityBiases.count(keyFrameId) != 0;
    }
    const VelocityBias& getVelocityBias(int keyFrameId) const override {
        return util::mapAt(velocityBiases, keyFrameId);
    }
    VelocityBias& getVelocityBias(int keyFrameId) override {
        return util::mapAt(velocityBiases, keyFrameId);
    }
    std::size_t velocityBiasCount() const override { return velocityBiases.size(); }

    // Marginalisation prior and alignment.
    const MarginalizationPrior& marginalizationPrior() const override { return prior; }
    const std::vector<VariableId>& marginalizationPriorVariables() const override {
        return priorVariables;
    }
    void setMarginalizationPrior(const MarginalizationPrior& newPrior,
                                 const std::vector<VariableId>& variables) override {
        // The variable list decides whether there is a prior at all: one set with an empty list
        // counts as none.
        prior = newPrior;
        priorVariables = variables;
    }
    // Emptying the variables is enough for hasMarginalizationPrior to say no; the prior's own data
    // stays in place until the next one overwrites it.
    void clearMarginalizationPrior() override { priorVariables.clear(); }
    std::uint8_t alignmentStatus() const override { return alignment; }
    void setAlignmentStatus(std::uint8_t status) override { alignment = status; }
    bool hasMarginalizationPrior() const override { return !priorVariables.empty(); }

    // Bulk paths.
    void reserveMapPoints(std::size_t count) override {
        // Sizes the three indexes that a new point enters. The count is the total wanted, not an
        // addition to what is there, and covers the index slots only; the pooled records still
        // come one by one.
        mapPointIndex.reserve(count);
        mapPointObservers.reserve(count);
        descriptorStores.reserve(count);
    }
    void addMapPoints(const MapPoint* points, std::size_t count) override;
    void addMapPointDescriptors(int mapPointId, const DescriptorObservationBase* keyPoints,
                                const std::uint8_t* const* bytes, std::size_t count,
                                std::size_t size) override;
    void addObservations(int keyFrameId, const MapPointObservation* records,
                         std::size_t count) override;
    void getObservations(int keyFrameId,
                         std::vector<const MapPointObservation*>& records) const override;
    // Every store keeps its descriptors in bytes of its own, one after the
    // other: two of them share an address only when they have no bytes.
    bool mayShareDescriptorStorage() const override { return zeroByteDescriptors; }

private:
    // The candidate object keeps its last id after a commit or discard, so the id alone would
    // match a key frame that is no longer pending.
    bool isCandidate(int id, bool includeCandidate) const {
        return includeCandidate && hasCandidate && candidate.id == id;
    }
    void resetKeyFrame(KeyFrame& keyFrame, int id);
    void removeKeyFrameData(int id);
    void removeKeyFrameLandmarkObservations(int keyFrameId);
    // Removes landmark l's pairs from k's list with their records.
    void dropLandmarkPairs(int keyFrameId, int landmarkId);
    // Every key frame (and the candidate) whose previous is `keyFrame`.
    void collectSuccessors(const KeyFrame& keyFrame);

    // The size given with the latest descriptor addition, or taken over from the source map by
    // copyMapPointDescriptorsTo; it is not computed from the stores.
    std::uint64_t mapDescriptorSize = 0;
    // A descriptor of no bytes was stored since the map was last cleared.
    bool zeroByteDescriptors = false;
    // Says whether the contents of `candidate` mean anything; committing and discarding reset this
    // flag and leave the object itself as it was.
    bool hasCandidate = false;
    KeyFrame candidate;
    KeyFrameTable keyFrameTable;
    MapPointTable mapPointTable;
    // The points of mapPointTable by id: the creators ask for points by the
    // hundred per key frame, and a hash lookup beats the walk down the tree,
    // also when a removal erases the point from the table.
    absl::flat_hash_map<int, MapPointTable::iterator> mapPointIndex;
    LandmarkTable landmarkTable;
    CameraTable cameraTable;
    // Outer key `from`, inner key `to`. Removing a key frame thus takes one erase for its outgoing
    // links and a walk over all entries for the incoming ones.
    std::map<int, LoopClosureLinkTable> loopClosureLinkTable;
    OdometryLinkTable odometryLinkTable;
    NodeMap<int, PoseSampleList> poseSamples;
    std::map<int, KeyFrameDescriptors> keyFrameDescriptors;
    std::map<int, KeyFrameMotion> keyFrameMotions;
    LoopClosureLinkTable noLinks;
    PoseSampleList noSamples;
    std::map<int, VelocityBias> velocityBiases;
    MarginalizationPrior prior;
    std::vector<VariableId> priorVariables;
    std::uint8_t alignment = 0;

    // Key frames that see a point, by point id; the size of the set decides when a point is
    // orphaned.
    PooledMap<int, IdSet> mapPointObservers;
    // Points seen by a key frame, by key-frame id, in the order they were added. It must agree
    // with mapPointObservers.
    PooledMap<int, std::vector<int>> observedMapPoints;
    ObservationTable observations;
    PooledMap<int, MapPointDescriptorStore> descriptorStores;
    NodeMap<int, IdSet> landmarkObservers;
    NodeMap<int, std::vector<LandmarkCamera>> keyFrameLandmarks;
    NodeMap<LandmarkObservationKey, LandmarkObservation> landmarkObservations;

    // Scratch of the cascading removals, reused so that they allocate nothing
    // once warm.
    IdSet touchedKeyFrames;
    // Filled by removeObservations and removeKeyFrameObservations and then passed to
    // removeMapPoints, which therefore must not write to it.
    IdSet orphanedPoints;
    absl::flat_hash_set<std::uint64_t> removedPairs;
    IdSet singlePoint;
    IdSet landmarkKeyFrames;
    IdSet soleLandmarks;
    IdSet sharedLandmarks;
    std::vector<KeyFrame*> successors;
    mutable std::vector<int> observingIds;
    // The observer sets of the batch addObservations works on.
    std::vector<IdSet*> batchObservers;
};

// Empties the containers and withdraws the candidate. Every pointer, reference, iterator and view
// handed out earlier is void afterwards. The candidate object is not reset, and its pointer to a
// predecessor is dead from here on; hasCandidate hides it until resetKeyFrame overwrites it.
void MapImpl::clear() {
    keyFrameTable.clear();
    mapPointTable.clear();
    mapPointIndex.clear();
    cameraTable.clear();
    descriptorStores.clear();
    loopClosureLinkTable.clear();
    odometryLinkTable.clear();
    poseSamples.clear();
    keyFrameDescriptors.clear();
    keyFrameMotions.clear();
    landmarkTable.clear();
    mapPointObservers.clear();
    observedMapPoints.clear();
    landmarkObservers.clear();
    keyFrameLandmarks.clear();
    observations.clear();
    landmarkObservations.clear();
    velocityBiases.clear();
    zeroByteDescriptors = false;
    hasCandidate = false;
    alignment = 0;
    priorVariables.clear();
}

// Makes the record new and gives it its two empty lists. They have to exist from the start,
// because the observation views and removeKeyFrameObservations fail for an id without a list.
void MapImpl::resetKeyFrame(KeyFrame& keyFrame, int id) {
    keyFrame = KeyFrame();
    keyFrame.id = id;
    observedMapPoints[id].clear();
    keyFrameLandmarks[id].clear();
}

KeyFrame* MapImpl::createCandidateKeyFrame(int id) {
    // Tested before the pending candidate is discarded, so that a refused id does not cost the
    // caller that candidate. The pending candidate's own id is accepted, as it is not in the
    // table.
    util::check(keyFrameTable.count(id) == 0, util::kCheckKeyFrameIdTaken);
    // A pending candidate would leave its observations, links and states
    // stored under an id without key frame.
    if (hasCandidate)
        discardCandidateKeyFrame();
    hasCandidate = true;
    resetKeyFrame(candidate, id);
    return &candidate;
}

// Undoes everything stored for the candidate, including the points and landmarks that it alone
// observes. Does nothing without a candidate.
void MapImpl::discardCandidateKeyFrame() {
    if (!hasCandidate)
        return;
    const int id = candidate.id;
    // Has to come before removeKeyFrameData, which erases the list of observed points that this
    // step walks through and fails without.
    removeKeyFrameObservations(id);
    if (candidate.previous != nullptr)
        removeOdometryLink(candidate.previous->id, id);
    removeKeyFrameData(id);
    hasCandidate = false;
}

KeyFrame& MapImpl::commitCandidateKeyFrame() {
    if (!hasCandidate)
        util::throwError("unexpected");
    KeyFrame& stored = keyFrameTable[candidate.id];
    // Only the key-frame record has to be copied; observations, links and states are keyed by id
    // and are already in place. Pointers obtained from createCandidateKeyFrame keep pointing at
    // the candidate object, so callers must go on with the reference returned here.
    stored = candidate;
    hasCandidate = false;
    return stored;
}

KeyFrame& MapImpl::addKeyFrame(int id) {
    // Re-initialising a stored key frame would empty its lists while its
    // observation records and observer entries stay.
    util::check(keyFrameTable.count(id) == 0 && !(hasCandidate && candidate.id == id),
                util::kCheckKeyFrameIdTaken);
    KeyFrame& keyFrame = keyFrameTable[id];
    resetKeyFrame(keyFrame, id);
    return keyFrame;
}

// Finds successors by comparing pointers over the whole table, so its cost grows with the number
// of key frames. The result lies in a shared member and lasts until the next call.
void MapImpl::collectSuccessors(const KeyFrame& keyFrame) {
    successors.clear();
    for (auto& entry : keyFrameTable)
        if (entry.second.previous == &keyFrame)
            successors.push_back(&entry.second);
    if (hasCandidate && candidate.previous == &keyFrame)
        successors.push_back(&candidate);
}

// Takes a key frame out of the chain and joins its successors to its predecessor. With 4, 5, 6 in
// a row and a link (4, 5) alone, removing 5 drops that link and leaves 6 following 4. If (5, 6)
// exists as well, the check fails, so the caller has to deal with one of the two links first.
void MapImpl::removeKeyFrame(int id, bool includeCandidate) {
    if (isCandidate(id, includeCandidate)) {
        discardCandidateKeyFrame();
        return;
    }
    KeyFrame& keyFrame = util::mapAt(keyFrameTable, id);
    // Every key frame that follows this one is re-pointed, not only the next
    // one by id: after merged map updates the chain need not follow id order,
    // and a key frame left pointing here would dangle.
    collectSuccessors(keyFrame);
    KeyFrame* previous = keyFrame.previous;
    if (previous != nullptr && hasOdometryLink(previous->id, id)) {
        // The successors are all checked before anything is changed, so a failed check leaves the
        // map as it was.
        for (const KeyFrame* successor : successors)
            util::check(!hasOdometryLink(id, successor->id), util::kCheckKeyFrameRemovalTwoLinks);
        removeOdometryLink(previous->id, id);
    }
    for (KeyFrame* successor : successors) {
        // Becomes null when the first key frame of a chain is removed, which makes the successor a
        // first one itself. The link from the removed key frame has nothing to start from any more
        // and goes too; erasing a missing link has no effect.
        successor->previous = previous;
        removeOdometryLink(id, successor->id);
    }
    // Observations first, since this needs the list that removeKeyFrameData erases; the record
    // last, after nothing points to it from the chain.
    removeKeyFrameObservations(id);
    removeKeyFrameData(id);
    keyFrameTable.erase(id);
}

// Removes what is stored under the id outside the key-frame table, apart from odometry links,
// which the callers handle because they know the neighbours. The observations must already be
// gone: only their list is dropped here, not the records or the observer entries.
void MapImpl::removeKeyFrameData(int id) {
    // Reads keyFrameLandmarks, so it has to run before the erase at the end.
    removeKeyFrameLandmarkObservations(id);
    loopClosureLinkTable.erase(id);
    // Links from other key frames to this one are stored under their own `from` and would
    // otherwise name an id that is gone.
    for (auto& entry : loopClosureLinkTable)
        entry.second.erase(id);
    poseSamples.erase(id);
    keyFrameDescriptors.erase(id);
    keyFrameMotions.erase(id);
    velocityBiases.erase(id);
    observedMapPoints.erase(id);
    keyFrameLandmarks.erase(id);
}

MapPoint& MapImpl::addMapPoint(int id) {
    // Creates the observer set and the descriptor store along with the point, so that a point
    // without observations can still be counted and removed.
    mapPointObservers[id].clear();
    emptyStore(descriptorStores[id]);
    // The end iterator is a placeholder replaced just below. A single look-up thus tells whether
    // the point is new; an existing one keeps its position.
    const auto indexed = mapPointIndex.try_emplace(id, mapPointTable.end());
    if (indexed.second) {
        // New points mostly come with ids above the others', where the hint
        // saves the search down the tree.
        indexed.first->second = mapPointTable.emplace_hint(mapPointTable.end(), id, MapPoint());
    }
    MapPoint& point = indexed.first->second->second;
    point.id = id;
    return point;
}

// Removes the points with their observations, observer sets and descriptors. It works in three
// passes: drop the records and note the key frames concerned, clean the list of each such key
// frame once, then erase the points. Cleaning per key frame means that a thousand points seen by
// ten key frames cost ten list walks and not thousands.
void MapImpl::removeMapPoints(const IdSet& ids) {
    emptyScratch(touchedKeyFrames);
    for (int mapPointId : ids) {
        // An id without an observer set fails here. Orphaned points have an empty set, so they add
        // no key frame and go straight to the last pass.
        for (int keyFrameId : mapPointObservers.get(mapPointId)) {
            observations.erase(pairKey(keyFrameId, mapPointId));
            touchedKeyFrames.insert(keyFrameId);
        }
    }
    for (int keyFrameId : touchedKeyFrames) {
        std::vector<int>* found = observedMapPoints.find(keyFrameId);
        if (found == nullptr)
            continue;
        std::vector<int>& list = *found;
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [&](int mapPointId) { return ids.contains(mapPointId); }),
                   list.end());
    }
    for (int mapPointId : ids) {
        auto indexed = mapPointIndex.find(mapPointId);
        if (indexed != mapPointIndex.end()) {
            // Erases through the stored iterator, without a search in the tree, and before the
            // index entry that holds the iterator disappears.
            mapPointTable.erase(indexed->second);
            mapPointIndex.erase(indexed);
        }
        mapPointObservers.erase(mapPointId);
        descriptorStores.erase(mapPointId);
    }
}

// Enters the pair in the three places that make up an observation. The id is appended to the key
// frame's list without a test, so the caller must add a pair only once. The returned reference
// stays valid until the observation is removed, whatever else is added.
MapPointObservation& MapImpl::addObservation(int keyFrameId, int mapPointId) {
    MapPointObservation& observation = observations[pairKey(keyFrameId, mapPointId)];
    observation.mapPointId = mapPointId;
    observation.keyPoints.clear();
    mapPointObservers[mapPointId].insert(keyFrameId);
    observedMapPoints[keyFrameId].push_back(mapPointId);
    return observation;
}

// Adds a whole batch with one growth of each buffer. An empty batch changes nothing, not even the
// recorded descriptor size.
void MapImpl::addMapPointDescriptors(int mapPointId, const DescriptorObservationBase* keyPoints,
                                     const std::uint8_t* const* bytes, std::size_t count,
                                     std::size_t size) {
    if (count == 0)
        return;
    mapDescriptorSize = size;
    MapPointDescriptorStore& store = descriptorStores.at(mapPointId);
    zeroByteDescriptors = zeroByteDescriptors || size == 0;
    // Half-open test: the first byte of the block is inside, the one past its end is not. A block
    // of no bytes contains nothing.
    const auto inside = [](const void* pointer, const void* begin, std::size_t bytes) {
        const std::less<const void*> before;
        const void* end = static_cast<const std::uint8_t*>(begin) + bytes;
        return bytes > 0 && !before(pointer, begin) && before(pointer, end);
    };
    // Both descriptors and key points can be views into the store. This has to be settled before
    // the reserve calls below, which may free the buffers they point into.
    bool fromStore = false;
    for (std::size_t i = 0; i < count && !fromStore; ++i)
        fromStore = inside(bytes[i], store.bytes.data(), store.bytes.size()) ||
                    inside(&keyPoints[i], store.keyPoints.data(),
                           store.keyPoints.size() * sizeof(DescriptorObservationBase));
    if (fromStore) {
        const DescriptorBatch batch(keyPoints, bytes, count, size);
        // Runs once more on the copies. They lie in memory of their own, so the test above finds
        // nothing and the call does not recurse again.
        addMapPointDescriptors(mapPointId, batch.keyPoints.data(), batch.pointers.data(), count,
                               size);
        return;
    }
    const std::size_t first = store.keyPoints.size();
    const std::size_t total = first + count;
    store.bytes.reserve(total * size);
    store.keyPoints.reserve(total);
    store.order.reserve(total);
    // The fast path needs the bytes to be exactly `first` descriptors of this size. Two stored
    // descriptors of 64 bytes make 128, but for a size of 32 the test expects 64, so the batch is
    // then added one by one.
    if (store.bytes.size() != first * size) {
        // Descriptors of another size before: appending re-bases them.
        for (std::size_t i = 0; i < count; ++i)
            appendDescriptor(store, keyPoints[i], bytes[i], size);
        return;
    }
    store.descriptorSize = size;
    for (std::size_t i = 0; i < count; ++i) {
        store.bytes.insert(store.bytes.end(), bytes[i], bytes[i] + size);
        // Numbers the new descriptors on from those present: with three in the store, a batch of
        // two gets 3 and 4.
        store.order.push_back(first + i);
    }
    store.keyPoints.insert(store.keyPoints.end(), keyPoints, keyPoints + count);
}

// How far ahead of its use a batch asks for the memory of a record: far
// enough to hide a miss, near enough to stay within the few misses a core
// keeps in flight.
constexpr std::size_t kPrefetchDistance = 8;

// Takes the id and the position from the given points and nothing else; other fields of a point
// must be set afterwards.
void MapImpl::addMapPoints(const MapPoint* points, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        // Written as a sum so that a short batch does not underflow the unsigned count. For 10
        // points, i = 0 and 1 prefetch points 8 and 9; for 8 or fewer nothing is prefetched.
        if (i + kPrefetchDistance < count) {
            const int ahead = points[i + kPrefetchDistance].id;
            mapPointIndex.prefetch(ahead);
            mapPointObservers.prefetch(ahead);
            descriptorStores.prefetch(ahead);
        }
        addMapPoint(points[i].id).position = points[i].position;
    }
}

// Bulk form of addObservation that copies the given records whole, key points included. As there,
// ids are appended to the list without a test for duplicates.
void MapImpl::addObservations(int keyFrameId, const MapPointObservation* records,
                              std::size_t count) {
    std::vector<int>& list = observedMapPoints[keyFrameId];
    list.reserve(list.size() + count);
    observations.reserve(keyFrameId, count);
    // Two passes, each asking for the memory of the records ahead: the
    // observer sets first, then the sets' own tables, so that the misses of a
    // batch overlap instead of queueing.
    batchObservers.clear();
    // Collecting the addresses first works because the sets are pooled: creating a set for a later
    // point does not move the earlier ones.
    for (std::size_t i = 0; i < count; ++i) {
        if (i + kPrefetchDistance < count)
            mapPointObservers.prefetch(records[i + kPrefetchDistance].mapPointId);
        batchObservers.push_back(&mapPointObservers[records[i].mapPointId]);
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (i + kPrefetchDistance < count)
            batchObservers[i + kPrefetchDistance]->prefetch(keyFrameId);
        const int mapPointId = records[i].mapPointId;
        // The record must carry the right mapPointId already, since it is stored as it comes and
        // the id is not set again.
        observations[pairKey(keyFrameId, mapPointId)] = records[i];
        IdSet& observers = *batchObservers[i];
        // A point is mostly seen from more than one key frame: room for three
        // at the first insertion saves the set its first regrowth.
        if (observers.capacity() == 0)
            observers.reserve(3);
        observers.insert(keyFrameId);
        list.push_back(mapPointId);
    }
}

// Fills `records` in the order of the key frame's list, reusing the caller's buffer. The pointers
// refer to the map's own records and hold until the observation is removed.
void MapImpl::getObservations(int keyFrameId,
                              std::vector<const MapPointObservation*>& records) const {
    const std::vector<int>& list = observedMapPoints.get(keyFrameId);
    records.clear();
    records.reserve(list.size());
    for (int mapPointId : list)
        records.push_back(&observations.get(pairKey(keyFrameId, mapPointId)));
}

// Removes one observation and, if it was the last one of the point, the point itself. Callers must
// not go on using references to the point without checking that it still exists.
void MapImpl::removeObservation(int keyFrameId, int mapPointId) {
    // Both look-ups come before the first change, so an unknown id fails with the map untouched.
    IdSet& observers = mapPointObservers.get(mapPointId);
    std::vector<int>& list = observedMapPoints.get(keyFrameId);
    observers.erase(keyFrameId);
    list.erase(std::remove(list.begin(), list.end(), mapPointId), list.end());
    observations.erase(pairKey(keyFrameId, mapPointId));
    if (observers.empty())
        removeMapPoint(mapPointId);
}

// Same outcome as removing the pairs one at a time, but the list of each key frame is filtered
// once for the whole batch. Pairs without an observation are skipped.
void MapImpl::removeObservations(const std::vector<std::pair<int, int>>& pairs) {
    emptyScratch(touchedKeyFrames);
    emptyScratch(orphanedPoints);
    removedPairs.erase(removedPairs.begin(), removedPairs.end());
    for (const auto& [keyFrameId, mapPointId] : pairs) {
        const std::uint64_t key = pairKey(keyFrameId, mapPointId);
        // Also catches a pair listed twice: its record is gone by the second time.
        if (!observations.contains(key))
            continue;
        observations.erase(key);
        removedPairs.insert(key);
        touchedKeyFrames.insert(keyFrameId);
        IdSet& observers = mapPointObservers.get(mapPointId);
        observers.erase(keyFrameId);
        if (observers.empty())
            orphanedPoints.insert(mapPointId);
    }
    for (const int keyFrameId : touchedKeyFrames) {
        std::vector<int>& list = observedMapPoints.get(keyFrameId);
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [&](int mapPointId) {
                                      // Asks by pair and not by point alone, because a point may
                                      // lose its observation in one key frame of the batch and
                                      // keep it in another.
                                      return removedPairs.contains(pairKey(keyFrameId, mapPointId));
                                  }),
                   list.end());
    }
    // removeMapPoints uses touchedKeyFrames as its own scratch.
    if (!orphanedPoints.empty())
        removeMapPoints(orphanedPoints);
}

// Takes the key frame out of the observer set of every point it sees and then removes the points
// nobody else sees. The emptied list itself stays, so the key frame can be given observations
// again.
void MapImpl::removeKeyFrameObservations(int keyFrameId) {
    emptyScratch(orphanedPoints);
    std::vector<int>& list = observedMapPoints.get(keyFrameId);
    for (int mapPointId : list) {
        observations.erase(pairKey(keyFrameId, mapPointId));
        IdSet* observers = mapPointObservers.find(mapPointId);
        if (observers == nullptr)
            continue;
        observers->erase(keyFrameId);
        // Noted and not removed on the spot: removeMapPoints works on whole sets, and the loop is
        // still walking the list.
        if (observers->empty())
            orphanedPoints.insert(mapPointId);
    }
    list.clear();
    if (!orphanedPoints.empty())
        removeMapPoints(orphanedPoints);
}

void MapImpl::copyMapPointDescriptorsTo(int mapPointId, Map& target) const {
    const MapPointDescriptorStore& source = descriptorStores.at(mapPointId);
    // The target must come from createMap too; the cast does not check it.
    MapImpl& other = static_cast<MapImpl&>(target);
    other.mapDescriptorSize = mapDescriptorSize;
    // Copying a store onto itself has nothing to do, and the flag is already right for this map.
    if (&other == this)
        return;
    // The target may now hold descriptors without bytes that did not pass through its own add
    // methods, so the flag has to be raised here.
    other.zeroByteDescriptors =
        other.zeroByteDescriptors || (source.descriptorSize == 0 && !source.keyPoints.empty());
    // Replaces what the target had for this point instead of adding to it, and creates the store
    // if it was missing.
    other.descriptorStores[mapPointId] = source;
}

// One record per camera, but one observer entry per key frame. If key frame 7 sees landmark 3 with
// cameras 0 and 1, there are two records and two pairs in its list, while the observer set of
// landmark 3 holds 7 once.
LandmarkObservation& MapImpl::addLandmarkObservation(int keyFrameId, int landmarkId, int cameraId) {
    LandmarkObservation& observation =
        landmarkObservations[LandmarkObservationKey(keyFrameId, landmarkId, cameraId)];
    observation.landmarkId = landmarkId;
    observation.cameraId = cameraId;
    landmarkObservers[landmarkId].insert(keyFrameId);
    keyFrameLandmarks[keyFrameId].emplace_back(landmarkId, cameraId);
    return observation;
}

// Covers every camera of the key frame. The observer set of the landmark is left to the callers,
// which either erase the key frame from it or drop the whole set.
void MapImpl::dropLandmarkPairs(int keyFrameId, int landmarkId) {
    std::vector<LandmarkCamera>& list = util::unorderedMapAt(keyFrameLandmarks, keyFrameId);
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const LandmarkCamera& entry) {
                                  if (entry.first != landmarkId)
                                      return false;
                                  // The record is erased from within the predicate, since the
                                  // camera id needed for the key is known only there; remove_if
                                  // applies the predicate exactly once to each entry.
                                  landmarkObservations.erase(
                                      LandmarkObservationKey(keyFrameId, landmarkId, entry.second));
                                  return true;
                              }),
               list.end());
}

void MapImpl::removeLandmarkObservations(int keyFrameId, int landmarkId) {
    IdSet& observers = util::unorderedMapAt(landmarkObservers, landmarkId);
    // The result is not needed: the look-up makes a key frame without a list fail before the
    // observer set has been changed.
    util::unorderedMapAt(keyFrameLandmarks, keyFrameId);
    observers.erase(keyFrameId);
    dropLandmarkPairs(keyFrameId, landmarkId);
    if (observers.empty())
        removeLandmark(landmarkId);
}

// Removes the landmark, its observations in all key frames and its observer set. A landmark
// without an observer set fails at the first line.
void MapImpl::removeLandmark(int id) {
    const IdSet& observers = util::unorderedMapAt(landmarkObservers, id);
    emptyScratch(landmarkKeyFrames);
    landmarkKeyFrames.insert(observers.begin(), observers.end());
    // A key frame without a landmark list is passed over, because dropLandmarkPairs would fail on
    // it.
    for (int keyFrameId : landmarkKeyFrames)
        if (keyFrameLandmarks.contains(keyFrameId))
            dropLandmarkPairs(keyFrameId, id);
    landmarkTable.erase(id);
    landmarkObservers.erase(id);
}

// Splits the landmarks of the key frame into those that it alone sees, which are removed
// altogether, and those that others see too. With observers {5} for landmark 3 and {5, 6} for
// landmark 4, removing key frame 5 deletes landmark 3 and leaves landmark 4 with {6}.
void MapImpl::removeKeyFrameLandmarkObservations(int keyFrameId) {
    emptyScratch(soleLandmarks);
    emptyScratch(sharedLandmarks);
    auto listIt = keyFrameLandmarks.find(keyFrameId);
    if (listIt == keyFrameLandmarks.end())
        return;
    // The ids are gathered first because the removals below edit this very list. Using sets also
    // merges a landmark seen by several cameras into one entry; a second removeLandmark for it
    // would fail.
    for (const LandmarkCamera& entry : listIt->second) {
        if (util::unorderedMapAt(landmarkObservers, entry.first).size() >= 2)
            sharedLandmarks.insert(entry.first);
        else
            soleLandmarks.insert(entry.first);
    }
    for (int landmarkId : soleLandmarks)
        removeLandmark(landmarkId);
    for (int landmarkId : sharedLandmarks) {
        IdSet& observers = util::unorderedMapAt(landmarkObservers, landmarkId);
        observers.erase(keyFrameId);
        dropLandmarkPairs(keyFrameId, landmarkId);
        if (observers.empty())
            removeLandmark(landmarkId);
    }
}

// Checks the positions of map points and the poses of key frames, a pending candidate included,
// and stops at the first NaN. Landmarks, links and other states are not looked at.
bool MapImpl::containsNaN() const {
    for (const auto& entry : mapPointTable)
        if (entry.second.position.array().isNaN().any())
            return true;
    for (const auto& entry : keyFrameTable)
        if (hasNaN(entry.second.pose))
            return true;
    return hasCandidate && hasNaN(candidate.pose);
}

}  // namespace

Map::~Map() = default;

// A reservation is a mere hint, so a map without a use for it can leave it out.
void Map::reserveMapPoints(std::size_t) {}

// The bulk operations from here on are defaults built from the single-element methods, so that
// another implementation of Map works without them. MapImpl overrides them and has to give the
// same result.
void Map::addMapPoints(const MapPoint* points, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        addMapPoint(points[i].id).position = points[i].position;
}

void Map::addMapPointDescriptors(int mapPointId, const DescriptorObservationBase* keyPoints,
                                 const std::uint8_t* const* bytes, std::size_t count,
                                 std::size_t size) {
    // The sources may lie in the store that the first addition grows.
    const DescriptorBatch batch(keyPoints, bytes, count, size);
    for (std::size_t i = 0; i < count; ++i)
        addMapPointDescriptor(mapPointId, batch.keyPoints[i], batch.pointers[i], size);
}

void Map::addObservations(int keyFrameId, const MapPointObservation* records, std::size_t count) {
    // The whole record is copied over the one just made, so it must carry the mapPointId it was
    // added under.
    for (std::size_t i = 0; i < count; ++i)
        addObservation(keyFrameId, records[i].mapPointId) = records[i];
}

bool Map::mayShareDescriptorStorage() const {
    // The cautious answer for an implementation that does not say how it stores descriptors:
    // callers may then not take distinct addresses for granted.
    return true;
}

void Map::getObservations(int keyFrameId, std::vector<const MapPointObservation*>& records) const {
    records.clear();
    for (int mapPointId : observedMapPointIds(keyFrameId))
        records.push_back(&getObservation(keyFrameId, mapPointId));
}

void Map::removeObservations(const std::vector<std::pair<int, int>>& pairs) {
    for (const auto& [keyFrameId, mapPointId] : pairs) {
        // Needed for repeated pairs and for points that went with their last observation earlier
        // in the loop, where removeObservation could fail on the missing id.
        if (hasObservation(keyFrameId, mapPointId))
            removeObservation(keyFrameId, mapPointId);
    }
}

std::unique_ptr<Map> createMap() {
    return std::make_unique<MapImpl>();
}

}  // namespace slam
