/*
 * Takes a new key frame through a fixed chain of steps, each working on what the step before left.
 * The constructor settles the path: with descriptor tracks one helper does everything, otherwise
 * create() detects key points into the key frame's descriptor entry, which the later steps read
 * and shrink. Order matters: linking to the odometry's tracks needs the full stereo key-point
 * list, the local-map search has to take out known points before triangulation against the
 * previous key frame, and stereo duplicates are handled last. The steps share scratch lists that
 * are refilled before use.
 */
#include "slam/map_points/map_point_creator.hpp"

#include <cstdint>

#include "slam/descriptors/descriptors.hpp"
#include "slam/frame_set_access.hpp"
#include "slam/map_points/descriptor_tracker_map_point_creator.hpp"
#include "slam/map_points/map_point_checks.hpp"
#include "slam/map_points/triangulator.hpp"
#include "slam/map_points/vio_map_point_matcher.hpp"
#include "slam/map_search.hpp"
#include "slam/reprojection_search.hpp"
#include "util/error.hpp"

namespace slam {
namespace {

// Debug image channels.
constexpr int kDetectorChannel = 0;
constexpr int kKeyPointChannel = 1;
constexpr int kTriangulationChannel = 2;
constexpr int kSearchChannel = 3;

// An image key point of unknown direction and scale.
const DescriptorObservationBase kUnknownKeyPoint{Eigen::Vector3f::Zero(), 0.0f, -1.0f};

// The image's own matrix decides the size; the size stated by the frame serves only when there is
// no image or it is empty.
void imageSize(const tracker::Frame& frame, int& width, int& height) {
    if (frame.image && !frame.image->empty()) {
        width = frame.image->getMat().cols;
        height = frame.image->getMat().rows;
    } else {
        width = frame.getWidth();
        height = frame.getHeight();
    }
}

// Which helpers exist after construction decides what create() does for the object's whole life.
// With descriptorTrackerCreator set, detector and triangulator stay null; with maxOrbFeatures at 0
// and no descriptor tracks, all three stay null and create() returns 0. The vectors are members so
// that their memory is reused from one key frame to the next.
class MapPointCreatorImpl : public MapPointCreator {
public:
    MapPointCreatorImpl(int* idCounter, const tracker::FrameSet& frameSet,
                        const odometry::Parameters& parameters, DebugPublisher* publisher)
        : useStereo(parameters.tracker.useStereo),
          parameters(parameters),
          slam(this->parameters.slam),
          publisher(publisher),
          descriptors(createDescriptors(slam)),
          search(createReprojectionSearch(slam)),
          mapSearch(createMapSearch()),
          vioMatcher(createVioMapPointMatcher(useStereo, slam)) {
        frameSet.getTrackerFrames(frames);
        // This comes before frames[0] is read below. A null first frame gets past it and leaves
        // the detector's size at 0 × 0.
        util::check(!frames.empty(), kCheckMapPointCreatorNoFrames);
        int width = 0, height = 0;
        if (frames[0] != nullptr)
            imageSize(*frames[0], width, height);
        // The choice is made from this frame set alone; the frame sets given to create() later do
        // not change it.
        if (frameSet.usesDescriptors()) {
            descriptorTrackerCreator =
                createDescriptorTrackerMapPointCreator(idCounter, this->parameters);
        } else if (slam.maxOrbFeatures != 0) {
            triangulator = createTriangulator(frameSet, idCounter, this->parameters);
            detector = descriptors->createDetector(
                width, height, static_cast<int>(slam.maxOrbFeatures), this->parameters);
        }
    }

    // The stereo path triangulates between the two images, links to tracks, searches the local
    // map, triangulates against the previous key frame and then looks for duplicates; the settings
    // can switch off the two middle searches. The monocular path links to tracks, searches the
    // local map and triangulates what is left. The result adds up the counts of the steps, without
    // the links made by vioMatcher.
    std::size_t create(Map& map, KeyFrame& keyFrame, const int* previousKeyFrameId,
                       const tracker::FrameSet& frameSet,
                       const std::vector<tracker::Feature>* features, const Camera& camera,
                       float focalLength, int secondCameraId,
                       absl::flat_hash_map<int, int>& trackToMapPoint,
                       absl::flat_hash_map<int, int>& mapPointToTrack,
                       const util::SE3& relativePose, bool mergeDuplicates,
                       bool allCameras) override {
        // The helper learns only whether there is a previous key frame, not which one, and nothing
        // below runs.
        if (descriptorTrackerCreator)
            return descriptorTrackerCreator->processSlamDescriptorTracker(
                map, keyFrame, previousKeyFrameId != nullptr, relativePose, trackToMapPoint,
                mapPointToTrack, frameSet);
        if (slam.maxOrbFeatures == 0 || !detector)
            return 0;
        const cv::Mat* image0 = frameImageMatrix(frameSet, 0, frames);
        const std::size_t imageCount = frameCount(frameSet, frames);

        // The key points live in the map, not in this object, so that the next key frame can read
        // them as those of its previous key frame. Without a first image the list stays empty.
        SingleCameraDescriptorSource& source =
            map.addKeyFrameDescriptors(keyFrame.id).addCamera(camera.id);
        source.clear();
        if (image0 != nullptr && !image0->empty())
            detector->detect(*image0, source);
        if (image0 != nullptr && debug(kKeyPointChannel))
            publisher->publishImage(
                kKeyPointChannel, descriptors->utils().visualize(
                                      *image0, map.getKeyFrameDescriptors(keyFrame.id), camera.id));
        if (debug(kDetectorChannel))
            publisher->publishImage(kDetectorChannel, detector->debugImage());

        std::size_t count = 0;
        // The stereo setting is not enough by itself: a frame set with a single image takes the
        // monocular path even when useStereo is on.
        if (useStereo && imageCount > 1) {
            const Camera& secondCamera = map.getCamera(secondCameraId);
            count = static_cast<std::size_t>(
                triangulator->triangulateStereo(map, frameSet, camera, secondCamera, focalLength,
                                                keyFrameSource(map, keyFrame, camera), leftover,
                                                newStereoIds, newStereoKeyPoints, keyFrame));
            if (image0 != nullptr && debug(kTriangulationChannel))
                publisher->publishImage(kTriangulationChannel, triangulator->debugImage(*image0));
            // This has to run before the list is replaced below: newStereoKeyPoints holds indices
            // into the full list that was triangulated, and these would point at other key points
            // in leftover.
            if (features != nullptr)
                vioMatcher->match(map, frameSet, *features, keyFrameSource(map, keyFrame, camera),
                                  newStereoIds, newStereoKeyPoints, keyFrame, trackToMapPoint);
            // Key points that stereo tried are dropped here, whether or not they gave a map point;
            // those it set aside remain. With both stereoLocalMapSearch and
            // stereoTemporalTriangulation off, nothing is set aside and the list becomes empty.
            keyFrameSource(map, keyFrame, camera) = leftover;
            // The search goes ahead of the temporal triangulation because it removes the key
            // points it matches; otherwise a point the map already has could be triangulated a
            // second time.
            if (previousKeyFrameId != nullptr && map.hasKeyFrameDescriptors(*previousKeyFrameId) &&
                slam.stereoLocalMapSearch)
                count += searchLocalMapByReprojection(map, keyFrame, camera);
            if (slam.stereoTemporalTriangulation)
                count += triangulateWithPrevious(map, keyFrame, previousKeyFrameId, camera,
                                                 focalLength, relativePose, image0);
            // The loop visits one camera at a time because the duplicate search projects into a
            // single camera. Skip-excluded is false, so mapPointToTrack does not filter anything
            // here.
            for (const auto& entry : map.cameras()) {
                if (!allCameras && entry.first != camera.id)
                    continue;
                count +=
                    deduplicateLocalMapByReprojection(map, keyFrame, nullptr, mapPointToTrack,
                                                      entry.second, false, mergeDuplicates, image0);
            }
        } else {
            // No stereo points exist on this path; clearing keeps the matcher from seeing the ids
            // of an earlier stereo call.
            newStereoIds.clear();
            newStereoKeyPoints.clear();
            if (features != nullptr)
                vioMatcher->match(map, frameSet, *features, keyFrameSource(map, keyFrame, camera),
                                  newStereoIds, newStereoKeyPoints, keyFrame, trackToMapPoint);
            // Matched key points leave the list here, so the triangulation below gets only those
            // without a map point in the local map.
            count = searchLocalMapByReprojection(map, keyFrame, camera);
            if (image0 != nullptr && debug(kSearchChannel))
                publisher->publishImage(kSearchChannel, search->debugImage(*image0));
            if (previousKeyFrameId != nullptr && map.hasKeyFrameDescriptors(*previousKeyFrameId))
                count += triangulateWithPrevious(map, keyFrame, previousKeyFrameId, camera,
                                                 focalLength, relativePose, image0);
        }
        return count;
    }

    // The answer comes from the reprojection search, not from the publisher.
    bool isDebugEnabled() const override { return search->isDebugEnabled(); }

private:
    bool debug(int channel) const { return publisher != nullptr && publisher->isEnabled(channel); }

    static SingleCameraDescriptorSource& keyFrameSource(Map& map, const KeyFrame& keyFrame,
                                                        const Camera& camera) {
        return map.getKeyFrameDescriptors(keyFrame.id).cameras[camera.id];
    }

    std::size_t triangulateWithPrevious(Map& map, const KeyFrame& keyFrame,
                                        const int* previousKeyFrameId, const Camera& camera,
                                        float focalLength, const util::SE3& relativePose,
                                        const cv::Mat* image0) {
        // The stereo path calls this without testing for a previous key frame, so the test is
        // needed here although the monocular path has already made it.
        if (previousKeyFrameId == nullptr || !map.hasKeyFrameDescriptors(*previousKeyFrameId))
            return 0;
        const KeyFrameDescriptors& previous = map.getKeyFrameDescriptors(*previousKeyFrameId);
        // The previous key frame may have descriptors from other cameras only; then there is
        // nothing to pair with.
        if (previous.cameras.count(camera.id) == 0)
            return 0;
        // The map's descriptor records may move while points are added: copy
        // the previous key frame's key points first.
        otherKeyPoints = previous.getCamera(camera.id);
        keyPointsCopy = keyFrameSource(map, keyFrame, camera);
        const int made = triangulator->triangulateWithKeyFrame(
            map, camera, focalLength, *previousKeyFrameId, keyFrame.id, otherKeyPoints,
            keyPointsCopy, relativePose);
        if (made > 0 && image0 != nullptr && debug(kTriangulationChannel))
            publisher->publishImage(kTriangulationChannel, triangulator->debugImage(*image0));
        return static_cast<std::size_t>(made);
    }

    // The candidates of the local map around `searchKeyFrame`.
    void localMapCandidates(const Map& map, const KeyFrame& keyFrame,
                            const KeyFrame& searchKeyFrame) {
        // Both searches share this list, so it holds the candidates of the latest call only.
        candidateIds.clear();
        // The flag is true only when the search starts from a key frame other than the new one.
        // With new key frame 8 and previous key frame 7 it is true; without a previous key frame
        // the search starts from 8 itself and it is false.
        mapSearch->findSecondNeighborMapPoints(
            map, searchKeyFrame, [this](int id) { candidateIds.push_back(id); },
            &searchKeyFrame != &keyFrame && searchKeyFrame.id != keyFrame.id, 1);
    }

    // Links key points to map points that the key frame does not see yet. Every descriptor becomes
    // one search element, a match becomes an observation without depth, and matched key points
    // leave the key frame's list. Returns the number of observations kept, or 0 when the key frame
    // has no entry for this camera.
    std::size_t searchLocalMapByReprojection(Map& map, KeyFrame& keyFrame, const Camera& camera) {
        keyPoints.clear();
        elementKeyPoint.clear();
        if (!map.hasKeyFrameDescriptors(keyFrame.id) ||
            map.getKeyFrameDescriptors(keyFrame.id).cameras.count(camera.id) == 0)
            return 0;
        const SingleCameraDescriptorSource& source = keyFrameSource(map, keyFrame, camera);
        const std::size_t size = source.getDescriptorSize();
        // The full size is set before the loop because the elements keep pointers into this
        // buffer, which growing it midway would break. Three descriptors of size 32 need 96
        // elements and start at offsets 0, 32 and 64.
        packed.resize(source.descriptorTotal() * size);
        std::size_t offset = 0;
        for (std::size_t k = 0; k < source.size(); ++k) {
            const DescriptorKeyPoint& p = source.keyPoint(k);
            const std::size_t first = source.firstDescriptorOf(k);
            for (std::size_t d = first; d < first + source.descriptorCountOf(k); ++d) {
                std::copy(source.descriptorData(d), source.descriptorData(d) + size,
                          packed.begin() + static_cast<std::ptrdiff_t>(offset));
                keyPoints.emplace_back(
                    p.x, p.y, static_cast<int>(k),
                    DescriptorObservationView(kUnknownKeyPoint, packed.data() + offset));
                // This list runs parallel to keyPoints and leads from a search element back to its
                // key point. If key point 0 has two descriptors and key point 1 has one, it holds
                // {0, 0, 1}, and a match with queryIdx 2 belongs to key point 1.
                elementKeyPoint.push_back(k);
                offset += size;
            }
        }
        // The first key frame has no previous one, so its own neighbourhood is searched.
        const KeyFrame& searchKeyFrame = keyFrame.previous ? *keyFrame.previous : keyFrame;
        localMapCandidates(map, keyFrame, searchKeyFrame);
        const int keyFrameId = keyFrame.id;
        // The filter lets through only map points without an observation in this key frame, so
        // points linked by an earlier step are not linked twice.
        search->searchByReprojection(
            map, keyFrame, camera, candidateIds, keyPoints,
            [&map, keyFrameId](const MapPoint& p) { return !map.hasObservation(keyFrameId, p.id); },
            true, matches);

        // There is one flag per key point, not per descriptor: a match of one descriptor takes the
        // whole key point off the list.
        matched.assign(source.size(), 0);
        std::size_t count = 0;
        for (const cv::DMatch& m : matches) {
            const std::size_t k = elementKeyPoint[static_cast<std::size_t>(m.queryIdx)];
            const DescriptorKeyPoint& p = source.keyPoint(k);
            MapPointObservation& observation = map.addObservation(keyFrameId, m.trainIdx);
            // The match rests on appearance and position in the image, so there is no measured
            // depth; −1 goes with useDepth = false.
            observation.depth = -1.0f;
            observation.useDepth = false;
            Eigen::Vector2f pixel;
            // Key points are kept in image coordinates but observations in pixels. When the
            // conversion fails, the observation just added is taken back, so none is left without
            // a key point, and the key point stays available for triangulation.
            if (!camera.model->imageToPixel(Eigen::Vector2f(p.x, p.y), pixel)) {
                map.removeObservation(keyFrameId, m.trainIdx);
                continue;
            }
            observation.keyPoints.assign(1, KeyPointReference{camera.id, pixel.x(), pixel.y()});
            matched[k] = 1;
            ++count;
        }
        unmatched.clear();
        for (std::size_t k = 0; k < source.size(); ++k)
            if (!matched[k])
                unmatched.appendKeyPointFrom(source, k);
        // source refers to this same list, so the remainder is gathered in unmatched and assigned
        // only after the last read. What stays here feeds the triangulation of this key frame and,
        // later, that of the next one.
        keyFrameSource(map, keyFrame, camera) = unmatched;
        return count;
    }

    // Looks for points of this key frame that the local map already has under another id. Each one
    // is searched for at the place where the key frame saw it, using its own descriptors, and
    // every pair found is then merged or re-linked. It starts from the observations because stereo
    // points have already left the key-point list. Returns the number of pairs handled.
    std::size_t deduplicateLocalMapByReprojection(Map& map, KeyFrame& keyFrame,
                                                  const KeyFrame* otherKeyFrame,
                                                  const absl::flat_hash_map<int, int>& excluded,
                                                  const Camera& camera, bool skipExcluded,
                                                  bool merge, const cv::Mat* image0) {
        keyPoints.clear();
        for (const MapPointObservation& o : map.keyFrameObservations(keyFrame.id)) {
            if (skipExcluded && excluded.contains(o.mapPointId))
                continue;
            // Only the first reference decides the camera, so an observation that also holds a
            // pixel of the second camera is handled once, with the first.
            if (o.keyPoints.empty() || o.keyPoints[0].cameraId != camera.id)
                continue;
            Eigen::Vector2f image;
            // Points with two or more observers count as settled and are passed over. A point
            // fresh from triangulateStereo has one observer and is searched for; one from
            // triangulateWithPrevious is also seen by the previous key frame and is not.
            if (!camera.model->pixelToImage(Eigen::Vector2f(o.keyPoints[0].x, o.keyPoints[0].y),
                                            image) ||
                map.mapPointObservationCount(o.mapPointId) >= 2 ||
                !map.hasMapPointDescriptors(o.mapPointId))
                continue;
            for (const DescriptorObservationView& view : map.mapPointDescriptors(o.mapPointId))
                keyPoints.emplace_back(image.x(), image.y(), o.mapPointId, view);
        }
        if (keyPoints.empty())
            return 0;
        const KeyFrame& searchKeyFrame = otherKeyFrame != nullptr ? *otherKeyFrame
                                         : keyFrame.previous      ? *keyFrame.previous
                                                                  : keyFrame;
        localMapCandidates(map, keyFrame, searchKeyFrame);
        const int keyFrameId = keyFrame.id;
        search->searchByReprojection(
            map, keyFrame, camera, candidateIds, keyPoints,
            [&map, keyFrameId](const MapPoint& p) { return !map.hasObservation(keyFrameId, p.id); },
            true, matches);
        // The search's elements view the map's descriptor stores, which the
        // merges below change: keep only the ids.
        duplicates.clear();
        // The group id is the new point's map-point id here, whereas searchLocalMapByReprojection
        // stores a key-point index in it. Each entry is thus (new point, local-map point).
        for (const cv::DMatch& m : matches)
            duplicates.emplace_back(keyPoints[static_cast<std::size_t>(m.queryIdx)].groupId,
                                    m.trainIdx);
        keyPoints.clear();

        std::size_t count = 0;
        for (const auto& [n, h] : duplicates) {
            // Earlier pairs can use up the points of later ones. With (41, 7) and (42, 7), merging
            // removes point 7 in the first round and the second pair is skipped; with (41, 7) and
            // (41, 9), moving takes the observation away from 41 and again the second pair is
            // skipped.
            if (n == h || !map.hasObservation(keyFrameId, n) || !map.hasMapPoint(h))
                continue;
            if (merge)
                mergeInto(map, n, h);
            else
                moveObservation(map, keyFrameId, n, h);
            ++count;
        }
        if (image0 != nullptr && debug(kSearchChannel))
            publisher->publishImage(kSearchChannel, search->debugImage(*image0));
        return count;
    }

    // The new point keeps its id and descriptors and takes the old point's
    // position and observers; the old point goes.
    void mergeInto(Map& map, int kept, int removed) {
        // Everything needed from the old point is read before it is removed at the end.
        map.getMapPoint(kept).position = map.getMapPoint(removed).position;
        // The ids are copied out so that adding observations cannot disturb the list being walked.
        observers.assign(map.observingKeyFrames(removed).begin(),
                         map.observingKeyFrames(removed).end());
        for (int k : observers) {
            // A key frame that sees both points keeps its own observation of the new one.
            if (map.hasObservation(k, kept))
                continue;
            // A copy by value, since the call that adds the new observation may move the record it
            // was read from. Its point id has to be rewritten, or the observation would still name
            // the old point.
            MapPointObservation copy = map.getObservation(k, removed);
            copy.mapPointId = kept;
            map.addObservation(k, kept) = copy;
        }
        map.removeMapPoint(removed);
    }

    // The key frame now sees the old point; the new one goes with its last
    // observation.
    static void moveObservation(Map& map, int keyFrameId, int from, int to) {
        MapPointObservation copy = map.getObservation(keyFrameId, from);
        copy.mapPointId = to;
        map.addObservation(keyFrameId, to) = copy;
        // Removal comes last, after the copy has been stored under the old point's id.
        map.removeObservation(keyFrameId, from);
    }

    const bool useStereo;
    // A copy of the caller's parameters. The reference below points into it, and members are
    // initialised in the order of declaration, so it has to stay ahead of slam and of the helpers
    // built from slam.
    const odometry::Parameters parameters;
    const odometry::ParametersSlam& slam;
    // May be null; debug() tests for that, so image publishing goes through it first.
    DebugPublisher* const publisher;
    std::unique_ptr<Descriptors> descriptors;
    std::unique_ptr<ReprojectionSearch> search;
    std::unique_ptr<Descriptors::Detector> detector;
    std::unique_ptr<MapSearch> mapSearch;
    std::unique_ptr<Triangulator> triangulator;
    std::unique_ptr<VioMapPointMatcher> vioMatcher;
    std::unique_ptr<DescriptorTrackerMapPointCreator> descriptorTrackerCreator;

    FrameScratch frames;
    // Written by triangulateStereo: the key points it left for the later searches.
    SingleCameraDescriptorSource leftover;
    SingleCameraDescriptorSource unmatched;
    SingleCameraDescriptorSource otherKeyPoints;
    SingleCameraDescriptorSource keyPointsCopy;
    // Parallel to newStereoKeyPoints: entry i of one is the map-point id, entry i of the other the
    // key point it came from.
    std::vector<int> newStereoIds;
    std::vector<int> newStereoKeyPoints;
    std::vector<int> candidateIds;
    std::vector<KeyPointWithDescriptorObservation> keyPoints;
    std::vector<std::uint8_t> packed;
    std::vector<std::size_t> elementKeyPoint;
    std::vector<char> matched;
    std::vector<cv::DMatch> matches;
    std::vector<std::pair<int, int>> duplicates;
    std::vector<int> observers;
};

}  // namespace

MapPointCreator::~MapPointCreator() = default;

std::unique_ptr<MapPointCreator> createMapPointCreator(int* mapPointIdCounter,
                                                       const tracker::FrameSet& frameSet,
                                                       const odometry::Parameters& parameters,
                                                       DebugPublisher* debugPublisher) {
    return std::make_unique<MapPointCreatorImpl>(mapPointIdCounter, frameSet, parameters,
                                                 debugPublisher);
}

}  // namespace slam
