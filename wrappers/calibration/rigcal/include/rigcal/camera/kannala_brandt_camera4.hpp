#ifndef TAVIREL_RIGCAL_CAMERA_KANNALA_BRANDT_CAMERA4_HPP
#define TAVIREL_RIGCAL_CAMERA_KANNALA_BRANDT_CAMERA4_HPP

// The 4-coefficient Kannala–Brandt (OpenCV fisheye) model (fx, fy, cx, cy,
// k1..k4): the angle θ from the optical axis maps to the normalised radius
// θ (1 + k1 θ² + k2 θ⁴ + k3 θ⁶ + k4 θ⁸). Shape as pinhole_camera.hpp says.

#include <array>
#include <cmath>

#include <Eigen/Core>

namespace rigcal {

template <typename Scalar>
class KannalaBrandtCamera4 {
public:
    static constexpr int N = 8;
    using VecN = Eigen::Matrix<Scalar, N, 1>;
    using Vec2 = Eigen::Matrix<Scalar, 2, 1>;
    using Vec3 = Eigen::Matrix<Scalar, 3, 1>;

    KannalaBrandtCamera4() { param.setZero(); }
    explicit KannalaBrandtCamera4(const VecN& p) : param(p) {}

    static const char* name() { return "kb4"; }
    static const std::array<const char*, N>& parameterNames() {
        static const std::array<const char*, N> names{"fx", "fy", "cx", "cy",
                                                      "k1", "k2", "k3", "k4"};
        return names;
    }
    const VecN& getParam() const { return param; }

    bool project(const Vec3& p, Vec2& pixel) const {
        using std::atan2;
        using std::sqrt;
        const Scalar r = sqrt(p.x() * p.x() + p.y() * p.y());
        if (!(r > Scalar(1e-12))) {
            if (!(p.z() > Scalar(0)))
                return false;
            pixel = Vec2(param[0] * p.x() / p.z() + param[2], param[1] * p.y() / p.z() + param[3]);
            return true;
        }
        const Scalar theta = atan2(r, p.z());
        const Scalar scale = radius(theta) / r;
        pixel = Vec2(param[0] * p.x() * scale + param[2], param[1] * p.y() * scale + param[3]);
        return true;
    }

    bool unproject(const Vec2& pixel, Vec3& bearing) const {
        using std::abs;
        using std::cos;
        using std::sin;
        using std::sqrt;
        const Scalar mx = (pixel.x() - param[2]) / param[0];
        const Scalar my = (pixel.y() - param[3]) / param[1];
        const Scalar rd = sqrt(mx * mx + my * my);
        if (!(rd > Scalar(1e-12))) {
            bearing = Vec3(mx, my, Scalar(1));
            bearing.normalize();
            return bearing.allFinite();
        }
        // Newton on θ (1 + k1 θ² + ...) = rd from θ = rd.
        Scalar theta = rd;
        bool converged = false;
        for (int i = 0; i < 20 && !converged; ++i) {
            const Scalar slope = radiusDerivative(theta);
            const Scalar step = (radius(theta) - rd) / slope;
            theta -= step;
            converged = abs(step) < Scalar(1e-14) * (Scalar(1) + abs(theta));
        }
        if (!converged || !(theta >= Scalar(0)) || !(theta < Scalar(M_PI)) ||
            !(radiusDerivative(theta) > Scalar(0)))
            return false;
        const Scalar s = sin(theta) / rd;
        bearing = Vec3(mx * s, my * s, cos(theta));
        return bearing.allFinite();
    }

private:
    Scalar radius(const Scalar& theta) const {
        const Scalar t2 = theta * theta;
        return theta *
               (Scalar(1) + t2 * (param[4] + t2 * (param[5] + t2 * (param[6] + t2 * param[7]))));
    }
    Scalar radiusDerivative(const Scalar& theta) const {
        const Scalar t2 = theta * theta;
        return Scalar(1) + t2 * (Scalar(3) * param[4] +
                                 t2 * (Scalar(5) * param[5] +
                                       t2 * (Scalar(7) * param[6] + t2 * Scalar(9) * param[7])));
    }

    VecN param;
};

}  // namespace rigcal

#endif
