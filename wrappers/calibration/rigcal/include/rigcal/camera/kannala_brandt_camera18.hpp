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

#include <ceres/jet.h>
#include <Eigen/Core>

#include "rigcal/assert.hpp"
#include "rigcal/camera/camera_common.hpp"

namespace rigcal {

template <typename Scalar>
class KannalaBrandtCamera18 {
public:
    static constexpr int N = 22;
    using VecN = Eigen::Matrix<Scalar, N, 1>;
    using Vec2 = Eigen::Matrix<Scalar, 2, 1>;
    using Vec3 = Eigen::Matrix<Scalar, 3, 1>;
    using Mat2 = Eigen::Matrix<Scalar, 2, 2>;
    using Vec4 = Eigen::Matrix<Scalar, 4, 1>;
    using Mat24 = Eigen::Matrix<Scalar, 2, 4>;
    using Mat2N = Eigen::Matrix<Scalar, 2, N>;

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
    // False for x² + y² ≥ 1 (the bearing does not point forward). `jacobian`,
    // when given, receives ∂(x', y')/∂(x, y): one row per result coordinate,
    // one column per bearing coordinate.
    bool distortBearing(Scalar x, Scalar y, Scalar& xOut, Scalar& yOut,
                        Mat2* jacobian = nullptr) const {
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
        if (r < Scalar(kAxisRadius)) {
            xOut = x;
            yOut = y;
            if (jacobian)
                jacobian->setIdentity();
            return true;
        }
        const Scalar inverseR = Scalar(1) / r;
        const Scalar c = x * inverseR, s = y * inverseR;
        Vec3 dR, dT;
        const Scalar radial = radialTerm(theta, c, s, jacobian ? &dR : nullptr);
        const Scalar tangential =
            asymmetricTerm(param[11], param[12], param[13], param[18], param[19], param[20],
                           param[21], theta, c, s, jacobian ? &dT : nullptr);
        xOut = c * radial - s * tangential;
        yOut = s * radial + c * tangential;
        if (!jacobian)
            return true;
        // Rows x', y'; columns θ, cos φ, sin φ.
        Eigen::Matrix<Scalar, 2, 3> byAngles;
        byAngles << c * dR[0] - s * dT[0], radial + c * dR[1] - s * dT[1],
            c * dR[2] - tangential - s * dT[2], s * dR[0] + c * dT[0],
            s * dR[1] + tangential + c * dT[1], radial + s * dR[2] + c * dT[2];
        Eigen::Matrix<Scalar, 3, 2> anglesByBearing;
        anglesByBearing << x / (z * r), y / (z * r), (Scalar(1) - c * c) * inverseR,
            -c * s * inverseR, -c * s * inverseR, (Scalar(1) - s * s) * inverseR;
        *jacobian = byAngles * anglesByBearing;
        return true;
    }

    // Only a point in front of the camera (z > 0) whose bearing distorts gets
    // a pixel; otherwise the pixel is left as it was. Valid when z ≥ ε.
    bool project(const Vec4& p, Vec2& pixel) const {
        Scalar mx, my;
        if (!normalisedPoint(*this, p[0], p[1], p[2], mx, my))
            return false;
        pixel = Vec2(param[0] * mx + param[2], param[1] * my + param[3]);
        return p[2] >= Scalar(kProjectionEpsilon);
    }

    // The Jacobians are forward-mode derivatives of the same formulas: one
    // pass with the point's three coordinates as dual variables, one with the
    // 22 parameters (never both at once, so the long pass carries no point
    // derivatives).
    bool project(const Vec4& p, Vec2& pixel, Mat24* d_proj_d_p3d, Mat2N* d_proj_d_param) const {
        RIGCAL_ASSERT(d_proj_d_p3d);
        RIGCAL_ASSERT(d_proj_d_param);
        {
            Scalar mx, my;
            if (!normalisedPoint(*this, p[0], p[1], p[2], mx, my))
                return false;
            pixel = Vec2(param[0] * mx + param[2], param[1] * my + param[3]);
        }
        using PointDual = ceres::Jet<Scalar, 3>;
        using ParamDual = ceres::Jet<Scalar, N>;
        {
            const KannalaBrandtCamera18<PointDual> model(param.template cast<PointDual>().eval());
            PointDual mx, my;
            if (!normalisedPoint(model, PointDual(p[0], 0), PointDual(p[1], 1), PointDual(p[2], 2),
                                 mx, my))
                return false;
            d_proj_d_p3d->row(0) << param[0] * mx.v.transpose(), Scalar(0);
            d_proj_d_p3d->row(1) << param[1] * my.v.transpose(), Scalar(0);
        }
        {
            Eigen::Matrix<ParamDual, N, 1> dualParam;
            for (int i = 0; i < N; ++i)
                dualParam[i] = ParamDual(param[i], i);
            const KannalaBrandtCamera18<ParamDual> model(dualParam);
            ParamDual mx, my;
            if (!normalisedPoint(model, ParamDual(p[0]), ParamDual(p[1]), ParamDual(p[2]), mx, my))
                return false;
            d_proj_d_param->row(0) = (dualParam[0] * mx + dualParam[2]).v.transpose();
            d_proj_d_param->row(1) = (dualParam[1] * my + dualParam[3]).v.transpose();
        }
        return p[2] >= Scalar(kProjectionEpsilon);
    }

    // Newton on the bearing's (x, y), at most kMaxUnprojectSteps steps, from
    // the bearing of the equidistant lens (radius θ at angle θ). Invalid when a
    // step leaves the forward hemisphere, the Jacobian is near singular, or
    // the steps do not converge.
    bool unproject(const Vec2& pixel, Vec3& bearing) const {
        using std::abs;
        using std::sin;
        using std::sqrt;
        const Vec2 m((pixel[0] - param[2]) / param[0], (pixel[1] - param[3]) / param[1]);
        // The image point m itself lies outside the unit disc for bearings
        // beyond about 57° from the axis, where the distortion has no value;
        // the equidistant guess is inside for every angle up to 90°.
        const Scalar radius = m.norm();
        Vec2 b = m;
        if (radius > Scalar(kAxisRadius)) {
            const Scalar angle = radius < Scalar(kMaxStartAngle) ? radius : Scalar(kMaxStartAngle);
            b = m * (sin(angle) / radius);
        }
        bool converged = false;
        for (int step = 0; step < kMaxUnprojectSteps && !converged; ++step) {
            Vec2 distorted;
            Mat2 j;
            if (!distortBearing(b.x(), b.y(), distorted.x(), distorted.y(), &j))
                break;
            const Scalar det = j(0, 0) * j(1, 1) - j(0, 1) * j(1, 0);
            if (!(abs(det) >= Scalar(kMinJacobianDeterminant)))
                break;
            const Vec2 e = m - distorted;
            b += Vec2(j(1, 1) * e.x() - j(0, 1) * e.y(), j(0, 0) * e.y() - j(1, 0) * e.x()) / det;
            converged = e.squaredNorm() <= Scalar(kProjectionEpsilon * kProjectionEpsilon);
        }
        const Scalar b2 = b.squaredNorm();
        bearing = Vec3(b.x(), b.y(), b2 < Scalar(1) ? sqrt(Scalar(1) - b2) : Scalar(0));
        return converged && b2 <= Scalar(1) && bearing.allFinite();
    }

    void applyIncrement(const VecN& increment) { param += increment; }

    static constexpr int kMaxUnprojectSteps = 100;
    static constexpr double kMinJacobianDeterminant = 1e-5;
    // Below this distance from the axis the distortion is the identity.
    static constexpr double kAxisRadius = 1e-6;
    // The unprojection starts at most this far from the axis (radians),
    // short of 90°, where the distortion ends.
    static constexpr double kMaxStartAngle = 1.5;

private:
    // Steps 1 to 3 of the projection: (X, Y) of the point's bearing; false
    // for a point not in front of the camera or a bearing that does not
    // distort.
    template <typename T>
    static bool normalisedPoint(const KannalaBrandtCamera18<T>& model, const T& x, const T& y,
                                const T& z, T& mx, T& my) {
        using std::sqrt;
        const T s2 = x * x + y * y + z * z;
        if (!(s2 > T(0)) || !(z > T(0)))
            return false;
        const T inverse = T(1) / sqrt(s2);
        return model.distortBearing(x * inverse, y * inverse, mx, my);
    }

private:
    VecN param;
};

}  // namespace rigcal

#endif
