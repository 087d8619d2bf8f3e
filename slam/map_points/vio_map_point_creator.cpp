/*
 * Turns the feature tracks of a key frame into map points with observations. Each call of create
 * first caches the camera poses, then takes the tracks one by one: a track without a map point is
 * placed from its measured distance, from two cameras at once, or from the widest baseline to an
 * earlier view. A track that can't be placed yet leaves its views in the pending map, which
 * outlives the call, and they become observations once a later key frame places it. Last, tracks
 * absent from the key frame are dropped from the caller's two maps and from the pending one.
 */
#include "slam/map_points/vio_map_point_creator.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include <absl/container/flat_hash_set.h>

#include "slam/map_points/two_view_triangulation.hpp"
#include "tracker/cameras/camera.hpp"
#include "util/se3.hpp"

namespace slam {
namespace {

// One key frame's view of a pending track.
struct PendingObservation {
    // Kept as an id and looked up at each use, because the key frame may leave the map while the
    // track still waits.
    int keyFrameId = 0;
    // One or two entries, never none: addTrack returns before storing a view without key points.
    // Temporal placement uses the first entry only.
    std::vector<KeyPointReference> keyPoints;
};

// Expects the full track list of the key frame on each call, since a track missing from the list
// counts as ended.
class VioMapPointCreatorImpl : public VioMapPointCreator {
public:
    VioMapPointCreatorImpl(int* idCounter, const odometry::Parameters& parameters)
        : parameters(parameters), idCounter(idCounter) {}

    void create(Map& map, KeyFrame& keyFrame, absl::flat_hash_map<int, int>& trackToMapPoint,
                absl::flat_hash_map<int, int>& mapPointToTrack,
                std::vector<TrackerFeatureRef>& descriptorRefs,
                const std::vector<const tracker::Frame*>& frames,
                const VioFeatures& features) override {
        // Returning here leaves the pending views and the caller's maps as they were, so a call
        // without tracks ends none of them.
        if (!parameters.slam.createVioMapPoints || features.tracks == nullptr)
            return;
        const std::vector<tracker::Feature>& tracks = *features.tracks;
        forgetRemovedKeyFrames(map);
        // One slot per tracker frame, left empty for a camera the map doesn't have. validCamera
        // tests the slot, so the later dereferences rely on it.
        cameraPoses.assign(frames.size(), std::nullopt);
        for (std::size_t i = 0; i < frames.size(); ++i)
            if (map.hasCamera(static_cast<int>(i)))
                cameraPoses[i] = cameraToWorld(keyFrame.pose, map.getCamera(static_cast<int>(i)));
        handled.clear();
        seen.clear();
        // Descriptors are matched to tracks by position in the list. If the two sizes differ the
        // indices can't be paired, and the points are made without descriptors.
        const DescriptorStore* descriptors =
            features.descriptors != nullptr &&
                    features.descriptors->observations.size() == tracks.size()
                ? features.descriptors
                : nullptr;

        for (std::size_t index = 0; index < tracks.size(); ++index)
            addTrack(map, keyFrame, trackToMapPoint, mapPointToTrack, descriptorRefs, frames,
                     tracks[index], descriptors, index);

        // Must follow the loop: a track counts as alive only once addTrack has put its id into
        // `seen`.
        pruneCallerMaps(trackToMapPoint, mapPointToTrack);
        // A track missing from this key frame has ended; should its id come
        // back, it is another track.
        for (auto it = pending.begin(); it != pending.end();) {
            // The iterator steps on before the erase, because erasing from this hash map
            // invalidates the erased position and returns no successor.
            if (!seen.contains(it->first))
                pending.erase(it++);
            else
                ++it;
        }
    }

    std::size_t pendingTrackCount() const override { return pending.size(); }

    std::size_t pendingObservationCount() const override {
        std::size_t n = 0;
        for (const auto& entry : pending)
            n += entry.second.size();
        return n;
    }

private:
    // The camera pose maps body to camera coordinates, so its inverse is applied first and the
    // key-frame pose second. The translation of the result is therefore the camera centre in the
    // world, which the baseline and distance computations below use.
    static util::SE3 cameraToWorld(const util::SE3& keyFramePose, const Camera& camera) {
        return util::SE3::compose(keyFramePose, util::SE3::inverse(camera.pose));
    }

    void addTrack(Map& map, KeyFrame& keyFrame, absl::flat_hash_map<int, int>& trackToMapPoint,
                  absl::flat_hash_map<int, int>& mapPointToTrack,
                  std::vector<TrackerFeatureRef>& descriptorRefs,
                  const std::vector<const tracker::Frame*>& frames, const tracker::Feature& f,
                  const DescriptorStore* descriptors, std::size_t index) {
        // Marked before any key point is tested, so a track that is present but has no usable view
        // now keeps its map point and its pending views.
        seen.insert(f.id);
        MapPointObservation record;
        record.depth = f.stereoDistance;
        record.useDepth = false;
        std::optional<Eigen::Vector3d> measured;
        for (int j = 0; j < 2; ++j) {
            const int cameraId = f.cameraIndex[j];
            if (!tracker::Feature::isTracked(f.status[j]) || !validCamera(map, frames, cameraId))
                continue;
            const tracker::Feature::Point& p = f.point[j];
            Eigen::Vector2f pixel;
            // Key points are stored in the pixel coordinates of the map's camera model, not in the
            // tracker's. A point that can't be converted drops this view, though the other camera
            // may still supply one.
            if (!map.getCamera(cameraId).model->imageToPixel(Eigen::Vector2f(p.x, p.y), pixel))
                continue;
            // The stereo distance belongs to the first camera's view. It is a length along the
            // ray, hence the normalized ray: a distance of 5 puts the point 5 units from the
            // camera centre, not 5 along the optical axis. If the ray fails, the key point is
            // still kept.
            if (j == 0 && f.stereoDistance > 0.0f) {
                Eigen::Vector3d ray;
                if (frames[static_cast<std::size_t>(cameraId)]->camera->pixelToRay(
                        Eigen::Vector2d(p.x, p.y), ray))
                    measured = util::SE3::transformPoint(
                        *cameraPoses[static_cast<std::size_t>(cameraId)],
                        ray.normalized() * static_cast<double>(f.stereoDistance));
            }
            record.keyPoints.push_back(KeyPointReference{cameraId, pixel.x(), pixel.y()});
        }
        if (record.keyPoints.empty())
            return;

        const auto known = trackToMapPoint.find(f.id);
        // A new track takes an id before it is known whether it can be placed. One that stays
        // pending uses up that id and takes another next time, so ids increase but may have gaps.
        const int c = known != trackToMapPoint.end() ? known->second : (*idCounter)++;
        // Also true for a known track whose point has left the map: it is placed again under the
        // same id.
        if (!map.hasMapPoint(c)) {
            std::optional<Eigen::Vector3d> position = measured;
            // A measured distance wins over triangulation. With two key points only the stereo
            // pair is tried; the earlier views serve only a track seen by a single camera now.
            if (!position && record.keyPoints.size() == 2)
                position = placeByStereoPair(map, keyFrame, record.keyPoints);
            else if (!position && pending.contains(f.id))
                position =
                    placeByLargestBaseline(map, keyFrame, record.keyPoints[0], pending[f.id]);
            if (!position) {
                // Nothing is written to the map or the caller's maps for an unplaced track; this
                // view waits for a key frame with a better baseline.
                pending[f.id].push_back(PendingObservation{keyFrame.id, record.keyPoints});
                return;
            }
            map.addMapPoint(c).position = *position;
            trackToMapPoint[f.id] = c;
            mapPointToTrack[c] = f.id;
            attachPending(map, keyFrame, f.id, c);
        }
        // Several tracks may lead to one map point. The first in list order supplies its
        // observation, and later ones stop here instead of overwriting it.
        if (!handled.insert(c).second)
            return;
        if (parameters.slam.storeVioDescriptorRefs) {
            for (int j = 0; j < 2; ++j) {
                // A missing feature index ends the loop instead of skipping one camera: with both
                // cameras set and tracked, indices {-1, 5} add nothing, while {5, -1} add the
                // first reference.
                if (f.cameraIndex[j] >= 0 && f.featureIndex[j] < 0)
                    break;
                if (f.cameraIndex[j] >= 0 && tracker::Feature::isTracked(f.status[j]))
                    descriptorRefs.push_back(
                        TrackerFeatureRef{f.cameraIndex[j], f.featureIndex[j], c});
            }
        }
        record.mapPointId = c;
        map.addObservation(keyFrame.id, c) = record;
        if (descriptors != nullptr)
            describe(map, c, frames, f, *descriptors, index);
    }

    bool validCamera(const Map& map, const std::vector<const tracker::Frame*>& frames,
                     int cameraId) const {
        // The order matters: the range check guards both array accesses, and the pose slot is
        // filled only for cameras the map has, so getCamera is reached only for those.
        if (cameraId < 0 || static_cast<std::size_t>(cameraId) >= frames.size())
            return false;
        const tracker::Frame* frame = frames[static_cast<std::size_t>(cameraId)];
        return frame != nullptr && frame->camera &&
               cameraPoses[static_cast<std::size_t>(cameraId)] &&
               map.getCamera(cameraId).model != nullptr;
    }

    std::optional<Eigen::Vector3d> placeByStereoPair(const Map& map, const KeyFrame& keyFrame,
                                                     const std::vector<KeyPointReference>& refs) {
        const Camera& a = map.getCamera(refs[0].cameraId);
        const Camera& b = map.getCamera(refs[1].cameraId);
        // Both views share the key-frame pose, so the baseline is the fixed offset between the two
        // cameras and the point can be placed without any motion.
        return placeByTwoViews(cameraToWorld(keyFrame.pose, a), refs[0], a,
                               cameraToWorld(keyFrame.pose, b), refs[1], b);
    }

    std::optional<Eigen::Vector3d> placeByLargestBaseline(
        const Map& map, const KeyFrame& keyFrame, const KeyPointReference& current,
        const std::vector<PendingObservation>& earlier) {
        // The same camera is required in both views, so one camera entry gives the pose at either
        // time and the baseline comes from the body's motion alone.
        const Camera& camera = map.getCamera(current.cameraId);
        const util::SE3 now = cameraToWorld(keyFrame.pose, camera);
        const PendingObservation* best = nullptr;
        util::SE3 bestPose;
        double bestDistance2 = 0.0;
        for (const PendingObservation& o : earlier) {
            if (o.keyPoints.empty() || o.keyPoints[0].cameraId != current.cameraId)
                continue;
            const KeyFrame* k = map.findKeyFrame(o.keyFrameId, false);
            if (k == nullptr)
                continue;
            const util::SE3 then = cameraToWorld(k->pose, camera);
            const double d2 = (then.translation - now.translation).squaredNorm();
            // Squared distances suffice for the comparison. For camera centres 0.1, 0.4 and 0.3
            // away the values are 0.01, 0.16 and 0.09, so the second view is taken; on a tie the
            // earlier entry stays.
            if (best == nullptr || d2 > bestDistance2) {
                best = &o;
                bestPose = then;
                bestDistance2 = d2;
            }
        }
        // A camera that hasn't moved gives no depth, so the track goes on waiting. Only the widest
        // view is tried: if its triangulation fails, no other one is.
        if (best == nullptr || !(bestDistance2 > 0.0))
            return std::nullopt;
        return placeByTwoViews(now, current, camera, bestPose, best->keyPoints[0], camera);
    }

    std::optional<Eigen::Vector3d> placeByTwoViews(const util::SE3& poseA,
                                                   const KeyPointReference& refA,
                                                   const Camera& cameraA, const util::SE3& poseB,
                                                   const KeyPointReference& refB,
                                                   const Camera& cameraB) const {
        Eigen::Vector3d rayA, rayB;
        if (!cameraA.model->pixelToRay(Eigen::Vector2f(refA.x, refA.y), rayA) ||
            !cameraB.model->pixelToRay(Eigen::Vector2f(refB.x, refB.y), rayB))
            return std::nullopt;
        // World-to-A after B-to-world gives B's coordinates in A, the form triangulateTwoView
        // expects.
        const Eigen::Matrix4d bInA =
            util::SE3::matrix(util::SE3::compose(util::SE3::inverse(poseA), poseB));
        Eigen::Vector3d x;
        // The distance limits are measured from camera A, which is the current view in the
        // temporal case and the first key point's camera in the stereo case.
        if (!triangulateTwoView(rayA, rayB, bInA, parameters.odometry.minTrackPointDistance,
                                parameters.odometry.maxTrackPointDistance, x))
            return std::nullopt;
        return util::SE3::transformPoint(poseA, x);
    }

    // The earlier views of a track that has just got its map point.
    void attachPending(Map& map, const KeyFrame& keyFrame, int trackId, int mapPointId) {
        const auto entry = pending.find(trackId);
        if (entry == pending.end())
            return;
        const Eigen::Vector3d position = map.getMapPoint(mapPointId).position;
        for (const PendingObservation& o : entry->second) {
            const KeyFrame* k = map.findKeyFrame(o.keyFrameId, false);
            // The current key frame is left out because addTrack writes its observation itself,
            // and an existing observation is never replaced.
            if (k == nullptr || k->id == keyFrame.id || o.keyPoints.empty() ||
                !map.hasCamera(o.keyPoints[0].cameraId) ||
                map.hasObservation(o.keyFrameId, mapPointId))
                continue;
            const util::SE3 pose = cameraToWorld(k->pose, map.getCamera(o.keyPoints[0].cameraId));
            MapPointObservation& observation = map.addObservation(o.keyFrameId, mapPointId);
            observation.keyPoints = o.keyPoints;
            observation.useDepth = false;
            // The point was unknown when this view was stored, so its distance is computed now,
            // from the camera centre at that key frame's present pose.
            observation.depth = static_cast<float>((position - pose.translation).norm());
        }
        // Erased even if some views were skipped: the track has its point now and no longer waits.
        pending.erase(entry);
    }

    void describe(Map& map, int mapPointId, const std::vector<const tracker::Frame*>& frames,
                  const tracker::Feature& f, const DescriptorStore& descriptors,
                  std::size_t index) {
        // The two entries follow the track's two camera slots, so a key frame can add up to two
        // descriptors to a point.
        const std::array<DescriptorStore::Entry, 2> entries = descriptors.readObservation(index);
        const Eigen::Vector3d position = map.getMapPoint(mapPointId).position;
        for (int j = 0; j < 2; ++j) {
            const int cameraId = f.cameraIndex[j];
            const DescriptorStore::Entry& e = entries[static_cast<std::size_t>(j)];
            if (!tracker::Feature::isTracked(f.status[j]) || !e.present ||
                e.descriptor == nullptr || !validCamera(map, frames, cameraId))
                continue;
            const Eigen::Vector3d diff =
                position - cameraPoses[static_cast<std::size_t>(cameraId)]->translation;
            const double length = diff.norm();
            // Distance over focal length times key-point size, a scale that can be compared
            // between views. At distance 4, focal length 400 and size 10 it is 4 / 4000 = 0.001,
            // stored as its logarithm, about -6.91.
            const double a =
                length / (frames[static_cast<std::size_t>(cameraId)]->camera->getFocalLength() *
                          static_cast<double>(e.keyPoint.size));
            DescriptorObservationBase record;
            // Fails for a point at the camera centre (zero) and for a zero key-point size
            // (infinite or NaN). The descriptor is still added, with a fixed log scale and the
            // direction left at its default.
            if (a > 0.0 && std::isfinite(a)) {
                record.logScale = static_cast<float>(std::log(a));
                record.direction = (diff / length).cast<float>();
            } else {
                record.logScale = -1.0f;
            }
            map.addMapPointDescriptor(mapPointId, DescriptorObservationView(record, e.descriptor),
                                      descriptors.descriptorLength);
        }
    }

    void pruneCallerMaps(absl::flat_hash_map<int, int>& trackToMapPoint,
                         absl::flat_hash_map<int, int>& mapPointToTrack) {
        for (auto it = trackToMapPoint.begin(); it != trackToMapPoint.end();) {
            if (!seen.contains(it->first))
                trackToMapPoint.erase(it++);
            else
                ++it;
        }
        // Rebuilt from the tracks that survived the first pass, so the order of the passes
        // matters. A point shared by two tracks keeps its entry as long as one of them is alive.
        keptPoints.clear();
        for (const auto& entry : trackToMapPoint)
            keptPoints.insert(entry.second);
        for (auto it = mapPointToTrack.begin(); it != mapPointToTrack.end();) {
            if (!keptPoints.contains(it->first))
                mapPointToTrack.erase(it++);
            else
                ++it;
        }
    }

    // Pending views whose key frame has left the map can place nothing.
    void forgetRemovedKeyFrames(const Map& map) {
        for (auto it = pending.begin(); it != pending.end();) {
            std::vector<PendingObservation>& list = it->second;
            list.erase(std::remove_if(list.begin(), list.end(),
                                      [&](const PendingObservation& o) {
                                          return map.findKeyFrame(o.keyFrameId, false) == nullptr;
                                      }),
                       list.end());
            // Empty lists are removed too, so a track found in the pending map has at least one
            // view.
            if (list.empty())
                pending.erase(it++);
            else
                ++it;
        }
    }

    const odometry::Parameters parameters;
    // Owned by the caller, shared with whatever else draws ids from it, and must outlive this
    // object.
    int* const idCounter;
    // Track id to its unplaced views, oldest first. The only container whose content carries over
    // from one call to the next.
    absl::flat_hash_map<int, std::vector<PendingObservation>> pending;
    // Camera-to-world poses for the current key frame, indexed by camera id; stale once the call
    // ends.
    std::vector<std::optional<util::SE3>> cameraPoses;
    // Map point ids that already have their observation from this call.
    absl::flat_hash_set<int> handled;
    // Track ids present in this call, usable or not.
    absl::flat_hash_set<int> seen;
    // Scratch set of pruneCallerMaps, a member so that its storage can be reused.
    absl::flat_hash_set<int> keptPoints;
};

}  // namespace

VioMapPointCreator::~VioMapPointCreator() = default;

std::unique_ptr<VioMapPointCreator> createVioMapPointCreator(
    int* mapPointIdCounter, const odometry::Parameters& parameters) {
    return std::make_unique<VioMapPointCreatorImpl>(mapPointIdCounter, parameters);
}

}  // namespace slam
