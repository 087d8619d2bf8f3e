/*
 * Derives the optimiser's noise weights from the engine parameters, or copies them from an array,
 * and expands some of them into 9×9 prior matrices. The parameter constructor computes one noise
 * factor first and scales the IMU, velocity, bias and gravity terms by it. The matrices are built
 * on demand from the stored floats, whichever constructor set them.
 */
#include "slam/optimization/residual_weights.hpp"

#include <algorithm>

#include "parameters/parameters.hpp"

namespace slam {

float ResidualWeights::noiseFactor(double reprojectionNoise, double visualUpdateNoise) {
    // A visual update noise of 1 with a reprojection noise of twice kVisualNoiseScale gives a
    // factor of 2.
    return float(reprojectionNoise / (visualUpdateNoise * kVisualNoiseScale));
}

ResidualWeights::ResidualWeights(const odometry::Parameters& parameters) {
    const auto& o = parameters.odometry;
    const auto& s = parameters.slam;
    const double f = noiseFactor(double(s.reprojectionNoise), o.visualUpdateNoiseStd);
    huberScale = float(double(s.huberLossScale));
    reprojectionNoise = float(double(s.reprojectionNoise));
    gravity = float(o.gravityMagnitude);
    // The product is rounded before the division.
    const float smallestNoise = float(f * std::min(o.accelerometerNoiseStd, o.gyroscopeNoiseStd));
    // The smaller of the two deviations sets this weight: f = 2 with deviations 0.5 and 0.25 gives
    // 0.5, hence 20000.
    imuPositionWeight = float(10000.0 / double(smallestNoise));
    imuVelocityWeight = float(1.0 / (f * o.accelerometerNoiseStd));
    imuRotationWeight = float(1.0 / (f * o.gyroscopeNoiseStd));
    // The walks are kept as deviations, not weights, so f multiplies them; rows weighing 1/σ end
    // up divided by f as well.
    accelerometerBiasWalk = float(f * o.accelerometerBiasRandomWalkStd);
    gyroscopeBiasWalk = float(f * o.gyroscopeBiasRandomWalkStd);
    velocityPriorWeight = float(1.0 / (f * o.initialVelocityStd));
    accelerometerBiasPriorWeight = float(1.0 / (f * o.initialAccelerometerBiasStd * 1000));
    gyroscopeBiasPriorWeight = float(1.0 / (f * o.initialGyroscopeBiasStd));
    // Must be set before gaugeFixWeight, which reads this member and would otherwise see its
    // initial zero.
    gravityPriorWeight = float(0.5 / (f * o.orientationResetStd));
    // From the rounded gravity-prior weight.
    gaugeFixWeight = float(double(gravityPriorWeight) / o.orientationResetZFactor);
    intrinsicsPriorWeight = float(1.0 / double(s.intrinsicsPriorSigma));
    velocityOnlyPriorWeight = float(1.0 / (f * o.velocityPriorSigma));
}

// Position alone decides the meaning: the gauge fix (11) comes before the gravity prior (12), the
// reverse of the order of computation above.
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
    // The gyroscope block precedes the accelerometer block here, opposite to the order of the
    // fields.
    m.block<3, 3>(3, 3).diagonal().setConstant(gyroscopeBiasPriorWeight);
    m.block<3, 3>(6, 6).diagonal().setConstant(accelerometerBiasPriorWeight);
    return m;
}

Eigen::Matrix<float, 9, 9> ResidualWeights::velocityPriorSqrtInformation() const {
    Eigen::Matrix<float, 9, 9> m = Eigen::Matrix<float, 9, 9>::Zero();
    // The bias rows stay zero, so a bias error adds nothing to this prior.
    m.block<3, 3>(0, 0).diagonal().setConstant(velocityOnlyPriorWeight);
    return m;
}

Eigen::Matrix<float, 9, 1> ResidualWeights::velocityBiasPriorMean() const {
    return Eigen::Matrix<float, 9, 1>::Zero();
}

}  // namespace slam
