/*
 * This driver carries feature tracks from one frame set to the next and tops them up with new
 * detections. The first usable frame set fixes the tracking variant and serves only as history;
 * each later one is tracked against that history, checked, culled and refilled, and then becomes
 * the history itself. `tracks` holds the current state, while `previousTracks`,
 * `previousFrameSets` and `correspondences` have one slot per camera. Correspondences refer to
 * list positions, so the outlier check has to run before the lists are shuffled or compacted.
 */
#include "tracker/tracking/tracker.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <set>

#include "odometry/debug_api.hpp"
#include "tracker/consensus/ransac_pipeline.hpp"
#include "tracker/frames/frame_set.hpp"
#include "tracker/images/image.hpp"
#include "tracker/primitives/dynamic_threshold.hpp"
#include "tracker/tracking/masked_regions.hpp"
#include "tracker/tracking/track_culling.hpp"
#include "tracker/tracking/track_statistics.hpp"
#include "tracker/tracking/tracker_legacy.hpp"
#include "tracker/tracking/tracker_multi.hpp"
#include "tracker/tracking/tracker_rgbd.hpp"
#include "util/error.hpp"

namespace tracker {

namespace {

class TrackerImpl : public Tracker {
public:
    explicit TrackerImpl(const odometry::Parameters& parameters)
        : parameters(parameters), random(parameters.odometry.visualUpdateRandomSeed) {
        // The clamp comes before the cast, as a negative limit would turn into a huge reservation.
        const std::size_t maxTracks =
            static_cast<std::size_t>(std::max(0, parameters.tracker.maxTracks));
        tracks.reserve(maxTracks);
        newTracks.reserve(maxTracks);
    }

    // The early returns leave `output` untouched, so a caller that reuses the vector still finds
    // its old content there.
    void process(const TrackerInput& input, std::vector<Feature>& output) override {
        FrameSet& frameSet = *input.frameSet;
        frameSet.getTrackerFrames(currentFrames);
        // Tracking starts only with a frame set in which no camera is missing, even if missing
        // cameras are allowed later. Incomplete sets before that are skipped.
        if (firstFrame) {
            if (anyFrameMissing())
                return;
            firstFrame = false;
        }
        // The variant is chosen once and kept. If the frame set fits none, nothing is stored and
        // the next set tries again.
        if (!legacy && !multi && !rgbd && !createVariant(input))
            return;
        // Sizes the history to the number of cameras. No features are detected yet, so the second
        // frame set starts with no tracks to follow and gets its tracks from detection alone.
        if (previousFrameSets.empty()) {
            for (const Frame* frame : currentFrames) {
                previousFrameSets.push_back(frame ? input.frameSet : nullptr);
                previousTracks.emplace_back();
                correspondences.emplace_back();
            }
            return;
        }
        if (!ransac)
            ransac = RansacPipeline::create(parameters);
        // The grid needs an image size, so creation waits for a frame set with at least one frame
        // present.
        if (!statistics && parameters.tracker.trackStatistics) {
            if (const Frame* frame = firstPresentFrame())
                statistics =
                    TrackStatistics::create(frame->getCameraWidth(), frame->getCameraHeight());
        }
        // History is replaced only after processing, since tracking and the outlier check still
        // read the earlier frame sets and tracks.
        processFrameSet(input, output);
        remember(input);
    }

    // Takes effect at the next processed frame set: the id is only queued here, and
    // `dropRemovedTracks` erases it before tracking begins.
    void removeTrack(std::int32_t id) override { removedTrackIds.insert(id); }

    // Works at once on the history, from which the next frame set is tracked. Only the first
    // camera of a track counts; a track that sees the given camera as its second one stays.
    void clearCameraTracks(int camera) override {
        dropPreviousTracks([camera](const Feature& t) { return t.cameraIndex[0] == camera; });
    }

    void setDebugAPI(odometry::DebugAPI* api) override { debugApi = api; }

private:
    bool anyFrameMissing() const {
        return std::any_of(currentFrames.begin(), currentFrames.end(),
                           [](const Frame* f) { return f == nullptr; });
    }

    bool anyFramePixels() const {
        return std::any_of(currentFrames.begin(), currentFrames.end(),
                           [](const Frame* f) { return f && f->image; });
    }

    const Frame* firstPresentFrame() const {
        for (const Frame* frame : currentFrames)
            if (frame)
                return frame;
        return nullptr;
    }

    bool createVariant(const TrackerInput& input) {
        const FrameSet& frameSet = *input.frameSet;
        const bool allowMissing = parameters.tracker.allowMissingCameras;
        // Features tracked by the camera device come as images that match ids
        // and carry no pixels: only the image-based variant tracks them, even
        // when the frame set also lists camera frames. So do images built from
        // the host's pixels whose frames carry none (the direct image path).
        const bool imageBased =
            frameSet.images[0] && (frameSet.images[0]->isPreTracked() || !anyFramePixels());
        // Depth pairs are tested first and so win over the other kinds of input. Of the three
        // variants only `TrackerMulti` is allowed to run with missing cameras.
        if (frameSet.hasAlignedRgbdPair() || frameSet.hasUnalignedRgbdPair()) {
            util::check(!allowMissing, util::kCheckTrackerMissingFrames);
            rgbd = TrackerRgbd::create(parameters, frameSet.hasAlignedRgbdPair());
        } else if (frameSet.hasCameraFrames() && !imageBased) {
            // Checked before the variant exists, so that every such frame set fails.
            for (const Frame* frame : currentFrames)
                if (frame && frame->image &&
                    frame->image->getColorFormat() == tavirel::ColorFormat::GRAY16)
                    util::throwError("Tracker does not support 16 bit images.");
            multi = TrackerMulti::create(frameSet, input.overlapRects, parameters);
            // Set for this variant alone; with the others the flag stays false and
            // `processFrameSet` throws on a missing frame.
            allowMissingFrames = allowMissing;
        } else if (frameSet.hasImageFrames() || imageBased) {
            util::check(!allowMissing, util::kCheckTrackerMissingFrames);
            legacy = TrackerLegacy::create(currentFrames.size(), parameters);
        } else {
            return false;
        }
        return true;
    }

    // Returns the spacing in pixels. It is 0 when no first frame gives a size, in which case
    // duplicate merging falls back to its smallest radius.
    int featureSpacing() {
        const Frame* first = currentFrames.empty() ? nullptr : currentFrames[0];
        if (parameters.tracker.adaptFeatureSpacing) {
            if (!threshold && first)
                threshold = DynamicThreshold::createForTracker(
                    first->getCameraWidth(), first->getCameraHeight(),
                    parameters.tracker.featureSpacing, parameters.tracker.maxTracks);
            if (!threshold)
                return 0;
            // `tracks` still holds the result of the previous frame set at this point, so the
            // spacing adapts to how many tracks that set ended with.
            const float value = threshold->update(static_cast<float>(tracks.size()));
            return std::max(2, static_cast<int>(std::lround(value)));
        }
        if (!first)
            return 0;
        // The parameter is a share of the shorter image side: 0.05 of a 640 x 480 image gives 24
        // pixels.
        return static_cast<int>(
            std::lround(std::min(first->getCameraWidth(), first->getCameraHeight()) *
                        parameters.tracker.featureSpacing));
    }

    void dropRemovedTracks() {
        if (removedTrackIds.empty())
            return;
        dropPreviousTracks([this](const Feature& t) { return removedTrackIds.count(t.id) > 0; });
        // Ids that matched no track are discarded too, so a removal request lasts for one frame
        // set only.
        removedTrackIds.clear();
    }

    // Erases the previous tracks that `drop` selects from every earlier frame
    // set and makes the statistics forget them.
    template <typename Predicate>
    void dropPreviousTracks(const Predicate& drop) {
        for (auto& list : previousTracks) {
            // `std::remove_if` applies the predicate exactly once to each element, so its side
            // effect on the statistics happens once per dropped list entry.
            list.erase(std::remove_if(list.begin(), list.end(),
                                      [this, &drop](const Feature& t) {
                                          if (!drop(t))
                                              return false;
                                          if (statistics)
                                              statistics->forgetTrack(t.id);
                                          return true;
                                      }),
                       list.end());
        }
    }

    void trackStage(const TrackerInput& input, FrameVisualization* vis) {
        if (multi) {
            multi->trackFeatures(input, previousFrameSets, previousTracks, tracks, correspondences,
                                 vis);
            return;
        }
        util::check(!previousTracks.empty() && previousFrameSets[0] != nullptr,
                    util::kCheckTrackerHistory);
        // Tracking starts from a copy of the old list, so position u means the same track in both
        // lists and the correspondences are simply 0, 1, 2 and so on. Only slot 0 is used,
        // whatever the number of cameras.
        tracks = previousTracks[0];
        for (std::size_t u = 0; u < tracks.size(); ++u)
            correspondences[0].push_back(u);
        if (rgbd)
            rgbd->trackFeatures(input, *previousFrameSets[0], previousTracks[0], tracks, vis);
        else
            legacy->trackFeatures(input, previousFrameSets[0], previousTracks[0], tracks, vis);
    }

    void detectStage(const TrackerInput& input, int spacing, FrameVisualization* vis) {
        if (multi)
            multi->detectFeatures(input, previousTracks, newTracks, spacing, vis);
        else if (rgbd)
            rgbd->detectFeatures(input, previousTracks[0], newTracks, spacing, vis);
        else
            legacy->detectFeatures(input, previousTracks[0], newTracks, spacing, vis);
    }

    void runRansac(const TrackerInput& input) {
        // The depth-made second observations of RGB-D tracks are no independent
        // view: an aligned pair has no baseline to verify them with, and the
        // pair models would reject every track. Their first camera verifies them.
        const std::vector<OverlapRect>& pairs =
            input.overlapRects && !rgbd ? *input.overlapRects : noRects;
        for (std::size_t i = 0; i < correspondences.size(); ++i) {
            // Slots without correspondences are skipped, which covers those beyond 0 when
            // `TrackerMulti` is not in use. A slot without an earlier frame set has nothing to
            // compare with.
            if (correspondences[i].empty() || !previousFrameSets[i])
                continue;
            // Fetched per slot, because a camera that was missing keeps an older frame set than
            // the others.
            previousFrameSets[i]->getTrackerFrames(previousFrames);
            ransac->run(previousTracks[i], tracks, correspondences[i], previousFrames,
                        currentFrames, pairs, input.posePrediction);
        }
    }

    // Two passes with tracks of one camera kept: detections seen by two
    // cameras first.
    void admit(const FrameSet& frameSet, std::size_t needed) {
        std::size_t admitted = 0;
        const int passes = parameters.tracker.keepOneCameraTracks ? 2 : 1;
        // With 5 needed, 3 detections seen by two cameras and 4 by one, the first pass admits the
        // 3 and the second pass 2 of the 4.
        for (int pass = 0; pass < passes && admitted < needed; ++pass) {
            for (Feature& detection : newTracks) {
                if (admitted >= needed)
                    break;
                if (!Feature::isTracked(detection.status[0]))
                    continue;
                // The first pass takes detections with a tracked second observation and the second
                // pass the rest, so none is admitted twice.
                if (passes == 2 && Feature::isTracked(detection.status[1]) != (pass == 0))
                    continue;
                // Ids are given on admission only, so rejected detections use none up. The id is
                // written into `newTracks` itself and therefore shows up when that list is
                // published.
                detection.id = nextTrackId++;
                detection.frameIndex = frameSet.tag;
                // Has to happen for each admitted track, since `trackEnded` fails for an id that
                // was never started.
                if (statistics)
                    statistics->trackStarted(frameSet.time, detection);
                tracks.push_back(detection);
                ++admitted;
            }
        }
    }

    void publish(const std::vector<Feature>& list) {
        if (debugApi && parameters.tracker.publishTracks)
            debugApi->publishTracks(list);
    }

    void processFrameSet(const TrackerInput& input, std::vector<Feature>& output) {
        FrameSet& frameSet = *input.frameSet;
        frameSet.getTrackerFrames(currentFrames);
        if (!allowMissingFrames) {
            for (std::size_t i = 0; i < currentFrames.size(); ++i)
                if (!currentFrames[i])
                    util::throwError("Missing VIO frame for camera #%zu (out of %zu).", i,
                                     currentFrames.size());
        }
        // Must come before `tracks` is cleared, because the adaptive spacing reads its size.
        const int spacing = featureSpacing();
        // Must come before tracking, which would otherwise carry the removed tracks into this
        // frame set.
        dropRemovedTracks();
        FrameVisualization* vis = frameSet.visualization.get();
        if (vis) {
            vis->predictions.resize(currentFrames.size());
            for (auto& map : vis->predictions)
                map.clear();
        }
        tracks.clear();
        for (auto& list : correspondences)
            list.clear();

        trackStage(input, vis);
        for (Feature& track : tracks)
            track.frameIndex = frameSet.tag;
        checkView(tracks, currentFrames, parameters);
        applyMaskedRegions(currentFrames, tracks, maskState, parameters);
        // Runs while the positions in `tracks` still match the correspondences; the shuffle and
        // culling below break that link.
        runRansac(input);

        if (vis) {
            if (parameters.tracker.trackerVisualizationMode != 0 && !allowMissingFrames) {
                vis->previousTracks = previousTracks[0];
                vis->trackedTracks = tracks;
            }
            if (vis->maskRectangles.empty() && maskState.computed)
                vis->maskRectangles = maskState.rectangles;
        }
        const bool preTracked = frameSet.images[0] && frameSet.images[0]->isPreTracked();
        // Published before culling, so tracks that failed a check are still in the list with their
        // failure status.
        publish(tracks);

        // Puts tracks in a seeded random order, so ties in culling do not depend on the order in
        // which tracking delivered them.
        shuffleTracks(tracks, random);
        CullContext context;
        context.spacing = spacing;
        context.preTracked = preTracked;
        context.frameCount = currentFrames.size();
        context.time = frameSet.time;
        context.statistics = statistics.get();
        cullTracks(tracks, context, parameters, cullScratch);

        output.clear();
        const std::uint64_t ageCap =
            static_cast<std::uint64_t>(std::max(0, parameters.odometry.cameraTrailLength));
        // Only tracks carried over from earlier frame sets reach the output; detections admitted
        // below can appear in it from the next set on.
        for (Feature& track : tracks) {
            // The age stops growing at the trail length: with a length of 20 an age of 20 stays
            // min(20, 21) = 20. Older tracks thus tie in age when culling compares them.
            track.age = std::min(ageCap, track.age + 1);
            output.push_back(track);
        }

        const int maxTracks = parameters.tracker.maxTracks;
        // Comparing before subtracting keeps the unsigned difference from wrapping when the list
        // is already full. With a limit of 200 and 150 survivors, 50 are needed.
        const std::size_t needed =
            maxTracks > static_cast<int>(tracks.size()) ? maxTracks - tracks.size() : 0;
        detectStage(input, spacing, vis);
        // Decides which detections get in when there are more than needed. It draws from the same
        // generator as the shuffle above, so adding, removing or reordering shuffles changes all
        // later results for a given seed.
        shuffleTracks(newTracks, random);
        checkView(newTracks, currentFrames, parameters);
        applyMaskedRegions(currentFrames, newTracks, maskState, parameters);
        admit(frameSet, needed);

        if (debugApi && parameters.tracker.publishTracks) {
            // Detections that were not admitted have no frame index from `admit`, so the whole
            // list is stamped before it is published.
            for (Feature& detection : newTracks)
                detection.frameIndex = frameSet.tag;
            publish(newTracks);
        }
        if (vis && statistics)
            vis->statistics = statistics->summary(frameSet.time);
    }

    void remember(const TrackerInput& input) {
        // Without `TrackerMulti` the complete list lives in slot 0, where `trackStage` picks it up
        // again.
        if (!multi) {
            previousFrameSets[0] = input.frameSet;
            previousTracks[0] = tracks;
            return;
        }
        for (std::size_t c = 0; c < currentFrames.size() && c < previousTracks.size(); ++c) {
            // A missing camera keeps its last frame set and tracks, so tracking can resume from
            // them when it returns.
            if (!currentFrames[c])
                continue;
            previousTracks[c].clear();
            previousFrameSets[c] = input.frameSet;
        }
        // Tracks are filed under their first camera, so one seen by two cameras is stored only
        // once.
        for (const Feature& track : tracks)
            util::at(previousTracks, static_cast<std::size_t>(track.cameraIndex[0]))
                .push_back(track);
    }

    const odometry::Parameters& parameters;
    odometry::DebugAPI* debugApi = nullptr;
    // At most one of these three is set; `createVariant` chooses it and the stages branch on which
    // one exists.
    std::unique_ptr<TrackerLegacy> legacy;
    std::unique_ptr<TrackerMulti> multi;
    std::unique_ptr<TrackerRgbd> rgbd;
    std::vector<Feature> tracks;
    bool firstFrame = true;
    bool allowMissingFrames = false;
    std::int32_t nextTrackId = 1;
    std::unique_ptr<TrackStatistics> statistics;
    std::unique_ptr<RansacPipeline> ransac;
    std::vector<std::shared_ptr<FrameSet>> previousFrameSets;
    std::vector<std::vector<Feature>> previousTracks;
    std::vector<std::vector<std::uint64_t>> correspondences;
    std::set<std::int32_t> removedTrackIds;
    std::unique_ptr<DynamicThreshold> threshold;
    MaskState maskState;
    // Shared by both shuffles and never reseeded, so the results depend on the whole sequence of
    // frame sets processed so far.
    std::mt19937 random;
    std::vector<Feature> newTracks;
    CullScratch cullScratch;
    FrameSet::FrameList currentFrames;
    FrameSet::FrameList previousFrames;
    // Gives `runRansac` an empty list to bind its reference to when no camera pairs apply.
    const std::vector<OverlapRect> noRects;
};

}  // namespace

Tracker::~Tracker() = default;

// The tracker keeps a reference to `parameters` rather than a copy, so the object must outlive it.
std::unique_ptr<Tracker> Tracker::create(const odometry::Parameters& parameters) {
    return std::make_unique<TrackerImpl>(parameters);
}

}  // namespace tracker
