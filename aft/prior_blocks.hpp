#ifndef TAVIREL_AFT_PRIOR_BLOCKS_HPP
#define TAVIREL_AFT_PRIOR_BLOCKS_HPP

// Records of the priors that only the system's own solver evaluates: vector
// priors on a 3- or 4-value variable and the zero-mean velocity-and-bias
// prior whose weights come from the problem's ResidualWeights.

#include <cstdint>

#include <Eigen/Core>

namespace aft {

// Zero-mean prior on a 9-value velocity-and-bias state; 9 residuals. Variant
// 0 weighs velocity and both biases (ResidualWeights::
// velocityBiasPriorSqrtInformation), any other value the velocity only
// (ResidualWeights::velocityPriorSqrtInformation).
struct VelocityBiasPriorBlock {
    std::int32_t variant = 0;
    double* variable = nullptr;

    static constexpr int kResidualCount = 9;
};

// residual = sqrtInformation·(value − mean), 4 residuals.
struct Vector4PriorBlock {
    Eigen::Vector4d mean = Eigen::Vector4d::Zero();
    Eigen::Matrix4f sqrtInformation = Eigen::Matrix4f::Identity();  // column-major
    double* variable = nullptr;

    static constexpr int kResidualCount = 4;
};

// residual = sqrtInformation·(value − mean), 3 residuals.
struct Vector3PriorBlock {
    Eigen::Vector3d mean = Eigen::Vector3d::Zero();
    Eigen::Matrix3f sqrtInformation = Eigen::Matrix3f::Identity();  // column-major
    double* variable = nullptr;

    static constexpr int kResidualCount = 3;
};

}  // namespace aft

#endif
