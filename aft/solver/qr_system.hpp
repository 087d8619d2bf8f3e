#ifndef TAVIREL_AFT_SOLVER_QR_SYSTEM_HPP
#define TAVIREL_AFT_SOLVER_QR_SYSTEM_HPP

// A small sparse linear system of dense blocks (at most 16 values each) on
// which variables are eliminated one column block at a time by Householder
// reflections: the square-root form of marginalisation. The IMU factor merger
// adds the linearised rows of two consecutive factors, eliminates the middle
// state's column blocks with pivot rows of the second factor, removing them,
// and reads the remaining rows back as the merged factor. Rows and columns are
// plain scalar positions. Storage is kept across `clear`. One thread at a time.

#include <cstdint>
#include <memory>

#include <Eigen/Core>
#include <Eigen/SparseCore>

namespace aft {

class QRSystem {
public:
    // Stores `block` at (row, column), replacing a block stored there before.
    virtual void addBlock(std::int32_t row, std::int32_t column,
                          const Eigen::Ref<const Eigen::MatrixXd>& block) = 0;
    // Stores `values` as the right-hand side of the rows from `row`.
    virtual void addRightHandSide(std::int32_t row,
                                  const Eigen::Ref<const Eigen::VectorXd>& values) = 0;
    // Triangularises column block `column` with the block at `row` as pivot:
    // afterwards the pivot is upper triangular and every other block of the
    // column is zero; every other column and the right-hand side are reflected
    // alike, gaining blocks where the pivot column has rows they lacked. With
    // `remove` the pivot row and the column then leave the system. False when a
    // column is numerically zero (the system is then partly transformed).
    // A column that was never given a block throws std::out_of_range.
    virtual bool eliminate(std::int32_t row, std::int32_t column, bool remove) = 0;
    // Empties the system; its records are reused, from the highest position down.
    virtual void clear() = 0;
    // The right-hand side as a dense vector of `size` rows; valid until the next call.
    virtual const Eigen::VectorXd& rightHandSide(std::int32_t size) = 0;
    // The blocks of columns [firstColumn, firstColumn + columns) as a dense
    // rows x columns matrix; valid until the next call.
    virtual const Eigen::MatrixXd& denseColumns(std::int32_t firstColumn, std::int32_t rows,
                                                std::int32_t columns) = 0;
    // Every stored coefficient (zeros included) into A and the right-hand side into b.
    virtual void exportSparse(Eigen::SparseMatrix<double>& A, Eigen::SparseVector<double>& b) = 0;
    virtual ~QRSystem() = default;
    // Position of the record that holds `column`, -1 when it has none.
    virtual int columnRecordPosition(std::int32_t column) const = 0;
};

std::unique_ptr<QRSystem> createQRSystem();

}  // namespace aft

#endif
