/*
 * Runs the per-frame hand-over as three queues that a key frame passes through in order. `process`
 * takes a frame into `window`, moves the best-scoring candidate to `delayed`, and lets `submitDue`
 * complete it and give it to the runner, which leaves a future in `pending`. `applyDue` then reads
 * that future and feeds the result back to the session. Ages are measured in frame numbers from
 * the key frame itself, so `process` has to be called with rising frame numbers. An error caught
 * while applying a result is kept in `failure` and ends all later steps.
 */
#include <algorithm>
#include <chrono>

#include "odometry/pipeline/ekf_vio_adapter.hpp"
#include "odometry/pipeline/session_impl.hpp"
#include "odometry/pipeline/slam_handler_impl.hpp"
#include "tracker/frames/frame_set.hpp"
#include "tracker/images/image.hpp"
#include "util/check_ids.hpp"
#include "util/error.hpp"
#include "util/pose_math.hpp"
#include "util/warning.hpp"

namespace odometry {

namespace {

// Both taking a candidate and submitting a delayed one require this label; 0 and 3 block both.
constexpr int kLabelTracking = 2;

}  // namespace

// Keeps references to the parameters, input pool, transformer and point-cloud handler, so these
// must outlive the handler. With SLAM switched off it returns before any check, leaving `runner`
// null.
SlamHandlerImpl::SlamHandlerImpl(const Parameters& parameters,
                                 api::OutputProcessor* outputProcessor, SlamInputPool& inputs,
                                 CoordinateTransformer& transformer, PointCloudHandler& pointClouds,
                                 const SlamFactory& factory)
    : parameters(parameters),
      outputProcessor(outputProcessor),
      inputs(inputs),
      transformer(transformer),
      pointClouds(pointClouds),
      everyFrameMode(parameters.slam.keyframeCandidateInterval == 0) {
    const ParametersSlam& s = parameters.slam;
    if (!s.useSlam)
        return;
    // The window's best candidate is chosen once it holds this many; an empty
    // window would never choose.
    if (s.keyframeCandidateWindow == 0)
        util::throwError("Invalid SLAM config: slam.keyframeCandidateWindow must be at least 1");
    util::check(!parameters.tracker.temporalSecondCamera, util::kCheckSlamIncompatibleTracker);
    // The runner sits above the odometry: only a factory handed down builds
    // one.
    if (factory)
        runner = factory(parameters, outputProcessor);
    if (!runner) {
        util::warn("SLAM is not part of this build; the odometry runs without it");
        return;
    }
    // With delayFrames 3 and waitForResultsFrames 2, a trail of 6 is refused and 7 is the shortest
    // accepted. A key frame is already 5 frames old when its blocking result falls due.
    const unsigned trail = static_cast<unsigned>(parameters.odometry.cameraTrailLength);
    if (trail <= s.delayFrames + s.waitForResultsFrames + 1)
        util::throwError(
            "Invalid SLAM config: odometry.cameraTrailLength (%d) <= slam.delayFrames (%d) + "
            "slam.waitForResultsFrames (%d) + 1",
            parameters.odometry.cameraTrailLength, static_cast<int>(s.delayFrames),
            static_cast<int>(s.waitForResultsFrames));
}

// Results still pending are waited for and dropped (their errors too), then
// the runner stops its thread.
SlamHandlerImpl::~SlamHandlerImpl() {
    // Waiting without calling get() leaves a stored exception unthrown, which matters in a
    // destructor. Entries with no result or a spent future are skipped, as waiting on an invalid
    // future is undefined.
    for (Pending& entry : pending) {
        if (entry.result && entry.result->future.valid())
            entry.result->future.wait();
    }
    pending.clear();
    runner.reset();
}

// Answers from the parameters alone, so it can be true even when there is no runner.
bool SlamHandlerImpl::providesGlobalReference() const {
    const ParametersSlam& s = parameters.slam;
    return s.fixedMap || s.useAbsolutePosePrior || s.useLandmarks;
}

void SlamHandlerImpl::connectDebugAPI(DebugAPI** holder) {
    debugHolder = holder;
    if (runner && holder && *holder)
        runner->setDebugPublisher((*holder)->slamPublisher);
}

bool SlamHandlerImpl::process(const Step& step, bool& forceUpdate, bool& trackingLost) {
    if (failure)
        std::rethrow_exception(failure);
    trackingLost = false;
    forceUpdate = false;
    // Without SLAM the session runs its own point-cloud step.
    if (!runner)
        return false;
    const int n = step.sample.frames->tag;
    step.adapter.updateTrackData(step.trackerFrames);
    step.lidar.add(step.sample.lidar);
    // The length test keeps the index from becoming -1 while the trail is empty.
    if (step.adapter.getTrailLength() > 0)
        step.lidar.prune(step.adapter.getTrailPoseTime(step.adapter.getTrailLength() - 1));

    // Must come before the window size is worked out, because it can switch `everyFrameMode` on
    // for this very step.
    const bool usable = checkMode(step);
    const ParametersSlam& s = parameters.slam;
    unsigned windowSize = everyFrameMode ? 1u : s.keyframeCandidateWindow;
    bool eligible = true;
    if (!everyFrameMode) {
        const int interval = static_cast<int>(s.keyframeCandidateInterval);
        // Starts the window half its size early so that it straddles the interval. With interval
        // 10, window 4 and last choice 20, the gap is 8 and candidates start at frame 28, around
        // frame 30. A window wider than twice the interval would give a negative gap, hence the
        // clamp to 0.
        const int gap = std::max(0, interval - static_cast<int>(windowSize / 2));
        const int first = lastChosen == -1 ? 1 : lastChosen + gap;
        eligible = n >= first && window.size() < windowSize;
    }
    // Zero slots means no limit. With channelSlots 2, a candidate is still taken while two results
    // are pending and refused at three; entries in `delayed` are not counted.
    const bool pendingRoom = s.channelSlots == 0 || pending.size() <= s.channelSlots;

    bool candidateTaken = false;
    if (step.appended && eligible && step.trackingLabel == kLabelTracking && usable &&
        pendingRoom) {
        std::shared_ptr<slam::Slam::Input> input = inputs.next();
        fillCandidate(*input, step, n);
        // The protection is lifted in `submitDue`, not when a candidate loses its window.
        step.trail.addProtectedFrame(n);
        const float score = windowSize > 1 ? scoreCandidate(*input) : 0.0f;
        window.push_back({n, score, std::move(input)});
        forceUpdate = true;
        candidateTaken = true;
    }
    pointCloudStep(step, candidateTaken);

    // The window fills by candidates, not by frames, so it stays open across frames that were not
    // taken. The strict comparison lets the earliest win a tie: scores -3, -1, -1 choose the
    // second.
    if (window.size() == windowSize) {
        std::size_t best = 0;
        for (std::size_t i = 1; i < window.size(); ++i) {
            if (window[i].score > window[best].score)
                best = i;
        }
        delayed.push_back({window[best].frameNumber, std::move(window[best].input)});
        lastChosen = window[best].frameNumber;
        window.clear();
    }
    // Submitting first means that with both delay settings at 0 a key frame can be submitted and
    // its result applied in the same step.
    submitDue(step, n);
    return applyDue(step, n, trackingLost);
}

bool SlamHandlerImpl::checkMode(const Step& step) {
    const tracker::FrameSet& frameSet = *step.sample.frames;
    bool cameraList = false, allFrames = false;
    if (frameSet.config) {
        cameraList = frameSet.config->fields().hasCameraFrames;
        allFrames = !frameSet.config->fields().allFrames.empty();
    }
    // Only the first image is looked at, and a frame set without a config can qualify only through
    // this bitmap.
    const bool pixels = frameSet.images[0] && frameSet.images[0]->hasBitmap();
    const bool usable = cameraList || pixels || allFrames;
    if (!usable)
        everyFrameMode = true;
    else if (everyFrameMode && allFrames)
        util::warn("Switching SLAM mode.");
    return usable;
}

// Every key frame carries the depth cloud of its frame set (RGB-D depth or
// stereo depth), coloured: stereo depth is made for each candidate whether or
// not the features take their depths from it, and the cloud is coloured even
// when no per-frame depth cloud is wanted.
void SlamHandlerImpl::pointCloudStep(const Step& step, bool candidateTaken) {
    const ParametersTracker& t = parameters.tracker;
    tracker::FrameSet& frameSet = *step.sample.frames;
    if (candidateTaken && (t.computeStereoPointCloud || t.computeStereoDepth)) {
        // Input images match their rows for stereo only once rectified.
        const bool rectified =
            !(frameSet.images[0] && frameSet.images[1]) || t.undistort || t.alreadyRectified;
        // A frame set lacking either image counts as rectified, so it reaches `computeDepth`
        // without the warning.
        if (rectified)
            pointClouds.computeDepth(frameSet, step.trackerFrames, step.trackerOutput);
        else if (!unrectifiedWarned) {
            unrectifiedWarned = true;
            util::warn(
                "Stereo depth needs rectified frames (undistort or alreadyRectified): SLAM key "
                "frames get no stereo point clouds.");
        }
    }
    if (candidateTaken || parameters.odometry.everyFramePointClouds)
        pointClouds.process(step.pointFeatures, step.adapter, frameSet, step.trackerFrames);
    if (candidateTaken && !parameters.odometry.computeDepthClouds)
        pointClouds.colourKeyFrameCloud(frameSet, step.trackerFrames);
}

void SlamHandlerImpl::submitDue(const Step& step, int n) {
    const int delay = static_cast<int>(parameters.slam.delayFrames);
    // Entries are in frame order, so the loop can stop at the first one too young. With
    // delayFrames 3, frame 20 goes out at frame 23.
    while (!delayed.empty() && n - delayed.front().frameNumber >= delay) {
        Delayed entry = std::move(delayed.front());
        delayed.pop_front();
        // Done before the checks below, so that a dropped key frame also gives up its hold on the
        // trail.
        step.trail.releaseProtectedFramesBefore(entry.frameNumber);
        // This is the label of the current step, not of the key frame's own. The entry is already
        // popped, so it is dropped rather than retried.
        if (step.trackingLabel != kLabelTracking)
            continue;
        if (!fillSubmission(*entry.input, step, n))
            continue;
        std::shared_ptr<slam::Slam::AsyncResult> result = runner->addInput(entry.input);
        pending.push_back({entry.frameNumber, std::move(result)});
    }
}

bool SlamHandlerImpl::applyDue(const Step& step, int n, bool& trackingLost) {
    const ParametersSlam& s = parameters.slam;
    // Counted from the key frame, not from its submission: with delay 3 and wait 2, frame 20 is
    // submitted at 23 and due at 25.
    const int due = static_cast<int>(s.delayFrames + s.waitForResultsFrames);
    bool applied = false;
    while (!pending.empty()) {
        Pending& front = pending.front();
        // Here readiness replaces the due count. Order still holds: an unfinished front entry
        // keeps back finished ones behind it.
        if (s.nonBlockingResponses) {
            if (!front.result || !front.result->future.valid())
                throw std::future_error(std::future_errc::no_state);
            if (front.result->future.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
                break;
        } else if (n - front.frameNumber < due) {
            break;
        }
        // At most one result is applied per step. After a success, further due entries are popped
        // without being applied; after a false return the next due entry gets its turn.
        if (!applied) {
            try {
                applied = applyResult(step, front, trackingLost);
            } catch (...) {
                // Stored before rethrowing so that `process` can throw the same error at the start
                // of each later step.
                failure = std::current_exception();
                pending.pop_front();
                throw;
            }
        }
        // `front` refers into the deque and is dangling from here on.
        pending.pop_front();
    }
    return applied;
}

std::unique_ptr<SlamHandler> SlamHandler::create(const Parameters& parameters,
                                                 api::OutputProcessor* outputProcessor,
                                                 SlamInputPool& inputs,
                                                 CoordinateTransformer& transformer,
                                                 PointCloudHandler& pointClouds,
                                                 const SlamFactory& factory) {
    // A handler is returned even when no runner was built; callers tell the difference by
    // `active()`. Configuration errors thrown by the constructor pass straight through.
    return std::make_unique<SlamHandlerImpl>(parameters, outputProcessor, inputs, transformer,
                                             pointClouds, factory);
}

}  // namespace odometry
