/*
 * Projects and unprojects in closed form with one ellipsoidal distance ρ in place of the double
 * sphere's two distances. The two project overloads repeat the same ρ, n and horizon test, so they
 * must change together, and the Jacobians with them. The parameters are the only state:
 * applyIncrement modifies them and keeps alpha and beta where the square roots and the horizon
 * make sense, while the other methods read them.
 */
#ifndef TAVIREL_RIGCAL_CAMERA_EXTENDED_CAMERA_HPP
#define TAVIREL_RIGCAL_CAMERA_EXTENDED_CAMERA_HPP

// The extended unified camera model (fx, fy, cx, cy, alpha, beta): the unified
// model on an ellipsoid, X = x/n, Y = y/n with n = α ρ + (1 − α) z and
// ρ = √(β (x² + y²) + z²); valid while z > −w(α) ρ (camera_common.hpp).
// Shape as pinhole_camera.hpp says.

#include <array>
#include <cmath>

#include <Eigen/Core>

#include "rigcal/assert.hpp"
#include "rigcal/camera/camera_common.hpp"

namespace rigcal {

template <typename Scalar>
class ExtendedUnifiedCamera {
public:
    static constexpr int N = 6;
    using VecN = Eigen::Matrix<Scalar, N, 1>;
    using Vec2 = Eigen::Matrix<Scalar, 2, 1>;
    using Vec3 = Eigen::Matrix<Scalar, 3, 1>;
    using Vec4 = Eigen::Matrix<Scalar, 4, 1>;
    using Mat24 = Eigen::Matrix<Scalar, 2, 4>;
    using Mat2N = Eigen::Matrix<Scalar, 2, N>;

    // β never drops below this in an increment: the ellipsoid would flatten.
    static constexpr double kMinBeta = 1e-5;

    ExtendedUnifiedCamera() { param.setZero(); }
    // No range check here: values outside applyIncrement's limits are kept as passed.
    explicit ExtendedUnifiedCamera(const VecN& p) : param(p) {}

    static const char* name() { return "eucm"; }
    static const std::array<const char*, N>& parameterNames() {
        // The order must match the indices used on param, because the camera record pairs names[i]
        // with parameter i.
        static const std::array<const char*, N> names{"fx", "fy", "cx", "cy", "alpha", "beta"};
        return names;
    }
    const VecN& getParam() const { return param; }

    bool project(const Vec4& p, Vec2& pixel) const {
        using std::sqrt;
        const Scalar alpha = param[4], beta = param[5];
        const Scalar x = p[0], y = p[1], z = p[2];
        const Scalar rho = sqrt(beta * (x * x + y * y) + z * z);
        // With α = 0.5, β = 4 and p = (2, 0, 3): ρ = √(16 + 9) = 5, n = 2.5 + 1.5 = 4 and X = 0.5.
        const Scalar n = alpha * rho + (Scalar(1) - alpha) * z;
        pixel = Vec2(param[0] * x / n + param[2], param[1] * y / n + param[3]);
        return z > -unifiedHorizon(alpha) * rho;
    }

    bool project(const Vec4& p, Vec2& pixel, Mat24* d_proj_d_p3d, Mat2N* d_proj_d_param) const {
        using std::sqrt;
        // Checked before any output is written, so a missing Jacobian leaves the pixel untouched.
        RIGCAL_ASSERT(d_proj_d_p3d);
        RIGCAL_ASSERT(d_proj_d_param);
        const Scalar fx = param[0], fy = param[1], alpha = param[4], beta = param[5];
        const Scalar x = p[0], y = p[1], z = p[2];
        const Scalar r2 = x * x + y * y;
        const Scalar rho = sqrt(beta * r2 + z * z);
        const Scalar n = alpha * rho + (Scalar(1) - alpha) * z;
        const Scalar mx = x / n, my = y / n;
        pixel = Vec2(fx * mx + param[2], fy * my + param[3]);

        const Scalar q = n * n * rho;
        // byDepth is ρ ∂n/∂z. Putting everything over q = n² ρ absorbs the 1/ρ that
        // differentiating ρ brings in, as in ∂n/∂x = α β x/ρ.
        const Scalar byDepth = alpha * z + (Scalar(1) - alpha) * rho;
        d_proj_d_p3d->setZero();
        (*d_proj_d_p3d)(0, 0) = fx * (n * rho - alpha * beta * x * x) / q;
        (*d_proj_d_p3d)(0, 1) = -fx * alpha * beta * x * y / q;
        (*d_proj_d_p3d)(0, 2) = -fx * x * byDepth / q;
        (*d_proj_d_p3d)(1, 0) = -fy * alpha * beta * x * y / q;
        (*d_proj_d_p3d)(1, 1) = fy * (n * rho - alpha * beta * y * y) / q;
        (*d_proj_d_p3d)(1, 2) = -fy * y * byDepth / q;

        const Scalar n2 = n * n;
        // ∂n/∂β divided by n², from ∂ρ/∂β = r2/(2ρ). The alpha column uses ∂n/∂α = ρ − z in the
        // same way.
        const Scalar byBeta = alpha * r2 / (Scalar(2) * rho * n2);
        // Clears the entries not assigned below: u does not depend on fy or cy, nor v on fx or cx.
        d_proj_d_param->setZero();
        (*d_proj_d_param)(0, 0) = mx;
        (*d_proj_d_param)(0, 2) = Scalar(1);
        (*d_proj_d_param)(1, 1) = my;
        (*d_proj_d_param)(1, 3) = Scalar(1);
        (*d_proj_d_param)(0, 4) = -fx * x * (rho - z) / n2;
        (*d_proj_d_param)(1, 4) = -fy * y * (rho - z) / n2;
        (*d_proj_d_param)(0, 5) = -fx * x * byBeta;
        (*d_proj_d_param)(1, 5) = -fy * y * byBeta;
        return z > -unifiedHorizon(alpha) * rho;
    }

    // Pixels beyond the image of the horizon (for α > 0.5) are invalid.
    bool unproject(const Vec2& pixel, Vec3& bearing) const {
        using std::sqrt;
        const Scalar alpha = param[4], beta = param[5];
        const Scalar mx = (pixel[0] - param[2]) / param[0];
        const Scalar my = (pixel[1] - param[3]) / param[1];
        const Scalar r2 = mx * mx + my * my;
        // Undoes the example in project: X = 0.5 gives r2 = 0.25 and mz = 0.75, and 0.5 : 0.75 is
        // the ratio 2 : 3 of the point.
        const Scalar mz = (Scalar(1) - beta * alpha * alpha * r2) /
                          (alpha * sqrt(Scalar(1) - (Scalar(2) * alpha - Scalar(1)) * beta * r2) +
                           Scalar(1) - alpha);
        const Scalar norm = sqrt(r2 + mz * mz);
        bearing = Vec3(mx / norm, my / norm, mz / norm);
        // The limit is where the root's argument reaches zero, for example r2 = 1 with α = 0.75
        // and β = 2. allFinite also catches zero focal lengths, which a default-constructed model
        // has.
        return !(alpha > Scalar(0.5) &&
                 r2 >= Scalar(1) / (beta * (Scalar(2) * alpha - Scalar(1)))) &&
               bearing.allFinite();
    }

    void applyIncrement(const VecN& increment) {
        param += increment;
        param[4] = clampTo(param[4], 0.0, 1.0);
        // Beta has a lower bound only. A negative value could make β (x² + y²) + z² negative, and
        // ρ would then be no number.
        if (param[5] < Scalar(kMinBeta))
            param[5] = Scalar(kMinBeta);
    }

private:
    VecN param;
};

}  // namespace rigcal

#endif
