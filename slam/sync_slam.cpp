/*
 * Turns each SLAM input into a candidate key frame, finds its place in the map, then either
 * commits it and adjusts the map or discards it, and reports poses and map points back to the
 * odometry. A step first builds the candidate, then takes one of two paths: regaining a lost
 * place, or loop closing and local-map tracking. The result is filled after the adjustment but
 * before the predecessor is culled and the map is turned to gravity. The parts work on one shared
 * map and, through a context of borrowed pointers, on one tracking state. Destruction runs the
 * final passes, saves the map and flushes the mapper.
 */
#include "slam/sync_slam.hpp"

#include <chrono>
#include <exception>
#include <iterator>
#include <limits>
#include <utility>

#include "aft/output_converter.hpp"
// Only for the output processor's place among the mapper sinks; nothing of
// the engine layer is called.
#include "api/output_processor.hpp"
#include "slam/apriltag.hpp"
#include "slam/frame_set_access.hpp"
#include "slam/map_export.hpp"
#include "slam/map_file.hpp"
#include "slam/map_points/deduplicator.hpp"
#include "slam/map_search.hpp"
#include "slam/mapper/mapper.hpp"
#include "slam/mapping/key_frame_creator.hpp"
#include "slam/mapping/map_culling.hpp"
#include "slam/multiway_registration.hpp"
#include "slam/sync_slam_base.hpp"
#include "slam/sync_slam_checks.hpp"
#include "slam/sync_slam_debug.hpp"
#include "slam/sync_slam_parts.hpp"
#include "slam/sync_slam_tracking.hpp"
#include "util/error.hpp"
#include "util/warning.hpp"

namespace slam {

SyncSlam::~SyncSlam() = default;

namespace {

using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so a change of the system time cannot make a phase negative or too
// long.
double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Where the mapper's outputs go when the host set no mapper callback but
// dense reconstruction still wants them.
class NoMapperCallback : public api::MapperOutputSink {
public:
    void addMapperOutput(std::shared_ptr<api::MapperOutputTask>) override {}
    bool hasMapperCallback() const override { return false; }
};

// The constructor calls this while making the key frame creator, which is initialised before the
// mapper. A null frame set therefore throws here, before the mapper's initialiser dereferences it.
const tracker::FrameSet& frameSetOf(const Slam::Input& input) {
    if (input.frameSet == nullptr)
        util::throwError("SLAM input without frame set");
    return *input.frameSet;
}

using BundleAdjusterFactory =
    std::function<std::unique_ptr<BundleAdjuster>(const odometry::Parameters&)>;

// Copies the supplied factory instead of moving it. The base class is initialised with the result
// before any member takes its own part out of `parts`, so the other parts must still be intact at
// that point.
BundleAdjusterFactory bundleAdjusterFactory(const SyncSlamParts& parts) {
    if (parts.bundleAdjuster)
        return parts.bundleAdjuster;
    return [](const odometry::Parameters& p) { return createBundleAdjuster(p); };
}

class SyncSlamImpl : public SyncSlam, private SyncSlamBase {
public:
    // Members are initialised in the order of their declaration, whatever the order of this list.
    // Several take a reference to an earlier one: the loop closure optimizer to the deduplicator,
    // the ICP to the map search, the localizer to the re-recognition, the landmark localizer to
    // the loop closure optimizer. Moving a declaration can hand out a reference to something not
    // yet built. A part present in `parts` is used as given; an absent one is created from the
    // parameters.
    SyncSlamImpl(const odometry::Parameters& parameters, const Slam::Input& firstInput,
                 api::MapperOutputSink* mapperSink, DebugPublisher* debugPublisher,
                 SyncSlamParts&& parts)
        : SyncSlamBase("SLAM", parameters, debugPublisher, bundleAdjusterFactory(parts)),
          settings(*slamParameters),
          keyFrameCreator(createKeyFrameCreator(nextMapPointId, frameSetOf(firstInput),
                                                this->parameters, debugPublisher)),
          poseOptimizer(parts.poseOptimizer ? std::move(parts.poseOptimizer)
                                            : createPoseOptimizer(this->parameters)),
          deduplicator(createDeduplicator(settings)),
          loopClosureOptimizer(
              parts.loopClosureOptimizer
                  ? std::move(parts.loopClosureOptimizer)
                  : createLoopClosureOptimizer(*deduplicator, this->parameters, debugPublisher)),
          reRecognition(parts.reRecognition
                            ? std::move(parts.reRecognition)
                            : createReRecognition(this->parameters, debugPublisher)),
          mapCulling(createMapCulling(settings)),
          mapSearch(createMapSearch()),
          reconstruction(parts.reconstruction ? std::move(parts.reconstruction)
                                              : reconstruction::Reconstruction::create(settings)),
          icp(parts.icp ? std::move(parts.icp) : createICP(this->parameters, *mapSearch)),
          multiwayRegistration(createMultiwayRegistration(this->parameters)),
          mapper(buildMapper(mapperSink, *firstInput.frameSet)),
          localizer(parts.localizer ? std::move(parts.localizer) : createLocalizer(*reRecognition)),
          aprilTag(createAprilTag(this->parameters, debugPublisher)),
          landmarkLocalizer(parts.landmarkLocalizer
                                ? std::move(parts.landmarkLocalizer)
                                : createLandmarkLocalizer(settings, *loopClosureOptimizer)),
          alignGravity(parts.alignGravity ? std::move(parts.alignGravity) : aft::alignMapGravity),
          useInputPointCloud(this->parameters.odometry.computeDepthClouds),
          outputTransform(this->parameters.imuToOutput) {
        // The context borrows these objects and owns none. The pointers are set once and stay good
        // because the members are not replaced later, and a reset in step() empties the map in
        // place with clear() rather than making a new one.
        tracking.map = map.get();
        tracking.parameters = &settings;
        tracking.poseOptimizer = poseOptimizer.get();
        tracking.reRecognition = reRecognition.get();
        tracking.localizer = localizer.get();
        tracking.deduplicator = deduplicator.get();
        tracking.loopClosureOptimizer = loopClosureOptimizer.get();
        tracking.icp = icp.get();
        tracking.debugPublisher = debugPublisher;
        tracking.state = &state;
        tracking.reRecognitionResult = &reRecognitionResult;
        tracking.loopClosureStats = &loopClosureStats;

        if (!settings.mapLoadPath.empty())
            loadStoredMap();
        firstInput.frameSet->getTrackerFrames(trackerFrames);
        // The camera matrix below is read from the first tracker frame, so an empty list or a null
        // first entry has to stop construction here.
        if (trackerFrames.empty() || trackerFrames[0] == nullptr)
            util::throwError("the first SLAM input has no tracker frame");
        cameraMatrix = trackerFrames[0]->getImuToCamera();
        // A stored map without key frames counts as no loaded map: the session then starts out
        // localised, as it does with no load path at all.
        mapLoaded = map->keyFrameCount() > 0;
        if (mapLoaded)
            newestLoadedKeyFrameId = map->keyFramesReversed().begin()->first;
        // A fresh map is defined by its first key frame, so there is nothing to be found in. With
        // a loaded map the first candidates must be relocalised before they are tracked.
        state.localized = !mapLoaded;
    }

    // The order of the steps matters: refine, remove the newest key frames, save, then hand the
    // final state to the mapper, so the saved map and the last mapper output both come from the
    // trimmed map. The refining passes are run only when a save path or a mapper will make use of
    // them; a debug map path alone does not start them.
    ~SyncSlamImpl() override {
        const bool finishing = !settings.mapSavePath.empty() || mapper != nullptr;
        const bool finalBundleAdjustment = settings.finalPasses && finishing;
        const bool finalRegistration = settings.finalMultiwayRegistration && finishing;
        runShutDownStep([&] {
            // With a count of 2 and both kinds enabled the order is register, adjust, register,
            // adjust, so each bundle adjustment starts from freshly registered key frames.
            for (int pass = 0; pass < settings.finalPassCount; ++pass) {
                if (finalRegistration)
                    multiwayRegistration->registerGroups(*map);
                if (finalBundleAdjustment)
                    bundleAdjuster->globalBundleAdjustment(*map);
            }
        });
        runShutDownStep([&] {
            // The newest key frames have had the least chance to be refined.
            // Only this session's own go: a loaded map was refined in the
            // session that made it, and losing its newest key frames would
            // shrink it each time it is saved again.
            for (unsigned i = 0; i < settings.shutdownRemovedKeyFrames && map->keyFrameCount() > 0;
                 ++i) {
                // For example, with loaded ids up to 40, own key frames 41 and 42 and a removal
                // count of 3, the loop removes 42 and 41, then meets 40 and stops. Without a
                // loaded map the limit is the smallest int, so only the count and an empty map end
                // the loop.
                const int newest = map->keyFramesReversed().begin()->first;
                if (newest <= newestLoadedKeyFrameId)
                    break;
                map->removeKeyFrame(newest, false);
            }
        });
        if (!settings.mapSavePath.empty())
            runShutDownStep([&] { saveMap(*map, settings.mapSavePath); });
        if (mapper != nullptr)
            runShutDownStep([&] {
                // The mapper needs the trimmed map before its last callback is triggered. The wait
                // comes last, while the reconstruction and the sink that its outputs go to still
                // exist.
                mapper->update(*map);
                mapper->triggerCallback(true);
                mapper->waitForOutput();
            });
        if (!settings.debugMapJsonPath.empty())
            runShutDownStep([&] {
                writeDebugMapJson(*map, outputTransform, cameraMatrix, settings.debugMapJsonPath);
            });
    }

    bool process(const Slam::Input& input, Slam::Result& result) override {
        const Clock::time_point start = Clock::now();
        // Cleared for each attempt. When a map reset makes process() call itself, the inner call
        // clears the timings again, so lastStepTimings() describes the repeated step only.
        timings = StepTimings();
        const bool restart = step(input, result);
        timings.total = secondsSince(start);
        // The same input is run again on the emptied map. makeCandidate() clears the result first,
        // so nothing of the abandoned attempt reaches the caller.
        if (restart)
            return process(input, result);
        return true;
    }

    const StepTimings& lastStepTimings() const override { return timings; }

    const Map& inspectMap() const { return *map; }

private:
    std::unique_ptr<Mapper> buildMapper(api::MapperOutputSink* sink,
                                        const tracker::FrameSet& frameSet) {
        // Runs inside the constructor's initialiser list and reads `reconstruction` and
        // `noMapperCallback`, so both must be declared before `mapper`. The hook keeps `this`; as
        // the mapper is declared after them, it is also destroyed before the objects its hook
        // uses.
        Mapper::OutputHook hook;
        if (reconstruction != nullptr)
            hook = [this](std::shared_ptr<const tavirel::mapping::MapperOutput> output) {
                forwardToReconstruction(std::move(output));
            };
        // Three outcomes: neither a reconstruction nor a host callback gives no mapper at all; a
        // reconstruction alone gives a mapper whose host outputs are swallowed by
        // `noMapperCallback`; a host callback gives a mapper that writes to the host's sink, with
        // the hook added if there is a reconstruction.
        const bool hostWantsOutputs = sink != nullptr && sink->hasMapperCallback();
        if (!hook && !hostWantsOutputs)
            return nullptr;
        return createMapper(hostWantsOutputs ? *sink : noMapperCallback, std::move(hook), frameSet);
    }

    void forwardToReconstruction(std::shared_ptr<const tavirel::mapping::MapperOutput> output) {
        // The mapper made this output and nobody else has seen it yet; the
        // reconstruction may give its frame sets the cached colour images
        // before the host gets it.
        reconstruction::feedMapperOutput(
            *reconstruction, settings,
            std::const_pointer_cast<tavirel::mapping::MapperOutput>(std::move(output)));
    }

    void loadStoredMap() {
        // Refused before the file is read: a stored map is only used as a fixed reference to
        // localise in, not extended or adjusted.
        if (!settings.fixedMap)
            util::throwError("mapLoadPath requires: -fixedMap");
        loadMap(*map, settings.mapLoadPath, settings.ignoreMapVersion);
        const bool hasKeyFrames = map->keyFrameCount() > 0;
        const bool hasMapPoints = map->mapPointCount() > 0;
        util::check(hasKeyFrames == hasMapPoints, kCheckLoadedMapKeyFramesWithoutMapPoints);
        // Numbering continues after the stored ids so that new entries cannot collide with loaded
        // ones. If the last stored point is 500 and the newest key frame is 40, the session goes
        // on with point 501 and key frame 41.
        if (hasMapPoints)
            nextMapPointId = std::prev(map->mapPoints().end())->first + 1;
        if (hasKeyFrames) {
            const int newest = map->keyFramesReversed().begin()->first;
            keyFrameCreator->setNextKeyFrameId(newest + 1);
            // The loaded key frames' times are another session's: a new run
            // whose clock overlaps them must still recognise them at once.
            reRecognition->setLoadedKeyFrames(newest);
        }
    }

    bool notLocalized() const {
        // With landmarks in use, the landmark localizer alone decides which path the step takes,
        // and `state.localized` has no say in it.
        return settings.useLandmarks ? !landmarkLocalizer->isLocalized() : !state.localized;
    }

    // The candidate's cloud, in its camera's frame: the input's own (the
    // odometry's lidar cloud) or the depth frame's (RGB-D or stereo depth,
    // coloured by the odometry). The depth-cloud switch only says which of the
    // two wins when the input has both: a key frame with either keeps one.
    void attachPointCloud(const Slam::Input& input, KeyFrame& kf) {
        const bool inputCloud = !input.lidarCloud.positions.empty();
        if (useInputPointCloud && inputCloud) {
            // The key frame gets a copy of its own, since the input is const and shared with
            // whoever queued it. If no branch applies, the key frame's cloud is left as the
            // creator set it.
            kf.pointCloud = std::make_shared<util::PointCloud>(input.lidarCloud);
            return;
        }
        if (const std::shared_ptr<const util::PointCloud> depth = depthCloud(*input.frameSet)) {
            kf.pointCloud = std::make_shared<util::PointCloud>(*depth);
            return;
        }
        if (inputCloud)
            kf.pointCloud = std::make_shared<util::PointCloud>(input.lidarCloud);
    }

    // The frame set's depth cloud; null without depth or with an empty cloud.
    std::shared_ptr<const util::PointCloud> depthCloud(const tracker::FrameSet& frameSet) {
        if (!hasDepthFrame(frameSet, frameScratch))
            return nullptr;
        const std::shared_ptr<tracker::DepthFrame> depth = depthFrame(frameSet, frameScratch);
        if (depth == nullptr || !depth->hasDepth())
            return nullptr;
        std::shared_ptr<const util::PointCloud> cloud = depth->getPointCloud();
        if (cloud == nullptr || cloud->positions.empty())
            return nullptr;
        return cloud;
    }

    // What one step knows of its candidate.
    struct Candidate {
        // Points at the map's candidate until commit() replaces it with the committed key frame.
        // The predecessor is kept as an id instead of a pointer because a step may remove it;
        // users look it up again and test for null.
        KeyFrame* kf = nullptr;
        int id = -1;
        // The previous key frame's id, -1 for none.
        int previousId = -1;
        VioIcpOutcome vioIcp;
        // The map's first camera (null while it has none) and the frame
        // set's first image (only for the debug publisher).
        const Camera* camera = nullptr;
        const cv::Mat* image = nullptr;
        LoopClosureResult loop;
        // Not the opposite of dropping the candidate. When local tracking fails outside a loaded
        // fixed map, `tracked` is false while `keep` stays true: the key frame is still committed,
        // but the result carries only its own pose.
        bool tracked = true;
        // False: the candidate is dropped at the end of the step.
        bool keep = true;
        // Set by relocalisation, by loop closing, or later in finishKeyFrame(). It is passed on
        // with the pose when the odometry correction is updated.
        bool poseCorrected = false;
        bool landmarkLocalized = false;
    };

    // One step; true when the map was reset and the step must start again.
    bool step(const Slam::Input& input, Slam::Result& result) {
        Candidate c = makeCandidate(input, result);
        // Makes the candidate before asking which path to take, since both paths work on it.
        // trackPlace() returns true only for a reset, which leaves the step before anything is
        // committed or reported.
        if (notLocalized()) {
            regainPlace(c);
        } else if (trackPlace(input, c)) {
            map->clear();
            keyFrameCreator->resetPendingOdometryLink();
            return true;
        }
        bool numericalError = false;
        if (c.keep)
            numericalError = commit(c);
        // After commit(), so that the reported poses are the adjusted ones, and before
        // finishKeyFrame(), which may remove the predecessor that the result's pose trail walks
        // through. A candidate to be dropped is still in the map here, so `c.kf` is valid either
        // way.
        fillResult(*c.kf, result, c.tracked, numericalError);
        if (c.keep)
            finishKeyFrame(input, c.id, c.previousId, c.poseCorrected);
        keyFrameCreator->resetPendingOdometryLink();
        // Precedes the discard below, so a candidate that is about to be dropped can still be
        // shown.
        publishDebugMap(c.id, c.vioIcp.used ? &c.vioIcp.result : nullptr, c.loop, *input.frameSet);
        if (!c.keep)
            map->discardCandidateKeyFrame();

        result.mesh = reconstruction != nullptr ? reconstruction->getMesh() : nullptr;
        // The mapper is updated after every completed step, even when the candidate was dropped,
        // because a failed step may have removed a key frame. The mesh is set before the callback
        // is triggered so that the two go out together.
        if (mapper != nullptr) {
            mapper->update(*map);
            mapper->setMesh(result.mesh);
            mapper->triggerCallback(false);
        }
        return false;
    }

    // The candidate key frame with its cloud, tags and ICP-refined link; the
    // result emptied and holding the input's own record.
    Candidate makeCandidate(const Slam::Input& input, Slam::Result& result) {
        const Clock::time_point start = Clock::now();
        clearResult(result);
        // Checked before anything reads the trail's first entry.
        util::check(!input.poseTrail.empty(), kCheckEmptyPoseTrail);
        // Guarantees that the result has a first record. fillResult() overwrites that record for
        // an untracked candidate and replaces the whole list for a tracked one.
        SlamKeyFramePose& own = result.keyFrames.emplace_back();
        own.time = input.poseTrail[0].time;
        own.pose = input.poseTrail[0].cameraPose;
        own.frameNumber = input.frameNumber;
        // The same flag also switches off loop closing in trackPlace() and the odometry correction
        // in finishKeyFrame(). It has to take effect here, before this step's bundle adjustment.
        if (input.externalPoseAnchored)
            bundleAdjuster->disableGlobalAnchor();
        const tracker::FrameSet& frameSet = frameSetOf(input);

        Candidate c;
        keyFrameCreator->createKeyFrame(*map, input, !state.localized);
        c.kf = map->candidateKeyFrame();
        c.id = c.kf->id;
        c.previousId = c.kf->previous != nullptr ? c.kf->previous->id : -1;
        // The cloud must be attached before refineVioLinkByIcp() below, which is given the map and
        // the key frame but not the input.
        attachPointCloud(input, *c.kf);
        if (settings.useAprilTags)
            aprilTag->process(frameSet, *map);
        c.vioIcp = refineVioLinkByIcp(*map, icp.get(), settings, *c.kf);
        result.vioLinkRefined = c.vioIcp.refined;

        // A map without cameras leaves this null. Relocalisation then counts as failed and loop
        // closing is skipped.
        c.camera = map->cameraCount() > 0 ? &map->cameras().begin()->second : nullptr;
        // Fetched only when there is a publisher, so a non-null image implies a non-null
        // publisher. trackPlace() relies on this when it calls the publisher after testing the
        // image alone.
        c.image = debugPublisher != nullptr ? frameImageMatrix(frameSet, 0, frameScratch) : nullptr;
        // This result object lives across steps and is shared through the tracking context, so a
        // match from the previous step must not be taken for one of this step.
        reRecognitionResult.keyFrame = nullptr;
        timings.candidate = secondsSince(start);
        return c;
    }

    // While lost: the landmarks or a relocalisation must place the
    // candidate; a relocalisation that fails drops it.
    void regainPlace(Candidate& c) {
        const Clock::time_point start = Clock::now();
        if (settings.useLandmarks) {
            // Failing to find the landmarks does not drop the candidate, unlike a failed
            // relocalisation. `tracked` and `keep` stay true, so the map goes on growing while the
            // landmarks are still being looked for.
            c.landmarkLocalized = landmarkLocalizer->localize(*map, reRecognitionResult);
            timings.loopSearch = secondsSince(start);
            return;
        }
        const bool found =
            c.camera != nullptr && relocalize(tracking, *c.kf, *c.camera, c.vioIcp.available,
                                              c.poseCorrected, c.image, c.loop);
        timings.tracking = secondsSince(start);
        if (!found)
            c.tracked = c.keep = false;
    }

    // While localised: a loop closure (or the landmarks) or else local-map
    // tracking. True when the landmark localizer asks for a fresh map.
    bool trackPlace(const Slam::Input& input, Candidate& c) {
        // All of these must hold. An externally anchored trajectory is not to be bent by a loop,
        // and a loaded fixed map must not be moved. Only a localised state gives a position worth
        // closing a loop from.
        const bool tryLoopClosure = !input.externalPoseAnchored && state.localized &&
                                    !(mapLoaded && settings.fixedMap) && settings.loopClosure;
        if (tryLoopClosure) {
            const Clock::time_point start = Clock::now();
            if (settings.useLandmarks) {
                c.landmarkLocalized = landmarkLocalizer->localize(*map, reRecognitionResult);
                // Asked only after localising has failed in this step, so a successful landmark
                // fix cannot be thrown away by a reset.
                if (!c.landmarkLocalized && landmarkLocalizer->shouldResetMap(*map))
                    return true;
            } else if (c.camera != nullptr) {
                closeLoop(tracking, *c.kf, *c.camera, c.image, c.vioIcp.available, c.poseCorrected,
                          c.loop);
            }
            timings.loopSearch = secondsSince(start);
        }
        // Any placement found above makes local tracking unnecessary. `tracked` then keeps its
        // initial true and the block below counts the step as a success; the same happens when
        // local-map tracking is switched off.
        if (!c.loop.found && !c.loop.proximityFound && !c.landmarkLocalized &&
            settings.localMapTracking) {
            const Clock::time_point start = Clock::now();
            if (c.vioIcp.refined) {
                // ICP has already tied the candidate to its predecessor.
                c.tracked = poseOptimizer->optimizePose(*map, *c.kf, true);
            } else {
                c.tracked = localMapTracking(*map, *poseOptimizer, settings, *c.kf, false);
                if (c.image != nullptr && debugPublisher->isEnabled(kDebugPoseOptimization))
                    debugPublisher->publishImage(kDebugPoseOptimization,
                                                 poseOptimizer->debugImage(*map, *c.image, *c.kf));
            }
            timings.tracking = secondsSince(start);
        }
        // A single success clears the failure counts, so only failures in a row lead to being
        // lost. In a loaded fixed map with a limit of 3, two failures keep the candidate and the
        // localised state, and the third drops both. Elsewhere the count is not even raised, as
        // the && stops before the increment.
        if (c.tracked) {
            state.localized = state.everLocalized = true;
            state.trackingFailures = 0;
            state.reRecognitionFailures = 0;
        } else if (mapLoaded && settings.fixedMap &&
                   ++state.trackingFailures >= settings.relocalizationFailureLimit) {
            // Lost in the fixed map: the candidate goes, and so does the key
            // frame it was tracked from.
            state.localized = false;
            // Without landmarks, the next step finds `state.localized` false and goes to
            // regainPlace().
            c.keep = false;
            if (KeyFrame* previous = map->findKeyFrame(c.previousId, false))
                removeOrMergeKeyFrame(*map, c.id, *previous);
        }
        return false;
    }

    // The candidate joins the map and, unless the map is fixed, is adjusted
    // with it; true when the adjustment failed numerically.
    bool commit(Candidate& c) {
        // The pointer is taken anew from the commit, because fillResult() goes on working through
        // `c.kf` once the candidate has become a regular key frame.
        c.kf = &map->commitCandidateKeyFrame();
        // The creator marks only the newest key frame as anchored at its
        // odometry pose.
        if (settings.handOverVioPoseSamples && map->findKeyFrame(c.previousId, false) != nullptr &&
            map->findKeyFramePoseSample(c.id, KeyFramePoseSample::kSlamSideMarker) != nullptr)
            map->removeKeyFramePoseSamplesOfKind(c.previousId, KeyFramePoseSample::kSlamSideMarker);
        // A fixed map is never adjusted, so there is no numerical failure to report.
        if (settings.fixedMap)
            return false;
        const Clock::time_point start = Clock::now();
        const bool failed = optimize(c.loop) == BundleAdjuster::kFailed;
        // A failure does not undo the commit. It is warned about and passed to the host in the
        // result's `numericalError`, and the step carries on.
        if (failed)
            util::warn("SLAM back-end: numerical error");
        // Added, not assigned: finishKeyFrame() adds the time of the gravity alignment to the same
        // phase.
        timings.optimization += secondsSince(start);
        return failed;
    }

    // `odometryIcp`: the ICP refinement of the candidate's odometry link,
    // null when none was tried.
    void publishDebugMap(int keyFrameId, const ICP::Result* odometryIcp,
                         const LoopClosureResult& loop, const tracker::FrameSet& frameSet) {
        const KeyFrame* shown = map->findKeyFrame(keyFrameId, true);
        // With no publisher nothing is sent, but the statistics below are reset all the same, so
        // they do not pile up over steps.
        if (debugPublisher != nullptr && shown != nullptr) {
            if (map->hasKeyFrameMotion(keyFrameId) &&
                debugPublisher->isEnabled(kDebugKeyFrameDepth))
                publishDepthImage(frameSet);
            DebugMapSources sources;
            sources.map = map.get();
            sources.mapSearch = mapSearch.get();
            sources.bundleAdjuster = bundleAdjuster.get();
            sources.keyFrameCreator = keyFrameCreator.get();
            sources.reRecognition = reRecognition.get();
            sources.poseOptimizer = poseOptimizer.get();
            sources.reRecognitionResult = &reRecognitionResult;
            sources.debugObservations = &debugObservations;
            sources.loopClosureStats = &loopClosureStats;
            slam::publishDebugMap(*debugPublisher, sources, *shown, odometryIcp, loop, frameSet);
        }
        // The statistics describe one step.
        loopClosureStats = DebugPublisher::CurrentLoopClosureStats();
    }

    static void clearResult(Slam::Result& result) {
        // Each field is reset because the runner takes results from a pool, and a reused one still
        // holds an earlier step's content.
        result.mapPoints.clear();
        result.keyFrames.clear();
        result.mesh.reset();
        result.vioLinkRefined = false;
        result.localized = false;
        result.numericalError = false;
        // No rule of the step says when the odometry should treat tracking
        // as lost, so it never asks.
        result.trackingLost = false;
    }

    // The bundle adjustment of a committed key frame: global after a loop
    // closure (when asked) and every N key frames, local otherwise.
    int optimize(const LoopClosureResult& loop) {
        // Runs before the bundle adjustment so that the adjustment starts from the registered
        // poses. A proximity loop is enough for it, whereas the global adjustment below needs a
        // real loop closure.
        if (settings.multiwayRegistration && (loop.found || loop.proximityFound))
            multiwayRegistration->registerGroups(*map);
        MapOptimizationArgs args;
        args.mode = 0;
        const bool afterLoop = settings.globalBundleAdjustmentOnLoopClosure && loop.found;
        // An interval of 0 turns the periodic adjustment off. With 10, the counter rises in
        // finishKeyFrame() for each predecessor that is kept; once ten have been kept, the next
        // commit runs globally and the counter returns to 0. A global run after a loop restarts
        // the count too.
        const bool due = settings.globalBundleAdjustmentInterval != 0 &&
                         keyFramesSinceGlobal >= settings.globalBundleAdjustmentInterval;
        if (afterLoop || due) {
            args.mode = 1;
            keyFramesSinceGlobal = 0;
        }
        return optimizeMap(args);
    }

    // After a committed key frame: its predecessor is culled and kept or
    // dropped, the map turned to gravity, the odometry correction moved and
    // the mapper told.
    void finishKeyFrame(const Slam::Input& input, int kfId, int prevId, bool poseCorrected) {
        if (const KeyFrame* prev = map->findKeyFrame(prevId, false)) {
            // A key frame is judged one step late, when its successor is in the map and can take
            // over from it. Culling comes first, so the decision below sees the predecessor as the
            // culling left it.
            mapCulling->cullPreviousKeyFrame(*map, *prev);
            const bool localizedNow =
                settings.useLandmarks ? landmarkLocalizer->isLocalized() : state.localized;
            // In a fixed map the predecessor always goes, so the session does not add a lasting
            // key frame with each step. Otherwise the decision function chooses, and only a kept
            // predecessor triggers the culling of older key frames and counts towards the next
            // global adjustment.
            if (settings.fixedMap || !keyFrameDecision(*map, *prev, settings, localizedNow)) {
                removeOrMergeKeyFrame(*map, kfId, *prev);
                poseCorrected = true;
            } else {
                mapCulling->cullOldKeyFrame(*map);
                ++keyFramesSinceGlobal;
            }
        }
        if (!settings.fixedMap && !settings.useLandmarks && !settings.useAbsolutePosePrior) {
            const Clock::time_point phase = Clock::now();
            // The counter is compared before it is raised, so a setting of 2 allows three
            // attempts, at counts 0, 1 and 2. Attempts that change nothing count as well, and a
            // map reset does not start the count again.
            if (gravityAlignmentSteps++ <= settings.gravityAlignmentSteps &&
                alignGravity(*map, true, settings.gravityAlignmentWeight))
                poseCorrected = true;
            timings.optimization += secondsSince(phase);
        }
        // Looked up by id because the removal and culling above change the map. Its pose now
        // includes the gravity alignment, and that is what the correction and the mapper must
        // receive.
        const KeyFrame* kf = map->findKeyFrame(kfId, false);
        if (kf == nullptr)
            return;
        if (!input.externalPoseAnchored)
            keyFrameCreator->updateOdometryCorrection(kf->pose, poseCorrected);
        if (mapper != nullptr)
            mapper->addKeyFrame(*map, *kf, *input.frameSet);
    }

    void publishDepthImage(const tracker::FrameSet& frameSet) {
        // The publisher is used here without a test; the caller has already checked that it
        // exists.
        const std::shared_ptr<tracker::DepthFrame> depth = depthFrame(frameSet, frameScratch);
        if (depth == nullptr)
            return;
        const std::shared_ptr<util::Bitmap> bitmap = depth->getDepthBitmap();
        if (bitmap != nullptr)
            debugPublisher->publishImage(kDebugKeyFrameDepth, bitmap->getMat());
    }

    bool resultLocalized(KeyFrame& kf) {
        // The answer comes from one of three sources: the landmark localizer, whether tracking has
        // ever succeeded, or the alignment to absolute poses. In the second case a later loss of
        // tracking does not turn the answer back to false.
        if (settings.useLandmarks)
            return landmarkLocalizer->isLocalized();
        if (!settings.useAbsolutePosePrior)
            return state.everLocalized;
        const KeyFramePoseSample* sample =
            map->findKeyFramePoseSample(kf.id, KeyFramePoseSample::kAbsolutePose);
        if (sample != nullptr) {
            // The first absolute pose only sets the origin. A later one must lie farther from it,
            // in a straight line, than the minimum travel: with a minimum of 5 and the origin at
            // zero, a sample at (3, 4, 0) is exactly 5 away and not enough, while (3, 4, 1) is.
            // Once aligned, the state does not go back, even for key frames without a sample.
            if (alignment == Alignment::kNoOrigin) {
                origin = sample->sample.position;
                alignment = Alignment::kOrigin;
                return false;
            }
            if (alignment == Alignment::kOrigin &&
                (sample->sample.position - origin).norm() > settings.alignmentMinTravel)
                alignment = Alignment::kAligned;
        }
        return alignment == Alignment::kAligned;
    }

    static void appendMapPoint(Slam::Result& result, const MapPoint& point, int trackId) {
        SlamMapPoint& p = result.mapPoints.emplace_back();
        p.id = point.id;
        p.trackId = trackId;
        p.position = point.position;
    }

    void fillResult(KeyFrame& kf, Slam::Result& result, bool kept, bool numericalError) {
        // `kept` receives the candidate's `tracked` flag, not its `keep` flag. The flags above the
        // test, and the whole map when all points are asked for, are reported even for an
        // untracked candidate.
        result.numericalError = numericalError;
        result.localized = resultLocalized(kf);
        if (settings.allMapPointsToResult)
            for (const auto& entry : map->mapPoints())
                appendMapPoint(result, entry.second,
                               keyFrameCreator->trackIdOfMapPoint(entry.first));
        if (!kept) {
            SlamKeyFramePose& own = result.keyFrames.front();
            own.time = kf.time;
            own.frameNumber = kf.frameNumber;
            // Key frames store the inverse of the pose that the result reports, here as in
            // appendKeyFrame().
            own.pose = util::SE3::matrix(util::SE3::inverse(kf.pose));
            return;
        }
        if (!settings.allMapPointsToResult) {
            for (const int id : map->observedMapPointIds(kf.id)) {
                // A point seen in one key frame only is left out unless a track still follows it
                // (-1 means no track). Seen once with track 17 it is reported; seen once without a
                // track it is not. Points without descriptors are left out in both cases.
                const int trackId = keyFrameCreator->trackIdOfMapPoint(id);
                if ((map->mapPointObservationCount(id) > 1 || trackId != -1) &&
                    map->hasMapPointDescriptors(id))
                    appendMapPoint(result, map->getMapPoint(id), trackId);
            }
        }
        // Drops the input's own record in favour of the key frames, newest first. The map points
        // must be complete by now, because appendKeyFrame() links its observations to their
        // positions in that list.
        result.keyFrames.clear();
        const KeyFrame* k = &kf;
        for (int n = 0; n < kResultKeyFrames && k != nullptr; ++n, k = k->previous)
            appendKeyFrame(*k, result);
    }

    void appendKeyFrame(const KeyFrame& k, Slam::Result& result) const {
        // Taken before the append, so it is the index of the new record. The links run both ways:
        // the observation stores the point's index, and the point stores the pair of record and
        // observation. The fourth observation of the third key frame gives its point {2, 3}.
        const std::uint64_t record = result.keyFrames.size();
        SlamKeyFramePose& r = result.keyFrames.emplace_back();
        r.time = k.time;
        r.frameNumber = k.frameNumber;
        r.pose = util::SE3::matrix(util::SE3::inverse(k.pose));
        // Goes through every reported point for each key frame, so with all map points requested
        // the cost grows with the whole map.
        for (std::size_t j = 0; j < result.mapPoints.size(); ++j) {
            SlamMapPoint& point = result.mapPoints[j];
            if (!map->hasObservation(k.id, point.id))
                continue;
            const std::uint64_t index = r.observations.size();
            // Added before its image position is known. If the point has no key point, no known
            // camera or cannot be normalised, the observation stays with its point index but
            // without coordinates set here, and the point gets no link back to it.
            SlamKeyFramePose::Observation& o = r.observations.emplace_back();
            o.mapPointIndex = j;
            const MapPointObservation& observation = map->getObservation(k.id, point.id);
            if (observation.keyPoints.empty())
                continue;
            // Only the first key point of an observation is reported, even when several cameras
            // saw the point.
            const KeyPointReference& keyPoint = observation.keyPoints.front();
            if (!map->hasCamera(keyPoint.cameraId))
                continue;
            const Camera& camera = map->getCamera(keyPoint.cameraId);
            Eigen::Vector2d normalized;
            if (camera.model == nullptr || !camera.model->pixelToNormalized(
                                               Eigen::Vector2f(keyPoint.x, keyPoint.y), normalized))
                continue;
            o.x = static_cast<float>(normalized.x());
            o.y = static_cast<float>(normalized.y());
            point.observations.push_back({record, index});
        }
    }

    enum class Alignment { kNoOrigin = 0, kOrigin = 1, kAligned = 2 };
    // The committed key frame and up to four predecessors, fewer when the chain ends earlier.
    static constexpr int kResultKeyFrames = 5;

    const odometry::ParametersSlam& settings;
    int nextMapPointId = 1;
    std::unique_ptr<KeyFrameCreator> keyFrameCreator;
    std::unique_ptr<PoseOptimizer> poseOptimizer;
    std::unique_ptr<Deduplicator> deduplicator;
    std::unique_ptr<LoopClosureOptimizer> loopClosureOptimizer;
    std::unique_ptr<ReRecognition> reRecognition;
    std::unique_ptr<MapCulling> mapCulling;
    std::unique_ptr<MapSearch> mapSearch;
    std::unique_ptr<reconstruction::Reconstruction> reconstruction;
    std::unique_ptr<ICP> icp;
    std::unique_ptr<MultiwayRegistration> multiwayRegistration;
    // The mapper may hold a reference to this sink, so it is declared before the mapper and thus
    // outlives it.
    NoMapperCallback noMapperCallback;
    std::unique_ptr<Mapper> mapper;
    std::unique_ptr<Localizer> localizer;
    std::unique_ptr<AprilTag> aprilTag;
    std::unique_ptr<LandmarkLocalizer> landmarkLocalizer;
    std::function<bool(Map&, bool, double)> alignGravity;
    bool mapLoaded = false;
    // Key frames up to this id came from the loaded map; the session's own
    // are numbered after them.
    int newestLoadedKeyFrameId = std::numeric_limits<int>::min();
    TrackingState state;
    Eigen::Vector3d origin = Eigen::Vector3d::Zero();
    Alignment alignment = Alignment::kNoOrigin;
    std::uint64_t gravityAlignmentSteps = 0;
    unsigned keyFramesSinceGlobal = 0;
    const bool useInputPointCloud;
    const Eigen::Matrix4d outputTransform;
    Eigen::Matrix4d cameraMatrix = Eigen::Matrix4d::Identity();
    ReRecognition::Result reRecognitionResult;
    DebugPublisher::CurrentLoopClosureStats loopClosureStats;
    tracker::FrameSet::FrameList trackerFrames;
    FrameScratch frameScratch;
    TrackingContext tracking;
    StepTimings timings;
};

}  // namespace

std::unique_ptr<SyncSlam> createSyncSlam(const odometry::Parameters& parameters,
                                         const Slam::Input& firstInput,
                                         api::MapperOutputSink* mapperSink,
                                         DebugPublisher* debugPublisher, SyncSlamParts parts) {
    // The parts are owned by value and moved in; whatever they leave empty, the constructor
    // creates itself.
    return std::make_unique<SyncSlamImpl>(parameters, firstInput, mapperSink, debugPublisher,
                                          std::move(parts));
}

std::unique_ptr<SyncSlam> createSyncSlam(const odometry::Parameters& parameters,
                                         const Slam::Input& firstInput,
                                         api::OutputProcessor* outputProcessor,
                                         DebugPublisher* debugPublisher) {
    // A null output processor stays a null sink after the cast, which buildMapper() treats as a
    // host without a callback.
    return createSyncSlam(parameters, firstInput,
                          static_cast<api::MapperOutputSink*>(outputProcessor), debugPublisher,
                          SyncSlamParts());
}

const Map& syncSlamMap(const SyncSlam& slam) {
    // Throws std::bad_cast if the step is some other SyncSlam implementation. The returned
    // reference is valid only as long as `slam` lives, and the map behind it changes with each
    // processed input.
    return dynamic_cast<const SyncSlamImpl&>(slam).inspectMap();
}

}  // namespace slam
