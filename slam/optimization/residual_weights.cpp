#include "slam/optimization/residual_weights.hpp"

namespace slam {

ResidualWeights::ResidualWeights(const std::array<float, kFieldCount>& values)
    : huberScale(values[0]),
      reprojectionNoise(values[1]),
      gravity(values[2]),
      imuPositionWeight(values[3]),
      imuVelocityWeight(values[4]),
      imuRotationWeight(values[5]),
      accelerometerBiasWalk(values[6]),
      gyroscopeBiasWalk(values[7]),
      velocityPriorWeight(values[8]),
      accelerometerBiasPriorWeight(values[9]),
      gyroscopeBiasPriorWeight(values[10]),
      gaugeFixWeight(values[11]),
      gravityPriorWeight(values[12]),
      intrinsicsPriorWeight(values[13]),
      velocityOnlyPriorWeight(values[14]) {}

Eigen::Matrix<float, 9, 9> ResidualWeights::velocityBiasPriorSqrtInformation() const {
    Eigen::Matrix<float, 9, 9> m = Eigen::Matrix<float, 9, 9>::Zero();
    m.block<3, 3>(0, 0).diagonal().setConstant(velocityPriorWeight);
    m.block<3, 3>(3, 3).diagonal().setConstant(gyroscopeBiasPriorWeight);
    m.block<3, 3>(6, 6).diagonal().setConstant(accelerometerBiasPriorWeight);
    return m;
}

Eigen::Matrix<float, 9, 9> ResidualWeights::velocityPriorSqrtInformation() const {
    Eigen::Matrix<float, 9, 9> m = Eigen::Matrix<float, 9, 9>::Zero();
    m.block<3, 3>(0, 0).diagonal().setConstant(velocityOnlyPriorWeight);
    return m;
}

Eigen::Matrix<float, 9, 1> ResidualWeights::velocityBiasPriorMean() const {
    return Eigen::Matrix<float, 9, 1>::Zero();
}

}  // namespace slam
