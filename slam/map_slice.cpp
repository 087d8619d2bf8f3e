/*
 * Describes part of a map as a list of variables, copies that part into a separate map, and writes
 * optimised values back. A Builder collects the variables while attached to a map, between reset
 * and build, and keeps id sets beside the list for quick membership tests. copySubMap first
 * creates the records and only then the links between them, so the order of the variables does not
 * matter. mergeSubMap settles the slice's own points first, then goes through its key frames and
 * carries along other points that they observe.
 */
#include "slam/map_slice.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "slam/map.hpp"
#include "slam/map_optimizer_checks.hpp"
#include "util/error.hpp"

namespace slam {

namespace {

constexpr double kRadiansToDegrees = 180.0 / M_PI;

bool isMapPoint(const VariableId& v) {
    return v.kind == VariableId::kMapPoint;
}

// The rotation angle of a unit quaternion's matrix, in degrees, from its
// trace; rounding can push the cosine just outside [−1, 1].
double rotationDegrees(const util::SE3& pose) {
    // The trace equals 1 + 2·cos(angle): the identity has trace 3 and gives 0 degrees, a quarter
    // turn has trace 1 and gives 90.
    const double trace = util::SE3::rotationMatrix(pose).trace();
    return std::acos(std::clamp((trace - 1) * 0.5, -1.0, 1.0)) * kRadiansToDegrees;
}

// Decides whether a key frame's points must follow it. The zero-threshold test comes before the
// fixed test, so with both thresholds zero even a fixed key frame counts as moved and mergeSubMap
// claims its points.
bool keyFrameMoved(const MapSlice::MergeContext& context, bool fixed, const KeyFrame& source,
                   const KeyFrame& target) {
    const double minTranslation = context.minTranslation;
    if (minTranslation * minTranslation <= 0 && context.minRotationDegrees <= 0)
        return true;
    if (fixed)
        return false;
    // The motion from the old pose to the new one, expressed in the old key frame's coordinates.
    // Reaching either threshold is enough, so if just one of them is zero, its test holds for any
    // free key frame.
    const util::SE3 d = util::SE3::compose(util::SE3::inverse(target.pose), source.pose);
    return d.translation.squaredNorm() >= minTranslation * minTranslation ||
           rotationDegrees(d) >= context.minRotationDegrees;
}

// Fills in what hangs on one copied key frame. All key frames and map points of the slice must
// already be in the target, because each link is kept or dropped by looking up its other end
// there.
void copyKeyFrameRecords(const MapSlice& slice, const Map& source, Map& target,
                         const KeyFrame& sourceKeyFrame, KeyFrame& copy) {
    const int id = copy.id;
    // The predecessor and its link, when the predecessor is part of the copy.
    if (sourceKeyFrame.previous != nullptr) {
        const int previousId = sourceKeyFrame.previous->id;
        // Must point at the target's own record; the source's pointer would tie the copy to
        // another map.
        copy.previous = target.findKeyFrame(previousId, false);
        if (copy.previous != nullptr && source.hasOdometryLink(previousId, id))
            target.addOdometryLink(previousId, id) = source.getOdometryLink(previousId, id);
    }
    const bool keyFrameFixed = slice.isKeyFrameFixed(id);
    for (const int pointId : source.observedMapPointIds(id)) {
        // Points outside the slice were not copied, so their observations have nothing to refer
        // to.
        if (!target.hasMapPoint(pointId))
            continue;
        // A constraint between two constants carries nothing.
        if (keyFrameFixed && slice.isMapPointFixed(pointId))
            continue;
        target.addObservation(id, pointId) = source.getObservation(id, pointId);
    }
    // A landmark enters the copy through the first free key frame that observes it; later ones
    // find it present and add just their observation.
    if (!keyFrameFixed) {
        for (const LandmarkObservation& observation : source.keyFrameLandmarkObservations(id)) {
            if (!target.hasLandmark(observation.landmarkId))
                target.addLandmark(observation.landmarkId) =
                    source.getLandmark(observation.landmarkId);
            target.addLandmarkObservation(id, observation.landmarkId, observation.cameraId) =
                observation;
        }
    }
    for (const auto& entry : source.loopClosureLinks(id)) {
        const int otherId = entry.first;
        if (target.findKeyFrame(otherId, false) == nullptr)
            continue;
        if (keyFrameFixed && slice.isKeyFrameFixed(otherId))
            continue;
        target.addLoopClosureLink(id, otherId) = entry.second;
    }
    // The records from here on belong to this key frame alone, so they are copied for a fixed one
    // as well.
    for (const KeyFramePoseSample& sample : source.keyFramePoseSamples(id))
        target.addKeyFramePoseSample(id) = sample;
    if (source.hasKeyFrameDescriptors(id))
        target.addKeyFrameDescriptors(id) = source.getKeyFrameDescriptors(id);
    if (source.hasKeyFrameMotion(id))
        target.addKeyFrameMotion(id) = source.getKeyFrameMotion(id);
    if (source.hasVelocityBias(id))
        target.addVelocityBias(id) = source.getVelocityBias(id);
}

}  // namespace

void MapSlice::clear() {
    variables.clear();
    fixed.clear();
    anchorKeyFrameId = -1;
    fixAnchorOrientation = true;
}

// Makes this slice usable even when the caller gives none or an empty one. The anchor is taken
// over only when the whole slice is copied; in the filled-in case it stays at none.
void MapSlice::setFromMap(const Map& map, const MapSlice* given) {
    // Has to be settled before clear(), which would wipe the very slice that is to be copied.
    if (given == this) {
        if (!variables.empty())
            return;
        // An empty slice asked to fill itself keeps nothing of its own.
        given = nullptr;
    }
    clear();
    if (given != nullptr && !given->variables.empty()) {
        *this = *given;
        return;
    }
    variables.reserve(map.cameraCount() + map.keyFrameCount() + map.mapPointCount());
    for (const auto& entry : map.cameras())
        variables.push_back({VariableId::kCamera, entry.first});
    for (const auto& entry : map.keyFrames())
        variables.push_back({VariableId::kKeyFrame, entry.first});
    for (const auto& entry : map.mapPoints())
        variables.push_back({VariableId::kMapPoint, entry.first});
    // Read only when given is another object, since the self case has set it to null by now.
    if (given != nullptr)
        fixed = given->fixed;
}

void MapSlice::copySubMap(const MapSlice& slice, const Map& source, Map& target) {
    // Clearing the target first would empty the source.
    util::check(&source != &target, kCheckMapSliceCopyIntoSource);
    target.clear();
    // First pass: creates bare records. Testing the target before adding makes a repeated variable
    // harmless.
    for (const VariableId& v : slice.variables) {
        switch (v.kind) {
            case VariableId::kKeyFrame: {
                const KeyFrame& keyFrame = source.getKeyFrame(v.id, true);
                if (target.findKeyFrame(v.id, false) != nullptr)
                    break;
                KeyFrame& copy = target.addKeyFrame(v.id);
                copy = keyFrame;
                // The copied pointer still refers to the source map; copyKeyFrameRecords sets it
                // again once all key frames exist.
                copy.previous = nullptr;
                break;
            }
            case VariableId::kMapPoint: {
                const MapPoint& point = source.getMapPoint(v.id);
                if (target.hasMapPoint(v.id))
                    break;
                // Only the position and the descriptors are carried over to the new point.
                target.addMapPoint(v.id).position = point.position;
                if (source.hasMapPointDescriptors(v.id))
                    source.copyMapPointDescriptorsTo(v.id, target);
                break;
            }
            case VariableId::kCamera: {
                const Camera& camera = source.getCamera(v.id);
                if (!target.hasCamera(v.id))
                    target.addCamera(v.id) = camera;
                break;
            }
            default:
                break;
        }
    }
    // Second pass, over the target's key frames and not the slice's list, so that a key frame
    // named twice gets its records once.
    for (auto& entry : target.keyFrames())
        copyKeyFrameRecords(slice, source, target, source.getKeyFrame(entry.first, true),
                            entry.second);
}

void MapSlice::mergeSubMap(const MapSlice& slice, MergeContext& context) {
    context.updatedMapPoints.clear();
    context.updatedMapPointCount = 0;
    context.movedKeyFrameCount = 0;
    const Map& source = *context.source;
    Map& target = *context.target;

    // Claims every point of the slice, fixed ones included, before any key frame is handled. Their
    // values are final, and the claim keeps the key-frame loop from moving them a second time.
    for (const VariableId& v : slice.variables) {
        if (!isMapPoint(v))
            continue;
        context.updatedMapPoints.insert(v.id);
        if (!slice.isFixed(v))
            target.getMapPoint(v.id).position = source.getMapPoint(v.id).position;
    }

    for (const VariableId& v : slice.variables) {
        if (v.kind != VariableId::kKeyFrame)
            continue;
        const KeyFrame& s = source.getKeyFrame(v.id, true);
        KeyFrame& t = target.getKeyFrame(v.id, true);
        const bool fixed = slice.isFixed(v);
        // Runs while the target still holds the old pose, because both the test and delta compare
        // old with new.
        if (keyFrameMoved(context, fixed, s, t)) {
            // Takes world coordinates from before the merge to after it. If a key frame shifts
            // from x = 2 to x = 3 without turning, a dependent point at x = 5 goes to x = 6.
            const util::SE3 delta = util::SE3::compose(s.pose, util::SE3::inverse(t.pose));
            if (!fixed)
                ++context.movedKeyFrameCount;
            for (const MapPointObservation& observation : target.keyFrameObservations(v.id)) {
                // The claim is made even for a fixed key frame, so that no later key frame in the
                // slice drags the point away from it. updatedMapPoints can therefore hold more
                // points than updatedMapPointCount counts.
                const bool claimed =
                    !context.updatedMapPoints.insert(observation.mapPointId).second;
                if (claimed || fixed)
                    continue;
                Eigen::Vector3d& position = target.getMapPoint(observation.mapPointId).position;
                // The rigid update keeps the point's place relative to the key frame. If the depth
                // variant returns false, the point is not counted but stays claimed, so no other
                // key frame tries it.
                if (context.rigidPointUpdate) {
                    position = util::SE3::transformPoint(delta, position);
                    ++context.updatedMapPointCount;
                } else if (observation.pointFromDepth(s.pose, source, position)) {
                    ++context.updatedMapPointCount;
                }
            }
        }
        for (const auto& entry : source.loopClosureLinks(v.id)) {
            // A link the target already has takes over only the weight, so 1.2 is stored as 1.0
            // and the rest of the link stays as it was.
            if (target.hasLoopClosureLink(v.id, entry.first)) {
                target.getLoopClosureLink(v.id, entry.first).weight =
                    std::clamp(entry.second.weight, 0.0, 1.0);
            } else {
                target.addLoopClosureLink(v.id, entry.first) = entry.second;
            }
        }
        // Written last, and for every key frame of the slice: one below the thresholds still gets
        // its new pose, only its points stay behind.
        t.pose.translation = s.pose.translation;
        t.pose.rotation = s.pose.rotation;
    }
}

// What the builder works on. The id sets mirror the key frames and points in slice.variables, so
// code that adds or drops a variable must update both.
struct MapSlice::Builder::State {
    // Null while detached; operations that read the map go through attached() and fail its check
    // then.
    Map* map = nullptr;
    MapSlice slice;
    IdSet mapPointIds;
    IdSet keyFrameIds;
    // Scratch for keepBestMapPoints, kept here to reuse its memory.
    std::vector<std::pair<int, float>> scores;

    Map& attached() {
        util::check(map != nullptr, kCheckMapSliceBuilderDetached);
        return *map;
    }
    const Map& attached() const {
        util::check(map != nullptr, kCheckMapSliceBuilderDetached);
        return *map;
    }
    // The list takes repeats but the set does not, so keyFrameCount() gives the number of distinct
    // ids.
    void pushKeyFrame(int id) {
        slice.variables.push_back({VariableId::kKeyFrame, id});
        keyFrameIds.insert(id);
    }
    void pushMapPoint(int id, bool fixed) {
        mapPointIds.insert(id);
        slice.variables.push_back({VariableId::kMapPoint, id});
        if (fixed)
            slice.fixed.insert({VariableId::kMapPoint, id});
    }
    // Tests the observation count first, over the whole map and not just the slice's key frames.
    // With a minimum of 3, a point with 2 observations is rejected whatever its descriptors.
    bool passes(int mapPointId, const MapPointFilter& filter) const {
        const Map& m = attached();
        if (filter.minObservations != 0 &&
            m.mapPointObservationCount(mapPointId) < std::size_t(filter.minObservations))
            return false;
        if (filter.descriptorMode == 0)
            return true;
        const bool has = m.hasMapPointDescriptors(mapPointId);
        return filter.descriptorMode == 1 ? has : !has;
    }
};

MapSlice::Builder::Builder() : state(std::make_unique<State>()) {
    state->slice.clear();
}

// Defined here because destroying the unique_ptr needs the complete State, which the header only
// declares.
MapSlice::Builder::~Builder() = default;

// Stores the address of the map, which must stay alive until build. scores needs no reset, as it
// is cleared before each use.
MapSlice::Builder& MapSlice::Builder::reset(Map& map) {
    state->map = &map;
    state->slice.clear();
    state->mapPointIds.clear();
    state->keyFrameIds.clear();
    return *this;
}

MapSlice::Builder& MapSlice::Builder::addKeyFrame(int id) {
    state->pushKeyFrame(id);
    return *this;
}

MapSlice::Builder& MapSlice::Builder::addKeyFrameIfMissing(int id) {
    if (state->keyFrameIds.count(id) == 0)
        state->pushKeyFrame(id);
    return *this;
}

MapSlice::Builder& MapSlice::Builder::addFixedKeyFrame(int id) {
    state->pushKeyFrame(id);
    state->slice.fixed.insert({VariableId::kKeyFrame, id});
    return *this;
}

MapSlice::Builder& MapSlice::Builder::addAllKeyFrames(bool includeCandidate) {
    Map& map = state->attached();
    for (const auto& entry : map.keyFrames())
        state->pushKeyFrame(entry.first);
    // The candidate is not part of keyFrames(), so adding it here does not repeat an id from the
    // loop.
    if (includeCandidate && map.candidateKeyFrame() != nullptr)
        state->pushKeyFrame(map.candidateKeyFrame()->id);
    return *this;
}

// Changes the mark only and does not push anything. The caller has to add the variable itself to
// keep every fixed variable in the list.
MapSlice::Builder& MapSlice::Builder::setFixed(const VariableId& variable, bool fixed) {
    if (fixed)
        state->slice.fixed.insert(variable);
    else
        state->slice.fixed.erase(variable);
    return *this;
}

MapSlice::Builder& MapSlice::Builder::setKeyFrameFixed(int id, bool fixed) {
    return setFixed({VariableId::kKeyFrame, id}, fixed);
}

MapSlice::Builder& MapSlice::Builder::addCameras(bool fixed) {
    for (const auto& entry : state->attached().cameras()) {
        state->slice.variables.push_back({VariableId::kCamera, entry.first});
        if (fixed)
            state->slice.fixed.insert({VariableId::kCamera, entry.first});
    }
    return *this;
}

MapSlice::Builder& MapSlice::Builder::addCamerasFixingIds(const std::vector<int>& fixedIds) {
    for (const auto& entry : state->attached().cameras()) {
        state->slice.variables.push_back({VariableId::kCamera, entry.first});
        // Tested against the map's cameras, so an id in fixedIds that the map lacks leaves no
        // mark.
        if (std::find(fixedIds.begin(), fixedIds.end(), entry.first) != fixedIds.end())
            state->slice.fixed.insert({VariableId::kCamera, entry.first});
    }
    return *this;
}

// Does not look in mapPointIds, so a point that is already in the slice would be pushed again. The
// two operations for observed points do look.
MapSlice::Builder& MapSlice::Builder::addMapPoints(const MapPointFilter& filter) {
    for (const auto& entry : state->attached().mapPoints())
        if (state->passes(entry.first, filter))
            state->pushMapPoint(entry.first, filter.fixed);
    return *this;
}

// Points come in the key frame's own order. If one key frame sees 10 and 11 and the next sees 11
// and 12, two calls give 10, 11, 12.
MapSlice::Builder& MapSlice::Builder::addObservedMapPoints(int keyFrameId) {
    for (const int id : state->attached().observedMapPointIds(keyFrameId))
        if (state->mapPointIds.count(id) == 0)
            state->pushMapPoint(id, false);
    return *this;
}

MapSlice::Builder& MapSlice::Builder::addFilteredObservedMapPoints(int keyFrameId,
                                                                   const MapPointFilter& filter) {
    for (const MapPointObservation& o : state->attached().keyFrameObservations(keyFrameId)) {
        const int id = o.mapPointId;
        // A point already present is left alone, so it keeps its fixed or free state whatever the
        // filter says.
        if (state->mapPointIds.count(id) == 0 && state->passes(id, filter))
            state->pushMapPoint(id, filter.fixed);
    }
    return *this;
}

MapSlice::Builder& MapSlice::Builder::removeWeaklyObservedMapPoints(int minKeyFrames) {
    std::vector<VariableId>& variables = state->slice.variables;
    // Non-point variables to the front, each swapped with the first point
    // position so far.
    std::size_t firstPoint = 0;
    // Non-point variables keep their relative order, but points may not: P1, K1, P2, K2 becomes
    // K1, K2, P2, P1. This also happens when minKeyFrames is 0.
    for (std::size_t i = 0; i < variables.size(); ++i) {
        if (!isMapPoint(variables[i]))
            std::swap(variables[firstPoint++], variables[i]);
    }
    if (minKeyFrames == 0)
        return *this;
    const Map& map = state->attached();
    // Compacts in place: kept never passes i, so no entry is overwritten before it has been read.
    std::size_t kept = firstPoint;
    for (std::size_t i = firstPoint; i < variables.size(); ++i) {
        const VariableId v = variables[i];
        bool keep = state->slice.isFixed(v);
        if (!keep) {
            int count = 0;
            // Only observers within the slice count. A point seen by key frames 1, 2 and 5 in a
            // slice holding 1 and 5 counts 2, so it survives a minimum of 2 and is dropped at 3.
            for (const int keyFrameId : map.observingKeyFrames(v.id))
                count += state->keyFrameIds.count(keyFrameId) != 0;
            keep = count >= minKeyFrames;
        }
        if (keep)
            variables[kept++] = v;
        else
            state->mapPointIds.erase(v.id);
    }
    variables.resize(kept);
    return *this;
}

MapSlice::Builder& MapSlice::Builder::keepBestMapPoints(int maxCount, const ScoreFunction& score) {
    // Also guarantees that the nth_element position below is valid: maxCount is at least 1 and
    // less than the number of scores.
    if (maxCount <= 0 || state->mapPointIds.size() <= std::size_t(maxCount))
        return *this;
    auto& scores = state->scores;
    scores.clear();
    // All scores are taken before anything is removed, so a score function that queries the
    // builder sees the full slice for each point.
    for (const int id : state->mapPointIds)
        scores.emplace_back(id, score(id, *this));
    const auto better = [](const std::pair<int, float>& a, const std::pair<int, float>& b) {
        if (a.second != b.second)
            return a.second > b.second;
        // The tie-break on the id makes the choice independent of the order in which the set is
        // iterated.
        return a.first > b.first;
    };
    // Brings the best maxCount entries to the front, unsorted, without a full sort. With scores
    // 7:0.5, 8:0.9, 9:0.5 and maxCount 2, points 8 and 9 stay.
    std::nth_element(scores.begin(), scores.begin() + (maxCount - 1), scores.end(), better);
    state->mapPointIds.clear();
    for (int i = 0; i < maxCount; ++i)
        state->mapPointIds.insert(scores[std::size_t(i)].first);
    std::vector<VariableId>& variables = state->slice.variables;
    // remove_if preserves the order of what remains, so the surviving variables are still
    // registered in insertion order.
    variables.erase(std::remove_if(variables.begin(), variables.end(),
                                   [&](const VariableId& v) {
                                       return isMapPoint(v) && state->mapPointIds.count(v.id) == 0;
                                   }),
                    variables.end());
    return *this;
}

std::size_t MapSlice::Builder::keyFrameCount() const {
    return state->keyFrameIds.size();
}

std::size_t MapSlice::Builder::mapPointCount() const {
    return state->mapPointIds.size();
}

bool MapSlice::Builder::hasKeyFrame(int id) const {
    return state->keyFrameIds.count(id) != 0;
}

bool MapSlice::Builder::hasMapPoint(int id) const {
    return state->mapPointIds.count(id) != 0;
}

// Looks up one observation per key frame of the slice, so the cost grows with the slice and not
// with the point's observers. With a count of 0 the other two results are still their initial 0
// and say nothing.
MapSlice::Builder::ObservingKeyFrames MapSlice::Builder::countObservingKeyFrames(
    int mapPointId) const {
    ObservingKeyFrames result;
    util::check(state->map != nullptr, kCheckMapSliceBuilderDetached);
    Map& map = *state->map;
    for (const int keyFrameId : state->keyFrameIds) {
        const MapPointObservation* observation = map.findObservation(keyFrameId, mapPointId);
        if (observation == nullptr)
            continue;
        ++result.count;
        result.largestKeyFrameId = std::max(result.largestKeyFrameId, keyFrameId);
        result.largestReferenceCount =
            std::max(result.largestReferenceCount, int(observation->keyPoints.size()));
    }
    return result;
}

// A view of the live slice: later builder calls change what the reference shows.
const MapSlice& MapSlice::Builder::slice() const {
    return state->slice;
}

// Copies and does not move, so slice() and the counts still answer afterwards. Operations that
// need the map fail their check until the next reset.
MapSlice::Builder& MapSlice::Builder::build(MapSlice& out) {
    out = state->slice;
    state->map = nullptr;
    return *this;
}

}  // namespace slam
