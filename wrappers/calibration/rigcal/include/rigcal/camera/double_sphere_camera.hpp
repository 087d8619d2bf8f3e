#ifndef TAVIREL_RIGCAL_CAMERA_DOUBLE_SPHERE_CAMERA_HPP
#define TAVIREL_RIGCAL_CAMERA_DOUBLE_SPHERE_CAMERA_HPP

// The double sphere camera model (fx, fy, cx, cy, xi, alpha): a point projects
// through two unit spheres ξ apart, then onto the image through a centre at
// α / (1 − α) from the second. Shape as pinhole_camera.hpp says.

#include <array>
#include <cmath>

#include <Eigen/Core>

namespace rigcal {

template <typename Scalar>
class DoubleSphereCamera {
public:
    static constexpr int N = 6;
    using VecN = Eigen::Matrix<Scalar, N, 1>;
    using Vec2 = Eigen::Matrix<Scalar, 2, 1>;
    using Vec3 = Eigen::Matrix<Scalar, 3, 1>;

    DoubleSphereCamera() { param.setZero(); }
    explicit DoubleSphereCamera(const VecN& p) : param(p) {}

    static const char* name() { return "ds"; }
    static const std::array<const char*, N>& parameterNames() {
        static const std::array<const char*, N> names{"fx", "fy", "cx", "cy", "xi", "alpha"};
        return names;
    }
    const VecN& getParam() const { return param; }

    bool project(const Vec3& p, Vec2& pixel) const {
        using std::sqrt;
        const Scalar xi = param[4], alpha = param[5];
        const Scalar d1 = p.norm();
        const Scalar k = xi * d1 + p.z();
        const Scalar d2 = sqrt(p.x() * p.x() + p.y() * p.y() + k * k);
        const Scalar denominator = alpha * d2 + (Scalar(1) - alpha) * k;
        const Scalar w1 =
            alpha > Scalar(0.5) ? (Scalar(1) - alpha) / alpha : alpha / (Scalar(1) - alpha);
        const Scalar w2 = (w1 + xi) / sqrt(Scalar(2) * w1 * xi + xi * xi + Scalar(1));
        if (!(denominator > Scalar(0)) || !(p.z() > -w2 * d1))
            return false;
        pixel = Vec2(param[0] * p.x() / denominator + param[2],
                     param[1] * p.y() / denominator + param[3]);
        return true;
    }

    bool unproject(const Vec2& pixel, Vec3& bearing) const {
        using std::sqrt;
        const Scalar xi = param[4], alpha = param[5];
        const Scalar mx = (pixel.x() - param[2]) / param[0];
        const Scalar my = (pixel.y() - param[3]) / param[1];
        const Scalar r2 = mx * mx + my * my;
        const Scalar root = Scalar(1) - (Scalar(2) * alpha - Scalar(1)) * r2;
        if (!(root >= Scalar(0)))
            return false;
        const Scalar mz =
            (Scalar(1) - alpha * alpha * r2) / (alpha * sqrt(root) + Scalar(1) - alpha);
        const Scalar mz2 = mz * mz;
        const Scalar inner = mz2 + (Scalar(1) - xi * xi) * r2;
        if (!(inner >= Scalar(0)))
            return false;
        const Scalar k = (mz * xi + sqrt(inner)) / (mz2 + r2);
        bearing = Vec3(k * mx, k * my, k * mz - xi);
        bearing.normalize();
        return bearing.allFinite();
    }

private:
    VecN param;
};

}  // namespace rigcal

#endif
