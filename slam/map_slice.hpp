#ifndef TAVIREL_SLAM_MAP_SLICE_HPP
#define TAVIREL_SLAM_MAP_SLICE_HPP

// A map slice names the part of a SLAM map that one optimisation works on:
// which key frames, map points and cameras are variables (in the order the
// optimiser registers them), which of them stay constant, and which key frame
// anchors the gauge. Every optimiser describes its problem as a slice, built
// with a MapSlice::Builder, and hands it with the map to the map optimiser.
//
// Two operations move data between a map and a copy of one slice of it:
// copySubMap makes a small self-contained map of the slice (to optimise and
// check on its own), mergeSubMap writes optimised values back, moving the map
// points that depend on a key frame that moved.
//
// A builder, a slice and a merge context belong to one optimiser and are used
// on its thread; the maps they touch must not change meanwhile. Builders are
// long-lived and reset rather than recreated, so that their sets keep their
// capacity.

#include <cstddef>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "slam/map_records.hpp"

namespace slam {

class Map;

using VariableIdSet = absl::flat_hash_set<VariableId, std::hash<VariableId>>;

struct MapSlice {
    // Variables in insertion order.
    std::vector<VariableId> variables;
    // Variables held constant; each is also in `variables`.
    VariableIdSet fixed;
    // −1: no anchor. The anchor's position is held; its orientation is held
    // too, or, without fixAnchorOrientation, tied by a gauge-fix constraint.
    int anchorKeyFrameId = -1;
    bool fixAnchorOrientation = true;

    // Empties both lists, no anchor, fixAnchorOrientation true.
    void clear();
    bool isFixed(const VariableId& variable) const { return fixed.count(variable) != 0; }
    bool isKeyFrameFixed(int id) const { return isFixed({VariableId::kKeyFrame, id}); }
    bool isMapPointFixed(int id) const { return isFixed({VariableId::kMapPoint, id}); }

    // Copies `given` when it has variables; otherwise every camera, key frame
    // and map point of the map (each group ascending), keeping the fixed set
    // of `given` when there is one.
    void setFromMap(const Map& map, const MapSlice* given);

    struct MergeContext {
        // Holds the optimised values; may be the same map as `target`.
        const Map* source = nullptr;
        Map* target = nullptr;
        // Both zero: every key frame of the slice counts as moved.
        float minTranslation = 0;
        float minRotationDegrees = 0;
        // true: dependent map points move rigidly with their key frame;
        // false: they are recomputed from the key frame's depth observation.
        bool rigidPointUpdate = false;
        // Results, reset at the start of every merge. The map points written
        // or claimed during the merge (a point is updated at most once, by the
        // first moved key frame in slice order that observes it).
        std::set<int> updatedMapPoints;
        // Points whose position a moved key frame rewrote.
        int updatedMapPointCount = 0;
        // Non-fixed key frames that moved.
        int movedKeyFrameCount = 0;
    };

    // Clears `target` and fills it with the slice's records: key frames
    // (whole, the point cloud shared), map points with their descriptors,
    // cameras (a plain copy of the model), then per key frame its odometry
    // link from a predecessor inside the slice, its observations of copied
    // map points (none between a fixed key frame and a fixed point), landmark
    // observations of free key frames, loop-closure links to copied key frames
    // (not between two fixed ones), pose samples, descriptors, motion record
    // and velocity/bias state. A variable named twice is copied once.
    static void copySubMap(const MapSlice& slice, const Map& source, Map& target);
    // Writes the slice's optimised values from context.source into
    // context.target: free map points, key-frame poses, loop-closure links
    // (weights clamped to [0, 1]) and the points that depend on a moved key
    // frame.
    static void mergeSubMap(const MapSlice& slice, MergeContext& context);

    class Builder;
};

// Builds a slice over one map. Every operation returns the builder so calls
// chain. `reset` attaches a map and starts a fresh slice; `build` hands the
// slice out and detaches.
class MapSlice::Builder {
public:
    struct MapPointFilter {
        // Add the accepted points as fixed.
        bool fixed = false;
        // 0: no check; else the point needs this many observing key frames in
        // the whole map.
        int minObservations = 0;
        // 0: ignore descriptors; 1: the point must have descriptors; any other
        // value: it must have none.
        int descriptorMode = 0;
    };

    struct ObservingKeyFrames {
        int largestKeyFrameId = 0;
        int count = 0;
        // The largest number of key-point references among those observations.
        int largestReferenceCount = 0;
    };

    // Higher is better; the builder is passed so a score can ask about it.
    using ScoreFunction = std::function<float(int mapPointId, const Builder& builder)>;

    Builder();
    ~Builder();
    Builder(const Builder&) = delete;
    Builder& operator=(const Builder&) = delete;

    // Attaches to the map and clears the slice and the id sets.
    Builder& reset(Map& map);
    // Pushes the key frame; no duplicate check.
    Builder& addKeyFrame(int id);
    Builder& addKeyFrameIfMissing(int id);
    Builder& addFixedKeyFrame(int id);
    // Every key frame of the map ascending, then the candidate when asked and
    // present.
    Builder& addAllKeyFrames(bool includeCandidate);
    Builder& setFixed(const VariableId& variable, bool fixed);
    Builder& setKeyFrameFixed(int id, bool fixed);
    // Every camera of the map ascending, fixed or not.
    Builder& addCameras(bool fixed);
    Builder& addFixedCameras() { return addCameras(true); }
    // Every camera; those listed are fixed.
    Builder& addCamerasFixingIds(const std::vector<int>& fixedIds);
    // Every map point of the map ascending that passes the filter.
    Builder& addMapPoints(const MapPointFilter& filter);
    // The points the key frame observes that are not in the slice yet, free.
    Builder& addObservedMapPoints(int keyFrameId);
    Builder& addFilteredObservedMapPoints(int keyFrameId, const MapPointFilter& filter);
    // Puts the non-point variables first; then, unless minKeyFrames is 0,
    // drops the free points seen by fewer than minKeyFrames slice key frames.
    Builder& removeWeaklyObservedMapPoints(int minKeyFrames);
    // Keeps the maxCount best-scored points (on equal scores the higher id);
    // 0 or at most maxCount points: nothing changes.
    Builder& keepBestMapPoints(int maxCount, const ScoreFunction& score);

    std::size_t keyFrameCount() const;
    std::size_t mapPointCount() const;
    bool hasKeyFrame(int id) const;
    bool hasMapPoint(int id) const;
    // Over the slice's key frames that observe the point.
    ObservingKeyFrames countObservingKeyFrames(int mapPointId) const;
    // The slice under construction (for inspection).
    const MapSlice& slice() const;

    // Copies the slice out and detaches from the map.
    Builder& build(MapSlice& out);

private:
    struct State;
    std::unique_ptr<State> state;
};

}  // namespace slam

#endif
