/*
 * Finds a camera pose by running a robust estimate first and then improving it on the inliers.
 * find drives the stages: the RANSAC result fills the inlier list and a first pose, refine
 * replaces that pose with a chosen and polished DLS solution, and align computes it afresh from
 * 3-D point pairs when refine gives none. Poses map reference to camera coordinates throughout.
 * nearestCameraCentre and alignmentRadius hold the selection rules of the two later stages.
 */
#include "util/find_pose.hpp"

#include <algorithm>
#include <limits>

#include <Eigen/Geometry>
#include <Eigen/LU>

#include "util/check_ids.hpp"
#include "util/consensus/pose_estimators.hpp"
#include "util/consensus/reusable_absolute_pose_estimator.hpp"
#include "util/error.hpp"
#include "util/kabsch.hpp"
#include "util/reprojection_refinement.hpp"

namespace util {

FindPose::~FindPose() = default;

namespace {

using consensus::FeatureCorrespondence2D3D;

// Distances below this count as this in the harmonic mean.
constexpr double kMinimumPointDistance = 0.001;
// The fewest inliers the DLS stage runs on.
constexpr std::size_t kDlsMinimumInliers = 4;

Eigen::Matrix4d poseMatrix(const Eigen::Matrix3d& rotation, const Eigen::Vector3d& translation) {
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    pose.topLeftCorner<3, 3>() = rotation;
    pose.topRightCorner<3, 1>() = translation;
    return pose;
}

// For x_cam = R·x + t the centre is -Rᵀ·t, the translation column of the inverse. An unrotated
// pose with t = (0, 0, 2) has its centre at (0, 0, -2).
Eigen::Vector3d cameraCentre(const Eigen::Matrix4d& referenceToCamera) {
    return referenceToCamera.inverse().topRightCorner<3, 1>();
}

// Carries state from call to call: the estimator, the scratch vectors and a random generator that
// moves on with each DLS run. Calls on one object must therefore not overlap, and repeating a call
// with the same input may draw different numbers.
class FindPoseImplementation : public FindPose {
public:
    FindPoseImplementation(const Settings& settings, int minimumInliers, bool relaxed)
        : settings(settings), minimumInliers(minimumInliers) {
        util::check(minimumInliers > 0, util::kCheckFindPoseMinimumInliers);
        ransacParameters.rng = std::make_shared<consensus::RandomGenerator>(settings.seed);
        ransacParameters.errorThreshold = settings.errorThreshold;
        ransacParameters.failureProbability = settings.failureProbability;
        ransacParameters.minInlierRatio =
            relaxed ? settings.relaxedMinInlierRatio : settings.minInlierRatio;
        ransacParameters.minIterations = settings.minIterations;
        ransacParameters.maxIterations = settings.maxIterations;
        ransacParameters.useMle = settings.useMle;
    }

    bool find(const std::vector<FeatureCorrespondence2D3D>& correspondences,
              const std::vector<Eigen::Vector3d>& cameraPoints, const Eigen::Matrix4d& prior,
              Result& result, int ransacType) override {
        util::check(cameraPoints.size() == correspondences.size(),
                    util::kCheckFindPoseCameraPoints);
        const std::size_t n = correspondences.size();
        // The constructor has checked that the minimum is positive, so the cast cannot wrap.
        if (n < static_cast<std::size_t>(minimumInliers))
            return false;
        result = Result();
        // Reached with a minimum of 1 or 2: fewer than three pairs cannot fix an absolute pose.
        // The result has already been reset by then.
        if (n < 3)
            return false;
        if (!estimator)
            estimator = consensus::ReusableCalibratedAbsolutePoseEstimator::create(ransacParameters,
                                                                                   ransacType);

        consensus::CalibratedAbsolutePose ransacPose;
        consensus::SampleConsensusSummary summary;
        if (!estimator->estimate(correspondences, ransacPose, summary))
            return false;
        result.inliers = summary.inliers;
        if (result.inliers.size() < static_cast<std::size_t>(minimumInliers))
            return false;
        // The estimator reports the camera's position c in the reference frame, while the pose
        // needs the translation of x_cam = R·x + t, hence t = -R·c.
        result.pose = poseMatrix(ransacPose.rotation, -ransacPose.rotation * ransacPose.position);
        result.ransacPose = result.pose.cast<float>();

        // A failed refine leaves result.pose untouched, so the RANSAC pose is still there for the
        // steps below.
        if (settings.dlsRefinement && result.inliers.size() >= kDlsMinimumInliers &&
            refine(correspondences, prior, result))
            return true;
        if (settings.alignmentFallback)
            return align(correspondences, cameraPoints, result);
        // Without the fallback, the RANSAC pose counts as an answer only if the DLS stage was
        // switched off. If that stage was wanted but had too few inliers or kept no solution, the
        // call fails, although result still holds the RANSAC pose and inliers.
        return !settings.dlsRefinement;
    }

private:
    // The DLS stage; true when a candidate put every inlier in front.
    bool refine(const std::vector<FeatureCorrespondence2D3D>& correspondences,
                const Eigen::Matrix4d& prior, Result& result) {
        features.clear();
        referencePoints.clear();
        // Both lists are filled in the same order, so entry k of one belongs to entry k of the
        // other.
        for (int i : result.inliers) {
            features.push_back(correspondences[static_cast<std::size_t>(i)].feature);
            referencePoints.push_back(correspondences[static_cast<std::size_t>(i)].worldPoint);
        }
        consensus::RandomGenerator& rng = *ransacParameters.rng;
        Eigen::Quaterniond randomRotation;
        randomRotation.w() = rng.uniform(-1.0, 1.0);
        randomRotation.x() = rng.uniform(-1.0, 1.0);
        randomRotation.y() = rng.uniform(-1.0, 1.0);
        randomRotation.z() = rng.uniform(-1.0, 1.0);
        // A zero quaternion describes no rotation. The negated comparison sends a NaN norm to the
        // identity as well.
        if (!(randomRotation.norm() > 0.0))
            randomRotation = Eigen::Quaterniond::Identity();
        consensus::solveDlsPnp(features, referencePoints, randomRotation, dlsRotations,
                               dlsTranslations);

        candidates.clear();
        for (std::size_t k = 0; k < dlsRotations.size(); ++k) {
            const Eigen::Matrix4d t =
                poseMatrix(dlsRotations[k].toRotationMatrix(), dlsTranslations[k]);
            // The third component of R·x + t is the point's depth. A depth of exactly 0 passes,
            // while a NaN fails the comparison and drops the solution.
            const bool inFront = std::all_of(
                referencePoints.begin(), referencePoints.end(), [&](const Eigen::Vector3d& x) {
                    return (t.topLeftCorner<3, 3>() * x + t.topRightCorner<3, 1>()).z() >= 0.0;
                });
            if (inFront)
                candidates.push_back(t);
        }
        if (candidates.empty())
            return false;
        // The list is not empty here, so the returned index is valid.
        const std::size_t best = nearestCameraCentre(candidates, prior);
        result.pose = candidates[best];
        // Runs after the choice, so only one solution is polished, and the prior affects the
        // outcome through that choice alone.
        if (settings.reprojectionRefinement)
            refinePoseByReprojection(correspondences, result.inliers, result.pose);
        result.refined = true;
        return true;
    }

    // The 3-D/3-D alignment stage.
    bool align(const std::vector<FeatureCorrespondence2D3D>& correspondences,
               const std::vector<Eigen::Vector3d>& cameraPoints, Result& result) {
        // The radius comes from all correspondences, outliers included, but is applied to the
        // inliers only.
        const double limit = alignmentRadius(correspondences);
        const double limitSquared = limit * limit;

        kept.clear();
        for (int i : result.inliers) {
            const std::size_t k = static_cast<std::size_t>(i);
            if (correspondences[k].worldPoint.squaredNorm() <= limitSquared &&
                cameraPoints[k].squaredNorm() <= limitSquared)
                kept.push_back(k);
        }
        // The distance limit may have removed inliers, so the minimum is tested again. On failure
        // the earlier pose stays in result and aligned stays false.
        if (kept.size() < static_cast<std::size_t>(minimumInliers))
            return false;

        Eigen::Vector3d meanReference = Eigen::Vector3d::Zero();
        Eigen::Vector3d meanCamera = Eigen::Vector3d::Zero();
        for (std::size_t k : kept) {
            meanReference += correspondences[k].worldPoint;
            meanCamera += cameraPoints[k];
        }
        meanReference /= static_cast<double>(kept.size());
        meanCamera /= static_cast<double>(kept.size());
        // Sums the products of centred pairs, reference point on the left and camera point on the
        // right. Swapping the two would transpose h and yield the inverse rotation.
        Eigen::Matrix3d h = Eigen::Matrix3d::Zero();
        for (std::size_t k : kept)
            h += (correspondences[k].worldPoint - meanReference) *
                 (cameraPoints[k] - meanCamera).transpose();

        const Eigen::Matrix3d rotation = util::kabschRotation(h);
        // The translation is chosen so that the rotated mean of the reference points lands on the
        // mean of the camera points.
        result.pose = poseMatrix(rotation, meanCamera - rotation * meanReference);
        result.aligned = true;
        result.alignedPose = result.pose.cast<float>();
        return true;
    }

    const Settings settings;
    const int minimumInliers;
    consensus::SampleConsensusParameters ransacParameters;
    // Null until the first call with enough correspondences.
    std::unique_ptr<consensus::ReusableCalibratedAbsolutePoseEstimator> estimator;
    // Scratch, kept between calls.
    std::vector<Eigen::Vector2d> features;
    std::vector<Eigen::Vector3d> referencePoints;
    std::vector<Eigen::Quaterniond> dlsRotations;
    std::vector<Eigen::Vector3d> dlsTranslations;
    std::vector<Eigen::Matrix4d> candidates;
    // Indices into the correspondences, not positions in the inlier list.
    std::vector<std::size_t> kept;
};

}  // namespace

std::size_t nearestCameraCentre(const std::vector<Eigen::Matrix4d>& poses,
                                const Eigen::Matrix4d& prior) {
    const Eigen::Vector3d priorCentre = cameraCentre(prior);
    std::size_t best = 0;
    double bestDistance = std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < poses.size(); ++k) {
        const double d = (cameraCentre(poses[k]) - priorCentre).squaredNorm();
        // The strict comparison keeps the first of equal distances and never selects a NaN
        // distance.
        if (d < bestDistance) {
            bestDistance = d;
            best = k;
        }
    }
    return best;
}

// Near points dominate a harmonic mean, so a few far ones barely raise the limit. Distances 1, 1
// and 4 give an inverse sum of 2.25 and a radius of 2 · 3 / 2.25 = 2.67, which leaves out the
// point at 4. The list must not be empty, or this divides 0 by 0; find returns before this stage
// with fewer than three pairs.
double alignmentRadius(const std::vector<FeatureCorrespondence2D3D>& correspondences) {
    double inverseSum = 0.0;
    for (const FeatureCorrespondence2D3D& c : correspondences)
        inverseSum += 1.0 / std::max(c.worldPoint.norm(), kMinimumPointDistance);
    return 2.0 * static_cast<double>(correspondences.size()) / inverseSum;
}

std::unique_ptr<FindPose> FindPose::create(const Settings& settings, int minimumInliers,
                                           bool relaxed) {
    return std::make_unique<FindPoseImplementation>(settings, minimumInliers, relaxed);
}

}  // namespace util
