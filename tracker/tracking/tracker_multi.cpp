/*
 * Follows tracks inside each camera by optical flow on image pyramids, then looks for second
 * observations in overlapping cameras. Tracking and detection both end in matchOverlaps, which
 * flows points from the lower-numbered camera of an overlap into the higher-numbered one and
 * relies on currentFrames as filled by its caller. Detection is masked the other way round, which
 * leaves a shared area to the lower camera. The per-camera pass and the matching share the scratch
 * lists, so results go into the records before the lists are cleared again.
 */
#include "tracker/tracking/tracker_multi.hpp"

#include <random>

#include <opencv2/core.hpp>

#include "tracker/frames/frame_set.hpp"
#include "tracker/primitives/feature_detector.hpp"
#include "tracker/primitives/image_pyramid.hpp"
#include "tracker/primitives/optical_flow.hpp"
#include "tracker/primitives/sub_pixel_adjuster.hpp"
#include "tracker/tracker_settings.hpp"
#include "tracker/tracking/epipolar_check.hpp"
#include "tracker/tracking/point_tracking.hpp"
#include "tracker/tracking/variant_common.hpp"
#include "util/error.hpp"

namespace tracker {

namespace {

// The left and top edges belong to the rectangle, the right and bottom ones do not: with left 0
// and right 100, x = 0 is inside and x = 100 is outside.
bool insideRect(const Feature::Point& p, const OverlapRect& r) {
    return r.left <= p.x && p.x < r.right && r.top <= p.y && p.y < r.bottom;
}

// Detection masks: each camera detects nowhere that a lower camera covers.
std::vector<cv::Mat> detectionMasks(const FrameSet::FrameList& frames,
                                    const std::vector<OverlapRect>& rects) {
    std::vector<cv::Mat> masks;
    for (const Frame* frame : frames)
        masks.emplace_back(frame ? cv::Mat(frame->getCameraHeight(), frame->getCameraWidth(),
                                           CV_8UC1, cv::Scalar(1))
                                 : cv::Mat());
    for (const OverlapRect& r : rects) {
        // The rectangle lies in the image of targetIndex and marks what sourceIndex sees as well.
        // Between cameras 0 and 1, camera 1 gets masked; a rectangle with source 1 and target 0 is
        // skipped here and used by matchOverlaps.
        if (r.sourceIndex > r.targetIndex)
            continue;
        cv::Mat& mask = util::at(masks, r.targetIndex);
        // Example: left -20 and right 80 give a width of 100, and clipping leaves columns 0 to 79
        // masked.
        const int width = static_cast<int>(r.right - r.left);
        const int height = static_cast<int>(r.bottom - r.top);
        if (width <= 0 || height <= 0 || mask.empty())
            continue;
        // Clipped to the image: a rectangle reaching past it masks what it covers.
        const cv::Rect area =
            cv::Rect(static_cast<int>(r.left), static_cast<int>(r.top), width, height) &
            cv::Rect(0, 0, mask.cols, mask.rows);
        if (area.area() > 0)
            mask(area).setTo(0);
    }
    return masks;
}

class TrackerMultiImpl : public TrackerMulti {
public:
    TrackerMultiImpl(const FrameSet& frameSet, const std::vector<OverlapRect>* rects,
                     const odometry::Parameters& parameters)
        : parameters(parameters),
          random(parameters.odometry.visualUpdateRandomSeed),
          overlapRects(rects ? *rects : std::vector<OverlapRect>{}),
          opticalFlow(OpticalFlow::create(opticalFlowSettings(parameters.tracker))),
          pyramidFactory(ImagePyramid::Factory::create(pyramidSettings(parameters.tracker))) {
        for (std::size_t i = 0; i < overlapRects.size(); ++i)
            overlapOrder.push_back(i);
        frameSet.getTrackerFrames(currentFrames);
        const std::vector<cv::Mat> masks = detectionMasks(currentFrames, overlapRects);
        const FeatureDetector::Settings detector = featureDetectorSettings(parameters.tracker);
        // A camera without a frame in this first set gets a null detector, and detectFeatures
        // skips it from then on.
        for (std::size_t i = 0; i < currentFrames.size(); ++i) {
            const Frame* frame = currentFrames[i];
            detectors.push_back(frame ? FeatureDetector::create(frame->getCameraWidth(),
                                                                frame->getCameraHeight(), detector,
                                                                &masks[i], static_cast<unsigned>(i))
                                      : nullptr);
        }
        if (parameters.tracker.subPixelMaxIterations >= 1)
            subPixel = SubPixelAdjuster::create(subPixelSettings(parameters.tracker));
    }

    // Each camera is tracked against its own last frame set, then second observations follow in
    // one pass over the joint list. The inner lists of correspondences are appended to, so the
    // caller must pass them empty for entry u to mean previous track u.
    void trackFeatures(const TrackerInput& input,
                       const std::vector<std::shared_ptr<FrameSet>>& previousFrameSets,
                       const std::vector<std::vector<Feature>>& previousTracks,
                       std::vector<Feature>& tracks,
                       std::vector<std::vector<std::uint64_t>>& correspondences,
                       FrameVisualization* visualization) override {
        tracks.clear();
        input.frameSet->getTrackerFrames(currentFrames);
        const std::size_t n = currentFrames.size();
        util::check(previousFrameSets.size() >= n && previousTracks.size() >= n &&
                        correspondences.size() >= n,
                    util::kCheckTrackerFrameLists);
        if (visualization) {
            visualization->predictions.resize(n);
            visualization->debugImages.resize(n);
        }
        for (std::size_t c = 0; c < n; ++c) {
            Frame* current = currentFrames[c];
            if (!current || !previousFrameSets[c])
                continue;
            previousFrameSets[c]->getTrackerFrames(previousFrames);
            Frame* previous = c < previousFrames.size() ? previousFrames[c] : nullptr;
            if (!previous)
                continue;
            previous->ensureImagePyramid(*pyramidFactory);
            current->ensureImagePyramid(*pyramidFactory);

            clearScratch();
            // Where this camera's records begin in the joint list. If camera 0 gave 5 tracks, base
            // is 5 for camera 1, and its previous track 2 becomes tracks[7] with
            // correspondences[1][2] = 7.
            const std::size_t base = tracks.size();
            for (const Feature& track : previousTracks[c]) {
                correspondences[c].push_back(tracks.size());
                ids.push_back(track.id);
                sourcePoints.push_back(track.point[0]);
                tracks.push_back(track);
            }
            trackPoints({sourcePoints, targetPoints, ids, flowStatuses, *previous, *current, 1, 0,
                         *opticalFlow, input.predictor, parameters, 1, visualization});
            for (std::size_t u = 0; u < sourcePoints.size(); ++u) {
                Feature& track = tracks[base + u];
                // The old second observation is dropped here, but cameraIndex stays as copied, so
                // a second camera recorded there is the one matchOverlaps will try again.
                track.status = {flowStatuses[u], kStatusNone};
                track.point = {targetPoints[u], Feature::Point{}};
            }
        }
        matchOverlaps(tracks, &previousTracks, &correspondences, input.predictor, visualization);
    }

    void detectFeatures(const TrackerInput& input,
                        const std::vector<std::vector<Feature>>& previousTracks,
                        std::vector<Feature>& candidates, int minDistance,
                        FrameVisualization* visualization) override {
        input.frameSet->getTrackerFrames(currentFrames);
        candidates.clear();
        for (std::size_t c = 0; c < currentFrames.size(); ++c) {
            Frame* frame = currentFrames[c];
            if (!frame)
                continue;
            FeatureDetector* detector = util::at(detectors, c).get();
            if (!detector || !frame->image)
                continue;
            existingPoints.clear();
            if (c < previousTracks.size())
                for (const Feature& track : previousTracks[c])
                    if (track.cameraIndex[0] == static_cast<std::int32_t>(c) &&
                        Feature::isTracked(track.status[0]))
                        existingPoints.push_back(track.point[0]);
            detector->detectInBitmap(*frame->image, detected, existingPoints, minDistance,
                                     visualization);
            // Refined before the candidates are built, so the matching below starts from the
            // refined positions.
            if (subPixel)
                subPixel->refine(frame->image->getMat(), detected);
            for (const Feature::Point& p : detected) {
                candidates.emplace_back();
                Feature& f = candidates.back();
                f.point[0] = p;
                f.cameraIndex = {static_cast<std::int32_t>(c), -1};
                f.status = {kStatusTracked, kStatusNone};
            }
        }
        // With null lists the pass for gained second observations is left out, as a new candidate
        // has no earlier state to compare with.
        matchOverlaps(candidates, nullptr, nullptr, input.predictor, nullptr);
    }

private:
    // Must run before each new selection, or entry u of ids, indices and sourcePoints would no
    // longer mean the same record.
    void clearScratch() {
        ids.clear();
        indices.clear();
        sourcePoints.clear();
        targetPoints.clear();
        matchStatuses.clear();
        flowStatuses.clear();
    }

    // Finds second observations in overlapping cameras. `previousTracks` and
    // `correspondences` are given when called from tracking.
    void matchOverlaps(std::vector<Feature>& records,
                       const std::vector<std::vector<Feature>>* previousTracks,
                       const std::vector<std::vector<std::uint64_t>>* correspondences,
                       const PointPredictor* predictor, FrameVisualization* visualization) {
        const auto& tp = parameters.tracker;
        // A Fisher-Yates shuffle: for three rectangles it swaps entry 2 with one of 0 to 2, then
        // entry 1 with one of 0 to 1. The order matters because the first overlap to reach a
        // record settles its second camera. The plain modulo gives the same order on each standard
        // library, which std::shuffle does not promise.
        for (std::size_t k = overlapOrder.size(); k-- > 1;)
            std::swap(overlapOrder[k], overlapOrder[random() % (k + 1)]);
        const bool fromTracking = previousTracks && !previousTracks->empty();

        for (std::size_t o : overlapOrder) {
            const OverlapRect& rect = overlapRects[o];
            const std::size_t l = rect.targetIndex, h = rect.sourceIndex;
            // Here l is the camera of the first observation and h the one searched for the second,
            // so a rectangle lying in the higher camera of the two is passed over.
            if (l > h)
                continue;
            clearScratch();
            for (std::size_t i = 0; i < records.size(); ++i) {
                const Feature& r = records[i];
                if (r.cameraIndex[0] != static_cast<std::int32_t>(l) ||
                    !Feature::isTracked(r.status[0]) || Feature::isTracked(r.status[1]))
                    continue;
                // A record can take a new second camera while the index is -1 and is bound to the
                // recorded one afterwards.
                if (r.cameraIndex[1] != -1 && r.cameraIndex[1] != static_cast<std::int32_t>(h))
                    continue;
                ids.push_back(r.id);
                // indices leads from the compact lists back to the records: if records 2 and 5 are
                // selected, entry 1 writes to records[5].
                indices.push_back(i);
                sourcePoints.push_back(r.point[0]);
            }
            Frame* low = l < currentFrames.size() ? currentFrames[l] : nullptr;
            Frame* high = h < currentFrames.size() ? currentFrames[h] : nullptr;
            if (!low || !high || indices.empty())
                continue;
            low->ensureImagePyramid(*pyramidFactory);
            high->ensureImagePyramid(*pyramidFactory);
            trackPoints({sourcePoints, targetPoints, ids, flowStatuses, *low, *high, 0, 0,
                         *opticalFlow, predictor, parameters, fromTracking ? 2 : 0, visualization});
            // Points outside the shared rectangle are flowed as well and refused afterwards;
            // marking them earlier would be undone, as trackPoints fills flowStatuses.
            for (std::size_t u = 0; u < indices.size(); ++u)
                if (!insideRect(sourcePoints[u], rect))
                    flowStatuses[u] = kStatusOutsideRegion;
            matchStatuses.assign(indices.size(), kStatusTracked);
            // The check gets a constant true where the legacy variant passes keepOneCameraTracks;
            // here that setting is applied once, after the last rectangle.
            if (tp.epipolarTolerance > 0.0f)
                checkStereoConsistency(sourcePoints, targetPoints, *low, *high, matchStatuses,
                                       flowStatuses, curveScratch, parameters, true, visualization);
            for (std::size_t u = 0; u < indices.size(); ++u) {
                Feature& r = records[indices[u]];
                r.status = {matchStatuses[u], flowStatuses[u]};
                r.point[1] = targetPoints[u];
                r.cameraIndex[1] = static_cast<std::int32_t>(h);
            }
        }

        // A track that had a first but no second observation before and has found one now is
        // marked valid or lost, as the settings allow. Example: track 3 of camera 0 was {tracked,
        // none}, map[3] leads to its present record, and {tracked, tracked} becomes {tracked,
        // valid} or {tracked, lost}.
        if (fromTracking && correspondences) {
            const std::int32_t gained = mayGainSecondObservation(tp) ? kStatusValid : kStatusLost;
            for (std::size_t c = 0; c < correspondences->size(); ++c) {
                const std::vector<std::uint64_t>& map = (*correspondences)[c];
                for (std::size_t u = 0; u < map.size(); ++u) {
                    const Feature& before = util::at(util::at(*previousTracks, c), u);
                    Feature& now = util::at(records, map[u]);
                    if (Feature::isTracked(before.status[0]) &&
                        !Feature::isTracked(before.status[1]) && now.status[1] == kStatusTracked)
                        now.status[1] = gained;
                }
            }
        }
        // Must follow the pass above, so that a gained observation refused there also ends the
        // track. Copying the second status keeps the reason, such as lying outside the region, in
        // the first.
        if (!tp.keepOneCameraTracks)
            for (Feature& r : records)
                if (!Feature::isTracked(r.status[1]))
                    r.status[0] = r.status[1];
    }

    const odometry::Parameters& parameters;
    std::mt19937 random;
    const std::vector<OverlapRect> overlapRects;
    // Stays permuted between calls; each shuffle starts from the order the last one left.
    std::vector<std::size_t> overlapOrder;
    std::vector<std::unique_ptr<FeatureDetector>> detectors;
    std::unique_ptr<OpticalFlow> opticalFlow;
    std::unique_ptr<ImagePyramid::Factory> pyramidFactory;
    std::unique_ptr<SubPixelAdjuster> subPixel;

    FrameSet::FrameList currentFrames;
    FrameSet::FrameList previousFrames;
    std::vector<std::int32_t> ids;
    std::vector<std::size_t> indices;
    std::vector<Feature::Point> sourcePoints;
    std::vector<Feature::Point> targetPoints;
    std::vector<std::int32_t> matchStatuses;
    std::vector<std::int32_t> flowStatuses;
    std::vector<Feature::Point> curveScratch;
    std::vector<Feature::Point> existingPoints;
    std::vector<Feature::Point> detected;
};

}  // namespace

TrackerMulti::~TrackerMulti() = default;

std::unique_ptr<TrackerMulti> TrackerMulti::create(const FrameSet& frameSet,
                                                   const std::vector<OverlapRect>* overlapRects,
                                                   const odometry::Parameters& parameters) {
    return std::make_unique<TrackerMultiImpl>(frameSet, overlapRects, parameters);
}

}  // namespace tracker
