#ifndef TAVIREL_UTIL_FIND_POSE_HPP
#define TAVIREL_UTIL_FIND_POSE_HPP

// Pose finding: the pose of a camera from points whose positions are known in
// a reference frame and that the camera observes, as normalised image points
// and as 3-D points in the camera's own frame (from stereo or depth). Up to
// three stages:
//   1. an absolute-pose RANSAC on the 2-D/3-D correspondences;
//   2. a DLS PnP refinement on its inliers, keeping the solutions that put
//      every inlier in front of the camera and choosing the one whose camera
//      centre is nearest the prior's, then polished by Gauss-Newton on the
//      inliers' reprojection error (DLS minimises an object-space error, and
//      with noisy points its pose lies well off the reprojection optimum);
//   3. when the refinement is switched off or keeps no solution, a rigid
//      3-D/3-D (Kabsch) alignment of the inliers, without the points beyond
//      twice the harmonic mean distance of the reference points.
// The filter's stereo initialisation and the SLAM loop-closure check each own
// one and call it on their own thread.

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "util/consensus/correspondences.hpp"

namespace util {

class FindPose {
public:
    // The absolute-pose consensus values (those of the tracker's absolute-pose
    // RANSAC) and the stage switches.
    struct Settings {
        double errorThreshold = 1e-4;  // squared normalised reprojection error
        double failureProbability = 1e-4;
        double minInlierRatio = 0.1;
        double relaxedMinInlierRatio = 0.01;  // with the relaxed flag
        int minIterations = 50;
        int maxIterations = 500;
        bool useMle = true;
        std::uint32_t seed = 4649;
        bool dlsRefinement = true;
        // Gauss-Newton on the reprojection error after the DLS stage.
        bool reprojectionRefinement = true;
        bool alignmentFallback = true;
    };

    struct Result {
        // Reference to camera coordinates; identity when nothing was found.
        Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
        std::vector<int> inliers;  // RANSAC inliers among the correspondences
        bool refined = false;      // the pose comes from the DLS stage
        bool aligned = false;      // the pose comes from the 3-D/3-D alignment
        Eigen::Matrix4f ransacPose = Eigen::Matrix4f::Identity();
        Eigen::Matrix4f alignedPose = Eigen::Matrix4f::Identity();
    };

    virtual ~FindPose();

    // `cameraPoints` holds the point of each correspondence in the camera
    // frame; `prior` (reference to camera) only chooses among DLS solutions;
    // `ransacType` (1 PROSAC, 3 exhaustive, other RANSAC) counts on the first
    // call only, which builds the estimator. True when a pose was found. With
    // fewer correspondences than the minimum inlier count `result` is left as
    // it was; otherwise it is reset first and keeps what the stages reached.
    virtual bool find(const std::vector<consensus::FeatureCorrespondence2D3D>& correspondences,
                      const std::vector<Eigen::Vector3d>& cameraPoints,
                      const Eigen::Matrix4d& prior, Result& result, int ransacType) = 0;

    // `minimumInliers` must be positive; `relaxed` selects the relaxed
    // minimum inlier ratio.
    static std::unique_ptr<FindPose> create(const Settings& settings, int minimumInliers,
                                            bool relaxed);
};

// The index of the pose (reference to camera) whose camera centre is nearest,
// in squared distance, to the prior's; the first of equals. 0 for an empty list.
std::size_t nearestCameraCentre(const std::vector<Eigen::Matrix4d>& poses,
                                const Eigen::Matrix4d& prior);

// Twice the harmonic mean distance of the reference points from the origin
// (distances below 0.001 count as 0.001): the alignment stage leaves out the
// points farther than this in either frame.
double alignmentRadius(const std::vector<consensus::FeatureCorrespondence2D3D>& correspondences);

}  // namespace util

#endif
