#include "util/consensus/five_point_constraints.hpp"

#include <array>
#include <cmath>

#include <Eigen/Cholesky>

namespace util {
namespace consensus {
namespace five_point {

namespace {

// Polynomials in x, y, z of degree 3 or less, as coefficients of the
// monomials in graded reverse-lexicographic order (x > y > z):
//   0 x³, 1 x²y, 2 x²z, 3 xy², 4 xyz, 5 xz², 6 y³, 7 y²z, 8 yz², 9 z³,
//   10 x², 11 xy, 12 xz, 13 y², 14 yz, 15 z², 16 x, 17 y, 18 z, 19 1.
// The monomials of degree d or less are the indices from kFirst[d] on.
using Polynomial = std::array<double, 20>;
constexpr int kFirst[4] = {19, 16, 10, 0};

constexpr int monomialIndex(int a, int b, int c) {
    const int d = a + b + c;
    const int offset = d == 3 ? 0 : d == 2 ? 10 : d == 1 ? 16 : 19;
    return offset + (d - a) * (d - a + 1) / 2 + (d - a - b);
}

struct Exponents {
    int a, b, c;
};

constexpr std::array<Exponents, 20> exponentTable() {
    std::array<Exponents, 20> table{};
    for (int a = 0; a <= 3; ++a)
        for (int b = 0; a + b <= 3; ++b)
            for (int c = 0; a + b + c <= 3; ++c)
                table[monomialIndex(a, b, c)] = {a, b, c};
    return table;
}

// Index of the product of two monomials whose degrees add up to 3 or less.
constexpr std::array<std::array<int, 20>, 20> productTable() {
    constexpr std::array<Exponents, 20> e = exponentTable();
    std::array<std::array<int, 20>, 20> table{};
    for (int i = 0; i < 20; ++i)
        for (int j = 0; j < 20; ++j) {
            const int a = e[i].a + e[j].a, b = e[i].b + e[j].b, c = e[i].c + e[j].c;
            table[i][j] = a + b + c <= 3 ? monomialIndex(a, b, c) : -1;
        }
    return table;
}

constexpr std::array<std::array<int, 20>, 20> kProduct = productTable();

// p·q for p of degree dp and q of degree dq, dp + dq ≤ 3.
Polynomial multiply(const Polynomial& p, int dp, const Polynomial& q, int dq) {
    Polynomial r{};
    for (int i = kFirst[dp]; i < 20; ++i) {
        if (p[i] == 0.0)
            continue;
        for (int j = kFirst[dq]; j < 20; ++j)
            r[kProduct[i][j]] += p[i] * q[j];
    }
    return r;
}

void addScaled(Polynomial& to, const Polynomial& p, double s) {
    for (int i = 0; i < 20; ++i)
        to[i] += s * p[i];
}

}  // namespace

Eigen::Matrix<double, 10, 20> constraintMatrix(const Eigen::Matrix<double, 9, 4>& basis) {
    std::array<Polynomial, 9> e{};  // row-major entries of E, linear
    for (int k = 0; k < 9; ++k) {
        e[k][16] = basis(k, 0);
        e[k][17] = basis(k, 1);
        e[k][18] = basis(k, 2);
        e[k][19] = basis(k, 3);
    }
    const auto at = [&](int row, int col) -> const Polynomial& { return e[3 * row + col]; };

    std::array<Polynomial, 9> eet{};  // E·Eᵀ, quadratic and symmetric
    for (int i = 0; i < 3; ++i)
        for (int j = i; j < 3; ++j) {
            Polynomial s{};
            for (int k = 0; k < 3; ++k)
                addScaled(s, multiply(at(i, k), 1, at(j, k), 1), 1.0);
            eet[3 * i + j] = s;
            eet[3 * j + i] = s;
        }
    Polynomial halfTrace{};
    for (int i = 0; i < 3; ++i)
        addScaled(halfTrace, eet[4 * i], 0.5);

    Eigen::Matrix<double, 10, 20> c;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            // (E·Eᵀ·E − ½·trace(E·Eᵀ)·E)ᵢⱼ, half the usual form.
            Polynomial r = multiply(halfTrace, 2, at(i, j), 1);
            for (int k = 0; k < 20; ++k)
                r[k] = -r[k];
            for (int k = 0; k < 3; ++k)
                addScaled(r, multiply(eet[3 * i + k], 2, at(k, j), 1), 1.0);
            for (int k = 0; k < 20; ++k)
                c(3 * i + j, k) = r[k];
        }
    const auto minor = [&](int r0, int r1, int c0, int c1) {
        Polynomial m = multiply(at(r0, c0), 1, at(r1, c1), 1);
        addScaled(m, multiply(at(r0, c1), 1, at(r1, c0), 1), -1.0);
        return m;
    };
    Polynomial det = multiply(minor(1, 2, 1, 2), 2, at(0, 0), 1);
    addScaled(det, multiply(minor(1, 2, 0, 2), 2, at(0, 1), 1), -1.0);
    addScaled(det, multiply(minor(1, 2, 0, 1), 2, at(0, 2), 1), 1.0);
    for (int k = 0; k < 20; ++k)
        c(9, k) = det[k];
    return c;
}

bool eliminate(Eigen::Matrix<double, 10, 20>& c) {
    for (int col = 0; col < 10; ++col) {
        int pivot = col;
        for (int row = col + 1; row < 10; ++row)
            if (std::abs(c(row, col)) > std::abs(c(pivot, col)))
                pivot = row;
        const double value = c(pivot, col);
        if (!(std::abs(value) > 1e-14 * c.cwiseAbs().maxCoeff()))
            return false;
        if (pivot != col)
            c.row(pivot).swap(c.row(col));
        c.row(col) /= value;
        for (int row = 0; row < 10; ++row) {
            const double factor = c(row, col);
            if (row != col && factor != 0.0)
                c.row(row) -= factor * c.row(col);
        }
    }
    return true;
}

namespace {

// The monomials at (x, y, z) and their derivatives by x, y and z.
void monomials(const Eigen::Vector3d& s, Eigen::Matrix<double, 20, 1>& value,
               Eigen::Matrix<double, 20, 3>& derivative) {
    constexpr std::array<Exponents, 20> e = exponentTable();
    const auto power = [](double v, int n) {
        return n == 0 ? 1.0 : n == 1 ? v : n == 2 ? v * v : v * v * v;
    };
    for (int i = 0; i < 20; ++i) {
        const double px = power(s.x(), e[i].a), py = power(s.y(), e[i].b),
                     pz = power(s.z(), e[i].c);
        value(i) = px * py * pz;
        derivative(i, 0) = e[i].a == 0 ? 0.0 : e[i].a * power(s.x(), e[i].a - 1) * py * pz;
        derivative(i, 1) = e[i].b == 0 ? 0.0 : e[i].b * px * power(s.y(), e[i].b - 1) * pz;
        derivative(i, 2) = e[i].c == 0 ? 0.0 : e[i].c * px * py * power(s.z(), e[i].c - 1);
    }
}

}  // namespace

// Gauss–Newton steps on the ten constraints: y and z read from the reduced
// rows lose digits when the solutions differ much in size.
Eigen::Vector3d polish(const Eigen::Matrix<double, 10, 20>& constraints, Eigen::Vector3d s) {
    Eigen::Matrix<double, 20, 1> value;
    Eigen::Matrix<double, 20, 3> derivative;
    for (int step = 0; step < 2; ++step) {
        monomials(s, value, derivative);
        const Eigen::Matrix<double, 10, 1> f = constraints.lazyProduct(value);
        const Eigen::Matrix<double, 10, 3> j = constraints.lazyProduct(derivative);
        const Eigen::Vector3d delta = (j.transpose() * j).ldlt().solve(-j.transpose() * f);
        if (!delta.allFinite())
            break;
        s += delta;
        // Gauss–Newton converges quadratically near a simple root: after a
        // step this small the next one would change nothing.
        if (delta.lpNorm<Eigen::Infinity>() < 1e-10 * (1.0 + s.lpNorm<Eigen::Infinity>()))
            break;
    }
    return s;
}

void yzSystem(const Eigen::Matrix<double, 10, 20>& reduced, double x,
              Eigen::Matrix<double, 6, 5>& a, Eigen::Matrix<double, 6, 1>& b) {
    // Row i: leading monomial + reduced(i, 10..19) · (x², xy, xz, y², yz, z², x, y, z, 1) = 0.
    const double leading[6][5] = {
        // x³, x²y, x²z, xy², xyz, xz² as (constant in x, then the y, z, y², yz, z² factors)
        {0, 0, 0, 0, 0}, {x * x, 0, 0, 0, 0}, {0, x * x, 0, 0, 0},
        {0, 0, x, 0, 0}, {0, 0, 0, x, 0},     {0, 0, 0, 0, x},
    };
    const double leadingConstant[6] = {x * x * x, 0, 0, 0, 0, 0};
    for (int i = 0; i < 6; ++i) {
        const auto r = reduced.row(i).segment<10>(10);
        a(i, 0) = leading[i][0] + r(1) * x + r(7);
        a(i, 1) = leading[i][1] + r(2) * x + r(8);
        a(i, 2) = leading[i][2] + r(3);
        a(i, 3) = leading[i][3] + r(4);
        a(i, 4) = leading[i][4] + r(5);
        b(i) = -(leadingConstant[i] + r(0) * x * x + r(6) * x + r(9));
    }
}

}  // namespace five_point
}  // namespace consensus
}  // namespace util
