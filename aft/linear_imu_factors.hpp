#ifndef TAVIREL_AFT_LINEAR_IMU_FACTORS_HPP
#define TAVIREL_AFT_LINEAR_IMU_FACTORS_HPP

// The two fully linearised IMU factors that the IMU factor merger evaluates
// between two key-frame states, each r = A·e + b with e linear in the states
// but for the rotation errors φ = quaternionLogDifference(q, reference):
//
// Form A, 30 functions: p₁ (3), φ₁ (3), the velocity-and-biases of state 1
// as stored (9), p₂, φ₂, the velocity-and-biases of state 2.
// Form B, 24 functions: φ₁, bg₁, ba₁, φ₂, bg₂, ba₂, p₂ − p₁ − h·v₁ and
// v₂ − v₁ (world frame, not rotated).
//
// Blocks, in order: p₁ (3), q₁ (4), velocity-and-biases of state 1 (9), p₂,
// q₂, velocity-and-biases of state 2. `jacobians` is null or holds one
// pointer per block (null: not wanted); a wanted block is written completely,
// 15 × block size, row-major, the orientation columns x, y, z, w. Double
// precision only; pure functions, always true.

#include <Eigen/Core>

namespace aft {

struct LinearImuFactorA {
    Eigen::Vector4d referenceOrientation1{0, 0, 0, 1};  // Ā
    Eigen::Vector4d referenceOrientation2{0, 0, 0, 1};  // B̄
    Eigen::Matrix<double, 15, 30> residualMatrix = Eigen::Matrix<double, 15, 30>::Zero();
    Eigen::Matrix<double, 15, 1> residualOffset = Eigen::Matrix<double, 15, 1>::Zero();
};

struct LinearImuFactorB {
    Eigen::Vector4d referenceOrientation1{0, 0, 0, 1};
    Eigen::Vector4d referenceOrientation2{0, 0, 0, 1};
    Eigen::Matrix<double, 15, 24> residualMatrix = Eigen::Matrix<double, 15, 24>::Zero();
    Eigen::Matrix<double, 15, 1> residualOffset = Eigen::Matrix<double, 15, 1>::Zero();
    float deltaTime = 0;  // h (s)
};

bool evaluateMergeResidualA(const LinearImuFactorA& factor, const double* const* parameters,
                            double* residuals, double** jacobians);
bool evaluateMergeResidualB(const LinearImuFactorB& factor, const double* const* parameters,
                            double* residuals, double** jacobians);

}  // namespace aft

#endif
