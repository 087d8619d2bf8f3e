#include "slam/optimization/residual_weights.hpp"

#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"

namespace {

// Single-precision rounding that the optimiser cannot fold away.
float toFloat(double x) {
    volatile float rounded = static_cast<float>(x);
    return rounded;
}

float fieldAt(const slam::ResidualWeights& w, int i) {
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
    return fields[i];
}

// The weights of the formulas, every rounding spelt out: the noise factor is
// a float, row 3 divides by the rounded product and row 11 by the rounded
// row 12.
std::array<float, slam::ResidualWeights::kFieldCount> expectedWeights(
    const odometry::Parameters& parameters) {
    const auto& o = parameters.odometry;
    const auto& s = parameters.slam;
    const double f =
        toFloat(double(s.reprojectionNoise) / (o.visualUpdateNoiseStd * 0.0021835300140082836));
    const float gravityPrior = toFloat(0.5 / (f * o.orientationResetStd));
    return {{toFloat(s.huberLossScale), toFloat(s.reprojectionNoise), toFloat(o.gravityMagnitude),
             toFloat(10000.0 / toFloat(f * std::min(o.accelerometerNoiseStd, o.gyroscopeNoiseStd))),
             toFloat(1 / (f * o.accelerometerNoiseStd)), toFloat(1 / (f * o.gyroscopeNoiseStd)),
             toFloat(f * o.accelerometerBiasRandomWalkStd),
             toFloat(f * o.gyroscopeBiasRandomWalkStd), toFloat(1 / (f * o.initialVelocityStd)),
             toFloat(1 / (f * o.initialAccelerometerBiasStd * 1000)),
             toFloat(1 / (f * o.initialGyroscopeBiasStd)),
             toFloat(double(gravityPrior) / o.orientationResetZFactor), gravityPrior,
             toFloat(1 / double(s.intrinsicsPriorSigma)), toFloat(1 / (f * o.velocityPriorSigma))}};
}

// The default column: the documented values at their printed precision.
TEST(ResidualWeightsTest, DefaultParametersGiveTheDocumentedWeights) {
    const odometry::Parameters parameters;
    const slam::ResidualWeights w(parameters);
    const double documented[] = {1.5,     0.012,       9.819,      535179,    3.03268,
                                 53.5179, 0.000109914, 5.49569e-5, 0.0909804, 0.0909804,
                                 90.9804, 143.853,     0.143853,   1000,      9.09804e6};
    for (int i = 0; i < slam::ResidualWeights::kFieldCount; ++i)
        EXPECT_NEAR(fieldAt(w, i), documented[i], 6e-6 * documented[i]) << "row " << i;
    EXPECT_EQ(w.huberScale, 1.5f);
    EXPECT_EQ(w.gravity, 9.819f);
    // 1/double(0.001f) rounds to the float just below 1000.
    EXPECT_FLOAT_EQ(w.intrinsicsPriorWeight, 1000.0f);
    EXPECT_NEAR(slam::ResidualWeights::noiseFactor(double(parameters.slam.reprojectionNoise),
                                                   parameters.odometry.visualUpdateNoiseStd),
                109.914, 1e-3);
}

// Field by field against the formulas, exactly. Row 3 at the defaults and row
// 11 with a gauge-fix sigma of 0.3 differ by one float step from the forms
// without the intermediate rounding, so the rounding is what is tested.
TEST(ResidualWeightsTest, FieldsFollowTheFormulasWithTheirRounding) {
    odometry::Parameters defaults;
    odometry::Parameters gaugeSigma;
    gaugeSigma.odometry.orientationResetZFactor = 0.3;
    odometry::Parameters varied;
    varied.odometry.visualUpdateNoiseStd = 0.04;
    varied.odometry.accelerometerNoiseStd = 0.0001;  // below the gyroscope noise
    varied.odometry.gravityMagnitude = 9.80665;
    varied.slam.huberLossScale = 2.0f;
    varied.slam.intrinsicsPriorSigma = 0.01f;
    for (const odometry::Parameters* p : {&defaults, &gaugeSigma, &varied}) {
        const slam::ResidualWeights w(*p);
        const auto expected = expectedWeights(*p);
        for (int i = 0; i < slam::ResidualWeights::kFieldCount; ++i)
            EXPECT_EQ(fieldAt(w, i), expected[i]) << "row " << i;
    }

    const double f = toFloat(double(defaults.slam.reprojectionNoise) /
                             (defaults.odometry.visualUpdateNoiseStd * 0.0021835300140082836));
    const float unroundedRow3 = toFloat(10000.0 / (f * defaults.odometry.gyroscopeNoiseStd));
    EXPECT_NE(slam::ResidualWeights(defaults).imuPositionWeight, unroundedRow3);
    const float unroundedRow11 = toFloat(0.5 / (f * gaugeSigma.odometry.orientationResetStd) / 0.3);
    EXPECT_NE(slam::ResidualWeights(gaugeSigma).gaugeFixWeight, unroundedRow11);
}

// Doubling the reprojection noise doubles the noise factor: rows 3–5, 8–12
// and 14 halve, rows 6 and 7 double, the others stay.
TEST(ResidualWeightsTest, DoublingTheReprojectionNoiseScalesByTheNoiseFactor) {
    odometry::Parameters base;
    odometry::Parameters doubled;
    doubled.slam.reprojectionNoise = 2 * base.slam.reprojectionNoise;
    const slam::ResidualWeights a(base), b(doubled);
    for (int i = 0; i < slam::ResidualWeights::kFieldCount; ++i) {
        double ratio = 1;
        if (i == 1 || i == 6 || i == 7)
            ratio = 2;
        else if ((i >= 3 && i <= 5) || (i >= 8 && i <= 12) || i == 14)
            ratio = 0.5;
        // Float rounding of each weight, and of the product in row 3.
        EXPECT_NEAR(fieldAt(b, i) / fieldAt(a, i), ratio, 3e-7) << "row " << i;
    }
    EXPECT_EQ(b.huberScale, a.huberScale);
    EXPECT_EQ(b.intrinsicsPriorWeight, a.intrinsicsPriorWeight);
    EXPECT_EQ(b.gravity, a.gravity);
}

// A zero standard deviation gives an infinite weight, not an error.
TEST(ResidualWeightsTest, ZeroSigmaGivesAnInfiniteWeight) {
    odometry::Parameters p;
    p.odometry.velocityPriorSigma = 0;
    EXPECT_TRUE(std::isinf(slam::ResidualWeights(p).velocityOnlyPriorWeight));
}

slam::ResidualWeights numbered() {
    std::array<float, slam::ResidualWeights::kFieldCount> values;
    for (int i = 0; i < slam::ResidualWeights::kFieldCount; ++i)
        values[i] = float(i + 1);
    return slam::ResidualWeights(values);
}

TEST(ResidualWeightsTest, ExplicitValuesFillTheFieldsInOrder) {
    const slam::ResidualWeights w = numbered();
    for (int i = 0; i < slam::ResidualWeights::kFieldCount; ++i)
        EXPECT_EQ(fieldAt(w, i), i + 1) << i;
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
