#ifndef TAVIREL_RIGCAL_CAMERA_PINHOLE_RADTAN8_CAMERA_HPP
#define TAVIREL_RIGCAL_CAMERA_PINHOLE_RADTAN8_CAMERA_HPP

// The pinhole model with OpenCV's rational radial-tangential distortion (fx,
// fy, cx, cy, k1, k2, p1, p2, k3, k4, k5, k6), and a radius limit `rpmax` on
// the normalised undistorted plane: 0 means none, a positive value makes
// unprojections beyond it (and projections of points beyond it) invalid.
// Beyond the fold of a barrel lens the distortion turns back, so the limit
// keeps the model on the part where it can be inverted. Shape as
// pinhole_camera.hpp says.

#include <array>
#include <cmath>

#include <Eigen/Core>
#include <Eigen/LU>

#include "rigcal/assert.hpp"
#include "rigcal/camera/camera_common.hpp"

namespace rigcal {

template <typename Scalar>
class PinholeRadtan8Camera {
public:
    static constexpr int N = 12;
    using VecN = Eigen::Matrix<Scalar, N, 1>;
    using Vec2 = Eigen::Matrix<Scalar, 2, 1>;
    using Vec3 = Eigen::Matrix<Scalar, 3, 1>;
    using Mat2 = Eigen::Matrix<Scalar, 2, 2>;
    using Vec4 = Eigen::Matrix<Scalar, 4, 1>;
    using Mat24 = Eigen::Matrix<Scalar, 2, 4>;
    using Mat2N = Eigen::Matrix<Scalar, 2, N>;

    PinholeRadtan8Camera() { param.setZero(); }
    // `rpmax` of exactly −1 asks for computeRpmax on the new parameters.
    PinholeRadtan8Camera(const VecN& p, Scalar radius) : param(p), rpmax(radius) {
        if (radius == Scalar(-1))
            rpmax = computeRpmax();
    }

    static const char* name() { return "pinhole-radtan8"; }
    static const std::array<const char*, N>& parameterNames() {
        static const std::array<const char*, N> names{"fx", "fy", "cx", "cy", "k1", "k2",
                                                      "p1", "p2", "k3", "k4", "k5", "k6"};
        return names;
    }
    const VecN& getParam() const { return param; }
    Scalar getRpmax() const { return rpmax; }
    void setRpmax(Scalar radius) { rpmax = radius; }

    // Distorted normalised point of the undistorted one, with its 2×2 Jacobian
    // (rows x', y'; columns x, y).
    void distort(const Vec2& p, Vec2& out, Mat2& jacobian) const {
        const Scalar x = p.x(), y = p.y();
        const Scalar k1 = param[4], k2 = param[5], p1 = param[6], p2 = param[7];
        const Scalar k3 = param[8], k4 = param[9], k5 = param[10], k6 = param[11];
        const Scalar rho = x * x + y * y;
        const Scalar numerator = Scalar(1) + rho * (k1 + rho * (k2 + rho * k3));
        const Scalar denominator = Scalar(1) + rho * (k4 + rho * (k5 + rho * k6));
        const Scalar c = numerator / denominator;
        out = Vec2(x * c + Scalar(2) * p1 * x * y + p2 * (rho + Scalar(2) * x * x),
                   y * c + Scalar(2) * p2 * x * y + p1 * (rho + Scalar(2) * y * y));
        const Scalar dN = k1 + rho * (Scalar(2) * k2 + rho * Scalar(3) * k3);
        const Scalar dD = k4 + rho * (Scalar(2) * k5 + rho * Scalar(3) * k6);
        const Scalar g = (dN * denominator - numerator * dD) / (denominator * denominator);
        const Scalar off = Scalar(2) * x * y * g + Scalar(2) * p1 * x + Scalar(2) * p2 * y;
        jacobian << c + Scalar(2) * x * x * g + Scalar(2) * p1 * y + Scalar(6) * p2 * x, off, off,
            c + Scalar(2) * y * y * g + Scalar(6) * p1 * y + Scalar(2) * p2 * x;
    }

    bool project(const Vec4& p, Vec2& pixel) const {
        const Scalar z = p[2];
        const Vec2 undistorted(p[0] / z, p[1] / z);
        Vec2 distorted;
        Mat2 jacobian;
        distort(undistorted, distorted, jacobian);
        pixel = Vec2(param[0] * distorted.x() + param[2], param[1] * distorted.y() + param[3]);
        return z >= Scalar(kProjectionEpsilon) && withinRpmax(undistorted);
    }

    bool project(const Vec4& p, Vec2& pixel, Mat24* d_proj_d_p3d, Mat2N* d_proj_d_param) const {
        RIGCAL_ASSERT(d_proj_d_p3d);
        RIGCAL_ASSERT(d_proj_d_param);
        const Scalar fx = param[0], fy = param[1];
        const Scalar k1 = param[4], k2 = param[5], k3 = param[8];
        const Scalar k4 = param[9], k5 = param[10], k6 = param[11];
        const Scalar x = p[0], y = p[1], z = p[2];
        const Scalar mx = x / z, my = y / z;
        Vec2 distorted;
        Mat2 jacobian;
        distort(Vec2(mx, my), distorted, jacobian);
        pixel = Vec2(fx * distorted.x() + param[2], fy * distorted.y() + param[3]);

        Eigen::Matrix<Scalar, 2, 3> perspective;
        perspective << Scalar(1) / z, Scalar(0), -x / (z * z), Scalar(0), Scalar(1) / z,
            -y / (z * z);
        d_proj_d_p3d->template leftCols<3>() = Vec2(fx, fy).asDiagonal() * (jacobian * perspective);
        d_proj_d_p3d->col(3).setZero();

        const Scalar r2 = mx * mx + my * my, r4 = r2 * r2, r6 = r4 * r2;
        const Scalar numerator = Scalar(1) + r2 * (k1 + r2 * (k2 + r2 * k3));
        const Scalar denominator = Scalar(1) + r2 * (k4 + r2 * (k5 + r2 * k6));
        const Scalar inverse = Scalar(1) / denominator;
        const Scalar byDenominator = -numerator * inverse * inverse;
        const Scalar ux = fx * mx, vy = fy * my;
        d_proj_d_param->setZero();
        (*d_proj_d_param)(0, 0) = distorted.x();
        (*d_proj_d_param)(1, 1) = distorted.y();
        (*d_proj_d_param)(0, 2) = Scalar(1);
        (*d_proj_d_param)(1, 3) = Scalar(1);
        const Scalar powers[3] = {r2, r4, r6};
        const int numeratorColumns[3] = {4, 5, 8}, denominatorColumns[3] = {9, 10, 11};
        for (int i = 0; i < 3; ++i) {
            (*d_proj_d_param)(0, numeratorColumns[i]) = ux * powers[i] * inverse;
            (*d_proj_d_param)(1, numeratorColumns[i]) = vy * powers[i] * inverse;
            (*d_proj_d_param)(0, denominatorColumns[i]) = ux * powers[i] * byDenominator;
            (*d_proj_d_param)(1, denominatorColumns[i]) = vy * powers[i] * byDenominator;
        }
        (*d_proj_d_param)(0, 6) = Scalar(2) * fx * mx * my;
        (*d_proj_d_param)(0, 7) = fx * (r2 + Scalar(2) * mx * mx);
        (*d_proj_d_param)(1, 6) = fy * (r2 + Scalar(2) * my * my);
        (*d_proj_d_param)(1, 7) = Scalar(2) * fy * mx * my;
        return z >= Scalar(kProjectionEpsilon) && withinRpmax(Vec2(mx, my));
    }

    // The parameters change; the radius limit follows them.
    void applyIncrement(const VecN& increment) {
        param += increment;
        rpmax = computeRpmax();
    }

    // Valid when the Newton solve converged to a finite point within rpmax.
    bool unproject(const Vec2& pixel, Vec3& bearing) const {
        Vec2 p;
        const bool converged = solveUndistorted(pixel, p);
        bearing = Vec3(p.x(), p.y(), Scalar(1));
        bearing.normalize();
        return converged && bearing.allFinite() && withinRpmax(p);
    }

    // The radius limit for the current parameters: 0.85 times the radius
    // where the distorted radius stops growing (found by gradient ascent on
    // |distort(p)|²), or 0 when it grows beyond 1.5 times the largest squared
    // radius of the image corners (undistorted, or distorted when that is
    // larger). rpmax itself is not changed.
    Scalar computeRpmax() const {
        const Vec2 start =
            startPoint(Vec2(param[2] + Scalar(0.1) * param[0], param[3] + Scalar(0.1) * param[1]));
        Scalar bound = Scalar(-1);
        for (const Vec2& corner :
             {Vec2(Scalar(0), Scalar(0)), Vec2(Scalar(2) * param[2], Scalar(0)),
              Vec2(Scalar(0), Scalar(2) * param[3]),
              Vec2(Scalar(2) * param[2], Scalar(2) * param[3])}) {
            // A corner beyond the fold has no undistorted point, and the
            // solve lands anywhere; its distorted radius still bounds the
            // undistorted radius of a barrel lens from below.
            const Vec2 distorted((corner.x() - param[2]) / param[0],
                                 (corner.y() - param[3]) / param[1]);
            Scalar r2 = startPoint(corner).squaredNorm();
            r2 = distorted.squaredNorm() > r2 ? distorted.squaredNorm() : r2;
            bound = r2 > bound ? r2 : bound;
        }
        bound *= Scalar(1.5);
        Vec2 p = start;
        Scalar previous = distortedSquaredRadius(p);
        for (int i = 1; i < 1000; ++i) {
            const Scalar hx = stepSize(p.x()), hy = stepSize(p.y());
            const Scalar f0 = distortedSquaredRadius(p);
            const Vec2 gradient((distortedSquaredRadius(p + Vec2(hx, Scalar(0))) - f0) / hx,
                                (distortedSquaredRadius(p + Vec2(Scalar(0), hy)) - f0) / hy);
            p += Scalar(0.1) * gradient;
            if (!(p.squaredNorm() <= bound))
                return Scalar(0);
            const Scalar current = distortedSquaredRadius(p);
            if (std::abs(current - previous) < Scalar(1e-4) * previous)
                return Scalar(0.85) * p.norm();
            previous = current;
        }
        return Scalar(0.85) * p.norm();
    }

private:
    // Newton from the distorted point itself, at most 5 steps; true when the
    // residual before the last step fell below 1e-5.
    bool solveUndistorted(const Vec2& pixel, Vec2& p) const {
        const Vec2 m((pixel.x() - param[2]) / param[0], (pixel.y() - param[3]) / param[1]);
        p = m;
        for (int i = 0; i < 5; ++i) {
            Vec2 distorted;
            Mat2 j;
            distort(p, distorted, j);
            const Vec2 e = distorted - m;
            const Scalar det = j(0, 0) * j(1, 1) - j(0, 1) * j(1, 0);
            Mat2 inverse;
            inverse << j(1, 1), -j(0, 1), -j(1, 0), j(0, 0);
            p -= inverse * e / det;
            if (e.norm() < Scalar(1e-5))
                return p.allFinite();
        }
        return false;
    }

    // (x / z, y / z) of the pixel's bearing, whatever the limit.
    Vec2 startPoint(const Vec2& pixel) const {
        Vec2 p;
        solveUndistorted(pixel, p);
        const bool unproject_success = p.allFinite();
        RIGCAL_ASSERT(unproject_success);
        return p;
    }

    bool withinRpmax(const Vec2& undistorted) const {
        return rpmax == Scalar(0) || undistorted.squaredNorm() <= rpmax * rpmax;
    }

    Scalar distortedSquaredRadius(const Vec2& p) const {
        Vec2 distorted;
        Mat2 j;
        distort(p, distorted, j);
        return distorted.squaredNorm();
    }

    // sign(t) 1e-5 max-like(t, 1): t itself above 1, else 1 (also below −1).
    static Scalar stepSize(Scalar t) {
        const Scalar sign = t < Scalar(0) ? Scalar(-1) : Scalar(1);
        return sign * Scalar(1e-5) * (t > Scalar(1) ? t : Scalar(1));
    }

    VecN param;
    Scalar rpmax = Scalar(0);
};

}  // namespace rigcal

#endif
