#ifndef TAVIREL_SLAM_OPTIMIZATION_VARIABLE_INTRINSICS_REPROJECTION_HPP
#define TAVIREL_SLAM_OPTIMIZATION_VARIABLE_INTRINSICS_REPROJECTION_HPP

// Records of the reprojection kinds whose camera intrinsics (and, for one of
// them, the camera pose relative to the key frame) are variables. Only the
// Ceres-based problem adapter evaluates them, through the camera's projection
// function; the system's own adapter refuses them.

#include <array>
#include <cstdint>
#include <functional>

#include <Eigen/Core>

#include "slam/optimization/key_frame_motion.hpp"

namespace slam {
namespace optimization {

// The camera model's projection with parameters: normalised image
// coordinates n (2) and the intrinsics θ to the output coordinates π (2),
// with ∂π/∂n (2×2, column-major) and ∂π/∂θ (2 × count, column-major) when
// their outputs are not null. Returns whether it succeeded. The map optimiser
// owns one per calibrated camera.
using IntrinsicsProjection =
    std::function<bool(const double* normalized, const double* intrinsics, double* projected,
                       double* normalizedJacobian, double* intrinsicsJacobian)>;

// Three residuals (two output coordinates and the inverse depth); the camera
// pose relative to the key frame is data of the record.
struct ReprojectionErrorWithDepthAndVariableIntrinsics {
    Eigen::Vector2f observation =
        Eigen::Vector2f::Zero();  // in the projection's output coordinates
    float inverseDepth = 0;
    Eigen::Matrix3f sqrtInformation = Eigen::Matrix3f::Identity();
    Eigen::Vector3d cameraTranslation = Eigen::Vector3d::Zero();  // body to camera
    Eigen::Vector4d cameraRotation{0, 0, 0, 1};                   // x, y, z, w
    std::int32_t intrinsicsCount = 0;                             // 0, 3 or 4
    const IntrinsicsProjection* projection = nullptr;  // present exactly when the count is not 0
    float timeOffset = 0;
    const KeyFrameMotion* motion = nullptr;
    double* keyFramePosition = nullptr;     // 3
    double* keyFrameOrientation = nullptr;  // 4
    double* mapPoint = nullptr;             // 3
    double* intrinsics = nullptr;           // intrinsicsCount values, unless the count is 0

    static constexpr int kResidualCount = 3;
};

// Two residuals; the camera pose relative to the key frame is a pair of
// variables.
struct ReprojectionErrorWithVariableCamera {
    Eigen::Vector2f observation = Eigen::Vector2f::Zero();
    Eigen::Matrix2f sqrtInformation = Eigen::Matrix2f::Identity();
    float timeOffset = 0;
    const KeyFrameMotion* motion = nullptr;
    std::int32_t intrinsicsCount = 3;                  // 3 or 4
    const IntrinsicsProjection* projection = nullptr;  // never null
    double* keyFramePosition = nullptr;                // 3
    double* keyFrameOrientation = nullptr;             // 4
    double* mapPoint = nullptr;                        // 3
    double* cameraPosition = nullptr;                  // 3
    double* cameraOrientation = nullptr;               // 4
    double* intrinsics = nullptr;                      // intrinsicsCount values

    static constexpr int kResidualCount = 2;
};

}  // namespace optimization
}  // namespace slam

#endif
