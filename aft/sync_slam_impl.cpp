/*
 * Runs the SLAM side's steps and its shut-down. A step changes the one map in a fixed order:
 * merge, new map points, culling, loop search, alignment to the absolute frame, adjustment, and
 * last the response, which therefore describes the adjusted map. The set of shared key frames and
 * the loop-search result are members, because the culling and the debug publication read them
 * besides the step itself. Destruction runs the final adjustment passes first and writes the map
 * only if none of them failed.
 */
#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

#include "aft/debug_map_publication.hpp"
#include "aft/map_culling_helpers.hpp"
#include "aft/output_converter.hpp"
#include "aft/slam_map_culling.hpp"
#include "aft/slam_response_computer.hpp"
#include "aft/sync_slam.hpp"
#include "aft/sync_slam_base.hpp"
#include "parameters/parameters.hpp"
#include "slam/frame_set_access.hpp"
#include "slam/map_export.hpp"
#include "slam/map_points/deduplicator.hpp"
#include "slam/mapping/loop_closure_optimizer.hpp"
#include "slam/mapping/re_recognition.hpp"
#include "slam/sync_slam_tracking.hpp"
#include "tracker/frames/frame_set.hpp"
#include "util/error.hpp"

namespace aft {

namespace {

// Loop-search stages reported to the debug publisher.
constexpr int kStageSearchStarted = 0;
constexpr int kStageClosureRejected = 6;
constexpr int kStageClosureApplied = 7;

using slam::runShutDownStep;

class SyncSlamImpl : public SyncSlamBase, public SyncSlam {
public:
    // Members are built in declaration order, after the base that provides slamParameters. The
    // deduplicator must precede the loop-closure optimiser that takes a reference to it, and
    // sharedVariables must precede the culling that takes its address.
    SyncSlamImpl(const odometry::Parameters& parameters, slam::DebugPublisher* debugPublisher,
                 const SyncSlamParts& parts)
        : SyncSlamBase(parameters, false, debugPublisher, parts.bundleAdjuster),
          deduplicator(slam::createDeduplicator(*slamParameters)),
          loopClosureOptimizer(
              slam::createLoopClosureOptimizer(*deduplicator, this->parameters, debugPublisher)),
          reRecognition(slam::createReRecognition(this->parameters, debugPublisher)),
          slamMapCulling(createSlamMapCulling(this->parameters, &sharedVariables)),
          responseComputer(createSlamResponseComputer(this->parameters)) {}

    ~SyncSlamImpl() override {
        bool finalAdjustmentFailed = false;
        if (slamParameters->finalPasses)
            runShutDownStep([&] {
                for (int pass = 0; pass < slamParameters->finalPassCount; ++pass) {
                    MapOptimizationArgs args;
                    args.mode = 1;
                    // The first failed pass ends the loop, since further passes would start from a
                    // map that is already bad.
                    if (optimizeMap(args) == slam::BundleAdjuster::kFailed) {
                        finalAdjustmentFailed = true;
                        break;
                    }
                }
            });
        if (finalAdjustmentFailed) {
            // A map that diverged at the end is worse than no map: an older
            // file at the same path stays as it was.
            util::printError("final BA failed, skipping serialization");
            // Leaves out the calibration validation and the debug JSON as well as the saved map.
            // With finalPasses off the flag stays false and the writing goes ahead.
            return;
        }
        runShutDownStep([&] { writeCalibrationValidation(); });
        if (!slamParameters->mapSavePath.empty())
            runShutDownStep([&] { slam::saveMap(*map, slamParameters->mapSavePath); });
        if (!slamParameters->debugMapJsonPath.empty())
            runShutDownStep([&] {
                slam::writeDebugMapJson(*map, parameters.imuToOutput, Eigen::Matrix4d::Identity(),
                                        slamParameters->debugMapJsonPath);
            });
    }

    void process(VioToSlamMessage& message, SlamToVioResponse& response) override {
        // The response record is reused between calls, so flags left from an earlier step are
        // cleared before any return.
        response.failed = false;
        response.aligned = false;
        if (message.mapUpdate) {
            mergeVioMapUpdate(*map, *message.mapUpdate);
            dropObservationsBehindCameras(*message.mapUpdate);
        }
        // Without a frame set the creator is not called and attached is false, which rules out
        // both the loop search and the local adjustment in this step.
        const bool attached = message.frameSet != nullptr &&
                              keyFrameCreator->createSlamMapPoints(*map, *message.frameSet);

        // Must be set before cull, which takes only the map and reads the shared key frames
        // through the pointer given at construction. With an empty set the key-frame culling is
        // skipped.
        sharedVariables = message.sharedVariables;
        if (!sharedVariables.empty() && !slamMapCulling->cull(*map)) {
            // A failed culling ends the step here: stepCount does not advance, so the next step
            // inherits this one's place in the search period.
            response.failed = true;
            response.variables.clear();
            return;
        }

        // A period of 0 would never search; it searches on every step.
        const std::uint64_t period =
            slamParameters->slamProcessingPeriod > 0 ? slamParameters->slamProcessingPeriod : 1;
        // With a period of 5, steps 0, 5 and 10 may search. The count advances even if nothing was
        // attached, so a search step without a frame set is lost and the next chance comes a full
        // period later.
        const bool searchStep = stepCount % period == 0;
        ++stepCount;
        const slam::KeyFrame* matched = nullptr;
        bool found = false;
        if (searchStep && attached)
            found = searchLoop(message.frameSet.get(), matched);
        loop.found = found;
        loop.keyFrame = matched;

        // Runs after the search and is told its outcome; the adjustment further down then works on
        // the thinned map.
        slamMapCulling->cullMapPoints(*map, found);
        alignToAbsoluteFrame(response);

        // Only a step that could search may run the local adjustment.
        const bool localAdjustment =
            searchStep && attached && slamParameters->localBundleAdjustment;
        // A loop recognised in place has found true and matched null; it still triggers an
        // adjustment, but the ordinary one instead of the loop-closure one.
        if ((found || localAdjustment) && !optimizeAfterStep(found, matched))
            response.failed = true;

        if (message.sharedVariables.empty() || response.failed) {
            response.variables.clear();
        } else {
            responseComputer->computeResponse(*map, message.sharedVariables, response);
            // On success the set becomes the key frames just answered, so the debug publication
            // below shows the new sharing. On failure it keeps the message's set.
            if (!response.failed) {
                sharedVariables.clear();
                sharedVariables.insert(response.variables.begin(), response.variables.end());
            }
        }
        if (debugPublisher != nullptr && map->keyFrameCount() > 0)
            slam::publishDebugMap(*debugPublisher, *map, map->keyFramesReversed().begin()->second,
                                  debugObservations, slamMapCulling.get(), keyFrameCreator.get(),
                                  bundleAdjuster.get(), *slamParameters, &sharedVariables,
                                  reRecognition.get(), &loop, &reRecognitionResult,
                                  message.frameSet.get());
        // Clears the matches and the key-frame pointer, so that a step without a search publishes
        // no result of an earlier one.
        reRecognitionResult = slam::ReRecognition::Result();
    }

    const slam::Map& inspectMap() const { return *map; }

private:
    // The SLAM map keeps its own estimate of a map point it already holds,
    // which a VIO key frame that came later may see from behind: one such
    // observation makes every adjustment over it infinite (the merges of the
    // map culling fail, and with them the step). The update's key frames
    // drop those observations.
    void dropObservationsBehindCameras(const slam::Map& update) {
        constexpr double kMinimumDepth = 1e-3;  // metres in front of the camera
        for (const auto& entry : update.keyFrames()) {
            // Key frames of the update that the map does not hold are skipped.
            const slam::KeyFrame* k = map->findKeyFrame(entry.first, false);
            if (k == nullptr)
                continue;
            const std::vector<int>& observed = map->observedMapPointIds(k->id);
            // Works on a copy of the ids, because removeObservation changes the observations of
            // this key frame during the loop.
            pointIds.assign(observed.begin(), observed.end());
            for (const int mapPointId : pointIds) {
                const slam::MapPointObservation& o = map->getObservation(k->id, mapPointId);
                const Eigen::Vector3d& position = map->getMapPoint(mapPointId).position;
                bool behind = false;
                for (const auto& keyPoint : o.keyPoints) {
                    // A camera unknown to the map gives no depth and does not count against the
                    // observation.
                    if (!map->hasCamera(keyPoint.cameraId))
                        continue;
                    const slam::Camera& camera = map->getCamera(keyPoint.cameraId);
                    // The inverse key-frame pose takes the map position into the key frame's own
                    // frame, and the camera pose takes it on into the camera, where z is the
                    // depth.
                    const Eigen::Vector3d p = util::SE3::transformPoint(
                        util::SE3::compose(camera.pose, util::SE3::inverse(k->pose)), position);
                    // One camera that fails is enough to drop the whole observation. A depth of
                    // 0.002 passes, 0.0005 and -1 fail, and the negated comparison makes a NaN
                    // depth fail too.
                    behind = behind || !(p.z() > kMinimumDepth);
                }
                if (behind)
                    map->removeObservation(k->id, mapPointId);
            }
        }
    }

    // The loop-closure search from the newest key frame; true when a loop was
    // closed (or recognised in place, then `matched` stays null).
    bool searchLoop(const tracker::FrameSet* frameSet, const slam::KeyFrame*& matched) {
        // Refers to the member, so the matches found here are still there when process publishes
        // them.
        slam::ReRecognition::Result& r = reRecognitionResult;
        r.matches.clear();
        if (debugPublisher != nullptr)
            debugPublisher->setLoopClosureStage(kStageSearchStarted);
        // Both begin() calls below need a non-empty container.
        if (map->keyFrameCount() == 0 || map->cameraCount() == 0)
            return false;
        slam::KeyFrame& newest = map->keyFramesReversed().begin()->second;
        const slam::Camera& camera = map->cameras().begin()->second;
        reRecognition->matchMapPointsOutsideLocalMap(*map, newest, camera, true,
                                                     slamParameters->loopClosure, r);
        if (r.matches.empty())
            return false;
        if (debugPublisher != nullptr && frameSet != nullptr &&
            debugPublisher->isEnabled(slam::kDebugReRecognition)) {
            if (const cv::Mat* image = slam::frameImageMatrix(*frameSet, 0, frameScratch))
                debugPublisher->publishImage(slam::kDebugReRecognition,
                                             reRecognition->debugImage(*image));
        }
        // Looked up again by id, so a recognised key frame that the map does not hold counts as no
        // loop.
        const slam::KeyFrame* old =
            r.keyFrame != nullptr ? map->findKeyFrame(r.keyFrame->id, false) : nullptr;
        if (old == nullptr)
            return false;
        // Recognised at its own pose the key frame needs no correction: the
        // closure is only checked.
        const int window = static_cast<int>(slamParameters->loopClosureMaxKeyFrameGap *
                                            slamParameters->keyframeCandidateInterval);
        const bool closed = loopClosureOptimizer->closeLoop(
            *map, newest, *old, nullptr, r.matches, !r.matchedWithPriorPose, window, r.statistics);
        if (debugPublisher != nullptr)
            debugPublisher->setLoopClosureStage(closed ? kStageClosureApplied
                                                       : kStageClosureRejected);
        // Matches of a rejected closure are removed, so they are not published as if a loop had
        // been closed.
        if (!closed) {
            r.matches.clear();
            return false;
        }
        // A null key frame makes optimizeAfterStep choose mode 0 even though a loop was found.
        matched = r.matchedWithPriorPose ? nullptr : old;
        return true;
    }

    // Takes effect once. The alignment is copied into the response before the aligner is
    // destroyed, and the null aligner turns later calls into no-ops.
    void alignToAbsoluteFrame(SlamToVioResponse& response) {
        if (!absolutePoseAligner ||
            absolutePoseAligner->update(*map) != AbsolutePoseAligner::kAligned)
            return;
        response.alignment = absolutePoseAligner->alignment();
        transformMap(*map, response.alignment);
        map->setAlignmentStatus(1);
        response.aligned = true;
        absolutePoseAligner.reset();
    }

    // Gravity alignment over the first steps, then the loop-closure or local
    // adjustment; false when the adjustment failed numerically.
    bool optimizeAfterStep(bool found, const slam::KeyFrame* matched) {
        // Only steps that reach an adjustment count. As the counter rises before the test,
        // gravityAlignmentSteps of 10 gives 9 alignments, at counts 1 to 9.
        if (map->keyFrameCount() > slamParameters->skippedInitialUpdates) {
            ++gravitySteps;
            if (gravitySteps < slamParameters->gravityAlignmentSteps)
                alignMapGravity(*map, false, slamParameters->gravityAlignmentWeight);
        }
        MapOptimizationArgs args;
        // Mode 3 is given the matched key frame, so it is chosen only when there is one.
        if (found && matched != nullptr) {
            args.mode = 3;
            args.loopClosureKeyFrame = matched;
        } else {
            args.mode = 0;
        }
        return optimizeMap(args) != slam::BundleAdjuster::kFailed;
    }

    // The key frames the VIO side shares with this side.
    slam::VariableIdSet sharedVariables;
    std::unique_ptr<slam::Deduplicator> deduplicator;
    std::unique_ptr<slam::LoopClosureOptimizer> loopClosureOptimizer;
    std::unique_ptr<slam::ReRecognition> reRecognition;
    std::unique_ptr<SlamMapCulling> slamMapCulling;
    std::unique_ptr<SlamResponseComputer> responseComputer;
    std::uint64_t stepCount = 0;
    std::uint64_t gravitySteps = 0;
    slam::ReRecognition::Result reRecognitionResult;
    // What the debug publication reads of the step's loop-closure search.
    slam::LoopClosureResult loop;
    slam::FrameScratch frameScratch;
    // Scratch for dropObservationsBehindCameras, kept as a member so its memory is reused between
    // steps.
    std::vector<int> pointIds;
};

}  // namespace

std::unique_ptr<SyncSlam> createSyncSlam(const odometry::Parameters& parameters,
                                         slam::DebugPublisher* debugPublisher) {
    // Empty parts carry an empty factory, for which the base substitutes the system solver.
    return std::make_unique<SyncSlamImpl>(parameters, debugPublisher, SyncSlamParts());
}

std::unique_ptr<SyncSlam> createSyncSlam(const odometry::Parameters& parameters,
                                         slam::DebugPublisher* debugPublisher,
                                         const SyncSlamParts& parts) {
    return std::make_unique<SyncSlamImpl>(parameters, debugPublisher, parts);
}

const slam::Map& syncSlamMap(const SyncSlam& slam) {
    // Accepts only objects made by createSyncSlam; for another SyncSlam the reference cast throws
    // std::bad_cast. The returned map belongs to the SLAM side and must not be used after it is
    // destroyed.
    return dynamic_cast<const SyncSlamImpl&>(slam).inspectMap();
}

}  // namespace aft
