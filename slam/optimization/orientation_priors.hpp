#ifndef TAVIREL_SLAM_OPTIMIZATION_ORIENTATION_PRIORS_HPP
#define TAVIREL_SLAM_OPTIMIZATION_ORIENTATION_PRIORS_HPP

// Residual-block kinds on one orientation (a unit quaternion stored x, y, z, w
// rotating body vectors into the world frame, world z up) that constrain only
// part of the rotation: the gravity prior holds the tilt and leaves the
// rotation about the vertical free; the gauge fix holds that rotation (the
// yaw) against a reference and so removes the yaw freedom of the map.
// `evaluate` follows the conventions of reprojection_residuals.hpp. Always
// true.

#include <array>

#include <Eigen/Core>

#include "slam/optimization/residual_weights.hpp"

namespace slam {
namespace optimization {

// Two residuals W·(b₁·u, b₂·u) with u = R(q)ᵀ·v, the world direction v seen in
// the body frame.
struct GravityPrior {
    // [b₁ b₂]: orthonormal body-frame vectors perpendicular to R(q₀)ᵀ·v at the
    // reference orientation q₀, where the residual is zero.
    Eigen::Matrix<float, 3, 2> tangentBasis = Eigen::Matrix<float, 3, 2>::Identity();
    Eigen::Vector3f direction = Eigen::Vector3f::UnitZ();  // v, world frame
    Eigen::Matrix2f sqrtInformation = Eigen::Matrix2f::Identity();
    double* orientation = nullptr;

    static constexpr int kResidualCount = 2;
    static constexpr std::array<int, 1> kBlockSizes{{4}};

    std::array<double*, 1> parameterBlocks() const { return {{orientation}}; }

    template <class T>
    static bool evaluate(const GravityPrior& block, const double* const* parameters, T* residuals,
                         T** jacobians);
};

// One residual g·p_z: the z component of the vector part of q ⊗ q_ref*
// (no factor 2), g being ResidualWeights::gaugeFixWeight. It is g·sin(θ/2)
// for q = Rz(θ) ⊗ q_ref and zero for rotations of the reference about the
// world x or y axis alone.
struct GaugeFixConstraint {
    Eigen::Vector4f referenceOrientation{0, 0, 0, 1};  // q_ref, x, y, z, w
    double* orientation = nullptr;

    static constexpr int kResidualCount = 1;
    static constexpr std::array<int, 1> kBlockSizes{{4}};

    std::array<double*, 1> parameterBlocks() const { return {{orientation}}; }

    template <class T>
    static bool evaluate(const GaugeFixConstraint& block, const ResidualWeights& weights,
                         const double* const* parameters, T* residuals, T** jacobians);
};

}  // namespace optimization
}  // namespace slam

#endif
