#include "util/consensus/upright_two_point.hpp"

#include <cmath>

#include <Eigen/SVD>

namespace util {
namespace consensus {

namespace {

constexpr double kHorizontalRayTolerance = 1e-9;

// The three rows of ray × (Rz·X + t) = 0, linear in (cos, sin, tx, ty, tz, 1)
// for a rotation Rz about the z axis.
void appendRows(const Eigen::Vector3d& x, const Eigen::Vector3d& r, int row,
                Eigen::Matrix<double, 6, 6>& a) {
    // Rz·X + t = (c x0 − s x1 + tx, s x0 + c x1 + ty, x2 + tz).
    const Eigen::Matrix<double, 1, 6> p0(x(0), -x(1), 1, 0, 0, 0);
    const Eigen::Matrix<double, 1, 6> p1(x(1), x(0), 0, 1, 0, 0);
    const Eigen::Matrix<double, 1, 6> p2(0, 0, 0, 0, 1, x(2));
    a.row(row) = r(1) * p2 - r(2) * p1;
    a.row(row + 1) = r(2) * p0 - r(0) * p2;
    a.row(row + 2) = r(0) * p1 - r(1) * p0;
}

}  // namespace

int solveUprightTwoPoint(const Eigen::Vector3d& axis, const std::array<Eigen::Vector3d, 2>& points,
                         const std::array<Eigen::Vector3d, 2>& rays,
                         std::array<Eigen::Quaterniond, 2>& rotations,
                         std::array<Eigen::Vector3d, 2>& translations) {
    if (!(axis.norm() > 0.0))
        return 0;
    const Eigen::Vector3d up = axis.normalized();
    if (std::abs(rays[0].normalized().dot(up)) < kHorizontalRayTolerance &&
        std::abs(rays[1].normalized().dot(up)) < kHorizontalRayTolerance)
        return 0;

    // Work in a frame whose z axis is the rotation axis.
    const Eigen::Matrix3d toAxisFrame =
        Eigen::Quaterniond::FromTwoVectors(up, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    Eigen::Matrix<double, 6, 6> a;
    for (int i = 0; i < 2; ++i)
        appendRows(toAxisFrame * points[i], toAxisFrame * rays[i].normalized(), 3 * i, a);

    // Two independent equations per pair: the solutions span the last two
    // right singular vectors, cut by the last entry = 1 and cos² + sin² = 1.
    Eigen::JacobiSVD<Eigen::Matrix<double, 6, 6>> svd(a, Eigen::ComputeFullV);
    const Eigen::Matrix<double, 6, 1> sv = svd.singularValues();
    if (!(sv(3) > 1e-10 * sv(0)))
        return 0;
    Eigen::Matrix<double, 6, 1> n1 = svd.matrixV().col(4), n2 = svd.matrixV().col(5);
    if (std::abs(n1(5)) > std::abs(n2(5)))
        std::swap(n1, n2);
    if (!(std::abs(n2(5)) > 1e-12))
        return 0;
    // v = α n1 + (β0 + β1 α) n2 with β0 + β1 α fixed by v5 = 1.
    const double b0 = 1.0 / n2(5), b1 = -n1(5) / n2(5);
    const Eigen::Vector2d u = n1.head<2>() + b1 * n2.head<2>();
    const Eigen::Vector2d w = b0 * n2.head<2>();
    const double qa = u.squaredNorm(), qb = 2.0 * u.dot(w), qc = w.squaredNorm() - 1.0;
    double roots[2];
    int rootCount = 0;
    if (qa < 1e-14) {
        if (std::abs(qb) < 1e-14)
            return 0;
        roots[rootCount++] = -qc / qb;
    } else {
        const double discriminant = qb * qb - 4.0 * qa * qc;
        if (discriminant < 0.0)
            return 0;
        const double root = std::sqrt(discriminant);
        roots[rootCount++] = (-qb + root) / (2.0 * qa);
        if (root > 0.0)
            roots[rootCount++] = (-qb - root) / (2.0 * qa);
    }

    int count = 0;
    for (int k = 0; k < rootCount; ++k) {
        const double alpha = roots[k];
        const Eigen::Matrix<double, 6, 1> v = alpha * n1 + (b0 + b1 * alpha) * n2;
        const double angle = std::atan2(v(1), v(0));
        const Eigen::Matrix3d rz =
            Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitZ()).toRotationMatrix();
        const Eigen::Matrix3d r = toAxisFrame.transpose() * rz * toAxisFrame;
        const Eigen::Vector3d t = toAxisFrame.transpose() * v.segment<3>(2);
        // Keep the solutions that put both points in front along their rays.
        if (!((r * points[0] + t).dot(rays[0]) > 0.0 && (r * points[1] + t).dot(rays[1]) > 0.0))
            continue;
        if (!t.allFinite())
            continue;
        rotations[count] = Eigen::Quaterniond(r).normalized();
        translations[count] = t;
        ++count;
    }
    return count;
}

}  // namespace consensus
}  // namespace util
