#ifndef TAVIREL_AFT_SOLVER_MATRIX_TYPES_HPP
#define TAVIREL_AFT_SOLVER_MATRIX_TYPES_HPP

// Dense matrix and vector types of the optimisation back end, templated on the
// precision (float or double). Matrices are column-major.

#include <Eigen/Core>

namespace aft {

template <class T>
using MatrixX = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>;

template <class T>
using VectorX = Eigen::Matrix<T, Eigen::Dynamic, 1>;

// Read-only view of a column-major block: data pointer, rows and columns.
template <class T>
using ConstBlockView = Eigen::Map<const MatrixX<T>>;

}  // namespace aft

#endif
