#ifndef TAVIREL_RIGCAL_CALIBRATION_CALIBRATION_INIT_HPP
#define TAVIREL_RIGCAL_CALIBRATION_CALIBRATION_INIT_HPP

// The starting point of the visual calibration, before any optimisation:
//
// - intrinsics guesses, from which each camera's model gets its fx, fy, cx
//   and cy (the principal point always at the image centre, the width and
//   height times 0.5 minus 0.5):
//   * from the straight lines of one image (initIntrinsicsFromLines): under
//     a unified model with α = 0.5 a straight line of the target images as a
//     circle; the circle fitted to a line's corners gives a generalised focal
//     length γ, tried as a candidate camera, validated by the pose RANSAC and
//     scored by its mean reprojection error over the whole image;
//   * from many images at once (initPinholeFromHomographies): one
//     plane-to-image homography per image, two linear constraints each on
//     (1/fx², 1/fy²), solved by least squares. For cameras the line guess
//     could not start.
// - the initial pose of every image with enough corners, by RANSAC
//   (computeInitialFramePoses).
//
// Errors follow the calibration tool's convention. The calling thread only
// (targets are made from the shared pattern).

#include <cstdint>
#include <map>
#include <vector>

#include <Eigen/Core>

#include "rigcal/calibration.hpp"
#include "rigcal/camera/unified_camera.hpp"
#include "rigcal/pose_ransac.hpp"
#include "wrappers/calibration/rigcal/src/calibration/calibration_pattern.hpp"
#include "wrappers/calibration/rigcal/src/calibration/cam_calib_state.hpp"

namespace rigcal {

// What the line guess tried, for looking into one call: every line prefix
// whose circle fit gave a candidate, in the order tried.
struct LineCandidate {
    std::size_t group = 0;  // index into the target's collinear groups
    std::size_t rows = 0;   // detected corners of the line so far
    double gamma = 0.0;
    std::uint64_t inliers = 0;
    double mean_error = 0.0;  // pixels; 0 when the RANSAC refused the candidate
    bool accepted = false;    // passed the inlier and count tests
};

struct LineGuessReport {
    std::vector<LineCandidate> candidates;
    // Index into candidates of the winner; −1 when none won.
    int chosen = -1;
};

// The principal point of the guesses for an image of this size.
Eigen::Vector2d imageCentre(int width, int height);

// The guess from one image's corners (`positions` and `ids` parallel):
// candidates from every prefix of `minCount` or more detected corners of every
// collinear group of the target, the one with the lowest mean error winning
// (an equal error keeps the earlier). Writes (fx, fy, cx, cy) and returns true
// when some candidate won; leaves `result` alone otherwise. The target's kind
// must have collinear groups (the circle grid and custom targets throw).
bool initIntrinsicsFromLines(const Pixels& positions, const std::vector<int>& ids,
                             CalibrationPattern& pattern, int width, int height,
                             Eigen::Vector4d& result, std::size_t minCount,
                             LineGuessReport* report = nullptr, const RansacSeed& seed = {});

// Sum of the pixel distances between the corners and the target points
// projected by the unified camera through `T_w_c` (camera → target), no
// validity test; the number of corners summed (those with an id inside the
// target).
std::size_t unifiedReprojectionErrorSum(const UnifiedCamera<double>& camera,
                                        const Pixels& positions, const std::vector<int>& ids,
                                        const HomogeneousPoints& targetPoints, const SE3& T_w_c,
                                        double& sum);

// The guess from several images of one camera. Fails (false, `result`
// untouched) when the list is empty, when any image gives no homography,
// when the constraints do not determine both focal lengths (a singular or
// non-finite system, e.g. one fronto-parallel view) and when the solution
// gives no real focal length (1/fx² or 1/fy² not positive).
bool initPinholeFromHomographies(const std::vector<const CornerObservations*>& images,
                                 const CalibrationPattern& pattern, int width, int height,
                                 Eigen::Vector4d& result);

// One record per entry of `corners`: an image with at least `minCount`
// corners gets a RANSAC pose with the model of its camera; when that has at
// least `minCount` inliers the record keeps the inlier count and the
// projections of all target corners through the pose, otherwise the count is
// 0 (the pose as the RANSAC left it). `output` is rebuilt. Images of a camera
// the calibration does not have get a record with count 0.
void computeInitialFramePoses(const Calibration<double>& calibration,
                              const CalibrationPattern& pattern, const CornerMap& corners,
                              std::map<FrameCameraKey, InitPose>& output, std::size_t minCount,
                              const RansacSeed& seed = {});

}  // namespace rigcal

#endif
