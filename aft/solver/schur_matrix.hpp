#ifndef TAVIREL_AFT_SOLVER_SCHUR_MATRIX_HPP
#define TAVIREL_AFT_SOLVER_SCHUR_MATRIX_HPP

// The linear system of the Levenberg–Marquardt solver: Gauss–Newton blocks of a
// problem whose scalars hold the reduced variables (poses) first and the
// eliminated ones (an optional coupled group, then map points) after them. It
// applies the damping to copies at solve time, solves the damped normal
// equations through the Schur complement on the reduced variables, recovers the
// eliminated ones by back-substitution, marginalises a range of the reduced
// variables into a dense prior and exports its matrices.
//
// Blocks are addressed by the first scalar index of their two variables; only
// the lower block triangle (row >= col) is accumulated. Damping multiplies every
// diagonal element of every diagonal block by (1 + damping). Owned by the
// Schur-complement problem; one thread at a time.

#include <memory>
#include <vector>

#include "aft/solver/matrix_types.hpp"
#include "aft/solver/normal_equation_kernels.hpp"

namespace aft {

class SchurMatrix {
public:
    // Scalars [0, numReduced) are reduced, [numReduced, numScalars) eliminated,
    // of which [numReduced, numReduced + numCoupled) form the coupled block.
    virtual void setStructure(int numScalars, int numReduced, int numCoupled) = 0;
    // Empties the accumulation; the damping stays.
    virtual void reset() = 0;
    // Adds the Hessian block of the variable at scalar `row` against the one
    // at `col`; blocks with row < col are ignored.
    virtual void addBlock(int row, int col, const ConstBlockView<float>& block) = 0;
    virtual void addBlock(int row, int col, const ConstBlockView<double>& block) = 0;
    // Adds every Gauss–Newton block JᵢᵀJⱼ of one residual block, each as
    // addBlock would and in the order of NormalEquationKernels: `jacobian`
    // holds the Jacobians of the block's variables side by side in its first
    // `rows` rows, where `columns` says. One call per residual block lets a
    // matrix route the products without a call per block.
    virtual void addResidualBlock(const MatrixX<float>& jacobian, int rows,
                                  const std::vector<BlockColumn>& columns, int maxWidth,
                                  int minWidth) {
        NormalEquationKernels<float>().accumulate(
            jacobian, rows, columns, maxWidth, minWidth,
            [this](int row, int col, const ConstBlockView<float>& block) {
                addBlock(row, col, block);
            });
    }
    virtual void addResidualBlock(const MatrixX<double>& jacobian, int rows,
                                  const std::vector<BlockColumn>& columns, int maxWidth,
                                  int minWidth) {
        NormalEquationKernels<double>().accumulate(
            jacobian, rows, columns, maxWidth, minWidth,
            [this](int row, int col, const ConstBlockView<double>& block) {
                addBlock(row, col, block);
            });
    }
    // The same for a residual block of `rows` (2 or 3) residuals whose
    // `count` variables have three tangent components each: jacobians[k] is
    // the row-major rows × 3 Jacobian of the variable at scalar offsets[k].
    virtual void addThreeWideBlock(int rows, const float* const* jacobians, const int* offsets,
                                   int count) {
        addThreeWideBlocks(rows, jacobians, offsets, count);
    }
    virtual void addThreeWideBlock(int rows, const double* const* jacobians, const int* offsets,
                                   int count) {
        addThreeWideBlocks(rows, jacobians, offsets, count);
    }
    virtual void setDamping(double damping) = 0;
    // Solves the damped system for right-hand side g (numScalars entries) into
    // x (at least as long; not resized). False when the damped reduced matrix
    // is not positive semi-definite or the solution holds a NaN or an entry
    // above 1e100; x may then be partly written.
    virtual bool solve(VectorX<double>& x, const VectorX<float>& g) = 0;
    virtual bool solve(VectorX<double>& x, const VectorX<double>& g) = 0;
    virtual bool solve(VectorX<float>& x, const VectorX<float>& g) = 0;
    // Dense prior (H, h) on the reduced scalars [keepBegin, keepBegin +
    // keepSize): the later reduced scalars and all eliminated ones are
    // marginalised out, the earlier reduced ones dropped. False when a
    // factorisation fails or the range is not inside the reduced scalars.
    virtual bool marginalize(const VectorX<float>& g, int keepBegin, int keepSize,
                             MatrixX<double>& H, VectorX<double>& h) = 0;
    virtual bool marginalize(const VectorX<double>& g, int keepBegin, int keepSize,
                             MatrixX<double>& H, VectorX<double>& h) = 0;
    virtual bool marginalize(const VectorX<float>& g, int keepBegin, int keepSize,
                             MatrixX<float>& H, VectorX<float>& h) = 0;
    // Exports, for each output given: the undamped full matrix (symmetric
    // except the coupled block, which is exported as accumulated), and after a
    // solve for g (damped unless `withDamping` is false) the Schur complement
    // and the reduced solution.
    virtual void debugDump(bool withDamping, const VectorX<double>& g, MatrixX<double>* fullMatrix,
                           MatrixX<double>* reducedMatrix, VectorX<double>* reducedSolution) = 0;
    virtual ~SchurMatrix() = default;

private:
    template <class T>
    void addThreeWideBlocks(int rows, const T* const* jacobians, const int* offsets, int count) {
        const auto sink = [this](int row, int col, const Eigen::Matrix<T, 3, 3>& product) {
            addBlock(row, col, ConstBlockView<T>(product.data(), 3, 3));
        };
        if (rows == 2)
            accumulateThreeWide<2>(jacobians, offsets, count, sink);
        else
            accumulateThreeWide<3>(jacobians, offsets, count, sink);
    }
};

// A Schur matrix computing in float when `useFloat`, else in double.
std::unique_ptr<SchurMatrix> createSchurMatrix(bool useFloat);

}  // namespace aft

#endif
