/*
 * Fits the pose of the current camera a to scene points by sample consensus and marks the tracks
 * that agree with it. Reference pixels of both cameras are triangulated into points, the current
 * pixel of camera a becomes the matching image feature, and the survivors go to a reusable
 * estimator. Its inliers refer to the filtered list, so an index map leads them back to the
 * caller's candidates.
 */
#include "tracker/consensus/stereo_absolute_pose.hpp"

#include "parameters/parameters.hpp"
#include "tracker/consensus/consensus_settings.hpp"
#include "tracker/consensus/stereo_point.hpp"
#include "tracker/frames/frame_set.hpp"
#include "util/consensus/reusable_absolute_pose_estimator.hpp"

namespace tracker {

StereoAbsolutePose::~StereoAbsolutePose() = default;

namespace {

class StereoAbsolutePoseImpl : public StereoAbsolutePose {
public:
    // The estimator is built from `consensusParameters`, so that member must stay declared before
    // it.
    explicit StereoAbsolutePoseImpl(const odometry::Parameters& parameters)
        : consensusParameters(absolutePoseConsensusParameters(parameters.tracker)),
          estimator(util::consensus::ReusableCalibratedAbsolutePoseEstimator::create(
              consensusParameters, kPipelineRansacType)) {}

    bool estimate(const std::array<const Frame*, 2>& referenceFrames, const Frame& currentFrameA,
                  const PointListPair& cameraA, const PointListPair& cameraB, RansacResult& record,
                  std::vector<bool>& mask) override {
        const Camera& referenceA = *referenceFrames[0]->camera;
        const Camera& referenceB = *referenceFrames[1]->camera;
        const Camera& currentA = *currentFrameA.camera;
        const Eigen::Matrix4d bToA = cameraBToCameraA(*referenceFrames[0], *referenceFrames[1]);

        correspondences.clear();
        indexMap.clear();
        for (std::size_t k = 0; k < cameraA.reference->size(); ++k) {
            util::consensus::FeatureCorrespondence2D3D c;
            // Points are in the frame of reference camera a, so the fitted pose is relative to
            // that camera, not to the world.
            if (!triangulatePairPoint(referenceA, referenceB, bToA, (*cameraA.reference)[k],
                                      (*cameraB.reference)[k], c.worldPoint))
                continue;
            const Feature::Point& p = (*cameraA.current)[k];
            if (!currentA.pixelToNormalized({p.x, p.y}, c.feature))
                continue;
            // Both lists grow together: if candidate 1 of 0, 1, 2 was dropped above, the map is
            // {0, 2} and inlier 1 sets mask bit 2.
            correspondences.push_back(c);
            indexMap.push_back(k);
        }
        if (correspondences.size() < 3)
            return false;

        util::consensus::CalibratedAbsolutePose pose;
        if (!estimator->estimate(correspondences, pose, summary))
            return false;
        acceptInliers(summary.inliers, indexMap, kRansacModelAbsolutePose, record, mask);
        return true;
    }

private:
    const util::consensus::SampleConsensusParameters consensusParameters;
    std::unique_ptr<util::consensus::ReusableCalibratedAbsolutePoseEstimator> estimator;
    // Scratch, kept between calls.
    std::vector<util::consensus::FeatureCorrespondence2D3D> correspondences;
    std::vector<std::size_t> indexMap;
    util::consensus::SampleConsensusSummary summary;  // its inlier list keeps its capacity
};

}  // namespace

std::unique_ptr<StereoAbsolutePose> StereoAbsolutePose::create(
    const odometry::Parameters& parameters) {
    return std::make_unique<StereoAbsolutePoseImpl>(parameters);
}

}  // namespace tracker
