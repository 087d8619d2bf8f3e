#include "util/consensus/five_point.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <Eigen/QR>

#include "util/consensus/five_point_constraints.hpp"

namespace util {
namespace consensus {

namespace {

// The real eigenvalues of a 10 × 10 matrix: reduction to upper Hessenberg
// form by Gaussian elimination with partial pivoting, then Francis
// double-shift QR steps on the active window only, as eigenvalues alone
// need (the Schur vectors and the rest of the Schur form are never formed).
// Complex pairs whose imaginary part is within rounding of zero count as
// real. False when the iteration does not converge.
class RealEigenvalues {
public:
    static constexpr int kSize = 10;
    using Matrix = std::array<std::array<double, kSize>, kSize>;

    bool compute(Matrix& a) {
        count = 0;
        toHessenberg(a);
        return iterate(a);
    }

    int size() const { return count; }
    double operator[](int k) const { return values[static_cast<std::size_t>(k)]; }

private:
    static void toHessenberg(Matrix& a) {
        constexpr int n = kSize;
        for (int m = 1; m < n - 1; ++m) {
            double x = 0.0;
            int pivot = m;
            for (int j = m; j < n; ++j)
                if (std::abs(a[j][m - 1]) > std::abs(x)) {
                    x = a[j][m - 1];
                    pivot = j;
                }
            if (pivot != m) {
                for (int j = m - 1; j < n; ++j)
                    std::swap(a[pivot][j], a[m][j]);
                for (int j = 0; j < n; ++j)
                    std::swap(a[j][pivot], a[j][m]);
            }
            if (x == 0.0)
                continue;
            for (int i = m + 1; i < n; ++i) {
                double y = a[i][m - 1];
                if (y == 0.0)
                    continue;
                y /= x;
                a[i][m - 1] = 0.0;
                for (int j = m; j < n; ++j)
                    a[i][j] -= y * a[m][j];
                for (int j = 0; j < n; ++j)
                    a[j][m] += y * a[j][i];
            }
        }
    }

    void add(double real, double imaginary) {
        if (std::abs(imaginary) > 1e-8 * std::max(1.0, std::abs(real)))
            return;
        values[static_cast<std::size_t>(count++)] = real;
    }

    bool iterate(Matrix& a) {
        constexpr int n = kSize;
        double norm = 0.0;
        for (int i = 0; i < n; ++i)
            for (int j = std::max(i - 1, 0); j < n; ++j)
                norm += std::abs(a[i][j]);
        if (!std::isfinite(norm))
            return false;
        int nn = n - 1;
        double t = 0.0;  // exceptional shifts applied so far
        while (nn >= 0) {
            int its = 0, l;
            do {
                // A negligible subdiagonal element splits the matrix.
                for (l = nn; l >= 1; --l) {
                    double s = std::abs(a[l - 1][l - 1]) + std::abs(a[l][l]);
                    if (s == 0.0)
                        s = norm;
                    if (std::abs(a[l][l - 1]) + s == s) {
                        a[l][l - 1] = 0.0;
                        break;
                    }
                }
                double x = a[nn][nn];
                if (l == nn) {  // one root
                    add(x + t, 0.0);
                    --nn;
                } else {
                    double y = a[nn - 1][nn - 1];
                    double w = a[nn][nn - 1] * a[nn - 1][nn];
                    if (l == nn - 1) {  // two roots
                        const double p = 0.5 * (y - x), q = p * p + w;
                        double z = std::sqrt(std::abs(q));
                        x += t;
                        if (q >= 0.0) {
                            z = p + std::copysign(z, p);
                            add(x + z, 0.0);
                            add(z != 0.0 ? x - w / z : x + z, 0.0);
                        } else {
                            add(x + p, z);
                            add(x + p, -z);
                        }
                        nn -= 2;
                    } else {
                        if (its == 60)
                            return false;
                        if (its % 10 == 0 && its > 0) {  // exceptional shift
                            t += x;
                            for (int i = 0; i <= nn; ++i)
                                a[i][i] -= x;
                            const double s = std::abs(a[nn][nn - 1]) + std::abs(a[nn - 1][nn - 2]);
                            y = x = 0.75 * s;
                            w = -0.4375 * s * s;
                        }
                        ++its;
                        francisStep(a, l, nn, x, y, w);
                    }
                }
            } while (l < nn - 1);
        }
        return true;
    }

    // One double-shift step on rows and columns l..nn, with the shifts given
    // by x, y and w (the trailing 2 × 2 block's entries).
    static void francisStep(Matrix& a, int l, int nn, double x, double y, double w) {
        int m;
        double p = 0.0, q = 0.0, r = 0.0, z = 0.0;
        // Two consecutive small subdiagonal elements: start the bulge there.
        for (m = nn - 2; m >= l; --m) {
            z = a[m][m];
            r = x - z;
            double s = y - z;
            p = (r * s - w) / a[m + 1][m] + a[m][m + 1];
            q = a[m + 1][m + 1] - z - r - s;
            r = a[m + 2][m + 1];
            s = std::abs(p) + std::abs(q) + std::abs(r);
            p /= s;
            q /= s;
            r /= s;
            if (m == l)
                break;
            const double u = std::abs(a[m][m - 1]) * (std::abs(q) + std::abs(r));
            const double v =
                std::abs(p) * (std::abs(a[m - 1][m - 1]) + std::abs(z) + std::abs(a[m + 1][m + 1]));
            if (u + v == v)
                break;
        }
        for (int i = m + 2; i <= nn; ++i) {
            a[i][i - 2] = 0.0;
            if (i != m + 2)
                a[i][i - 3] = 0.0;
        }
        for (int k = m; k <= nn - 1; ++k) {
            if (k != m) {
                p = a[k][k - 1];
                q = a[k + 1][k - 1];
                r = k != nn - 1 ? a[k + 2][k - 1] : 0.0;
                x = std::abs(p) + std::abs(q) + std::abs(r);
                if (x != 0.0) {
                    p /= x;
                    q /= x;
                    r /= x;
                }
            }
            const double s = std::copysign(std::sqrt(p * p + q * q + r * r), p);
            if (s == 0.0)
                continue;
            if (k == m) {
                if (l != m)
                    a[k][k - 1] = -a[k][k - 1];
            } else {
                a[k][k - 1] = -s * x;
            }
            p += s;
            x = p / s;
            y = q / s;
            z = r / s;
            q /= p;
            r /= p;
            // Rows k..k+2 from the left, then columns k..k+2 from the right,
            // inside the active window.
            for (int j = k; j <= nn; ++j) {
                p = a[k][j] + q * a[k + 1][j];
                if (k != nn - 1) {
                    p += r * a[k + 2][j];
                    a[k + 2][j] -= p * z;
                }
                a[k + 1][j] -= p * y;
                a[k][j] -= p * x;
            }
            const int last = std::min(nn, k + 3);
            for (int i = l; i <= last; ++i) {
                p = x * a[i][k] + y * a[i][k + 1];
                if (k != nn - 1) {
                    p += z * a[i][k + 2];
                    a[i][k + 2] -= p * r;
                }
                a[i][k + 1] -= p * q;
                a[i][k] -= p;
            }
        }
    }

    std::array<double, kSize> values;
    int count = 0;
};

// The least-squares solution of a·u = b by Householder reflections, for a
// full-rank 6 × 5 system; false when a column is (numerically) dependent.
bool leastSquares(Eigen::Matrix<double, 6, 5>& a, Eigen::Matrix<double, 6, 1>& b, double* u) {
    double scale = 0.0;
    for (int j = 0; j < 5; ++j)
        for (int i = 0; i < 6; ++i)
            scale = std::max(scale, std::abs(a(i, j)));
    if (!(scale > 0.0) || !std::isfinite(scale))
        return false;
    for (int j = 0; j < 5; ++j) {
        double norm2 = 0.0;
        for (int i = j; i < 6; ++i)
            norm2 += a(i, j) * a(i, j);
        const double norm = std::sqrt(norm2);
        if (!(norm > 1e-13 * scale))
            return false;
        // v = column − α·e_j with α of the opposite sign to the pivot, then
        // H = I − 2·v·vᵀ / (vᵀv) maps the column onto α·e_j.
        const double alpha = a(j, j) > 0.0 ? -norm : norm;
        const double v0 = a(j, j) - alpha;
        const double vv = norm2 - a(j, j) * a(j, j) + v0 * v0;
        a(j, j) = v0;
        for (int k = j + 1; k < 5; ++k) {
            double dot = 0.0;
            for (int i = j; i < 6; ++i)
                dot += a(i, j) * a(i, k);
            const double f = 2.0 * dot / vv;
            for (int i = j; i < 6; ++i)
                a(i, k) -= f * a(i, j);
        }
        double dot = 0.0;
        for (int i = j; i < 6; ++i)
            dot += a(i, j) * b(i);
        const double f = 2.0 * dot / vv;
        for (int i = j; i < 6; ++i)
            b(i) -= f * a(i, j);
        a(j, j) = alpha;
    }
    for (int j = 4; j >= 0; --j) {
        double r = b(j);
        for (int k = j + 1; k < 5; ++k)
            r -= a(j, k) * u[k];
        u[j] = r / a(j, j);
    }
    for (int j = 0; j < 5; ++j)
        if (!std::isfinite(u[j]))
            return false;
    return true;
}

// y and z of the solution with x = `x`: rows 0–5 of the reduced matrix
// (x times x², xy, xz, y², yz, z²) are linear in y, z, y², yz and z² once x
// is known; least squares over the six rows.
bool solveForYZ(const Eigen::Matrix<double, 10, 20>& reduced, double x, Eigen::Vector3d& s) {
    Eigen::Matrix<double, 6, 5> a;
    Eigen::Matrix<double, 6, 1> b;
    five_point::yzSystem(reduced, x, a, b);
    double u[5];
    if (!leastSquares(a, b, u))
        return false;
    s = Eigen::Vector3d(x, u[0], u[1]);
    return true;
}

}  // namespace

int solveFivePoint(const std::array<Eigen::Vector3d, 5>& points1,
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
    // The last four columns of Q, without forming the others.
    Eigen::Matrix<double, 9, 4> basis = Eigen::Matrix<double, 9, 4>::Zero();
    basis.bottomRows<4>().setIdentity();
    basis.applyOnTheLeft(qr.householderQ());

    const Eigen::Matrix<double, 10, 20> constraints = five_point::constraintMatrix(basis);
    Eigen::Matrix<double, 10, 20> c = constraints;
    if (!c.allFinite() || !five_point::eliminate(c))
        return 0;

    // Basis of the quotient ring: (x², xy, xz, y², yz, z², x, y, z, 1).
    // x times the first six gives the leading monomials x³ … xz² (rows 0–5
    // of the reduced matrix); x times x, y, z, 1 stays in the basis.
    RealEigenvalues::Matrix action{};
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 10; ++j)
            action[i][j] = -c(i, 10 + j);
    action[6][0] = 1.0;
    action[7][1] = 1.0;
    action[8][2] = 1.0;
    action[9][6] = 1.0;
    RealEigenvalues eigenvalues;
    if (!eigenvalues.compute(action))
        return 0;

    int count = 0;
    for (int k = 0; k < eigenvalues.size(); ++k) {
        Eigen::Vector3d s;
        if (!solveForYZ(c, eigenvalues[k], s))
            continue;
        s = five_point::polish(constraints, s);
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

}  // namespace consensus
}  // namespace util
