/*
 * Marks tracks as outliers when their motion from the reference frames to the current frames does
 * not fit an estimated geometric model. A run first handles pairs of overlapping cameras, then the
 * remaining tracks of each single camera. Each group passes through the same three steps: collect
 * its tracks into scratch lists, estimate a model that fills the mask, and write the rejections
 * back. Because all groups share that scratch, one group must be finished before the next is
 * collected.
 */
#include "tracker/consensus/ransac_pipeline.hpp"

#include <random>

#include "parameters/parameters.hpp"
#include "tracker/consensus/rot_ransac.hpp"
#include "tracker/consensus/stereo_absolute_pose.hpp"
#include "tracker/consensus/stereo_upright_2p.hpp"
#include "tracker/consensus/two_view_estimation.hpp"
#include "tracker/frames/frame_set.hpp"
#include "util/check_ids.hpp"
#include "util/error.hpp"

namespace tracker {

RansacPipeline::~RansacPipeline() = default;

namespace {

enum class GroupOutcome {
    kVerified,    // the mask says which candidates the model accepts
    kRejected,    // the model failed: every candidate is rejected
    kUnverified,  // no model applies: the candidates stay as they are
};

// Accepts a null frame, so callers can test list entries directly before they dereference the
// camera.
bool hasCamera(const Frame* frame) {
    return frame != nullptr && frame->camera != nullptr;
}

class RansacPipelineImplementation : public RansacPipeline {
public:
    // Only a reference to the parameters is stored, so they must outlive this object. The switches
    // are read again on each run, but the upright estimator is created here or not at all.
    explicit RansacPipelineImplementation(const odometry::Parameters& parameters)
        : parameters(parameters),
          engine(parameters.tracker.ransacSeed),
          rotationRansac(RotRansac::create(parameters)),
          twoView(TwoViewEstimation::create(parameters)) {
        if (parameters.tracker.usePosePrediction)
            upright = StereoUpright2p::create(parameters);
    }

    void run(const std::vector<Feature>& referenceTracks, std::vector<Feature>& currentTracks,
             const std::vector<std::uint64_t>& referenceToCurrent,
             const std::vector<Frame*>& referenceFrames, const std::vector<Frame*>& currentFrames,
             const std::vector<OverlapRect>& overlapPairs, const PoseHints* poseHints) override {
        const odometry::ParametersTracker& p = parameters.tracker;
        if (!p.useAbsolutePoseRansac && !p.usePosePrediction && !p.useRotationRansac)
            return;
        // With one camera no pair satisfies a < b, and the single-camera estimate needs the
        // rotation switch, so there would be nothing to do.
        if (!p.useRotationRansac && referenceFrames.size() == 1)
            return;
        // Both checks guard plain indexing further down: the map is read by reference track, and
        // the current frames are read by reference camera index.
        util::check(referenceToCurrent.size() == referenceTracks.size(),
                    util::kCheckRansacTrackMap);
        util::check(currentFrames.size() >= referenceFrames.size(), util::kCheckRansacFrameLists);

        // Filled by the pair loop and read by the camera loop, so the pairs have to be processed
        // first.
        paired.assign(referenceTracks.size(), false);
        for (const OverlapRect& pair : overlapPairs) {
            const std::uint64_t a = pair.sourceIndex, b = pair.targetIndex;
            // Takes each pair in one order only: (0, 1) is used, while (1, 0) and (1, 1) are
            // skipped. Since a < b, checking b against the size covers a as well.
            if (!(a < b) || b >= referenceFrames.size())
                continue;
            collectPairGroup(referenceTracks, currentTracks, referenceToCurrent, a, b);
            if (candidates.empty())
                continue;
            const GroupOutcome outcome =
                estimatePairGroup({referenceFrames[a], referenceFrames[b]},
                                  {currentFrames[a], currentFrames[b]}, poseHints);
            // Two slots, because a pair's verdict applies to the observations in both cameras.
            applyOutcome(outcome, currentTracks, 2);
        }

        for (std::size_t g = 0; g < referenceFrames.size(); ++g) {
            collectCameraGroup(referenceTracks, currentTracks, referenceToCurrent, g);
            if (candidates.empty())
                continue;
            const GroupOutcome outcome = estimateCameraGroup(referenceFrames[g], currentFrames[g]);
            applyOutcome(outcome, currentTracks, 1);
        }
    }

    // Describes the last group that reached an estimator, not the whole run, and stays as it was
    // if none did. The next run may overwrite the referenced record.
    const Result& lastResult() const override { return final; }

private:
    void clearGroup() {
        candidates.clear();
        referenceA.clear();
        currentA.clear();
        referenceB.clear();
        currentB.clear();
    }

    void collectPairGroup(const std::vector<Feature>& referenceTracks,
                          const std::vector<Feature>& currentTracks,
                          const std::vector<std::uint64_t>& referenceToCurrent, std::uint64_t a,
                          std::uint64_t b) {
        clearGroup();
        for (std::size_t i = 0; i < referenceTracks.size(); ++i) {
            const std::size_t c = referenceToCurrent[i];
            const Feature& current = util::at(currentTracks, c);
            const Feature& reference = referenceTracks[i];
            if (current.cameraIndex[0] != static_cast<std::int64_t>(a) ||
                current.cameraIndex[1] != static_cast<std::int64_t>(b))
                continue;
            // The pair needs all four observations, two cameras at two times. A track that has
            // lost one of them is left for the single-camera pass.
            if (!Feature::isTracked(current.status[0]) || !Feature::isTracked(current.status[1]) ||
                !Feature::isTracked(reference.status[0]) ||
                !Feature::isTracked(reference.status[1]))
                continue;
            // The lists grow together, so entry k of candidates, of the four point lists and later
            // of the mask belongs to the same track.
            candidates.push_back(c);
            referenceA.push_back(reference.point[0]);
            currentA.push_back(current.point[0]);
            referenceB.push_back(reference.point[1]);
            currentB.push_back(current.point[1]);
            // Set before the estimate, so the single-camera pass skips this track even if the pair
            // ends up unverified.
            paired[i] = true;
        }
    }

    void collectCameraGroup(const std::vector<Feature>& referenceTracks,
                            const std::vector<Feature>& currentTracks,
                            const std::vector<std::uint64_t>& referenceToCurrent, std::size_t g) {
        clearGroup();
        for (std::size_t j = 0; j < referenceTracks.size(); ++j) {
            // What remains includes two-camera tracks that failed the pair's status test; they are
            // judged here by their first observation alone.
            if (paired[j])
                continue;
            const std::size_t c = referenceToCurrent[j];
            const Feature& current = util::at(currentTracks, c);
            if (current.cameraIndex[0] != static_cast<std::int64_t>(g) ||
                !Feature::isTracked(current.status[0]))
                continue;
            candidates.push_back(c);
            referenceA.push_back(referenceTracks[j].point[0]);
            currentA.push_back(current.point[0]);
        }
    }

    // Writes status 4 into the first `slots` observations of the rejected
    // candidates.
    void applyOutcome(GroupOutcome outcome, std::vector<Feature>& currentTracks, int slots) {
        if (outcome == GroupOutcome::kUnverified)
            return;
        for (std::size_t k = 0; k < candidates.size(); ++k) {
            // The mask counts only for a verified group. After a rejection it is ignored and all
            // candidates are marked.
            if (outcome == GroupOutcome::kVerified && mask[k])
                continue;
            Feature& track = currentTracks[candidates[k]];
            for (int s = 0; s < slots; ++s)
                track.status[s] = kStatusRansacOutlier;
        }
    }

    GroupOutcome estimatePairGroup(const std::array<const Frame*, 2>& reference,
                                   const std::array<const Frame*, 2>& current,
                                   const PoseHints* poseHints) {
        const odometry::ParametersTracker& p = parameters.tracker;
        mask.assign(candidates.size(), false);
        const bool framesPresent = hasCamera(reference[0]) && hasCamera(reference[1]) &&
                                   hasCamera(current[0]) && hasCamera(current[1]);
        if (!framesPresent)
            return GroupOutcome::kUnverified;
        // These hold pointers to the scratch lists, whose contents last only until the next group
        // is collected.
        const PointListPair cameraA{&referenceA, &currentA}, cameraB{&referenceB, &currentB};
        // The order sets the priority: absolute pose if enabled, then the upright model if hints
        // were given, then the first camera on its own.
        if (p.useAbsolutePoseRansac) {
            // Created on first use and kept, so runs without this method never pay for it.
            if (!absolutePose)
                absolutePose = StereoAbsolutePose::create(parameters);
            return absolutePose->estimate(reference, *current[0], cameraA, cameraB, final, mask)
                       ? GroupOutcome::kVerified
                       : GroupOutcome::kRejected;
        }
        // The estimator is tested as well as the switch, since it exists only if the switch was on
        // at construction.
        if (p.usePosePrediction && upright && poseHints) {
            return upright->estimate(reference, current, cameraA, cameraB, *poseHints, final, mask)
                       ? GroupOutcome::kVerified
                       : GroupOutcome::kRejected;
        }
        // Only the first camera's points are examined here, yet run applies the verdict to both
        // observations.
        return estimateCameraGroup(reference[0], current[0]);
    }

    GroupOutcome estimateCameraGroup(const Frame* reference, const Frame* current) {
        mask.assign(candidates.size(), false);
        if (!parameters.tracker.useRotationRansac || !hasCamera(reference) || !hasCamera(current))
            return GroupOutcome::kUnverified;
        chooseRotationOrTwoView(*reference->camera, *current->camera);
        // Neither model reached the minimum inlier ratio, which costs the group all its
        // candidates. A missing camera, in contrast, leaves them untouched above.
        if (final.kind == kRansacModelNone)
            return GroupOutcome::kRejected;
        for (std::size_t k = 0; k < candidates.size(); ++k)
            mask[k] = final.status[k] == kStatusTracked;
        return GroupOutcome::kVerified;
    }

    // Leaves in final whichever of the two models explains the group better, or an empty record if
    // neither suffices. The group must not be empty, because the inlier counts are divided by its
    // size; run skips empty groups.
    void chooseRotationOrTwoView(const Camera& referenceCamera, const Camera& currentCamera) {
        const odometry::ParametersTracker& p = parameters.tracker;
        const std::size_t n = candidates.size();
        const double count = static_cast<double>(n);
        // Reset even when no rotation is estimated: with a single candidate the count must read 0,
        // not the value from an earlier group.
        rotation.status.assign(n, kStatusTracked);
        rotation.inlierCount = 0;
        rotation.kind = kRansacModelNone;
        if (n >= 2) {
            std::size_t inliers = 0;
            rotationRansac->run(referenceA, currentA, referenceCamera, currentCamera,
                                rotation.status, inliers, engine);
            rotation.inlierCount = inliers;
            rotation.kind = kRansacModelRotation;
        }
        const double rotationInliers = static_cast<double>(rotation.inlierCount);
        // With a ratio of 0.9 and 100 candidates, 91 rotation inliers are dominant and 90 are not.
        // A dominant rotation skips the two-view estimate altogether.
        const bool dominant = rotationInliers > count * p.rotationDominanceRatio;
        const bool twoViewFound =
            !dominant &&
            twoView->estimate(referenceA, currentA, referenceCamera, currentCamera, twoViewResult);
        // The estimate was skipped, so the record would otherwise still hold an earlier group's
        // result.
        if (dominant) {
            twoViewResult.status.clear();
            twoViewResult.inlierCount = 0;
            twoViewResult.kind = kRansacModelNone;
        }
        const double twoViewInliers = static_cast<double>(twoViewResult.inlierCount);
        const bool twoViewAcceptable =
            twoViewFound && twoViewInliers / count >= p.ransacMinInlierRatio;
        const bool rotationAcceptable = n >= 2 && rotationInliers / count >= p.ransacMinInlierRatio;
        if (twoViewAcceptable && rotationAcceptable) {
            // With a preference ratio of 0.8 and 50 two-view inliers, a rotation with 41 inliers
            // wins although it explains fewer points; one with 40 does not.
            const bool preferRotation =
                dominant || rotationInliers > twoViewInliers * p.rotationPreferenceRatio;
            // Copied and not moved, so the source records keep their status storage for the next
            // group.
            final = preferRotation ? rotation : twoViewResult;
        } else if (rotationAcceptable) {
            final = rotation;
        } else if (twoViewAcceptable) {
            final = twoViewResult;
        } else {
            // Cleared in place: assigning a fresh record would drop the
            // status list's storage, and the next accepted model would
            // allocate it again.
            final.kind = kRansacModelNone;
            final.inlierCount = 0;
            final.status.clear();
        }
    }

    const odometry::Parameters& parameters;
    // Seeded once at construction and not again by run.
    std::mt19937 engine;
    std::unique_ptr<RotRansac> rotationRansac;
    std::unique_ptr<StereoUpright2p> upright;
    // The word final is special only in certain declarations, so it is a legal member name. The
    // other two hold the competing models until one is copied into it.
    Result final, rotation, twoViewResult;
    std::unique_ptr<TwoViewEstimation> twoView;
    std::unique_ptr<StereoAbsolutePose> absolutePose;
    // Scratch of the group being estimated, kept between calls.
    std::vector<std::size_t> candidates;  // positions in the current tracks
    std::vector<Feature::Point> referenceA, currentA, referenceB, currentB;
    std::vector<bool> paired;  // per reference track: taken by a pair group
    std::vector<bool> mask;    // per candidate: accepted by the model
};

}  // namespace

std::unique_ptr<RansacPipeline> RansacPipeline::create(const odometry::Parameters& parameters) {
    return std::make_unique<RansacPipelineImplementation>(parameters);
}

}  // namespace tracker
