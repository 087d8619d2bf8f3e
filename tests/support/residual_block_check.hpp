#ifndef TAVIREL_TESTS_SUPPORT_RESIDUAL_BLOCK_CHECK_HPP
#define TAVIREL_TESTS_SUPPORT_RESIDUAL_BLOCK_CHECK_HPP

// Checks of residual-block functions of the form
//   bool f(const double* const* parameters, T* residuals, T** jacobians)
// (one parameter array per block, optional row-major Jacobian blocks with
// respect to the stored values): evaluation into Eigen values, central
// differences of every block through the variables' own increments (plain
// addition, or q ⊗ exp(2d) for a 4-value orientation block), and seeded
// random inputs. Independent of the code under test: the increment uses
// Eigen's quaternions.

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>
#include <Eigen/Dense>
#include <Eigen/Geometry>

#include "tests/support/finite_difference.hpp"

namespace test_support {

// The values of a block's parameter blocks, in block order. Every 4-value
// block is an orientation (x, y, z, w) unless a check is told it is plain (a
// 4-value intrinsics block); the other blocks are plain vectors.
using ParameterBlocks = std::vector<std::vector<double>>;
// Per block, true for a plain vector whatever its size; empty: none.
using PlainBlocks = std::vector<bool>;

inline bool isOrientation(const ParameterBlocks& blocks, std::size_t i, const PlainBlocks& plain) {
    return blocks[i].size() == 4 && !(i < plain.size() && plain[i]);
}

template <class T>
using ResidualFunction = std::function<bool(const double* const*, T*, T**)>;

struct BlockEvaluation {
    bool result = false;
    Eigen::VectorXd residuals;
    // One per block; empty for a block whose Jacobian was not wanted.
    std::vector<Eigen::MatrixXd> jacobians;
    // Every residual and every element of a wanted block was written.
    bool complete = true;
};

inline int tangentSize(int blockSize) {
    return blockSize == 4 ? 3 : blockSize;
}

// Evaluates f at `blocks`; `wanted` names the blocks whose Jacobians are
// requested, and an empty `wanted` passes a null Jacobian array. Outputs
// start as NaN so that unwritten elements show.
template <class T>
BlockEvaluation evaluateBlock(const ResidualFunction<T>& f, const ParameterBlocks& blocks,
                              int residualCount, const std::vector<bool>& wanted) {
    std::vector<const double*> parameters;
    for (const auto& b : blocks)
        parameters.push_back(b.data());
    const T nan = std::numeric_limits<T>::quiet_NaN();
    std::vector<T> residuals(residualCount, nan);
    std::vector<std::vector<T>> buffers(blocks.size());
    std::vector<T*> pointers(blocks.size(), nullptr);
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        if (!wanted[i])
            continue;
        buffers[i].assign(residualCount * blocks[i].size(), nan);
        pointers[i] = buffers[i].data();
    }
    BlockEvaluation out;
    out.result = f(parameters.data(), residuals.data(), wanted.empty() ? nullptr : pointers.data());
    out.residuals.resize(residualCount);
    for (int r = 0; r < residualCount; ++r) {
        out.residuals[r] = double(residuals[r]);
        if (std::isnan(residuals[r]))
            out.complete = false;
    }
    out.jacobians.resize(blocks.size());
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (!pointers[i])
            continue;
        const int columns = int(blocks[i].size());
        Eigen::MatrixXd j(residualCount, columns);
        for (int r = 0; r < residualCount; ++r) {
            for (int c = 0; c < columns; ++c) {
                const T value = buffers[i][r * columns + c];
                if (std::isnan(value))
                    out.complete = false;
                j(r, c) = double(value);
            }
        }
        out.jacobians[i] = j;
    }
    return out;
}

template <class T>
BlockEvaluation evaluateAll(const ResidualFunction<T>& f, const ParameterBlocks& blocks,
                            int residualCount) {
    return evaluateBlock(f, blocks, residualCount, std::vector<bool>(blocks.size(), true));
}

// The derivative of q ⊗ exp(2d) at d = 0 for q stored x, y, z, w: the first
// three columns of the left product matrix of q.
inline Eigen::Matrix<double, 4, 3> orientationTangentBasis(const double* q) {
    const double x = q[0], y = q[1], z = q[2], w = q[3];
    Eigen::Matrix<double, 4, 3> m;
    m << w, -z, y,  //
        z, w, -x,   //
        -y, x, w,   //
        -x, -y, -z;
    return m;
}

// q ⊗ exp(2d): the rotation by 2|d| about d/|d| applied on the right.
inline Eigen::Vector4d incrementOrientation(const double* q, const Eigen::Vector3d& d) {
    const Eigen::Quaterniond base(q[3], q[0], q[1], q[2]);
    const double angle = 2 * d.norm();
    const Eigen::Quaterniond step =
        angle > 0 ? Eigen::Quaterniond(Eigen::AngleAxisd(angle, d.normalized()))
                  : Eigen::Quaterniond::Identity();
    return (base * step).coeffs();
}

// Block i moved by the tangent vector delta.
inline ParameterBlocks moveBlock(ParameterBlocks blocks, std::size_t i,
                                 const Eigen::VectorXd& delta, const PlainBlocks& plain = {}) {
    const bool orientation = isOrientation(blocks, i, plain);
    auto& b = blocks[i];
    if (orientation) {
        const Eigen::Vector4d moved = incrementOrientation(b.data(), delta.head<3>());
        for (int k = 0; k < 4; ++k)
            b[k] = moved[k];
    } else {
        for (std::size_t k = 0; k < b.size(); ++k)
            b[k] += delta[k];
    }
    return blocks;
}

// The Jacobian of block i in tangent coordinates (times the orientation
// basis for a 4-value block).
inline Eigen::MatrixXd tangentJacobian(const BlockEvaluation& e, const ParameterBlocks& blocks,
                                       std::size_t i, const PlainBlocks& plain = {}) {
    if (!isOrientation(blocks, i, plain))
        return e.jacobians[i];
    return e.jacobians[i] * orientationTangentBasis(blocks[i].data());
}

// Every Jacobian block of f against central differences of `reference` (the
// double instance of the same function) through each block's increment.
// Tolerance per entry: absTol + relTol·|numeric entry|.
template <class T>
::testing::AssertionResult jacobiansMatchCentralDifferences(
    const ResidualFunction<T>& f, const ResidualFunction<double>& reference,
    const ParameterBlocks& blocks, int residualCount, double absTol, double relTol,
    double step = 1e-6, const PlainBlocks& plain = {}) {
    const BlockEvaluation analytic = evaluateAll(f, blocks, residualCount);
    if (!analytic.complete)
        return ::testing::AssertionFailure() << "unwritten outputs";
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const auto residualsAt = [&](const Eigen::VectorXd& delta) -> Eigen::VectorXd {
            return evaluateBlock(reference, moveBlock(blocks, i, delta, plain), residualCount, {})
                .residuals;
        };
        const int tangent = isOrientation(blocks, i, plain) ? 3 : int(blocks[i].size());
        const Eigen::VectorXd zero = Eigen::VectorXd::Zero(tangent);
        const auto result = jacobianMatches(tangentJacobian(analytic, blocks, i, plain),
                                            residualsAt, zero, absTol, relTol, step);
        if (!result)
            return ::testing::AssertionFailure() << "block " << i << ": " << result.message();
    }
    return ::testing::AssertionSuccess();
}

// Requesting any single block, or none, gives the same residuals and that
// block's values of the full request (to relTol of the block's largest
// entry, for the rotation matrices that depend on what is requested).
template <class T>
::testing::AssertionResult partialRequestsAgree(const ResidualFunction<T>& f,
                                                const ParameterBlocks& blocks, int residualCount,
                                                double relTol) {
    const BlockEvaluation full = evaluateAll(f, blocks, residualCount);
    const BlockEvaluation none = evaluateBlock(f, blocks, residualCount, {});
    if (!none.complete || none.residuals != full.residuals) {
        return ::testing::AssertionFailure() << "residuals without Jacobians differ";
    }
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        std::vector<bool> wanted(blocks.size(), false);
        wanted[i] = true;
        const BlockEvaluation one = evaluateBlock(f, blocks, residualCount, wanted);
        if (!one.complete)
            return ::testing::AssertionFailure() << "block " << i << " incomplete";
        if (one.residuals != full.residuals) {
            return ::testing::AssertionFailure() << "residuals with block " << i << " differ";
        }
        const double scale = std::max(1.0, full.jacobians[i].cwiseAbs().maxCoeff());
        if (!((one.jacobians[i] - full.jacobians[i]).cwiseAbs().maxCoeff() <= relTol * scale)) {
            return ::testing::AssertionFailure() << "block " << i << " alone:\n"
                                                 << one.jacobians[i] << "\nwith all:\n"
                                                 << full.jacobians[i];
        }
    }
    return ::testing::AssertionSuccess();
}

// Seeded random inputs.
class RandomInputs {
public:
    explicit RandomInputs(unsigned seed) : engine_(seed) {}

    double uniform(double low, double high) {
        return std::uniform_real_distribution<double>(low, high)(engine_);
    }
    Eigen::VectorXd vector(int size, double scale) {
        Eigen::VectorXd v(size);
        for (int i = 0; i < size; ++i)
            v[i] = uniform(-scale, scale);
        return v;
    }
    Eigen::Vector3d vector3(double scale) { return vector(3, scale); }
    // A uniformly random rotation, stored x, y, z, w.
    Eigen::Vector4d orientation() {
        Eigen::Vector4d q;
        do {
            q = vector(4, 1);
        } while (q.norm() < 0.1 || q.norm() > 1);
        return q.normalized();
    }
    // An upper-triangular square-root information with diagonal entries in
    // [0.5, 2] and smaller off-diagonal ones.
    Eigen::MatrixXd sqrtInformation(int size) {
        Eigen::MatrixXd m = Eigen::MatrixXd::Zero(size, size);
        for (int i = 0; i < size; ++i) {
            m(i, i) = uniform(0.5, 2);
            for (int j = i + 1; j < size; ++j)
                m(i, j) = uniform(-0.3, 0.3);
        }
        return m;
    }
    // Every block moved a little: plain values by up to `scale`, orientations
    // by a rotation of up to about 2·scale.
    ParameterBlocks perturbed(const ParameterBlocks& blocks, double scale) {
        ParameterBlocks out = blocks;
        for (std::size_t i = 0; i < out.size(); ++i) {
            out = moveBlock(out, i, vector(tangentSize(int(out[i].size())), scale));
        }
        return out;
    }

private:
    std::mt19937 engine_;
};

inline std::vector<double> values(const Eigen::VectorXd& v) {
    return std::vector<double>(v.data(), v.data() + v.size());
}

}  // namespace test_support

#endif
