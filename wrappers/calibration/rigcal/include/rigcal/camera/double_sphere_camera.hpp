/*
 * Maps camera points to pixels and back in closed form, without iteration. Both project overloads
 * compute the same chain d1, k, d2, n and end in the same private horizon test; the longer one
 * adds hand-derived Jacobians, so a change to the chain must be made in both and in the
 * derivatives. The parameter vector is the only state, and applyIncrement is the one method that
 * modifies it.
 */
#ifndef TAVIREL_RIGCAL_CAMERA_DOUBLE_SPHERE_CAMERA_HPP
#define TAVIREL_RIGCAL_CAMERA_DOUBLE_SPHERE_CAMERA_HPP

// The double sphere camera model (fx, fy, cx, cy, xi, alpha): a point projects
// through two unit spheres ξ apart, then onto the image through a centre at
// α / (1 − α) from the second: with d1 = |p|, k = ξ d1 + z,
// d2 = √(x² + y² + k²) and n = α d2 + (1 − α) k, X = x/n and Y = y/n. Valid
// while z > −w2 d1, w2 the horizon of both spheres together. ξ = α = 0 is the
// pinhole model. Shape as pinhole_camera.hpp says.

#include <array>
#include <cmath>

#include <Eigen/Core>

#include "rigcal/assert.hpp"
#include "rigcal/camera/camera_common.hpp"

namespace rigcal {

template <typename Scalar>
class DoubleSphereCamera {
public:
    static constexpr int N = 6;
    using VecN = Eigen::Matrix<Scalar, N, 1>;
    using Vec2 = Eigen::Matrix<Scalar, 2, 1>;
    using Vec3 = Eigen::Matrix<Scalar, 3, 1>;
    using Vec4 = Eigen::Matrix<Scalar, 4, 1>;
    using Mat24 = Eigen::Matrix<Scalar, 2, 4>;
    using Mat2N = Eigen::Matrix<Scalar, 2, N>;

    DoubleSphereCamera() { param.setZero(); }
    // Takes the values as given; the ranges of xi and alpha are enforced only in applyIncrement.
    explicit DoubleSphereCamera(const VecN& p) : param(p) {}

    static const char* name() { return "ds"; }
    static const std::array<const char*, N>& parameterNames() {
        static const std::array<const char*, N> names{"fx", "fy", "cx", "cy", "xi", "alpha"};
        return names;
    }
    const VecN& getParam() const { return param; }

    bool project(const Vec4& p, Vec2& pixel) const {
        using std::sqrt;
        const Scalar xi = param[4], alpha = param[5];
        const Scalar x = p[0], y = p[1], z = p[2];
        const Scalar r2 = x * x + y * y;
        const Scalar d1 = sqrt(r2 + z * z);
        const Scalar k = xi * d1 + z;
        const Scalar d2 = sqrt(r2 + k * k);
        // With ξ = 0, α = 0.5 and p = (3, 0, 4): d1 = 5, k = 4, d2 = 5, n = 4.5 and X = 2/3. The
        // origin makes n zero and the pixel non-finite; the horizon test then returns false, as 0
        // > 0 does not hold.
        const Scalar n = alpha * d2 + (Scalar(1) - alpha) * k;
        pixel = Vec2(param[0] * x / n + param[2], param[1] * y / n + param[3]);
        return valid(z, d1);
    }

    bool project(const Vec4& p, Vec2& pixel, Mat24* d_proj_d_p3d, Mat2N* d_proj_d_param) const {
        using std::sqrt;
        RIGCAL_ASSERT(d_proj_d_p3d);
        RIGCAL_ASSERT(d_proj_d_param);
        const Scalar fx = param[0], fy = param[1], xi = param[4], alpha = param[5];
        const Scalar x = p[0], y = p[1], z = p[2];
        const Scalar r2 = x * x + y * y;
        const Scalar d1 = sqrt(r2 + z * z);
        const Scalar k = xi * d1 + z;
        const Scalar d2 = sqrt(r2 + k * k);
        const Scalar n = alpha * d2 + (Scalar(1) - alpha) * k;
        const Scalar mx = x / n, my = y / n;
        pixel = Vec2(fx * mx + param[2], fy * my + param[3]);

        const Scalar n2 = n * n;
        // ∂n/∂x = x b n² and ∂n/∂y = y b n², so the quotient rule gives 1/n − x² b on the diagonal
        // and the shared −x y b off it.
        const Scalar b =
            (alpha * (Scalar(1) + xi * k / d1) / d2 + (Scalar(1) - alpha) * xi / d1) / n2;
        // ∂n/∂z divided by n²: k changes with z by 1 + ξ z/d1, and n changes with k by α k/d2 + 1
        // − α.
        const Scalar c = (Scalar(1) + xi * z / d1) * (alpha * k / d2 + Scalar(1) - alpha) / n2;
        d_proj_d_p3d->setZero();
        (*d_proj_d_p3d)(0, 0) = fx * (Scalar(1) / n - x * x * b);
        (*d_proj_d_p3d)(0, 1) = -fx * x * y * b;
        (*d_proj_d_p3d)(0, 2) = -fx * x * c;
        (*d_proj_d_p3d)(1, 0) = -fy * x * y * b;
        (*d_proj_d_p3d)(1, 1) = fy * (Scalar(1) / n - y * y * b);
        (*d_proj_d_p3d)(1, 2) = -fy * y * c;

        // Both factors are −∂n/n², still to be multiplied by x or y: ∂k/∂ξ = d1 gives byXi, and
        // ∂n/∂α = d2 − k gives byAlpha.
        const Scalar byXi = (alpha - Scalar(1) - alpha * k / d2) * d1 / n2;
        const Scalar byAlpha = (k - d2) / n2;
        d_proj_d_param->setZero();
        (*d_proj_d_param)(0, 0) = mx;
        (*d_proj_d_param)(0, 2) = Scalar(1);
        (*d_proj_d_param)(1, 1) = my;
        (*d_proj_d_param)(1, 3) = Scalar(1);
        (*d_proj_d_param)(0, 4) = fx * x * byXi;
        (*d_proj_d_param)(1, 4) = fy * y * byXi;
        (*d_proj_d_param)(0, 5) = fx * x * byAlpha;
        (*d_proj_d_param)(1, 5) = fy * y * byAlpha;
        return valid(z, d1);
    }

    // Pixels beyond the image of the horizon (for α > 0.5) are invalid.
    bool unproject(const Vec2& pixel, Vec3& bearing) const {
        using std::sqrt;
        const Scalar xi = param[4], alpha = param[5];
        const Scalar mx = (pixel[0] - param[2]) / param[0];
        const Scalar my = (pixel[1] - param[3]) / param[1];
        const Scalar r2 = mx * mx + my * my;
        // Inverts the second sphere. Continuing the example in project, X = 2/3 gives r2 = 4/9, mz
        // = 8/9 and k = 0.9, hence the bearing (0.6, 0, 0.8), which is the direction of (3, 0, 4).
        const Scalar mz =
            (Scalar(1) - alpha * alpha * r2) /
            (alpha * sqrt(Scalar(1) - (Scalar(2) * alpha - Scalar(1)) * r2) + Scalar(1) - alpha);
        const Scalar mz2 = mz * mz;
        // The root of the quadratic that gives k (mx, my, mz) − (0, 0, ξ) length 1, so the bearing
        // needs no normalising.
        const Scalar k = (mz * xi + sqrt(mz2 + (Scalar(1) - xi * xi) * r2)) / (mz2 + r2);
        bearing = Vec3(k * mx, k * my, k * mz - xi);
        // The α test must come first: at 0.5 the limit would divide by zero, and below 0.5 it is
        // negative and would refuse every pixel. For α = 0.75 the limit is r2 = 2.
        return !(alpha > Scalar(0.5) && r2 >= Scalar(1) / (Scalar(2) * alpha - Scalar(1))) &&
               bearing.allFinite();
    }

    void applyIncrement(const VecN& increment) {
        param += increment;
        // |ξ| ≤ 1 keeps 1 − ξ² from going negative under the root in unproject. A step of 0.1 from
        // 0.95 ends at 1.
        param[4] = clampTo(param[4], -1.0, 1.0);
        param[5] = clampTo(param[5], 0.0, 1.0);
    }

private:
    bool valid(const Scalar& z, const Scalar& d1) const {
        using std::sqrt;
        const Scalar xi = param[4];
        const Scalar w1 = unifiedHorizon(param[5]);
        // For α = 0.8 and ξ = 0.5, w1 = 0.25 and w2 = 0.75/√1.5 ≈ 0.61, so points behind the
        // camera plane still count while z > −0.61 d1.
        const Scalar w2 = (w1 + xi) / sqrt(Scalar(2) * w1 * xi + xi * xi + Scalar(1));
        return z > -w2 * d1;
    }

    VecN param;
};

}  // namespace rigcal

#endif
