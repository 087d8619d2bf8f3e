#ifndef TAVIREL_SLAM_OPTIMIZATION_POSE_GRAPH_RESIDUALS_HPP
#define TAVIREL_SLAM_OPTIMIZATION_POSE_GRAPH_RESIDUALS_HPP

// Residual-block kinds that tie key-frame poses to measured poses: a relative
// pose between two poses (plain and switchable), a prior on one pose and a
// measured world position of a point fixed to the body.
//
// Positions are world-frame 3-vectors; orientations are unit quaternions
// stored x, y, z, w that rotate body vectors into the world frame; weight
// matrices are single precision, column-major, and each residual vector is a
// weight matrix times an error vector. `evaluate` follows the conventions of
// the reprojection kinds (reprojection_residuals.hpp): one parameter pointer
// per block, optional row-major Jacobian blocks with the orientation columns
// x, y, z, w, every element of a requested block written. Always true.

#include <array>

#include <Eigen/Core>

namespace slam {
namespace optimization {

// Six residuals W·(e_pos, e_rot): e_pos = R(q_m)ᵀ·(R(q_B)ᵀ·(p_A − p_B) − t_m)
// and e_rot = 2·vec(q_m* ⊗ q_B* ⊗ q_A), no sign normalisation.
struct PoseGraphConstraint {
    Eigen::Vector3d relativePosition = Eigen::Vector3d::Zero();  // t_m: A in B's frame
    Eigen::Vector4d relativeOrientation{0, 0, 0, 1};             // q_m ≈ q_B* ⊗ q_A
    // W; rows and columns: position error (3), rotation error (3).
    Eigen::Matrix<float, 6, 6> sqrtInformation = Eigen::Matrix<float, 6, 6>::Identity();
    double* positionA = nullptr;
    double* orientationA = nullptr;
    double* positionB = nullptr;
    double* orientationB = nullptr;

    static constexpr int kResidualCount = 6;
    static constexpr std::array<int, 4> kBlockSizes{{3, 4, 3, 4}};

    std::array<double*, 4> parameterBlocks() const {
        return {{positionA, orientationA, positionB, orientationB}};
    }

    template <class T>
    static bool evaluate(const PoseGraphConstraint& block, const double* const* parameters,
                         T* residuals, T** jacobians);
};

// The pose-graph constraint switched by a one-value variable s: rows 0–5 are
// s times the plain residual, row 6 is switchPriorWeight·(1 − s). An adapter
// that registers the switch bounds it to [0, 1]; the evaluation does not.
struct RobustPoseGraphConstraint {
    Eigen::Vector3d relativePosition = Eigen::Vector3d::Zero();
    Eigen::Vector4d relativeOrientation{0, 0, 0, 1};
    Eigen::Matrix<float, 6, 6> sqrtInformation = Eigen::Matrix<float, 6, 6>::Identity();
    float switchPriorWeight = 0;  // a
    double* positionA = nullptr;
    double* orientationA = nullptr;
    double* positionB = nullptr;
    double* orientationB = nullptr;
    double* switchVariable = nullptr;  // s (1)

    static constexpr int kResidualCount = 7;
    static constexpr std::array<int, 5> kBlockSizes{{3, 4, 3, 4, 1}};

    std::array<double*, 5> parameterBlocks() const {
        return {{positionA, orientationA, positionB, orientationB, switchVariable}};
    }

    template <class T>
    static bool evaluate(const RobustPoseGraphConstraint& block, const double* const* parameters,
                         T* residuals, T** jacobians);
};

// Six residuals W·(R(q_m)ᵀ·(p − t_m), 2·vec(q_m* ⊗ q)).
struct PosePrior {
    Eigen::Vector3d meanPosition = Eigen::Vector3d::Zero();  // t_m, world frame
    Eigen::Vector4d meanOrientation{0, 0, 0, 1};             // q_m
    Eigen::Matrix<float, 6, 6> sqrtInformation = Eigen::Matrix<float, 6, 6>::Identity();
    double* position = nullptr;
    double* orientation = nullptr;

    static constexpr int kResidualCount = 6;
    static constexpr std::array<int, 2> kBlockSizes{{3, 4}};

    std::array<double*, 2> parameterBlocks() const { return {{position, orientation}}; }

    template <class T>
    static bool evaluate(const PosePrior& block, const double* const* parameters, T* residuals,
                         T** jacobians);
};

// Three residuals W·(p + R(q)·l − m): the world position of the body point l
// against its measurement m.
struct AbsolutePositionPrior {
    Eigen::Vector3d measuredPosition = Eigen::Vector3d::Zero();  // m
    Eigen::Vector3f leverArm = Eigen::Vector3f::Zero();          // l, body frame
    Eigen::Matrix3f sqrtInformation = Eigen::Matrix3f::Identity();
    double* position = nullptr;
    double* orientation = nullptr;

    static constexpr int kResidualCount = 3;
    static constexpr std::array<int, 2> kBlockSizes{{3, 4}};

    std::array<double*, 2> parameterBlocks() const { return {{position, orientation}}; }

    template <class T>
    static bool evaluate(const AbsolutePositionPrior& block, const double* const* parameters,
                         T* residuals, T** jacobians);
};

}  // namespace optimization
}  // namespace slam

#endif
