/*
 * Continues tracks and finds new points by asking the images of a frame set, for one image or a
 * pair. Tracking flows the previous first image into the current one, then fills the second image
 * either from the current first image or from its own predecessor; detection finds points in the
 * first image and matches them into the second. Both use the same member lists, where entry u
 * belongs to track or candidate u, and copy the results into the feature records before the next
 * call overwrites the lists.
 */
#include "tracker/tracking/tracker_legacy.hpp"

#include <functional>

#include "tracker/frames/frame_set.hpp"
#include "tracker/images/image.hpp"
#include "tracker/tracking/epipolar_check.hpp"
#include "tracker/tracking/point_tracking.hpp"
#include "tracker/tracking/variant_common.hpp"
#include "util/error.hpp"

namespace tracker {

namespace {

// Values of stereoDebugMode: 1 records the stereo curves of tracked points, 2 those of fresh
// detections, and with another value neither recordStereoCurves call runs.
constexpr int kStereoDebugTracked = 1;
constexpr int kStereoDebugDetected = 2;

class TrackerLegacyImpl : public TrackerLegacy {
public:
    TrackerLegacyImpl(std::size_t cameraCount, const odometry::Parameters& parameters)
        : parameters(parameters),
          cameraCount(cameraCount),
          newPositions(cameraCount),
          previousPositions(cameraCount) {}

    // Entry u means the same track in previousTracks, ids, the position and status lists and
    // tracks, so a failed point is marked by its status and not removed from a list.
    void trackFeatures(const TrackerInput& input, std::shared_ptr<FrameSet> previous,
                       const std::vector<Feature>& previousTracks, std::vector<Feature>& tracks,
                       FrameVisualization* visualization) override {
        const auto& tp = parameters.tracker;
        const FrameSet& current = *input.frameSet;
        const bool stereo = current.images[1] != nullptr;
        if (cameraCount > 2)
            util::throwOutOfRange("invalid array<T, N> subscript");

        ids.clear();
        for (auto& list : previousPositions)
            list.clear();
        for (const Feature& track : previousTracks) {
            ids.push_back(track.id);
            for (std::size_t c = 0; c < cameraCount; ++c)
                util::at(previousPositions, c).push_back(pointAt(track, c));
        }

        Frame& frame0 = *util::at(current.frames, 0);
        // The first camera must be done first: without temporalSecondCamera its new positions are
        // the starting points for the second.
        predictThenFlow(*previous->images[0], *current.images[0], previousPositions[0],
                        newPositions[0], firstStatus, input.predictor, frame0, frame0, 1, 1,
                        visualization);

        if (stereo) {
            Frame& frame1 = *util::at(current.frames, 1);
            ids.clear();
            for (const Feature& track : tracks)
                ids.push_back(track.id);
            // Temporal mode follows the second camera's own points from the previous set, which
            // must then have a second image too. Otherwise the points just found in the current
            // first image are flowed across to the second, including those whose first status is a
            // failure.
            const bool temporal = tp.temporalSecondCamera;
            Image& source = temporal ? *previous->images[1] : *current.images[0];
            const std::vector<Feature::Point>& sourcePoints =
                temporal ? util::at(previousPositions, 1) : newPositions[0];
            Frame& sourceFrame = temporal ? frame1 : frame0;
            predictThenFlow(source, *current.images[1], sourcePoints, util::at(newPositions, 1),
                            secondStatus, input.predictor, sourceFrame, frame1, temporal ? 1 : 0, 2,
                            visualization);
            if (tp.keepOneCameraTracks)
                refuseGainedSecondObservations(previousTracks, firstStatus, secondStatus, tp);
            // The check is skipped in temporal mode, where the second position was not derived
            // from the first position of this set.
            if (tp.epipolarTolerance > 0.0f && current.images[0]->supportsEpipolarCheck() &&
                !temporal)
                checkStereoConsistency(newPositions[0], newPositions[1], frame0, frame1,
                                       firstStatus, secondStatus, curveScratch, parameters,
                                       tp.keepOneCameraTracks, visualization);
            if (visualization && tp.stereoDebugMode == kStereoDebugTracked)
                recordStereoCurves(sourcePoints, newPositions[1], frame0, frame1, firstStatus,
                                   *visualization,
                                   static_cast<float>(parameters.odometry.minTrackPointDistance));
            // Comes last so that it sees the second statuses as the steps above left them.
            if (!tp.keepOneCameraTracks)
                dropFirstWhereSecondFailed(firstStatus, secondStatus);
        }

        for (std::size_t u = 0; u < firstStatus.size(); ++u) {
            Feature& track = util::at(tracks, u);
            setFirstObservation(track, newPositions[0][u], firstStatus[u]);
            // A second observation is written just for tracks whose first one survived; for the
            // rest setFirstObservation alone updates the record.
            if (stereo && Feature::isTracked(firstStatus[u]))
                setSecondObservation(track, newPositions[1][u], secondStatus[u]);
        }
    }

    // Detections pass through newPositions and the status lists, replacing what tracking left
    // there. Failed candidates stay in the list with a status that says so.
    void detectFeatures(const TrackerInput& input, const std::vector<Feature>& previousTracks,
                        std::vector<Feature>& candidates, int minDistance,
                        FrameVisualization* visualization) override {
        const auto& tp = parameters.tracker;
        const FrameSet& current = *input.frameSet;
        const bool stereo = current.images[1] != nullptr;
        candidates.clear();
        existingPoints.clear();
        // Lost tracks are left out, so new points may be detected where they last were.
        for (const Feature& track : previousTracks)
            if (Feature::isTracked(track.status[0]))
                existingPoints.push_back(track.point[0]);
        if (visualization)
            visualization->debugImages.resize(cameraCount);

        current.images[0]->detectFeatures(existingPoints, minDistance, newPositions[0],
                                          visualization);
        for (const Feature::Point& p : newPositions[0]) {
            candidates.emplace_back();
            candidates.back().point[0] = p;
        }
        firstStatus.assign(newPositions[0].size(), kStatusTracked);

        if (stereo) {
            Frame& frame0 = *util::at(current.frames, 0);
            Frame& frame1 = *util::at(current.frames, 1);
            std::vector<Feature::Point>& second = util::at(newPositions, 1);
            current.images[1]->trackFeatures(*current.images[0], newPositions[0], second,
                                             secondStatus, false, -1);
            if (tp.epipolarTolerance > 0.0f && current.images[0]->supportsEpipolarCheck())
                checkStereoConsistency(newPositions[0], second, frame0, frame1, firstStatus,
                                       secondStatus, curveScratch, parameters,
                                       tp.keepOneCameraTracks, visualization);
            for (std::size_t u = 0; u < candidates.size(); ++u)
                candidates[u].point[1] = util::at(second, u);
            // Without one-camera tracks a detection must be matched in the second image to
            // survive.
            if (!tp.keepOneCameraTracks)
                for (std::size_t u = 0; u < candidates.size(); ++u)
                    if (!Feature::isTracked(secondStatus[u]))
                        firstStatus[u] = kStatusLost;
            if (visualization && tp.stereoDebugMode == kStereoDebugDetected)
                recordStereoCurves(newPositions[0], second, frame0, frame1, secondStatus,
                                   *visualization,
                                   static_cast<float>(parameters.odometry.minTrackPointDistance));
        }

        for (std::size_t u = 0; u < candidates.size(); ++u) {
            Feature& c = candidates[u];
            c.status[0] = firstStatus[u];
            c.status[1] = kStatusNone;
            c.cameraIndex = {0, -1};
            // Example without the epipolar check, for a point the second image could not match:
            // with keepOneCameraTracks on it ends as {tracked, the failure code} with cameras {0,
            // 1}, with it off as {lost, none} with cameras {0, -1}.
            if (stereo && Feature::isTracked(firstStatus[u])) {
                c.status[1] = util::at(secondStatus, u);
                c.cameraIndex[1] = 1;
            }
        }
    }

private:
    // A record holds two positions; a third camera has none.
    static const Feature::Point& pointAt(const Feature& track, std::size_t c) {
        if (c >= track.point.size())
            util::throwOutOfRange("invalid array<T, N> subscript");
        return track.point[c];
    }

    // Fills targetPoints with predictions when prediction is enabled, a callable predictor is
    // present and the target image was not tracked beforehand, then hands them to the target
    // image's own tracking. The same flag goes to trackFeatures, because without a prediction
    // targetPoints may still hold leftovers from an earlier call.
    void predictThenFlow(Image& source, Image& target,
                         const std::vector<Feature::Point>& sourcePoints,
                         std::vector<Feature::Point>& targetPoints,
                         std::vector<std::int32_t>& statuses, const PointPredictor* predictor,
                         const Frame& sourceFrame, const Frame& targetFrame, int a, int stage,
                         FrameVisualization* visualization) {
        const auto& tp = parameters.tracker;
        const bool predict =
            tp.predictFeatures && predictor && *predictor && !target.isPreTracked();
        // ids must match sourcePoints entry by entry, which is why trackFeatures fills it first.
        if (predict) {
            (*predictor)(sourcePoints, ids, sourceFrame, targetFrame, a, 0, targetPoints);
            if (visualization && tp.trackerVisualizationMode == stage) {
                const Frame& keyed = stage == 1 ? sourceFrame : targetFrame;
                recordPredictions(*visualization, keyed.getCameraIndex(), ids, targetPoints);
            }
        }
        target.trackFeatures(source, sourcePoints, targetPoints, statuses, predict, -1);
    }

    const odometry::Parameters& parameters;
    const std::size_t cameraCount;
    std::vector<std::int32_t> ids;
    std::vector<std::int32_t> firstStatus;
    std::vector<std::int32_t> secondStatus;
    std::vector<Feature::Point> curveScratch;
    // One list per camera, shared by tracking and detection.
    std::vector<std::vector<Feature::Point>> newPositions;
    std::vector<std::vector<Feature::Point>> previousPositions;
    std::vector<Feature::Point> existingPoints;
};

}  // namespace

TrackerLegacy::~TrackerLegacy() = default;

std::unique_ptr<TrackerLegacy> TrackerLegacy::create(std::size_t cameraCount,
                                                     const odometry::Parameters& parameters) {
    return std::make_unique<TrackerLegacyImpl>(cameraCount, parameters);
}

}  // namespace tracker
