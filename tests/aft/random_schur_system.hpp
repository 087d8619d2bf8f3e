#ifndef TAVIREL_TESTS_AFT_RANDOM_SCHUR_SYSTEM_HPP
#define TAVIREL_TESTS_AFT_RANDOM_SCHUR_SYSTEM_HPP

// Random block-sparse least-squares systems with the layout of the back end:
// poses (a position and an orientation part of 3 scalars each, optionally a
// velocity-and-bias state of 9 with each pose) in the reduced system, then
// velocity-and-bias states (a coupled group, or eliminated one by one), then
// map points. Residual blocks link the variables as reprojections, relative
// pose constraints, IMU-like factors and priors do, with random Jacobians; the
// priors keep the normal matrix well conditioned. Seeded; used by the tests and
// the benchmarks of the Schur matrix.

#include <algorithm>
#include <random>
#include <vector>

#include <Eigen/Dense>

#include "aft/solver/matrix_types.hpp"

namespace aft_test {

struct RandomSchurSpec {
    int poses = 4;
    bool velocityBiasWithPoses = false;  // one 9-scalar state per pose inside the reduced system
    int velocityBiasStates = 0;          // eliminated states
    bool coupled = true;                 // eliminated states form one coupled block
    int points = 10;
    int observationsPerPoint = 3;
    // Each point seen by consecutive poses from a random first one (a track),
    // instead of by poses picked at random.
    bool consecutiveObservations = false;
    double priorWeight = 1.0;
};

struct ResidualBlock {
    std::vector<int> offsets;  // first scalar of each variable
    std::vector<int> widths;
    Eigen::MatrixXd jacobian;  // rows x (sum of widths), variables side by side
    Eigen::VectorXd residual;
};

struct RandomSchurSystem {
    int numScalars = 0;
    int numReduced = 0;
    int numCoupled = 0;
    std::vector<int> poseOffsets;  // position part; the orientation part follows at +3
    std::vector<int> velocityBiasOffsets;
    std::vector<int> pointOffsets;
    std::vector<ResidualBlock> blocks;

    Eigen::MatrixXd denseJacobian() const {
        int rows = 0;
        for (const ResidualBlock& block : blocks)
            rows += static_cast<int>(block.jacobian.rows());
        Eigen::MatrixXd J = Eigen::MatrixXd::Zero(rows, numScalars);
        int row = 0;
        for (const ResidualBlock& block : blocks) {
            int column = 0;
            for (std::size_t k = 0; k < block.offsets.size(); ++k) {
                J.block(row, block.offsets[k], block.jacobian.rows(), block.widths[k]) +=
                    block.jacobian.middleCols(column, block.widths[k]);
                column += block.widths[k];
            }
            row += static_cast<int>(block.jacobian.rows());
        }
        return J;
    }

    Eigen::VectorXd denseResidual() const {
        std::vector<double> values;
        for (const ResidualBlock& block : blocks)
            values.insert(values.end(), block.residual.data(),
                          block.residual.data() + block.residual.size());
        return Eigen::Map<Eigen::VectorXd>(values.data(), static_cast<Eigen::Index>(values.size()));
    }

    Eigen::MatrixXd hessian() const {
        const Eigen::MatrixXd J = denseJacobian();
        return J.transpose() * J;
    }

    // JᵀJ with every diagonal element multiplied by (1 + damping).
    Eigen::MatrixXd dampedHessian(double damping) const { return damped(hessian(), damping); }

    static Eigen::MatrixXd damped(Eigen::MatrixXd H, double damping) {
        H.diagonal() *= 1 + damping;
        return H;
    }

    // −Jᵀr.
    Eigen::VectorXd rightHandSide() const {
        Eigen::VectorXd g = Eigen::VectorXd::Zero(numScalars);
        for (const ResidualBlock& block : blocks) {
            int column = 0;
            for (std::size_t k = 0; k < block.offsets.size(); ++k) {
                g.segment(block.offsets[k], block.widths[k]) -=
                    block.jacobian.middleCols(column, block.widths[k]).transpose() * block.residual;
                column += block.widths[k];
            }
        }
        return g;
    }

    // Calls sink(i, j, block) with every lower block JᵢᵀJⱼ (offset i >= offset j)
    // in precision S.
    template <class S, class Sink>
    void forEachProduct(Sink&& sink) const {
        for (const ResidualBlock& block : blocks) {
            int columnP = 0;
            for (std::size_t p = 0; p < block.offsets.size(); ++p) {
                int columnQ = 0;
                for (std::size_t q = 0; q < block.offsets.size(); ++q) {
                    if (block.offsets[p] >= block.offsets[q]) {
                        const aft::MatrixX<S> product =
                            (block.jacobian.middleCols(columnP, block.widths[p]).transpose() *
                             block.jacobian.middleCols(columnQ, block.widths[q]))
                                .template cast<S>();
                        sink(
                            block.offsets[p], block.offsets[q],
                            aft::ConstBlockView<S>(product.data(), product.rows(), product.cols()));
                    }
                    columnQ += block.widths[q];
                }
                columnP += block.widths[p];
            }
        }
    }

    // Adds every lower block into a Schur matrix.
    template <class S, class Matrix>
    void accumulate(Matrix& schur) const {
        forEachProduct<S>([&](int row, int col, const aft::ConstBlockView<S>& product) {
            schur.addBlock(row, col, product);
        });
    }
};

inline RandomSchurSystem makeRandomSchurSystem(const RandomSchurSpec& spec, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> normal;
    RandomSchurSystem system;
    std::vector<int> poseVelocityBias;
    int next = 0;
    for (int i = 0; i < spec.poses; ++i) {
        system.poseOffsets.push_back(next);
        next += 6;
        if (spec.velocityBiasWithPoses) {
            poseVelocityBias.push_back(next);
            next += 9;
        }
    }
    system.numReduced = next;
    for (int i = 0; i < spec.velocityBiasStates; ++i) {
        system.velocityBiasOffsets.push_back(next);
        next += 9;
    }
    system.numCoupled = spec.coupled ? 9 * spec.velocityBiasStates : 0;
    for (int i = 0; i < spec.points; ++i) {
        system.pointOffsets.push_back(next);
        next += 3;
    }
    system.numScalars = next;

    auto addBlock = [&](int rows, std::vector<int> offsets, std::vector<int> widths, double scale) {
        int cols = 0;
        for (int w : widths)
            cols += w;
        ResidualBlock block;
        block.offsets = std::move(offsets);
        block.widths = std::move(widths);
        block.jacobian =
            Eigen::MatrixXd::NullaryExpr(rows, cols, [&] { return scale * normal(rng); });
        block.residual = Eigen::VectorXd::NullaryExpr(rows, [&] { return normal(rng); });
        system.blocks.push_back(std::move(block));
    };
    auto addPrior = [&](int offset, int width) {
        ResidualBlock block;
        block.offsets = {offset};
        block.widths = {width};
        block.jacobian =
            spec.priorWeight * Eigen::MatrixXd::Identity(width, width) +
            0.1 * Eigen::MatrixXd::NullaryExpr(width, width, [&] { return normal(rng); });
        block.residual = Eigen::VectorXd::NullaryExpr(width, [&] { return normal(rng); });
        system.blocks.push_back(std::move(block));
    };

    std::uniform_int_distribution<int> pickPose(0, std::max(0, spec.poses - 1));
    for (int j = 0; j < spec.points; ++j) {
        std::vector<int> seen;
        const int first = pickPose(rng);
        for (int k = 0; k < spec.observationsPerPoint && spec.poses > 0; ++k) {
            const int pose =
                spec.consecutiveObservations ? (first + k) % spec.poses : pickPose(rng);
            if (std::find(seen.begin(), seen.end(), pose) != seen.end())
                continue;
            seen.push_back(pose);
            const int p = system.poseOffsets[static_cast<std::size_t>(pose)];
            addBlock(2, {p, p + 3, system.pointOffsets[static_cast<std::size_t>(j)]}, {3, 3, 3},
                     1.0);
        }
        addPrior(system.pointOffsets[static_cast<std::size_t>(j)], 3);
    }
    for (int i = 0; i + 1 < spec.poses; ++i) {
        const int a = system.poseOffsets[static_cast<std::size_t>(i)];
        const int b = system.poseOffsets[static_cast<std::size_t>(i + 1)];
        addBlock(6, {b, b + 3, a, a + 3}, {3, 3, 3, 3}, 0.5);
    }
    for (std::size_t i = 0; i < poseVelocityBias.size(); ++i) {
        const int p = system.poseOffsets[i];
        addBlock(15, {p, poseVelocityBias[i], p + 3}, {3, 9, 3}, 0.5);
        addPrior(poseVelocityBias[i], 9);
    }
    for (std::size_t i = 0; i < system.velocityBiasOffsets.size(); ++i) {
        const int v = system.velocityBiasOffsets[i];
        std::vector<int> offsets, widths;
        if (!system.poseOffsets.empty()) {
            const int p = system.poseOffsets[i % system.poseOffsets.size()];
            offsets = {p, p + 3};
            widths = {3, 3};
        }
        if (spec.coupled && i > 0) {
            offsets.push_back(system.velocityBiasOffsets[i - 1]);
            widths.push_back(9);
        }
        offsets.push_back(v);
        widths.push_back(9);
        addBlock(15, offsets, widths, 0.5);
        addPrior(v, 9);
    }
    for (int offset : system.poseOffsets) {
        addPrior(offset, 3);
        addPrior(offset + 3, 3);
    }
    return system;
}

}  // namespace aft_test

#endif
