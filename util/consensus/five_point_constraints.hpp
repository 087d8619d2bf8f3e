#ifndef TAVIREL_UTIL_CONSENSUS_FIVE_POINT_CONSTRAINTS_HPP
#define TAVIREL_UTIL_CONSENSUS_FIVE_POINT_CONSTRAINTS_HPP

// The polynomial side of the five-point solver (five_point.hpp): the ten
// cubic constraints of an essential matrix in the null-space coordinates
// x, y, z, their Gauss-Jordan reduction, and the Gauss-Newton polish of a
// solution. Fixed-size arithmetic only.

#include <Eigen/Core>

namespace util {
namespace consensus {
namespace five_point {

// The 10 x 20 coefficients of the cubic constraints on E = x·X + y·Y + z·Z + W
// (the columns of `basis` are X, Y, Z, W as row-major 3 x 3 matrices), over
// the monomials of degree 3 or less in graded reverse-lexicographic order
// (x > y > z): x³, x²y, x²z, xy², xyz, xz², y³, y²z, yz², z³, x², xy, xz,
// y², yz, z², x, y, z, 1.
Eigen::Matrix<double, 10, 20> constraintMatrix(const Eigen::Matrix<double, 9, 4>& basis);

// Gauss-Jordan elimination of the first ten columns with partial pivoting;
// false when they are (numerically) singular.
bool eliminate(Eigen::Matrix<double, 10, 20>& c);

// Gauss-Newton steps on the ten constraints from the solution `s` = (x, y, z).
Eigen::Vector3d polish(const Eigen::Matrix<double, 10, 20>& constraints, Eigen::Vector3d s);

// The system a·(y, z, y², yz, z²) = b of rows 0-5 of the Gauss-Jordan
// reduced constraints (`reduced`, x times x², xy, xz, y², yz, z²) once x is
// known: least squares over its six rows gives y and z.
void yzSystem(const Eigen::Matrix<double, 10, 20>& reduced, double x,
              Eigen::Matrix<double, 6, 5>& a, Eigen::Matrix<double, 6, 1>& b);

}  // namespace five_point
}  // namespace consensus
}  // namespace util

#endif
