#ifndef TAVIREL_RIGCAL_CAMERA_EXTENDED_CAMERA_HPP
#define TAVIREL_RIGCAL_CAMERA_EXTENDED_CAMERA_HPP

// The extended unified camera model (fx, fy, cx, cy, alpha, beta): the unified
// model on an ellipsoid, u = fx x / (α d + (1 − α) z) + cx with
// d = √(β (x² + y²) + z²). Shape as pinhole_camera.hpp says.

#include <array>
#include <cmath>

#include <Eigen/Core>

namespace rigcal {

template <typename Scalar>
class ExtendedUnifiedCamera {
public:
    static constexpr int N = 6;
    using VecN = Eigen::Matrix<Scalar, N, 1>;
    using Vec2 = Eigen::Matrix<Scalar, 2, 1>;
    using Vec3 = Eigen::Matrix<Scalar, 3, 1>;

    ExtendedUnifiedCamera() { param.setZero(); }
    explicit ExtendedUnifiedCamera(const VecN& p) : param(p) {}

    static const char* name() { return "eucm"; }
    static const std::array<const char*, N>& parameterNames() {
        static const std::array<const char*, N> names{"fx", "fy", "cx", "cy", "alpha", "beta"};
        return names;
    }
    const VecN& getParam() const { return param; }

    bool project(const Vec3& p, Vec2& pixel) const {
        using std::sqrt;
        const Scalar alpha = param[4], beta = param[5];
        const Scalar d = sqrt(beta * (p.x() * p.x() + p.y() * p.y()) + p.z() * p.z());
        const Scalar denominator = alpha * d + (Scalar(1) - alpha) * p.z();
        const Scalar w =
            alpha > Scalar(0.5) ? (Scalar(1) - alpha) / alpha : alpha / (Scalar(1) - alpha);
        if (!(denominator > Scalar(0)) || !(p.z() > -w * d))
            return false;
        pixel = Vec2(param[0] * p.x() / denominator + param[2],
                     param[1] * p.y() / denominator + param[3]);
        return true;
    }

    bool unproject(const Vec2& pixel, Vec3& bearing) const {
        using std::sqrt;
        const Scalar alpha = param[4], beta = param[5];
        const Scalar mx = (pixel.x() - param[2]) / param[0];
        const Scalar my = (pixel.y() - param[3]) / param[1];
        const Scalar r2 = mx * mx + my * my;
        const Scalar root = Scalar(1) - (Scalar(2) * alpha - Scalar(1)) * beta * r2;
        if (!(root >= Scalar(0)))
            return false;
        const Scalar mz =
            (Scalar(1) - beta * alpha * alpha * r2) / (alpha * sqrt(root) + (Scalar(1) - alpha));
        bearing = Vec3(mx, my, mz);
        bearing.normalize();
        return bearing.allFinite();
    }

private:
    VecN param;
};

}  // namespace rigcal

#endif
