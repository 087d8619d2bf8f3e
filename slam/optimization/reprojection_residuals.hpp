#ifndef TAVIREL_SLAM_OPTIMIZATION_REPROJECTION_RESIDUALS_HPP
#define TAVIREL_SLAM_OPTIMIZATION_REPROJECTION_RESIDUALS_HPP

// The two visual residual-block kinds: one observation of a map point in one
// camera of one key frame, in normalised image coordinates (x/z, y/z), with or
// without a measured depth. The producer folds the camera model into the
// observation and the weights, so no intrinsics appear here.
//
// Frames: the key-frame pose (t_k, q_k) maps body to world, so a world point p
// has body coordinates R(q_k)ᵀ·(p − t_k); the camera transform (t_c, q_c) maps
// body to camera, p_c = R(q_c)·p_b + t_c. Quaternions are stored x, y, z, w.
//
// Each `evaluate` is a pure function of its arguments (float and double
// instances). `parameters` holds one pointer per parameter block, in block
// order; `jacobians` is null or holds one pointer per block, a null entry
// meaning not wanted and a non-null one receiving the complete
// residuals × block-size block in row-major order, with the orientation
// columns in the stored order x, y, z, w (ambient derivatives).

#include <array>

#include <Eigen/Core>

#include "slam/optimization/key_frame_motion.hpp"
#include "util/se3.hpp"

namespace slam {
namespace optimization {

// The depth below which a depth observation's predicted depth is clamped: the
// single-precision 0.001, used as such in both precisions.
constexpr float kMinimumDepth = 0.001f;

// Observation of a map point by a camera whose pose relative to the key frame
// is a pair of variables. Two residuals r = S·(n − observation), n the
// projection of the camera-frame point after the motion correction.
//
// A point that is not in front of the camera (depth z ≤ 0, or not a number)
// has no valid projection: `evaluate` then writes zero residuals and zero
// Jacobians and returns false, so that the caller sees an invalid
// observation it can cull, instead of the finite residual of the mirrored
// point or a division by zero.
struct ReprojectionError {
    Eigen::Vector2f observation = Eigen::Vector2f::Zero();  // normalised (x/z, y/z)
    // S, applied to the error in normalised coordinates; the map optimiser uses
    // the camera model's pixel-per-normalised-unit matrix over the pixel noise.
    Eigen::Matrix2f sqrtInformation = Eigen::Matrix2f::Identity();
    // τ (seconds). With a motion record and τ ≠ 0 the camera-frame point p_c
    // moves to p_c + τ·(ω × p_c + v) before the projection.
    float timeOffset = 0;
    const KeyFrameMotion* motion = nullptr;  // not owned; null: no correction
    double* keyFramePosition = nullptr;      // t_k (3)
    double* keyFrameOrientation = nullptr;   // q_k (4)
    double* mapPoint = nullptr;              // p (3), world frame
    double* cameraPosition = nullptr;        // t_c (3)
    double* cameraOrientation = nullptr;     // q_c (4)

    static constexpr int kResidualCount = 2;
    static constexpr std::array<int, 5> kBlockSizes{{3, 4, 3, 3, 4}};

    std::array<double*, 5> parameterBlocks() const {
        return {
            {keyFramePosition, keyFrameOrientation, mapPoint, cameraPosition, cameraOrientation}};
    }

    // True for a point in front of the camera, false (all outputs zero) else.
    template <class T>
    static bool evaluate(const ReprojectionError& block, const double* const* parameters,
                         T* residuals, T** jacobians);
};

// Observation with a measured inverse depth, the camera transform a constant
// of the record. With h = K·p_c and u = max(h_z, kMinimumDepth) (a NaN clamps
// as well), three residuals r = M·(h_x/u, h_y/u, 1/u − inverseDepth); the
// first two are zero when the point lies on the observed ray. Where the depth
// is clamped the Jacobian is that of the clamped expression, so the clamped
// terms contribute no derivative.
struct ReprojectionErrorWithDepth {
    // K: turns the observed viewing ray onto the optical axis (0, 0, 1).
    Eigen::Matrix3f rayRotation = Eigen::Matrix3f::Identity();
    float inverseDepth = 0;  // ρ; the producer stores 1/max(depth, 0.001)
    Eigen::Matrix3f sqrtInformation = Eigen::Matrix3f::Identity();  // M
    util::SE3 cameraPose;                                           // body to camera (t_c, q_c)
    double* keyFramePosition = nullptr;                             // t_k (3)
    double* keyFrameOrientation = nullptr;                          // q_k (4)
    double* mapPoint = nullptr;                                     // p (3)

    static constexpr int kResidualCount = 3;
    static constexpr std::array<int, 3> kBlockSizes{{3, 4, 3}};

    std::array<double*, 3> parameterBlocks() const {
        return {{keyFramePosition, keyFrameOrientation, mapPoint}};
    }

    // Always true.
    template <class T>
    static bool evaluate(const ReprojectionErrorWithDepth& block, const double* const* parameters,
                         T* residuals, T** jacobians);
};

}  // namespace optimization
}  // namespace slam

#endif
