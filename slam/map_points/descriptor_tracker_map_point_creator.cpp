/*
 * Tracks descriptor features between at most two frames, turns the tracks into map points and
 * merges new points that fall on a key point the key frame already had a reference for. One call
 * runs these stages in order: the tracker fills `output`, the VIO creator reads it and collects
 * references in `descriptorRefs`, and the merge compares those with the references stored in the
 * map. The two tables between tracks and map points are the caller's; they feed the predictor
 * before the creator runs and are corrected by the merge.
 */
#include "slam/map_points/descriptor_tracker_map_point_creator.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include <absl/container/flat_hash_set.h>
#include <opencv2/core.hpp>

#include "slam/map_points/deduplicator.hpp"
#include "slam/map_points/vio_map_point_creator.hpp"
#include "tracker/cameras/camera.hpp"
#include "tracker/descriptors/descriptor_tracker.hpp"

namespace slam {
namespace {

// The predictor tells only two poses apart, index 0 and any other, so no more frames than this go
// to the tracker.
constexpr std::size_t kMaxFrames = 2;

// Strict order by camera, then descriptor index. The merge both sorts and walks with it; two
// references name the same key point when neither comes before the other.
bool byKeyPoint(const TrackerFeatureRef& a, const TrackerFeatureRef& b) {
    return a.cameraId != b.cameraId ? a.cameraId < b.cameraId
                                    : a.descriptorIndex < b.descriptorIndex;
}

class DescriptorTrackerMapPointCreatorImpl : public DescriptorTrackerMapPointCreator {
public:
    DescriptorTrackerMapPointCreatorImpl(int* idCounter, const odometry::Parameters& parameters)
        : parameters(parameters),
          deduplicator(createDeduplicator(parameters.slam)),
          vioCreator(createVioMapPointCreator(idCounter, parameters)) {}

    std::size_t processSlamDescriptorTracker(Map& map, KeyFrame& keyFrame, bool hasPreviousKeyFrame,
                                             const util::SE3& relativePose,
                                             absl::flat_hash_map<int, int>& trackToMapPoint,
                                             absl::flat_hash_map<int, int>& mapPointToTrack,
                                             const tracker::FrameSet& frameSet) override {
        frameSet.getTrackerFrames(allFrames);
        frames.clear();
        // The tracker takes no missing frame: the list ends at the first one.
        for (tracker::Frame* frame : allFrames) {
            if (frame == nullptr || frames.size() == kMaxFrames)
                break;
            frames.push_back(frame);
        }
        // Cleared even when the tracker will not run, since the creator below reads `output` in
        // every case and would otherwise see the tracks of an earlier call.
        output.tracks.clear();
        output.observations.reset();
        if (!frames.empty()) {
            // Made on the first call that has a frame, because the descriptor kind and the
            // overlaps come from the frame set. Later calls reuse it with those same settings.
            if (!tracker) {
                std::vector<tracker::OverlapRect> overlaps;
                overlapsOf(frameSet, overlaps);
                tracker = tracker::DescriptorTracker::create(frameSet.getDescriptorKind(), false,
                                                             overlaps, parameters);
            }
            if (hasPreviousKeyFrame) {
                // The predictor refers to the caller's map and table. At this point the table does
                // not yet hold what the creator adds below, so predictions rest on points from
                // before this call.
                const tracker::PointPredictor predictor =
                    descriptorTrackPredictor(map, keyFrame.pose, relativePose, trackToMapPoint,
                                             parameters.tracker.stereoInitialDepth);
                tracker->process(frames, predictor, frameSet.frameNumber, output, nullptr);
            }
        }

        // A vector of pointers to mutable frames does not convert to one of pointers to const
        // frames, hence the copy.
        constFrames.assign(frames.begin(), frames.end());
        VioFeatures input;
        // `input` only borrows the tracker's output, which therefore must not change until the
        // creator returns.
        input.tracks = &output.tracks;
        input.descriptors = &output.observations;
        descriptorRefs.clear();
        vioCreator->create(map, keyFrame, trackToMapPoint, mapPointToTrack, descriptorRefs,
                           constFrames, input);

        if (parameters.slam.storeVioDescriptorRefs && hasPreviousKeyFrame &&
            map.hasKeyFrameDescriptors(keyFrame.id)) {
            // Copied because the merge sorts the list, and the order held in the map should stay
            // as it is.
            storedRefs = map.getKeyFrameDescriptors(keyFrame.id).trackerFeatures;
            mergeSameKeyPoints(map, trackToMapPoint, mapPointToTrack);
        }
        return 1;
    }

private:
    void overlapsOf(const tracker::FrameSet& frameSet, std::vector<tracker::OverlapRect>& out) {
        std::vector<tracker::FrameOverlap> records;
        frameSet.getFrameOverlaps(allFrames, records);
        // Overlaps with frames the tracker does not receive are dropped. The positions fit the
        // tracker's list because `frames` is a prefix of `allFrames`.
        for (const tracker::FrameOverlap& r : records)
            if (r.sourcePosition < kMaxFrames && r.targetPosition < kMaxFrames)
                out.push_back(
                    {r.sourcePosition, r.targetPosition, r.left, r.top, r.right, r.bottom});
    }

    // References to the same key point (camera and descriptor index) made in
    // this call and already stored with the key frame: the stored point stays.
    void mergeSameKeyPoints(Map& map, absl::flat_hash_map<int, int>& trackToMapPoint,
                            absl::flat_hash_map<int, int>& mapPointToTrack) {
        // With both lists sorted, one pass finds the common key points by advancing whichever side
        // is behind. For new indices 3, 7 and stored indices 5, 7 of one camera, 3 is skipped,
        // then 5, and 7 meets 7. The stable sort keeps references to the same key point in their
        // given order.
        std::stable_sort(descriptorRefs.begin(), descriptorRefs.end(), byKeyPoint);
        std::stable_sort(storedRefs.begin(), storedRefs.end(), byKeyPoint);
        paired.clear();
        pairs.clear();
        auto c = descriptorRefs.begin();
        auto s = storedRefs.begin();
        while (c != descriptorRefs.end() && s != storedRefs.end()) {
            if (byKeyPoint(*c, *s)) {
                ++c;
                continue;
            }
            if (byKeyPoint(*s, *c)) {
                ++s;
                continue;
            }
            const int stored = s->mapPointId;
            const int made = c->mapPointId;
            // A point enters at most one pair, so no point kept by one pair is removed by another
            // in the same batch.
            if (stored != made && map.hasMapPoint(stored) && map.hasMapPoint(made) &&
                !paired.contains(stored) && !paired.contains(made)) {
                // The position of the ids decides which point survives: the first is kept, the
                // second removed. The deduplicator does not read the distance.
                pairs.emplace_back(stored, made, -1, std::numeric_limits<float>::max());
                const auto track = mapPointToTrack.find(made);
                if (track != mapPointToTrack.end()) {
                    // The new point is about to go, so its track is unlinked in both tables. The
                    // first erase needs `track->second` and must come before the iterator is
                    // erased.
                    trackToMapPoint.erase(track->second);
                    mapPointToTrack.erase(track);
                }
                paired.insert(stored);
                paired.insert(made);
            }
            // Both sides advance, so repeated references to one key point are matched one to one
            // and a surplus on either side is skipped.
            ++c;
            ++s;
        }
        // Merging after the walk keeps the map unchanged while the hasMapPoint tests above rely on
        // it.
        if (!pairs.empty())
            deduplicator->deduplicate(map, pairs);
    }

    const odometry::Parameters parameters;
    std::unique_ptr<Deduplicator> deduplicator;
    std::unique_ptr<VioMapPointCreator> vioCreator;
    std::unique_ptr<tracker::DescriptorTracker> tracker;
    absl::flat_hash_set<int> paired;
    std::vector<cv::DMatch> pairs;
    tracker::FrameSet::FrameList allFrames;
    std::vector<tracker::Frame*> frames;
    std::vector<const tracker::Frame*> constFrames;
    tracker::DescriptorTracker::Output output;
    std::vector<TrackerFeatureRef> descriptorRefs;
    std::vector<TrackerFeatureRef> storedRefs;
};

}  // namespace

tracker::PointPredictor descriptorTrackPredictor(
    const Map& map, const util::SE3& keyFramePose, const util::SE3& relativePose,
    const absl::flat_hash_map<int, int>& trackToMapPoint, double assumedDepth) {
    const Eigen::Matrix4d current = util::SE3::matrix(keyFramePose);
    // Composing the key frame's body-to-world pose with the step from previous body to current
    // body gives the previous body-to-world pose.
    const Eigen::Matrix4d previous =
        util::SE3::matrix(util::SE3::compose(keyFramePose, relativePose));
    const double depth = assumedDepth;
    // The poses are captured by value, the map and the table by reference, so each call looks up
    // their state at that moment.
    return [&map, &trackToMapPoint, current, previous, depth](
               const std::vector<tracker::Feature::Point>& points,
               const std::vector<std::int32_t>& ids, const tracker::Frame& frameA,
               const tracker::Frame& frameB, int a, int b,
               std::vector<tracker::Feature::Point>& predicted) {
        // Body to world for the source, world to body for the target.
        const Eigen::Matrix4d source = a == 0 ? current : previous;
        const Eigen::Matrix4d target = b == 0 ? current.inverse() : previous.inverse();
        // Read from right to left: camera to body by the inverse extrinsics, then body to world.
        const Eigen::Matrix4d cameraToWorldA = source * frameA.getImuToCamera().inverse();
        const Eigen::Matrix4d worldToCameraB = frameB.getImuToCamera() * target;
        for (std::size_t i = 0; i < points.size(); ++i) {
            const tracker::Feature::Point& p = points[i];
            Eigen::Vector3d world;
            // A point beyond the end of `ids` is treated as having no track. A track whose map
            // point has since been removed also falls back to the assumed depth.
            const auto known =
                i < ids.size() ? trackToMapPoint.find(ids[i]) : trackToMapPoint.end();
            if (known != trackToMapPoint.end() && map.hasMapPoint(known->second)) {
                world = map.getMapPoint(known->second).position;
            } else {
                Eigen::Vector3d ray;
                if (!frameA.camera || !frameA.camera->pixelToRay(Eigen::Vector2d(p.x, p.y), ray)) {
                    // Every path appends exactly one entry, so `predicted` stays aligned with
                    // `points`. Skipping a point without this would shift all later ones. The
                    // vector is not cleared here.
                    predicted.push_back(p);
                    continue;
                }
                // The depth scales the ray as the camera returns it: ray (0, 0, 1) at depth 2
                // becomes (0, 0, 2) in camera A before it is moved to the world.
                world = (cameraToWorldA * (ray * depth).homogeneous()).head<3>();
            }
            const Eigen::Vector3d y = (worldToCameraB * world.homogeneous()).head<3>();
            Eigen::Vector2d pixel;
            if (frameB.camera && frameB.camera->rayToPixel(y, pixel))
                predicted.push_back({static_cast<float>(pixel.x()), static_cast<float>(pixel.y())});
            else
                predicted.push_back(p);
        }
    };
}

DescriptorTrackerMapPointCreator::~DescriptorTrackerMapPointCreator() = default;

std::unique_ptr<DescriptorTrackerMapPointCreator> createDescriptorTrackerMapPointCreator(
    int* mapPointIdCounter, const odometry::Parameters& parameters) {
    return std::make_unique<DescriptorTrackerMapPointCreatorImpl>(mapPointIdCounter, parameters);
}

}  // namespace slam
