#ifndef TAVIREL_RIGCAL_CAMERA_UNIFIED_CAMERA_HPP
#define TAVIREL_RIGCAL_CAMERA_UNIFIED_CAMERA_HPP

// The unified camera model (fx, fy, cx, cy, alpha): a point projects through
// the unit sphere, X = x/n, Y = y/n with n = α d + (1 − α) z and d = |p|;
// valid while z > −w(α) d (camera_common.hpp). α = 0 is the pinhole model.
// Shape as pinhole_camera.hpp says.

#include <array>
#include <cmath>

#include <Eigen/Core>

#include "rigcal/assert.hpp"
#include "rigcal/camera/camera_common.hpp"

namespace rigcal {

template <typename Scalar>
class UnifiedCamera {
public:
    static constexpr int N = 5;
    using VecN = Eigen::Matrix<Scalar, N, 1>;
    using Vec2 = Eigen::Matrix<Scalar, 2, 1>;
    using Vec3 = Eigen::Matrix<Scalar, 3, 1>;
    using Vec4 = Eigen::Matrix<Scalar, 4, 1>;
    using Mat24 = Eigen::Matrix<Scalar, 2, 4>;
    using Mat2N = Eigen::Matrix<Scalar, 2, N>;

    UnifiedCamera() { param.setZero(); }
    explicit UnifiedCamera(const VecN& p) : param(p) {}

    static const char* name() { return "ucm"; }
    static const std::array<const char*, N>& parameterNames() {
        static const std::array<const char*, N> names{"fx", "fy", "cx", "cy", "alpha"};
        return names;
    }
    const VecN& getParam() const { return param; }

    bool project(const Vec4& p, Vec2& pixel) const {
        using std::sqrt;
        const Scalar alpha = param[4];
        const Scalar x = p[0], y = p[1], z = p[2];
        const Scalar d = sqrt(x * x + y * y + z * z);
        const Scalar n = alpha * d + (Scalar(1) - alpha) * z;
        pixel = Vec2(param[0] * x / n + param[2], param[1] * y / n + param[3]);
        return z > -unifiedHorizon(alpha) * d;
    }

    bool project(const Vec4& p, Vec2& pixel, Mat24* d_proj_d_p3d, Mat2N* d_proj_d_param) const {
        using std::sqrt;
        RIGCAL_ASSERT(d_proj_d_p3d);
        RIGCAL_ASSERT(d_proj_d_param);
        const Scalar fx = param[0], fy = param[1], alpha = param[4];
        const Scalar x = p[0], y = p[1], z = p[2];
        const Scalar d = sqrt(x * x + y * y + z * z);
        const Scalar n = alpha * d + (Scalar(1) - alpha) * z;
        const Scalar mx = x / n, my = y / n;
        pixel = Vec2(fx * mx + param[2], fy * my + param[3]);

        const Scalar q = n * n * d;
        const Scalar byDepth = alpha * z + (Scalar(1) - alpha) * d;
        d_proj_d_p3d->setZero();
        (*d_proj_d_p3d)(0, 0) = fx * (n * d - alpha * x * x) / q;
        (*d_proj_d_p3d)(0, 1) = -fx * alpha * x * y / q;
        (*d_proj_d_p3d)(0, 2) = -fx * x * byDepth / q;
        (*d_proj_d_p3d)(1, 0) = -fy * alpha * x * y / q;
        (*d_proj_d_p3d)(1, 1) = fy * (n * d - alpha * y * y) / q;
        (*d_proj_d_p3d)(1, 2) = -fy * y * byDepth / q;

        const Scalar n2 = n * n;
        d_proj_d_param->setZero();
        (*d_proj_d_param)(0, 0) = mx;
        (*d_proj_d_param)(0, 2) = Scalar(1);
        (*d_proj_d_param)(1, 1) = my;
        (*d_proj_d_param)(1, 3) = Scalar(1);
        (*d_proj_d_param)(0, 4) = -fx * x * (d - z) / n2;
        (*d_proj_d_param)(1, 4) = -fy * y * (d - z) / n2;
        return z > -unifiedHorizon(alpha) * d;
    }

    // Pixels beyond the image of the horizon (for α > 0.5) are invalid.
    bool unproject(const Vec2& pixel, Vec3& bearing) const {
        using std::sqrt;
        const Scalar alpha = param[4];
        const Scalar ux = (Scalar(1) - alpha) * (pixel[0] - param[2]) / param[0];
        const Scalar uy = (Scalar(1) - alpha) * (pixel[1] - param[3]) / param[1];
        const Scalar s2 = ux * ux + uy * uy;
        const Scalar xi = alpha / (Scalar(1) - alpha);
        const Scalar k = (xi + sqrt(Scalar(1) + (Scalar(1) - xi * xi) * s2)) / (Scalar(1) + s2);
        bearing = Vec3(k * ux, k * uy, k - xi);
        // The horizon images at normalised radius² 1/(2α − 1), that is at
        // s² = (1 − α)²/(2α − 1); beyond it the root has no real value. α = 1
        // has no finite ξ; such a bearing is not reported as valid either.
        const Scalar gamma = Scalar(1) - alpha;
        return !(alpha > Scalar(0.5) && s2 * (Scalar(2) * alpha - Scalar(1)) >= gamma * gamma) &&
               bearing.allFinite();
    }

    void applyIncrement(const VecN& increment) {
        param += increment;
        param[4] = clampTo(param[4], 0.0, 1.0);
    }

private:
    VecN param;
};

}  // namespace rigcal

#endif
