#ifndef TAVIREL_TESTS_UTIL_FIVE_POINT_REFERENCE_HPP
#define TAVIREL_TESTS_UTIL_FIVE_POINT_REFERENCE_HPP

// The earlier five-point solver, kept as the reference the current one must
// agree with: the same cubic constraints, Gauss-Jordan reduction and
// Gauss-Newton polish (five_point_constraints.hpp), but its own null space
// (Householder QR), solutions read from Eigen's eigenvalues of the 10 x 10
// action matrix of x and y, z from a pivoted QR least squares.

#include <array>
#include <cmath>
#include <complex>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Eigenvalues>
#include <Eigen/QR>

#include "util/consensus/five_point_constraints.hpp"

namespace five_point_reference {

using util::consensus::five_point::constraintMatrix;
using util::consensus::five_point::eliminate;
using util::consensus::five_point::polish;

// y and z of the solution with x = `x`: rows 0–5 of the reduced matrix
// (x times x², xy, xz, y², yz, z²) are linear in y, z, y², yz and z² once x
// is known; least squares over the six rows.
inline bool solveForYZ(const Eigen::Matrix<double, 10, 20>& reduced, double x, Eigen::Vector3d& s) {
    Eigen::Matrix<double, 6, 5> a;
    Eigen::Matrix<double, 6, 1> b;
    util::consensus::five_point::yzSystem(reduced, x, a, b);
    const Eigen::Matrix<double, 5, 1> u = a.colPivHouseholderQr().solve(b);
    if (!u.allFinite())
        return false;
    s = Eigen::Vector3d(x, u(0), u(1));
    return true;
}

inline int solveFivePointByEigenvalues(const std::array<Eigen::Vector3d, 5>& points1,
                                       const std::array<Eigen::Vector3d, 5>& points2,
                                       std::vector<Eigen::Matrix3d>& essentials) {
    // x2ᵀ E x1 = Σ x2ₐ·x1ᵦ·Eₐᵦ: one row per pair over E's row-major entries.
    Eigen::Matrix<double, 9, 5> constraintsT;
    for (int i = 0; i < 5; ++i) {
        const Eigen::Vector3d a = points1[i].normalized(), b = points2[i].normalized();
        for (int r = 0; r < 3; ++r)
            for (int s = 0; s < 3; ++s)
                constraintsT(3 * r + s, i) = b(r) * a(s);
    }
    if (!constraintsT.allFinite())
        return 0;
    const Eigen::HouseholderQR<Eigen::Matrix<double, 9, 5>> qr(constraintsT);
    const Eigen::Matrix<double, 9, 9> q = qr.householderQ();
    const Eigen::Matrix<double, 9, 4> basis = q.rightCols<4>();

    const Eigen::Matrix<double, 10, 20> constraints = constraintMatrix(basis);
    Eigen::Matrix<double, 10, 20> c = constraints;
    if (!c.allFinite() || !eliminate(c))
        return 0;

    // Basis of the quotient ring: (x², xy, xz, y², yz, z², x, y, z, 1).
    // x times the first six gives the leading monomials x³ … xz² (rows 0–5
    // of the reduced matrix); x times x, y, z, 1 stays in the basis.
    Eigen::Matrix<double, 10, 10> action = Eigen::Matrix<double, 10, 10>::Zero();
    action.topRows<6>() = -c.block<6, 10>(0, 10);
    action(6, 0) = 1.0;
    action(7, 1) = 1.0;
    action(8, 2) = 1.0;
    action(9, 6) = 1.0;
    const Eigen::EigenSolver<Eigen::Matrix<double, 10, 10>> solver(action, false);
    if (solver.info() != Eigen::Success)
        return 0;

    int count = 0;
    for (int k = 0; k < 10; ++k) {
        const std::complex<double> lambda = solver.eigenvalues()(k);
        if (std::abs(lambda.imag()) > 1e-8 * std::max(1.0, std::abs(lambda.real())))
            continue;
        Eigen::Vector3d s;
        if (!solveForYZ(c, lambda.real(), s))
            continue;
        s = polish(constraints, s);
        const Eigen::Matrix<double, 9, 1> e =
            s.x() * basis.col(0) + s.y() * basis.col(1) + s.z() * basis.col(2) + basis.col(3);
        if (!e.allFinite())
            continue;
        Eigen::Matrix3d m;
        m << e(0), e(1), e(2), e(3), e(4), e(5), e(6), e(7), e(8);
        essentials.push_back(m / m.norm());
        ++count;
    }
    return count;
}

}  // namespace five_point_reference

#endif
