#include "slam/optimization/residual_weights.hpp"

#include <gtest/gtest.h>

namespace {

slam::ResidualWeights numbered() {
    std::array<float, slam::ResidualWeights::kFieldCount> values;
    for (int i = 0; i < slam::ResidualWeights::kFieldCount; ++i)
        values[i] = float(i + 1);
    return slam::ResidualWeights(values);
}

TEST(ResidualWeightsTest, ExplicitValuesFillTheFieldsInOrder) {
    const slam::ResidualWeights w = numbered();
    const float fields[] = {w.huberScale,
                            w.reprojectionNoise,
                            w.gravity,
                            w.imuPositionWeight,
                            w.imuVelocityWeight,
                            w.imuRotationWeight,
                            w.accelerometerBiasWalk,
                            w.gyroscopeBiasWalk,
                            w.velocityPriorWeight,
                            w.accelerometerBiasPriorWeight,
                            w.gyroscopeBiasPriorWeight,
                            w.gaugeFixWeight,
                            w.gravityPriorWeight,
                            w.intrinsicsPriorWeight,
                            w.velocityOnlyPriorWeight};
    for (int i = 0; i < slam::ResidualWeights::kFieldCount; ++i)
        EXPECT_EQ(fields[i], i + 1) << i;
    EXPECT_EQ(sizeof(slam::ResidualWeights), 15 * sizeof(float));
}

// The velocity-and-bias state is velocity, gyroscope bias, accelerometer bias.
TEST(ResidualWeightsTest, VelocityAndBiasPriors) {
    const slam::ResidualWeights w = numbered();
    const Eigen::Matrix<float, 9, 9> all = w.velocityBiasPriorSqrtInformation();
    const Eigen::Matrix<float, 9, 9> velocity = w.velocityPriorSqrtInformation();
    Eigen::Matrix<float, 9, 1> diagonal;
    diagonal << w.velocityPriorWeight, w.velocityPriorWeight, w.velocityPriorWeight,
        w.gyroscopeBiasPriorWeight, w.gyroscopeBiasPriorWeight, w.gyroscopeBiasPriorWeight,
        w.accelerometerBiasPriorWeight, w.accelerometerBiasPriorWeight,
        w.accelerometerBiasPriorWeight;
    const Eigen::Matrix<float, 9, 9> expected = diagonal.asDiagonal();
    EXPECT_EQ(all, expected);
    EXPECT_EQ((all.array() != 0).count(), 9);
    EXPECT_EQ((velocity.array() != 0).count(), 3);
    const Eigen::Matrix3f velocityBlock = velocity.topLeftCorner<3, 3>();
    EXPECT_EQ(velocityBlock, w.velocityOnlyPriorWeight * Eigen::Matrix3f::Identity());
    EXPECT_EQ(w.velocityBiasPriorMean().norm(), 0);
}

}  // namespace
