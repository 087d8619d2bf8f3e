/*
 * Follows points from one frame to another, with optional predictions as starting positions.
 * Prediction and optical flow write to the same target vector, so raw predictions can only be
 * recorded between the two steps.
 */
#include "tracker/tracking/point_tracking.hpp"

#include <functional>

#include "tracker/frames/frame_set.hpp"
#include "util/error.hpp"

namespace tracker {

void recordPredictions(FrameVisualization& visualization, std::uint32_t cameraIndex,
                       const std::vector<std::int32_t>& ids,
                       const std::vector<Feature::Point>& predicted) {
    // Grows the list on demand: camera 2 on an empty list gives three maps, the first two empty.
    if (visualization.predictions.size() <= cameraIndex)
        visualization.predictions.resize(cameraIndex + 1);
    auto& map = visualization.predictions[cameraIndex];
    const std::size_t n = std::min(ids.size(), predicted.size());
    for (std::size_t i = 0; i < n; ++i)
        map[ids[i]] = predicted[i];
}

void trackPoints(const PointTrackingTask& t) {
    const bool predict = t.parameters.tracker.predictFeatures;
    if (predict) {
        // A null pointer and an empty function fail alike, before anything is called through them.
        if (!t.predictor || !*t.predictor)
            throw std::bad_function_call();
        (*t.predictor)(t.sourcePoints, t.ids, t.sourceFrame, t.targetFrame, t.a, t.b,
                       t.targetPoints);
        const int mode = t.parameters.tracker.trackerVisualizationMode;
        // Mode 0 would equal the default debugStage of 0, so the extra test for 1 or 2 keeps it
        // from recording.
        if (t.visualization && mode == t.debugStage && (mode == 1 || mode == 2)) {
            const Frame& keyed = mode == 1 ? t.sourceFrame : t.targetFrame;
            recordPredictions(*t.visualization, keyed.getCameraIndex(), t.ids, t.targetPoints);
        }
    }
    util::check(t.sourceFrame.pyramid != nullptr, util::kCheckTrackingPyramid);
    util::check(t.targetFrame.pyramid != nullptr, util::kCheckTrackingPyramid);
    // The predict flag is passed on because targetPoints holds usable starting positions only when
    // the predictor has run.
    t.opticalFlow.track(*t.sourceFrame.pyramid, *t.targetFrame.pyramid, t.sourcePoints,
                        t.targetPoints, t.statuses, predict, -1);
}

}  // namespace tracker
