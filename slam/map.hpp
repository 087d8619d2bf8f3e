#ifndef TAVIREL_SLAM_MAP_HPP
#define TAVIREL_SLAM_MAP_HPP

// The in-memory SLAM map: tables of key frames, map points, cameras,
// landmarks, links, pose samples and per-key-frame states, and the indexes
// that tie observations to key frames and map points. Every SLAM and back-end
// component reads and edits a map only through this interface.
//
// Orders: the tables and their ranges ascend by id (links by from, then to);
// the per-key-frame lists keep insertion order. References and pointers to
// stored records stay valid until that record is removed or the map cleared;
// ranges and views are invalidated by any change of what they walk.
//
// Cascades: a map point goes with its last observation, a landmark with its
// last observing key frame, a map point's descriptors with the point, and a key
// frame takes its observations, landmark observations, loop-closure links,
// pose samples, descriptors, motion record and velocity/bias state with it.
//
// Lookups of missing records fail with std::out_of_range: "invalid map<K, T>
// key" for the ordered tables, "invalid unordered_map<K, T> key" for the
// observation indexes, "absl::container_internal::raw_hash_map<>::at" for the
// map-point descriptor stores. A failing lookup changes nothing.
//
// The candidate key frame is the one being built for the current frame; it is
// outside the table until committed and visible only to the lookups asked to
// include it. Records stored under its id belong to it.
//
// No lock and no threads: the owner makes sure one thread at a time uses a
// map. The removals and getObservingKeyFrameIds reuse scratch members and are
// not re-entrant.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "aft/marginalization_prior.hpp"
#include "slam/camera.hpp"
#include "slam/descriptors/descriptor_source.hpp"
#include "slam/map_records.hpp"
#include "slam/optimization/key_frame_motion.hpp"
#include "util/error.hpp"

namespace slam {

using IdSet = absl::flat_hash_set<int>;
using KeyFrameTable = std::map<int, KeyFrame>;
using MapPointTable = std::map<int, MapPoint>;
using CameraTable = std::map<int, Camera>;
using LandmarkTable = std::map<int, Landmark>;
using OdometryLinkTable = std::map<std::pair<int, int>, OdometryLink>;
// The loop-closure links leaving one key frame, by the id of the other end.
using LoopClosureLinkTable = std::map<int, LoopClosureLink>;
using PoseSampleList = std::vector<KeyFramePoseSample>;
// (landmark id, camera id).
using LandmarkCamera = std::pair<int, int>;

template <class Iterator>
struct Range {
    Iterator first;
    Iterator last;

    Iterator begin() const { return first; }
    Iterator end() const { return last; }
    bool empty() const { return first == last; }
    std::size_t size() const { return static_cast<std::size_t>(std::distance(first, last)); }
};

template <class Iterator>
Range<Iterator> makeRange(Iterator first, Iterator last) {
    return Range<Iterator>{first, last};
}

class Map;

// Walks the positions 0 to size() of a view that answers view[position].
template <class View, class Value, class Reference>
class PositionIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Value;
    using difference_type = std::ptrdiff_t;
    using pointer = std::conditional_t<std::is_lvalue_reference_v<Reference>,
                                       std::remove_reference_t<Reference>*, void>;
    using reference = Reference;

    PositionIterator(const View* view, std::size_t position) : view(view), position(position) {}
    Reference operator*() const { return (*view)[position]; }
    template <class R = Reference, std::enable_if_t<std::is_lvalue_reference_v<R>, int> = 0>
    pointer operator->() const {
        return &(*view)[position];
    }
    PositionIterator& operator++() {
        ++position;
        return *this;
    }
    bool operator==(const PositionIterator& other) const { return position == other.position; }
    bool operator!=(const PositionIterator& other) const { return position != other.position; }

private:
    const View* view;
    std::size_t position;
};

// The records behind one key frame's list, looked up as they are reached:
// position j shows the record of the j-th list entry. A position past the list
// fails with "invalid vector subscript", a record that is gone with the map's
// lookup error.
template <class MapType, class Entry, class Record>
class KeyFrameListView {
public:
    KeyFrameListView(MapType& map, int keyFrameId, const std::vector<Entry>& entries)
        : map(&map), keyFrameId(keyFrameId), entries(&entries) {}

    using iterator = PositionIterator<KeyFrameListView, Record, Record&>;

    std::size_t size() const { return entries->size(); }
    bool empty() const { return entries->empty(); }
    Record& operator[](std::size_t position) const {
        return resolve(*map, keyFrameId, util::at(*entries, position));
    }
    iterator begin() const { return iterator(this, 0); }
    iterator end() const { return iterator(this, entries->size()); }

private:
    template <class M>
    static Record& resolve(M& map, int keyFrameId, int mapPointId) {
        return map.getObservation(keyFrameId, mapPointId);
    }
    template <class M>
    static Record& resolve(M& map, int keyFrameId, const LandmarkCamera& entry) {
        return map.getLandmarkObservation(keyFrameId, entry.first, entry.second);
    }

    MapType* map;
    int keyFrameId;
    const std::vector<Entry>* entries;
};

using ObservationView = KeyFrameListView<Map, int, MapPointObservation>;
using ConstObservationView = KeyFrameListView<const Map, int, const MapPointObservation>;
using LandmarkObservationView = KeyFrameListView<Map, LandmarkCamera, LandmarkObservation>;
using ConstLandmarkObservationView =
    KeyFrameListView<const Map, LandmarkCamera, const LandmarkObservation>;

// The descriptors of one map point in the order of its store.
class MapPointDescriptorView {
public:
    explicit MapPointDescriptorView(const MapPointDescriptorStore& store) : store(&store) {}

    using iterator = PositionIterator<MapPointDescriptorView, DescriptorObservationView,
                                      DescriptorObservationView>;

    std::size_t size() const { return store->order.size(); }
    bool empty() const { return store->order.empty(); }
    // "invalid vector subscript" past the order list or past the key points.
    DescriptorObservationView operator[](std::size_t position) const {
        const std::uint64_t index = util::at(store->order, position);
        const DescriptorObservationBase& keyPoint = util::at(store->keyPoints, index);
        return DescriptorObservationView(keyPoint,
                                         store->bytes.data() + index * store->descriptorSize);
    }
    iterator begin() const { return iterator(this, 0); }
    iterator end() const { return iterator(this, size()); }

private:
    const MapPointDescriptorStore* store;
};

class Map {
public:
    virtual ~Map();

    // Empties every table, the candidate and the prior's variable list (its
    // matrix and vectors stay) and resets the alignment status; the descriptor
    // size stays.
    virtual void clear() = 0;

    // Candidate key frame.
    virtual const KeyFrame* candidateKeyFrame() const = 0;
    virtual KeyFrame* candidateKeyFrame() = 0;
    // A fresh candidate under `id`, with empty lists. A candidate still pending
    // is discarded first, so that nothing stays stored under its id; an id of
    // the table is refused with the internal check kCheckKeyFrameIdTaken.
    virtual KeyFrame* createCandidateKeyFrame(int id) = 0;
    // Removes the candidate with everything stored under its id; nothing
    // without a candidate.
    virtual void discardCandidateKeyFrame() = 0;
    // Copies the candidate into the table; what was stored under its id now
    // belongs to the stored key frame.
    virtual KeyFrame& commitCandidateKeyFrame() = 0;

    // Key frames.
    virtual const KeyFrame& getKeyFrame(int id, bool includeCandidate) const = 0;
    virtual KeyFrame& getKeyFrame(int id, bool includeCandidate) = 0;
    virtual const KeyFrame* findKeyFrame(int id, bool includeCandidate) const = 0;
    virtual KeyFrame* findKeyFrame(int id, bool includeCandidate) = 0;
    // Removes the key frame and what belongs to it. The key frames whose
    // previous is the removed one (the candidate included) take over its
    // previous; the links to them are removed, as is the link from its
    // previous. No link joins the two ends: merge the links first
    // (mergeOdometryLinks) to keep the chain linked. A key frame linked on both
    // sides is refused with kCheckKeyFrameRemovalTwoLinks, the map unchanged.
    virtual void removeKeyFrame(int id, bool includeCandidate) = 0;
    virtual std::size_t keyFrameCount() const = 0;
    // A new key frame with empty lists; an id already in the table is refused
    // with kCheckKeyFrameIdTaken.
    virtual KeyFrame& addKeyFrame(int id) = 0;
    // Points key frame `id` (the candidate included) at key frame `previousId`
    // of the table.
    virtual KeyFrame& setPreviousKeyFrame(int id, int previousId) = 0;
    virtual Range<KeyFrameTable::const_iterator> keyFrames() const = 0;
    virtual Range<KeyFrameTable::iterator> keyFrames() = 0;
    virtual Range<KeyFrameTable::const_reverse_iterator> keyFramesReversed() const = 0;
    virtual Range<KeyFrameTable::reverse_iterator> keyFramesReversed() = 0;

    // Cameras.
    virtual Camera& addCamera(int id) = 0;
    virtual bool hasCamera(int id) const = 0;
    virtual const Camera& getCamera(int id) const = 0;
    virtual Camera& getCamera(int id) = 0;
    virtual std::size_t cameraCount() const = 0;
    virtual Range<CameraTable::const_iterator> cameras() const = 0;
    virtual void clearCameras() = 0;

    // Map points.
    virtual bool hasMapPoint(int id) const = 0;
    virtual const MapPoint& getMapPoint(int id) const = 0;
    virtual MapPoint& getMapPoint(int id) = 0;
    virtual void removeMapPoint(int id) = 0;
    virtual Range<MapPointTable::const_iterator> mapPoints() const = 0;
    virtual Range<MapPointTable::iterator> mapPoints() = 0;
    virtual std::size_t mapPointCount() const = 0;
    // With their observations and descriptors; `ids` may be a set the map
    // handed out.
    virtual void removeMapPoints(const IdSet& ids) = 0;
    // A map point with no observers and empty descriptors; the caller sets
    // the position.
    virtual MapPoint& addMapPoint(int id) = 0;

    // Observations.
    virtual ConstObservationView keyFrameObservations(int keyFrameId) const = 0;
    virtual ObservationView keyFrameObservations(int keyFrameId) = 0;
    // Removes the map points left without observers.
    virtual void removeKeyFrameObservations(int keyFrameId) = 0;
    virtual std::size_t mapPointObservationCount(int mapPointId) const = 0;
    // Ascending; valid until the next call.
    virtual Range<std::vector<int>::const_iterator> getObservingKeyFrameIds(
        int mapPointId) const = 0;
    virtual const IdSet& observingKeyFrames(int mapPointId) const = 0;
    virtual const std::vector<int>& observedMapPointIds(int keyFrameId) const = 0;
    virtual bool hasObservation(int keyFrameId, int mapPointId) const = 0;
    virtual const MapPointObservation& getObservation(int keyFrameId, int mapPointId) const = 0;
    virtual MapPointObservation& getObservation(int keyFrameId, int mapPointId) = 0;
    virtual MapPointObservation* findObservation(int keyFrameId, int mapPointId) = 0;
    // The record (k, m), with no key points; map point m is expected to exist.
    virtual MapPointObservation& addObservation(int keyFrameId, int mapPointId) = 0;
    // Removes the map point when this was its last observation.
    virtual void removeObservation(int keyFrameId, int mapPointId) = 0;
    // Removes every listed (key frame, map point) observation that exists (a
    // pair listed twice once), then the map points left without observers:
    // the map that removeObservation of each pair leaves, in one pass over
    // each key frame's list.
    virtual void removeObservations(const std::vector<std::pair<int, int>>& pairs);

    // Map-point descriptors.
    virtual bool hasMapPointDescriptors(int mapPointId) const = 0;
    virtual MapPointDescriptorView mapPointDescriptors(int mapPointId) const = 0;
    virtual void resetMapPointDescriptors(int mapPointId) = 0;
    // Sets the map's descriptor size to `size` (also when the store is missing).
    virtual void addMapPointDescriptor(int mapPointId, const DescriptorObservationBase& keyPoint,
                                       const std::uint8_t* bytes, std::size_t size) = 0;
    virtual void addMapPointDescriptor(int mapPointId, const DescriptorObservation& observation,
                                       std::size_t size) = 0;
    virtual void copyMapPointDescriptorsTo(int mapPointId, Map& target) const = 0;

    // Landmarks.
    virtual bool hasLandmark(int id) const = 0;
    virtual const Landmark& getLandmark(int id) const = 0;
    virtual Landmark& getLandmark(int id) = 0;
    virtual Landmark& addLandmark(int id) = 0;
    // With its observations.
    virtual void removeLandmark(int id) = 0;
    virtual Range<LandmarkTable::const_iterator> landmarks() const = 0;
    virtual Range<LandmarkTable::iterator> landmarks() = 0;
    virtual std::size_t landmarkCount() const = 0;
    virtual ConstLandmarkObservationView keyFrameLandmarkObservations(int keyFrameId) const = 0;
    virtual LandmarkObservationView keyFrameLandmarkObservations(int keyFrameId) = 0;
    virtual std::size_t landmarkObservationCount(int landmarkId) const = 0;
    virtual bool hasLandmarkObservation(int keyFrameId, int landmarkId, int cameraId) const = 0;
    virtual const LandmarkObservation& getLandmarkObservation(int keyFrameId, int landmarkId,
                                                              int cameraId) const = 0;
    virtual LandmarkObservation& getLandmarkObservation(int keyFrameId, int landmarkId,
                                                        int cameraId) = 0;
    virtual LandmarkObservation& addLandmarkObservation(int keyFrameId, int landmarkId,
                                                        int cameraId) = 0;
    // Every camera's observation of the landmark by the key frame; removes the
    // landmark when no key frame sees it any more.
    virtual void removeLandmarkObservations(int keyFrameId, int landmarkId) = 0;

    // Odometry links.
    virtual OdometryLink& addOdometryLink(int from, int to) = 0;
    virtual const OdometryLink& getOdometryLink(int from, int to) const = 0;
    virtual OdometryLink& getOdometryLink(int from, int to) = 0;
    virtual OdometryLink* findOdometryLink(int from, int to) = 0;
    virtual bool hasOdometryLink(int from, int to) const = 0;
    virtual void removeOdometryLink(int from, int to) = 0;
    virtual Range<OdometryLinkTable::const_iterator> odometryLinks() const = 0;

    // Loop-closure links.
    virtual LoopClosureLink& addLoopClosureLink(int from, int to) = 0;
    virtual bool hasLoopClosureLink(int from, int to) const = 0;
    // Creates a missing link, leaving its from and to 0.
    virtual LoopClosureLink& getLoopClosureLink(int from, int to) = 0;
    virtual Range<LoopClosureLinkTable::const_iterator> loopClosureLinks(int from) const = 0;
    virtual Range<LoopClosureLinkTable::iterator> loopClosureLinks(int from) = 0;

    // Pose samples, in insertion order per key frame.
    virtual Range<PoseSampleList::const_iterator> keyFramePoseSamples(int keyFrameId) const = 0;
    virtual Range<PoseSampleList::iterator> keyFramePoseSamples(int keyFrameId) = 0;
    // Valid until the next change of the key frame's list.
    virtual KeyFramePoseSample& addKeyFramePoseSample(int keyFrameId) = 0;
    virtual void removeKeyFramePoseSamples(int keyFrameId) = 0;
    virtual KeyFramePoseSample* findKeyFramePoseSample(int keyFrameId, int kind) = 0;
    virtual void removeKeyFramePoseSamplesOfKind(int keyFrameId, int kind) = 0;

    // Key-frame descriptors.
    virtual bool hasKeyFrameDescriptors(int keyFrameId) const = 0;
    virtual const KeyFrameDescriptors& getKeyFrameDescriptors(int keyFrameId) const = 0;
    virtual KeyFrameDescriptors& getKeyFrameDescriptors(int keyFrameId) = 0;
    virtual KeyFrameDescriptors& addKeyFrameDescriptors(int keyFrameId) = 0;
    virtual void removeKeyFrameDescriptors(int keyFrameId) = 0;

    // Motion records.
    virtual bool hasKeyFrameMotion(int keyFrameId) const = 0;
    virtual const KeyFrameMotion& getKeyFrameMotion(int keyFrameId) const = 0;
    virtual KeyFrameMotion& getKeyFrameMotion(int keyFrameId) = 0;
    virtual KeyFrameMotion& addKeyFrameMotion(int keyFrameId) = 0;

    // Map points' positions, then the key frames' and the candidate's poses.
    virtual bool containsNaN() const = 0;
    virtual std::uint64_t descriptorSize() const = 0;

    // Velocity/bias states: an existing state is returned unchanged.
    virtual VelocityBias& addVelocityBias(int keyFrameId) = 0;
    virtual bool hasVelocityBias(int keyFrameId) const = 0;
    virtual const VelocityBias& getVelocityBias(int keyFrameId) const = 0;
    virtual VelocityBias& getVelocityBias(int keyFrameId) = 0;
    virtual std::size_t velocityBiasCount() const = 0;

    // Marginalisation prior: present exactly while its variable list is not
    // empty.
    virtual const MarginalizationPrior& marginalizationPrior() const = 0;
    virtual const std::vector<VariableId>& marginalizationPriorVariables() const = 0;
    virtual void setMarginalizationPrior(const MarginalizationPrior& prior,
                                         const std::vector<VariableId>& variables) = 0;
    virtual void clearMarginalizationPrior() = 0;
    // 1: the map has been moved into the absolute-pose frame.
    virtual std::uint8_t alignmentStatus() const = 0;
    virtual void setAlignmentStatus(std::uint8_t status) = 0;
    virtual bool hasMarginalizationPrior() const = 0;

    // Bulk paths of the map file, for maps of millions of records. Each does
    // what the per-record operations it names would do, in that order, but
    // grows, looks up and allocates once per batch. The defaults call those
    // operations, so a map that forwards or wraps another may keep them.

    // Room for `count` map points in all: adding that many grows no index.
    // Nothing else changes.
    virtual void reserveMapPoints(std::size_t count);
    // addMapPoint(points[i].id).position = points[i].position for i from 0 to
    // count - 1.
    virtual void addMapPoints(const MapPoint* points, std::size_t count);
    // addMapPointDescriptor(mapPointId, keyPoints[i], bytes[i], size) for i
    // from 0 to count - 1.
    virtual void addMapPointDescriptors(int mapPointId, const DescriptorObservationBase* keyPoints,
                                        const std::uint8_t* const* bytes, std::size_t count,
                                        std::size_t size);
    // addObservation(keyFrameId, records[i].mapPointId) = records[i] for i
    // from 0 to count - 1: each pair once, each map point expected to exist.
    virtual void addObservations(int keyFrameId, const MapPointObservation* records,
                                 std::size_t count);
    // &getObservation(keyFrameId, m) for each m of observedMapPointIds
    // (keyFrameId), in that order, in place of what `records` held; the
    // errors are those of the two calls.
    virtual void getObservations(int keyFrameId,
                                 std::vector<const MapPointObservation*>& records) const;
    // False when no two descriptors of the map can share one storage (the
    // bytes at one address), so that the writer need not look for storages
    // met twice. True unless the map knows better.
    virtual bool mayShareDescriptorStorage() const;
};

std::unique_ptr<Map> createMap();

}  // namespace slam

#endif
