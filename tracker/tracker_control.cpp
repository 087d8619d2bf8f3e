/*
 * Runs one frame set through either the descriptor tracker or the optical-flow tracker, then
 * judges from the resulting tracks whether the view has moved. The surviving tracks are condensed
 * into a bearing view and compared with a stored reference, which is replaced when the two differ,
 * so the age of the reference tells how long the view has stood still. Withdrawing a camera takes
 * effect in two steps: tracker history is cleared at once, and the next output is filtered.
 * Trackers are created on demand, so the overlap list must be built before tracking and the debug
 * hook is remembered for them.
 */
#include "tracker/tracker_control.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "odometry/vio_adapter.hpp"
#include "parameters/parameters.hpp"
#include "tracker/bearing_view.hpp"
#include "tracker/descriptors/descriptor_tracker.hpp"
#include "tracker/frames/frame_set.hpp"
#include "tracker/point_prediction.hpp"
#include "tracker/tracking/tracker.hpp"
#include "util/check_ids.hpp"
#include "util/error.hpp"

namespace odometry {

namespace {

using tracker::Frame;
using tracker::FrameSet;

class TrackerControlImpl : public TrackerControl {
public:
    explicit TrackerControlImpl(const Parameters& parameters) : parameters(parameters) {}

    void apply(const VioAdapter& adapter, std::shared_ptr<FrameSet> frameSet,
               Output& output) override {
        // The caller reuses the output, so it is emptied before the check; a call that fails there
        // leaves no tracks of an earlier frame set behind.
        output.tracks.clear();
        output.observations.reset();
        util::check(frameSet != nullptr, util::kCheckControlNoFrames);
        const FrameSet& set = *frameSet;
        set.getTrackerFrames(trackerFrames);
        // Built from the first frame set and kept for all later ones. The trackerFrames list must
        // be filled first, because buildOverlaps reads it.
        if (!overlaps)
            buildOverlaps(set);
        tracker::FrameVisualization* visualization = set.visualization.get();
        if (visualization != nullptr)
            visualization->overlaps = overlaps;

        // Lets the trackers ask for predicted positions without knowing the odometry. It captures
        // this call's adapter by reference and is itself a local, so a tracker may use it during
        // process but must not keep it.
        const tracker::PointPredictor predictor =
            [this, &adapter](const std::vector<tracker::Feature::Point>& points,
                             const std::vector<std::int32_t>& ids, const Frame& frameA,
                             const Frame& frameB, int a, int b,
                             std::vector<tracker::Feature::Point>& out) {
                tracker::predictPoints(adapter, parameters, points, ids, frameA, frameB, a, b, out);
            };

        const int kind = set.getDescriptorKind();
        if (kind != 0)
            trackDescriptors(kind, set, predictor, output);
        else
            trackOpticalFlow(adapter, frameSet, predictor, output);
        // Has to come before the visualization copy and the bearing view, so that tracks of a
        // withdrawn camera reach neither the display nor the stationarity verdict.
        withdrawViews(output);
        if (visualization != nullptr)
            visualization->outputTracks.insert(visualization->outputTracks.end(),
                                               output.tracks.begin(), output.tracks.end());

        tracker::buildBearingView(output.tracks, trackerFrames, currentView);
        // The comparison is with the reference and not with the previous frame set, so slow motion
        // adds up until it counts as a change.
        const bool unchanged =
            tracker::sameBearingView(referenceView, currentView, parameters.tracker);
        output.viewChanged = !unchanged;
        if (!unchanged) {
            referenceView = currentView;
            referenceTime = set.time;
        }
        // With a reference taken at 10.0 and a stationarity time of 0.5, a frame set at 10.25
        // gives false and one at 10.5 gives true. After a change the difference is 0. While no
        // reference has been stored it is minus infinity, which gives false.
        output.stationary = set.time - referenceTime >=
                            static_cast<double>(parameters.odometry.visualStationarityTime);
        // Uses frameTime, while the stationarity verdict above uses time; the two must not be
        // mixed. The first call has no predecessor and reports 0.
        output.timeDelta = first ? 0.0 : set.frameTime - previousSecondTime;
        previousSecondTime = set.frameTime;
        first = false;
    }

    void removeTrack(std::int32_t id) override {
        if (tracker)
            tracker->removeTrack(id);
    }

    // Only the view is emptied here. The reference time moves in the next apply, once that call
    // finds the view changed.
    void resetReferenceView() override { referenceView.clear(); }

    void clearCameraTracks(int camera) override {
        if (tracker)
            tracker->clearCameraTracks(camera);
        if (descriptorTracker)
            descriptorTracker->clearCameraTracks(camera);
        // Queued because the output to be filtered does not exist yet. A camera cleared twice
        // before the next apply is listed twice, which the lookup in withdrawViews tolerates.
        withdrawnCameras.push_back(camera);
    }

    // The hook is stored as well as forwarded, since either tracker may be created later and then
    // picks it up. Passing null replaces the hook in trackers that already exist.
    void connectDebugAPI(DebugAPI* hook) override {
        debugAPI = hook;
        if (tracker)
            tracker->setDebugAPI(hook);
        if (descriptorTracker)
            descriptorTracker->setDebugAPI(hook);
    }

private:
    // The frame set after a withdrawal still carries the withdrawn camera's
    // picture: tracks first seen there are left out, and stereo views matched
    // into it are dropped (they would pair a moving camera with a stale one).
    // The descriptor path keeps its list, whose observations are paired with
    // the tracks by position; its tracker history was cleared.
    void withdrawViews(Output& output) {
        if (withdrawnCameras.empty())
            return;
        const auto withdrawn = [this](std::int32_t camera) {
            return std::find(withdrawnCameras.begin(), withdrawnCameras.end(), camera) !=
                   withdrawnCameras.end();
        };
        // An empty observation list means that no descriptors are paired with the tracks by
        // position, so erasing tracks cannot shift any pairing.
        if (output.observations.observations.empty()) {
            std::vector<tracker::Feature>& tracks = output.tracks;
            // With camera 1 withdrawn, a track with cameras {1, -1} is erased here, while one with
            // {0, 1} stays and becomes {0, -1} in the loop below.
            tracks.erase(std::remove_if(tracks.begin(), tracks.end(),
                                        [&](const tracker::Feature& t) {
                                            return withdrawn(t.cameraIndex[0]);
                                        }),
                         tracks.end());
            for (tracker::Feature& t : tracks) {
                if (t.cameraIndex[1] < 0 || !withdrawn(t.cameraIndex[1]))
                    continue;
                // The second slot and the stereo distance are reset together, so that the track
                // reads as one without a second camera and no value of the dropped pair remains.
                t.cameraIndex[1] = -1;
                t.status[1] = tracker::kStatusNone;
                t.point[1] = tracker::Feature::Point{};
                t.stereoDistance = -1.0f;
            }
        }
        // The filter applies to one frame set only; pictures the camera delivers after that are
        // accepted again.
        withdrawnCameras.clear();
    }

    void buildOverlaps(const FrameSet& set) {
        std::vector<tracker::FrameOverlap> records;
        set.getFrameOverlaps(trackerFrames, records);
        auto list = std::make_shared<std::vector<tracker::OverlapRect>>();
        for (const tracker::FrameOverlap& r : records)
            list->push_back({r.sourcePosition, r.targetPosition, r.left, r.top, r.right, r.bottom});
        // The list is completed before it is published as a pointer to const, so holders of the
        // shared pointer see it whole and cannot change it through that pointer.
        overlaps = std::move(list);
    }

    void trackDescriptors(int kind, const FrameSet& set, const tracker::PointPredictor& predictor,
                          Output& output) {
        // The kind is passed only at creation, so the first descriptor frame set decides it for
        // the life of this object; process is not told of a different kind later.
        if (!descriptorTracker) {
            descriptorTracker =
                tracker::DescriptorTracker::create(kind, true, *overlaps, parameters);
            if (debugAPI != nullptr)
                descriptorTracker->setDebugAPI(debugAPI);
        }
        descriptorScratch.tracks.clear();
        descriptorScratch.observations.reset();
        descriptorTracker->process(trackerFrames, predictor, set.tag, descriptorScratch,
                                   set.visualization.get());
        // Copied and not moved, so the scratch output keeps its buffers for the next frame set.
        output.tracks = descriptorScratch.tracks;
        output.observations = descriptorScratch.observations;
    }

    void trackOpticalFlow(const VioAdapter& adapter, const std::shared_ptr<FrameSet>& frameSet,
                          const tracker::PointPredictor& predictor, Output& output) {
        tracker::TrackerInput input;
        if (parameters.tracker.usePosePrediction) {
            util::check(!trackerFrames.empty(), util::kCheckControlNoFrames);
            // Without camera 0 this instant there is no camera to predict for.
            if (trackerFrames[0] != nullptr) {
                const Eigen::Matrix4d& imuToCamera = trackerFrames[0]->getImuToCamera();
                // Index 0 is the previous pose and index 1 the current one. Both use the
                // IMU-to-camera transform of this frame set's camera 0, so they describe the same
                // camera at two times.
                adapter.getPreviousCameraPose(posePrediction[0], imuToCamera);
                adapter.getCurrentCameraPose(posePrediction[1], imuToCamera);
                // Points at a member array, so the poses are still there when process reads them
                // after this block.
                input.posePrediction = &posePrediction;
            }
        }
        input.frameSet = frameSet;
        input.overlapRects = overlaps.get();
        input.predictor = &predictor;
        output.tracks.clear();
        output.observations.reset();
        if (!tracker) {
            tracker = tracker::Tracker::create(parameters);
            if (debugAPI != nullptr)
                tracker->setDebugAPI(debugAPI);
        }
        tracker->process(input, output.tracks);
    }

    const Parameters& parameters;
    DebugAPI* debugAPI = nullptr;
    std::unique_ptr<tracker::Tracker> tracker;
    std::unique_ptr<tracker::DescriptorTracker> descriptorTracker;
    // Null until the first apply, then unchanged. Ownership is shared because visualization
    // records receive the same list.
    std::shared_ptr<const std::vector<tracker::OverlapRect>> overlaps;
    tracker::BearingView referenceView;
    bool first = true;
    double previousSecondTime = 0.0;
    // Infinity until a reference view is stored, so no stationary verdict can be given before
    // that.
    double referenceTime = std::numeric_limits<double>::infinity();
    tracker::DescriptorTracker::Output descriptorScratch;
    // Pointers to the frames of the latest frame set, refilled by each apply. Nothing in this
    // class keeps that set alive between calls, so they must not be used outside apply.
    std::vector<Frame*> trackerFrames;
    tracker::BearingView currentView;
    std::array<Eigen::Matrix4d, 2> posePrediction;
    // Cameras cleared since the last apply, which empties the list again.
    std::vector<int> withdrawnCameras;
};

}  // namespace

std::unique_ptr<TrackerControl> TrackerControl::create(const Parameters& parameters) {
    return std::make_unique<TrackerControlImpl>(parameters);
}

}  // namespace odometry
