#ifndef TAVIREL_SLAM_OPTIMIZATION_RESIDUAL_WEIGHTS_HPP
#define TAVIREL_SLAM_OPTIMIZATION_RESIDUAL_WEIGHTS_HPP

// The optimiser's noise weights: fifteen single-precision values, mostly
// inverse standard deviations, that the residual blocks of both optimisation
// back ends read (the Huber scale of reprojections, the gravity magnitude and
// IMU weights, the velocity-and-bias and gravity priors, the gauge fix, the
// intrinsics prior). Every problem holds its own copy by value for its whole
// life; nothing changes it during an evaluation.
//
// The weights come from the engine parameters or are given explicitly.

#include <array>

#include <Eigen/Core>

namespace odometry {
struct Parameters;
}

namespace slam {

struct ResidualWeights {
    float huberScale = 0;                    // threshold of the Huber loss of reprojection blocks
    float reprojectionNoise = 0;             // standard deviation of reprojection residuals
    float gravity = 0;                       // gravity magnitude (m/s²), along world −z
    float imuPositionWeight = 0;             // IMU factor position rows (divided by the time span)
    float imuVelocityWeight = 0;             // IMU factor velocity rows
    float imuRotationWeight = 0;             // IMU factor rotation rows
    float accelerometerBiasWalk = 0;         // σa: IMU factor accelerometer-bias rows weigh 1/σa
    float gyroscopeBiasWalk = 0;             // σg: IMU factor gyroscope-bias rows weigh 1/σg
    float velocityPriorWeight = 0;           // velocity rows of the velocity-and-bias prior
    float accelerometerBiasPriorWeight = 0;  // accelerometer-bias rows of that prior
    float gyroscopeBiasPriorWeight = 0;      // gyroscope-bias rows of that prior
    float gaugeFixWeight = 0;                // the gauge-fix residual
    float gravityPriorWeight = 0;            // the gravity prior of the first VIO key frame
    float intrinsicsPriorWeight = 0;         // camera-intrinsics priors
    float velocityOnlyPriorWeight = 0;       // the velocity-only prior

    static constexpr int kFieldCount = 15;

    // All weights zero.
    ResidualWeights() = default;
    // The fifteen values in field order.
    explicit ResidualWeights(const std::array<float, kFieldCount>& values);
    // From the engine parameters. Every weight is computed in double and
    // stored rounded to float. The IMU and prior weights are divided (the
    // bias walks multiplied) by the noise factor
    //   f = float(slam.reprojectionNoise / (odometry.visualUpdateNoiseStd · kVisualNoiseScale)),
    // so that they keep their ratio to the reprojection weights when the
    // reprojection noise changes. A zero parameter gives an infinite weight.
    explicit ResidualWeights(const odometry::Parameters& parameters);

    // The reprojection noise that corresponds to a visual update noise of 1.
    static constexpr double kVisualNoiseScale = 0.0021835300140082836;
    // The noise factor of explicit parameters (see the constructor).
    static float noiseFactor(double reprojectionNoise, double visualUpdateNoise);

    // 9×9, zero but for the diagonal blocks velocityPriorWeight·I₃ (rows and
    // columns 0–2), gyroscopeBiasPriorWeight·I₃ (3–5) and
    // accelerometerBiasPriorWeight·I₃ (6–8), in the order of a
    // velocity-and-bias state.
    Eigen::Matrix<float, 9, 9> velocityBiasPriorSqrtInformation() const;
    // 9×9, zero but for velocityOnlyPriorWeight·I₃ in rows and columns 0–2.
    Eigen::Matrix<float, 9, 9> velocityPriorSqrtInformation() const;
    // The mean of both velocity-and-bias priors: zero.
    Eigen::Matrix<float, 9, 1> velocityBiasPriorMean() const;
};

}  // namespace slam

#endif
