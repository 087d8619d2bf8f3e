#ifndef TAVIREL_RIGCAL_CAMERA_UNIFIED_CAMERA_HPP
#define TAVIREL_RIGCAL_CAMERA_UNIFIED_CAMERA_HPP

// The unified camera model (fx, fy, cx, cy, alpha): a point projects through
// the unit sphere, u = fx x / (α d + (1 − α) z) + cx with d = |p|. Shape as
// pinhole_camera.hpp says.

#include <array>
#include <cmath>

#include <Eigen/Core>

namespace rigcal {

template <typename Scalar>
class UnifiedCamera {
public:
    static constexpr int N = 5;
    using VecN = Eigen::Matrix<Scalar, N, 1>;
    using Vec2 = Eigen::Matrix<Scalar, 2, 1>;
    using Vec3 = Eigen::Matrix<Scalar, 3, 1>;

    UnifiedCamera() { param.setZero(); }
    explicit UnifiedCamera(const VecN& p) : param(p) {}

    static const char* name() { return "ucm"; }
    static const std::array<const char*, N>& parameterNames() {
        static const std::array<const char*, N> names{"fx", "fy", "cx", "cy", "alpha"};
        return names;
    }
    const VecN& getParam() const { return param; }

    bool project(const Vec3& p, Vec2& pixel) const {
        using std::sqrt;
        const Scalar alpha = param[4];
        const Scalar d = p.norm();
        const Scalar denominator = alpha * d + (Scalar(1) - alpha) * p.z();
        // Points behind the sphere's horizon seen from the projection centre.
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
        const Scalar alpha = param[4];
        const Scalar gamma = Scalar(1) - alpha;
        const Scalar mx = (pixel.x() - param[2]) / param[0] * gamma;
        const Scalar my = (pixel.y() - param[3]) / param[1] * gamma;
        const Scalar r2 = mx * mx + my * my;
        const Scalar xi = alpha / gamma;
        const Scalar root = Scalar(1) + (Scalar(1) - xi * xi) * r2;
        if (!(root >= Scalar(0)))
            return false;
        const Scalar factor = (xi + sqrt(root)) / (Scalar(1) + r2);
        bearing = Vec3(factor * mx, factor * my, factor - xi);
        bearing.normalize();
        return bearing.allFinite();
    }

private:
    VecN param;
};

}  // namespace rigcal

#endif
