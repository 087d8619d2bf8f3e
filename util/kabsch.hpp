#ifndef TAVIREL_UTIL_KABSCH_HPP
#define TAVIREL_UTIL_KABSCH_HPP

// The rotation that best aligns two sets of directions or centred points.

#include <Eigen/Core>
#include <Eigen/LU>
#include <Eigen/SVD>

namespace util {

// For H = Σ aₖ·bₖᵀ, the proper rotation R that maximises Σ bₖᵀ·R·aₖ (that is,
// minimises Σ |R·aₖ − bₖ|²): V·Uᵀ from the SVD H = U·S·Vᵀ, with the direction
// of the smallest singular value turned round when that product is a
// reflection (Kabsch).
template <class T>
Eigen::Matrix<T, 3, 3> kabschRotation(const Eigen::Matrix<T, 3, 3>& h) {
    using Matrix = Eigen::Matrix<T, 3, 3>;
    Eigen::JacobiSVD<Matrix> svd(h, Eigen::ComputeFullU | Eigen::ComputeFullV);
    Matrix r = svd.matrixV() * svd.matrixU().transpose();
    if (r.determinant() < T(0)) {
        Matrix flip = Matrix::Identity();
        flip(2, 2) = T(-1);
        r = svd.matrixV() * flip * svd.matrixU().transpose();
    }
    return r;
}

}  // namespace util

#endif
