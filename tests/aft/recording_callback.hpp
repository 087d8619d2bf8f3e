/*
 * Turns a stream of residual-block callbacks into dense matrices that a test can compare as a
 * whole. beginBlock sets the row offset and residual copy that later addJacobian calls use, so it
 * must come before them. Hessian and gradient blocks carry their own offsets and need no open
 * block. Sums are never reset, so a second evaluation into the same object would add to the first.
 */
#ifndef TAVIREL_TESTS_AFT_RECORDING_CALLBACK_HPP
#define TAVIREL_TESTS_AFT_RECORDING_CALLBACK_HPP

// A sink that records every call of one evaluation: the calls in order as
// text, and the blocks assembled into a dense Jacobian, residual vector,
// gradient (−Jᵀr plus the reported segments) and information matrix, all in
// double.

#include <string>
#include <vector>

#include <Eigen/Core>

#include "aft/solver/optimization_problem.hpp"

namespace aft_test {

template <class T>
class RecordingCallback : public aft::OptimizationProblem<T>::ResidualBlockCallback {
public:
    using Problem = aft::OptimizationProblem<T>;

    // The sizes are fixed here, so every reported offset plus its block size must fit within them.
    RecordingCallback(int residuals, int tangents)
        : jacobian(Eigen::MatrixXd::Zero(residuals, tangents)),
          residuals(Eigen::VectorXd::Zero(residuals)),
          rhs(Eigen::VectorXd::Zero(tangents)),
          information(Eigen::MatrixXd::Zero(tangents, tangents)) {}

    void beginBlock(const typename Problem::BlockResiduals& r) override {
        calls.push_back("begin " + std::to_string(r.count) + "@" + std::to_string(r.rowOffset));
        row = r.rowOffset;
        // Copied so that addJacobian does not depend on r.values staying valid after this call.
        current.assign(r.values, r.values + r.count);
        for (int i = 0; i < r.count; ++i)
            residuals[row + i] = double(r.values[i]);
    }
    void addJacobian(const typename Problem::JacobianBlock& j) override {
        calls.push_back("jacobian " + std::to_string(j.rows) + "x" + std::to_string(j.cols) + "@" +
                        std::to_string(j.tangentOffset));
        Eigen::MatrixXd block(j.rows, j.cols);
        for (int r = 0; r < j.rows; ++r) {
            // Values are row-major: in a 2x3 block, element (1, 2) is values[5].
            for (int c = 0; c < j.cols; ++c)
                block(r, c) = double(j.values[r * j.cols + c]);
        }
        lastJacobian = block;
        // Added, not assigned, so two blocks at the same offset sum, matching what they contribute
        // to rhs.
        jacobian.block(row, j.tangentOffset, j.rows, j.cols) += block;
        Eigen::VectorXd r(current.size());
        for (std::size_t i = 0; i < current.size(); ++i)
            r[i] = double(current[i]);
        rhs.segment(j.tangentOffset, j.cols) -= block.transpose() * r;
    }
    void endBlock() override { calls.push_back("end"); }
    void addHessianBlock(std::int32_t i, std::int32_t j,
                         const typename Problem::DenseBlock& b) override {
        calls.push_back("hessian " + std::to_string(i) + "," + std::to_string(j));
        for (int r = 0; r < b.rows; ++r) {
            // Written just where reported; the transposed block is not mirrored.
            for (int c = 0; c < b.cols; ++c)
                information(i + r, j + c) += double(b.values[r * b.cols + c]);
        }
    }
    void addGradientBlock(std::int32_t i, const typename Problem::DenseSegment& s) override {
        calls.push_back("gradient " + std::to_string(i));
        // Added with its sign unchanged, whereas addJacobian subtracts Jᵀr.
        for (int k = 0; k < s.size; ++k)
            rhs[i + k] += double(s.values[k]);
    }

    std::vector<std::string> calls;
    Eigen::MatrixXd jacobian;
    Eigen::VectorXd residuals;
    Eigen::VectorXd rhs;
    // Information blocks reported by priors only.
    Eigen::MatrixXd information;
    Eigen::MatrixXd lastJacobian;

private:
    int row = 0;
    std::vector<T> current;
};

}  // namespace aft_test

#endif
