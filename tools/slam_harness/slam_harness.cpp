/*
 * Drives a SLAM back-end one key frame per call, so that a benchmark can time and inspect each
 * step. An input becomes a candidate key frame, which is matched against the map by loop closure,
 * local map tracking or, after a kidnap, relocalisation. A candidate that gets through is
 * committed, bundle adjusted, followed by a decision on whether its predecessor stays, and finally
 * fed back as the odometry correction. A candidate that cannot be relocalised is discarded,
 * leaving the harness lost for the next input. Single relocalisation trials borrow the same map
 * but use their own creator and localizer, and drop their candidate at the end.
 */
#include "tools/slam_harness/slam_harness.hpp"

#include <cmath>
#include <ctime>

#include "slam/bundle_adjuster.hpp"
#include "slam/map_points/deduplicator.hpp"
#include "slam/mapping/key_frame_creator.hpp"
#include "slam/mapping/localizers.hpp"
#include "slam/mapping/loop_closure_optimizer.hpp"
#include "slam/mapping/map_culling.hpp"
#include "slam/mapping/pose_optimizer.hpp"
#include "slam/mapping/re_recognition.hpp"
#include "util/warning.hpp"

namespace slam_harness {

namespace {

// Thread CPU time: the figures stay meaningful on a loaded machine.
double cpuNow() {
    // This clock counts the calling thread alone: both ends of an interval must be read on the
    // same thread, and work done on other threads is not in the figure.
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

double since(double start) {
    return cpuNow() - start;
}

// The viewing direction of a key frame: the third column of its rotation.
Eigen::Vector3d viewDirection(const slam::KeyFrame& k) {
    // Normalised first because keyFrameDecision reads the dot product of two such vectors as a
    // cosine, which holds only for unit columns.
    return util::SE3::rotationMatrix(util::SE3::normalized(k.pose)).col(2);
}

}  // namespace

struct SlamHarness::Impl {
    // The slam reference must bind to the member copy of the parameters, hence this->parameters:
    // the constructor argument of the same name hides the member and may not outlive the call.
    Impl(const odometry::Parameters& parameters, const tracker::FrameSet& first,
         const Options& options)
        : parameters(parameters),
          slam(this->parameters.slam),
          options(options),
          map(slam::createMap()),
          keyFrameCreator(
              slam::createKeyFrameCreator(nextMapPointId, first, this->parameters, nullptr)),
          trialCreator(
              slam::createKeyFrameCreator(trialMapPointId, first, this->parameters, nullptr)),
          poseOptimizer(slam::createPoseOptimizer(this->parameters)),
          deduplicator(slam::createDeduplicator(slam)),
          loopClosureOptimizer(
              slam::createLoopClosureOptimizer(*deduplicator, this->parameters, nullptr)),
          reRecognition(slam::createReRecognition(this->parameters, nullptr)),
          mapCulling(slam::createMapCulling(slam)),
          localizer(slam::createLocalizer(*reRecognition)),
          bundleAdjuster(slam::createBundleAdjuster(this->parameters)),
          trialReRecognition(slam::createReRecognition(this->parameters, nullptr)),
          trialLocalizer(slam::createLocalizer(*trialReRecognition)) {
        // Trial candidates are created in the same map as the run's key frames, so their ids start
        // at 1 << 29 = 536870912 to keep clear of those counted up by the run.
        trialCreator->setNextKeyFrameId(kTrialKeyFrameId);
    }

    // Pose optimisation, then the points the key frame alone sees placed by
    // their depth at the new pose; the others count when they carry
    // descriptors.
    bool localMapTracking(slam::KeyFrame& k, bool relaxed) {
        if (!poseOptimizer->optimizePose(*map, k, false))
            return false;
        // Counts the points that tie the key frame to the rest of the map. A point with a single
        // observation is seen by this key frame alone, so it is no evidence of agreement and is
        // only repositioned; if its depth gives no position, the old one stays.
        unsigned count = 0;
        for (slam::MapPointObservation& o : map->keyFrameObservations(k.id)) {
            if (map->mapPointObservationCount(o.mapPointId) <= 1) {
                Eigen::Vector3d p;
                if (o.pointFromDepth(k.pose, *map, p))
                    map->getMapPoint(o.mapPointId).position = p;
                continue;
            }
            count += map->hasMapPointDescriptors(o.mapPointId);
        }
        // The limit is inclusive: at 10, ten shared points with descriptors pass and nine fail.
        // Relocalisation asks for the relaxed limit, ordinary tracking for the other.
        return count >= (relaxed ? slam.reRecognitionMinKeyFrameVotes : slam.trackingMinMapPoints);
    }

    // The matched old points replace the candidate's own: the candidate
    // moves to the recognised pose and observes the old points, whose
    // positions the map already knows.
    void mergeRecognized(slam::KeyFrame& k, const slam::ReRecognition::Result& result) {
        // In this branch the matches are used as they come and the pose is not set here.
        if (!options.keepOldPointsOnRelocalization) {
            deduplicator->deduplicate(*map, result.matches);
            return;
        }
        k.pose = result.pose;
        // Query and train trade places to reverse the direction of the merge: a match with query 7
        // and train 42 goes in as query 42 and train 7. The buffer is reused between calls, so it
        // has to be emptied first.
        swapped.clear();
        for (const cv::DMatch& m : result.matches)
            swapped.emplace_back(m.trainIdx, m.queryIdx, -1, m.distance);
        deduplicator->deduplicate(*map, swapped);
    }

    // Tries re-recognition first, then the localizer, which is the only route until something has
    // been tracked once. The failure count covers consecutive empty searches; a search with
    // matches resets it even if tracking then fails.
    bool relocalize(slam::KeyFrame& k) {
        const util::SE3 saved = k.pose;
        const slam::Camera& camera = map->getCamera(0);
        if (everLocalized) {
            reRecognition->matchMapPointsOutsideLocalMap(*map, k, camera, false, true, result);
            if (result.matches.empty()) {
                ++reRecognitionFailures;
            } else {
                reRecognitionFailures = 0;
                mergeRecognized(k, result);
                if (localMapTracking(k, true))
                    return localizedNow();
            }
        }
        // The count already includes this call's search: with a limit of 3, the third empty search
        // in a row brings in the localizer within the same call, and so does each further empty
        // one until a success resets the count.
        if (!everLocalized || reRecognitionFailures >= slam.relocalizationFailureLimit) {
            if (localizer->localize(*map, camera, result)) {
                mergeRecognized(k, result);
                if (localMapTracking(k, true))
                    return localizedNow();
            }
        }
        // Only the pose is put back here; process discards the candidate itself when this returns
        // false.
        k.pose = saved;
        return false;
    }

    // Returns true in every case so that relocalize can return it directly. Clearing the count
    // makes the next loss start from zero.
    bool localizedNow() {
        localized = everLocalized = true;
        reRecognitionFailures = 0;
        return true;
    }

    // True when a loop was closed.
    bool closeLoop(slam::KeyFrame& k, StepRecord& record) {
        // The search runs before the loopClosure setting is tested, so its time is in the step's
        // figures even with closure switched off.
        reRecognition->matchMapPointsOutsideLocalMap(*map, k, map->getCamera(0), false, true,
                                                     result);
        if (result.matches.empty() || result.keyFrame == nullptr || !slam.loopClosure)
            return false;
        const slam::KeyFrame& old = *result.keyFrame;
        // Filled in before the gate below, so that a rejected closure still leaves its correction
        // and path length in the record.
        record.recognizedKeyFrameId = old.id;
        record.correctionDistance = (result.pose.translation - k.pose.translation).norm();
        record.correctionDegrees =
            result.pose.rotation.angularDistance(k.pose.rotation) * 180.0 / M_PI;
        record.pathSinceRecognized = keyFramePath(old.id, k);
        // The allowed correction grows with the path travelled since the recognised key frame, as
        // drift does. With a base of 0.5, a fraction of 0.02 and a path of 100, up to 2.5 passes.
        // Exceeding either the distance or the angle rejects the closure; a negative fraction
        // turns off both tests.
        if (options.closureDriftFraction >= 0 &&
            (record.correctionDistance >
                 options.closureBaseDistance +
                     options.closureDriftFraction * record.pathSinceRecognized ||
             record.correctionDegrees >
                 options.closureBaseDegrees +
                     options.closureDriftDegreesPerMetre * record.pathSinceRecognized)) {
            record.correctionRejected = true;
            return false;
        }
        slam::DebugPublisher::CurrentLoopClosureStats stats;
        if (!loopClosureOptimizer->closeLoop(*map, k, old, nullptr, result.matches, true,
                                             static_cast<int>(slam.loopClosureMaxKeyFrameGap),
                                             stats))
            return false;
        // The link is added only after the optimiser succeeds, and its relative pose is computed
        // from the poses as they stand then. It also makes keyFrameDecision keep this key frame at
        // the next step.
        slam::LoopClosureLink& link = map->addLoopClosureLink(k.id, old.id);
        link.from = k.id;
        link.to = old.id;
        link.relativePose = util::SE3::compose(util::SE3::inverse(old.pose), k.pose);
        link.statistics = scaledLinkStatistics(k);
        link.weight = 1.0;
        return true;
    }

    // The length of the key-frame chain (by id) from `from` to `k`.
    double keyFramePath(int from, const slam::KeyFrame& k) const {
        // Sums the straight legs between successive key frames, which relies on the map iterating
        // by ascending id. Key frames at 0, 3 and 5 m with k at 6 m give 3 + 2 + 1 = 6. With no
        // key frame from the given id on, the result is 0.
        double length = 0;
        const slam::KeyFrame* last = nullptr;
        for (const auto& entry : map->keyFrames()) {
            if (entry.first < from)
                continue;
            if (last != nullptr)
                length += (entry.second.pose.translation - last->pose.translation).norm();
            last = &entry.second;
        }
        if (last != nullptr)
            length += (k.pose.translation - last->pose.translation).norm();
        return length;
    }

    // Scales a copy, so the odometry link keeps its own statistics. Without a predecessor or a
    // link to it, all entries stay zero.
    slam::LinkStatistics scaledLinkStatistics(const slam::KeyFrame& k) const {
        slam::LinkStatistics s{};
        if (k.previous != nullptr && map->hasOdometryLink(k.previous->id, k.id))
            s = map->getOdometryLink(k.previous->id, k.id).statistics();
        for (float& v : s)
            v *= slam.loopClosureLinkStatisticsScale;
        return s;
    }

    // Keep a key frame unless an older one stands near it looking the same
    // way.
    bool keyFrameDecision(const slam::KeyFrame& k) const {
        // A key frame at the end of a loop closure link is kept wherever it stands, since dropping
        // it would take away an end of that link.
        if (!map->loopClosureLinks(k.id).empty())
            return true;
        // A larger cosine means a smaller angle: for 10 degrees the limit is about 0.985, and a
        // dot product at or above it counts as the same direction. Distances are compared squared;
        // the test is strict, so a merge distance of 0 drops nothing.
        const float c = static_cast<float>(std::cos(slam.stationaryKeyFrameAngle * M_PI / 180));
        const float d2 = slam.stationaryMergeDistance * slam.stationaryMergeDistance;
        const Eigen::Vector3d view = viewDirection(k);
        for (const auto& entry : map->keyFrames()) {
            // Ids ascend, so everything from here on is k itself or newer.
            if (entry.first >= k.id)
                break;
            const slam::KeyFrame& j = entry.second;
            if (static_cast<float>(view.dot(viewDirection(j))) >= c &&
                static_cast<float>((k.pose.translation - j.pose.translation).squaredNorm()) < d2)
                return false;
        }
        return true;
    }

    // When both odometry links around k exist they are joined into one from its predecessor to
    // next, which keeps the chain unbroken; otherwise k is simply removed. The caller should not
    // use k afterwards.
    void removeOrMergeKeyFrame(int next, const slam::KeyFrame& k) {
        const slam::KeyFrame* p = k.previous;
        if (p != nullptr && map->hasOdometryLink(p->id, k.id) && map->hasOdometryLink(k.id, next))
            slam::mergeOdometryLinks(p->id, k.id, next, *map);
        else
            map->removeKeyFrame(k.id, false);
    }

    StepRecord process(const slam::Slam::Input& input) {
        const double start = cpuNow();
        StepRecord record;
        record.frameNumber = input.frameNumber;
        keyFrameCreator->createKeyFrame(*map, input, !localized);
        slam::KeyFrame* candidate = map->candidateKeyFrame();
        record.keyFrameId = candidate->id;
        record.time = candidate->time;
        record.createdPose = candidate->pose;
        // Kept as an id rather than a pointer, because the predecessor is looked up again after
        // the commit and may be gone by then.
        const int previousId = candidate->previous ? candidate->previous->id : -1;
        // Set when relocalisation, a closure or the removal of the predecessor intervenes;
        // updateOdometryCorrection receives it at the end.
        bool poseCorrected = false;
        bool continueStep = true;

        if (!localized) {
            record.relocalized = relocalize(*candidate);
            record.tracked = record.relocalized;
            poseCorrected = record.relocalized;
            continueStep = record.relocalized;
        } else {
            const double lc = cpuNow();
            record.loopClosed = closeLoop(*candidate, record);
            record.reRecognitionSeconds = since(lc);
            poseCorrected = record.loopClosed;
            // A closed loop takes the place of local map tracking. Failed tracking does not stop
            // the step: the candidate is still committed and the harness stays localized.
            if (!record.loopClosed && slam.localMapTracking)
                record.tracked = localMapTracking(*candidate, false);
            if (record.tracked)
                everLocalized = true;
        }

        // Still lost: nothing enters the map, and the pending odometry link is reset along with
        // the candidate it led to. The step is recorded all the same, with committed left unset.
        if (!continueStep) {
            map->discardCandidateKeyFrame();
            keyFrameCreator->resetPendingOdometryLink();
            record.seconds = since(start);
            steps.push_back(record);
            return record;
        }

        slam::KeyFrame& k = map->commitCandidateKeyFrame();
        record.committed = true;
        if (!slam.fixedMap && slam.localBundleAdjustment) {
            if (bundleAdjuster->localBundleAdjustment(*map, -1, {}) ==
                slam::BundleAdjuster::kFailed)
                util::warn("SLAM back-end: numerical error");
        }
        // The predecessor is judged one step late, because only now does it have a successor to
        // which its odometry link can be joined. A fixed map drops it regardless of
        // keyFrameDecision; old key frames are culled only when it stays.
        if (previousId >= 0) {
            if (const slam::KeyFrame* previous = map->findKeyFrame(previousId, false)) {
                mapCulling->cullPreviousKeyFrame(*map, *previous);
                if (slam.fixedMap || !keyFrameDecision(*previous)) {
                    removeOrMergeKeyFrame(k.id, *previous);
                    poseCorrected = true;
                    record.previousDropped = true;
                } else {
                    mapCulling->cullOldKeyFrame(*map);
                }
            }
        }
        // Comes after bundle adjustment and culling, so that the correction is taken from the pose
        // this step ends with.
        keyFrameCreator->updateOdometryCorrection(k.pose, poseCorrected);
        keyFrameCreator->resetPendingOdometryLink();
        record.finalPose = k.pose;
        record.seconds = since(start);
        steps.push_back(record);
        return record;
    }

    bool relocalizeOnce(const slam::Slam::Input& input, const util::SE3& startPose, util::SE3& pose,
                        int& keyFrameId) {
        trialCreator->createKeyFrame(*map, input, true);
        slam::KeyFrame& k = *map->candidateKeyFrame();
        // Carries the candidate's own points along to the start pose, so they keep their place
        // relative to the camera. Without rotation, a camera moved from x = 2 to x = 10 takes a
        // point at x = 5 to 13, still 3 away. Points with other observers belong to the map and
        // stay put. This must be computed before k.pose is overwritten.
        const util::SE3 move = util::SE3::compose(startPose, util::SE3::inverse(k.pose));
        for (const int id : map->observedMapPointIds(k.id))
            if (map->mapPointObservationCount(id) == 1) {
                Eigen::Vector3d& p = map->getMapPoint(id).position;
                p = util::SE3::transformPoint(move, p);
            }
        k.pose = k.vioPose = startPose;
        const bool ok = trialLocalizer->localize(*map, map->getCamera(0), result);
        // Read out before the candidate is discarded, since k refers to it. The pose is handed
        // back on failure too, whereas the id is then -1.
        pose = k.pose;
        keyFrameId = ok && result.keyFrame != nullptr ? result.keyFrame->id : -1;
        // The candidate's own points go with it.
        map->discardCandidateKeyFrame();
        trialCreator->resetPendingOdometryLink();
        return ok;
    }

    const odometry::Parameters parameters;
    // Refers into the member above, which must therefore be declared, and so constructed, first.
    const odometry::ParametersSlam& slam;
    const Options options;
    int nextMapPointId = 1;
    // The trials' own numbering, far from the map's.
    static constexpr int kTrialKeyFrameId = 1 << 29;
    int trialMapPointId = 1 << 29;
    std::unique_ptr<slam::Map> map;
    std::unique_ptr<slam::KeyFrameCreator> keyFrameCreator;
    // A creator of its own for relocalizeOnce, so that the run's creator
    // keeps its trail position, track links and numbering (with the
    // re-recognition and localizer below, the trials leave the run as it
    // would have gone without them).
    std::unique_ptr<slam::KeyFrameCreator> trialCreator;
    std::unique_ptr<slam::PoseOptimizer> poseOptimizer;
    std::unique_ptr<slam::Deduplicator> deduplicator;
    std::unique_ptr<slam::LoopClosureOptimizer> loopClosureOptimizer;
    std::unique_ptr<slam::ReRecognition> reRecognition;
    std::unique_ptr<slam::MapCulling> mapCulling;
    // Built on reRecognition, so it has to be declared after it: members are destroyed in reverse
    // order, and the localizer then goes first.
    std::unique_ptr<slam::Localizer> localizer;
    std::unique_ptr<slam::BundleAdjuster> bundleAdjuster;
    // Re-recognition of its own for the trials: its sample consensus draws
    // from a random sequence that the run's must not see advanced.
    std::unique_ptr<slam::ReRecognition> trialReRecognition;
    std::unique_ptr<slam::Localizer> trialLocalizer;
    // Starts true so that the first inputs build the map instead of searching an empty one. Only
    // kidnap clears it, and only a successful relocalisation sets it again.
    bool localized = true;
    // Set by the first successful tracking and never cleared, not even by kidnap.
    bool everLocalized = false;
    unsigned reRecognitionFailures = 0;
    // Scratch shared by relocalize, closeLoop and relocalizeOnce; each search reuses it, so
    // nothing in it should be relied on across calls.
    slam::ReRecognition::Result result;
    std::vector<cv::DMatch> swapped;
    std::vector<StepRecord> steps;
};

SlamHarness::SlamHarness(const odometry::Parameters& parameters,
                         const tracker::FrameSet& firstFrameSet, const Options& options)
    : impl(std::make_unique<Impl>(parameters, firstFrameSet, options)) {}

// Defined here, where Impl is complete, because destroying a unique_ptr to it needs the full type.
SlamHarness::~SlamHarness() = default;

StepRecord SlamHarness::process(const slam::Slam::Input& input) {
    return impl->process(input);
}

void SlamHarness::kidnap() {
    // The map and the odometry state stay as they are; each later process call tries to relocalise
    // until one succeeds.
    impl->localized = false;
}

bool SlamHarness::relocalizeOnce(const slam::Slam::Input& input, const util::SE3& startPose,
                                 util::SE3& pose, int& keyFrameId) {
    return impl->relocalizeOnce(input, startPose, pose, keyFrameId);
}

// Not part of process: the caller decides when to run it, and gets the adjuster's return value
// unchanged.
int SlamHarness::globalBundleAdjustment() {
    return impl->bundleAdjuster->globalBundleAdjustment(*impl->map);
}

const slam::Map& SlamHarness::map() const {
    return *impl->map;
}

// The live map, not a copy: changes made through it are seen by the next step.
slam::Map& SlamHarness::map() {
    return *impl->map;
}

bool SlamHarness::localized() const {
    return impl->localized;
}

}  // namespace slam_harness
