#ifndef TAVIREL_RIGCAL_CAMERA_KANNALA_BRANDT_CAMERA18_HPP
#define TAVIREL_RIGCAL_CAMERA_KANNALA_BRANDT_CAMERA18_HPP

// The generic Kannala–Brandt model with 18 distortion coefficients (fx, fy,
// cx, cy, k1..k4, l1..l3, m1..m3, i1..i4, j1..j4): a bearing at angle θ from
// the axis and azimuth φ lands at the normalised point R (cos φ, sin φ) +
// T (−sin φ, cos φ), with the radial term R = θ (1 + k1 θ² + ... + k4 θ⁸) +
// P_l(θ) F_i(φ) and the tangential term T = P_m(θ) F_j(φ) (asymmetricTerm).
// Shape as pinhole_camera.hpp says.

#include <array>
#include <cmath>

#include <Eigen/Core>

namespace rigcal {

template <typename Scalar>
class KannalaBrandtCamera18 {
public:
    static constexpr int N = 22;
    using VecN = Eigen::Matrix<Scalar, N, 1>;
    using Vec2 = Eigen::Matrix<Scalar, 2, 1>;
    using Vec3 = Eigen::Matrix<Scalar, 3, 1>;
    using Mat2 = Eigen::Matrix<Scalar, 2, 2>;

    KannalaBrandtCamera18() { param.setZero(); }
    explicit KannalaBrandtCamera18(const VecN& p) : param(p) {}

    static const char* name() { return "kb18"; }
    static const std::array<const char*, N>& parameterNames() {
        static const std::array<const char*, N> names{
            "fx", "fy", "cx", "cy", "k1", "k2", "k3", "k4", "l1", "l2", "l3",
            "m1", "m2", "m3", "i1", "i2", "i3", "i4", "j1", "j2", "j3", "j4"};
        return names;
    }
    const VecN& getParam() const { return param; }

    // P · F with P = c1 θ + c2 θ³ + c3 θ⁵ and F = a1 cos φ + a2 sin φ +
    // a3 (1 − 2 sin² φ) + a4 2 sin φ cos φ; `derivatives` receives d/dθ,
    // d/d cos φ and d/d sin φ, the last two taken as independent variables.
    static Scalar asymmetricTerm(Scalar c1, Scalar c2, Scalar c3, Scalar a1, Scalar a2, Scalar a3,
                                 Scalar a4, Scalar theta, Scalar cosPhi, Scalar sinPhi,
                                 Vec3* derivatives = nullptr) {
        const Scalar t2 = theta * theta;
        const Scalar p = theta * (c1 + t2 * (c2 + t2 * c3));
        const Scalar f = a1 * cosPhi + a2 * sinPhi +
                         a3 * (Scalar(1) - Scalar(2) * sinPhi * sinPhi) +
                         a4 * Scalar(2) * sinPhi * cosPhi;
        if (derivatives) {
            (*derivatives)[0] = (c1 + Scalar(3) * c2 * t2 + Scalar(5) * c3 * t2 * t2) * f;
            (*derivatives)[1] = (a1 + Scalar(2) * a4 * sinPhi) * p;
            (*derivatives)[2] = (a2 - Scalar(4) * a3 * sinPhi + Scalar(2) * a4 * cosPhi) * p;
        }
        return p * f;
    }

    // R = θ (1 + k1 θ² + k2 θ⁴ + k3 θ⁶ + k4 θ⁸) + the asymmetric radial term
    // of (l1, l2, l3) and (i1..i4); derivatives as asymmetricTerm.
    Scalar radialTerm(Scalar theta, Scalar cosPhi, Scalar sinPhi,
                      Vec3* derivatives = nullptr) const {
        const Scalar t2 = theta * theta;
        const Scalar symmetric =
            theta *
            (Scalar(1) + t2 * (param[4] + t2 * (param[5] + t2 * (param[6] + t2 * param[7]))));
        const Scalar asymmetric =
            asymmetricTerm(param[8], param[9], param[10], param[14], param[15], param[16],
                           param[17], theta, cosPhi, sinPhi, derivatives);
        if (derivatives)
            (*derivatives)[0] +=
                Scalar(1) + t2 * (Scalar(3) * param[4] +
                                  t2 * (Scalar(5) * param[5] +
                                        t2 * (Scalar(7) * param[6] + t2 * Scalar(9) * param[7])));
        return symmetric + asymmetric;
    }

    // The normalised image point of the unit bearing whose x and y are given.
    // False for x² + y² ≥ 1 (the bearing does not point forward). `matrix`,
    // when given, receives the transpose of the Jacobian: (0, 0) = ∂x'/∂x,
    // (1, 0) = ∂x'/∂y, (0, 1) = ∂y'/∂x, (1, 1) = ∂y'/∂y.
    bool distortBearing(Scalar x, Scalar y, Scalar& xOut, Scalar& yOut,
                        Mat2* matrix = nullptr) const {
        using std::acos;
        using std::sqrt;
        const Scalar rho = x * x + y * y;
        if (rho > Scalar(1))
            return false;
        const Scalar z = sqrt(Scalar(1) - rho);
        const Scalar theta = acos(z);
        if (theta > Scalar(M_PI / 2) || z <= Scalar(0))
            return false;
        const Scalar r = sqrt(rho);
        if (r < Scalar(1e-6)) {
            xOut = x;
            yOut = y;
            if (matrix)
                matrix->setIdentity();
            return true;
        }
        const Scalar c = x / r, s = y / r;
        Vec3 dR, dT;
        const Scalar radial = radialTerm(theta, c, s, matrix ? &dR : nullptr);
        const Scalar tangential =
            asymmetricTerm(param[11], param[12], param[13], param[18], param[19], param[20],
                           param[21], theta, c, s, matrix ? &dT : nullptr);
        xOut = c * radial - s * tangential;
        yOut = s * radial + c * tangential;
        if (!matrix)
            return true;
        // Rows x', y'; columns θ, cos φ, sin φ.
        Eigen::Matrix<Scalar, 2, 3> byAngles;
        byAngles << c * dR[0] - s * dT[0], radial + c * dR[1] - s * dT[1],
            c * dR[2] - tangential - s * dT[2], s * dR[0] + c * dT[0],
            s * dR[1] + tangential + c * dT[1], radial + s * dR[2] + c * dT[2];
        Eigen::Matrix<Scalar, 3, 2> anglesByBearing;
        anglesByBearing << x / (z * r), y / (z * r), (Scalar(1) - c * c) / r, -c * s / r,
            -c * s / r, (Scalar(1) - s * s) / r;
        *matrix = (byAngles * anglesByBearing).transpose();
        return true;
    }

    bool project(const Vec3& p, Vec2& pixel) const {
        const Scalar n = p.norm();
        if (!(n > Scalar(0)) || !(p.z() > Scalar(0)))
            return false;
        Scalar xd, yd;
        if (!distortBearing(p.x() / n, p.y() / n, xd, yd))
            return false;
        pixel = Vec2(param[0] * xd + param[2], param[1] * yd + param[3]);
        return true;
    }

    // Newton on the bearing's (x, y) from the equidistant guess, halving steps
    // that leave the forward hemisphere. Valid only when it converged.
    bool unproject(const Vec2& pixel, Vec3& bearing) const {
        using std::sin;
        using std::sqrt;
        const Vec2 target((pixel.x() - param[2]) / param[0], (pixel.y() - param[3]) / param[1]);
        const Scalar radius = target.norm();
        Vec2 b = target;
        if (radius > Scalar(0)) {
            const Scalar angle = radius < Scalar(1.4) ? radius : Scalar(1.4);
            b = target * (sin(angle) / radius);
        }
        Vec2 distorted;
        Mat2 matrix;
        if (!distortBearing(b.x(), b.y(), distorted.x(), distorted.y(), &matrix))
            return false;
        for (int step = 0; step < 50; ++step) {
            const Vec2 residual = target - distorted;
            if (residual.norm() < Scalar(1e-13)) {
                bearing = Vec3(b.x(), b.y(), sqrt(Scalar(1) - b.squaredNorm()));
                return bearing.allFinite();
            }
            const Mat2 jacobian = matrix.transpose();
            if (!(std::abs(jacobian.determinant()) > Scalar(1e-12)))
                return false;
            Vec2 delta = jacobian.inverse() * residual;
            int halvings = 0;
            while (!distortBearing(b.x() + delta.x(), b.y() + delta.y(), distorted.x(),
                                   distorted.y(), &matrix)) {
                if (++halvings > 30)
                    return false;
                delta /= Scalar(2);
            }
            b += delta;
        }
        return false;
    }

private:
    VecN param;
};

}  // namespace rigcal

#endif
